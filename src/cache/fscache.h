// The file-system geometry cache: per model a ".model" file, per representation a ".geom"
// and a ".geommeta" file under geometry directory levels, per material a ".mat" file. No index:
// a file's presence is the object's presence, its modification time the build time.
// Writers replace files atomically (temporary file + rename), so a reader sees the old file,
// no file, or the whole new one. Store, readers, writers and deleters keep no mutable state and
// may be used from several threads.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/values.h"
#include "model/model.h"
#include "model/representation.h"

namespace vyr {

class CachedObjectReader {
 public:
  virtual ~CachedObjectReader() = default;
  // The stored model, built with CreateModel; null (and no error) when the record has no root.
  virtual Result<std::unique_ptr<Model>> PullModel() = 0;
  // Reads the ".geom" and then the ".geommeta" file of the representation. A ".geom" file that
  // is read whole but does not decode is removed with its ".geommeta" file, so its model counts
  // as not cached at its next load (see CheckRep) and is built again.
  virtual Result<std::unique_ptr<Representation>> PullRep(const std::string& repUuid) = 0;
  virtual Result<RepresentationMeta> PullRepMeta(const std::string& repUuid) = 0;
  // Whether the representation can be placed without reading its meshes: its ".geom" file
  // exists (ErrorKind::NotFound when not) and its ".geommeta" file decodes.
  virtual Error CheckRep(const std::string& repUuid) = 0;
  // The material's uuid is the one stored in the file.
  virtual Result<Material> PullMaterial(const std::string& materialUuid) = 0;
};

class CachedObjectWriter {
 public:
  virtual ~CachedObjectWriter() = default;
  // Writes the model file of the writer's key; the model's own uuid is stored.
  virtual Error PushModel(const Model& model) = 0;
  // As PushModel, after checking that every representation placed under Root has its ".geom"
  // file; fails with ErrorKind::GeometryNotFound for the first that has not, writing nothing.
  virtual Error PushComposeModel(const Model& model) = 0;
  // PushRep per slot in order; an empty slot fails with "missed model representation".
  virtual Error PushReps(const RepresentationsList& reps) = 0;
  virtual Error PushRep(const Representation& rep) = 0;
  // One file per material, in order; stops at the first failure.
  virtual Error PushMaterials(const MaterialsList& materials) = 0;
  // Removes what PushRep wrote for a representation (both files; missing ones are no error),
  // so a failed build leaves no geometry behind.
  virtual void RemoveRep(const std::string& repUuid) = 0;
};

class CachedObjectDeleter {
 public:
  virtual ~CachedObjectDeleter() = default;
  // Removes the model file with the representation files it refers to. Material files stay:
  // other caches of the same source file share them.
  // ErrorKind::CacheObjectNotExists when the model file does not exist.
  virtual Error DeleteModel() = 0;
};

class CachedObjectStore {
 public:
  virtual ~CachedObjectStore() = default;
  // Kind 0: DeleteModel. Other kinds: removes the object file (for geometry the ".geom" only).
  virtual Error ClearCachedObject(const ObjectStoreUuid& key) = 0;
  virtual std::unique_ptr<CachedObjectReader> CreateReader(const ObjectStoreUuid& key) = 0;
  virtual std::unique_ptr<CachedObjectWriter> CreateWriter(const ObjectStoreUuid& key) = 0;
  // `Updated` is the object file's modification time; ErrorKind::NotFound when it is missing.
  virtual Result<CachedObjectInfo> GetCachedObjectInfo(const ObjectStoreUuid& key) = 0;
  // The file that holds the object (see FSCacheObject); an empty path for a store without files.
  virtual Result<std::string> ObjectFilePath(const ObjectStoreUuid&) const { return std::string(); }
};

class FSCache : public CachedObjectStore {
 public:
  virtual std::unique_ptr<CachedObjectDeleter> CreateDeleter(const ObjectStoreUuid& key) = 0;
};

struct CacheDirectoryPaths {
  std::string modelDir;
  std::string geometryDir;
  std::string materialsDir;
  int geometyDirLevels = 2;
};

// Uuids of at most this many characters' worth of levels can be placed (36-character uuids).
inline constexpr int kMaxGeometryDirectoryLevels = 18;

// The three directories under `cacheDirectory`. A negative level count means 0; more than
// kMaxGeometryDirectoryLevels is refused.
Result<CacheDirectoryPaths> CreateCacheDirectoryPaths(const std::string& cacheDirectory, int geometryDirectoryLevels);

// "Model file does not exists for model with uuid <uuid>", of ErrorKind::CacheObjectNotExists.
Error FSCacheObjectNonExistsEror(const std::string& uuid);
inline bool AssertCacheObjectNonExistsError(const Error& err) { return err.is(ErrorKind::CacheObjectNotExists); }

class FSCacheObject : public FSCache {
 public:
  explicit FSCacheObject(CacheDirectoryPaths paths) : paths_(std::make_shared<const CacheDirectoryPaths>(std::move(paths))) {}
  // Checks the level count (see CreateCacheDirectoryPaths); creates no directory.
  static Result<std::shared_ptr<FSCacheObject>> Create(const std::string& cacheDirectory, int geometryDirectoryLevels);

  Error ClearCachedObject(const ObjectStoreUuid& key) override;
  std::unique_ptr<CachedObjectReader> CreateReader(const ObjectStoreUuid& key) override;
  std::unique_ptr<CachedObjectWriter> CreateWriter(const ObjectStoreUuid& key) override;
  Result<CachedObjectInfo> GetCachedObjectInfo(const ObjectStoreUuid& key) override;
  std::unique_ptr<CachedObjectDeleter> CreateDeleter(const ObjectStoreUuid& key) override;

  const CacheDirectoryPaths& Paths() const { return *paths_; }
  // The object file of a key: ".model", ".geom" or ".mat" by kind; an empty path for other
  // kinds. A uuid that cannot name a file inside the cache (empty, ".", "..", holding a path
  // separator or NUL, or too short for the geometry levels) is refused with ErrorKind::NotFound.
  Result<std::string> ObjectFilePath(const ObjectStoreUuid& key) const override;

 private:
  std::shared_ptr<const CacheDirectoryPaths> paths_;
};

}  // namespace vyr
