// The child-side watch on the parent: polls the process table every 30 seconds and, once the
// parent process is gone, sets IsRequestExit and wakes every waiter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vyr {

class ExitWatcher {
 public:
  ~ExitWatcher();

  // Blocks until the parent is gone (or the watcher is destroyed).
  void wait();
  bool isRequestExit();
  // Blocks until the parent has been looked up `n` times in all (or the watch has ended); tests
  // see the watch at work with it.
  void waitChecks(unsigned n);

  // Parent lookup in the process table: true when the process certainly does not exist.
  static bool processGone(pid_t pid);

 private:
  friend std::shared_ptr<ExitWatcher> InitExitWatcher(std::chrono::milliseconds period);
  void poll(pid_t parent, std::chrono::milliseconds period);

  std::mutex mu_;
  std::condition_variable cond_;
  bool IsRequestExit = false;
  bool stopping_ = false;
  unsigned checks_ = 0;
  std::thread task_;
};

// Starts the polling task. The period is 30 s in service; tests shorten it.
std::shared_ptr<ExitWatcher> InitExitWatcher(std::chrono::milliseconds period = std::chrono::seconds(30));

}  // namespace vyr
