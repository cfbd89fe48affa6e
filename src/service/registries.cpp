/*
 * Keeps the connection and workspace registries, each a map under its own mutex, and can share
 * them with other replicas through a journal or keep workspaces through a keeper. FindConnection
 * reconciles the local map with the journal's list of a connection's workspaces. FindWorkspace
 * looks in the registry, then brings a kept workspace back, then copies a shared one from the
 * journal. Shared copies are also followed in a weak-pointer table so that journal notices can
 * refresh them. Expiry passes run as self-rescheduling executor timers that stop once their
 * context is cancelled.
 */
#include "service/registries.h"

#include "common/log.h"
#include "common/uuid.h"

namespace vyr {

// A failed journal record is only logged: the connection is still stored and returned.
ConnectionPtr connectImp::CreateConnection(const std::string& uuid, std::chrono::nanoseconds timeout) {
  auto conn = std::make_shared<Connection>(uuid, timeout, journal_);
  if (journal_) {
    if (Error err = journal_->CreateConnection(uuid, timeout)) {
      log::error("Connection could not be recorded", {{"Error", err}});
    }
  }
  // Declared before the lock, so the connection it replaces is released after the mutex is
  // unlocked.
  ConnectionPtr replaced;
  std::lock_guard lock(mu_);
  auto& slot = connections_[uuid];
  replaced = std::exchange(slot, conn);
  return conn;
}

namespace {
// Connections are made only by the sync service, with this lifetime.
constexpr auto kSharedConnectionLifetime = std::chrono::seconds(1500);
}  // namespace

// Without a journal, or when the journal cannot answer, only this replica's map is consulted.
// Otherwise the journal decides: no listing means the connection expired cluster-wide and is
// dropped here too. A listing creates a local connection, with the shared lifetime, if this
// replica lacks one.
ConnectionPtr connectImp::FindConnection(const std::string& uuid) {
  auto local = [&]() -> ConnectionPtr {
    std::lock_guard lock(mu_);
    auto it = connections_.find(uuid);
    return it == connections_.end() ? nullptr : it->second;
  };
  if (!journal_) return local();
  auto listed = journal_->ConnectionWorkspaces(uuid);
  if (!listed.ok()) return local();  // the journal is away: this replica's view
  ConnectionPtr gone;  // released after the registry's mutex
  ConnectionPtr conn;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(uuid);
    if (!*listed) {
      // Expired in the cluster.
      if (it != connections_.end()) {
        gone = std::move(it->second);
        connections_.erase(it);
      }
      return nullptr;
    }
    if (it == connections_.end()) {
      it = connections_.emplace(uuid, std::make_shared<Connection>(uuid, kSharedConnectionLifetime, journal_)).first;
    }
    conn = it->second;
  }
  // Workspaces added on other replicas.
  for (const auto& ws : **listed) {
    if (conn->FindWorkspace(ws)) continue;
    if (WorkspacePtr found = findWorkspace_(ws)) conn->AdoptWorkspace(found);
  }
  return conn;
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
      // Connections that are still alive lose only their dead workspaces; these are collected so
      // they can be released below, outside the mutex.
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
  // Held outside the locked block, so a workspace replaced under the same uuid is destroyed after
  // the mutex is released.
  WorkspacePtr replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(workspaces_[ws->UUID()], ws);
    ws->UpdateDeadLine();
  }
  return ws;
}

// With sharing, the journal record comes first: if it fails, the workspace is neither followed nor
// registered. A followed workspace is refreshed by Changed.
WorkspacePtr workspacesImpl::OpenWorkspace() {
  auto ws = WorkspaceSession::Create(NewUuid(), timings_.workspaceLifetime, uuidMap_, executor_, loadersRoot_, false,
                                     sharing_);
  if (sharing_) {
    if (Error err = sharing_->journal->CreateWorkspace(ws->UUID(), {false, timings_.workspaceLifetime})) {
      log::error("Workspace could not be recorded", {{"Error", err}});
      return nullptr;
    }
    follow(ws);
  }
  if (keeping_) keep(ws);
  return store(ws);
}

