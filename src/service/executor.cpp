#include "service/executor.h"

#include <algorithm>
#include <exception>

#include "common/log.h"

namespace vyr {
namespace {

// No exception leaves a task: it is logged and the pool (or strand) goes on with the next one.
void runGuarded(const Executor::Task& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    log::error("A task ended with an exception", {{"error", e.what()}});
  } catch (...) {
    log::error("A task ended with an exception", {{"error", "unknown exception"}});
  }
}

}  // namespace

Executor::Executor(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { runWorker(); });
}

Executor::~Executor() { Shutdown(); }

bool Executor::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ready_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

uint64_t Executor::PostAfter(Clock::duration delay, Task task) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    id = nextTimer_++;
    timers_.emplace(Clock::now() + delay, std::make_pair(id, std::move(task)));
  }
  // Every worker may be waiting for a later timer.
  cv_.notify_all();
  return id;
}

bool Executor::CancelTimer(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void Executor::Shutdown() {
  std::deque<Task> dropped;
  std::multimap<Clock::time_point, std::pair<uint64_t, Task>> droppedTimers;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::vector<std::weak_ptr<Strand>> strands;
  {
    std::lock_guard lock(mu_);
    dropped.swap(ready_);
    droppedTimers.swap(timers_);
    strands.swap(strands_);
  }
  // Tasks are destroyed here, outside the lock: their captures may post again (refused).
  dropped.clear();
  droppedTimers.clear();
  for (auto& weak : strands) {
    if (auto strand = weak.lock()) strand->dropAll();
  }
}

void Executor::runWorker() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      ready_.push_back(std::move(timers_.begin()->second.second));
      timers_.erase(timers_.begin());
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      runGuarded(task);
      task = nullptr;  // captures die outside the lock
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      cv_.wait(lock);
    } else {
      const Clock::time_point due = timers_.begin()->first;  // a copy: another worker may erase the node
      cv_.wait_until(lock, due);
    }
  }
}

std::shared_ptr<Strand> Strand::Create(Executor& executor) {
  std::shared_ptr<Strand> strand(new Strand(executor));
  std::lock_guard lock(executor.mu_);
  auto& strands = executor.strands_;
  if (strands.size() >= executor.pruneStrandsAt_) {  // amortised: prune when the list has doubled
    std::erase_if(strands, [](const std::weak_ptr<Strand>& w) { return w.expired(); });
    executor.pruneStrandsAt_ = std::max<size_t>(64, 2 * strands.size());
  }
  strands.push_back(strand);
  return strand;
}

void Strand::Post(Executor::Task task) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (!running_) running_ = start = true;
  }
  if (start && !executor_.Post([self = shared_from_this()] { self->drain(); })) dropAll();
}

void Strand::dropAll() {
  std::list<Executor::Task> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(tasks_);
    running_ = false;
  }
}

void Strand::drain() {
  // A bounded batch per turn keeps one busy strand from holding a pool thread forever.
  for (int n = 0; n < 64; ++n) {
    Executor::Task task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    runGuarded(task);
  }
  if (!executor_.Post([self = shared_from_this()] { self->drain(); })) dropAll();
}

}  // namespace vyr
