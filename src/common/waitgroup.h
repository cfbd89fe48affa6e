// Waits for a number of tasks to finish: add() before starting each, done() at its end, wait() blocks
// until the count is back at zero.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vyr {

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace vyr
