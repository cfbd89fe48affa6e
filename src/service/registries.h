// The registries of connections and of workspaces, and their expiry: every period each registry
// drops its dead sessions (demonstration workspaces stay registered). Expiry runs as timers on the
// shared executor. Thread-safe; lock order: registry, then connection, then workspace.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "service/connection.h"
#include "service/executor.h"
#include "service/workspace.h"
#include "service/workspace_keeper.h"

namespace vyr {

class connectImp {
 public:
  connectImp() = default;
  // With a journal, shared connections: recorded in the journal, and found there when this replica has not seen
  // them (or not all their workspaces); `findWorkspace` finds their workspaces.
  connectImp(std::shared_ptr<SessionJournal> journal, std::function<WorkspacePtr(const std::string&)> findWorkspace)
      : journal_(std::move(journal)), findWorkspace_(std::move(findWorkspace)) {}

  // Stores a new connection, replacing any with the same uuid.
  ConnectionPtr CreateConnection(const std::string& uuid, std::chrono::nanoseconds timeout);
  ConnectionPtr FindConnection(const std::string& uuid);
  std::vector<ConnectionPtr> GetConnectionsList();
  // One expiry pass: dead connections leave the registry, dead workspaces leave live connections.
  void removeDeadConnections();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, ConnectionPtr> connections_;
  std::shared_ptr<SessionJournal> journal_;
  std::function<WorkspacePtr(const std::string&)> findWorkspace_;
};

// How a single node keeps workspaces beyond their sessions; absent when it does not.
struct WorkspaceKeeping {
  std::shared_ptr<WorkspaceKeeper> keeper;
  // The instance a kept model describes, its model read from the cache.
  std::function<Result<std::shared_ptr<ModelInstance>>(const KeptModel&)> instance;
  size_t maxWorkspaces = 0;  // no workspace is brought back past this many live ones; 0: no cap
};

class workspacesImpl {
 public:
  // With `sharing`, workspaces are shared with the other replicas (see WorkspaceSharing); with
  // `keeping`, each workspace's models are kept, and a kept workspace that is not registered is
  // brought back when it is looked for.
  workspacesImpl(ModelUuidMap* uuidMap, Executor& executor, ContextPtr loadersRoot, SessionTimings timings,
                 std::shared_ptr<const WorkspaceSharing> sharing = nullptr,
                 std::shared_ptr<const WorkspaceKeeping> keeping = nullptr)
      : uuidMap_(uuidMap), executor_(executor), loadersRoot_(std::move(loadersRoot)), timings_(timings),
        sharing_(std::move(sharing)), keeping_(std::move(keeping)) {}

  // Null when a shared workspace cannot be recorded in the journal.
  WorkspacePtr OpenWorkspace();
  // Replaces any workspace with the same uuid.
  WorkspacePtr OpenDemoWorkspace(const std::string& uuid);
  // Shared workspaces that this replica has not seen are looked up in the journal. A kept
  // workspace is brought back (with the models its record lists, read from the cache) when it
  // is not registered, and extended when it has expired but is still registered.
  WorkspacePtr FindWorkspace(const std::string& uuid);
  // The journal says a workspace changed (any workspace after a lost subscription): this
  // replica's copy applies the announced entry, or catches up by reading the log, on the executor.
  void Changed(const JournalNotice& notice);
  void ClearWorkspace(const std::string& uuid);
  std::vector<WorkspacePtr> GetWorkspacesList();
  size_t count();  // registered workspaces, demonstrations included
  std::unordered_map<std::string, WorkspacePtr> GetAllSessions();
  // One expiry pass: dead workspaces that are not demonstrations leave the registry. A dropped
  // workspace that nothing else holds ends with its loader.
  void removeDeadWorkspaces();
  // Kept workspaces: removes the records unused for the retention time (registered workspaces
  // count as used now).
  void sweepKept();

 private:
  WorkspacePtr store(WorkspacePtr ws);
  void follow(const WorkspacePtr& ws);
  // Kept workspaces: every change of `ws` rewrites its record.
  void keep(const WorkspacePtr& ws);
  WorkspacePtr restore(const std::string& uuid);

  std::mutex mu_;
  std::unordered_map<std::string, WorkspacePtr> workspaces_;
  ModelUuidMap* uuidMap_;
  Executor& executor_;
  ContextPtr loadersRoot_;
  SessionTimings timings_;
  std::shared_ptr<const WorkspaceSharing> sharing_;
  std::shared_ptr<const WorkspaceKeeping> keeping_;
  std::mutex restoreMu_;  // one workspace brought back at a time; taken before mu_
  std::mutex copiesMu_;
  // This replica's copies of shared workspaces, kept up to date while anything holds them.
  std::unordered_map<std::string, std::weak_ptr<WorkspaceSession>> copies_;
};

// Runs `pass` every period on the executor until the context ends, then logs `doneMessage` at
// level trace once.
void StartExpiryTask(Executor& executor, const ContextPtr& ctx, std::chrono::nanoseconds period,
                     std::function<void()> pass, std::string doneMessage);

}  // namespace vyr
