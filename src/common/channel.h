// A closable queue between tasks. Capacity 0 is a rendezvous: send() returns only once a receiver
// has taken the item. A positive capacity buffers that many items. After close(), sends fail and
// receivers drain what is buffered, then get nothing. Waits end early when the given context is
// cancelled. Thread-safe; any number of senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/context.h"

namespace vyr {

enum class ChannelStatus { Ok, Closed, Timeout, Cancelled };

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // True once the item is buffered (or, unbuffered, taken by a receiver).
  bool send(T value, const Context* ctx = nullptr) {
    CancelHook hook(this, ctx);
    std::unique_lock lock(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return closed_ || hook.cancelled() || items_.size() < room; });
    if (closed_ || hook.cancelled()) return false;
    const uint64_t ticket = pushed_++;
    items_.push_back(std::move(value));
    cv_.notify_all();
    if (capacity_ > 0) return true;
    cv_.wait(lock, [&] { return taken_ > ticket || closed_ || hook.cancelled(); });
    if (taken_ > ticket) return true;
    // Not taken: withdraw it. With capacity 0 the queue holds at most this one item.
    items_.clear();
    --pushed_;
    cv_.notify_all();
    return false;
  }

  // Never blocks: false when full, closed, or (unbuffered) when no receiver waits.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? (waitingReceivers_ == 0 || !items_.empty()) : items_.size() >= capacity_) return false;
    ++pushed_;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  std::optional<T> recv(const Context* ctx = nullptr) {
    T out;
    if (recvUntil(out, Clock::time_point::max(), ctx) == ChannelStatus::Ok) return std::optional<T>(std::move(out));
    return std::nullopt;
  }

  ChannelStatus recvFor(T& out, std::chrono::nanoseconds timeout, const Context* ctx = nullptr) {
    return recvUntil(out, Clock::now() + timeout, ctx);
  }

  ChannelStatus recvUntil(T& out, Clock::time_point deadline, const Context* ctx = nullptr) {
    CancelHook hook(this, ctx);
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    auto ready = [&] { return !items_.empty() || closed_ || hook.cancelled(); };
    bool gotSomething = deadline == Clock::time_point::max() ? (cv_.wait(lock, ready), true)
                                                             : cv_.wait_until(lock, deadline, ready);
    --waitingReceivers_;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      ++taken_;
      cv_.notify_all();
      return ChannelStatus::Ok;
    }
    if (closed_) return ChannelStatus::Closed;
    if (hook.cancelled()) return ChannelStatus::Cancelled;
    (void)gotSomething;
    return ChannelStatus::Timeout;
  }

  std::optional<T> tryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Receivers blocked in recv right now (for tests and monitoring).
  int receiversWaiting() const {
    std::lock_guard lock(mu_);
    return waitingReceivers_;
  }

 private:
  // Wakes this channel's waiters when the context is cancelled, for the duration of one call.
  // Its removal waits for a callback already running, so the callback never outlives the call.
  class CancelHook {
   public:
    CancelHook(Channel* ch, const Context* ctx) : ctx_(const_cast<Context*>(ctx)) {
      if (ctx_) {
        id_ = ctx_->onCancel([ch] {
          std::lock_guard lock(ch->mu_);
          ch->cv_.notify_all();
        });
      }
    }
    ~CancelHook() {
      if (ctx_ && id_) ctx_->removeOnCancel(id_);
    }
    bool cancelled() const { return ctx_ && ctx_->cancelled(); }

   private:
    Context* ctx_;
    uint64_t id_ = 0;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  int waitingReceivers_ = 0;
};

}  // namespace vyr
