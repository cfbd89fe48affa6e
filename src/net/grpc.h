// The gRPC protocol layer over the HTTP layer: a registry of unary and server-streaming
// methods taking raw message bytes, served as native gRPC (HTTP/2) and as gRPC-web
// (binary and base64 text, any HTTP version), plus a prefix router for the two.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/burst_log.h"
#include "net/http.h"

namespace vyr::net {

enum class GrpcCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// Bytes a streaming call may have queued for a slow client before writeReady() turns false.
constexpr std::size_t kGrpcWriteWindow = 256 << 10;
// A message's frame header on the wire: the compressed flag and the 4-byte big-endian length.
constexpr std::size_t kGrpcFrameHeaderBytes = 5;

struct GrpcStatus {
  GrpcCode code = GrpcCode::Ok;
  std::string message;
};

// One call in progress. Thread-safe; handlers may keep it and finish it later from any thread
// (keep the pointer: the last copy going away ends the call).
// The call is over after finish, on its deadline or when the client cancels; then writes
// return false and finish does nothing.
class GrpcCall : public std::enable_shared_from_this<GrpcCall> {
 public:
  enum class Wire { Native, WebBinary, WebText };
  using Clock = std::chrono::steady_clock;

  GrpcCall(std::string method, RequestPtr request, ResponsePtr response, Wire wire, bool unary);
  // A call dropped without an answer ends with Internal, so the client is not left waiting.
  ~GrpcCall();

  const std::string& method() const { return method_; }  // "/package.Service/Method"
  const Request& request() const { return *request_; }  // its headers are the metadata
  // What the application attaches to the call for its handler (who the caller is): at first
  // what the listener's handler put on the request. Set it before handing the call on to
  // another thread; not synchronised beyond that.
  std::any& context() { return context_; }
  const std::any& context() const { return context_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Sends one message. A unary call takes exactly one.
  bool write(std::string_view message);
  // The same for a message placed behind kGrpcFrameHeaderBytes of room at the front of `framed`
  // (what the room holds is overwritten with the frame header): a large message is then sent on
  // without being copied into a frame of its own. False, sending nothing, when `framed` is
  // shorter than the room.
  bool writeFramed(std::string framed);
  void finish(const GrpcStatus& status = {});
  // write + finish(Ok).
  void reply(std::string_view message);

  // Flow control for streams: a producer writes while writeReady() and otherwise waits for
  // onWriteReady, so a slow client holds up at most about kGrpcWriteWindow bytes.
  bool writeReady() const { return queuedBytes() < kGrpcWriteWindow; }
  // Runs `callback` once on the connection's executor when writeReady() or the call is cancelled.
  void onWriteReady(std::function<void()> callback);
  std::size_t queuedBytes() const { return response_->queuedBytes(); }
  // Runs `callback` once on the connection's executor when everything written has gone on
  // towards the socket (soon, when that is so already) or the call is cancelled: a producer
  // that keeps no more than one piece of its answer in memory waits on this.
  void onAllSent(std::function<void()> callback);

  // Client reset or disconnect, or the deadline passed.
  bool cancelled() const;
  // Runs `callback` once when the call is cancelled (at once when it already is).
  void onCancel(std::function<void()> callback);

  // Used by the layer: arms the deadline and the client-cancel hook.
  void arm(std::optional<Clock::time_point> deadline);

 private:
  void cancel(const std::optional<GrpcStatus>& answer);
  bool send(std::string frame);
  void sendStatus(const GrpcStatus& status);
  // Counts the call's end in the metrics (once: callers are the paths that end it).
  void count(GrpcCode code) const;
  friend class GrpcServer;

  std::string method_;
  bool registered_ = false;  // a method of the server: only those name a metric
  RequestPtr request_;
  ResponsePtr response_;
  Wire wire_;
  bool unary_;
  std::optional<Clock::time_point> deadline_;
  std::any context_;

  mutable std::mutex mu_;
  std::mutex sendMu_;
  bool over_ = false;
  bool cancelled_ = false;
  int written_ = 0;
  std::vector<std::function<void()>> cancelCallbacks_;
};
using GrpcCallPtr = std::shared_ptr<GrpcCall>;

// Takes the request message (decompressed) and answers through the call.
using GrpcHandler = std::function<void(const GrpcCallPtr& call, std::string message)>;

// Methods by full name. Register everything before serving; serving only reads.
class GrpcServer {
 public:
  void addUnary(std::string fullMethod, GrpcHandler handler);
  void addServerStreaming(std::string fullMethod, GrpcHandler handler);

  // Native gRPC for `method` ("/package.Service/Method").
  void serveNative(const RequestPtr& req, const ResponsePtr& res, std::string_view method) const;
  // gRPC-web (application/grpc-web, +proto, -text) for `method`; CORS headers for allowed origins.
  void serveWeb(const RequestPtr& req, const ResponsePtr& res, std::string_view method,
                const std::vector<std::string>& corsOrigins) const;
  // A listener handler that serves native gRPC with the request path as the method name.
  // The server must outlive the listener.
  Handler nativeHandler() const;

 private:
  struct Method {
    GrpcHandler handler;
    bool unary;
  };
  void serve(const RequestPtr& req, const ResponsePtr& res, std::string_view method,
             GrpcCall::Wire wire, std::string body) const;
  std::unordered_map<std::string, Method> methods_;
  mutable log::BurstLog streamRefusals_;
};

// Answers a gRPC-web CORS preflight: an OPTIONS whose Access-Control-Request-Headers
// list x-grpc-web. False when the request is no such preflight (nothing was answered).
// Credentials are allowed only when `corsOrigins` names origins; access to the private network
// is never allowed.
bool answerGrpcWebPreflight(const Request& req, Response& res, const std::vector<std::string>& corsOrigins);

// Routes path prefixes to native gRPC or gRPC-web; everything else is 404. The rest of the
// path after the prefix is the method name without its leading slash.
class GrpcRouter {
 public:
  GrpcRouter(std::shared_ptr<const GrpcServer> server, std::vector<std::string> corsOrigins);
  // Under a native prefix only native gRPC is served.
  void addNative(std::string prefix);
  // Under a web prefix: preflights, gRPC-web, and native gRPC as well.
  void addWeb(std::string prefix);
  // A service's own path ("/package.Service/"), served as under a web prefix: the whole path
  // names the method, as clients generated from the service's definition call it.
  void addService(std::string servicePath);
  void operator()(const RequestPtr& req, const ResponsePtr& res) const;
  Handler handler() const;

 private:
  struct Route {
    std::string prefix;
    bool web;
    bool keepsPrefix = false;  // the prefix is part of the method's name
  };
  std::shared_ptr<const GrpcServer> server_;
  std::vector<std::string> corsOrigins_;
  std::vector<Route> routes_;
};

}  // namespace vyr::net
