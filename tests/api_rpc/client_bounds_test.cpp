// What one client can make the real `vyrservice run` hold: connections whose request head never
// ends, geometry streams whose clients stop reading, and viewer sessions and workspaces by the
// thousand. Each is bounded and refused past its bound, and other clients are still served.
// Clients are raw sockets, some bound to 127.0.0.2 to stand for a second client address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "rpc_kit.h"
#include "service.pb.h"
#include "stream.pb.h"
#include "support/service_process.h"
#include "sync.pb.h"

namespace vyr::rpctest {
namespace {

using nlohmann::json;
using testing_util::HttpClient;
using testing_util::RunOptions;
using testing_util::ServiceProcess;

constexpr const char* kFirstClient = "127.0.0.1";
constexpr const char* kSecondClient = "127.0.0.2";

// A TCP connection to 127.0.0.1:port from `source`; -1 when it cannot be made. `receiveBuffer`
// set: the socket's receive buffer, fixed before connecting (a client that reads nothing then
// takes in little).
int connectFrom(const char* source, uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what arrives until `done(received)` holds, the peer closes or `limit` passes.
// False when the peer closed (or reset) the connection.
bool readUntil(int fd, std::string& received, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(received)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Waits until at least `want` of the connections are closed by the server (or `limit` passes);
// marks them in `closed`.
void awaitClosed(const std::vector<int>& fds, std::vector<bool>& closed, size_t want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto count = [&] { return static_cast<size_t>(std::count(closed.begin(), closed.end(), true)); };
  while (count() < want && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!closed[i]) polls.push_back({fds[i], POLLIN, 0}), which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (!polls[k].revents) continue;
      char buf[4096];
      if (::recv(polls[k].fd, buf, sizeof buf, 0) <= 0) closed[which[k]] = true;
    }
  }
}

std::string grpcFrame(const std::string& message) {
  std::string out(5, '\0');
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((message.size() >> (8 * (3 - i))) & 0xff);
  return out + message;
}

std::string webRequest(const std::string& method, const std::string& message, const std::string& token) {
  const std::string body = grpcFrame(message);
  std::string text = "POST /wrpc" + method + " HTTP/1.1\r\nHost: localhost\r\n"
                     "Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct WebResult {
  int http = 0;
  int grpc = -1;  // -1: no status trailer
  std::string message;
  std::vector<std::string> messages;
};

// The body of an HTTP/1.1 answer read whole (to the close): de-chunked when chunked.
bool splitAnswer(const std::string& raw, int& status, std::string& body) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return false;
  status = std::atoi(raw.c_str() + 9);
  std::string head = raw.substr(0, end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = raw.substr(end + 4);
  if (head.find("transfer-encoding: chunked") == std::string::npos) {
    body = rest;
    return true;
  }
  for (size_t at = 0;;) {
    size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos) return false;
    size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (size == 0) return true;
    body += rest.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

WebResult parseWeb(const std::string& raw) {
  WebResult r;
  std::string body;
  if (!splitAnswer(raw, r.http, body)) return r;
  for (size_t at = 0; at + 5 <= body.size();) {
    size_t n = (size_t(uint8_t(body[at + 1])) << 24) | (size_t(uint8_t(body[at + 2])) << 16) |
               (size_t(uint8_t(body[at + 3])) << 8) | size_t(uint8_t(body[at + 4]));
    std::string payload = body.substr(at + 5, n);
    if (uint8_t(body[at]) & 0x80) {
      std::istringstream lines(payload);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("grpc-status:", 0) == 0) r.grpc = std::atoi(line.c_str() + 12);
        if (line.rfind("grpc-message:", 0) == 0) r.message = line.substr(13);
      }
    } else {
      r.messages.push_back(std::move(payload));
    }
    at += 5 + n;
  }
  return r;
}

// One gRPC-web call from `source`, read to the end.
WebResult webCall(const char* source, uint16_t port, const std::string& method, const std::string& message = "",
                  const std::string& token = "") {
  int fd = connectFrom(source, port);
  if (fd < 0) return {};
  std::string raw;
  if (sendAll(fd, webRequest(method, message, token))) {
    readUntil(fd, raw, [](const std::string&) { return false; }, 60s);
  }
  ::close(fd);
  return parseWeb(raw);
}

// Resident memory of a process in bytes (VmRSS), 0 when unknown.
size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ClientBounds : public ::testing::Test {
 protected:
  void start(json config, std::vector<std::string> args = {}) {
    if (!std::filesystem::exists(ServiceProcess::binary())) GTEST_SKIP() << "vyrservice is not built";
    RunOptions o;
    o.config = std::move(config);
    o.args = std::move(args);
    service_ = std::make_unique<ServiceProcess>(o);
    ASSERT_TRUE(service_->ready()) << service_->log();
  }
  std::unique_ptr<ServiceProcess> service_;
};

// A flood of connections from one address that never finish their request heads (HTTP/1.1 and
// HTTP/2 alike) holds at most its share of the places, and only for the header deadline: a
// client from another address is served all along, and once the deadline has closed the
// flood, the first address is served again.
TEST_F(ClientBounds, UnfinishedRequestHeadsNeitherLockOutOthersNorLinger) {
  VYR_START(start({{"Connection", {{"MaxConnectionsPerAddress", 64}}}}));
  const uint16_t port = service_->rpcPort();
  if (int probe = connectFrom(kSecondClient, port); probe < 0) {
    GTEST_SKIP() << "cannot bind 127.0.0.2";
  } else {
    ::close(probe);
  }
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  // HEADERS on stream 1 without END_HEADERS: the header block waits for a CONTINUATION.
  const std::string openHeaders = std::string("\0\0\x02\x01\0\0\0\0\x01", 9) + "\x83\x86";
  const std::vector<std::string> heads = {
      "POST /wrpc/sync.SyncService/Init HTTP/1.1\r\n",  // request line only
      "POST /wrpc/sync.SyncService/Init HTTP/1.1\r\nHost: localhost\r\nContent-Type: appl",
      preface,                                        // HTTP/2 preface without SETTINGS
      preface + settings + openHeaders,               // HTTP/2 header block never finished
  };
  constexpr size_t kFlood = 200, kPlaces = 64;
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    int fd = connectFrom(kFirstClient, port);
    ASSERT_GE(fd, 0) << i;
    sendAll(fd, heads[i % heads.size()]);  // a refused connection may already be closed
    flood.push_back(fd);
  }
  // Everything past the address's 64 places is closed at once.
  std::vector<bool> closed(kFlood, false);
  awaitClosed(flood, closed, kFlood - kPlaces, 60s);
  EXPECT_GE(std::count(closed.begin(), closed.end(), true), static_cast<long>(kFlood - kPlaces));

