#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "api/rpc/grpc_api_server.h"
#include "common/uuid.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Tmp {
  Tmp() {
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and returns it, so each fixture
    // gets its own directory, which the destructor removes with everything in it.
    std::string t = std::filesystem::temp_directory_path() / "vyr-rpc-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~Tmp() { std::filesystem::remove_all(path); }
  std::string path;
};

// Runs a shell command and returns only its standard output, read in 4096-byte chunks until fread
// yields 0. Stderr is discarded and the exit status is ignored, so tests judge by output alone.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class RpcFrameTest : public ::testing::Test {
 protected:
  void start(RpcApiConfig cfg) {
    ServiceConfig sc;
    sc.Cache.Directory = tmp_.path + "/cache";
    sc.LocalStoreDir = tmp_.path;
    ctx_ = Context::background();
    auto service = CreateService(ctx_, sc, {"step"});
    ASSERT_TRUE(service.ok());
    service_ = *service;
    // Host and Port are overwritten whatever the caller passed, so tests only set CORS, TLS or
    // AuthHeader. Port "0" leaves the choice to the system, and port() reports the bound port.
    cfg.Host = "127.0.0.1";
    cfg.Port = "0";
    server_ = CreateGrpcAPIServer(service_, cfg);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->Start().ok());
  }
  void TearDown() override {
    // The server is stopped, given one second, before the context it was built with is cancelled.
    if (server_) server_->Stop(1s);
    if (ctx_) ctx_->cancel();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  Tmp tmp_;
  ContextPtr ctx_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<GrpcAPIServer> server_;
};

// A listener that cannot start is the caller's to handle: the error comes back, and the process
// (this test) goes on with the server that did start.
TEST_F(RpcFrameTest, StartFailuresAreReturned) {
  start({});
  std::ofstream(tmp_.path + "/bad.pem") << "not a certificate\n";
  // There are three ways to fail: the port the running server already holds, a port above 65535,
  // and a certificate file that does not parse, used as both key and cert. Each must return an
  // error naming the cause and leave port() at 0.
  struct Case {
    std::string port;
    TLSConfig tls;
    std::string message;
  } cases[] = {
      {std::to_string(server_->port()), {}, "listen tcp 127.0.0.1:"},
      {"70000", {}, "invalid port"},
      {"0", {tmp_.path + "/bad.pem", tmp_.path + "/bad.pem"}, "cannot load certificate"},
  };
  for (const Case& c : cases) {
    RpcApiConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = c.port;
    cfg.TLS = c.tls;
    auto other = CreateGrpcAPIServer(service_, cfg);
    ASSERT_TRUE(other);
    Error err = other->Start();
    EXPECT_THAT(err.message(), HasSubstr(c.message)) << c.port;
    EXPECT_EQ(other->port(), 0);
  }
  // The first server still answers after the failed starts: an unknown path gets 404 from it.
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' " + url("/other")), "404");
}

TEST_F(RpcFrameTest, RoutesAndAnswersHandlerErrorsAsUnknown) {
  start({});
  EXPECT_FALSE(server_->secure());
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' " + url("/other")), "404");
  // Routing goes by prefix: /rpc2 is not /rpc, so it gets 404 like any unknown path.
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' -X POST " + url("/rpc2/sync.SyncService/Init")), "404");
  // gRPC-web, binary: an empty message without a token; the answer is a trailer frame only.
  std::string body = sh("printf '\\000\\000\\000\\000\\000' | curl -s -X POST -H 'content-type: application/grpc-web+proto' "
                        "-H 'grpc-timeout: 10S' --data-binary @- " + url("/wrpc/sync.SyncService/Sync"));
  // The request was five zero bytes, a data frame with flag 0 and length 0, which is an empty
  // message. A reply of at least five bytes starting with 0x80 is a gRPC-web trailer frame, and
  // its text carries status 2 (Unknown) and the session error.
  ASSERT_GE(body.size(), 5u);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x80);
  EXPECT_THAT(body, HasSubstr("grpc-status:2\r\n"));
  EXPECT_THAT(body, HasSubstr("grpc-message:Session is not found"));
}

TEST_F(RpcFrameTest, NativeGrpcOverH2cWithTheGrpcClient) {
  start({});
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  // The method path as the listener sees it: the native prefix, then the full method name.
  for (const char* method : {"/rpc/sync.SyncService/Sync", "/rpc/service.LoadService/GetMaterials"}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice empty(std::string{});
    grpc::ByteBuffer request(&empty, 1), response;
    grpc::Status status;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The callback runs on a grpc thread. Setting `done` under the mutex lets cv.wait return even
    // if the callback finishes before the wait starts.
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      status = s;
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    // Without a token: the handlers' error, as status Unknown.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << method << " " << status.error_message();
    EXPECT_EQ(status.error_message(), "Session is not found");
  }
}

