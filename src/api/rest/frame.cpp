#include "api/rest/frame.h"

#include <algorithm>
#include <cstdlib>

#include "api/rest/binding.h"
#include "api/rest/docs_page.h"
#include "api/rest/ops_endpoints.h"
#include "api/rest/upload_stream.h"
#include "api/rest/viewer_page.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/text.h"
#include "net/cors.h"
#include "service/executor.h"

namespace vyr::rest {
namespace {

constexpr const char* kCorsMethods[] = {"HEAD", "GET", "POST", "PUT", "PATCH", "DELETE"};

// Operations whose bodies carry an upload, and the body size from which they stream.
const std::set<std::string> kStreamedOperations = {"cacheModel", "cacheGeometry"};
constexpr uint64_t kStreamedBodyBytes = 64 << 10;

bool hasBody(const net::Request& r) {
  if (!r.body.empty() || r.bodyTooLarge) return true;
  if (r.header("transfer-encoding")) return true;
  const std::string* length = r.header("content-length");
  return length && *length != "0";
}

// Compares in time independent of where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % std::max<size_t>(b.size(), 1)]);
  return diff == 0 && !b.empty();
}

void sendError(const net::ResponsePtr& res, int status, const std::string& message) {
  res->send(status, "application/json", errorBody(status, message));
}

// A piece of the request for a message: bytes outside printable ASCII percent-encoded, cut
// after 200 bytes.
std::string shown(std::string_view text) {
  const std::string out =
      PercentEncode(text.substr(0, 200), [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '"'; });
  return text.size() > 200 ? out + "..." : out;
}

// Where the request holds bytes that are no UTF-8 (path and query once decoded, header names
// and values); nullopt when nowhere. JSON cannot carry such bytes, so nothing past the frame
// sees them. The body is checked where it is parsed.
std::optional<std::string> invalidUtf8(const net::Request& req) {
  if (!IsValidUtf8(PercentDecodeLenient(req.path, PlusSign::Literal))) {
    return "invalid UTF-8 in path \"" + shown(req.path) + "\"";
  }
  if (size_t q = req.target.find('?'); q != std::string::npos) {
    std::string_view rest = std::string_view(req.target).substr(q + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (!IsValidUtf8(PercentDecodeLenient(pair, PlusSign::Blank))) {
        return "invalid UTF-8 in query \"" + shown(pair) + "\"";
      }
    }
  }
  for (const net::Header& h : req.headers) {
    if (!IsValidUtf8(h.name) || !IsValidUtf8(h.value)) return "invalid UTF-8 in header " + shown(h.name);
  }
  return std::nullopt;
}

}  // namespace

std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string errorBody(int status, const std::string& message) {
  return jsonText({{"code", status}, {"message", message}});
}

RestFrame::RestFrame(OpenApiDocumentPtr doc, OperationTable operations, FrameSettings settings)
    : doc_(std::move(doc)),
      router_(doc_->flat),
      operations_(std::move(operations)),
      settings_(std::move(settings)),
      workers_(std::make_unique<Executor>(std::max<size_t>(1, settings_.workers))) {}

RestFrame::~RestFrame() { workers_->Shutdown(); }

