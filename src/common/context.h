// Cancellation contexts: a tree of cancellable scopes. Cancelling a context cancels its children
// and runs its cancel callbacks (each once, on the cancelling thread, with no lock held).
// Thread-safe. Background tasks end when their context is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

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
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::weak_ptr<Context> parent_;
  uint64_t parentCallback_ = 0;
};

}  // namespace vyr