WorkspacePtr workspacesImpl::OpenDemoWorkspace(const std::string& uuid) {
  auto ws = WorkspaceSession::Create(uuid, timings_.demoWorkspaceLifetime, uuidMap_, executor_, loadersRoot_, true,
                                     sharing_);
  // Unlike OpenWorkspace, a failure to record is only a warning, and the demo is still registered
  // and caught up.
  if (sharing_) {
    // Every replica opens the demonstrations it is configured with; the record is the same.
    if (Error err = sharing_->journal->CreateWorkspace(uuid, {true, timings_.demoWorkspaceLifetime})) {
      log::warning("Demo workspace could not be recorded", {{"workspace", uuid}, {"Error", err}});
    }
    follow(ws);
    (void)ws->CatchUp();
  }
  return store(ws);
}

// Looks in three places in turn: the registry; the keeper (when keeping); the journal (when
// sharing). An empty uuid is never asked of the journal.
WorkspacePtr workspacesImpl::FindWorkspace(const std::string& uuid) {
  WorkspacePtr found;
  {
    std::lock_guard lock(mu_);
    auto it = workspaces_.find(uuid);
    if (it != workspaces_.end()) found = it->second;
  }
  if (found) {
    // A kept workspace lives on: found after its deadline, it is extended rather than lost
    // (outside the registry's mutex: a shared one extends its record in Redis).
    const bool kept = keeping_ || (sharing_ && sharing_->kept);
    if (kept && !found->IsDemo() && found->IsDead()) found->UpdateDeadLine();
    return found;
  }
  if (keeping_) return restore(uuid);
  if (!sharing_ || uuid.empty()) return nullptr;
  auto record = sharing_->journal->FindWorkspace(uuid);
  if (!record.ok() || !*record) return nullptr;
  auto copy = WorkspaceSession::Create(uuid, (*record)->lifetime, uuidMap_, executor_, loadersRoot_, (*record)->demo,
                                       sharing_);
  {
    std::lock_guard lock(mu_);
    // try_emplace settles a race between two tasks copying the same journal record: the loser's
    // copy is discarded and the registered one returned.
    auto [it, added] = workspaces_.try_emplace(uuid, copy);
    if (!added) return it->second;  // another task made the copy meanwhile
    copy->UpdateDeadLine();
  }
  follow(copy);
  (void)copy->CatchUp();
  return copy;
}

namespace {

// Snapshots each instance's uuids and transform for the keeper's record.
std::vector<KeptModel> keptModelsOf(WorkspaceSession& ws) {
  std::vector<KeptModel> models;
  for (const auto& instance : ws.GetModelsList()) {
    models.push_back({instance->Uuid, instance->StoreUuid, instance->EmbodimentUuid, instance->TransformMatrix});
  }
  return models;
}

}  // namespace

void workspacesImpl::keep(const WorkspacePtr& ws) {
  // The keeper is captured as its own shared_ptr. A workspace absent from the registry still
  // saves. Only a different registered object under the same uuid blocks the save.
  ws->SetOnChanged([this, keeper = keeping_->keeper](WorkspaceSession& changed) {
    // A copy dropped on expiry that a loader or a connection still changes must not overwrite
    // the record of the one brought back since.
    {
      std::lock_guard lock(mu_);
      auto it = workspaces_.find(changed.UUID());
      if (it != workspaces_.end() && it->second.get() != &changed) return;
    }
    // Models are passed as a callback, so the keeper decides when the snapshot is taken.
    keeper->Save(changed.UUID(), [&changed] { return keptModelsOf(changed); });
  });
}

WorkspacePtr workspacesImpl::restore(const std::string& uuid) {
  // Serialises restores so two lookups of one uuid cannot both read the record and build two
  // copies.
  std::lock_guard restoring(restoreMu_);
  {
    std::lock_guard lock(mu_);
    auto it = workspaces_.find(uuid);
    if (it != workspaces_.end()) return it->second;  // brought back meanwhile
    // With maxWorkspaces 100 and 100 registered, nothing is brought back and the lookup returns
    // null.
    if (keeping_->maxWorkspaces && workspaces_.size() >= keeping_->maxWorkspaces) return nullptr;
  }
  auto kept = keeping_->keeper->Read(uuid);
  if (!kept.ok()) {
    log::warning("Kept workspace could not be read", {{"workspace", uuid}, {"Error", kept.error()}});
    return nullptr;
  }
  // A read that succeeds but finds no record means the uuid was never kept.
  if (!*kept) return nullptr;
  auto ws = WorkspaceSession::Create(uuid, timings_.workspaceLifetime, uuidMap_, executor_, loadersRoot_, false);
  // A model that cannot be read is skipped, so a restored workspace may hold fewer models than its
  // record lists.
  for (const KeptModel& m : **kept) {
    auto instance = keeping_->instance(m);
    if (!instance.ok()) {
      log::warning("Model of the kept workspace could not be read",
                   {{"workspace", uuid}, {"model", m.storeUuid}, {"Error", instance.error()}});
      continue;
    }
    PlaceInstance(**instance);
    (void)ws->AttachModel(std::move(*instance));
  }
  // Hooked before registering, so changes made after store are saved. Touch marks the record as
  // used for the sweep.
  keep(ws);
  keeping_->keeper->Touch(uuid);
  log::info("Kept workspace is opened again", {{"workspace", uuid}, {"models", (*kept)->size()}});
  return store(ws);
}

