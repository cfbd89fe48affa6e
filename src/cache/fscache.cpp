#include "cache/fscache.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

#include "cache/fscache_files.h"
#include "cache/fscache_records.h"

namespace vyr {

namespace {

using Paths = std::shared_ptr<const CacheDirectoryPaths>;

// A uuid becomes a file name inside the cache only when it cannot step outside it.
Error checkUuid(const std::string& uuid) {
  bool unsafe = uuid.empty() || uuid == "." || uuid == ".." || uuid.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
  if (unsafe) return Error::notFound("invalid cache object uuid \"" + uuid + "\"");
  return {};
}

Result<std::string> modelPath(const CacheDirectoryPaths& p, const std::string& uuid) {
  if (Error err = checkUuid(uuid)) return err;
  return p.modelDir + "/" + uuid + ".model";
}

// The representations a build of the model writes, one uuid a line, written before the geometry:
// a model file that is missing (a build that never finished) or does not decode cannot name its
// geometry, this list still can.
Result<std::string> repListPath(const CacheDirectoryPaths& p, const std::string& uuid) {
  if (Error err = checkUuid(uuid)) return err;
  return p.modelDir + "/" + uuid + ".reps";
}

Result<std::string> materialPath(const CacheDirectoryPaths& p, const std::string& uuid) {
  if (Error err = checkUuid(uuid)) return err;
  return p.materialsDir + "/" + uuid + ".mat";
}

// geometry/<u[0..1]>/<u[2..3]>/... for the configured number of levels, without the file name.
Result<std::string> geometryDir(const CacheDirectoryPaths& p, const std::string& uuid) {
  if (Error err = checkUuid(uuid)) return err;
  std::string dir = p.geometryDir;
  for (int level = 0; level < p.geometyDirLevels; ++level) {
    size_t at = static_cast<size_t>(2 * level);
    if (at + 2 > uuid.size()) return Error::notFound("cache object uuid \"" + uuid + "\" is too short for the geometry levels");
    std::string piece = uuid.substr(at, 2);
    if (piece == "..") return Error::notFound("invalid cache object uuid \"" + uuid + "\"");
    dir += "/" + piece;
  }
  return dir;
}

Result<std::string> geometryPath(const CacheDirectoryPaths& p, const std::string& uuid, const char* ext) {
  auto dir = geometryDir(p, uuid);
  if (!dir.ok()) return dir.error();
  return *dir + "/" + uuid + ext;
}

// A file that cannot be decoded is named in the error (its name is the object's uuid), so a
// corrupt cache says which file to look at. `corrupt`, when given, tells a file that was read
// whole but does not decode from one that could not be read.
template <class T>
Error readRecord(const std::string& path, T& out, bool* corrupt = nullptr) {
  std::vector<uint8_t> data;
  if (Error err = cache::readFile(path, data)) return err;
  if (Error err = gob::Decode<T>(std::span<const uint8_t>(data.data(), data.size()), out)) {
    if (corrupt) *corrupt = true;
    return Error::other("corrupt cache file " + path + ": " + err.message());
  }
  return {};
}

// The identity of a file's content as far as stat tells it; nullopt when it cannot be read.
std::optional<std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_tuple(st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec),
                         static_cast<int64_t>(st.st_mtim.tv_nsec));
}

template <class T>
Error writeRecord(const std::string& path, const T& record) {
  // One buffer per thread: encoding big geometry reuses its capacity.
  thread_local gob::Buffer buffer;
  if (Error err = gob::Encode(record, buffer)) return err;
  return cache::writeFileAtomic(path, buffer.bytes());
}

class Reader : public CachedObjectReader {
 public:
  Reader(std::string uuid, Paths paths) : uuid_(std::move(uuid)), paths_(std::move(paths)) {}