std::optional<RestFrame::Prepared> RestFrame::prepare(const net::Request& req, const net::ResponsePtr& res,
                                                      std::string_view* metricsRoute) {
  std::string_view unused;
  std::string_view& label = metricsRoute ? *metricsRoute : unused;
  label = "other";
  // 1. Cross-origin layer: the configured origins (every one, as "*", when none are listed), no
  // credentials; preflights end here. A preflight that asks for the private network gets no
  // permission for it, so browsers keep public pages away from a service on this machine.
  const std::string* origin = req.header("origin");
  const bool preflight = req.method == "OPTIONS" && req.header("access-control-request-method");
  const bool originAllowed = origin && net::isCorsOriginAllowed(settings_.corsOrigins, *origin);
  const std::string allowOrigin = settings_.corsOrigins.empty() || !origin ? "*" : *origin;
  if (origin && !preflight) {
    res->addHeader("vary", "Origin");
    if (originAllowed) res->addHeader("access-control-allow-origin", allowOrigin);
  }
  // Bytes that are no UTF-8 go no further.
  if (auto where = invalidUtf8(req)) {
    sendError(res, 400, *where);
    return std::nullopt;
  }
  if (preflight) {
    const std::string wanted = UpperAscii(*req.header("access-control-request-method"));
    res->addHeader("vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    bool allowed = std::find(std::begin(kCorsMethods), std::end(kCorsMethods), wanted) != std::end(kCorsMethods);
    if (originAllowed && allowed) {
      res->addHeader("access-control-allow-origin", allowOrigin);
      res->addHeader("access-control-allow-methods", wanted);
      if (const std::string* h = req.header("access-control-request-headers"); h && !h->empty()) {
        res->addHeader("access-control-allow-headers", *h);
      }
    }
    label = "preflight";
    res->send(200, "", "");
    return std::nullopt;
  }

  const std::string path = cleanPath(req.path);
  const bool read = req.method == "GET" || req.method == "HEAD";
  // 2. The document, as written.
  if (path == "/swagger.json" && read) {
    label = "/swagger.json";
    res->send(200, "application/json", doc_->text);
    return std::nullopt;
  }
  // 3. The documentation page, the viewer page and their assets: files built into the
  // executable that hold no data, served without the token so that a browser can load the pages
  // and ask for it. Only the exact cleaned paths of those tables; everything else, the viewer's
  // settings included, is the API.
  if (read) {
    // "/viewer" becomes "/viewer/" so that the page's relative addresses stay below it.
    if (path == "/viewer" && (req.path.empty() || req.path.back() != '/')) {
      size_t query = req.target.find('?');
      res->addHeader("location", "/viewer/" + (query == std::string::npos ? "" : req.target.substr(query)));
      res->send(308, "", "");
      return std::nullopt;
    }
    if (const StaticFile* f = findDocsFile(path); f || (f = findViewerFile(path))) {
      label = "static";
      res->addHeader("cache-control", "no-cache");
      res->send(200, std::string(f->contentType), std::string(f->data));
      return std::nullopt;
    }
  }
  // The bearer token, when one is configured.
  if (!authorized(req)) {
    res->addHeader("www-authenticate", "Bearer");
    sendError(res, 401, "missing or invalid bearer token");
    return std::nullopt;
  }
  if (read && path == "/metrics" && metrics::enabled()) {
    label = "/metrics";
    return Prepared{};  // written on a worker: the figures read files and take locks
  }
  // The viewer's settings: they name the demonstration workspaces.
  if (read && path == "/viewer/config.json") {
    label = "/viewer/config.json";
    res->addHeader("cache-control", "no-store");
    res->send(200, "application/json", settings_.viewerConfig);
    return std::nullopt;
  }
  if (req.bodyTooLarge) {
    sendError(res, 413, "request body is larger than " + std::to_string(settings_.maxBodyBytes) + " bytes");
    return std::nullopt;
  }
  // 4. The router.
  RouteMatch match = router_.match(req.method, path);
  if (!match.pathKnown) {
    label = "unmatched";
    sendError(res, 404, "path " + req.path + " was not found");
    return std::nullopt;
  }
  if (!match.route) {
    std::string list;
    for (const auto& m : match.allowed) list += (list.empty() ? "" : ",") + m;
    res->addHeader("allow", list);
    sendError(res, 405, "method " + req.method + " is not allowed, but [" + list + "] are");
    return std::nullopt;
  }
  const Route& route = *match.route;
  label = route.path;
  // 5. Content negotiation.
  if (hasBody(req)) {
    const std::string* ct = req.header("content-type");
    std::string given = ct ? mediaType(*ct) : "application/octet-stream";
    if (!consumable(route, ct)) {
      std::string list;
      for (const auto& c : route.consumes) list += (list.empty() ? "" : " ") + c;
      sendError(res, 415, "unsupported media type " + quotedText(ct ? *ct : given) + ", only [" + list + "] are allowed");
      return std::nullopt;
    }
  } else if (negotiate(req.header("accept"), route.produces).empty()) {
    std::string list;
    for (const auto& c : route.produces) list += (list.empty() ? "" : " ") + c;
    sendError(res, 406, "unsupported media type requested, only [" + list + "] are available");
    return std::nullopt;
  }
  std::vector<std::string> offers = route.produces;
  if (std::find(offers.begin(), offers.end(), "application/json") == offers.end()) offers.push_back("application/json");
  Prepared p;
  p.route = &route;
  p.contentType = negotiate(req.header("accept"), offers);
  if (p.contentType.empty()) p.contentType = offers.front();
  p.match = std::move(match);
  return p;
}

bool RestFrame::authorized(const net::Request& req) const {
  if (settings_.token.empty()) return true;
  const std::string* auth = req.header("authorization");
  return auth && auth->rfind("Bearer ", 0) == 0 && sameSecret(auth->substr(7), settings_.token);
}

bool RestFrame::consumable(const Route& route, const std::string* contentType) const {
  const std::string given = contentType ? mediaType(*contentType) : "application/octet-stream";
  return std::any_of(route.consumes.begin(), route.consumes.end(),
                     [&](const std::string& c) { return mediaType(c) == given; });
}

net::BodySinkPtr RestFrame::streamBody(const net::Request& head) {
  // Small bodies are held whole: only those the lifting parser would take apart stream.
  const std::string* length = head.header("content-length");
  if (length ? std::strtoull(length->c_str(), nullptr, 10) < kStreamedBodyBytes : !head.header("transfer-encoding")) {
    return nullptr;
  }
  if (head.method != "POST" || !authorized(head)) return nullptr;
  RouteMatch match = router_.match(head.method, cleanPath(head.path));
  if (!match.route || !kStreamedOperations.count(match.route->operationId)) return nullptr;
  if (!consumable(*match.route, head.header("content-type"))) return nullptr;
  return std::make_shared<UploadSink>(*workers_);
}

// No exception leaves the frame: it is logged as an internal error and answered 500, and the
// service goes on serving.
void RestFrame::answerFailure(const net::Request& req, const net::ResponsePtr& res) noexcept {
  try {
    const std::string what = CurrentExceptionText();
    LogInternalServiceError(Error::other(what), req);
    res->send(500, "", "");
  } catch (...) {  // not even that: the connection ends without an answer
  }
}

bool RestFrame::admitBody(const net::RequestPtr& req, const net::ResponsePtr& res) {
  try {
    return prepare(*req, res).has_value();
  } catch (...) {
    answerFailure(*req, res);
    return false;
  }
}

void RestFrame::handle(net::RequestPtr req, net::ResponsePtr res) {
  try {
    dispatch(req, res);
  } catch (...) {
    answerFailure(*req, res);
  }
}

void RestFrame::dispatch(const net::RequestPtr& req, const net::ResponsePtr& res) {
  RequestMeter meter(req->method);
  if (std::string_view health = healthPath(*req); !health.empty()) {
    // On a worker: the checks touch files and Redis, and the hop shows the workers respond.
    bool queued = workers_->Post([this, health, req, res, meter] {
      try {
        answerHealth(health, settings_.readiness, res);
      } catch (...) {
        answerFailure(*req, res);
      }
      meter.done(health, res->status());
    });
    if (!queued) sendError(res, 503, "the service is shutting down");
    return;
  }
  std::string_view route;
  auto p = prepare(*req, res, &route);
  if (!p) return meter.done(route, res->status());
  const Route* r = p->route;
  if (!r) {
    bool queued = workers_->Post([req, res, meter] {
      try {
        serveMetrics(res);
      } catch (...) {
        answerFailure(*req, res);
      }
      meter.done("/metrics", res->status());
    });
    if (!queued) sendError(res, 503, "the service is shutting down");
    return;
  }
  if (req->body.empty() && settings_.inlineOperations.count(r->operationId)) {
    runOperation(*r, p->match, req, res, std::move(p->contentType));
    return meter.done(route, res->status());
  }
  // 6 and 7 off the network threads: the body may be large, operations may block.
  bool queued = workers_->Post([this, r, p = std::move(*p), req, res, meter]() mutable {
    try {
      runOperation(*r, p.match, req, res, std::move(p.contentType));
    } catch (...) {
      answerFailure(*req, res);
    }
    meter.done(r->path, res->status());
  });
  if (!queued) {
    sendError(res, 503, "the service is shutting down");
    meter.done(route, 503);
  }
}

void RestFrame::runOperation(const Route& route, const RouteMatch& match, net::RequestPtr req,
                             net::ResponsePtr res, std::string contentType) {
  OperationCall call;
  call.request = req;
  std::optional<StreamedString> streamed;
  if (auto sink = std::dynamic_pointer_cast<UploadSink>(req->bodySink)) {
    req->bodySink.reset();
    StreamedBody body = sink->finish();
    if (body.restTooLarge) {
      body.upload.reset();  // the file goes before the answer
      sendError(res, 413, "the members of the body beside fileContent are larger than " +
                              std::to_string(kMaxUploadRestBytes) + " bytes");
      return;
    }
    req->body = std::move(body.rest);
    streamed = std::move(body.verdict);
    call.upload = std::move(body.upload);
  }
  if (auto err = bindRequest(doc_->flat, route, match, *req, call.params, streamed ? &*streamed : nullptr)) {
    call.upload.reset();
    sendError(res, err->status, err->message);
    return;
  }
  auto op = operations_.find(route.operationId);
  if (op == operations_.end() || !op->second) {
    sendError(res, 501, "operation " + route.operationId + " has not been implemented yet");
    return;
  }
  OperationResult result;
  try {
    result = op->second(call);
  } catch (const std::exception& e) {
    result = LogInternalServiceError(Error::other(e.what()), *req);
  }
  call.upload.reset();  // an upload the operation did not take is removed before the answer
  res->setStatus(result.status);
  for (auto& h : result.headers) res->addHeader(h.name, h.value);
  if (!result.body) {
    res->finish();
    return;
  }
  if (mediaType(contentType) == "text/plain" && result.body->is_string()) {
    res->send(result.status, contentType, result.body->get<std::string>());
  } else {
    res->send(result.status, contentType, jsonText(*result.body));
  }
}

}  // namespace vyr::rest
