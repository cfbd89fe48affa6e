// Internal link between a Response and the connection that carries it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "net/http.h"

namespace vyr::net::detail {

class Transport {
 public:
  virtual ~Transport() = default;
  // The response has queued output or finished; the connection collects it on its executor.
  virtual void wake(const ResponsePtr& response) = 0;
  // A one-shot timer on the connection's executor; the returned function stops it.
  virtual std::function<void()> startTimer(Response::Clock::time_point when,
                                           std::function<void()> callback) = 0;
  // Runs `callback` on the connection's executor, later.
  virtual void post(std::function<void()> callback) = 0;
};

// What a connection takes from a response each time it is woken.
struct Output {
  bool sendHeaders = false;
  int status = 200;
  Headers headers;
  std::string data;
  bool finish = false;
  Headers trailers;
};

struct ResponseAccess {
  static uint32_t stream(const Response& r) { return r.stream_; }
  // Moves what is queued out of the response.
  static Output take(Response& r);
  // The client went away: marks the response cancelled and runs its callbacks.
  static void cancel(Response& r);
  // `n` body bytes went on towards the socket; may post the drain callback.
  static void sent(Response& r, std::size_t n);
};

}  // namespace vyr::net::detail
