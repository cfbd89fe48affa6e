/*
 * Keeps the connection's list of workspaces and forwards their push events to the connection's own
 * event. Each added workspace gets a subscription whose callback reaches the connection's event
 * through a weak pointer, so no callback keeps the connection alive. When a journal is present,
 * added workspaces and throttled deadline extensions are recorded in it. GetUpdates first catches
 * shared workspaces up outside the lock, then reads all workspaces in one snapshot under it. Dead
 * workspaces leave in two steps: RemoveDeadWorkspaces under the connection lock, then
 * ReleaseDropped, which unsubscribes outside it.
 */
#include "service/connection.h"

#include <algorithm>
#include <optional>

#include "common/log.h"

namespace vyr {

Connection::Connection(std::string uuid, std::chrono::nanoseconds timeout, std::shared_ptr<SessionJournal> journal)
    : session_(std::move(uuid), timeout), journal_(std::move(journal)) {}

Connection::~Connection() {
  // Only subscriptions still listed are undone; those handed out by RemoveDeadWorkspaces are no
  // longer here. A workspace already destroyed fails the lock and is skipped.
  for (const auto& s : subscriptions_) unsubscribe(s);
}

void Connection::unsubscribe(const Subscription& s) {
  if (auto ws = s.workspace.lock()) ws->EvPushUpdate().DescribeFunc(s.subscriber);
}

void Connection::UpdateDeadLine() {
  session_.UpdateDeadLine();
  if (journal_) {
    // Recorded at most every tenth lifetime: every call of a viewer extends its connection.
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    // A tenth of the lifetime: a 60 s timeout gives 6 s, so calls within 6 s of the last recorded
    // extension skip the journal.
    const int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(session_.Timeout()).count() / 10;
    int64_t last = extendedAt_.load();
    // The compare-exchange lets only one of several concurrent callers record a given extension.
    if (now - last >= every && extendedAt_.compare_exchange_strong(last, now)) {
      // When ExtendConnection's result tests true, the stamp is reset to 0, so the next call
      // records again instead of waiting out a tenth of the lifetime.
      if (journal_->ExtendConnection(UUID(), session_.Timeout())) extendedAt_.store(0);
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& ws : workspaces_) ws->UpdateDeadLine();
}

void Connection::AddWorkspace(const WorkspacePtr& workspace) {
  if (!workspace) return;
  if (journal_) {
    if (Error err = journal_->AddConnectionWorkspace(UUID(), workspace->UUID())) {
      log::error("Workspace of the connection could not be recorded", {{"Workspace", workspace->UUID()}, {"Error", err}});
    }
  }
  // The workspace is added and subscribed even when the journal could not record it.
  add(workspace);
}

void Connection::AdoptWorkspace(const WorkspacePtr& workspace) {
  if (workspace) add(workspace);
}

void Connection::add(const WorkspacePtr& workspace) {
  std::weak_ptr<Event> ev = evPushUpdate_;
  // The callback captures the event weakly, not `this`, so a workspace that outlives the
  // connection fires nothing.
  auto subscriber = workspace->EvPushUpdate().SubscribeFunc([ev] {
    if (auto e = ev.lock()) e->Invoke();
  });
  std::lock_guard lock(mu_);
  workspaces_.push_back(workspace);
  subscriptions_.push_back({workspace, std::move(subscriber)});
}

void Connection::RemoveWorkspace(const WorkspacePtr& workspace) {
  if (!workspace) return;
  std::lock_guard lock(mu_);
  // Matches by uuid, not by pointer, and erases only the first match. subscriptions_ is left as it
  // is, so this workspace's events still reach the connection until the destructor unsubscribes.
  auto it = std::find_if(workspaces_.begin(), workspaces_.end(),
                         [&](const WorkspacePtr& w) { return w->UUID() == workspace->UUID(); });
  if (it != workspaces_.end()) workspaces_.erase(it);
}

std::vector<std::string> Connection::GetWorkspaces() {
  std::lock_guard lock(mu_);
  std::vector<std::string> uuids;
  for (const auto& ws : workspaces_) uuids.push_back(ws->UUID());
  return uuids;
}

WorkspacePtr Connection::FindWorkspace(const std::string& uuid) {
  std::lock_guard lock(mu_);
  for (const auto& ws : workspaces_) {
    if (ws->UUID() == uuid) return ws;
  }
  return nullptr;
}

std::shared_ptr<Model> Connection::FindModel(const std::string& modelUuid) {
  std::lock_guard lock(mu_);
  for (const auto& ws : workspaces_) {
    if (auto m = ws->GetModel(modelUuid)) return m;
  }
  return nullptr;
}

std::shared_ptr<Model> Connection::CheckGeometry(const std::string& repUuid) {
  std::lock_guard lock(mu_);
  for (const auto& ws : workspaces_) {
    if (auto m = ws->CheckGeometry(repUuid)) return m;
  }
  return nullptr;
}

std::shared_ptr<Model> Connection::CheckMaterial(const std::string& materialUuid) {
  std::lock_guard lock(mu_);
  for (const auto& ws : workspaces_) {
    if (auto m = ws->CheckMaterial(materialUuid)) return m;
  }
  return nullptr;
}

std::pair<std::vector<ConnectionUpdates>, TimePoint> Connection::GetUpdates(TimePoint since) {
  std::optional<TimePoint> read;
  if (journal_) {
    std::vector<WorkspacePtr> shared;
    {
      std::lock_guard lock(mu_);
      for (const auto& ws : workspaces_) {
        if (ws->IsShared()) shared.push_back(ws);
      }
    }
    // Without the journal the copies answer as they are.
    if (!shared.empty()) {
      if (auto now = WorkspaceSession::CatchUpAll(shared); now.ok()) read = *now;
    }
  }
  std::lock_guard lock(mu_);
  std::vector<ConnectionUpdates> result;
  TimePoint newest = since;
  // Everything recorded up to the reading has been applied: later changes are stamped after it.
  if (read && newest < *read) newest = *read;
  // One snapshot of all workspaces: read one by one, an update recorded in the first while the
  // second is read could be stamped before the newest time returned and never be delivered.
  auto snapshot = WorkspaceSession::UpdatesSinceAll(workspaces_, since);
  for (size_t i = 0; i < workspaces_.size(); ++i) {
    auto& [updates, stamp] = snapshot[i];
    // With since=10 and stamps 8 and 15, the first workspace is skipped and newest becomes 15. A
    // workspace stamped later but with no updates still advances newest.
    if (!(since < stamp)) continue;
    if (!updates.empty()) result.push_back({workspaces_[i], std::move(updates)});
    if (newest < stamp) newest = stamp;
  }
  return {std::move(result), newest};
}

std::vector<Connection::DroppedWorkspace> Connection::RemoveDeadWorkspaces() {
  std::vector<DroppedWorkspace> dropped;
  std::lock_guard lock(mu_);
  for (auto it = workspaces_.begin(); it != workspaces_.end();) {
    if (!(*it)->IsDead()) {
      ++it;
      continue;
    }
    // The address is taken before the move empties *it, and the subscription is found by comparing
    // it.
    const WorkspaceSession* raw = it->get();
    DroppedWorkspace d{std::move(*it), nullptr};
    auto sub = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                            [&](const Subscription& s) { return s.workspace.lock().get() == raw; });
    if (sub != subscriptions_.end()) {
      d.subscriber = std::move(sub->subscriber);
      subscriptions_.erase(sub);
    }
    dropped.push_back(std::move(d));
    it = workspaces_.erase(it);
  }
  return dropped;
}

void Connection::ReleaseDropped(std::vector<DroppedWorkspace>& dropped) {
  for (auto& d : dropped) {
    // An entry without a found subscription is only released.
    if (d.subscriber) d.workspace->EvPushUpdate().DescribeFunc(d.subscriber);
  }
  dropped.clear();
}

void Connection::Hold(std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  held_ = std::move(value);
}

}  // namespace vyr