  Result<std::unique_ptr<Model>> PullModel() override {
    auto path = modelPath(*paths_, uuid_);
    if (!path.ok()) return path.error();
    cache::ModelCacheIn rec;
    if (Error err = readRecord(*path, rec)) return err;
    return CreateModel(std::move(rec.Root), std::move(rec.EmbodimentRoot), std::move(rec.Id));
  }

  Result<std::unique_ptr<Representation>> PullRep(const std::string& repUuid) override {
    auto geom = geometryPath(*paths_, repUuid, ".geom");
    if (!geom.ok()) return geom.error();
    cache::RepCacheIn rec;
    const auto identity = fileIdentity(*geom);
    bool corrupt = false;
    if (Error err = readRecord(*geom, rec, &corrupt)) {
      // The file is of no use and its presence claims a cache: it goes, so the next load of its
      // model finds the representation missing and builds the model again. Only the file that
      // was read goes, not one a build has put in its place since.
      if (corrupt && identity && fileIdentity(*geom) == identity) {
        (void)cache::removeFile(*geom);
        if (auto meta = geometryPath(*paths_, repUuid, ".geommeta"); meta.ok()) (void)cache::removeFile(*meta);
        return Error::other(err.message() + " (removed: its model is built again when it is next loaded)");
      }
      return err;
    }
    auto meta = PullRepMeta(repUuid);
    if (!meta.ok()) return meta.error();
    auto rep = std::make_unique<Representation>();
    rep->Uuid = repUuid;
    rep->BoundingBox = std::move(meta->BoundingBox);
    rep->Geoms = std::move(rec.Geoms);
    rep->Materials = std::move(rec.Materials);
    return rep;
  }

  Result<RepresentationMeta> PullRepMeta(const std::string& repUuid) override {
    auto path = geometryPath(*paths_, repUuid, ".geommeta");
    if (!path.ok()) return path.error();
    cache::RepMetaCache rec;
    if (Error err = readRecord(*path, rec)) return err;
    RepresentationMeta meta;
    meta.Uuid = repUuid;
    meta.BoundingBox = std::move(rec.BoundingBox);
    return meta;
  }

  Error CheckRep(const std::string& repUuid) override {
    auto geom = geometryPath(*paths_, repUuid, ".geom");
    if (!geom.ok()) return geom.error();
    if (auto modified = cache::modificationTime(*geom); !modified.ok()) return modified.error();
    auto meta = PullRepMeta(repUuid);
    return meta.ok() ? Error() : meta.error();
  }

  Result<Material> PullMaterial(const std::string& materialUuid) override {
    auto path = materialPath(*paths_, materialUuid);
    if (!path.ok()) return path.error();
    Material m;
    if (Error err = readRecord(*path, m)) return err;
    return m;
  }

 private:
  std::string uuid_;
  Paths paths_;
};

// The first representation placed under `node` (placements before children, depth-first)
// whose ".geom" file cannot be queried, or null.
const std::string* findMissingGeometry(const CacheDirectoryPaths& p, const Node* node) {
  if (!node) return nullptr;
  for (const auto& rd : node->RepDataList) {
    auto path = geometryPath(p, rd.RepUuid, ".geom");
    if (!path.ok() || !cache::modificationTime(*path).ok()) return &rd.RepUuid;
  }
  for (const auto& child : node->Children) {
    if (const std::string* missing = findMissingGeometry(p, child.get())) return missing;
  }
  return nullptr;
}

class Writer : public CachedObjectWriter {
 public:
  Writer(std::string uuid, Paths paths) : uuid_(std::move(uuid)), paths_(std::move(paths)) {}

  Error PushModel(const Model& model) override {
    auto path = modelPath(*paths_, uuid_);
    if (!path.ok()) return path.error();
    if (Error err = cache::makeDirectories(paths_->modelDir)) return err;
    return writeRecord(*path, cache::ModelCacheOut{model.Uuid, 0, model.Root(), model.EmbodimentRoot()});
  }

