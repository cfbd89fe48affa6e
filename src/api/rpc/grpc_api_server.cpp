#include "api/rpc/grpc_api_server.h"

#include <strings.h>

#include "common/log.h"
#include "common/paths.h"
#include "net/grpc.h"
#include "net/server.h"

namespace vyr {
namespace {

// Every method of the three services. Their handlers join as the services are built; until then
// a call is answered Unimplemented rather than with a made-up result.
constexpr const char* kUnaryMethods[] = {
    "/sync.SyncService/Init",
    "/sync.SyncService/InitWorkspace",
    "/sync.SyncService/Sync",
    "/sync.SyncService/CloseWorkspace",
    "/service.LoadService/GetModelStructure",
    "/service.LoadService/GetMaterials",
    "/service.LoadService/LoadNode",
};
constexpr const char* kStreamingMethods[] = {"/stream.StreamService/OpenStream"};

void unimplemented(const net::GrpcCallPtr& call, const std::string&) {
  call->finish({net::GrpcCode::Unimplemented, "method " + call->method() + " not implemented"});
}

// No limit would let a client hold a connection open by never finishing its headers; calls
// themselves are bounded by their own deadlines.
net::ServerSettings listenerSettings() {
  net::ServerSettings s;
  s.maxHeaderBytes = 1 << 20;
  s.readTimeout = std::chrono::minutes(2);
  s.idleTimeout = std::chrono::minutes(10);
  return s;
}

}  // namespace

GrpcAPIServer::GrpcAPIServer(std::shared_ptr<Service> service, RpcApiConfig config)
    : service_(std::move(service)), config_(std::move(config)) {
  secure_ = !config_.TLS.KeyPath.empty() && !config_.TLS.CertPath.empty() &&
            IsExist({config_.TLS.KeyPath, config_.TLS.CertPath});
}

GrpcAPIServer::~GrpcAPIServer() {
  if (server_) server_->stop(std::chrono::seconds(1));
}

std::unique_ptr<GrpcAPIServer> CreateGrpcAPIServer(std::shared_ptr<Service> service, const RpcApiConfig& config) {
  if (!service) return nullptr;
  log::debug("RPC API server is created.");
  std::unique_ptr<GrpcAPIServer> server(new GrpcAPIServer(std::move(service), config));
  server->createRouter();
  return server;
}

void GrpcAPIServer::createRouter() {
  auto grpc = std::make_shared<net::GrpcServer>();
  for (const char* m : kUnaryMethods) grpc->addUnary(m, unimplemented);
  for (const char* m : kStreamingMethods) grpc->addServerStreaming(m, unimplemented);
  router_ = std::make_shared<net::GrpcRouter>(grpc, config_.CORS);
  router_->addNative("/rpc/");
  router_->addWeb("/wrpc/");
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

Error GrpcAPIServer::Start() {
  auto router = router_;
  auto handler = [this, router](net::RequestPtr req, net::ResponsePtr res) {
    if (req->method == "POST") {
      if (ConnectionPtr c = connectionOf(*req)) c->UpdateDeadLine();
    }
    (*router)(req, res);
  };
  server_ = std::make_unique<net::Server>(listenerSettings(), handler);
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
    log::panic(secure_ ? "Failed starting https server" : "Failed starting http server",
               {{"error", err}, {"host name", config_.Host}, {"port", config_.Port}});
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

uint16_t GrpcAPIServer::port() const { return server_ ? server_->port() : 0; }

}  // namespace vyr
