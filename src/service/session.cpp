/*
 * Keeps each session's deadline as one atomic count of nanoseconds since the epoch, so IsDead,
 * ExpiredAt and UpdateDeadLine need no lock. Event guards its subscriber list with a recursive
 * mutex that Invoke holds for its whole run.
 */
#include "service/session.h"

#include <algorithm>

namespace vyr {
namespace {

int64_t toNs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Session::Session(std::string uuid, std::chrono::nanoseconds timeout)
    : uuid_(std::move(uuid)), timeout_(timeout), created_(std::chrono::system_clock::now()),
      deadlineNs_(toNs(created_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout))) {}

TimePoint Session::ExpiredAt() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(deadlineNs_.load())));
}

// The comparison is strict: a deadline equal to the current nanosecond count is still alive.
bool Session::IsDead() const { return deadlineNs_.load() < toNs(std::chrono::system_clock::now()); }

void Session::UpdateDeadLine() {
  // The new deadline counts from now, not from creation: a 360-second session extended at second
  // 100 dies at second 460.
  deadlineNs_.store(toNs(std::chrono::system_clock::now()) + timeout_.count());
}

void Event::Invoke() {
  std::lock_guard lock(mu_);
  // A copy: callbacks may change the list on this thread.
  const std::vector<Subscriber> snapshot = subscribers_;
  // removals_ lets the loop skip the search unless a DescribeFunc removal happened during this
  // Invoke. After one has, each remaining snapshot entry runs only if it is still subscribed.
  const uint64_t removalsBefore = removals_;
  for (const auto& s : snapshot) {
    if (removals_ != removalsBefore &&
        std::find(subscribers_.begin(), subscribers_.end(), s) == subscribers_.end()) {
      continue;
    }
    (*s)();
  }
}

Event::Subscriber Event::SubscribeFunc(Callback callback) {
  // The callback is wrapped outside the lock. The pointer returned is the handle that DescribeFunc
  // compares by identity.
  auto subscriber = std::make_shared<const Callback>(std::move(callback));
  std::lock_guard lock(mu_);
  subscribers_.push_back(subscriber);
  return subscriber;
}

void Event::DescribeFunc(const Subscriber& subscriber) {
  std::lock_guard lock(mu_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), subscriber);
  // An unknown or already removed handle changes nothing and does not count as a removal.
  if (it != subscribers_.end()) {
    subscribers_.erase(it);
    ++removals_;
  }
}

size_t Event::SubscriberCount() {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

}  // namespace vyr
