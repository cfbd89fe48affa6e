// Bounds on one import while an import process runs it: its time, and the process's resident
// memory, read from /proc. The scheduler polls the watch while it waits for the process's answers
// and ends the process once a bound is passed; the watch's text becomes the build's error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vyr {

struct ImportLimits {
  std::chrono::seconds time{0};  // 0: no limit
  uint64_t memoryBytes = 0;      // 0: no limit
};

class ImportWatch {
 public:
  // Starts the clock of the import running in process `pid`.
  ImportWatch(pid_t pid, const ImportLimits& limits);

  // Why the import must end: "The import took longer than <n> s" or "The import needed more
  // than <n> MiB of memory"; empty while it is within its bounds. Reads the memory at most once
  // a PollPeriod, however often it is asked.
  std::string Exceeded();
  // How long to wait for the process before asking Exceeded again.
  std::chrono::milliseconds PollPeriod() const;

 private:
  pid_t pid_;
  ImportLimits limits_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point memoryRead_{};
};

// The resident memory of a process (VmRSS of /proc/<pid>/status) in bytes; 0 when it cannot be read.
uint64_t ResidentBytes(pid_t pid);

}  // namespace vyr
