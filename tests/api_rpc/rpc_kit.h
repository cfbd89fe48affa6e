// Test kit of the RPC services: a service core and the RPC server in this process over a cache
// of real samples, and real clients of both protocols: the grpc++ client over h2c and TLS, and
// curl speaking gRPC-web (binary and base64 text) over HTTP/1.1.
#pragma once

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rpc/grpc_api_server.h"
#include "net/server.h"
#include "service/test_util.h"

namespace vyr::rpctest {

using namespace std::chrono_literals;

// How a client reaches the server.
enum class Wire { H2c, Tls, WebBinary, WebText };
const char* wireName(Wire w);

struct CallResult {
  int code = -1;  // gRPC status code; -1 when the call did not complete
  std::string message;
  std::vector<std::string> messages;  // response messages, in order
  bool ok() const { return code == 0; }
};

struct CallOptions {
  std::string token;                           // sent as "Bearer <token>" in `header`
  std::string header = "authorization";
  std::optional<std::chrono::milliseconds> deadline = 30s;
  // Streams: called per message; returning false cancels the call.
  std::function<bool(const std::string&)> onMessage;
};

class Client {
 public:
  virtual ~Client() = default;
  // `method` is the full name ("/sync.SyncService/Init"); the client adds the path prefix.
  virtual CallResult call(const std::string& method, const std::string& request, const CallOptions& options) = 0;
  virtual CallResult stream(const std::string& method, const std::string& request, const CallOptions& options) = 0;
};

// `pemRoot` set: TLS with that root, else h2c. For the web wires `pemRoot` names a file.
// `standardPaths`: calls go to the methods' own paths, without the "/rpc" or "/wrpc" prefix.
std::unique_ptr<Client> makeClient(Wire wire, uint16_t port, const std::string& certFile = "",
                                   bool standardPaths = false);

// Typed conveniences: decode the single answer.
template <class Resp>
bool parseOnly(const CallResult& r, Resp& out) {
  return r.ok() && r.messages.size() == 1 && out.ParseFromString(r.messages[0]);
}

// The shared samples directory, or empty.
std::string samplesDir();

// The cache of the real samples used by these tests, built once per build tree with the real
// `vyrservice build-cache` and the import plugin (test processes take turns under a file lock).
// Empty when the samples, the binary or the plugin are missing.
std::string sampleCache();
// Sample paths inside samplesDir(), as the local store names them.
inline constexpr const char* kAssembly = "step/as1-oc-214.stp";
inline constexpr const char* kCubeCylinder = "step/red_cube_blue_cylinder.step";

// A service core over the sample cache (manual caching mode: nothing is built) and the RPC
// server on a loopback port.
class Server {
 public:
  struct Settings {
    RpcApiConfig rpc;
    RpcOptions options;
    bool tls = false;
    std::vector<DemoModelCfg> demos;
    bool ownCache = false;  // serve a copy of the sample cache, for tests that change its files
  };
  explicit Server(Settings settings);
  ~Server();

  bool ok() const { return ok_; }
  uint16_t port() const { return server_->port(); }
  const std::string& certFile() const { return certFile_; }
  std::shared_ptr<Service> service() const { return service_; }
  GrpcAPIServer& rpc() { return *server_; }

  // Loads a sample into the workspace and waits until it is attached; its model uuid.
  std::string load(const WorkspacePtr& ws, const std::string& samplePath);
  // The model uuid the sample's cache holds.
  std::string modelUuidOf(const std::string& samplePath);

 private:
  std::string tmp_;
  std::string certFile_;
  ContextPtr ctx_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<GrpcAPIServer> server_;
  bool ok_ = false;
};

// Runs a fixture's start-up helper (`VYR_START(start(settings))`). GTEST_SKIP and ASSERT_* inside a
// helper only leave the helper: this ends the test too when the helper skipped or failed fatally.
#define VYR_START(...)                                                             \
  do {                                                                             \
    __VA_ARGS__;                                                                   \
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return; \
  } while (0)

// Polling for a condition and capturing this process's log: shared with the service tests.
using testing_util::WaitFor;
using LogCapture = testing_util::StderrCapture;

}  // namespace vyr::rpctest
