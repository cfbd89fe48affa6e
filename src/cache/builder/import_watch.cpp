/*
 * Checks one import against its limits. Elapsed time is checked on every call, and resident memory
 * is read from /proc at most once a poll period. The result names the passed limit, or is empty.
 */
#include "cache/builder/import_watch.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace vyr {

ImportWatch::ImportWatch(pid_t pid, const ImportLimits& limits)
    : pid_(pid), limits_(limits), started_(std::chrono::steady_clock::now()) {}

std::string ImportWatch::Exceeded() {
  const auto now = std::chrono::steady_clock::now();
  if (limits_.time.count() > 0 && now - started_ > limits_.time)
    return "The import took longer than " + std::to_string(limits_.time.count()) + " s";
  // memoryRead_ starts at the clock's epoch, so the first call reads memory at once. With no
  // memory limit, no read is made.
  if (limits_.memoryBytes == 0 || now - memoryRead_ < PollPeriod()) return {};
  memoryRead_ = now;
  if (ResidentBytes(pid_) > limits_.memoryBytes)
    return "The import needed more than " + std::to_string(limits_.memoryBytes >> 20) + " MiB of memory";
  return {};
}

std::chrono::milliseconds ImportWatch::PollPeriod() const {
  // Memory can grow by gigabytes a second: look often. A time limit alone needs less.
  if (limits_.memoryBytes > 0) return std::chrono::milliseconds(50);
  if (limits_.time.count() > 0) return std::chrono::milliseconds(500);
  return std::chrono::hours(1);
}

uint64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kB figure after the prefix is shifted left by 10: 1234 kB becomes 1263616 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) << 10;  // "VmRSS:  1234 kB"
  }
  return 0;
}

}  // namespace vyr
