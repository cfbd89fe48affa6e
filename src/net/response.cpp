/*
 * Response gathers one answer's status, headers, body bytes and trailers under one mutex, and the
 * connection carrying it drains them through ResponseAccess. write and send append to pending_ and
 * call wake, which asks the Transport to collect; take then moves the headers out the first time,
 * along with the pending bytes and, once finished, the trailers. Every queued byte is charged both
 * to queued_ and to the listener budget; sent and cancel release it, and the destructor gives back
 * whatever is left. finish and cancel exclude each other, and each of them stops the timers
 * registered through runAt.
 */
#include <algorithm>

#include "common/text.h"
#include "net/budget.h"
#include "net/http.h"
#include "net/transport.h"

namespace vyr::net {

// A linear scan that returns the first header whose name matches exactly, or null. Case matters,
// so it finds names added by addHeader only when asked in lowercase.
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

Response::Response(std::weak_ptr<detail::Transport> transport, uint32_t stream,
                   std::shared_ptr<detail::ListenerBudget> budget)
    : transport_(std::move(transport)), stream_(stream), budget_(std::move(budget)) {}

// What never went out (a client that stopped reading) leaves the budget with the response.
Response::~Response() {
  if (!budget_) return;
  budget_->releaseAnswer(queued_);
  budget_->maybeTrim();
}

// Callers hold mu_. queued_ and the budget move together, so the destructor can return exactly
// what was charged and not yet reported sent.
void Response::charge(std::size_t n) {
  queued_ += n;
  if (budget_) budget_->addAnswer(n);
}

// Callers never pass more than queued_: sent clamps with min, and cancel passes queued_ itself.
// This keeps the unsigned count from wrapping.
void Response::uncharge(std::size_t n) {
  queued_ -= n;
  if (budget_) budget_->releaseAnswer(n);
}

void Response::setStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

int Response::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Response::addHeader(std::string name, std::string value) {
  name = LowerAscii(name);
  std::lock_guard lock(mu_);
  headers_.push_back({std::move(name), std::move(value)});
}

bool Response::write(std::string data) {
  {
    std::lock_guard lock(mu_);
    // A false result means the bytes were dropped without being charged, because the answer
    // already ended.
    if (finishing_ || cancelled_) return false;
    charge(data.size());
    if (pending_.empty()) {
      pending_ = std::move(data);  // a large write goes on without a copy
    } else {
      // Writes that come before a take build up. For example, write("ab") and then write("cd")
      // leave pending_ as "abcd", with queued_ up by 4.
      pending_ += data;
    }
  }
  // Called outside the lock, because wake takes mu_ itself.
  wake();
  return true;
}

void Response::finish(Headers trailers) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    // A second finish, or a finish after cancel, does nothing, and the trailers passed to it are
    // discarded.
    if (finishing_ || cancelled_) return;
    finishing_ = true;
    trailers_ = std::move(trailers);
    // Once finishing_ is set, cancel returns early, so these callbacks could never run.
    cancelCallbacks_.clear();
    stops.swap(timerStops_);
  }
  // The stop functions run outside the lock. Each one only posts a cancel to the connection's
  // executor.
  for (auto& stop : stops) stop();
  wake();
}

void Response::send(int status, std::string contentType, std::string body) {
  {
    std::lock_guard lock(mu_);
    if (finishing_ || cancelled_) return;
    status_ = status;
    // The name is already lowercase. An empty content type adds no header.
    if (!contentType.empty()) headers_.push_back({"content-type", std::move(contentType)});
    charge(body.size());
    if (pending_.empty()) {
      pending_ = std::move(body);
    } else {
      pending_ += body;
    }
  }
  // status and body are queued first, so the next take can carry the headers, the body and the end
  // together.
  finish();
}

bool Response::finished() const {
  std::lock_guard lock(mu_);
  return finishing_;
}

