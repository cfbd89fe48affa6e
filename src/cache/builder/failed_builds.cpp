/*
 * Keeps each object's latest build error and its time in one map under a mutex: record evicts the
 * earliest entry when full, find drops stale entries as it reads them, and forget removes one.
 */
#include "cache/builder/failed_builds.h"

#include <algorithm>

namespace vyr {

void FailedBuilds::record(const ObjectStoreUuid& key, std::string message) {
  std::lock_guard lock(mu_);
  if (maxEntries_ == 0) return;
  // Rewriting a key already kept never evicts; otherwise a linear scan finds the earliest time.
  if (entries_.size() >= maxEntries_ && !entries_.count(key)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.when < b.second.when; });
    entries_.erase(oldest);
  }
  entries_[key] = {std::move(message), Clock::now()};
}

void FailedBuilds::forget(const ObjectStoreUuid& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::optional<std::string> FailedBuilds::find(const ObjectStoreUuid& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (Clock::now() - it->second.when > keep_) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.message;
}

}  // namespace vyr
