// Internal: the bookkeeping of request and answer bytes held in memory. Every request's header
// and body bytes count against its connection and the listener from their arrival until the
// handler lets go of the request (or the connection throws them away); the connections consult
// the counts before they read, buffer or give flow-control credit. Answer bytes count against the
// listener from the handler's write until they go on towards the socket; handlers consult the
// sum before they begin a large answer (a stream).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/http.h"

namespace vyr::net::detail {

// What a connection may hold whatever the listener holds: a normal small request always gets in.
constexpr std::size_t kFreeConnectionBytes = 16 << 10;

struct ListenerBudget {
  std::size_t limit = 0;
  std::atomic<std::size_t> held{0};      // request bytes
  std::atomic<std::size_t> answers{0};   // answer bytes not yet passed on towards the socket
  std::atomic<std::size_t> peak{0};       // the highest `held` ever
  std::atomic<std::size_t> sinceTrim{0};  // the highest `held` since memory was last handed back
  std::atomic<uint64_t> refusedRequests{0};
  std::atomic<uint64_t> refusedConnections{0};

  void add(std::size_t n);
  void release(std::size_t n) { held.fetch_sub(n, std::memory_order_relaxed); }
  // Answers are counted apart, so that answers held up by slow readers never turn requests away
  // (a small call still gets in); together with the requests they decide on new streams.
  void addAnswer(std::size_t n);
  void releaseAnswer(std::size_t n) { answers.fetch_sub(n, std::memory_order_relaxed); }
  bool full() const {
    return held.load(std::memory_order_relaxed) + answers.load(std::memory_order_relaxed) > limit;
  }
  // After a flood the allocator keeps the freed pages; gives them back to the system once the
  // bytes held (requests and answers) have fallen far below what they were. Cheap when there is
  // nothing to do.
  void maybeTrim();
};

enum class Grant {
  Yes,     // take the bytes
  Wait,    // the connection is over its own budget: hold back (stop reading, keep the credit)
  Refuse,  // the listener is over its budget: refuse the request
};

// One connection's share. The connection asks on its own executor; releases come from any thread.
class ConnBudget {
 public:
  ConnBudget(std::shared_ptr<ListenerBudget> listener, std::size_t limit)
      : listener_(std::move(listener)), limit_(limit) {}

  // May a request that holds `mine` bytes take `n` more? `oldest`: it is the connection's oldest
  // unfinished request, which may grow past the connection's budget while the requests its
  // handlers still hold (all but it and the `unfinished` bytes of the other requests still
  // arriving) come to at most half of it: one request at the limits always gets through, and
  // requests arriving side by side cannot wait on each other.
  Grant check(std::size_t mine, std::size_t n, bool oldest, std::size_t unfinished = 0) const;

  void add(std::size_t n);
  void release(std::size_t n);

  // The connection's wake-up, set once before the budget is shared. After arm() it runs once,
  // on the releasing thread, at the next release; a connection arms it when it holds something
  // back, then checks again.
  void setWake(std::function<void()> wake) { wake_ = std::move(wake); }
  void arm() { armed_ = true; }

  std::size_t held() const { return held_; }
  ListenerBudget& listener() { return *listener_; }

 private:
  std::shared_ptr<ListenerBudget> listener_;
  std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> armed_{false};
  std::function<void()> wake_;
};
using ConnBudgetPtr = std::shared_ptr<ConnBudget>;

// The bytes of one request. Lives as long as the request does (its deleter holds it) and as long
// as the connection reads into it; releases whatever it holds when both are done.
class RequestCharge {
 public:
  explicit RequestCharge(ConnBudgetPtr conn) : conn_(std::move(conn)) {}
  ~RequestCharge() { drop(); }
  RequestCharge(const RequestCharge&) = delete;
  RequestCharge& operator=(const RequestCharge&) = delete;

  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  void add(std::size_t n);
  // `n` of its bytes have been handed on (to a body sink): released now.
  void release(std::size_t n);
  // The bytes are gone already (thrown away): release them now.
  void drop();
  ConnBudget& conn() { return *conn_; }

 private:
  ConnBudgetPtr conn_;
  std::atomic<std::size_t> bytes_{0};
};
using RequestChargePtr = std::shared_ptr<RequestCharge>;

// A request whose charge is released when the last holder lets it go.
RequestPtr makeChargedRequest(RequestChargePtr charge);

}  // namespace vyr::net::detail
