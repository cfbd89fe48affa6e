/*
 * Assembles the concrete editor: the file-system cache for storage, a build scheduler for builds,
 * and a record of recent failures. Each build it starts clears its key's old failure and registers
 * a callback that records the error if the build fails.
 */
#include "cache/builder/cache_editor.h"

#include "cache/builder/failed_builds.h"

namespace vyr {
namespace {

class cachedModelsEditor : public StoreBackedEditor {
 public:
  cachedModelsEditor(std::shared_ptr<FSCacheObject> cache, std::shared_ptr<CachedModelsBuilder> builder, bool autoBuild)
      : StoreBackedEditor(std::move(cache)), builder_(std::move(builder)), isAutoBuild_(autoBuild) {}

  std::shared_ptr<CachedObjectBuild> GetBuild(const ObjectStoreUuid& key) override { return builder_->GetBuild(key); }
  Result<std::shared_ptr<CachedObjectBuild>> InitBuild(const std::string& sourceFile, const ObjectStoreUuid& key,
                                                       const std::string& url) override {
    auto build = builder_->InitBuild(sourceFile, key, url);
    if (!build.ok()) return build.error();
    // The old failure is cleared before the callback is registered, so a stale error is not
    // reported while the new build runs.
    failures_->forget(key);
    (*build)->OnDone([failures = failures_, key](const CachedObjectBuildResult& result) {
      if (result.Err) failures->record(key, result.Err.message());
    });
    return std::shared_ptr<CachedObjectBuild>(*build);
  }
  std::optional<std::string> RecentFailure(const ObjectStoreUuid& key) override { return failures_->find(key); }
  void ForgetFailure(const ObjectStoreUuid& key) override { failures_->forget(key); }
  bool IsAutoMode() const override { return isAutoBuild_; }
  void StopBuilds() override { builder_->Stop(); }

 private:
  std::shared_ptr<CachedModelsBuilder> builder_;
  bool isAutoBuild_;
  std::shared_ptr<FailedBuilds> failures_ = std::make_shared<FailedBuilds>();
};

}  // namespace

Result<std::shared_ptr<CachedObjectEditor>> createCacheEditor(const std::string& cacheDirectory,
                                                              int geometryDirectoryLevels,
                                                              std::shared_ptr<ExitWatcher> watcher, bool autoBuild,
                                                              BuilderOptions options) {
  auto cache = FSCacheObject::Create(cacheDirectory, geometryDirectoryLevels);
  // When the cache cannot be created, no scheduler is started.
  if (!cache.ok()) return cache.error();
  auto builder = CachedModelsBuilder::CreateCacheBuilder(std::move(watcher), std::move(options));
  return std::shared_ptr<CachedObjectEditor>(std::make_shared<cachedModelsEditor>(*cache, builder, autoBuild));
}

}  // namespace vyr
