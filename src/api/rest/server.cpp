/*
 * Runs the REST listener. Start loads the embedded document, registers the operations, builds the
 * frame over both, and starts a net::Server that hands requests, body admission and body streaming
 * to the frame. Start then launches a thread running serve, which sleeps on cv_ until
 * requestShutdown sets shutdown_ from Stop, the destructor or a signal observer. serve then stops
 * the server with a drain period, destroys the frame, and drops the gauges and the observer. port
 * and PostToNetwork read server_, which is set only after listening succeeded.
 */
#include "api/rest/server.h"

#include <cstdlib>

#include "api/rest/frame.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/signals.h"
#include "net/server.h"

namespace vyr::rest {
namespace {

net::ServerSettings listenerSettings(const RestApiConfig& config) {
  net::ServerSettings s;
  // Header size and the four timeouts are fixed here; only the body, buffer and per-address
  // connection limits come from the configuration.
  s.maxHeaderBytes = 1 << 20;
  s.maxBodyBytes = config.MaxBodyBytes;
  s.maxBufferBytes = config.MaxBufferBytes;
  s.readTimeout = std::chrono::seconds(30);
  s.writeTimeout = std::chrono::seconds(60);
  s.idleTimeout = std::chrono::seconds(10);
  s.headerTimeout = std::chrono::seconds(10);
  s.maxConnectionsPerAddress = config.MaxConnectionsPerAddress;
  s.keepAlive = true;
  return s;
}

}  // namespace

uint16_t listenPort(const std::string& text) {
  char* end = nullptr;
  // errno is cleared first so a range error from strtol is not confused with an earlier one.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // Text that is empty, has trailing characters, overflows or falls outside 0..65535 gives 8181,
  // so "80x", "" and "70000" all do.
  if (text.empty() || errno || *end != '\0' || v < 0 || v > 65535) return 8181;
  return static_cast<uint16_t>(v);
}

std::string listenAddress(const std::string& host, uint16_t port) {
  // Any colon marks an IPv6 literal: "::1" with 8181 gives "[::1]:8181", while "localhost" gives
  // "localhost:8181".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0 ||
         host == "ip6-localhost";
}

RestAPIServer::RestAPIServer(RestApiConfig config, std::shared_ptr<Service> service)
    : config_(std::move(config)), service_(std::move(service)) {}

RestAPIServer::~RestAPIServer() {
  // With no started task, Wait returns at once, so destroying an unstarted server only sets
  // shutdown_.
  Stop();
  Wait();
}

Error RestAPIServer::Start() {
  // A second Start while running returns no error and changes nothing.
  if (task_.joinable() || server_) return {};
  // 1. The document, both forms.
  auto doc = loadOpenApiDocument(embeddedOpenApiText());
  if (!doc.ok()) return doc.error();

  // 2 and 3. The operations and the pipeline.
  RestOptions options;
  options.maxBodyBytes = config_.MaxBodyBytes;
  OperationTable table;
  addCacheOperations(table, service_, options);
  addSessionOperations(table, service_, options);
  FrameSettings fs;
  fs.token = config_.Token;
  fs.corsOrigins = config_.CORS;
  fs.readiness = readiness_;
  fs.maxBodyBytes = config_.MaxBodyBytes;
  if (sharedWorkspaces_) fs.inlineOperations.erase("getWorkspaceInfo");
  fs.viewerConfig = viewerConfigText(viewer_);
  auto frame = std::make_unique<RestFrame>(*doc, std::move(table), fs);
  log::debug("REST API operations registered");

  // 4. Listen.
  char* end = nullptr;
  long configured = std::strtol(config_.Port.c_str(), &end, 10);
  bool integer = !config_.Port.empty() && *end == '\0';
  // An integer port outside 0..65535 is refused here, while non-numeric text falls through to
  // listenPort's 8181.
  if (integer && (configured < 0 || configured > 65535)) {
    return Error::other("listen tcp " + config_.Host + ":" + config_.Port + ": invalid port");
  }
  // The server callbacks hold a raw pointer to the frame, and serve stops the server before it
  // resets frame_.
  RestFrame* handler = frame.get();
  auto server = std::make_unique<net::Server>(
      listenerSettings(config_), [handler](net::RequestPtr req, net::ResponsePtr res) { handler->handle(std::move(req), std::move(res)); });
  server->setBodyGate([handler](const net::RequestPtr& req, const net::ResponsePtr& res) { return handler->admitBody(req, res); });
  server->setBodyStreamer([handler](const net::RequestPtr& head) { return handler->streamBody(*head); });
  if (Error err = server->start(config_.Host, listenPort(config_.Port))) return err;
  // server_ and frame_ are kept only after start succeeded, so a failed listen drops both and
  // leaves nothing running.
  server_ = std::move(server);
  frame_ = std::move(frame);
  // The gauge callbacks read the server through a raw pointer, and serve clears both handles
  // before the task ends.
  connectionsGauge_ = metrics::registry().callback(
      "vyr_connections_open", "Open network connections, by listener.", metrics::Type::Gauge, {{"listener", "rest"}},
      [server = server_.get()] { return double(server->connectionCount()); });
  streamsGauge_ = metrics::registry().callback(
      "vyr_http2_streams_open", "Open HTTP/2 streams, by listener.", metrics::Type::Gauge, {{"listener", "rest"}},
      [server = server_.get()] { return double(server->stats().streams); });

  // 5. Serve until shutdown.
  signalObserver_ = addSignalObserver([this](int) {
    // Only the first signal requests shutdown; later ones are logged and ignored.
    if (interrupted_.exchange(true)) {
      log::debug("Server already shutting down");
      return;
    }
    log::debug("Shutting down... ");
    requestShutdown();
  });
  address_ = listenAddress(server_->host(), server_->port());
  log::info("Serving open API vyr service at http://" + address_);
  if (!isLoopbackHost(config_.Host) && config_.Token.empty()) {
    log::warning("The REST API is reachable from other machines and Api.Token is not set: anyone who reaches "
                 "the port can manage the service",
                 {{"Host", config_.Host}});
  }
  task_ = std::thread([this] { serve(); });
  return {};
}

void RestAPIServer::requestShutdown() {
  int expected = 0;
  // Only the first call moves shutdown_ from 0 to 1 and notifies; later calls return at once.
  if (!shutdown_.compare_exchange_strong(expected, 1)) return;
  // Taking mu_ before notifying means serve either sees the flag in its predicate or is already
  // waiting, so the wakeup cannot be lost.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void RestAPIServer::Stop() { requestShutdown(); }

void RestAPIServer::Wait() {
  if (task_.joinable()) task_.join();
}

uint16_t RestAPIServer::port() const { return server_ ? server_->port() : 0; }

bool RestAPIServer::PostToNetwork(std::function<void()> task) {
  if (!server_) return false;
  server_->post(std::move(task));
  return true;
}

// Shutdown: wait for the request, then drain for up to the graceful period.
void RestAPIServer::serve() {
  {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and a shutdown requested before serve began waiting.
    cv_.wait(lock, [this] { return shutdown_.load() != 0; });
  }
  // stop returns false when requests were still running after kRestDrainTime.
  if (!server_->stop(kRestDrainTime)) log::debug("HTTP server Shutdown: context deadline exceeded");
  // The frame goes before the listener: a worker may hold the last reference to a connection,
  // which must go while the listener's io_context still exists. Its reset waits for the
  // operations still running.
  frame_.reset();
  connectionsGauge_ = {};
  streamsGauge_ = {};
  removeSignalObserver(signalObserver_);
  log::debug("Stopped serving open API vyr service at http://" + address_);
}

}  // namespace vyr::rest
