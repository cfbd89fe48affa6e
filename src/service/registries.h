// The registries of connections and of workspaces, and their expiry: every period each registry
// drops its dead sessions (demonstration workspaces stay registered). Expiry runs as timers on the
// shared executor. Thread-safe; lock order: registry, then connection, then workspace.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "service/connection.h"
#include "service/executor.h"
#include "service/workspace.h"

namespace vyr {

class connectImp {
 public:
  // Stores a new connection, replacing any with the same uuid.
  ConnectionPtr CreateConnection(const std::string& uuid, std::chrono::nanoseconds timeout);
  ConnectionPtr FindConnection(const std::string& uuid);
  std::vector<ConnectionPtr> GetConnectionsList();
  // One expiry pass: dead connections leave the registry, dead workspaces leave live connections.
  void removeDeadConnections();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, ConnectionPtr> connections_;
};

class workspacesImpl {
 public:
  workspacesImpl(ModelUuidMap* uuidMap, Executor& executor, ContextPtr loadersRoot, SessionTimings timings)
      : uuidMap_(uuidMap), executor_(executor), loadersRoot_(std::move(loadersRoot)), timings_(timings) {}

  WorkspacePtr OpenWorkspace();
  // Replaces any workspace with the same uuid.
  WorkspacePtr OpenDemoWorkspace(const std::string& uuid);
  WorkspacePtr FindWorkspace(const std::string& uuid);
  void ClearWorkspace(const std::string& uuid);
  std::vector<WorkspacePtr> GetWorkspacesList();
  std::unordered_map<std::string, WorkspacePtr> GetAllSessions();
  // One expiry pass: dead workspaces that are not demonstrations leave the registry. A dropped
  // workspace that nothing else holds ends with its loader.
  void removeDeadWorkspaces();

 private:
  WorkspacePtr store(WorkspacePtr ws);

  std::mutex mu_;
  std::unordered_map<std::string, WorkspacePtr> workspaces_;
  ModelUuidMap* uuidMap_;
  Executor& executor_;
  ContextPtr loadersRoot_;
  SessionTimings timings_;
};

// Runs `pass` every period on the executor until the context ends, then logs `doneMessage` at
// level trace once.
void StartExpiryTask(Executor& executor, const ContextPtr& ctx, std::chrono::nanoseconds period,
                     std::function<void()> pass, std::string doneMessage);

}  // namespace vyr
