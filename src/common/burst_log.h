// One log line per burst of like events (connections refused, calls turned away at a cap): a
// flood must not become a flood of log lines. The first event of a burst is reported at once;
// later ones within `quiet` of the last report are only counted, and the next report carries
// their number. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vyr::log {

class BurstLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BurstLog(std::chrono::milliseconds quiet = std::chrono::seconds(10)) : quiet_(quiet) {}

  // Counts one event. When a line is due, the events it reports (those since the last report,
  // this one included); the caller writes the line. Nothing when the event was only counted.
  //   if (auto n = refusals.due()) log::warning("...", {{"Count", *n}});
  std::optional<uint64_t> due();

 private:
  const std::chrono::milliseconds quiet_;
  std::mutex mu_;
  bool reported_ = false;
  Clock::time_point last_;
  uint64_t count_ = 0;
};

}  // namespace vyr::log
