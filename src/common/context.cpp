#include "common/context.h"

#include <vector>

namespace vyr {

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::withCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (!parent) return child;
  std::weak_ptr<Context> weak = child;
  uint64_t id = parent->onCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  child->parent_ = parent;
  child->parentCallback_ = id;
  return child;
}

Context::~Context() {
  if (parentCallback_ != 0) {
    if (auto p = parent_.lock()) p->removeOnCancel(parentCallback_);
  }
}

void Context::cancel() {
  std::unique_lock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  cv_.notify_all();
  // One at a time, each taken out of the map while it runs, so that a removal can tell a
  // callback that will never run from one that is running.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_ = node.key();
    runningOn_ = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    node.mapped() = nullptr;  // what it captured goes before a removal may return
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

uint64_t Context::onCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void Context::removeOnCancel(uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) || id == 0) return;
  if (runningOn_ == std::this_thread::get_id()) return;  // from inside the callback
  cv_.wait(lock, [&] { return running_ != id; });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

}  // namespace vyr
