// A connection: one viewer client with the workspaces it has opened. Its push event fires
// whenever one of those workspaces fires. Holds its workspaces by reference: they stay usable
// after the workspace registry has dropped them. Thread-safe; lock order: connection, then workspace.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/session.h"
#include "service/workspace.h"

namespace vyr {

struct ConnectionUpdates {
  WorkspacePtr Workspace;
  std::vector<Update> Updates;  // newer than the time asked for, in recording order
};

class Connection {
 public:
  // With a journal the connection is shared with the other replicas of a cluster: the
  // workspaces it adds and its extensions are recorded there too.
  Connection(std::string uuid, std::chrono::nanoseconds timeout, std::shared_ptr<SessionJournal> journal = nullptr);
  // Unsubscribes from the workspaces it still refers to.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& UUID() const { return session_.UUID(); }
  TimePoint CreatedAt() const { return session_.CreatedAt(); }
  TimePoint ExpiredAt() const { return session_.ExpiredAt(); }
  bool IsDead() const { return session_.IsDead(); }
  // Extends the connection and every workspace it holds.
  void UpdateDeadLine();

  void AddWorkspace(const WorkspacePtr& workspace);
  // Adds a workspace that the journal already lists for this connection (added elsewhere).
  void AdoptWorkspace(const WorkspacePtr& workspace);
  // Removes the first entry with the workspace's uuid; its push subscription stays.
  void RemoveWorkspace(const WorkspacePtr& workspace);
  std::vector<std::string> GetWorkspaces();
  WorkspacePtr FindWorkspace(const std::string& uuid);
  std::shared_ptr<Model> FindModel(const std::string& modelUuid);
  std::shared_ptr<Model> CheckGeometry(const std::string& repUuid);
  std::shared_ptr<Model> CheckMaterial(const std::string& materialUuid);
  // The updates of every workspace stamped after `since`, and the newest time stamp seen (at
  // least `since`). Passing that time back gives each update once. Shared workspaces are first
  // caught up from one reading of their logs, and the time returned is then that reading's.
  std::pair<std::vector<ConnectionUpdates>, TimePoint> GetUpdates(TimePoint since);
  // Client time stamps are taken as server times.
  TimePoint ClientTimeToServer(TimePoint t) const { return t; }
  // A workspace dropped from the connection whose push subscription is still in place.
  struct DroppedWorkspace {
    WorkspacePtr workspace;
    Event::Subscriber subscriber;
  };
  // Drops the workspaces whose session is dead from the list and hands them back, still
  // subscribed: unsubscribing takes the workspace event's lock, which a caller holding a registry
  // lock must not take (a subscriber may be inside FindConnection). Release them with
  // ReleaseDropped once no registry lock is held.
  std::vector<DroppedWorkspace> RemoveDeadWorkspaces();
  // Unsubscribes the dropped workspaces and lets go of them.
  static void ReleaseDropped(std::vector<DroppedWorkspace>& dropped);

  // Keeps `value` as long as the connection lives: a front's bookkeeping (its place under a cap)
  // that must end with the connection.
  void Hold(std::shared_ptr<void> value);

  Event& EvPushUpdate() { return *evPushUpdate_; }
  // Used by the sync service to admit one waiting sync per connection.
  std::atomic<int32_t> SyncNum{0};

 private:
  struct Subscription {
    std::weak_ptr<WorkspaceSession> workspace;
    Event::Subscriber subscriber;
  };
  void unsubscribe(const Subscription& s);
  void add(const WorkspacePtr& workspace);

  Session session_;
  const std::shared_ptr<SessionJournal> journal_;
  std::atomic<int64_t> extendedAt_{0};  // steady-clock ns of the last extension in the journal
  std::mutex mu_;  // guards workspaces_ and subscriptions_
  std::vector<WorkspacePtr> workspaces_;
  std::shared_ptr<void> held_;
  std::vector<Subscription> subscriptions_;
  // Shared with the forwarding callbacks, which must not keep the connection alive.
  std::shared_ptr<Event> evPushUpdate_ = std::make_shared<Event>();
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace vyr
