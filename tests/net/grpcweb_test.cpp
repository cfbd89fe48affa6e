// gRPC-web over HTTP/1.1 through the router, checked byte by byte with a raw client,
// CORS preflights, and the same calls through curl over TLS (ALPN http/1.1 and h2).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "echo.pb.h"
#include "net/grpc_frame.h"
#include "testkit.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using testkit::RawClient;

// EchoRequest{text: "hi"} and EchoReply{text: "hi"} have the same four bytes.
const std::string kHi("\x0a\x02hi", 4);
// A gRPC data frame: flag byte 0, a four-byte big-endian length of 4, then the message.
const std::string kHiFrame = std::string("\x00\x00\x00\x00\x04", 5) + kHi;
// A gRPC-web trailer frame: flag byte 0x80, then length 15, which is the size of
// "grpc-status:0\r\n".
const std::string kOkTrailer = std::string("\x80\x00\x00\x00\x0f", 5) + "grpc-status:0\r\n";

// Each test calls start itself, so it can choose the allowed origins and TLS. TearDown copes with
// a test that never started.
class NetGrpcWebTest : public ::testing::Test {
 protected:
  // Native calls go under /rpc/ and gRPC-web under /wrpc/. The router only needs to live long
  // enough to build the handler.
  void start(std::vector<std::string> origins, std::optional<TlsFiles> tls = {}) {
    GrpcRouter router(echo_.server(), std::move(origins));
    router.addNative("/rpc/");
    router.addWeb("/wrpc/");
    server_ = std::make_unique<Server>(ServerSettings{}, router.handler());
    ASSERT_FALSE(server_->start("127.0.0.1", 0, tls));
  }
  void TearDown() override {
    if (server_) server_->stop(1s);
  }

  // Sends one gRPC-web POST on a new raw connection. It returns nullopt if sending fails,
  // otherwise whatever readResponse yields.
  std::optional<testkit::HttpReply> post(const std::string& path, const std::string& type,
                                         const std::string& body, Headers extra = {}) {
    extra.push_back({"content-type", type});
    extra.push_back({"x-grpc-web", "1"});
    // Made before connecting: the server waits 10 s for a new connection's first bytes.
    const std::string request = testkit::httpRequest("POST", path, extra, body);
    RawClient c(server_->port());
    if (!c.send(request)) return std::nullopt;
    return c.readResponse();
  }

  // A CORS preflight as a browser would send it, on a new connection. The default requested
  // headers include x-grpc-web.
  std::optional<testkit::HttpReply> preflight(const std::string& path, const std::string& origin,
                                              const std::string& requested = "x-grpc-web,content-type") {
    RawClient c(server_->port());
    c.send(testkit::httpRequest("OPTIONS", path,
                                {{"origin", origin},
                                 {"access-control-request-method", "POST"},
                                 {"access-control-request-headers", requested},
                                 // What a browser asks when a public page calls this machine.
                                 {"access-control-request-private-network", "true"}},
                                ""));
    return c.readResponse();
  }

  testkit::EchoService echo_;
  std::unique_ptr<Server> server_;
};

TEST_F(NetGrpcWebTest, BinaryUnaryCallBytes) {
  start({});
  // The bare and the +proto content types are both accepted. The answer always names +proto.
  for (const char* type : {"application/grpc-web", "application/grpc-web+proto"}) {
    auto r = post("/wrpc/vyrtest.Echo/Say", type, kHiFrame);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(*r->header("content-type"), "application/grpc-web+proto");
    EXPECT_EQ(r->body, kHiFrame + kOkTrailer);
  }
}

TEST_F(NetGrpcWebTest, TextUnaryCallBytes) {
  start({});
  auto r = post("/wrpc/vyrtest.Echo/Say", "application/grpc-web-text", "AAAAAAQKAmhp");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(*r->header("content-type"), "application/grpc-web-text+proto");
  // Each frame is its own padded base64 piece.
  EXPECT_EQ(r->body, "AAAAAAQKAmhp" "gAAAAA9ncnBjLXN0YXR1czowDQo=");
}

// The size limit applies to the decoded message: base64 makes a legal message a third longer.
TEST_F(NetGrpcWebTest, TextBodiesAreLimitedByTheirDecodedMessage) {
  // The first case's base64 body is over 4 MiB yet must pass. The second is 16 bytes under
  // kGrpcMaxReceiveBytes and also passes. The third is 16 over and must get status 8,
  // RESOURCE_EXHAUSTED.
  start({});
  struct Case {
    std::size_t blob;
    std::string status;
  };
  for (const Case& c : {Case{3 << 20, "0"}, Case{kGrpcMaxReceiveBytes - 16, "0"},
                        Case{kGrpcMaxReceiveBytes + 16, "8"}}) {
    vyrtest::EchoRequest req;
    req.set_text("big");
    req.set_blob(std::string(c.blob, 'x'));
    auto r = post("/wrpc/vyrtest.Echo/Say", "application/grpc-web-text", base64Encode(grpcFrame(req.SerializeAsString())));
    ASSERT_TRUE(r) << c.blob;
    EXPECT_EQ(r->status, 200);
    auto body = base64Decode(r->body);
    ASSERT_TRUE(body) << c.blob;
    // The trailer's status is searched for, not compared whole, because a failure adds a
    // grpc-message line.
    EXPECT_NE(body->find("grpc-status:" + c.status + "\r\n"), std::string::npos) << c.blob << " " << *body;
  }
}

