#include "service/registries.h"

#include "common/log.h"
#include "common/uuid.h"

namespace vyr {

ConnectionPtr connectImp::CreateConnection(const std::string& uuid, std::chrono::nanoseconds timeout) {
  auto conn = std::make_shared<Connection>(uuid, timeout);
  ConnectionPtr replaced;
  std::lock_guard lock(mu_);
  auto& slot = connections_[uuid];
  replaced = std::exchange(slot, conn);
  return conn;
}

ConnectionPtr connectImp::FindConnection(const std::string& uuid) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(uuid);
  return it == connections_.end() ? nullptr : it->second;
}

std::vector<ConnectionPtr> connectImp::GetConnectionsList() {
  std::lock_guard lock(mu_);
  std::vector<ConnectionPtr> list;
  list.reserve(connections_.size());
  for (const auto& [uuid, conn] : connections_) list.push_back(conn);
  return list;
}

void connectImp::removeDeadConnections() {
  // Released after the registry's mutex: unsubscribing takes push events' locks, and a
  // subscriber called under such a lock may be waiting for this mutex (FindConnection).
  std::vector<ConnectionPtr> gone;
  std::vector<Connection::DroppedWorkspace> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second->IsDead()) {
        log::info("Connection has expired", {{"connection", it->first}});
        gone.push_back(std::move(it->second));
        it = connections_.erase(it);
        continue;
      }
      for (auto& d : it->second->RemoveDeadWorkspaces()) {
        log::info("Workspace has expired", {{"Workspace", d.workspace->UUID()}});
        dropped.push_back(std::move(d));
      }
      ++it;
    }
  }
  Connection::ReleaseDropped(dropped);
}

WorkspacePtr workspacesImpl::store(WorkspacePtr ws) {
  WorkspacePtr replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(workspaces_[ws->UUID()], ws);
    ws->UpdateDeadLine();
  }
  return ws;
}

WorkspacePtr workspacesImpl::OpenWorkspace() {
  return store(WorkspaceSession::Create(NewUuid(), timings_.workspaceLifetime, uuidMap_, executor_, loadersRoot_, false));
}

WorkspacePtr workspacesImpl::OpenDemoWorkspace(const std::string& uuid) {
  return store(WorkspaceSession::Create(uuid, timings_.demoWorkspaceLifetime, uuidMap_, executor_, loadersRoot_, true));
}

WorkspacePtr workspacesImpl::FindWorkspace(const std::string& uuid) {
  std::lock_guard lock(mu_);
  auto it = workspaces_.find(uuid);
  return it == workspaces_.end() ? nullptr : it->second;
}

void workspacesImpl::ClearWorkspace(const std::string& uuid) {
  if (auto ws = FindWorkspace(uuid)) ws->Clear();
}

std::vector<WorkspacePtr> workspacesImpl::GetWorkspacesList() {
  std::lock_guard lock(mu_);
  std::vector<WorkspacePtr> list;
  list.reserve(workspaces_.size());
  for (const auto& [uuid, ws] : workspaces_) list.push_back(ws);
  return list;
}

std::unordered_map<std::string, WorkspacePtr> workspacesImpl::GetAllSessions() {
  std::lock_guard lock(mu_);
  return workspaces_;
}

void workspacesImpl::removeDeadWorkspaces() {
  std::vector<WorkspacePtr> gone;  // released after the registry's mutex
  std::lock_guard lock(mu_);
  for (auto it = workspaces_.begin(); it != workspaces_.end();) {
    if (!it->second->IsDemo() && it->second->IsDead()) {
      log::trace("Workspace has expired", {{"Workspace", it->first}});
      gone.push_back(std::move(it->second));
      it = workspaces_.erase(it);
      continue;
    }
    ++it;
  }
}

namespace {

struct ExpiryTask : std::enable_shared_from_this<ExpiryTask> {
  Executor& executor;
  ContextPtr ctx;
  std::chrono::nanoseconds period;
  std::function<void()> pass;

  ExpiryTask(Executor& ex, ContextPtr c, std::chrono::nanoseconds p, std::function<void()> f)
      : executor(ex), ctx(std::move(c)), period(p), pass(std::move(f)) {}

  void schedule() {
    executor.PostAfter(period, [self = shared_from_this()] {
      if (self->ctx->cancelled()) return;
      self->pass();
      self->schedule();
    });
  }
};

}  // namespace

void StartExpiryTask(Executor& executor, const ContextPtr& ctx, std::chrono::nanoseconds period,
                     std::function<void()> pass, std::string doneMessage) {
  auto task = std::make_shared<ExpiryTask>(executor, ctx, period, std::move(pass));
  ctx->onCancel([msg = std::move(doneMessage)] { log::trace(msg); });
  task->schedule();
}

}  // namespace vyr
