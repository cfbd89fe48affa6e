/*
 * Counts each event under one lock and hands back the tally when a report is due.
 */
#include "common/burst_log.h"

#include <utility>

namespace vyr::log {

std::optional<uint64_t> BurstLog::due() {
  std::lock_guard lock(mu_);
  ++count_;
  const auto now = Clock::now();
  // With quiet 10 s, events at 0, 3 and 12 s return 1, nothing, then 2.
  if (reported_ && now - last_ < quiet_) return std::nullopt;
  reported_ = true;
  last_ = now;
  return std::exchange(count_, 0);
}

}  // namespace vyr::log
