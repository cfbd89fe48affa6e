// The listener over HTTP/1.1 with a raw client: whole and streamed answers, trailers,
// answers finished later from another thread, keep-alive and graceful shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/service_process.h"
#include "testkit.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using testkit::RawClient;

// /hello: whole answer; /stream: three chunks and a trailer; /later: answered from a thread
// after /release is called; anything else echoes method, path and body.
class NetHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(settings_, [this](RequestPtr req, ResponsePtr res) {
      if (req->path == "/hello") return res->send(200, "text/plain", "hello\n");
      if (req->path == "/stream") {
        res->addHeader("content-type", "text/plain");
        for (auto part : {"one,", "two,", "three"}) res->write(part);
        return res->finish({{"x-checksum", "42"}});
      }
      if (req->path == "/later") {
        std::lock_guard lock(mu_);
        later_.push_back(res);
        return;
      }
      if (req->path == "/release") {
        std::vector<ResponsePtr> all;
        {
          std::lock_guard lock(mu_);
          all.swap(later_);
        }
        threads_.emplace_back([all] {
          for (auto& r : all) r->send(200, "text/plain", "late answer");
        });
        return res->send(200, "text/plain", std::to_string(all.size()));
      }
      res->send(200, "text/plain", req->method + " " + req->target + " " + req->body);
    });
    ASSERT_FALSE(server_->start("127.0.0.1", 0));
    port_ = server_->port();
  }
  void TearDown() override {
    server_->stop(1s);
    for (auto& t : threads_) t.join();
  }

  ServerSettings settings_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<ResponsePtr> later_;
  std::vector<std::thread> threads_;
};

TEST_F(NetHttpTest, WholeAnswerCarriesContentLength) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello\n");
  ASSERT_TRUE(r->header("content-length"));
  EXPECT_EQ(*r->header("content-length"), "6");
  EXPECT_EQ(*r->header("content-type"), "text/plain");
}

TEST_F(NetHttpTest, StreamedAnswerIsChunkedWithTrailers) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->header("transfer-encoding"), "chunked");
  EXPECT_EQ(r->body, "one,two,three");
  ASSERT_EQ(r->trailers.size(), 1u);
  EXPECT_EQ(r->trailers[0].name, "x-checksum");
  EXPECT_EQ(r->trailers[0].value, "42");
}

TEST_F(NetHttpTest, KeepAliveServesPipelinedRequestsInOrder) {
  RawClient c(port_);
  ASSERT_TRUE(c.send(testkit::httpRequest("POST", "/a?q=1", {}, "first") +
                     testkit::httpRequest("POST", "/b", {}, "second")));
  auto r1 = c.readResponse();
  auto r2 = c.readResponse();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "POST /a?q=1 first");
  EXPECT_EQ(r2->body, "POST /b second");
}

TEST_F(NetHttpTest, HeadAnswerHasNoBody) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all = c.readAll(5s);
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
  EXPECT_NE(all.find("content-length: 6\r\n"), std::string::npos) << all;
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all.find("\r\n\r\n"), all.size() - 4) << all;
}

TEST_F(NetHttpTest, AnswerFinishedLaterFromAnotherThread) {
  RawClient waiting1(port_), waiting2(port_);
  ASSERT_TRUE(waiting1.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waiting2.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Other clients are served while those two wait.
  for (int released = 0; released < 2;) {
    RawClient other(port_);
    ASSERT_TRUE(other.send("GET /release HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = other.readResponse();
    ASSERT_TRUE(r);
    released += std::stoi(r->body);
  }
  for (auto* c : {&waiting1, &waiting2}) {
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "late answer");
  }
}

TEST_F(NetHttpTest, ConnectionCloseIsHonoured) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->header("connection"));
  EXPECT_EQ(*r->header("connection"), "close");
  EXPECT_TRUE(c.waitClosed(5s));
}

TEST_F(NetHttpTest, MalformedRequestGets400AndClose) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nBad Header Without Colon\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.waitClosed(5s));
}

TEST(NetHttpSettings, KeepAliveOffClosesAfterEachAnswer) {
  ServerSettings s;
  s.keepAlive = false;
  Server server(s, [](RequestPtr, ResponsePtr res) { res->send(200, "text/plain", "x"); });
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->header("connection"));
  EXPECT_EQ(*r->header("connection"), "close");
  EXPECT_TRUE(c.waitClosed(5s));
}

TEST(NetHttpSettings, IdleKeptAliveConnectionIsClosed) {
  ServerSettings s;
  s.idleTimeout = 200ms;
  Server server(s, [](RequestPtr, ResponsePtr res) { res->send(200, "text/plain", "x"); });
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.readResponse());
  EXPECT_TRUE(c.waitClosed(10s));
}