// Eight digits of hours is a legal timeout; it must not wrap into one that has already passed.
TEST_F(NetGrpcWebTest, HugeTimeoutsMeanNoHurry) {
  start({});
  // Every case must still answer normally, proving none of these values is read as an expired
  // deadline.
  for (const char* timeout : {"99999999H", "99999999M", "99999999S", "2562048H"}) {
    auto r = post("/wrpc/vyrtest.Echo/Say", "application/grpc-web+proto", kHiFrame, {{"grpc-timeout", timeout}});
    ASSERT_TRUE(r) << timeout;
    EXPECT_EQ(r->body, kHiFrame + kOkTrailer) << timeout;
  }
}

TEST_F(NetGrpcWebTest, ErrorsTravelInTheTrailerFrame) {
  start({});
  struct Case {
    std::string path;
    std::string trailer;
  };
  for (const Case& c :
       {Case{"/wrpc/vyrtest.Echo/Fail", "grpc-status:2\r\ngrpc-message:echo failed: hi\r\n"},
        Case{"/wrpc/vyrtest.Echo/Missing", "grpc-status:12\r\ngrpc-message:unknown method /vyrtest.Echo/Missing\r\n"}}) {
    auto r = post(c.path, "application/grpc-web+proto", kHiFrame);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The trailer length fits in the last header byte because each trailer here is shorter than
    // 256 bytes.
    std::string expected = std::string("\x80\x00\x00\x00", 4) + static_cast<char>(c.trailer.size()) + c.trailer;
    EXPECT_EQ(r->body, expected);
  }
}

TEST_F(NetGrpcWebTest, ServerStreamingFramesThenTrailer) {
  start({});
  std::string req("\x0a\x01s\x10\x03", 5);  // text "s", count 3
  auto r = post("/wrpc/vyrtest.Echo/Count", "application/grpc-web+proto", std::string("\x00\x00\x00\x00\x05", 5) + req);
  ASSERT_TRUE(r);
  std::string expected;
  // Index 0 is the proto3 default, so its field is left out and this message is three bytes
  // shorter than the others.
  expected += std::string("\x00\x00\x00\x00\x03\x0a\x01s", 8);          // index 0 is not written
  expected += std::string("\x00\x00\x00\x00\x05\x0a\x01s\x10\x01", 10);
  expected += std::string("\x00\x00\x00\x00\x05\x0a\x01s\x10\x02", 10);
  EXPECT_EQ(r->body, expected + kOkTrailer);
}

TEST_F(NetGrpcWebTest, MalformedBodiesAreGrpcErrors) {
  start({});
  struct Case {
    std::string type, body, status;
  };
  // Case one declares nine bytes but carries two, so the frame is truncated and gets 13. Case two
  // is not valid base64 and gets 13. Case three's header declares 0x00400001 bytes, one over 4
  // MiB, and gets 8 before any payload.
  for (const Case& c : {Case{"application/grpc-web+proto", std::string("\x00\x00\x00\x00\x09", 5) + "ab", "13"},
                        Case{"application/grpc-web-text", "not*base64", "13"},
                        Case{"application/grpc-web+proto", std::string("\x00\x00\x40\x00\x01", 5), "8"}}) {
    auto r = post("/wrpc/vyrtest.Echo/Say", c.type, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::string body = r->body;
    if (c.type.find("text") != std::string::npos) {
      auto decoded = base64Decode(body);
      ASSERT_TRUE(decoded);
      body = *decoded;
    }
    ASSERT_GE(body.size(), 5u);
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x80);
    // Skips the five-byte frame header. "grpc-status:" is 12 characters, followed by the code.
    EXPECT_EQ(body.substr(5, 12 + c.status.size()), "grpc-status:" + c.status) << body;
  }
}

