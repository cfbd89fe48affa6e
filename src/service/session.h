// Building blocks of workspaces and connections: a session that expires unless it is extended,
// the time-stamped records of workspace changes, and push events that announce them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/timestamp.h"

namespace vyr {

// Uuid, creation time and a deadline that UpdateDeadLine moves to now + timeout. Thread-safe.
class Session {
 public:
  Session(std::string uuid, std::chrono::nanoseconds timeout);

  const std::string& UUID() const { return uuid_; }
  TimePoint CreatedAt() const { return created_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  TimePoint ExpiredAt() const;
  bool IsDead() const;  // the deadline is before now
  void UpdateDeadLine();

 private:
  const std::string uuid_;
  const std::chrono::nanoseconds timeout_;
  const TimePoint created_;
  std::atomic<int64_t> deadlineNs_;
};

// Lifetimes and the expiry period of sessions. The defaults are the service's; tests shorten them.
struct SessionTimings {
  std::chrono::nanoseconds expiryPeriod = std::chrono::seconds(20);
  std::chrono::nanoseconds workspaceLifetime = std::chrono::seconds(360);
  std::chrono::nanoseconds demoWorkspaceLifetime = std::chrono::seconds(60);
};

enum class UpdateKind { AppendModels, DeleteModels };

// One recorded change of a workspace: models appended or deleted at a time stamp.
struct Update {
  UpdateKind Kind;
  TimePoint TimeStamp;
  std::vector<std::string> UUIDs;

  // True when the update is stamped strictly later than t.
  bool After(TimePoint t) const { return TimeStamp > t; }
};

// A push event: Invoke calls every subscriber in subscription order, holding the event's lock,
// on the invoking thread. A callback may subscribe or unsubscribe on the same event (directly or
// by releasing the last reference to a subscriber's owner): the lock is re-entrant for the
// invoking thread, a subscription added meanwhile is first called by the next Invoke, and one
// removed meanwhile is not called again.
class Event {
 public:
  using Callback = std::function<void()>;
  // The subscription handle; its identity (not the callback's behaviour) names the subscription.
  using Subscriber = std::shared_ptr<const Callback>;

  void Invoke();
  Subscriber SubscribeFunc(Callback callback);
  // Removes exactly that subscription; after it returns the callback will not run again, and
  // (unless it is called from inside that callback) it is not running.
  void DescribeFunc(const Subscriber& subscriber);
  size_t SubscriberCount();

 private:
  std::recursive_mutex mu_;
  std::vector<Subscriber> subscribers_;
  uint64_t removals_ = 0;  // counts DescribeFunc removals, so Invoke rechecks only after one
};

}  // namespace vyr
