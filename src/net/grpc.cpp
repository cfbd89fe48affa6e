/*
 * Serves gRPC calls over the HTTP layer. GrpcRouter matches the path against its prefixes in order
 * and hands the request to serveNative or serveWeb, which check the HTTP method, content type and
 * version, set response headers and decode a base64 text body. Both end in serve, which looks up
 * the method, reads the deadline, unframes and if needed gunzips the single request message, then
 * arms a GrpcCall and runs the handler. GrpcCall keeps its state under mu_ and its sends under
 * sendMu_; finish, cancel and the destructor each end a call once, counting it and sending its
 * status.
 */
#include "net/grpc.h"

#include <algorithm>

#include "common/metrics.h"
#include "common/log.h"
#include "common/text.h"
#include "net/cors.h"
#include "net/grpc_frame.h"
#include "net/server.h"

namespace vyr::net {

namespace {

// A listener with default settings takes the largest legal message in every wire form; the
// message limit itself is checked on the decoded frames.
static_assert(ServerSettings{}.maxBodyBytes >= (kGrpcMaxReceiveBytes + 5 + 2) / 3 * 4);

// grpc-status carries the code's integer value; grpc-message is percent-encoded and left out when
// the message is empty.
Headers statusTrailers(const GrpcStatus& status) {
  Headers t{{"grpc-status", std::to_string(static_cast<int>(status.code))}};
  if (!status.message.empty()) t.push_back({"grpc-message", percentEncode(status.message)});
  return t;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// True when the comma-separated list holds `token` (ignoring case and blanks).
bool listHas(std::string_view list, std::string_view token) {
  // Only the list is lowercased, so `token` must be given in lower case to match.
  std::string l = LowerAscii(list);
  std::size_t start = 0;
  // The `<=` lets the last item, even an empty one after a trailing comma, be examined; after it
  // `start` passes the end and the loop stops.
  while (start <= l.size()) {
    std::size_t end = l.find(',', start);
    if (end == std::string::npos) end = l.size();
    std::string_view item(l.data() + start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == token) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// ---- GrpcCall

GrpcCall::GrpcCall(std::string method, RequestPtr request, ResponsePtr response, Wire wire, bool unary)
    : method_(std::move(method)),
      request_(std::move(request)),
      response_(std::move(response)),
      wire_(wire),
      unary_(unary),
      context_(request_->context) {}

// Runs only when no finish or cancel ended the call: with the response already cancelled it counts
// Cancelled and runs the pending callbacks without sending anything; otherwise it sends an
// Internal status.
GrpcCall::~GrpcCall() {
  if (over_) return;
  // The client went away, but the cancel hook, which holds this call weakly, came too late.
  if (response_->cancelled()) {
    count(GrpcCode::Cancelled);
    for (auto& cb : cancelCallbacks_) cb();
    return;
  }
  count(GrpcCode::Internal);
  sendStatus({GrpcCode::Internal, "the call was dropped without an answer"});
}

void GrpcCall::count(GrpcCode code) const {
  if (!metrics::enabled()) return;
  // Indexed by the code's numeric value, in the order of GrpcCode from 0 to 16; anything outside
  // that range is labelled UNKNOWN.
  static constexpr const char* kNames[] = {
      "OK",      "CANCELLED",         "UNKNOWN",  "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  static auto& calls = metrics::registry().counters("vyr_grpc_calls_total", "gRPC calls ended, by method and status.",
                                                    {"method", "wire", "code"});
  const int c = static_cast<int>(code);
  // Paths that name no registered method share the label "unknown", so a client's arbitrary paths
  // do not each add a label.
  calls.with({registered_ ? std::string_view(method_) : "unknown", wire_ == Wire::Native ? "native" : "web",
              c >= 0 && c <= 16 ? kNames[c] : "UNKNOWN"})
      .inc();
}

// State changes under mu_, sends under sendMu_ and never the two together: a send can end in
// the connection closing on this thread, which runs the cancel path and takes mu_.
bool GrpcCall::write(std::string_view message) {
  {
    std::lock_guard lock(mu_);
    // Counting the message under the lock before sending means two concurrent writers on a unary
    // call cannot both get through.
    if (over_ || (unary_ && written_ > 0)) return false;
    ++written_;
  }
  std::string frame = grpcFrame(message);
  // In the text form each frame is base64-encoded on its own.
  if (wire_ == Wire::WebText) frame = base64Encode(frame);
  return send(std::move(frame));
}

bool GrpcCall::writeFramed(std::string framed) {
  // Too short to hold the header: refused before anything is counted as written.
  if (framed.size() < kGrpcFrameHeaderBytes) return false;
  {
    std::lock_guard lock(mu_);
    if (over_ || (unary_ && written_ > 0)) return false;
    ++written_;
  }
  // The length written is that of the payload behind the room, not of the whole string.
  putGrpcFrameHeader(framed.data(), framed.size() - kGrpcFrameHeaderBytes);
  if (wire_ == Wire::WebText) framed = base64Encode(framed);
  return send(std::move(framed));
}

// False once the response has been finished or cancelled. A write can learn of the client's
// cancel before the cancel hook has run; the call is cancelled here then, so that its callbacks
// run even when the writer drops the call at once.
bool GrpcCall::send(std::string frame) {
  bool sent;
  {
    std::lock_guard lock(sendMu_);
    sent = response_->write(std::move(frame));
  }
  // A write refused because the client cancelled ends the call here with no status sent, counting
  // Cancelled and running the callbacks.
  if (!sent && response_->cancelled()) cancel(std::nullopt);
  return sent;
}

void GrpcCall::finish(const GrpcStatus& status) {
  {
    std::lock_guard lock(mu_);
    if (over_) return;
    over_ = true;
    // Dropping the callbacks under the lock ensures none of them runs after a finish, even if a
    // cancel follows.
    cancelCallbacks_.clear();
  }
  count(status.code);
  sendStatus(status);
}

void GrpcCall::sendStatus(const GrpcStatus& status) {
  std::lock_guard send(sendMu_);
  // Native calls carry the status as HTTP trailers; gRPC-web puts it in a trailer frame inside the
  // body, encoded like the messages, and then finishes without trailers.
  if (wire_ == Wire::Native) {
    response_->finish(statusTrailers(status));
    return;
  }
  std::string frame = grpcWebTrailerFrame(statusTrailers(status));
  if (wire_ == Wire::WebText) frame = base64Encode(frame);
  response_->write(std::move(frame));
  response_->finish();
}

void GrpcCall::reply(std::string_view message) {
  // Finishes only after a successful write; a refused write (call over, or a unary call's second
  // message) leaves the call unfinished.
  if (write(message)) finish();
}

void GrpcCall::onWriteReady(std::function<void()> callback) {
  // Waiting for at most window minus one bytes queued is the same test as writeReady(), which
  // wants fewer than kGrpcWriteWindow.
  response_->whenQueuedAtMost(kGrpcWriteWindow - 1, std::move(callback));
}

void GrpcCall::onAllSent(std::function<void()> callback) {
  response_->whenQueuedAtMost(0, std::move(callback));
}

bool GrpcCall::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void GrpcCall::onCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      // Once the call has finished without being cancelled the callback is dropped and never runs.
      if (!over_) cancelCallbacks_.push_back(std::move(callback));
      return;
    }
  }
  // Run outside the lock, so the callback may call back into the call.
  callback();
}

void GrpcCall::arm(std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
  std::weak_ptr<GrpcCall> weak = weak_from_this();
  // Both hooks hold the call weakly, so they never keep it alive; when it is gone they do nothing
  // and the destructor has already ended it.
  response_->onCancel([weak] {
    if (auto self = weak.lock()) self->cancel(std::nullopt);
  });
  if (deadline) {
    response_->runAt(*deadline, [weak] {
      // A passed deadline ends the call with a DeadlineExceeded status sent to the client; a
      // client cancel sends nothing.
      if (auto self = weak.lock()) self->cancel(GrpcStatus{GrpcCode::DeadlineExceeded, "Deadline Exceeded"});
    });
  }
}

void GrpcCall::cancel(const std::optional<GrpcStatus>& answer) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (over_) return;
    over_ = true;
    cancelled_ = true;
    // The callbacks are taken out under the lock and run after it is released, so a callback that
    // calls cancelled() or onCancel does not block on mu_.
    callbacks.swap(cancelCallbacks_);
  }
  count(answer ? answer->code : GrpcCode::Cancelled);
  if (answer) sendStatus(*answer);
  for (auto& cb : callbacks) cb();
}

