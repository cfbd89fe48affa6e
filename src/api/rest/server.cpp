#include "api/rest/server.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "api/rest/frame.h"
#include "common/log.h"
#include "common/signals.h"
#include "net/server.h"

namespace vyr::rest {
namespace {

[[noreturn]] void failProcess(const std::string& text) {
  std::cerr << text << std::endl;
  std::fflush(nullptr);
  std::_Exit(1);
}

net::ServerSettings listenerSettings(const RestApiConfig& config) {
  net::ServerSettings s;
  s.maxHeaderBytes = 1 << 20;
  s.maxBodyBytes = config.MaxBodyBytes;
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
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno || *end != '\0' || v < 0 || v > 65535) return 8181;
  return static_cast<uint16_t>(v);
}

std::string listenAddress(const std::string& host, uint16_t port) {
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
  Stop();
  Wait();
}

void RestAPIServer::Start() {
  if (task_.joinable()) return;
  task_ = std::thread([this] { main(); });
}

void RestAPIServer::requestShutdown() {
  int expected = 0;
  if (!shutdown_.compare_exchange_strong(expected, 1)) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void RestAPIServer::Stop() { requestShutdown(); }

void RestAPIServer::Wait() {
  if (task_.joinable()) task_.join();
}

void RestAPIServer::main() {
  // 1. The document, both forms.
  auto doc = loadOpenApiDocument(embeddedOpenApiText());
  if (!doc.ok()) failProcess(doc.error().message());

  // 2 and 3. The operations and the pipeline.
  RestOptions options;
  options.maxBodyBytes = config_.MaxBodyBytes;
  OperationTable table;
  addCacheOperations(table, service_, options);
  addSessionOperations(table, service_, options);
  FrameSettings fs;
  fs.token = config_.Token;
  fs.maxBodyBytes = config_.MaxBodyBytes;
  if (sharedWorkspaces_) fs.inlineOperations.erase("getWorkspaceInfo");
  fs.viewerConfig = viewerConfigText(viewer_);
  // Destroyed before the listener (below): a worker may hold the last reference to a connection,
  // which must go while the listener's io_context still exists.
  std::optional<RestFrame> frame;
  frame.emplace(*doc, std::move(table), fs);
  log::debug("REST API operations registered");

  // 4 and 5. Listen and serve.
  char* end = nullptr;
  long configured = std::strtol(config_.Port.c_str(), &end, 10);
  bool integer = !config_.Port.empty() && *end == '\0';
  if (integer && (configured < 0 || configured > 65535)) {
    failProcess("listen tcp " + config_.Host + ":" + config_.Port + ": invalid port");
  }
  net::Server server(listenerSettings(config_),
                     [&frame](net::RequestPtr req, net::ResponsePtr res) { frame->handle(std::move(req), std::move(res)); });
  server.setBodyGate([&frame](const net::RequestPtr& req, const net::ResponsePtr& res) { return frame->admitBody(req, res); });
  if (Error err = server.start(config_.Host, listenPort(config_.Port))) failProcess(err.message());

  signalObserver_ = addSignalObserver([this](int) {
    if (interrupted_.exchange(true)) {
      log::debug("Server already shutting down");
      return;
    }
    log::debug("Shutting down... ");
    requestShutdown();
  });
  const std::string address = listenAddress(server.host(), server.port());
  log::info("Serving open API vyr service at http://" + address);
  if (!isLoopbackHost(config_.Host) && config_.Token.empty()) {
    log::warning("The REST API is reachable from other machines and Api.Token is not set: anyone who reaches "
                 "the port can manage the service",
                 {{"Host", config_.Host}});
  }

  // Shutdown: wait for the request, then drain for up to the graceful period.
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return shutdown_.load() != 0; });
  }
  if (!server.stop(kRestDrainTime)) log::debug("HTTP server Shutdown: context deadline exceeded");
  frame.reset();  // waits for the operations still running
  removeSignalObserver(signalObserver_);
  log::debug("Stopped serving open API vyr service at http://" + address);
  requestShutdown();
}

}  // namespace vyr::rest