  // Another address is served while the flood holds its places; the flooding address is not
  // (asked only while the flood surely still stands: its deadline is 10 s).
  WebResult other = webCall(kSecondClient, port, "/sync.SyncService/Init");
  EXPECT_EQ(other.http, 200);
  EXPECT_EQ(other.grpc, 0) << other.message;
  WebResult same = webCall(kFirstClient, port, "/sync.SyncService/Init");
  if (std::chrono::steady_clock::now() - began < 8s) {
    EXPECT_EQ(same.http, 0) << "answered past the address's share";
  }

  // The header deadline (10 s) ends every unfinished head; bounded generously for loaded machines.
  awaitClosed(flood, closed, kFlood, 90s);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), static_cast<long>(kFlood)) << "heads still open";
  for (int fd : flood) ::close(fd);
  WebResult again = webCall(kFirstClient, port, "/sync.SyncService/Init");
  EXPECT_EQ(again.grpc, 0) << again.http << " " << again.message;
  // The refusals of the flood make one log line, not one per connection.
  const size_t lines = countOf(service_->log(), "Connection refused: too many connections");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << service_->log();
}

// Sessions (Init) and workspaces past their caps are refused with RESOURCE_EXHAUSTED or 429,
// one log line for the burst; another address still gets its sessions.
TEST_F(ClientBounds, SessionsAndWorkspacesStopAtTheirCaps) {
  VYR_START(start({{"MaxWorkspaces", 12},
                   {"Connection", {{"MaxSessions", 30}, {"MaxSessionsPerAddress", 20}}}}));
  const uint16_t port = service_->rpcPort();
  std::vector<std::string> tokens;
  int refused = 0;
  for (int i = 0; i < 25; ++i) {
    WebResult r = webCall(kFirstClient, port, "/sync.SyncService/Init");
    ASSERT_EQ(r.http, 200) << i;
    if (r.grpc == 8) {
      ++refused;
      continue;
    }
    ASSERT_EQ(r.grpc, 0) << r.message;
    sync_::ConnectResponse conn;
    ASSERT_TRUE(r.messages.size() == 1 && conn.ParseFromString(r.messages[0]));
    tokens.push_back(conn.token());
  }
  EXPECT_EQ(tokens.size(), 20u);
  EXPECT_EQ(refused, 5);
  // The same address with its token is still served; a second address gets its own sessions
  // up to the cap in all.
  EXPECT_EQ(webCall(kFirstClient, port, "/sync.SyncService/Init", "", tokens[0]).grpc, 0);
  if (int probe = connectFrom(kSecondClient, port); probe >= 0) {
    ::close(probe);
    int second = 0;
    for (int i = 0; i < 12; ++i) second += webCall(kSecondClient, port, "/sync.SyncService/Init").grpc == 0;
    EXPECT_EQ(second, 10);
  }

  // Workspaces: REST and RPC open them from one pool.
  HttpClient rest(service_->restPort());
  int created = 0, tooMany = 0;
  for (int i = 0; i < 15; ++i) {
    auto r = rest.request("POST", "/v1/sessions/workspaces");
    if (r.status == 200) ++created;
    if (r.status == 429) {
      ++tooMany;
      EXPECT_EQ(r.json().value("code", 0), 429) << r.body;
    }
  }
  EXPECT_EQ(created, 12);
  EXPECT_EQ(tooMany, 3);
  WebResult ws = webCall(kFirstClient, port, "/sync.SyncService/InitWorkspace", "", tokens[1]);
  EXPECT_EQ(ws.grpc, 8) << ws.message;

  const std::string log = service_->log();
  EXPECT_EQ(countOf(log, "Call refused: too many connections"), 1u) << log;
  EXPECT_EQ(countOf(log, "Request refused: too many workspaces"), 1u) << log;
}