// ---- GrpcServer

void GrpcServer::addUnary(std::string fullMethod, GrpcHandler handler) {
  // Registering a name again replaces its earlier handler and kind.
  methods_[std::move(fullMethod)] = Method{std::move(handler), true};
}

void GrpcServer::addServerStreaming(std::string fullMethod, GrpcHandler handler) {
  methods_[std::move(fullMethod)] = Method{std::move(handler), false};
}

void GrpcServer::serveNative(const RequestPtr& req, const ResponsePtr& res, std::string_view method) const {
  // Each failed check here gets a plain HTTP answer, not a gRPC status, checked in order: method,
  // content type, then version.
  if (req->method != "POST") {
    res->addHeader("allow", "POST");
    res->send(405, "text/plain", "gRPC requires POST\n");
    return;
  }
  const std::string* type = req->header("content-type");
  if (!type || !startsWith(*type, "application/grpc")) {
    res->send(415, "text/plain", "invalid gRPC request content-type\n");
    return;
  }
  if (req->version != 20) {
    res->send(505, "text/plain", "gRPC requires HTTP/2\n");
    return;
  }
  res->addHeader("content-type", "application/grpc");
  res->addHeader("grpc-accept-encoding", "identity,gzip");
  serve(req, res, method, GrpcCall::Wire::Native, std::move(req->body));  // the message holds it from here
}

