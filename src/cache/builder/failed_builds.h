// The errors of recently failed builds, so that a client asking about a cache after its build
// failed learns why. Kept for a bounded time and count, and forgotten when the object is built
// again. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/values.h"

namespace vyr {

class FailedBuilds {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailedBuilds(std::chrono::seconds keep = std::chrono::hours(1), size_t maxEntries = 10000)
      : keep_(keep), maxEntries_(maxEntries) {}

  // At the limit of entries the oldest one goes.
  void record(const ObjectStoreUuid& key, std::string message);
  void forget(const ObjectStoreUuid& key);
  // The error of the object's last build when it failed within the kept time.
  std::optional<std::string> find(const ObjectStoreUuid& key);

 private:
  struct Entry {
    std::string message;
    Clock::time_point when;
  };
  const std::chrono::seconds keep_;
  const size_t maxEntries_;
  std::mutex mu_;
  std::unordered_map<ObjectStoreUuid, Entry> entries_;
};

}  // namespace vyr