TEST_F(NetGrpcWebTest, MessageOverFourMebibytesIsResourceExhausted) {
  start({});
  for (const char* type : {"application/grpc-web+proto", "application/grpc-web-text"}) {
    // Over the listener's body limit as well: the answer comes before the body is read in full.
    std::string big = grpcFrame(std::string((5 << 20), 'x'));
    if (std::string(type).find("text") != std::string::npos) big = base64Encode(big);
    auto r = post("/wrpc/vyrtest.Echo/Say", type, big);
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(r->status, 200);
    std::string body = r->body;
    if (std::string(type).find("text") != std::string::npos) body = base64Decode(body).value_or("");
    // 14 characters is "grpc-status:8" plus the carriage return, which makes sure the code is 8
    // and not, say, 80.
    EXPECT_EQ(body.substr(5, 14), "grpc-status:8\r") << type;
  }
  // Just over 4 MiB but within the listener's limit: refused by the framing.
  auto r = post("/wrpc/vyrtest.Echo/Say", "application/grpc-web+proto", grpcFrame(std::string((4 << 20) + 1, 'x')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(5, 14), "grpc-status:8\r");
}

// The listed origin differs from the request's only in letter case. The answer echoes the origin
// exactly as the request sent it.
TEST_F(NetGrpcWebTest, PreflightAcceptsListedOriginInOtherLetterCase) {
  start({"https://Viewer.Example.com"});
  auto ok = preflight("/wrpc/vyrtest.Echo/Say", "https://viewer.example.COM");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  ASSERT_TRUE(ok->header("access-control-allow-origin"));
  EXPECT_EQ(*ok->header("access-control-allow-origin"), "https://viewer.example.COM");
  EXPECT_EQ(*ok->header("access-control-allow-headers"), "x-grpc-web,content-type");
  EXPECT_EQ(*ok->header("access-control-allow-methods"), "POST");
  // A listed origin may send credentials; the private network is never allowed.
  ASSERT_TRUE(ok->header("access-control-allow-credentials"));
  EXPECT_EQ(*ok->header("access-control-allow-credentials"), "true");
  EXPECT_FALSE(ok->header("access-control-allow-private-network"));
  // Any path under the web prefix, registered or not.
  auto other = preflight("/wrpc/nothing.Here/At", "https://VIEWER.example.com");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 204);
}

TEST_F(NetGrpcWebTest, PreflightRefusesOtherOrigins) {
  start({"https://viewer.example.com"});
  // An exact match is required: a longer host with the listed one as its prefix is refused, and so
  // is the "null" origin.
  for (const char* origin : {"https://evil.example.com", "https://viewer.example.com.evil", "null"}) {
    auto r = preflight("/wrpc/vyrtest.Echo/Say", origin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << origin;
    EXPECT_FALSE(r->header("access-control-allow-origin")) << origin;
  }
}

TEST_F(NetGrpcWebTest, EmptyOriginListAcceptsEveryOrigin) {
  start({});
  for (const char* origin : {"https://a.example", "http://localhost:3000"}) {
    // The requested headers come in mixed case and another order, and must still be accepted.
    auto r = preflight("/wrpc/vyrtest.Echo/Say", origin, "Content-Type, X-Grpc-Web");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(*r->header("access-control-allow-origin"), origin);
    // Any page may call, but not with the browser's credentials, nor into the private network.
    EXPECT_FALSE(r->header("access-control-allow-credentials")) << origin;
    EXPECT_FALSE(r->header("access-control-allow-private-network")) << origin;
  }
  auto call = post("/wrpc/vyrtest.Echo/Say", "application/grpc-web+proto", kHiFrame, {{"origin", "https://a.example"}});
  ASSERT_TRUE(call);
  EXPECT_EQ(*call->header("access-control-allow-origin"), "https://a.example");
  EXPECT_FALSE(call->header("access-control-allow-credentials"));
}

TEST_F(NetGrpcWebTest, OptionsWithoutGrpcWebHeaderIsNoPreflight) {
  start({});
  // Only content-type is requested, without x-grpc-web, so the router must not answer this OPTIONS
  // as a preflight.
  auto r = preflight("/wrpc/vyrtest.Echo/Say", "https://a.example", "content-type");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 204);
  EXPECT_FALSE(r->header("access-control-allow-origin"));
}

