// The service core as the REST and RPC fronts see it: connections and workspaces, model loading,
// the model stores and the URL-to-uuid map, and the cache editor. One object is shared by every
// request; it does its own locking.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/builder/cache_editor.h"
#include "common/config.h"
#include "common/context.h"
#include "service/connection.h"
#include "service/executor.h"
#include "service/stores.h"
#include "service/workspace.h"

namespace vyr {

class Service {
 public:
  virtual ~Service() = default;

  // Stores a new connection, replacing any with the same uuid.
  virtual ConnectionPtr CreateConnection(const std::string& uuid, std::chrono::nanoseconds timeout) = 0;
  virtual ConnectionPtr FindConnection(const std::string& uuid) = 0;
  virtual std::vector<ConnectionPtr> GetConnectionsList() = 0;
  // A new workspace that lives 360 s after its last extension.
  virtual WorkspacePtr OpenWorkspace() = 0;
  // Null when unknown.
  virtual WorkspacePtr FindWorkspace(const std::string& uuid) = 0;
  virtual void ClearWorkspace(const std::string& uuid) = 0;
  virtual std::vector<WorkspacePtr> GetWorkspacesList() = 0;
  // The cap on live workspaces (MaxWorkspaces) is reached: the fronts refuse to open another
  // ("too many requests") until some expire.
  virtual bool WorkspacesFull() { return false; }

  // Starts loading the models of the entry's URL into the workspace and returns; the instances
  // are attached as they are read. Fails with "Workspace is not found" or "Store is not found".
  virtual Error LoadModels(const std::string& workspaceUuid, const ModelLoadEntry& entry) = 0;

  // The store of the name in any letter case ("local", "incoming", "uuid"), or null.
  virtual std::shared_ptr<ModelsStore> GetStore(const std::string& name) = 0;
  virtual std::shared_ptr<ModelUuidMap> GetModelUuidMap() = 0;
  virtual std::shared_ptr<CachedObjectEditor> GetCacheEditor() = 0;
  virtual std::shared_ptr<CachedObjectStore> GetCachedStore() = 0;
  // Progress 1 when cached (even while it is rebuilt), else the running build's progress, else none.
  virtual std::optional<CachedObjectStatus> GetCachedModelStatus(const ObjectStoreUuid& key) = 0;
  // For key (uuid, geometry): the running build's progress first, then 1 when cached, else none.
  virtual std::optional<CachedObjectStatus> GetCachedGeometryStatus(const std::string& uuid) = 0;
  // The plugin extensions in configuration order, duplicates included.
  virtual std::vector<std::string> GetSupportedExtensions() = 0;
  virtual std::string Version() = 0;
  // The shared executor: loading stages that a front composes itself (cache builds without
  // loading, geometry imports; see service/tasks/stages.h) run on it.
  virtual Executor& GetExecutor() = 0;
  // The time of the sync protocol's time stamps: the cluster's clock for replicas of a cluster
  // (this replica's when it cannot be read), else this machine's.
  virtual TimePoint Now() { return std::chrono::system_clock::now(); }
  // Whether the replicas' coordination (Redis) can be reached: an error of kind Unavailable
  // when it cannot. Always fine for a single node.
  virtual Error CheckCoordination() { return {}; }
  // Whether connections and workspaces are shared with other replicas: then finding one, and
  // most of what is done with it, is a round trip to Redis rather than a read of memory.
  virtual bool SessionsShared() const { return false; }
};

// What a cluster adds to the service, assembled outside the core (app/ with cluster/): the cache
// editor that shares builds between replicas, made over this replica's own; the journal that
// shares connections and workspaces; and the check whether the coordination can be reached (an
// error of kind Unavailable when it cannot).
struct Coordination {
  std::shared_ptr<CachedObjectEditor> editor;
  std::shared_ptr<SessionJournal> journal;
  std::function<Error()> check;
};
// Makes it over the replica's own editor, for at most `maxBuilds` builds at once here.
using CoordinationFactory =
    std::function<Result<Coordination>(std::shared_ptr<CachedObjectEditor> local, uint32_t maxBuilds)>;

// Settings for tests and benchmarks; the service runs on the defaults.
struct ServiceOptions {
  SessionTimings timings;
  size_t executorThreads = 4;
  BuilderOptions builder;
  size_t maxWorkspaces = 0;  // live workspaces this replica holds; 0: no cap (set from MaxWorkspaces)
  // How often kept workspaces unused for their retention time are looked for (also once at start).
  std::chrono::nanoseconds keptSweepPeriod = std::chrono::hours(1);
  // A cluster's coordination (set by the application when Cluster.Redis is); none on one node.
  CoordinationFactory coordinate;
};

// Assembles the service: the URL-to-uuid map over the cache directory (a failure to read it is
// logged and the service starts with empty tables), the registries with their expiry (ending with
// `ctx`), the cache editor, the stores and the demonstration workspaces of the configuration.
// With `options.coordinate`, cache builds, connections and workspaces are shared with the other
// replicas. With Workspaces.Keep, workspaces are kept beyond their sessions: in the directory
// "workspaces" of the cache on a single node, in the cluster's journal in a cluster.
// Fails only when the cache editor cannot be created (an impossible geometry level count) or
// the coordination cannot be made.
Result<std::shared_ptr<Service>> CreateService(const ContextPtr& ctx, const ServiceConfig& cfg,
                                               std::vector<std::string> extensions, ServiceOptions options = {});

// How long a kept workspace lasts after its last use: KeepDays, where 0 (for good) and anything
// longer become a hundred years, which no clock's arithmetic overflows on.
std::chrono::seconds KeepDuration(uint64_t days);

// A "local" store over LocalStoreDir with its own URL-to-uuid map over the cache directory, for
// the one-shot cache build. Fails when the links directory cannot be read.
Result<std::shared_ptr<ModelsStore>> CreateLocalStorageByConfig(const ServiceConfig& cfg);

}  // namespace vyr