void workspacesImpl::sweepKept() {
  if (!keeping_) return;
  // The predicate tells the keeper which uuids are registered; those count as used.
  keeping_->keeper->Sweep([this](const std::string& uuid) {
    std::lock_guard lock(mu_);
    return workspaces_.count(uuid) > 0;
  });
}

void workspacesImpl::follow(const WorkspacePtr& ws) {
  std::lock_guard lock(copiesMu_);
  // A weak pointer: the table does not keep a copy alive, and Changed prunes entries whose
  // workspace is gone.
  copies_[ws->UUID()] = ws;
}

void workspacesImpl::Changed(const JournalNotice& notice) {
  const std::string& uuid = notice.workspace;
  std::vector<WorkspacePtr> stale;
  {
    std::lock_guard lock(copiesMu_);
    // An empty uuid concerns every followed copy; a uuid that is not followed is ignored.
    if (!uuid.empty()) {
      auto it = copies_.find(uuid);
      if (it == copies_.end()) return;
      if (auto ws = it->second.lock()) {
        stale.push_back(std::move(ws));
      } else {
        copies_.erase(it);
      }
    } else {
      for (auto it = copies_.begin(); it != copies_.end();) {
        if (auto ws = it->second.lock()) {
          stale.push_back(std::move(ws));
          ++it;
        } else {
          it = copies_.erase(it);
        }
      }
    }
  }
  // A notice with an entry and one copy concerned applies that entry at its index. Otherwise each
  // copy catches up by reading the log. Both run on the executor, outside copiesMu_.
  if (notice.entry && stale.size() == 1) {
    executor_.Post([ws = std::move(stale.front()), entry = *notice.entry, index = notice.index] {
      (void)ws->ApplyAnnounced(index, entry);
    });
    return;
  }
  for (auto& ws : stale) {
    executor_.Post([ws] { (void)ws->CatchUp(); });
  }
}

void workspacesImpl::ClearWorkspace(const std::string& uuid) {
  // Goes through FindWorkspace, so clearing may first restore a kept workspace or copy a shared
  // one.
  if (auto ws = FindWorkspace(uuid)) ws->Clear();
}

std::vector<WorkspacePtr> workspacesImpl::GetWorkspacesList() {
  std::lock_guard lock(mu_);
  std::vector<WorkspacePtr> list;
  list.reserve(workspaces_.size());
  for (const auto& [uuid, ws] : workspaces_) list.push_back(ws);
  return list;
}

size_t workspacesImpl::count() {
  std::lock_guard lock(mu_);
  return workspaces_.size();
}

// Returns a copy of the map, so callers iterate without the mutex.
std::unordered_map<std::string, WorkspacePtr> workspacesImpl::GetAllSessions() {
  std::lock_guard lock(mu_);
  return workspaces_;
}

void workspacesImpl::removeDeadWorkspaces() {
  // Declared before the lock, so expired workspaces are destroyed after it is released.
  // Demonstrations are never removed, whatever their deadline.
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

// Each posted closure holds a shared_ptr to the task, keeping it alive between runs. The first
// pass runs one period after schedule. Once the context is cancelled, no further closure is posted
// and the task is freed.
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
  // The message is logged by the context's cancel hook rather than by the task, so it appears once
  // even if no pass ever ran.
  ctx->onCancel([msg = std::move(doneMessage)] { log::trace(msg); });
  task->schedule();
}

}  // namespace vyr
