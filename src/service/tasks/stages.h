// The loading stages:
//   StoreWalkingProcess          finds the source files of a store path (ModelInfoExt items);
//   CacheBuildingProcess         passes on the items whose cache is current, building the others;
//   CacheBuildingGeometryProcess builds one geometry cache and passes on its ModelInfo;
//   CacheLoadingProcess          reads each item's model from the cache into a ModelInstance.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cache/builder/cache_editor.h"
#include "service/stores.h"
#include "service/tasks/process.h"

namespace vyr {

class StoreWalkingProcess : public ProcessInterface {
 public:
  // `pattern` may be null (every file).
  StoreWalkingProcess(std::shared_ptr<ModelsStore> store, std::string pathToWalk, TransformMatrix matrix,
                      std::string embodimentUuid, std::shared_ptr<const re2::RE2> pattern)
      : store_(std::move(store)), pathToWalk_(std::move(pathToWalk)), transfromMatrix_(matrix),
        embodimentUuid_(std::move(embodimentUuid)), reg_(std::move(pattern)) {}

  // A single file gives one item with the matrix and embodiment; a directory gives one item per
  // matching file with the identity matrix and no embodiment. A path the store cannot resolve
  // gives nothing (logged at level trace).
  void Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) override;

 private:
  std::shared_ptr<ModelsStore> store_;
  std::string pathToWalk_;
  TransformMatrix transfromMatrix_;
  std::string embodimentUuid_;
  std::shared_ptr<const re2::RE2> reg_;
};

// The case-insensitive, unanchored extension pattern "((?i)e1)|((?i)e2)|..."; null for an empty
// list. Extensions are pattern syntax. A list that does not form a valid pattern is refused.
Result<std::shared_ptr<const re2::RE2>> BuildExtensionsPattern(const std::vector<std::string>& extensions);

Result<std::shared_ptr<StoreWalkingProcess>> CreateStoreWalkingProcess(std::shared_ptr<ModelsStore> store,
                                                                      const ModelLoadEntry& entry,
                                                                      const std::vector<std::string>& extensions);

// True when the cache must be (re)built: there is none, or the source file is newer. A source
// whose status cannot be read counts as current.
bool isInvalidCache(const CachedObjectInfo* info, const std::string& sourcePath);

// Why a cached model cannot be shown: a representation placed in its tree (or in one of its
// embodiments' trees) whose geometry file is gone or whose meta cannot be read. Empty when every
// one can.
std::string missingGeometry(CachedObjectReader& reader, const Model& model);

class CacheBuildingProcess : public ProcessInterface {
 public:
  // An item that starts a build holds back the next item for `pace`; an item whose cache is
  // current passes on at once.
  CacheBuildingProcess(ProcessPtr inputProc, std::shared_ptr<CachedObjectEditor> editor,
                       std::chrono::milliseconds pace = std::chrono::milliseconds(100))
      : inputProc_(std::move(inputProc)), editor_(std::move(editor)), pace_(pace) {}

  // Items leave in the order their caches become current. A failed build puts its error and
  // drops the item; an interrupted one drops it silently.
  void Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) override;
  // The model or folder URL the items come from, named by the log line of a failed build; before Run.
  void setUrl(std::string url) { url_ = std::move(url); }

 private:
  ProcessPtr inputProc_;
  std::shared_ptr<CachedObjectEditor> editor_;
  std::chrono::milliseconds pace_;
  std::string url_;
};

class CacheBuildingGeometryProcess : public ProcessInterface {
 public:
  CacheBuildingGeometryProcess(std::shared_ptr<CachedObjectEditor> editor, ModelInfo modelInfo)
      : editor_(std::move(editor)), modelInfo_(std::move(modelInfo)) {}

  // Starts the build and returns; the ModelInfo (or the build's error) follows when it ends.
  void Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) override;

 private:
  std::shared_ptr<CachedObjectEditor> editor_;
  ModelInfo modelInfo_;
};

class CacheLoadingProcess : public ProcessInterface {
 public:
  CacheLoadingProcess(std::shared_ptr<CachedObjectEditor> cache, ProcessPtr inputProc)
      : cache_(std::move(cache)), inputProc_(std::move(inputProc)) {}

  // One ModelInstance per ModelInfoExt item, with a new instance uuid, the item's matrix and
  // embodiment and its store uuid. A read failure puts the error.
  void Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) override;

 private:
  std::shared_ptr<CachedObjectEditor> cache_;
  ProcessPtr inputProc_;
};

}  // namespace vyr
