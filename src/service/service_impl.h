// ServiceImpl: the one object behind Service. Owns the registries, the stores, the URL-to-uuid
// map, the cache editor and the shared executor; its own fields never change after creation.
#pragma once

#include <functional>
#include <map>

#include "service/model_uuid_map.h"
#include "common/metrics.h"
#include "service/registries.h"
#include "service/service.h"

namespace vyr {

class ServiceImpl : public Service {
 public:
  // With `sharing`, connections and workspaces are shared with the other replicas of a cluster;
  // with `keeping`, workspaces are kept beyond their sessions (and swept every keptSweepPeriod).
  ServiceImpl(const ContextPtr& ctx, std::shared_ptr<ModelUuidMapFileLink> map,
              std::shared_ptr<CachedObjectEditor> editor, std::string localStoreDir, std::vector<std::string> extensions,
              const ServiceOptions& options, std::shared_ptr<const WorkspaceSharing> sharing = nullptr,
              std::shared_ptr<const WorkspaceKeeping> keeping = nullptr);
  // Stops the expiry timers and loaders and joins the executor. Production services live until
  // the process ends; tests and benchmarks destroy theirs.
  ~ServiceImpl() override;

  ConnectionPtr CreateConnection(const std::string& uuid, std::chrono::nanoseconds timeout) override;
  ConnectionPtr FindConnection(const std::string& uuid) override;
  std::vector<ConnectionPtr> GetConnectionsList() override;
  WorkspacePtr OpenWorkspace() override;
  WorkspacePtr FindWorkspace(const std::string& uuid) override;
  void ClearWorkspace(const std::string& uuid) override;
  std::vector<WorkspacePtr> GetWorkspacesList() override;
  Error LoadModels(const std::string& workspaceUuid, const ModelLoadEntry& entry) override;
  std::shared_ptr<ModelsStore> GetStore(const std::string& name) override;
  std::shared_ptr<ModelUuidMap> GetModelUuidMap() override { return modelUuidMap_; }
  std::shared_ptr<CachedObjectEditor> GetCacheEditor() override { return cacheObjectEditor_; }
  std::shared_ptr<CachedObjectStore> GetCachedStore() override { return cacheObjectEditor_; }
  std::optional<CachedObjectStatus> GetCachedModelStatus(const ObjectStoreUuid& key) override;
  std::optional<CachedObjectStatus> GetCachedGeometryStatus(const std::string& uuid) override;
  std::vector<std::string> GetSupportedExtensions() override { return extensions_; }
  std::string Version() override;
  bool WorkspacesFull() override;
  Executor& GetExecutor() override { return *executor_; }
  TimePoint Now() override;
  Error CheckCoordination() override { return coordinationCheck_ ? coordinationCheck_() : Error(); }
  bool SessionsShared() const override { return sharing_ != nullptr; }
  void SetCoordinationCheck(std::function<Error()> check) { coordinationCheck_ = std::move(check); }

  // The store of exactly this name (no lower-casing), or null.
  std::shared_ptr<ModelsStore> FindStore(const std::string& name);
  // Replaces any workspace with the same uuid.
  WorkspacePtr OpenDemoWorkspace(const std::string& uuid);
  std::unordered_map<std::string, WorkspacePtr> GetAllSessions();

 private:
  // Declared first: destroyed last, after everything that posts to it.
  std::unique_ptr<Executor> executor_;
  ContextPtr ctx_;          // the service's: ends the expiry tasks
  ContextPtr loadersRoot_;  // parent of every workspace loader's context
  std::shared_ptr<const WorkspaceSharing> sharing_;
  std::shared_ptr<ModelUuidMapFileLink> modelUuidMap_;
  connectImp connections_;
  workspacesImpl workspaces_;
  std::shared_ptr<CachedObjectEditor> cacheObjectEditor_;
  std::map<std::string, std::shared_ptr<ModelsStore>> stores_;
  std::vector<std::string> extensions_;
  const size_t maxWorkspaces_;
  std::function<Error()> coordinationCheck_;  // set once at assembly
  // Declared last: removed first, before what they read.
  std::vector<metrics::CallbackHandle> gauges_;
};

}  // namespace vyr
