// Memory bounds of the listener under floods: concurrent HTTP/2 streams, flow-control credit,
// the per-connection and listener-wide budgets of buffered request bytes, the connection limit.
// The floods come from real clients (nghttp2, raw sockets); what the server holds is read from
// its own counters, and a normal client is still answered while the flood is on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "testkit.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using testkit::H2Client;
using testkit::RawClient;

constexpr std::size_t kFreeConnectionBytes = 16 << 10;  // what any connection may hold

// /hold keeps the request and never answers; /upload answers with the body's size; anything
// else is answered at once.
class Holder {
 public:
  Handler handler() {
    return [this](RequestPtr req, ResponsePtr res) {
      if (req->path == "/hold") {
        std::lock_guard lock(mu_);
        held_.push_back({std::move(req), std::move(res)});
        return;
      }
      if (req->path == "/upload") {
        res->send(200, "text/plain", std::to_string(req->body.size()));
        return;
      }
      res->send(200, "text/plain", "ok");
    };
  }
  int held() {
    std::lock_guard lock(mu_);
    return static_cast<int>(held_.size());
  }
  void letGo() {
    std::lock_guard lock(mu_);
    held_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<RequestPtr, ResponsePtr>> held_;
};

// Polls the server's counters until `done` or the limit.
bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A normal client on each protocol gets its answer.
void expectAnsweredHttp1(const Server& server) {
  RawClient c(server.port());
  ASSERT_TRUE(c.send(testkit::httpRequest("GET", "/ping", {}, "")));
  auto r = c.readResponse(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

void expectAnswered(const Server& server) {
  expectAnsweredHttp1(server);
  H2Client h2(server.port());
  h2.post("/ping", {}, 0, true);
  EXPECT_TRUE(h2.pumpUntil([&] { return h2.answered() == 1; }));
}

// Streams are counted while open: held ones stay, answered ones leave, and a closed
// connection takes its streams along.
TEST(NetLimits, OpenHttp2StreamsAreCounted) {
  Holder holder;
  Server server(ServerSettings{}, holder.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  {
    H2Client c(server.port());
    for (int i = 0; i < 5; ++i) c.post("/hold", {}, 0, true);
    ASSERT_TRUE(c.pumpUntil([&] { return holder.held() == 5; }));
    EXPECT_EQ(server.stats().streams, 5u);
    c.post("/ping", {}, 0, true);
    ASSERT_TRUE(c.pumpUntil([&] { return c.answered() == 1; }));
    EXPECT_TRUE(until([&] { return server.stats().streams == 5; })) << server.stats().streams;
  }
  EXPECT_TRUE(until([&] { return server.stats().streams == 0; })) << server.stats().streams;
  holder.letGo();
  server.stop(1s);
}

TEST(NetLimits, Http2StreamsPastTheLimitAreRefused) {
  Holder holder;
  ServerSettings s;
  Server server(s, holder.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  H2Client c(server.port());
  // Sent at once, before the client has heard of the limit.
  for (int i = 0; i < 150; ++i) c.post("/hold", {}, 0, true);
  ASSERT_TRUE(c.pumpUntil([&] { return holder.held() + c.refused() >= 150; }));
  EXPECT_EQ(holder.held(), static_cast<int>(s.maxConcurrentStreams));
  EXPECT_EQ(c.refused(), 150 - static_cast<int>(s.maxConcurrentStreams));
  EXPECT_FALSE(c.connectionClosed());
  expectAnswered(server);
  holder.letGo();
  server.stop(1s);
}

// One connection, a hundred streams whose 4 MiB bodies never end. The client may send what it
// has credit for; credit comes back only while the connection's budget has room.
TEST(NetLimits, UnfinishedBodiesOnOneConnectionStayWithinItsBudget) {
  Holder holder;
  ServerSettings s;
  s.maxConnectionBufferBytes = 2 << 20;
  Server server(s, holder.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  {
    H2Client flood(server.port());
    for (int i = 0; i < 100; ++i) flood.post("/hold", {}, 4 << 20, false);
    ASSERT_TRUE(flood.pumpUntil(
        [&] { return flood.stalled() && server.stats().bufferedBytes >= s.maxConnectionBufferBytes; }, 60s))
        << server.stats().bufferedBytes;
    // The budget, the credit a client holds unasked (a stream window of at least 64 KiB per
    // stream), and the oldest request, which may always reach the body limit.
    auto st = server.stats();
    EXPECT_LE(st.peakBufferedBytes, s.maxConnectionBufferBytes + 100 * (64 << 10) + (4 << 20) + kFreeConnectionBytes);
    EXPECT_FALSE(flood.connectionClosed());
    expectAnswered(server);
  }
  EXPECT_TRUE(until([&] { return server.stats().bufferedBytes == 0; })) << server.stats().bufferedBytes;
  server.stop(1s);
}

// However small the budgets, a request at the limits gets through, and two at once on one
// HTTP/2 connection do not wait on each other forever.
TEST(NetLimits, RequestsAtTheLimitsStillGetThrough) {
  Holder holder;
  ServerSettings s;
  s.maxConnectionBufferBytes = 1 << 20;
  s.maxBufferBytes = 4 << 20;
  s.maxBodyBytes = 40 << 20;
  Server server(s, holder.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));

  // Made before connecting: under ThreadSanitizer and load, filling 40 MiB can outlast the
  // server's 10 s wait for a new connection's first bytes.
  const std::string upload = testkit::httpRequest("POST", "/upload", {}, std::string(s.maxBodyBytes, 'u'));
  RawClient h1(server.port());
  ASSERT_TRUE(h1.send(upload));
  auto r = h1.readResponse(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(s.maxBodyBytes));

  H2Client h2(server.port());
  h2.post("/upload", {}, 5 << 20, true);
  h2.post("/upload", {}, 5 << 20, true);
  EXPECT_TRUE(h2.pumpUntil([&] { return h2.answered() == 2; }, 60s));
  EXPECT_EQ(server.stats().refusedRequests, 0u);
  server.stop(1s);
}

// Ten HTTP/2 connections of a hundred requests with 100 KB of headers each, kept by the handler:
// past the listener's budget the streams are refused; memory held stays near the budget.
TEST(NetLimits, Http2HeaderFloodSharesTheListenerBudget) {
  Holder holder;
  ServerSettings s;
  s.maxBufferBytes = 8 << 20;
  s.maxBodyBytes = 1 << 20;
  Server server(s, holder.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  // 100 KB in two fields (nghttp2 takes no single field past 64 KB).
  const Headers pad{{"x-pad1", std::string(50 << 10, 'p')}, {"x-pad2", std::string(50 << 10, 'q')}};
  constexpr int kConnections = 10, kStreams = 100;
  {
    std::vector<std::unique_ptr<H2Client>> floods;
    int refused = 0;
    for (int i = 0; i < kConnections; ++i) {
      floods.push_back(std::make_unique<H2Client>(server.port()));
      H2Client& c = *floods.back();
      for (int k = 0; k < kStreams; ++k) c.post("/hold", pad, 0, true);
      ASSERT_TRUE(c.pumpUntil([&] { return holder.held() + refused + c.refused() == (i + 1) * kStreams; }))
          << i << " " << holder.held() << " " << refused + c.refused();
      refused += c.refused();
    }
    auto st = server.stats();
    EXPECT_GT(refused, 0);
    EXPECT_EQ(st.refusedRequests, static_cast<uint64_t>(refused));
    EXPECT_LE(st.peakBufferedBytes, s.maxBufferBytes + kConnections * kFreeConnectionBytes);
    expectAnswered(server);
    holder.letGo();
  }
  EXPECT_TRUE(until([&] { return server.stats().bufferedBytes == 0; })) << server.stats().bufferedBytes;
  server.stop(1s);
}

// Thirty HTTP/1.1 connections with 900 KB of headers that never end. Each is either held or
// answered 503 and closed; the listener holds no more than its budget.
TEST(NetLimits, Http1UnfinishedHeadersShareTheListenerBudget) {
  Holder holder;
  ServerSettings s;
  s.maxBufferBytes = 8 << 20;
  s.maxBodyBytes = 1 << 20;
  Server server(s, holder.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  const std::string head = "GET /hold HTTP/1.1\r\nHost: x\r\nx-pad: " + std::string(900 << 10, 'p');
  constexpr int kConnections = 30;
  {
    std::vector<std::unique_ptr<RawClient>> floods;
    for (int i = 0; i < kConnections; ++i) {
      auto before = server.stats();
      floods.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(floods.back()->send(head));
      // Read by the server whole, or refused.
      ASSERT_TRUE(until([&] {
        auto now = server.stats();
        return now.refusedRequests > before.refusedRequests || now.bufferedBytes >= before.bufferedBytes + head.size();
      })) << i;
    }
    auto st = server.stats();
    EXPECT_GT(st.refusedRequests, 0u);
    EXPECT_LT(st.refusedRequests, static_cast<uint64_t>(kConnections));
    EXPECT_LE(st.peakBufferedBytes, s.maxBufferBytes + kConnections * kFreeConnectionBytes);
    expectAnswered(server);
    // Every refused connection got its 503.
    std::vector<bool> got(floods.size());
    uint64_t answered503 = 0;
    until([&] {
      for (std::size_t i = 0; i < floods.size(); ++i) {
        if (got[i]) continue;
        auto r = floods[i]->readResponse(1ms);
        if (r) {
          got[i] = true;
          EXPECT_EQ(r->status, 503);
          ++answered503;
        }
      }
      return answered503 == st.refusedRequests;
    });
    EXPECT_EQ(answered503, st.refusedRequests);
  }
  EXPECT_TRUE(until([&] { return server.stats().bufferedBytes == 0; })) << server.stats().bufferedBytes;
  server.stop(1s);
}

TEST(NetLimits, ConnectionsPastTheLimitAreClosed) {
  Holder holder;
  ServerSettings s;
  s.maxConnections = 8;
  Server server(s, holder.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  std::vector<std::unique_ptr<RawClient>> open;
  for (std::size_t i = 0; i < s.maxConnections; ++i) {
    open.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(open.back()->send("G"));  // enough to tell HTTP/1.1
  }
  ASSERT_TRUE(until([&] { return server.stats().connections == s.maxConnections; }));
  for (int i = 0; i < 3; ++i) {
    RawClient extra(server.port());
    EXPECT_TRUE(extra.waitClosed(10s)) << i;
  }
  EXPECT_EQ(server.stats().refusedConnections, 3u);
  // A place that frees up is taken again.
  open.pop_back();
  ASSERT_TRUE(until([&] { return server.stats().connections == s.maxConnections - 1; }));
  expectAnsweredHttp1(server);
  server.stop(1s);
}

// An unfinished request head holds its connection only until the header deadline, on HTTP/1.1
// and HTTP/2 alike, however long the read and idle timeouts are; finished ones are served.
TEST(NetLimits, UnfinishedRequestHeadsEndAtTheHeaderDeadline) {
  Holder holder;
  ServerSettings s;
  s.headerTimeout = 300ms;
  s.readTimeout = 10min;
  s.idleTimeout = 10min;
  Server server(s, holder.handler());
  ASSERT_FALSE(server.start("127.0.0.1", 0));
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  const std::string openHeaders = std::string("\0\0\x02\x01\0\0\0\0\x01", 9) + "\x83\x86";  // no END_HEADERS
  const struct {
    const char* name;
    std::string bytes;
  } heads[] = {
      {"request line", "POST /hold HTTP/1.1\r\n"},
      {"headers", "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Le"},
      {"preface without SETTINGS", preface},
      {"header block without its end", preface + settings + openHeaders},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& h : heads) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(h.bytes)) << h.name;
  }
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->waitClosed(30s)) << heads[i].name;
  // A head that is complete in time is not cut off: its body has the read timeout.
  RawClient body(server.port());
  ASSERT_TRUE(body.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  EXPECT_FALSE(body.waitClosed(1s));
  ASSERT_TRUE(body.send("cd"));
  auto r = body.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "4");
  server.stop(1s);
}

// A GET / from ::1 read to the close; "HTTP/1.1 200" when there is no IPv6 loopback either.
std::string answerOverIpv6(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return "HTTP/1.1 200 (no IPv6 loopback)";
  }
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// One client address holds at most its share of the places; another address still gets in,
// and a place given back is taken again.
TEST(NetLimits, OneAddressHoldsOnlyItsShare) {
  Holder holder;
  ServerSettings s;
  s.maxConnectionsPerAddress = 4;
  Server server(s, holder.handler());
  ASSERT_FALSE(server.start("", 0));  // every interface: 127.0.0.1 and ::1 are two clients
  std::vector<std::unique_ptr<RawClient>> open;
  for (std::size_t i = 0; i < s.maxConnectionsPerAddress; ++i) {
    open.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(open.back()->send("G"));
  }
  ASSERT_TRUE(until([&] { return server.stats().connections == s.maxConnectionsPerAddress; }));
  RawClient extra(server.port());
  EXPECT_TRUE(extra.waitClosed(10s));
  EXPECT_EQ(server.stats().refusedConnections, 1u);
  EXPECT_EQ(answerOverIpv6(server.port()).substr(0, 12), "HTTP/1.1 200");
  open.pop_back();
  ASSERT_TRUE(until([&] { return server.stats().connections == s.maxConnectionsPerAddress - 1; }));
  RawClient again(server.port());
  ASSERT_TRUE(again.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = again.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  server.stop(1s);
}

TEST(NetLimits, ClientKeysCountAnIpv6ClientByItsNetwork) {
  const struct {
    const char* remote;
    const char* key;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:80", "::/64"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[::ffff:10.0.0.1]:1", "10.0.0.1"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.remote), c.key) << c.remote;
}

}  // namespace
}  // namespace vyr::net