  Error PushComposeModel(const Model& model) override {
    if (const std::string* missing = findMissingGeometry(*paths_, model.Root())) return Error::geometryNotFound(*missing);
    return PushModel(model);
  }

  Error PushReps(const RepresentationsList& reps) override {
    if (!uuid_.empty()) {  // a writer without a model key writes loose geometry
      if (Error err = pushRepList(reps)) return err;
    }
    Error result;
    reps.VisitRepresentations([&](Representation* rep) {
      if (!rep) {
        result = Error::other("missed model representation");
      } else if (result.ok()) {
        result = PushRep(*rep);
      }
    });
    return result;
  }

  Error PushRep(const Representation& rep) override {
    auto dir = geometryDir(*paths_, rep.Uuid);
    if (!dir.ok()) return dir.error();
    if (Error err = cache::makeDirectories(*dir)) return err;
    std::string base = *dir + "/" + rep.Uuid;
    if (Error err = writeRecord(base + ".geom", cache::RepCacheOut{&rep.Geoms, &rep.Materials})) return err;
    return writeRecord(base + ".geommeta", cache::RepMetaCache{rep.BoundingBox});
  }

  Error pushRepList(const RepresentationsList& reps) {
    auto path = repListPath(*paths_, uuid_);
    if (!path.ok()) return path.error();
    std::string list;
    reps.VisitRepresentations([&](Representation* rep) {
      if (rep) list += rep->Uuid + "\n";
    });
    if (Error err = cache::makeDirectories(paths_->modelDir)) return err;
    return cache::writeFileAtomic(*path, std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
  }

  void RemoveRep(const std::string& repUuid) override {
    auto dir = geometryDir(*paths_, repUuid);
    if (!dir.ok()) return;
    for (const char* ext : {".geom", ".geommeta"}) (void)cache::removeFile(*dir + "/" + repUuid + ext);
  }

  Error PushMaterials(const MaterialsList& materials) override {
    if (Error err = cache::makeDirectories(paths_->materialsDir)) return err;
    for (const auto& m : materials.GetMaterialsList()) {
      auto path = materialPath(*paths_, m->Uuid);
      if (!path.ok()) return path.error();
      if (Error err = writeRecord(*path, *m)) return err;
    }
    return {};
  }

 private:
  std::string uuid_;
  Paths paths_;
};

Error ignoreNotFound(Error err) { return err.is(ErrorKind::NotFound) ? Error() : err; }

class Deleter : public CachedObjectDeleter {
 public:
  Deleter(std::string uuid, Paths paths) : uuid_(std::move(uuid)), paths_(std::move(paths)) {}

  Error DeleteModel() override {
    auto path = modelPath(*paths_, uuid_);
    if (uuid_.empty()) return FSCacheObjectNonExistsEror(uuid_);
    if (!path.ok()) return path.error();
    // What a build of this model wrote goes first, found by its list: the model file may be
    // missing (the build never finished) or undecodable.
    if (Error err = deleteListedReps()) return err;
    std::vector<uint8_t> data;
    if (Error err = cache::readFile(*path, data)) {
      return err.is(ErrorKind::NotFound) ? FSCacheObjectNonExistsEror(uuid_) : err;
    }
    cache::ModelCacheIn rec;
    if (gob::Decode(std::span<const uint8_t>(data.data(), data.size()), rec).ok()) {
      if (auto model = CreateModel(std::move(rec.Root), std::move(rec.EmbodimentRoot), std::move(rec.Id))) {
        for (const auto& repUuid : model->GetRepUuidList()) {
          if (Error err = deleteRep(repUuid)) return err;
        }
      }
    }
    // A file that does not decode names no geometry: what its list named is gone, and the file
    // itself goes too, so the model can be cleared and built again.
    return cache::removeFile(*path);
  }

