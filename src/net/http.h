// The request/response abstraction that handlers see on HTTP/1.1 and HTTP/2 alike.
// A handler gets the whole request and a shared Response handle; it may answer at once or
// later from any thread, in pieces (streamed body writes) and with trailers.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::net {

// Header names are kept in lower case (HTTP/2 sends them so; HTTP/1.1 names are folded).
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of the header named `name` (lower case), or nullptr.
const std::string* findHeader(const Headers& headers, std::string_view name);

// Takes a request's body piece by piece as it arrives, instead of Request::body, so that a
// large body is never held whole. Pieces come in order on the connection's executor.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next piece. True: send more at once. False: the connection reads no further until the
  // sink calls `resume` (once, from any thread).
  virtual bool write(std::string piece, std::function<void()> resume) = 0;
};
using BodySinkPtr = std::shared_ptr<BodySink>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  Headers headers;     // pseudo-headers removed; :authority becomes host
  std::string body;
  int version = 11;    // 10, 11 or 20
  bool tls = false;
  std::string remote;  // the peer's address and port ("127.0.0.1:5000", "[::1]:5000"); empty when unknown
  // The body went past the listener's limit; `body` then holds only its first bytes.
  bool bodyTooLarge = false;
  // The sink the body streamed into (see BodyStreamer); `body` is then empty.
  BodySinkPtr bodySink;
  // Free for an outer handler to pass something on to inner ones (e.g. the caller's identity).
  std::any context;

  const std::string* header(std::string_view name) const { return findHeader(headers, name); }
};
using RequestPtr = std::shared_ptr<Request>;

namespace detail {
class Transport;
struct ResponseAccess;
struct ListenerBudget;
}  // namespace detail


// One answer in progress. Thread-safe: any thread may write, finish or cancel-check it.
// Writes are queued and go out on the connection's own executor, in order.
class Response : public std::enable_shared_from_this<Response> {
 public:
  using Clock = std::chrono::steady_clock;

  // Body bytes written and not yet passed on towards the socket count against `budget`, the
  // listener's, when one is given.
  Response(std::weak_ptr<detail::Transport> transport, uint32_t stream,
           std::shared_ptr<detail::ListenerBudget> budget = nullptr);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Status and headers count until the first write or finish sends them.
  void setStatus(int status);
  // The status set so far (200 until set).
  int status() const;
  void addHeader(std::string name, std::string value);
  // Queues body bytes. False when the response is already over (finished or cancelled).
  bool write(std::string data);
  // Ends the response; trailers go out as HTTP/2 trailers or HTTP/1.1 chunked trailers.
  // A response finished before anything was sent goes out in one piece. Later calls do nothing.
  void finish(Headers trailers = {});
  // Status, content type and the whole body at once.
  void send(int status, std::string contentType, std::string body);

  bool finished() const;
  // The client reset the stream or went away before the response was finished.
  bool cancelled() const;
  // Runs `callback` once on cancellation (at once when already cancelled); never after finish.
  void onCancel(std::function<void()> callback);
  // Runs `callback` on the connection's executor at `when`, unless the response is over by then.
  void runAt(Clock::time_point when, std::function<void()> callback);

  // Body bytes written but not yet passed on towards the socket: what a slow client holds up.
  std::size_t queuedBytes() const;
  // Runs `callback` once on the connection's executor when at most `bytes` are queued (soon,
  // when that is already so) or when the response is cancelled. One callback at a time; a
  // producer that writes faster than the client reads waits on this.
  void whenQueuedAtMost(std::size_t bytes, std::function<void()> callback);
  // The listener holds more than its budget allows (requests and answers' queued bytes
  // together): a handler about to start a large answer should refuse it.
  bool overBudget() const;

 private:
  friend struct detail::ResponseAccess;
  void wake();
  // Under mu_: queued bytes and the budget's count move together.
  void charge(std::size_t n);
  void uncharge(std::size_t n);

  mutable std::mutex mu_;
  std::weak_ptr<detail::Transport> transport_;
  uint32_t stream_;
  std::shared_ptr<detail::ListenerBudget> budget_;
  int status_ = 200;
  Headers headers_;
  std::string pending_;
  Headers trailers_;
  bool headersTaken_ = false;
  bool finishing_ = false;  // finish() called
  bool done_ = false;       // the transport has taken the finish
  bool cancelled_ = false;
  bool wakeQueued_ = false;
  std::size_t queued_ = 0;
  std::size_t drainLimit_ = 0;
  std::function<void()> drainCallback_;
  std::vector<std::function<void()>> cancelCallbacks_;
  std::vector<std::function<void()>> timerStops_;
};
using ResponsePtr = std::shared_ptr<Response>;

using Handler = std::function<void(RequestPtr, ResponsePtr)>;

// Asked about an HTTP/1.1 request that carries `Expect: 100-continue` once its header is in,
// before its body is read; the request holds no body yet. True: the client is told to go on
// (100 Continue) and the request reaches the handler whole. False: the gate has answered the
// response itself with a final status; the body is not read and the connection closes after
// the answer. A body over the listener's limit is refused without asking (the handler sees the
// request marked bodyTooLarge).
using BodyGate = std::function<bool(const RequestPtr&, const ResponsePtr&)>;

// Asked about an HTTP/1.1 request once its header is in (after the BodyGate) and the rest of its
// body has not arrived yet; the request holds no body. A sink: the body streams into it, and the
// request reaches the handler with Request::bodySink set once the body is whole. Null: the body
// is read into Request::body as usual. Bytes in a sink count against no budget: the sink bounds
// what it holds itself.
using BodyStreamer = std::function<BodySinkPtr(const RequestPtr&)>;

}  // namespace vyr::net
