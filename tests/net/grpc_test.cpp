// Native gRPC on our layer, called by the grpc++ client over h2c and over TLS (ALPN h2).
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <future>
#include <sstream>

#include "echo.grpc.pb.h"
#include "testkit.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;

// Returns the whole file as one string. Here it loads the test certificate's PEM so the client can
// use it as its root.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Test parameter: `name` labels the instantiated tests, and `tls` picks whether SetUp serves over
// TLS or over plain h2c.
struct Mode {
  const char* name;
  bool tls;
};
// gtest calls this to print a parameter in failure messages, so the mode's name appears instead of
// raw bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// Every TEST_P below runs twice, once for each Mode in INSTANTIATE_TEST_SUITE_P. Each run uses a
// fresh server, channel and stub.
class NetGrpcTest : public ::testing::TestWithParam<Mode> {
 protected:
  // Port 0 asks for an ephemeral port, read back through port(). start returns an error value, so
  // a false result means success.
  void SetUp() override {
    std::optional<TlsFiles> tls;
    if (GetParam().tls) tls = testkit::makeTestCertificate(testkit::makeTempDir());
    server_ = std::make_unique<Server>(ServerSettings{}, echo_.server()->nativeHandler());
    ASSERT_FALSE(server_->start("127.0.0.1", 0, tls));
    // The client dials the host name "localhost" rather than the address the server is bound to.
    std::string target = "localhost:" + std::to_string(server_->port());
    if (tls) {
      grpc::SslCredentialsOptions opts;
      // The self-made certificate is its own trust root, so the grpc++ client accepts the server's
      // chain.
      opts.pem_root_certs = readFile(tls->certPath);
      channel_ = grpc::CreateChannel(target, grpc::SslCredentials(opts));
    } else {
      channel_ = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    }
    stub_ = vyrtest::Echo::NewStub(channel_);
  }
  // The stub and channel are released before the server stops. stop then waits at most one second
  // for work still in progress.
  void TearDown() override {
    stub_.reset();
    channel_.reset();
    server_->stop(1s);
  }

  // Every call gets a deadline, so a server that never answers fails the test instead of hanging
  // it. The default is 10 s.
  static void deadline(grpc::ClientContext& ctx, std::chrono::milliseconds d = 10s) {
    ctx.set_deadline(std::chrono::system_clock::now() + d);
  }

  // The service's server() registry supplies the handler for SetUp, and the tests read call
  // bookkeeping back from it.
  testkit::EchoService echo_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vyrtest::Echo::Stub> stub_;
};

TEST_P(NetGrpcTest, UnaryCallReturnsTheHandlersMessage) {
  // The test expects the reply's blob to be exactly `count` bytes: none, a few, and 200000.
  for (int count : {0, 3, 200000}) {  // the last reply spans many DATA frames
    grpc::ClientContext ctx;
    deadline(ctx);
    vyrtest::EchoRequest req;
    req.set_text("hello");
    req.set_count(count);
    vyrtest::EchoReply reply;
    auto status = stub_->Say(&ctx, req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.text(), "hello");
    EXPECT_EQ(reply.blob().size(), static_cast<std::size_t>(count));
  }
}