TEST_F(RpcFrameTest, CorsPreflights) {
  RpcApiConfig cfg;
  // The allowed origin is configured with capitals and requested in lower case, so the allowed
  // case shows that origin matching ignores case.
  cfg.CORS = {"https://Viewer.Example"};
  start(cfg);
  auto preflight = [&](const std::string& origin) {
    return sh("curl -s -D - -o /dev/null -X OPTIONS -H 'Origin: " + origin +
              "' -H 'Access-Control-Request-Method: POST' -H 'Access-Control-Request-Headers: x-grpc-web,content-type' " +
              url("/wrpc/sync.SyncService/Init"));
  };
  std::string allowed = preflight("https://viewer.example");
  // The substring starts at "ccess", so it matches whether the header name is printed as Access or
  // access.
  EXPECT_THAT(allowed, HasSubstr("ccess-control-allow-origin: https://viewer.example"));
  std::string refused = preflight("https://other.example");
  EXPECT_THAT(refused, ::testing::Not(HasSubstr("ccess-control-allow-origin")));
}

TEST_F(RpcFrameTest, BearerTokenFromConfiguredHeaderExtendsTheConnection) {
  RpcApiConfig cfg;
  cfg.AuthHeader = "X-Token";
  start(cfg);
  const std::string uuid = NewUuid();
  // The connection lives 100s, so ExpiredAt() minus 100s is when its current lifetime started.
  ConnectionPtr c = service_->CreateConnection(uuid, 100s);
  auto post = [&](const std::string& header) {
    sh("curl -s -o /dev/null -X POST -H 'content-type: application/grpc-web+proto' -H '" + header + "' " +
       url("/wrpc/sync.SyncService/Sync"));
  };
  struct Case {
    std::string header;
    bool extends;
  } cases[] = {{"Authorization: Bearer " + uuid, false},  // not the configured header
               {"X-Token: bearer " + uuid, false},        // the prefix is case-sensitive
               {"X-Token: Bearer " + NewUuid(), false},   // unknown connection
               {"x-token: Bearer " + uuid, true}};        // header names ignore case
  for (const Case& k : cases) {
    auto before = c->ExpiredAt();
    // An extension moves the deadline only once the clock has passed the last one's start.
    while (std::chrono::system_clock::now() <= before - 100s) std::this_thread::yield();
    post(k.header);
    // The cases run in order against the same connection; only the last may move ExpiredAt, so the
    // earlier ones all see the deadline set at creation.
    EXPECT_EQ(c->ExpiredAt() > before, k.extends) << k.header;
  }
}

TEST_F(RpcFrameTest, TlsWhenBothFilesExist) {
  const std::string key = tmp_.path + "/key.pem", cert = tmp_.path + "/cert.pem";
  sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
     " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(std::filesystem::exists(cert));
  RpcApiConfig cfg;
  cfg.TLS = {key, cert};
  EXPECT_EQ(CreateGrpcAPIServer(nullptr, cfg), nullptr);  // no service, no server
  start(cfg);
  EXPECT_TRUE(server_->secure());
  RpcApiConfig onlyCert = cfg;
  onlyCert.TLS.KeyPath = tmp_.path + "/missing-key.pem";
  // With the key file missing, the server is still created but is not secure, so TLS needs both
  // paths to exist.
  EXPECT_FALSE(CreateGrpcAPIServer(service_, onlyCert)->secure());
  std::ifstream in(cert);
  std::stringstream pem;
  pem << in.rdbuf();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pem.str();
  grpc::ChannelArguments args;
  // The channel dials the IP address, so the expected name is set to localhost to match the
  // certificate.
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::SslCredentials(ssl), args);
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> result;
  stub.UnaryCall(&ctx, "/rpc/sync.SyncService/Init", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) { result.set_value(s); });
  // get() blocks until the callback has set the status; OK means Init succeeded over TLS without a
  // token.
  EXPECT_EQ(result.get_future().get().error_code(), grpc::StatusCode::OK);
  // gRPC-web over HTTPS as well.
  std::string body = sh("printf '\\000\\000\\000\\000\\000' | curl -s --cacert " + cert +
                        " -X POST -H 'content-type: application/grpc-web+proto' --data-binary @- "
                        "https://localhost:" + std::to_string(server_->port()) + "/wrpc/sync.SyncService/Init");
  EXPECT_THAT(body, HasSubstr("grpc-status:0"));
}

}  // namespace
}  // namespace vyr

// LeakSanitizer: the in-process grpc++ client's threads are still alive at exit and hold OpenSSL
// objects (per-thread error queues, TLS sessions); libcrypto's allocations cannot be told apart by
// caller, so they are left out of the leak report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\n"; }
