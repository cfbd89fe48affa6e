/*
 * Assembles and runs the service object. CreateService turns the configuration into options, a
 * cache editor, and either cluster sharing or on-disk keeping of workspaces; it then builds
 * ServiceImpl and opens the demo workspaces. ServiceImpl forwards connection and workspace calls
 * to its two registries and looks stores up by lower-cased name. To load models it chains a store
 * walk, an optional cache build and a cache load. Its executor runs the periodic expiry and sweep
 * tasks until the destructor cancels ctx_. Shared and kept workspaces both rebuild model instances
 * from the cache through instanceFromCache.
 */
#include "service/service_impl.h"

#include <algorithm>

#include <unistd.h>

#include "cache/fscache_files.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "service/tasks/stages.h"

#ifndef VYRSERVICE_VERSION
// Used only when the build does not define the version; Version returns it as it is.
#define VYRSERVICE_VERSION "1.9.1"
#endif

namespace vyr {
namespace {

// An instance of the model the cache holds for `storeUuid`, placed as it was.
Result<std::shared_ptr<ModelInstance>> instanceFromCache(CachedObjectEditor& cache, const std::string& storeUuid,
                                                         const std::string& embodiment, std::string instanceUuid,
                                                         const std::vector<float>& matrix) {
  // Reads the model tree cached under the store uuid. A read error is passed on unchanged, while a
  // successful read with an empty tree becomes its own error.
  auto model = cache.CreateReader({storeUuid, kCacheModel})->PullModel();
  if (!model.ok()) return model.error();
  if (!*model) return Error::other("Model " + storeUuid + " has no tree");
  // The instance is built from the tree itself, moved out of the read result, and then given the
  // identity the caller supplied.
  auto instance = std::make_shared<ModelInstance>(std::move(**model));
  instance->InstanceUuid = std::move(instanceUuid);
  instance->EmbodimentUuid = embodiment;
  instance->StoreUuid = storeUuid;
  // Copies only as many elements as both matrices hold. A shorter `matrix` leaves the remaining
  // elements as the cached model had them, and extra elements are ignored.
  for (size_t i = 0; i < instance->TransformMatrix.size() && i < matrix.size(); ++i) {
    instance->TransformMatrix[i] = matrix[i];
  }
  return instance;
}

}  // namespace

// connections_ reaches workspaces through a lambda that calls workspaces_ only when it is invoked.
// Both registries use the one executor. Workspace loaders derive their contexts from loadersRoot_,
// which the destructor cancels separately from ctx_.
ServiceImpl::ServiceImpl(const ContextPtr& ctx, std::shared_ptr<ModelUuidMapFileLink> map,
                         std::shared_ptr<CachedObjectEditor> editor, std::string localStoreDir,
                         std::vector<std::string> extensions, const ServiceOptions& options,
                         std::shared_ptr<const WorkspaceSharing> sharing,
                         std::shared_ptr<const WorkspaceKeeping> keeping)
    : executor_(std::make_unique<Executor>(options.executorThreads)),
      ctx_(Context::withCancel(ctx)),
      loadersRoot_(Context::background()),
      sharing_(std::move(sharing)),
      modelUuidMap_(std::move(map)),
      connections_(sharing_ ? sharing_->journal : nullptr,
                   [this](const std::string& uuid) { return workspaces_.FindWorkspace(uuid); }),
      workspaces_(modelUuidMap_.get(), *executor_, loadersRoot_, options.timings, sharing_, std::move(keeping)),
      cacheObjectEditor_(std::move(editor)),
      extensions_(std::move(extensions)),
      maxWorkspaces_(options.maxWorkspaces) {
  // ctx_ bounds all three periodic tasks, and the destructor cancels it.
  StartExpiryTask(*executor_, ctx_, options.timings.expiryPeriod, [this] { connections_.removeDeadConnections(); },
                  "The dead conections tracking is completed");
  StartExpiryTask(*executor_, ctx_, options.timings.expiryPeriod, [this] { workspaces_.removeDeadWorkspaces(); },
                  "The dead workspaces tracking is completed");
  // Off the requests' path: the first sweep right away, the next ones now and then.
  executor_->Post([this] { workspaces_.sweepKept(); });
  // Kept workspaces are swept on their own period, keptSweepPeriod, not on the expiry period.
  StartExpiryTask(*executor_, ctx_, options.keptSweepPeriod, [this] { workspaces_.sweepKept(); },
                  "The kept workspaces sweep is completed");
  std::vector<std::shared_ptr<ModelsStore>> stores = {
      std::make_shared<LocalModelsStore>(std::move(localStoreDir), modelUuidMap_),
      std::make_shared<IncomingModelsStore>(modelUuidMap_), std::make_shared<CachedModelsStore>()};
  // Keys are lower-cased names. GetStore lower-cases its argument to match them, while FindStore
  // does not, so FindStore only finds a name given in lower case.
  for (auto& s : stores) stores_[LowerAscii(s->Name())] = s;
  // Journal notices go straight to the workspace registry, on the journal's thread.
  if (sharing_) sharing_->journal->OnChanged([this](const JournalNotice& notice) { workspaces_.Changed(notice); });
  const std::string help = "Connections and workspaces this replica holds.";
  // Both gauges share one metric name and differ only by the kind label. Each callback counts the
  // registry's current list, which is why gauges_ is removed before the registries.
  gauges_.push_back(metrics::registry().callback("vyr_sessions", help, metrics::Type::Gauge, {{"kind", "connection"}},
                                                 [this] { return double(connections_.GetConnectionsList().size()); }));
  gauges_.push_back(metrics::registry().callback("vyr_sessions", help, metrics::Type::Gauge, {{"kind", "workspace"}},
                                                 [this] { return double(workspaces_.GetWorkspacesList().size()); }));
}

// The journal's callback into workspaces_ is replaced by an empty one first. Then cancelling ctx_
// ends the periodic tasks and cancelling loadersRoot_ ends the loaders, and only after that does
// Shutdown wait for the executor.
ServiceImpl::~ServiceImpl() {
  if (sharing_) sharing_->journal->OnChanged(nullptr);
  ctx_->cancel();
  loadersRoot_->cancel();
  executor_->Shutdown();
}

ConnectionPtr ServiceImpl::CreateConnection(const std::string& uuid, std::chrono::nanoseconds timeout) {
  return connections_.CreateConnection(uuid, timeout);
}
ConnectionPtr ServiceImpl::FindConnection(const std::string& uuid) { return connections_.FindConnection(uuid); }
std::vector<ConnectionPtr> ServiceImpl::GetConnectionsList() { return connections_.GetConnectionsList(); }
WorkspacePtr ServiceImpl::OpenWorkspace() { return workspaces_.OpenWorkspace(); }
WorkspacePtr ServiceImpl::OpenDemoWorkspace(const std::string& uuid) { return workspaces_.OpenDemoWorkspace(uuid); }
WorkspacePtr ServiceImpl::FindWorkspace(const std::string& uuid) { return workspaces_.FindWorkspace(uuid); }
void ServiceImpl::ClearWorkspace(const std::string& uuid) { workspaces_.ClearWorkspace(uuid); }
std::vector<WorkspacePtr> ServiceImpl::GetWorkspacesList() { return workspaces_.GetWorkspacesList(); }
std::unordered_map<std::string, WorkspacePtr> ServiceImpl::GetAllSessions() { return workspaces_.GetAllSessions(); }

// The lookup ignores case: "Foo" and "FOO" both become the key "foo".
std::shared_ptr<ModelsStore> ServiceImpl::GetStore(const std::string& name) { return FindStore(LowerAscii(name)); }

std::shared_ptr<ModelsStore> ServiceImpl::FindStore(const std::string& name) {
  auto it = stores_.find(name);
  return it == stores_.end() ? nullptr : it->second;
}

std::string ServiceImpl::Version() { return VYRSERVICE_VERSION; }

// Zero means no limit. With a limit of 10, ten open workspaces already count as full.
bool ServiceImpl::WorkspacesFull() { return maxWorkspaces_ && workspaces_.count() >= maxWorkspaces_; }

// With sharing, the time is the cluster clock, read from the journal with an empty request, so
// time stamps compare across replicas. Without sharing, or when that read fails, it is this host's
// clock.
TimePoint ServiceImpl::Now() {
  if (sharing_) {
    if (auto read = sharing_->journal->Read({}); read.ok()) return read->now;
  }
  return std::chrono::system_clock::now();
}

// Builds the loading chain. The store walk feeds, in auto caching mode, a process that builds
// cache objects for the URL, and the workspace runs a cache-loading process over that source. Only
// errors found before StartLoading are returned; the result of the loading itself is not reported
// here.
Error ServiceImpl::LoadModels(const std::string& workspaceUuid, const ModelLoadEntry& entry) {
  WorkspacePtr ws = FindWorkspace(workspaceUuid);
  if (!ws) return Error::other("Workspace is not found");
  auto store = GetStore(entry.Url.Store);
  if (!store) return Error::other("Store is not found");
  auto walking = CreateStoreWalkingProcess(store, entry, extensions_);
  if (!walking.ok()) return walking.error();
  log::trace("Load workspace models", {{"workspace", ws->UUID()},
                                       {"URL", entry.Url.String()},
                                       {"embodiment", entry.EmbodimentUuid},
                                       {"isDead", ws->IsDead()},
                                       {"ExpiredTime", FormatRfc3339(ws->ExpiredAt())}});
  ProcessPtr source = *walking;
  if (cacheObjectEditor_->IsAutoMode()) {
    auto building = std::make_shared<CacheBuildingProcess>(source, cacheObjectEditor_);
    building->setUrl(entry.Url.String());
    source = building;
  }
  ws->StartLoading(std::make_shared<CacheLoadingProcess>(cacheObjectEditor_, source));
  return {};
}

namespace {

// The build of the key while it is queued or running. A build that has ended stays listed for a
// moment after its result; what it left is in the cache by then.
std::shared_ptr<CachedObjectBuild> runningBuild(CachedObjectEditor& editor, const ObjectStoreUuid& key) {
  auto build = editor.GetBuild(key);
  return build && !build->HasEnded() ? build : nullptr;
}

}  // namespace

// An existing cache object reports progress 1, and it takes precedence over a build still running
// for the same key.
std::optional<CachedObjectStatus> ServiceImpl::GetCachedModelStatus(const ObjectStoreUuid& key) {
  if (cacheObjectEditor_->GetCachedObjectInfo(key).ok()) return CachedObjectStatus{1};
  if (auto build = runningBuild(*cacheObjectEditor_, key)) return CachedObjectStatus{build->GetProgress()};
  return std::nullopt;
}

// Unlike the model status, the running build is asked first here. Its progress is therefore
// reported even while a cache object of that uuid already exists; only without a running build
// does an existing object report 1.
std::optional<CachedObjectStatus> ServiceImpl::GetCachedGeometryStatus(const std::string& uuid) {
  const ObjectStoreUuid key{uuid, kCacheGeometry};
  if (auto build = runningBuild(*cacheObjectEditor_, key)) return CachedObjectStatus{build->GetProgress()};
  if (cacheObjectEditor_->GetCachedObjectInfo(key).ok()) return CachedObjectStatus{1};
  return std::nullopt;
}

Result<std::shared_ptr<Service>> CreateService(const ContextPtr& ctx, const ServiceConfig& cfg,
                                               std::vector<std::string> extensions, ServiceOptions options) {
  // A mapping failure is only logged, and service creation goes on.
  auto [map, mapErr] = InitModelUuidMapFileLink(cfg.Cache.Directory);
  if (mapErr) log::warning("Cannot init mapping local model names to uuids", {{"Error", mapErr}});
  // The import process count is overridden only in a cluster (a Redis address is set) and only
  // when a positive count is configured.
  if (!cfg.Cluster.Redis.empty() && cfg.Cluster.ImportProcesses > 0) {
    options.builder.maxProcesses = static_cast<uint32_t>(cfg.Cluster.ImportProcesses);
  }
  options.builder.importLimits.time = std::chrono::seconds(cfg.Import.TimeLimitSeconds);
  // Converts megabytes to bytes: 512 becomes 512 << 20 = 536870912.
  options.builder.importLimits.memoryBytes = cfg.Import.MaxMemoryMB << 20;
  // A zero MaxWorkspaces keeps the limit the options already hold.
  if (cfg.MaxWorkspaces) {
    options.maxWorkspaces = static_cast<size_t>(cfg.MaxWorkspaces);
  }
  // Auto caching is on only for the exact text "auto".
  auto editor = createCacheEditor(cfg.Cache.Directory, cfg.Cache.GeometryDirectoryLevels, nullptr,
                                  cfg.CachingMode == "auto", options.builder);
  if (!editor.ok()) return editor.error();
  std::shared_ptr<CachedObjectEditor> cacheEditor = *editor;
  std::function<Error()> coordinationCheck;
  std::shared_ptr<WorkspaceSharing> sharing;
  // With a coordinator the service is clustered. The coordinator's editor replaces the local one,
  // including the one later lambdas capture. Its check backs CheckCoordination, and sessions are
  // shared through its journal.
  if (options.coordinate) {
    auto coordination = options.coordinate(cacheEditor, options.builder.maxProcesses);
    if (!coordination.ok()) return coordination.error();
    cacheEditor = coordination->editor;
    coordinationCheck = coordination->check;
    sharing = std::make_shared<WorkspaceSharing>();
    sharing->journal = coordination->journal;
    sharing->kept = cfg.Workspaces.Keep;
    // A replica rebuilds an instance appended elsewhere from the cache, keeping the instance uuid
    // that the journal entry carries.
    sharing->instance = [cache = cacheEditor](const JournalEntry& e) {
      return instanceFromCache(*cache, e.storeUuid, e.embodiment, e.instanceUuid, e.matrix);
    };
  }
  std::shared_ptr<WorkspaceKeeping> keeping;
  // Keeping on disk is used only without sharing; with sharing, the Keep flag goes to
  // sharing->kept instead.
  if (cfg.Workspaces.Keep && !sharing) {
    keeping = std::make_shared<WorkspaceKeeping>();
    keeping->keeper = std::make_shared<WorkspaceKeeper>(
        cfg.Cache.Directory + "/workspaces", KeepDuration(cfg.Workspaces.KeepDays));
    keeping->instance = [cache = cacheEditor](const KeptModel& m) {
      // A kept model gets a fresh instance uuid each time it is restored, and its stored matrix is
      // copied into a float vector.
      return instanceFromCache(*cache, m.storeUuid, m.embodiment, NewUuid(),
                               std::vector<float>(m.matrix.begin(), m.matrix.end()));
    };
    keeping->maxWorkspaces = options.maxWorkspaces;
    log::info("Workspaces are kept", {{"Directory", keeping->keeper->directory()}, {"KeepDays", cfg.Workspaces.KeepDays}});
  }
  // Files a crashed import was writing; a minute old at least, so no running writer loses one.
  if (size_t removed = cache::removeStaleTemporaryFiles(cfg.Cache.Directory, std::chrono::seconds(60)))
    log::info("Temporary cache files of interrupted builds removed", {{"Count", removed}});
  auto service = std::make_shared<ServiceImpl>(ctx, map, cacheEditor, cfg.LocalStoreDir, std::move(extensions), options,
                                               sharing, keeping);
  // The check is set after construction because the constructor takes none.
  if (coordinationCheck) service->SetCoordinationCheck(std::move(coordinationCheck));
  // Each demo workspace is opened, replacing any workspace with the same uuid, and then loaded.
  // The failures below are only logged and never stop service creation.
  for (const auto& demo : cfg.DemoModels) {
    service->OpenDemoWorkspace(demo.UUID);
    log::trace("Load demo workspace", {{"UUID", demo.UUID}});
    ModelLoadEntry entry;
    // Only the URL is set; every other field keeps the default of ModelLoadEntry.
    entry.Url = demo.URL;
    // A demonstration that shows nothing must say why: the loading itself stays quiet about
    // files it cannot find, since clients ask for those.
    auto warn = [&](const Error& why) {
      log::warning("Demo model could not be loaded",
                   {{"workspace", demo.UUID}, {"URL", demo.URL.String()}, {"Error", why}});
    };
    // A probe, so that a missing demo file is logged. An unknown store is left to LoadModels, and
    // its "Store is not found" error is logged below.
    if (auto store = service->GetStore(demo.URL.Store)) {
      auto info = store->GetModelInfo(demo.URL.Path, kCacheModel, false);
      if (!info.ok()) warn(info.error());
    }
    if (Error err = service->LoadModels(demo.UUID, entry)) warn(err);
  }
  return std::shared_ptr<Service>(std::move(service));
}

// Zero days, or more than kLongest days, gives kLongest days. For example, 0 gives 36500 × 24
// hours and 7 gives 168 hours.
std::chrono::seconds KeepDuration(uint64_t days) {
  constexpr uint64_t kLongest = 36500;
  return std::chrono::hours(24) * static_cast<int64_t>(days ? std::min(days, kLongest) : kLongest);
}

// Unlike CreateService, a mapping failure here is returned as the error.
Result<std::shared_ptr<ModelsStore>> CreateLocalStorageByConfig(const ServiceConfig& cfg) {
  auto [map, err] = InitModelUuidMapFileLink(cfg.Cache.Directory);
  if (err) {
    log::warning("Cannot init mapping local model names to uuids", {{"Error", err}});
    return err;
  }
  return std::shared_ptr<ModelsStore>(std::make_shared<LocalModelsStore>(cfg.LocalStoreDir, map));
}

}  // namespace vyr
