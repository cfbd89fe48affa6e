// Cancellation contexts: a tree of cancellable scopes. Cancelling a context cancels its children
// and runs its cancel callbacks (each once, on the cancelling thread, with no lock held).
// Thread-safe. Background tasks end when their context is cancelled.
// removeOnCancel waits for a callback that is running, so what a callback points to may be
// destroyed as soon as its removal returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vyr {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  // A context that is never cancelled by anyone but its own cancel().
  static ContextPtr background();
  // A child that is cancelled when the parent is (or right away, when the parent already is).
  static ContextPtr withCancel(const ContextPtr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  bool cancelled() const;

  // Registers a callback run on cancellation; when already cancelled it runs now and 0 is returned.
  uint64_t onCancel(std::function<void()> callback);
  // After this returns the callback is neither running nor going to run: when cancel() is
  // running it on another thread, this waits for it to return. From inside the callback itself
  // it returns at once. Must not be called while holding a lock the callback takes.
  void removeOnCancel(uint64_t id);

  // Blocks until cancelled.
  void wait() const;
  // Blocks until cancelled or the time has passed; true when cancelled.
  bool waitFor(std::chrono::nanoseconds d) const;

 private:
  Context() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;  // not yet run
  uint64_t running_ = 0;                                   // the callback cancel() runs now
  std::thread::id runningOn_;
  std::weak_ptr<Context> parent_;
  uint64_t parentCallback_ = 0;
};

}  // namespace vyr
