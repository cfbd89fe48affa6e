// Shared executors of the service core: a small fixed pool of threads with a timer queue, and
// serial queues on top of it. Workspace loaders, loading stages and expiry tasks run here, so a
// session costs memory rather than a thread. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vyr {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  explicit Executor(size_t threads);
  ~Executor();  // Shutdown()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the task on a pool thread. Tasks may block briefly (file reads), never on each other.
  void Post(Task task);
  // Runs the task once the delay has passed; the returned id cancels it.
  uint64_t PostAfter(Clock::duration delay, Task task);
  // True when the timer had not fired yet and now never will.
  bool CancelTimer(uint64_t id);

  // Drops pending tasks and timers and joins the threads. Must not be called from a pool thread.
  void Shutdown();
  size_t ThreadCount() const { return threads_.size(); }

 private:
  void runWorker();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> ready_;
  std::multimap<Clock::time_point, std::pair<uint64_t, Task>> timers_;
  uint64_t nextTimer_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs posted tasks one at a time, in posting order, on an executor.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  static std::shared_ptr<Strand> Create(Executor& executor) {
    return std::shared_ptr<Strand>(new Strand(executor));
  }
  void Post(Executor::Task task);
  Executor& executor() { return executor_; }

 private:
  explicit Strand(Executor& executor) : executor_(executor) {}
  void drain();

  Executor& executor_;
  std::mutex mu_;
  std::list<Executor::Task> tasks_;  // a list costs nothing while idle
  bool running_ = false;
};

}  // namespace vyr