 private:
  Error deleteListedReps() {
    auto listPath = repListPath(*paths_, uuid_);
    if (!listPath.ok()) return listPath.error();
    std::vector<uint8_t> list;
    if (Error err = cache::readFile(*listPath, list)) return ignoreNotFound(err);
    std::string_view text(reinterpret_cast<const char*>(list.data()), list.size());
    while (!text.empty()) {
      const size_t end = std::min(text.find('\n'), text.size());
      if (end > 0) {
        if (Error err = deleteRep(std::string(text.substr(0, end)))) return err;
      }
      text.remove_prefix(std::min(end + 1, text.size()));
    }
    return ignoreNotFound(cache::removeFile(*listPath));
  }

  // Material files stay: their uuids come from the source file, so other caches of the same
  // file (another URL, another revision) use the same files.
  Error deleteRep(const std::string& repUuid) {
    for (const char* ext : {".geom", ".geommeta"}) {
      auto path = geometryPath(*paths_, repUuid, ext);
      if (!path.ok()) continue;  // never a file of ours
      if (Error err = ignoreNotFound(cache::removeFile(*path))) return err;
    }
    return {};
  }

  std::string uuid_;
  Paths paths_;
};

}  // namespace

Result<CacheDirectoryPaths> CreateCacheDirectoryPaths(const std::string& cacheDirectory, int levels) {
  if (levels > kMaxGeometryDirectoryLevels) {
    return Error::other("Cache.GeometryDirectoryLevels " + std::to_string(levels) + " is too large: uuids of " +
                        std::to_string(2 * kMaxGeometryDirectoryLevels) + " characters allow at most " +
                        std::to_string(kMaxGeometryDirectoryLevels) + " levels");
  }
  std::string base = cacheDirectory;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return CacheDirectoryPaths{base + "/models", base + "/geometry", base + "/materials", levels < 0 ? 0 : levels};
}

Error FSCacheObjectNonExistsEror(const std::string& uuid) {
  return Error::cacheObjectNotExists("Model file does not exists for model with uuid " + uuid);
}

Result<std::shared_ptr<FSCacheObject>> FSCacheObject::Create(const std::string& cacheDirectory, int levels) {
  auto paths = CreateCacheDirectoryPaths(cacheDirectory, levels);
  if (!paths.ok()) return paths.error();
  return std::make_shared<FSCacheObject>(std::move(*paths));
}

Result<std::string> FSCacheObject::ObjectFilePath(const ObjectStoreUuid& key) const {
  switch (key.ObjectType) {
    case kCacheModel: return modelPath(*paths_, key.Uuid);
    case kCacheGeometry: return geometryPath(*paths_, key.Uuid, ".geom");
    case kCacheMaterial: return materialPath(*paths_, key.Uuid);
    default: return std::string();
  }
}

Error FSCacheObject::ClearCachedObject(const ObjectStoreUuid& key) {
  if (key.ObjectType == kCacheModel) return CreateDeleter(key)->DeleteModel();
  auto path = ObjectFilePath(key);
  if (!path.ok()) return path.error();
  return cache::removeFile(*path);
}

std::unique_ptr<CachedObjectReader> FSCacheObject::CreateReader(const ObjectStoreUuid& key) {
  return std::make_unique<Reader>(key.Uuid, paths_);
}

std::unique_ptr<CachedObjectWriter> FSCacheObject::CreateWriter(const ObjectStoreUuid& key) {
  return std::make_unique<Writer>(key.Uuid, paths_);
}

std::unique_ptr<CachedObjectDeleter> FSCacheObject::CreateDeleter(const ObjectStoreUuid& key) {
  return std::make_unique<Deleter>(key.Uuid, paths_);
}

Result<CachedObjectInfo> FSCacheObject::GetCachedObjectInfo(const ObjectStoreUuid& key) {
  auto path = ObjectFilePath(key);
  if (!path.ok()) return path.error();
  auto mtime = cache::modificationTime(*path);
  if (!mtime.ok()) return mtime.error();
  return CachedObjectInfo{*mtime};
}

}  // namespace vyr