bool Response::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Response::onCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    // After finish the callback is dropped unrun. After cancel it runs at once, outside the lock.
    if (finishing_) return;
    if (!cancelled_) {
      cancelCallbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void Response::runAt(Clock::time_point when, std::function<void()> callback) {
  auto transport = transport_.lock();
  if (!transport) return;
  // The timer holds only a weak reference, so a pending timer does not keep the response alive. At
  // fire time it also skips responses that have ended.
  std::weak_ptr<Response> weak = weak_from_this();
  auto stop = transport->startTimer(when, [weak, cb = std::move(callback)] {
    auto self = weak.lock();
    if (self && !self->finished() && !self->cancelled()) cb();
  });
  bool over;
  {
    std::lock_guard lock(mu_);
    // Checked after the timer has started. If finish or cancel swapped timerStops_ out in the
    // meantime, this stop would never be called, so it is called here.
    over = finishing_ || cancelled_;
    if (!over) timerStops_.push_back(stop);
  }
  if (over) stop();
}

std::size_t Response::queuedBytes() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void Response::whenQueuedAtMost(std::size_t bytes, std::function<void()> callback) {
  bool now;
  {
    std::lock_guard lock(mu_);
    // A cancelled response counts as drained, so a waiter is not left waiting for bytes that will
    // never be sent. Only one drain callback is held, and a later call replaces an earlier one.
    now = queued_ <= bytes || cancelled_;
    if (!now) {
      drainLimit_ = bytes;
      drainCallback_ = std::move(callback);
      return;
    }
  }
  if (auto transport = transport_.lock()) transport->post(std::move(callback));
}

bool Response::overBudget() const {
  return budget_ && budget_->full();
}

void Response::wake() {
  {
    std::lock_guard lock(mu_);
    // Coalesces wakes: at most one is outstanding until take clears the flag, so writes made in
    // between ride on the same collection.
    if (wakeQueued_) return;
    wakeQueued_ = true;
  }
  if (auto transport = transport_.lock()) transport->wake(shared_from_this());
}

namespace detail {

Output ResponseAccess::take(Response& r) {
  std::lock_guard lock(r.mu_);
  // Cleared first, so any write after this take asks for a new wake.
  r.wakeQueued_ = false;
  Output out;
  // After the end or a cancel, an empty Output comes back, with no headers to send and no finish.
  if (r.done_ || r.cancelled_) return out;
  // The headers go out once, with the first data or with the finish. For example, setStatus(204)
  // followed by finish() yields one Output that carries the headers and the finish and has empty
  // data.
  if (!r.headersTaken_ && (!r.pending_.empty() || r.finishing_)) {
    r.headersTaken_ = true;
    out.sendHeaders = true;
    out.status = r.status_;
    out.headers = std::move(r.headers_);
  }
  // pending_ is left empty, but its bytes stay charged until sent reports them.
  out.data.swap(r.pending_);
  if (r.finishing_) {
    r.done_ = true;
    out.finish = true;
    out.trailers = std::move(r.trailers_);
  }
  return out;
}

void ResponseAccess::cancel(Response& r) {
  std::vector<std::function<void()>> callbacks, stops;
  std::function<void()> drain;
  {
    std::lock_guard lock(r.mu_);
    if (r.finishing_ || r.cancelled_) return;
    r.cancelled_ = true;
    r.uncharge(r.queued_);  // the connection drops what it still holds of the answer
    callbacks.swap(r.cancelCallbacks_);
    stops.swap(r.timerStops_);
    drain.swap(r.drainCallback_);
  }
  // The stops run first, then the cancel callbacks, then the drain callback. All run outside the
  // lock, so they may call back into the Response.
  for (auto& stop : stops) stop();
  for (auto& cb : callbacks) cb();
  if (drain) drain();
}

void ResponseAccess::sent(Response& r, std::size_t n) {
  std::function<void()> drain;
  {
    std::lock_guard lock(r.mu_);
    // After a cancel, queued_ is already 0, so the clamp keeps late reports from wrapping it.
    r.uncharge(std::min(n, r.queued_));
    // The drain callback fires once, when queued_ falls to the limit. For example,
    // whenQueuedAtMost(1000) with 5000 bytes queued, then sent(4200), leaves 800, which is at most
    // 1000, so the callback is posted.
    if (r.drainCallback_ && r.queued_ <= r.drainLimit_) drain.swap(r.drainCallback_);
  }
  if (!drain) return;
  if (auto transport = r.transport_.lock()) transport->post(std::move(drain));
}

}  // namespace detail
}  // namespace vyr::net
