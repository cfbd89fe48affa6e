// Hostile and broken clients: oversized headers, slowloris, resets and disconnects mid-answer,
// garbage after the HTTP/2 preface, many idle connections. The server keeps serving others.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <dirent.h>

#include <fstream>

#include "echo.grpc.pb.h"
#include "net/grpc_frame.h"
#include "testkit.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using testkit::RawClient;

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Threads of this process that carry the program's own name: the test's and the server's
// pool. The grpc++ client names its threads and may start some at any time; they are left out.
int threadCount() {
  std::string self = firstLine("/proc/self/comm");
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      n += firstLine(std::string("/proc/self/task/") + e->d_name + "/comm") == self;
    }
    closedir(d);
  }
  return n;
}

class NetRobustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerSettings s;
    s.maxHeaderBytes = 8 << 10;
    s.readTimeout = 1s;
    GrpcRouter router(echo_.server(), {});
    router.addWeb("/");
    server_ = std::make_unique<Server>(s, router.handler());
    ASSERT_FALSE(server_->start("127.0.0.1", 0));
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
    stub_ = vyrtest::Echo::NewStub(channel_);
  }
  void TearDown() override {
    stub_.reset();
    channel_.reset();
    server_->stop(1s);
  }

  // A native call and a gRPC-web call both still work.
  void expectServing() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    vyrtest::EchoRequest req;
    req.set_text("alive");
    vyrtest::EchoReply reply;
    auto status = stub_->Say(&ctx, req, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.text(), "alive");
    RawClient c(server_->port());
    c.send(testkit::httpRequest("POST", "/vyrtest.Echo/Say", {{"content-type", "application/grpc-web"}},
                                grpcFrame(req.SerializeAsString())));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  testkit::EchoService echo_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vyrtest::Echo::Stub> stub_;
};

TEST_F(NetRobustTest, Http1HeaderOverTheLimitIs431) {
  RawClient c(server_->port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nx-big: " + std::string(16 << 10, 'a') + "\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.waitClosed(5s));
  // Just under the limit passes.
  RawClient ok(server_->port());
  ok.send(testkit::httpRequest("GET", "/other", {{"x-big", std::string(6 << 10, 'a')}}, ""));
  auto r2 = ok.readResponse();
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->status, 431);
  expectServing();
}

TEST_F(NetRobustTest, Http2MetadataOverTheLimitFailsOnlyThatCall) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  ctx.AddMetadata("x-big", std::string(16 << 10, 'a'));
  vyrtest::EchoReply reply;
  auto status = stub_->Say(&ctx, vyrtest::EchoRequest(), &reply);
  EXPECT_FALSE(status.ok());
  expectServing();
}

TEST_F(NetRobustTest, SlowlorisIsDroppedAtTheReadTimeout) {
  RawClient silent(server_->port());  // never sends a byte
  RawClient slow(server_->port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // Headers trickle in but never end; others are served meanwhile.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    if (!slow.send("x-drip: 1\r\n")) break;
    closed = slow.waitClosed(50ms);
    if (i == 2) expectServing();
  }
  EXPECT_TRUE(closed || slow.waitClosed(5s));
  EXPECT_TRUE(silent.waitClosed(5s));
  expectServing();
}

TEST_F(NetRobustTest, Http2SlowlorisIsDroppedAtTheReadTimeout) {
  RawClient c(server_->port());
  std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  // HEADERS on stream 1 with ":method GET" and no END_HEADERS: the header block never ends.
  std::string headers("\x00\x00\x01\x01\x00\x00\x00\x00\x01\x82", 10);
  ASSERT_TRUE(c.send(preface + settings + headers));
  EXPECT_TRUE(c.waitClosed(10s));
  expectServing();
}

TEST_F(NetRobustTest, ClientGoingAwayMidStreamCancelsTheCall) {
  {
    RawClient c(server_->port());
    std::string req("\x10\xff\xff\xff\xff\x0f", 6);  // count -1: endless stream
    c.send(testkit::httpRequest("POST", "/vyrtest.Echo/Count", {{"content-type", "application/grpc-web"}},
                                grpcFrame(req)));
    auto r = c.readAtLeast(12, 10s);  // the answer has begun
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  }  // closes the socket mid-answer
  EXPECT_TRUE(echo_.waitCancelled(1, 10s));
  expectServing();
}

