// What the cache directory holds, counted by walking it, for operators: the vyr_cache_objects
// and vyr_cache_bytes gauges. The walk is slow on a large cache, so it runs on a thread of its
// own, never on a request's; it tolerates files and directories that appear or vanish under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics.h"

namespace vyr {

struct CacheUsage {
  uint64_t models = 0;           // models/*.model
  uint64_t representations = 0;  // geometry/**/*.geom
  uint64_t materials = 0;        // materials/*.mat
  uint64_t files = 0;            // every regular file, link files and unfinished writes included
  uint64_t bytes = 0;            // their sizes
};

// Walks `cacheDirectory` without following symbolic links. What cannot be read (a directory
// removed meanwhile, one without permission) is left out; a missing directory counts nothing.
CacheUsage measureCacheUsage(const std::string& cacheDirectory);

// Measures the cache at once and then every `period` on its own thread, and shows the last
// figures as gauges while it lives.
class CacheUsageWatch {
 public:
  CacheUsageWatch(std::string cacheDirectory, std::chrono::milliseconds period);
  ~CacheUsageWatch();  // stops the thread; a walk under way ends first
  CacheUsageWatch(const CacheUsageWatch&) = delete;
  CacheUsageWatch& operator=(const CacheUsageWatch&) = delete;

  CacheUsage last() const;

 private:
  void run();

  const std::string directory_;
  const std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  CacheUsage last_;  // under mu_
  std::vector<metrics::CallbackHandle> gauges_;
  std::thread thread_;
};

}  // namespace vyr