TEST_P(NetGrpcTest, StatusAndMessageOfTheHandlerReachTheClient) {
  struct Case {
    const char* text;
    grpc::StatusCode code;
    std::string message;
  };
  // Both cases expect the same code. The second one checks that '%' and non-ASCII text come
  // through gRPC's percent-encoded grpc-message unchanged.
  for (const Case& c : {Case{"boom", grpc::StatusCode::UNKNOWN, "echo failed: boom"},
                        Case{"50% über", grpc::StatusCode::UNKNOWN, "echo failed: 50% über"}}) {
    grpc::ClientContext ctx;
    deadline(ctx);
    vyrtest::EchoRequest req;
    req.set_text(c.text);
    vyrtest::EchoReply reply;
    auto status = stub_->Fail(&ctx, req, &reply);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST_P(NetGrpcTest, UnregisteredMethodIsUnimplemented) {
  grpc::ClientContext ctx;
  deadline(ctx);
  vyrtest::EchoReply reply;
  // The method is absent from the registry. The server answers with its own status and the full
  // method path.
  auto status = stub_->Missing(&ctx, vyrtest::EchoRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "unknown method /vyrtest.Echo/Missing");
}

TEST_P(NetGrpcTest, HandlerThatWaitsRunsIntoTheDeadline) {
  vyrtest::EchoReply reply;
  {
    // Warming up here means the 1500 ms deadline below is spent only inside the Wait handler.
    grpc::ClientContext warm;  // connection and handshake done before the deadline starts
    deadline(warm);
    ASSERT_TRUE(stub_->Say(&warm, vyrtest::EchoRequest(), &reply).ok());
  }
  grpc::ClientContext ctx;
  deadline(ctx, 1500ms);
  auto status = stub_->Wait(&ctx, vyrtest::EchoRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The handler's call sees the cancellation.
  EXPECT_TRUE(echo_.waitCancelled(1, 10s));
  EXPECT_EQ(echo_.waitingCalls(), 1);
}

TEST_P(NetGrpcTest, ServerStreamingDeliversEveryMessageInOrder) {
  grpc::ClientContext ctx;
  deadline(ctx);
  vyrtest::EchoRequest req;
  req.set_text("n");
  // The server streams 50 replies, so the index must run 0..49 with no gap or reordering.
  req.set_count(50);
  auto reader = stub_->Count(&ctx, req);
  vyrtest::EchoReply reply;
  int i = 0;
  while (reader->Read(&reply)) {
    EXPECT_EQ(reply.index(), i++);
    EXPECT_EQ(reply.text(), "n");
  }
  EXPECT_EQ(i, 50);
  auto status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_P(NetGrpcTest, ClientCancellingAStreamCancelsTheCall) {
  grpc::ClientContext ctx;
  deadline(ctx);
  vyrtest::EchoRequest req;
  // The test relies on a count of -1 yielding at least five replies, enough to still be mid-stream
  // when it cancels.
  req.set_count(-1);
  auto reader = stub_->Count(&ctx, req);
  vyrtest::EchoReply reply;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader->Read(&reply));
  ctx.TryCancel();  // RST_STREAM mid-response
  // Reads are drained until they fail, so Finish reports the final status rather than blocking on
  // unread messages.
  while (reader->Read(&reply)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(echo_.waitCancelled(1, 10s));
  // The connection keeps serving.
  grpc::ClientContext ctx2;
  deadline(ctx2);
  EXPECT_TRUE(stub_->Say(&ctx2, vyrtest::EchoRequest(), &reply).ok());
}

TEST_P(NetGrpcTest, GzipCompressedRequestIsAccepted) {
  grpc::ClientContext ctx;
  deadline(ctx);
  ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  vyrtest::EchoRequest req;
  // 100000 identical bytes compress far below their size, so gzip is actually applied on the wire.
  req.set_text(std::string(100000, 'z'));  // big enough that the client really compresses it
  vyrtest::EchoReply reply;
  auto status = stub_->Say(&ctx, req, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.text(), req.text());
}

TEST_P(NetGrpcTest, MessageOverFourMebibytesIsResourceExhausted) {
  // Messages are made before the deadlines start, which leave room for 4 MiB under
  // ThreadSanitizer on a loaded machine.
  vyrtest::EchoRequest over, under;
  // One byte over 4 MiB. The second message leaves room for the field's tag and length prefix:
  // 4194288 blob bytes plus a 1-byte tag plus a 3-byte varint is 4194292, under 4194304.
  over.set_blob(std::string((4 << 20) + 1, 'x'));
  under.set_blob(std::string((4 << 20) - 16, 'x'));
  vyrtest::EchoReply reply;
  grpc::ClientContext ctx;
  deadline(ctx, 60s);
  auto status = stub_->Say(&ctx, over, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  // A message just under the limit passes.
  grpc::ClientContext ctx2;
  deadline(ctx2, 60s);
  auto passed = stub_->Say(&ctx2, under, &reply);
  EXPECT_TRUE(passed.ok()) << passed.error_message();
}

// Eight threads share one stub and channel, and each makes 25 calls. Only replies that echo their
// own distinct text count, so 200 means no call got another's answer.
TEST_P(NetGrpcTest, ManyConcurrentCallsOnOneChannel) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        grpc::ClientContext ctx;
        deadline(ctx);
        vyrtest::EchoRequest req;
        req.set_text("t" + std::to_string(t) + "-" + std::to_string(i));
        vyrtest::EchoReply reply;
        if (stub_->Say(&ctx, req, &reply).ok() && reply.text() == req.text()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 200);
}

// The lambda turns each Mode's name into the test-name suffix, for example
// Transports/NetGrpcTest.UnaryCallReturnsTheHandlersMessage/tls.
INSTANTIATE_TEST_SUITE_P(Transports, NetGrpcTest, ::testing::Values(Mode{"h2c", false}, Mode{"tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Native gRPC under a path prefix, reached with the generic stub.
TEST(NetGrpcRouterTest, NativeCallsUnderPrefixes) {
  testkit::EchoService echo;
  // The empty list passed to the router means no origin restriction.
  GrpcRouter router(echo.server(), {});
  router.addNative("/rpc/");
  router.addWeb("/wrpc/");
  Server server({}, router.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()),
                                     grpc::InsecureChannelCredentials());
  // A generic stub sends raw bytes to any path, which lets the test put prefixes in front of the
  // method name.
  grpc::GenericStub stub(channel);
  vyrtest::EchoRequest req;
  req.set_text("routed");
  std::string bytes = req.SerializeAsString();
  // The test expects native gRPC to work under the web prefix as well as under the native one. A
  // bare method path must fail.
  for (const char* path : {"/rpc/vyrtest.Echo/Say", "/wrpc/vyrtest.Echo/Say", "/vyrtest.Echo/Say"}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1), response;
    // UnaryCall completes through a callback, and the promise turns that into a blocking wait.
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status s) { done.set_value(s); });
    auto status = done.get_future().get();
    if (std::string(path) == "/vyrtest.Echo/Say") {
      EXPECT_FALSE(status.ok());  // 404: outside both prefixes
      continue;
    }
    ASSERT_TRUE(status.ok()) << path << ": " << status.error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(response.Dump(&slices).ok());
    std::string out;
    // A ByteBuffer may hold several slices. They are joined in order before parsing.
    for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    vyrtest::EchoReply reply;
    ASSERT_TRUE(reply.ParseFromString(out));
    EXPECT_EQ(reply.text(), "routed");
  }
  server.stop(1s);
}

}  // namespace
}  // namespace vyr::net

namespace vyr::net {
namespace {

// A producer that paces itself with writeReady/onWriteReady holds only a window of data for
// a client that reads slowly, and everything still arrives in order.
class Flood : public std::enable_shared_from_this<Flood> {
 public:
  // 256 messages of 64 KiB is 16 MiB in total, far more than the write window.
  static constexpr int kMessages = 256;
  static constexpr std::size_t kSize = 64 << 10;

  explicit Flood(GrpcCallPtr call) : call_(std::move(call)) {}
  // Writes until writeReady reports a full window. It then registers itself to resume and returns,
  // so a blocked producer holds no thread. The next_ counter carries progress across resumptions.
  void run() {
    while (next_ < kMessages) {
      // A cancelled call ends the loop without finish. The pending callback is simply never
      // registered again.
      if (call_->cancelled()) return;
      if (!call_->writeReady()) {
        // The captured shared_ptr keeps the Flood alive until the callback runs. Nothing else owns
        // it after the handler returns.
        call_->onWriteReady([self = shared_from_this()] { self->run(); });
        return;
      }
      vyrtest::EchoReply r;
      r.set_index(next_++);
      r.set_blob(std::string(kSize, 'f'));
      call_->write(r.SerializeAsString());
      // Records the largest queuedBytes seen right after a write, which the test compares with the
      // window.
      maxQueued = std::max(maxQueued.load(), call_->queuedBytes());
    }
    // Reached only after all kMessages writes, so the stream always ends with an OK status.
    call_->finish();
  }
  // A static, so the test can read it after the Flood objects are gone. It is shared by every
  // Flood in the process.
  static inline std::atomic<std::size_t> maxQueued{0};

 private:
  GrpcCallPtr call_;
  int next_ = 0;
};

TEST(NetGrpcFlow, SlowReaderHoldsUpOnlyAWindow) {
  auto registry = std::make_shared<GrpcServer>();
  registry->addServerStreaming("/vyrtest.Echo/Count", [](const GrpcCallPtr& call, std::string) {
    std::make_shared<Flood>(call)->run();
  });
  Server server({}, registry->nativeHandler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  grpc::ChannelArguments args;
  // -1 removes the client's receive-size limit.
  args.SetMaxReceiveMessageSize(-1);
  auto stub = vyrtest::Echo::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto reader = stub->Count(&ctx, vyrtest::EchoRequest());
  vyrtest::EchoReply reply;
  int i = 0;
  while (reader->Read(&reply)) {
    ASSERT_EQ(reply.index(), i++);
    // Only the first 63 reads are slowed. The producer must stall during this stretch, and the
    // rest of the stream then runs at full speed.
    if (i < 64) std::this_thread::sleep_for(5ms);  // a slow start: the producer must wait
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(i, Flood::kMessages);
  // Without pacing all 16 MiB would have been queued at once.
  EXPECT_LT(Flood::maxQueued.load(), kGrpcWriteWindow + Flood::kSize + 64);
  server.stop(1s);
}

TEST(NetGrpcDropped, CallDroppedWithoutAnswerEndsWithInternal) {
  auto registry = std::make_shared<GrpcServer>();
  // The handler returns without replying or keeping the call. The server must notice the dropped
  // call and end it with INTERNAL.
  registry->addUnary("/vyrtest.Echo/Say", [](const GrpcCallPtr&, std::string) {});  // keeps nothing
  Server server({}, registry->nativeHandler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  auto stub = vyrtest::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  vyrtest::EchoReply reply;
  auto status = stub->Say(&ctx, vyrtest::EchoRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "the call was dropped without an answer");
  server.stop(1s);
}

// stop() on HTTP/2: a GOAWAY, the call in progress still gets its answer, then the close.
TEST(NetGrpcShutdown, StopLetsTheCallInProgressFinish) {
  auto registry = std::make_shared<GrpcServer>();
  std::mutex mu;
  GrpcCallPtr held;
  // The handler only stores the call under the mutex. The reply is sent later by the test thread.
  registry->addUnary("/vyrtest.Echo/Say", [&](const GrpcCallPtr& call, std::string) {
    std::lock_guard lock(mu);
    held = call;
  });
  Server server({}, registry->nativeHandler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  auto stub = vyrtest::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  vyrtest::EchoRequest req;
  vyrtest::EchoReply reply;
  std::promise<grpc::Status> done;
  stub->async()->Say(&ctx, &req, &reply, [&done](grpc::Status s) { done.set_value(s); });
  // Polls for up to 1000 × 10 ms until the handler has stored the call.
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lock(mu);
    if (held) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held);
  std::atomic<bool> answered{false};
  // True when stop() drained in time and returned only after the answer.
  std::future<bool> stopped = std::async(std::launch::async, [&] { return server.stop(20s) && answered; });
  // stop() has begun once the listener takes no new connections; the call is still in progress.
  ASSERT_TRUE(testkit::waitListenerClosed(server.port(), 10s));
  vyrtest::EchoReply answer;
  answer.set_text("late but whole");
  answered = true;
  // The answer must still reach the client over the stopping connection, and the client must see
  // OK with the full text.
  held->reply(answer.SerializeAsString());
  EXPECT_TRUE(stopped.get());
  auto status = done.get_future().get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.text(), "late but whole");
}

}  // namespace
}  // namespace vyr::net