TEST_F(NetRobustTest, GarbageAfterTheHttp2PrefaceGetsGoawayAndClose) {
  RawClient c(server_->port());
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xee'));
  std::string got = c.readAll(5s);  // ends when the server closes
  // The server's SETTINGS, then a GOAWAY frame (type 7) before the close.
  bool goaway = false;
  for (std::size_t i = 0; i + 9 <= got.size();) {
    std::size_t len = (std::size_t(uint8_t(got[i])) << 16) | (std::size_t(uint8_t(got[i + 1])) << 8) | uint8_t(got[i + 2]);
    if (got[i + 3] == 7) goaway = true;
    i += 9 + len;
  }
  EXPECT_TRUE(goaway);
  expectServing();
}

TEST_F(NetRobustTest, BrokenPrefaceIsTreatedAsHttp1) {
  RawClient c(server_->port());
  c.send("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n");
  auto r = c.readResponse(5s);
  ASSERT_TRUE(r);
  EXPECT_GE(r->status, 400);
  expectServing();
}

TEST_F(NetRobustTest, IdleConnectionsCostNoThreads) {
  expectServing();
  int before = threadCount();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");  // h2c, then silence
  }
  expectServing();
  EXPECT_LE(threadCount(), before);  // a grpc++ thread may still carry the program name when counted first
}

// Without any read or idle timeout (as on the RPC front) a connection that never completes its
// TLS handshake, or never says which protocol it speaks, is still dropped.
TEST(NetRobustLimits, StalledHandshakesAreDroppedWithoutOtherTimeouts) {
  ServerSettings s;
  s.handshakeTimeout = 300ms;
  for (bool tls : {false, true}) {
    std::optional<TlsFiles> files;
    if (tls) files = testkit::makeTestCertificate(testkit::makeTempDir());
    Server server(s, [](RequestPtr, ResponsePtr res) { res->send(200, "", ""); });
    ASSERT_FALSE(server.start("127.0.0.1", 0, files));
    RawClient silent(server.port());
    RawClient partial(server.port());
    partial.send(tls ? std::string("\x16\x03\x01\x00\x80", 5) : std::string("PRI * HT"));
    EXPECT_TRUE(silent.waitClosed(10s)) << tls;
    EXPECT_TRUE(partial.waitClosed(10s)) << tls;
    server.stop(1s);
  }
}

// Five connections, each with as many calls as one connection may carry at once.
TEST(NetRobustLimits, WaitingCallsCostNoThreads) {
  testkit::EchoService echo;
  ServerSettings settings;
  Server server(settings, echo.server()->nativeHandler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  constexpr int kConnections = 5;
  std::vector<std::unique_ptr<vyrtest::Echo::Stub>> stubs;
  for (int i = 0; i < kConnections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    stubs.push_back(vyrtest::Echo::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials(), args)));
  }
  const int kCalls = kConnections * static_cast<int>(settings.maxConcurrentStreams);
  struct Pending {
    grpc::ClientContext ctx;
    vyrtest::EchoRequest req;
    vyrtest::EchoReply reply;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  std::atomic<int> done{0};
  int before = threadCount();
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Pending>());
    auto& p = *calls.back();
    p.ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    stubs[i % kConnections]->async()->Wait(&p.ctx, &p.req, &p.reply, [&done](grpc::Status) { ++done; });
  }
  for (int i = 0; i < 1000 && echo.waitingCalls() < kCalls; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo.waitingCalls(), kCalls);
  EXPECT_LE(threadCount(), before);  // a grpc++ thread may still carry the program name when counted first
  for (auto& c : calls) c->ctx.TryCancel();
  EXPECT_TRUE(echo.waitCancelled(kCalls, 10s));
  for (int i = 0; i < 1000 && done < kCalls; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, kCalls);
  server.stop(1s);
}

}  // namespace
}  // namespace vyr::net
