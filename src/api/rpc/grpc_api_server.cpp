#include "api/rpc/grpc_api_server.h"

#include <strings.h>

#include <algorithm>
#include <thread>

#include "api/rpc/load_service.h"
#include "api/rpc/sync_service.h"
#include "common/log.h"
#include "common/paths.h"
#include "net/grpc.h"
#include "net/server.h"

namespace vyr {
namespace {

// No limit would let a client hold a connection open by never finishing its request; an
// unfinished request head gets no longer than an idle REST connection. Calls themselves are
// bounded by their own deadlines.
net::ServerSettings listenerSettings(const RpcApiConfig& config) {
  net::ServerSettings s;
  s.maxHeaderBytes = 1 << 20;
  s.headerTimeout = std::chrono::seconds(10);
  s.readTimeout = std::chrono::minutes(2);
  s.idleTimeout = std::chrono::minutes(10);
  s.maxConnectionsPerAddress = config.MaxConnectionsPerAddress;
  s.maxBufferBytes = config.MaxBufferBytes;
  return s;
}

}  // namespace

GrpcAPIServer::GrpcAPIServer(std::shared_ptr<Service> service, RpcApiConfig config, RpcOptions options)
    : service_(std::move(service)), config_(std::move(config)), options_(std::move(options)) {
  secure_ = !config_.TLS.KeyPath.empty() && !config_.TLS.CertPath.empty() &&
            IsExist({config_.TLS.KeyPath, config_.TLS.CertPath});
  size_t threads = options_.encoderThreads;
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
  encoders_ = std::make_unique<Executor>(threads);
  workers_ = std::make_unique<Executor>(std::max<size_t>(1, options_.workers));
  identifyInline_ = !service_->SessionsShared();
  sync_ = std::make_unique<SyncService>(service_, config_, options_.now);
  load_ = std::make_unique<LoadService>(service_, config_.ShareWorkspaces);
  stream_ = std::make_unique<StreamService>(service_, *encoders_, options_.stream);
}

GrpcAPIServer::~GrpcAPIServer() {
  if (server_) server_->stop(std::chrono::seconds(1));
  // Calls and streams still queued on the pools end with their calls, before the services go.
  workers_->Shutdown();
  encoders_->Shutdown();
}

std::unique_ptr<GrpcAPIServer> CreateGrpcAPIServer(std::shared_ptr<Service> service, const RpcApiConfig& config,
                                                   RpcOptions options) {
  if (!service) return nullptr;
  log::debug("RPC API server is created.");
  std::unique_ptr<GrpcAPIServer> server(new GrpcAPIServer(std::move(service), config, std::move(options)));
  server->createRouter();
  return server;
}

namespace {

// Answers status Unavailable when the cluster's coordination was found away for the call.
bool refuseUnavailable(const net::GrpcCallPtr& call) {
  const auto* err = std::any_cast<Error>(&call->context());
  if (!err) return false;
  call->finish({net::GrpcCode::Unavailable, err->message()});
  return true;
}

}  // namespace

void GrpcAPIServer::createRouter() {
  auto grpc = std::make_shared<net::GrpcServer>();
  // The services live as long as this server, which stops its listener and workers before they go.
  auto handlerOf = [this](const char* method, auto* service, auto fn) {
    const bool inlined = identifyInline_ && options_.inlineMethods.count(method) > 0;
    return [this, service, fn, inlined](const net::GrpcCallPtr& call, std::string message) {
      dispatch(call, std::move(message), [service, fn](const net::GrpcCallPtr& c, const std::string& m) {
        (service->*fn)(c, m);
      }, inlined);
    };
  };
  auto unary = [&](const char* method, auto* service, auto fn) {
    grpc->addUnary(method, handlerOf(method, service, fn));
  };
  unary("/sync.SyncService/Init", sync_.get(), &SyncService::Init);
  unary("/sync.SyncService/InitWorkspace", sync_.get(), &SyncService::InitWorkspace);
  unary("/sync.SyncService/Sync", sync_.get(), &SyncService::Sync);
  unary("/sync.SyncService/CloseWorkspace", sync_.get(), &SyncService::CloseWorkspace);
  unary("/service.LoadService/GetModelStructure", load_.get(), &LoadService::GetModelStructure);
  unary("/service.LoadService/GetMaterials", load_.get(), &LoadService::GetMaterials);
  unary("/service.LoadService/LoadNode", load_.get(), &LoadService::LoadNode);
  // A stream starts on a worker too; its batches are encoded on the encoders and written as the
  // client takes them.
  grpc->addServerStreaming("/stream.StreamService/OpenStream",
                           handlerOf("/stream.StreamService/OpenStream", stream_.get(), &StreamService::OpenStream));
  router_ = std::make_shared<net::GrpcRouter>(grpc, config_.CORS);
  router_->addNative("/rpc/");
  router_->addWeb("/wrpc/");
  // Also where stubs generated from the service definitions call, without a prefix.
  for (const char* path : {"/sync.SyncService/", "/service.LoadService/", "/stream.StreamService/"}) {
    router_->addService(path);
  }
}

ConnectionPtr GrpcAPIServer::connectionOf(const net::Request& request) const {
  const std::string header = config_.AuthHeader.empty() ? "Authorization" : config_.AuthHeader;
  for (const net::Header& h : request.headers) {
    if (strcasecmp(h.name.c_str(), header.c_str()) != 0) continue;
    if (h.value.rfind("Bearer ", 0) != 0) return nullptr;
    return service_->FindConnection(h.value.substr(7));
  }
  return nullptr;
}

std::any GrpcAPIServer::identify(const net::Request& request) const {
  // A replica whose cluster coordination is away cannot tell connections: the call is refused.
  if (Error err = service_->CheckCoordination()) return err;
  ConnectionPtr c = connectionOf(request);
  if (!c) return {};
  // Every call naming a live connection keeps it alive; the services find it on the call.
  c->UpdateDeadLine();
  return c;
}

void GrpcAPIServer::dispatch(const net::GrpcCallPtr& call, std::string message,
                             std::function<void(const net::GrpcCallPtr&, const std::string&)> handler,
                             bool inlined) {
  auto run = [this, handler = std::move(handler)](const net::GrpcCallPtr& c, const std::string& m) {
    if (!identifyInline_) c->context() = identify(c->request());
    if (refuseUnavailable(c)) return;
    handler(c, m);
  };
  if (inlined) return run(call, message);
  // The answer goes out from the worker: the call hands it to its connection's own executor.
  bool queued = workers_->Post([run = std::move(run), call, message = std::move(message)] {
    if (call->cancelled()) return;  // the client went away, or the deadline passed, while queued
    try {
      run(call, message);
    } catch (const std::exception& e) {
      call->finish({net::GrpcCode::Unknown, e.what()});
    } catch (...) {
      call->finish({net::GrpcCode::Unknown, "unknown exception"});
    }
  });
  if (!queued) call->finish({net::GrpcCode::Unavailable, "the service is shutting down"});
}

Error GrpcAPIServer::Start() {
  auto router = router_;
  // Nothing here may block: on a replica of a cluster the calls find their callers on the
  // workers (see dispatch).
  auto handler = [this, router](net::RequestPtr req, net::ResponsePtr res) {
    if (identifyInline_ && req->method == "POST") req->context = identify(*req);
    (*router)(req, res);
  };
  server_ = std::make_unique<net::Server>(listenerSettings(config_), handler);
  connectionsGauge_ = metrics::registry().callback(
      "vyr_connections_open", "Open network connections, by listener.", metrics::Type::Gauge, {{"listener", "rpc"}},
      [s = server_.get()] { return double(s->connectionCount()); });
  streamsGauge_ = metrics::registry().callback(
      "vyr_http2_streams_open", "Open HTTP/2 streams, by listener.", metrics::Type::Gauge, {{"listener", "rpc"}},
      [s = server_.get()] { return double(s->stats().streams); });
  std::optional<net::TlsFiles> tls;
  if (secure_) tls = net::TlsFiles{config_.TLS.CertPath, config_.TLS.KeyPath};
  int port = 0;
  try {
    port = std::stoi(config_.Port);
  } catch (...) {
    port = -1;
  }
  Error err = port < 0 || port > 65535 ? Error::other("invalid port \"" + config_.Port + "\"")
                                       : server_->start(config_.Host, static_cast<uint16_t>(port), tls);
  if (err) {
    connectionsGauge_ = {};
    streamsGauge_ = {};
    server_.reset();
    return err;
  }
  // Address: the bound one, so a configured port 0 can be found.
  const std::string host = server_->host();
  const std::string bound = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(server_->port());
  log::info("Service has started", {{"Host", config_.Host}, {"Port", config_.Port}, {"Address", bound}});
  return {};
}

void GrpcAPIServer::Stop(std::chrono::milliseconds grace) {
  if (server_) server_->stop(grace);
  log::info("Service has stopped", {{"status", "success"}});
}

size_t GrpcAPIServer::waitingSyncs() const { return sync_->waitingCalls(); }
size_t GrpcAPIServer::activeStreams() const { return stream_->activeStreams(); }

uint16_t GrpcAPIServer::port() const { return server_ ? server_->port() : 0; }

bool GrpcAPIServer::PostToNetwork(std::function<void()> task) {
  if (!server_) return false;
  server_->post(std::move(task));
  return true;
}

}  // namespace vyr
