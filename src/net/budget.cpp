/*
 * Keeps the byte counts of the memory budget: a request's bytes go through RequestCharge into its
 * ConnBudget and on into the shared ListenerBudget, and releases go back the same way.
 * ListenerBudget keeps its high-water marks with lock-free maximum updates, and ConnBudget::check
 * turns the counts into Yes, Wait or Refuse.
 */
#include "net/budget.h"

#include <malloc.h>

#include <algorithm>

namespace vyr::net::detail {

namespace {

// Trimming walks the allocator's arenas; it pays only after something large went away.
constexpr std::size_t kTrimAbove = 32 << 20;

// Lifts `mark` to `value` when higher; a failed compare-exchange reloads `seen`, so the loop stops
// once any thread has stored something at least as high.
void raise(std::atomic<std::size_t>& mark, std::size_t value) {
  std::size_t seen = mark.load(std::memory_order_relaxed);
  while (value > seen && !mark.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

void ListenerBudget::add(std::size_t n) {
  std::size_t now = held.fetch_add(n, std::memory_order_relaxed) + n;
  raise(peak, now);
  raise(sinceTrim, now + answers.load(std::memory_order_relaxed));
}

void ListenerBudget::addAnswer(std::size_t n) {
  std::size_t now = answers.fetch_add(n, std::memory_order_relaxed) + n;
  raise(sinceTrim, now + held.load(std::memory_order_relaxed));
}

void ListenerBudget::maybeTrim() {
  std::size_t high = sinceTrim.load(std::memory_order_relaxed);
  auto now = [this] { return held.load(std::memory_order_relaxed) + answers.load(std::memory_order_relaxed); };
  // With a 64 MiB mark the trim runs once 8 MiB or less is held; a mark under 32 MiB never trims.
  if (high < kTrimAbove || now() > high / 8) return;
  // One thread trims; the others see the mark reset.
  if (!sinceTrim.compare_exchange_strong(high, now())) return;
  malloc_trim(0);
}

Grant ConnBudget::check(std::size_t mine, std::size_t n, bool oldest, std::size_t unfinished) const {
  std::size_t conn = held();
  if (conn + n > kFreeConnectionBytes && listener_->held.load(std::memory_order_relaxed) + n > listener_->limit) {
    return Grant::Refuse;
  }
  if (conn + n <= limit_) return Grant::Yes;
  // Bytes of the connection's other requests already with handlers, floored at zero: with a limit
  // of 1024, 1000 held, mine 600, unfinished 100 and `n` past the limit, this is 300, within 512,
  // so only the oldest request gets Yes.
  std::size_t handed = conn - std::min(conn, mine + unfinished);
  if (oldest && handed <= limit_ / 2) return Grant::Yes;
  return Grant::Wait;
}

void ConnBudget::add(std::size_t n) {
  held_ += n;
  listener_->add(n);
}

void ConnBudget::release(std::size_t n) {
  if (n == 0) return;
  held_ -= n;
  listener_->release(n);
  // The exchange runs the wake at most once per arm(), on a single releasing thread.
  if (armed_.exchange(false) && wake_) wake_();
}

void RequestCharge::add(std::size_t n) {
  bytes_.fetch_add(n, std::memory_order_relaxed);
  conn_->add(n);
}

void RequestCharge::release(std::size_t n) {
  std::size_t held = bytes_.load(std::memory_order_relaxed);
  // Clamps the release to what is held: holding 100 and releasing 150 releases 100 and leaves 0.
  while (!bytes_.compare_exchange_weak(held, held - std::min(held, n), std::memory_order_relaxed)) {
  }
  conn_->release(std::min(held, n));
}

void RequestCharge::drop() {
  conn_->release(bytes_.exchange(0, std::memory_order_relaxed));
}

RequestPtr makeChargedRequest(RequestChargePtr charge) {
  return RequestPtr(new Request, [charge = std::move(charge)](Request* r) mutable {
    delete r;
    charge.reset();  // released now, not when the last weak reference goes
  });
}

}  // namespace vyr::net::detail
