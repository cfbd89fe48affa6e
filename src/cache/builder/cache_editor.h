// The cache editor: the file-system cache together with the build scheduler and the caching
// mode. The service, the import processes and the one-shot cache build each hold one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cache/builder/cached_models_builder.h"
#include "cache/fscache.h"

namespace vyr {

class CachedObjectEditor : public FSCache {
 public:
  // Builds are handed out to be followed, not changed: only the scheduler changes them.
  virtual std::shared_ptr<CachedObjectBuild> GetBuild(const ObjectStoreUuid& key) = 0;
  // `url` names the model in the build's log lines (may be empty).
  virtual Result<std::shared_ptr<CachedObjectBuild>> InitBuild(const std::string& sourceFile, const ObjectStoreUuid& key,
                                                               const std::string& url) = 0;
  // True when caches are built on demand ("auto" caching mode).
  virtual bool IsAutoMode() const = 0;
  // Stops taking builds and ends the import processes (see CachedModelsBuilder::Stop).
  virtual void StopBuilds() = 0;
  // The error of the object's last build when it failed lately (kept an hour, until the object
  // is built again); builds this editor started only.
  virtual std::optional<std::string> RecentFailure(const ObjectStoreUuid&) { return std::nullopt; }
  // Forgets it at once: a new build of the object was asked for (and starts soon).
  virtual void ForgetFailure(const ObjectStoreUuid&) {}
};

// An editor whose storage is another file-system cache it holds (the cache directory, or another
// editor that it adds to): the storage calls go there; subclasses add the builds.
class StoreBackedEditor : public CachedObjectEditor {
 public:
  explicit StoreBackedEditor(std::shared_ptr<FSCache> store) : store_(std::move(store)) {}

  Error ClearCachedObject(const ObjectStoreUuid& key) override { return store_->ClearCachedObject(key); }
  std::unique_ptr<CachedObjectReader> CreateReader(const ObjectStoreUuid& key) override {
    return store_->CreateReader(key);
  }
  std::unique_ptr<CachedObjectWriter> CreateWriter(const ObjectStoreUuid& key) override {
    return store_->CreateWriter(key);
  }
  Result<CachedObjectInfo> GetCachedObjectInfo(const ObjectStoreUuid& key) override {
    return store_->GetCachedObjectInfo(key);
  }
  Result<std::string> ObjectFilePath(const ObjectStoreUuid& key) const override { return store_->ObjectFilePath(key); }
  std::unique_ptr<CachedObjectDeleter> CreateDeleter(const ObjectStoreUuid& key) override {
    return store_->CreateDeleter(key);
  }

 private:
  std::shared_ptr<FSCache> store_;
};

// Fails when the geometry level count cannot place files.
Result<std::shared_ptr<CachedObjectEditor>> createCacheEditor(const std::string& cacheDirectory,
                                                              int geometryDirectoryLevels,
                                                              std::shared_ptr<ExitWatcher> watcher, bool autoBuild,
                                                              BuilderOptions options = {});

}  // namespace vyr
