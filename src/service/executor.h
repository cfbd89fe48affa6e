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

class Strand;

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  explicit Executor(size_t threads);
  ~Executor();  // Shutdown()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the task on a pool thread. Tasks may block briefly (file reads), never on each other.
  // False (and the task dropped) once the executor is shutting down.
  bool Post(Task task);
  // Runs the task once the delay has passed; the returned id cancels it.
  uint64_t PostAfter(Clock::duration delay, Task task);
  // True when the timer had not fired yet and now never will.
  bool CancelTimer(uint64_t id);

  // Drops pending tasks and timers, and the tasks queued in its strands, and joins the threads.
  // Must not be called from a pool thread.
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
  // Strands on this executor: their queued tasks are dropped at shutdown, since a queued task
  // often holds the state that holds its strand.
  friend class Strand;
  std::vector<std::weak_ptr<Strand>> strands_;
  size_t pruneStrandsAt_ = 64;
};

// Runs posted tasks one at a time, in posting order, on an executor.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  static std::shared_ptr<Strand> Create(Executor& executor);
  void Post(Executor::Task task);
  Executor& executor() { return executor_; }

 private:
  friend class Executor;
  explicit Strand(Executor& executor) : executor_(executor) {}
  void drain();
  void dropAll();

  Executor& executor_;
  std::mutex mu_;
  std::list<Executor::Task> tasks_;  // a list costs nothing while idle
  bool running_ = false;
};

}  // namespace vyr