TEST(NetHttpShutdown, RequestInProgressFinishesWithinGrace) {
  std::promise<ResponsePtr> held;
  Server server({}, [&held](RequestPtr, ResponsePtr res) { held.set_value(res); });
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = held.get_future().get();
  std::thread answer([res, port = server.port()] {
    // Answers once stop() is under way: the listener takes no new connections.
    EXPECT_TRUE(testkit::waitListenerClosed(port, 10s));
    res->send(200, "text/plain", "done");
  });
  EXPECT_TRUE(server.stop(10s));
  answer.join();
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  ASSERT_TRUE(r->header("connection"));
  EXPECT_EQ(*r->header("connection"), "close");
}

// A request that has begun to arrive when the stop begins is in progress, as one whose handler
// runs: it is read to the end and answered before the connection closes. So is one whose first
// bytes do not yet tell its protocol ("P" begins both "POST" and the HTTP/2 preface).
TEST(NetHttpShutdown, RequestBegunBeforeTheStopIsReadAndAnswered) {
  struct Case {
    const char* name;
    std::string before, after, answer;
  };
  const Case cases[] = {
      {"body still arriving", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'a'),
       std::string(1000, 'b'), "POST 2000"},
      {"protocol not yet known", "P", "OST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "POST 0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Server server({}, [](RequestPtr req, ResponsePtr res) {
      res->send(200, "text/plain", req->method + " " + std::to_string(req->body.size()));
    });
    ASSERT_FALSE(server.start("127.0.0.1", 0));
    testing_util::HttpClient c(server.port());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.sendAll(k.before));
    ASSERT_TRUE(c.waitServerRead());  // the server has begun to read the request
    bool drained = false;
    std::thread stopper([&] { drained = server.stop(10s); });
    // The stop has begun once the listener refuses new connections.
    ASSERT_TRUE(testkit::waitListenerClosed(server.port(), 10s));
    EXPECT_TRUE(c.sendAll(k.after));
    auto r = c.readResponse(false, 30s);
    stopper.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k.answer);
    ASSERT_TRUE(r.header("connection"));
    EXPECT_EQ(*r.header("connection"), "close");
    EXPECT_TRUE(drained);
  }
}

// A connection that has sent nothing yet has nothing in progress: the stop closes it at once
// rather than waiting for its first bytes.
TEST(NetHttpShutdown, ConnectionsThatSentNothingDoNotHoldTheStop) {
  Server server({}, [](RequestPtr, ResponsePtr res) { res->send(200, "text/plain", "x"); });
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  RawClient idle(server.port());
  ASSERT_TRUE(idle.connected());
  // Connections are accepted in order: once a later one is answered, the idle one is taken in.
  RawClient probe(server.port());
  ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(probe.readResponse());
  EXPECT_TRUE(server.stop(5s));  // the first-bytes bound is 10 s
  EXPECT_TRUE(idle.waitClosed(5s));
}

TEST(NetHttpShutdown, GraceRunsOutForAnswerThatNeverComes) {
  ResponsePtr held;
  std::promise<void> arrived;
  Server server({}, [&](RequestPtr, ResponsePtr res) {
    held = res;
    arrived.set_value();
  });
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  arrived.get_future().wait();
  EXPECT_FALSE(server.stop(200ms));
  EXPECT_TRUE(held->cancelled());
  EXPECT_TRUE(c.waitClosed(5s));
}

// Connections keep arriving while the server stops: the listener closes while completions of its
// accepts run on the I/O threads. Under ThreadSanitizer (make test-tsan) this showed the close
// racing the next accept when both ran on different I/O threads. An accept that sees the stop
// begin ends the accept chain: with no other socket busy, the I/O threads used to run out of
// work and exit before the listener's close had run, and stop() waited for it forever.
TEST(NetHttpShutdown, StopWhileConnectionsArrive) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Server server({}, [](RequestPtr, ResponsePtr res) { res->send(200, "", ""); });
    ASSERT_FALSE(server.start("127.0.0.1", 0));
    std::atomic<bool> stopped{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, port = server.port()] {
        while (!stopped) {
          if (RawClient(port).connected()) ++accepted;
        }
      });
    }
    while (accepted < 20) std::this_thread::yield();
    EXPECT_TRUE(server.stop(5s));
    stopped = true;
    for (auto& t : clients) t.join();
    EXPECT_FALSE(testkit::listensHere(server.port()));
  }
}

TEST(NetHttpListen, PortInUseIsAnError) {
  Server a({}, [](RequestPtr, ResponsePtr res) { res->send(200, "", ""); });
  ASSERT_FALSE(a.start("127.0.0.1", 0));
  Server b({}, [](RequestPtr, ResponsePtr res) { res->send(200, "", ""); });
  auto err = b.start("127.0.0.1", a.port());
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("listen"), std::string::npos);
}

