// The RPC front: the sync, load and stream services as native gRPC under "/rpc/", as gRPC-web
// under "/wrpc/", and as both on the methods' own paths (where generated stubs call), on one
// listener, with the caller's connection found from its bearer token on every call. Calls run
// on a worker pool off the network threads, but for a short list that only reads memory.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "api/rpc/stream_service.h"
#include "common/config.h"
#include "common/error.h"
#include "common/metrics.h"
#include "common/timestamp.h"
#include "service/service.h"

namespace vyr {

namespace net {
class Server;
class GrpcRouter;
struct Request;
}  // namespace net

class SyncService;
class LoadService;

// Settings for tests and benchmarks; the service runs on the defaults.
struct RpcOptions {
  // The clock of the sync protocol's time stamps.
  std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  StreamLimits stream;
  size_t encoderThreads = 0;  // 0: half the processors, at least 2 and at most 4
  size_t workers = 16;        // threads that run the calls that may block (Redis, files)
  // Methods answered on the network thread that read the call, without the hop to a worker and
  // back: only those whose whole work, finding the caller's connection included, touches nothing
  // but memory under short locks and gives a small answer; and only while the service's sessions
  // are its own (on a replica of a cluster finding a connection reads Redis, so every call runs on
  // the workers). Everything else (files, model trees, workspaces that may be read back from
  // disk, streams) runs on the workers. A waiting Sync holds no thread either way.
  std::set<std::string> inlineMethods = {"/sync.SyncService/Init", "/sync.SyncService/Sync",
                                         "/sync.SyncService/CloseWorkspace"};
};

class GrpcAPIServer {
 public:
  ~GrpcAPIServer();

  // Listens on the configured host and port; TLS when both key and certificate files existed
  // at creation (h2 and http/1.1 by ALPN), else plain HTTP/1.1 and h2c. A port that is no
  // number, an address in use or a key pair that does not load is returned as the error; the
  // caller decides whether the process ends.
  Error Start();
  // Stops accepting calls and lets those in progress end (bounded by `grace`).
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool secure() const { return secure_; }
  uint16_t port() const;  // the bound port, after Start
  // Runs `task` on the listener's I/O threads once they get to it (a task that never runs shows
  // they are stuck); false, and nothing posted, before a successful Start. Not during Stop.
  bool PostToNetwork(std::function<void()> task);

  // The connection named by the request's bearer token (header `AuthHeader`, default
  // "Authorization", value "Bearer <uuid>"), or null.
  ConnectionPtr connectionOf(const net::Request& request) const;

  // Sync calls waiting for a change, and streams still building (for tests and monitoring).
  size_t waitingSyncs() const;
  size_t activeStreams() const;

 private:
  friend std::unique_ptr<GrpcAPIServer> CreateGrpcAPIServer(std::shared_ptr<Service>, const RpcApiConfig&,
                                                             RpcOptions);
  GrpcAPIServer(std::shared_ptr<Service> service, RpcApiConfig config, RpcOptions options);
  void createRouter();
  // Runs a call's handler with the caller's connection (or the coordination's error) attached:
  // at once for the inline methods, else on a worker.
  void dispatch(const net::GrpcCallPtr& call, std::string message,
                std::function<void(const net::GrpcCallPtr&, const std::string&)> handler, bool inlined);
  // What the request's bearer token names (its connection, which is kept alive), or the
  // coordination's error, or nothing.
  std::any identify(const net::Request& request) const;

  std::shared_ptr<Service> service_;
  RpcApiConfig config_;
  RpcOptions options_;
  // Finding a caller's connection reads only memory (a single node): the network thread does it
  // for every call, as it reads the request. Else (a replica of a cluster) the worker does.
  bool identifyInline_ = true;
  bool secure_ = false;
  // Declared before the services and the listener, so that it outlives every stream they start.
  std::unique_ptr<Executor> encoders_;
  std::unique_ptr<Executor> workers_;  // runs the calls; stopped before the services go
  std::unique_ptr<SyncService> sync_;
  std::unique_ptr<LoadService> load_;
  std::unique_ptr<StreamService> stream_;
  std::shared_ptr<net::GrpcRouter> router_;
  std::unique_ptr<net::Server> server_;
  metrics::CallbackHandle connectionsGauge_;  // reads server_: removed before it
  metrics::CallbackHandle streamsGauge_;      // likewise
};

// Null when there is no service.
std::unique_ptr<GrpcAPIServer> CreateGrpcAPIServer(std::shared_ptr<Service> service, const RpcApiConfig& config,
                                                   RpcOptions options = {});

}  // namespace vyr