void GrpcServer::serveWeb(const RequestPtr& req, const ResponsePtr& res, std::string_view method,
                          const std::vector<std::string>& corsOrigins) const {
  const std::string* type = req->header("content-type");
  // Unlike the native path, a wrong method is answered 415 together with a wrong content type.
  if (req->method != "POST" || !type || !startsWith(*type, "application/grpc-web")) {
    res->send(415, "text/plain", "invalid gRPC-web request\n");
    return;
  }
  bool text = startsWith(*type, "application/grpc-web-text");
  // An origin that is missing or not allowed gets no CORS headers, but the call is still served.
  if (const std::string* origin = req->header("origin"); origin && isCorsOriginAllowed(corsOrigins, *origin)) {
    res->addHeader("access-control-allow-origin", *origin);
    if (!corsOrigins.empty()) res->addHeader("access-control-allow-credentials", "true");
    res->addHeader("access-control-expose-headers", "grpc-status, grpc-message");
    res->addHeader("vary", "Origin");
  }
  res->addHeader("content-type", text ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
  res->addHeader("grpc-accept-encoding", "identity,gzip");
  auto wire = text ? GrpcCall::Wire::WebText : GrpcCall::Wire::WebBinary;
  if (!text || req->bodyTooLarge) {  // a cut body is not decoded: the call fails on its size
    serve(req, res, method, wire, std::move(req->body));
    return;
  }
  std::string_view body = req->body;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  auto decoded = base64Decode(body);
  if (!decoded) {
    // The failure is answered as a gRPC status on a unary call built here, since serve is never
    // reached; its metric label is "unknown".
    auto call = std::make_shared<GrpcCall>(std::string(method), req, res, wire, true);
    call->finish({GrpcCode::Internal, "grpc-web-text body is not base64"});
    return;
  }
  // Swapping with an empty string frees the encoded body's buffer, which clear() would keep.
  std::string().swap(req->body);  // only the decoded form is kept
  serve(req, res, method, wire, std::move(*decoded));
}

void GrpcServer::serve(const RequestPtr& req, const ResponsePtr& res, std::string_view method,
                       GrpcCall::Wire wire, std::string body) const {
  auto it = methods_.find(std::string(method));
  // An unknown method is made unary so that the call can still send its one Unimplemented status.
  bool unary = it == methods_.end() || it->second.unary;
  auto call = std::make_shared<GrpcCall>(std::string(method), req, res, wire, unary);
  call->registered_ = it != methods_.end();
  auto fail = [&call](GrpcCode code, std::string text) { call->finish({code, std::move(text)}); };

  if (it == methods_.end()) return fail(GrpcCode::Unimplemented, "unknown method " + std::string(method));
  const std::string overLimit = "grpc: received message larger than max (" + std::to_string(kGrpcMaxReceiveBytes) +
                               " bytes allowed)";
  // A body cut at the listener's limit fails before any parsing.
  if (req->bodyTooLarge) return fail(GrpcCode::ResourceExhausted, overLimit);
  std::optional<GrpcCall::Clock::time_point> deadline;
  if (const std::string* t = req->header("grpc-timeout")) {
    auto timeout = parseGrpcTimeout(*t);
    if (!timeout) return fail(GrpcCode::Internal, "malformed grpc-timeout: " + *t);
    // The deadline counts from now, when the request is served.
    deadline = grpcDeadline(GrpcCall::Clock::now(), *timeout);
  }
  std::vector<GrpcMessage> messages;
  auto framing = parseGrpcMessages(body, kGrpcMaxReceiveBytes, messages);
  if (framing == FrameError::TooLarge) return fail(GrpcCode::ResourceExhausted, overLimit);
  if (framing == FrameError::Truncated) return fail(GrpcCode::Internal, "grpc: truncated request message");
  // Both kinds take exactly one request message: an empty body fails with "got 0", two frames with
  // "got 2".
  if (messages.size() != 1) {
    return fail(GrpcCode::Internal, "grpc: expected one request message, got " + std::to_string(messages.size()));
  }
  GrpcMessage& msg = messages.front();
  if (msg.compressed) {
    const std::string* enc = req->header("grpc-encoding");
    // A compressed flag without an encoding, or with identity, is Internal; an encoding other than
    // gzip is Unimplemented.
    if (!enc || *enc == "identity") return fail(GrpcCode::Internal, "grpc: compressed message without grpc-encoding");
    if (*enc != "gzip") {
      return fail(GrpcCode::Unimplemented, "grpc: Decompressor is not installed for grpc-encoding \"" + *enc + "\"");
    }
    bool tooLarge = false;
    auto plain = gunzip(msg.data, kGrpcMaxReceiveBytes, &tooLarge);
    // tooLarge is tested before the result, so an oversize message reports ResourceExhausted
    // rather than corrupt gzip.
    if (tooLarge) return fail(GrpcCode::ResourceExhausted, "grpc: decompressed message larger than max");
    if (!plain) return fail(GrpcCode::Internal, "grpc: corrupt gzip message");
    msg.data = std::move(*plain);
  }
  // Tested after decoding, so a deadline that ran out meanwhile fails the call before the handler
  // runs.
  if (deadline && *deadline <= GrpcCall::Clock::now()) return fail(GrpcCode::DeadlineExceeded, "Deadline Exceeded");
  // A stream buffers its answer for its client; past the listener's budget no new one begins.
  if (!unary && res->overBudget()) {
    // The warning is written only when due() yields a value, which it logs as the number refused.
    if (auto n = streamRefusals_.due()) {
      log::warning("Stream refused: the listener's buffers are full", {{"method", method}, {"refused", *n}});
    }
    return fail(GrpcCode::ResourceExhausted, "the server holds too much unsent data; try again later");
  }
  // Armed only after every early failure, so calls that failed above have no hooks.
  call->arm(deadline);
  // An exception from the handler ends the call with Unknown and its text; if the handler had
  // already ended the call, that finish does nothing.
  try {
    it->second.handler(call, std::move(msg.data));
  } catch (const std::exception& e) {
    call->finish({GrpcCode::Unknown, e.what()});
  } catch (...) {
    call->finish({GrpcCode::Unknown, "unknown exception"});
  }
}

Handler GrpcServer::nativeHandler() const {
  // Captures the server by pointer and takes the whole request path as the method name.
  return [this](RequestPtr req, ResponsePtr res) { serveNative(req, res, req->path); };
}

// ---- gRPC-web preflights and the router

bool answerGrpcWebPreflight(const Request& req, Response& res, const std::vector<std::string>& corsOrigins) {
  if (req.method != "OPTIONS") return false;
  const std::string* wanted = req.header("access-control-request-headers");
  // Anything that is not such a preflight is left to the caller; a preflight from a missing or
  // disallowed origin is answered 403.
  if (!wanted || !listHas(*wanted, "x-grpc-web")) return false;
  const std::string* origin = req.header("origin");
  if (!origin || !isCorsOriginAllowed(corsOrigins, *origin)) {
    res.send(403, "", "");
    return true;
  }
  res.addHeader("access-control-allow-origin", *origin);
  // Credentials (cookies, HTTP authentication) only for origins the configuration names: the
  // calls carry their token in a header the page sets, so no other page needs them.
  if (!corsOrigins.empty()) res.addHeader("access-control-allow-credentials", "true");
  const std::string* method = req.header("access-control-request-method");
  // Echoes the requested method, or POST when none is named.
  res.addHeader("access-control-allow-methods", method ? *method : "POST");
  // Allows exactly the header list the browser asked for.
  res.addHeader("access-control-allow-headers", *wanted);
  // Lets the browser reuse the preflight answer for 600 seconds.
  res.addHeader("access-control-max-age", "600");
  // The answer depends on these request headers, so caches must key on them.
  res.addHeader("vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  res.send(204, "", "");
  return true;
}

GrpcRouter::GrpcRouter(std::shared_ptr<const GrpcServer> server, std::vector<std::string> corsOrigins)
    : server_(std::move(server)), corsOrigins_(std::move(corsOrigins)) {}

void GrpcRouter::addNative(std::string prefix) { routes_.push_back({std::move(prefix), false}); }
void GrpcRouter::addWeb(std::string prefix) { routes_.push_back({std::move(prefix), true}); }
// A service path keeps its prefix as part of the method name and is served like a web prefix.
void GrpcRouter::addService(std::string servicePath) { routes_.push_back({std::move(servicePath), true, true}); }

void GrpcRouter::operator()(const RequestPtr& req, const ResponsePtr& res) const {
  // The first route whose prefix matches wins, in the order added: a path "/api/pkg.S/M" under
  // prefix "/api/" names the method "/pkg.S/M".
  for (const auto& route : routes_) {
    if (!startsWith(req->path, route.prefix)) continue;
    std::string method;
    if (route.keepsPrefix) {
      method = req->path;
    } else {
      method = "/";  // the rest of the path names the method
      method.append(req->path, route.prefix.size());
    }
    if (!route.web) return server_->serveNative(req, res, method);
    // Under a web route a preflight is answered first; a grpc-web content type goes to serveWeb,
    // anything else to the native path.
    if (answerGrpcWebPreflight(*req, *res, corsOrigins_)) return;
    const std::string* type = req->header("content-type");
    if (type && startsWith(*type, "application/grpc-web")) return server_->serveWeb(req, res, method, corsOrigins_);
    return server_->serveNative(req, res, method);
  }
  // No route's prefix matched the path.
  res->send(404, "text/plain", "404 page not found\n");
}

Handler GrpcRouter::handler() const {
  // The handler holds its own copy of the router, so routes added afterwards are not seen by it.
  return [self = *this](RequestPtr req, ResponsePtr res) { self(req, res); };
}

}  // namespace vyr::net
