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
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, cb] : callbacks) cb();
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
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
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