TEST(NetHttpListen, MissingKeyPairIsAnError) {
  Server s({}, [](RequestPtr, ResponsePtr res) { res->send(200, "", ""); });
  EXPECT_TRUE(s.start("127.0.0.1", 0, TlsFiles{"/nonexistent/cert.pem", "/nonexistent/key.pem"}));
}

}  // namespace
}  // namespace vyr::net

namespace vyr::net {
namespace {

// A client that sends `Expect: 100-continue` waits for word before its body. The gate decides
// from the header: go on (100 Continue, then the handler gets the whole request) or a final
// answer of its own (the body is never read, the connection closes after the answer).
TEST(NetHttpExpect, ContinueOrFinalAnswerBeforeTheBody) {
  ServerSettings settings;
  settings.maxBodyBytes = 1024;
  std::atomic<int> gateCalls{0}, handlerCalls{0};
  Server s(settings, [&](RequestPtr req, ResponsePtr res) {
    ++handlerCalls;
    if (req->bodyTooLarge) return res->send(413, "text/plain", "too large");
    res->send(200, "text/plain", req->method + " " + req->body);
  });
  s.setBodyGate([&](const RequestPtr& req, const ResponsePtr& res) {
    ++gateCalls;
    EXPECT_TRUE(req->body.empty());
    if (!req->header("x-refuse")) return true;
    res->send(403, "text/plain", "refused " + req->target);
    return false;
  });
  ASSERT_FALSE(s.start("127.0.0.1", 0));
  auto head = [](const std::string& extra, size_t length, const char* version = "1.1") {
    return std::string("POST /up HTTP/") + version + "\r\nHost: x\r\nExpect: 100-continue\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  {  // Wanted: 100 Continue, then the body, then the answer; the connection stays open.
    testkit::RawClient c(s.port());
    ASSERT_TRUE(c.send(head("", 5)));
    auto interim = c.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("hello"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST hello");
    ASSERT_TRUE(c.send(head("", 2) + "hi"));  // body sent along: the answer comes without a 100
    r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST hi");
  }
  EXPECT_EQ(gateCalls.exchange(0), 1);
  EXPECT_EQ(handlerCalls.exchange(0), 2);

  {  // Refused by the gate: its answer at once, the handler never runs, the body is not read.
    testkit::RawClient c(s.port());
    ASSERT_TRUE(c.send(head("X-Refuse: 1\r\n", 5)));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "refused /up");
    ASSERT_TRUE(r->header("connection"));
    EXPECT_EQ(*r->header("connection"), "close");
    c.send("hello");  // a client may send it anyway: dropped
    EXPECT_TRUE(c.waitClosed(10s));
  }
  EXPECT_EQ(gateCalls.exchange(0), 1);
  EXPECT_EQ(handlerCalls.exchange(0), 0);

  {  // Announced over the body limit: refused from the header without asking the gate.
    testkit::RawClient c(s.port());
    ASSERT_TRUE(c.send(head("", 4096)));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_EQ(gateCalls.exchange(0), 0);
  EXPECT_EQ(handlerCalls.exchange(0), 1);

  {  // HTTP/1.0 clients' expectations are ignored: no interim answer before the final one.
    testkit::RawClient c(s.port());
    ASSERT_TRUE(c.send(head("", 5, "1.0") + "hello"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST hello");
  }
  EXPECT_EQ(gateCalls.exchange(0), 0);
}

TEST_F(NetHttpTest, ExpectContinueWithoutAGateGoesOn) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n"));
  auto interim = c.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("abc"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /x abc");
}

TEST(NetHttpListen, EmptyHostListensOnEveryInterface) {
  Server s({}, [](RequestPtr, ResponsePtr res) { res->send(200, "text/plain", "any"); });
  ASSERT_FALSE(s.start("", 0));
  EXPECT_NE(s.port(), 0);
  testkit::RawClient c(s.port());  // IPv4 loopback reaches the dual-stack socket
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "any");
}

TEST(NetHttpListen, BoundAddressIsReported) {
  Server s({}, [](RequestPtr, ResponsePtr res) { res->send(200, "", ""); });
  ASSERT_FALSE(s.start("127.0.0.1", 0));
  EXPECT_EQ(s.host(), "127.0.0.1");
  EXPECT_GT(s.port(), 0);
  Server v6({}, [](RequestPtr, ResponsePtr res) { res->send(200, "", ""); });
  if (v6.start("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(v6.host(), "::1");
}

}  // namespace
}  // namespace vyr::net
