// The RPC front: the sync, load and stream services as native gRPC under "/rpc/" and as
// gRPC-web under "/wrpc/" on one listener, with the caller's connection found from its
// bearer token on every call.
#pragma once

#include <memory>
#include <string>

#include "common/config.h"
#include "common/error.h"
#include "service/service.h"

namespace vyr {

namespace net {
class Server;
class GrpcRouter;
struct Request;
}  // namespace net

class GrpcAPIServer {
 public:
  ~GrpcAPIServer();

  // Listens on the configured host and port; TLS when both key and certificate files existed
  // at creation (h2 and http/1.1 by ALPN), else plain HTTP/1.1 and h2c.
  Error Start();
  // Stops accepting calls and lets those in progress end (bounded by `grace`).
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool secure() const { return secure_; }
  uint16_t port() const;  // the bound port, after Start

  // The connection named by the request's bearer token (header `AuthHeader`, default
  // "Authorization", value "Bearer <uuid>"), or null.
  ConnectionPtr connectionOf(const net::Request& request) const;

 private:
  friend std::unique_ptr<GrpcAPIServer> CreateGrpcAPIServer(std::shared_ptr<Service>, const RpcApiConfig&);
  GrpcAPIServer(std::shared_ptr<Service> service, RpcApiConfig config);
  void createRouter();

  std::shared_ptr<Service> service_;
  RpcApiConfig config_;
  bool secure_ = false;
  std::shared_ptr<net::GrpcRouter> router_;
  std::unique_ptr<net::Server> server_;
};

// Null when there is no service.
std::unique_ptr<GrpcAPIServer> CreateGrpcAPIServer(std::shared_ptr<Service> service, const RpcApiConfig& config);

}  // namespace vyr