// Geometry streams whose clients read nothing hold one batch each, counted in the listener's
// budget: past it new streams end with RESOURCE_EXHAUSTED, resident memory stays near the
// budget, and once the clients go the budget is free for new streams.
TEST_F(ClientBounds, StreamsOfClientsThatStopReadingStayWithinTheBudget) {
  if (samplesDir().empty()) GTEST_SKIP() << "the shared samples are missing";
  if (!std::filesystem::exists(ServiceProcess::importPlugin())) GTEST_SKIP() << "the import plugin is not built";
  // Freed memory is reused at once, so resident memory shows what is held.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  // For measurements: more streams, another budget, a cache built beforehand (served without
  // imports, so that a build without the import plugin can be measured).
  const char* streamsEnv = std::getenv("VYR_TEST_STALLED_STREAMS");
  const char* budgetEnv = std::getenv("VYR_TEST_BUFFER_MB");
  const char* cacheEnv = std::getenv("VYR_TEST_CACHE_DIR");
  const int kStreams = streamsEnv ? std::atoi(streamsEnv) : 60;
  const size_t budget = (budgetEnv ? std::stoull(budgetEnv) : 24) << 20;
  json config = {{"LocalStoreDir", samplesDir()},
                 {"Connection", {{"MaxBufferBytes", budget}, {"MaxConnectionsPerAddress", 0}}}};
  std::vector<std::string> args;
  if (cacheEnv) {
    config["Cache"] = {{"Directory", cacheEnv}};
    args.push_back("--caching-mode=manual");
  }
  VYR_START(start(config, args));
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  const uint16_t port = service_->rpcPort();

  // A viewer with the assembly loaded: its representations.
  sync_::ConnectResponse conn;
  WebResult init = webCall(kFirstClient, port, "/sync.SyncService/Init");
  ASSERT_TRUE(init.messages.size() == 1 && conn.ParseFromString(init.messages[0]));
  const std::string token = conn.token();
  sync_::InitResponse wsInit;
  WebResult wr = webCall(kFirstClient, port, "/sync.SyncService/InitWorkspace", "", token);
  ASSERT_TRUE(wr.messages.size() == 1 && wsInit.ParseFromString(wr.messages[0]));
  HttpClient rest(service_->restPort());
  ASSERT_EQ(rest.postJson("/v1/sessions/workspaces/" + wsInit.workspace() + "/models",
                          {{"models", {std::string("local://") + kAssembly}}, {"withCleaning", false}})
                .status,
            200);
  std::string model;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto info = rest.get("/v1/sessions/workspaces/" + wsInit.workspace()).json();
        if (!info.is_object() || !info.contains("models") || info["models"].empty()) return false;
        model = info["models"][0].value("uuid", "");
        return !model.empty();
      },
      180s))
      << service_->log();
  service::ModelRequest mreq;
  mreq.add_uuids(model);
  mreq.set_workspace(wsInit.workspace());
  service::ModelResponse tree;
  WebResult tr = webCall(kFirstClient, port, "/service.LoadService/GetModelStructure", mreq.SerializeAsString(), token);
  ASSERT_TRUE(tr.messages.size() == 1 && tree.ParseFromString(tr.messages[0]) && tree.models_size() == 1);
  std::vector<std::string> reps;
  std::set<std::string> seen;
  std::function<void(const struct_::Node&)> walk = [&](const struct_::Node& n) {
    for (const auto& rd : n.repdatalist()) {
      if (seen.insert(rd.representation()).second) reps.push_back(rd.representation());
    }
    for (const auto& c : n.nodes()) walk(c);
  };
  walk(tree.models(0).root());
  ASSERT_FALSE(reps.empty());

  // One stream read whole tells the size of the representations; the stalled ones ask for them
  // often enough to be far larger than any socket buffer.
  stream::StreamRequest once;
  once.mutable_tobuild()->set_uuid("once");
  for (const auto& r : reps) once.mutable_tobuild()->add_representations(r);
  WebResult full = webCall(kFirstClient, port, "/stream.StreamService/OpenStream", once.SerializeAsString(), token);
  ASSERT_EQ(full.grpc, 0) << full.message;
  size_t listBytes = 0;
  for (const auto& m : full.messages) listBytes += m.size();
  // Far larger than any socket buffer, from a request small enough (12 KiB) that the listener
  // takes it in even past its budget: the stream itself is refused then.
  const size_t repeats = std::min((8u << 20) / std::max<size_t>(listBytes, 1) + 1, (12u << 10) / (reps.size() * 40));
  ASSERT_GT(repeats * listBytes, 2u << 20) << "the sample's geometry is too small for this test";
  stream::StreamRequest big;
  big.mutable_tobuild()->set_uuid("stalled");
  for (size_t i = 0; i < repeats; ++i) {
    for (const auto& r : reps) big.mutable_tobuild()->add_representations(r);
  }
  const std::string request = webRequest("/stream.StreamService/OpenStream", big.SerializeAsString(), token);

  const size_t before = residentBytes(service_->pid());
  std::vector<int> stalled;
  int refused = 0, streaming = 0;
  for (int i = 0; i < kStreams; ++i) {
    int fd = connectFrom(kFirstClient, port, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request));
    // The answer's head: a refusal comes whole (with its length), a stream chunked.
    std::string got;
    readUntil(fd, got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 60s);
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos) << i;
    if (got.find("chunked") != std::string::npos) {
      ++streaming;
      stalled.push_back(fd);  // and never read again
      continue;
    }
    readUntil(fd, got, [](const std::string&) { return false; }, 60s);
    WebResult r = parseWeb(got);
    EXPECT_EQ(r.grpc, 8) << r.message << got.substr(0, 200);
    refused += r.grpc == 8;
    ::close(fd);
  }
  const size_t held = residentBytes(service_->pid());
  std::printf("stalled streams: %d of %zu bytes, refused: %d, resident before %.1f MB, while held %.1f MB\n", streaming,
              repeats * listBytes, refused, before / 1e6, held / 1e6);
  EXPECT_GT(streaming, 0);
  EXPECT_GT(refused, 0);
  EXPECT_LT(held, before + budget + (48u << 20)) << "resident memory grew past the budget";
  // Calls that stream nothing are still served.
  EXPECT_EQ(webCall(kFirstClient, port, "/sync.SyncService/Init").grpc, 0);

  for (int fd : stalled) ::close(fd);
  // The budget is free again: a new stream is served whole.
  ASSERT_TRUE(WaitFor(
      [&] {
        return webCall(kFirstClient, port, "/stream.StreamService/OpenStream", once.SerializeAsString(), token).grpc ==
               0;
      },
      60s));
  const size_t after = residentBytes(service_->pid());
  std::printf("resident after the clients went: %.1f MB\n", after / 1e6);
}

}  // namespace
}  // namespace vyr::rpctest