TEST_F(NetGrpcWebTest, AnswersExposeGrpcStatusToAllowedOrigins) {
  start({"https://viewer.example.com"});
  auto r = post("/wrpc/vyrtest.Echo/Say", "application/grpc-web+proto", kHiFrame,
                {{"origin", "https://viewer.example.com"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->header("access-control-allow-origin"), "https://viewer.example.com");
  std::string exposed = *r->header("access-control-expose-headers");
  EXPECT_NE(exposed.find("grpc-status"), std::string::npos);
  EXPECT_NE(exposed.find("grpc-message"), std::string::npos);
  // A call from an unlisted origin is still answered, but without CORS headers.
  auto refused = post("/wrpc/vyrtest.Echo/Say", "application/grpc-web+proto", kHiFrame,
                      {{"origin", "https://evil.example.com"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->header("access-control-allow-origin"));
}

TEST_F(NetGrpcWebTest, OtherPathsAre404) {
  start({});
  for (const char* method : {"GET", "POST"}) {
    RawClient c(server_->port());
    c.send(testkit::httpRequest(method, "/other", {}, ""));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << method;
  }
  auto r = post("/other", "application/grpc-web+proto", kHiFrame);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// An outer handler hands a value to the method through Request::context.
TEST(NetGrpcWebContext, OuterHandlerPassesContextToTheMethod) {
  auto registry = std::make_shared<GrpcServer>();
  registry->addUnary("/vyrtest.Echo/Say", [](const GrpcCallPtr& call, std::string) {
    const auto* who = std::any_cast<std::string>(&call->request().context);
    // An empty context or a non-string one gives "no caller". Code Unknown appears in the trailer
    // as grpc-status 2.
    call->finish({GrpcCode::Unknown, who ? "caller " + *who : "no caller"});
  });
  GrpcRouter router(registry, {});
  router.addWeb("/wrpc/");
  Server server({}, [inner = router.handler()](RequestPtr req, ResponsePtr res) {
    // rfind at position 0 is a case-sensitive prefix test, so "bearer abc" sets no context.
    // substr(7) drops the seven characters of "Bearer ".
    if (const std::string* auth = req->header("authorization"); auth && auth->rfind("Bearer ", 0) == 0) {
      req->context = auth->substr(7);
    }
    inner(std::move(req), std::move(res));
  });
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  for (auto [auth, message] : {std::pair{"Bearer abc", "caller abc"}, std::pair{"bearer abc", "no caller"}}) {
    RawClient c(server.port());
    c.send(testkit::httpRequest("POST", "/wrpc/vyrtest.Echo/Say",
                                {{"content-type", "application/grpc-web"}, {"authorization", auth}}, kHiFrame));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    std::string trailer = std::string("grpc-status:2\r\ngrpc-message:") + message + "\r\n";
    EXPECT_EQ(r->body, std::string("\x80\x00\x00\x00", 4) + static_cast<char>(trailer.size()) + trailer);
  }
  server.stop(1s);
}

// curl is an independent client for the TLS paths: ALPN http/1.1 and h2.
std::string runCurl(const std::string& args, const std::string& outFile) {
  // -s silences progress, -k accepts the self-made certificate, and -o puts the body in outFile.
  // -w prints only the status code and HTTP version, which is all this returns; the result is
  // empty if curl cannot be started.
  std::string cmd = "curl -sk -o " + outFile + " -w '%{http_code} %{http_version}' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256];
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST_F(NetGrpcWebTest, TlsServesGrpcWebOverHttp1AndHttp2) {
  if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  std::string dir = testkit::makeTempDir();
  start({}, testkit::makeTestCertificate(dir));
  // The request frame goes to a file so curl can send it byte for byte with --data-binary.
  std::ofstream(dir + "/req.bin", std::ios::binary) << kHiFrame;
  std::string url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/wrpc/vyrtest.Echo/Say";
  // ALPN http/1.1, no ALPN at all (HTTP/1.1 too), and ALPN h2.
  for (auto [flag, version] : {std::pair{"--http1.1", "1.1"}, std::pair{"--http1.1 --no-alpn", "1.1"},
                               std::pair{"--http2", "2"}}) {
    std::string out = dir + "/out.bin";
    std::string status = runCurl(std::string(flag) + " -H 'content-type: application/grpc-web+proto' --data-binary @" +
                                     dir + "/req.bin " + url,
                                 out);
    // The reported version proves which protocol ALPN chose, or that HTTP/1.1 was used with no
    // ALPN at all.
    EXPECT_EQ(status, std::string("200 ") + version);
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), kHiFrame + kOkTrailer) << flag;
  }
}

TEST_F(NetGrpcWebTest, PlainListenerSpeaksH2cToPriorKnowledge) {
  if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  start({});
  std::string dir = testkit::makeTempDir();
  std::ofstream(dir + "/req.bin", std::ios::binary) << kHiFrame;
  std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/wrpc/vyrtest.Echo/Say";
  // A plain listener must accept an HTTP/2 preface sent without any upgrade, here carrying a
  // gRPC-web-text body.
  std::string status = runCurl("--http2-prior-knowledge -H 'content-type: application/grpc-web-text' --data-binary AAAAAAQKAmhp " + url,
                               dir + "/out.txt");
  EXPECT_EQ(status, "200 2");
  std::ifstream in(dir + "/out.txt");
  std::string body;
  // The text answer is a single line of base64, so reading one line gets the whole body.
  std::getline(in, body);
  EXPECT_EQ(body, "AAAAAAQKAmhpgAAAAA9ncnBjLXN0YXR1czowDQo=");
}

}  // namespace
}  // namespace vyr::net
