/*
 * Helpers for network-layer tests: temporary directories removed at exit, a self-signed
 * certificate, an echo gRPC service, a blocking HTTP/1.1 socket client, and a nonblocking HTTP/2
 * client driven by nghttp2. RawClient keeps received bytes in buf_: fill appends one recv's worth,
 * and readResponse, readAtLeast and readAll take from it, so bytes that arrive past one response
 * stay for the next read. H2Client only queues requests in post; frames reach the socket when step
 * runs, usually through pumpUntil, and the H2Callbacks hooks update the client's counters and
 * per-stream body state. EchoService keeps cancelled calls and streaming workers in members
 * guarded by mu_, and its destructor joins those workers.
 */
#include "testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/text.h"
#include "echo.pb.h"

namespace vyr::net::testkit {

namespace {
// grpc++'s c-ares resolver leaves allocations behind that LeakSanitizer reports; the
// system resolver does not.
const bool kNativeResolver = setenv("GRPC_DNS_RESOLVER", "native", 1) == 0;
}  // namespace

namespace {
// Removes the directories the tests made when the test program ends.
struct TempDirs {
  // Runs during static destruction at exit; the error_code overload keeps an already removed
  // directory from throwing there.
  ~TempDirs() {
    std::error_code ec;
    for (auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
  // Guards dirs, since makeTempDir may be called from several test threads at once.
  std::mutex mu;
  std::vector<std::string> dirs;
} tempDirs;
}  // namespace

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing six X's in place; an unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vyrnet-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Only a directory that was actually created is recorded for removal.
  std::lock_guard lock(tempDirs.mu);
  tempDirs.dirs.push_back(tmpl);
  return tmpl;
}

TlsFiles makeTestCertificate(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version numbers are zero-based, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour back, so small clock differences do not reject it, until 24 hours ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in the extension context.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed with its own key, which is also written out as the server key.
  X509_sign(cert, key, EVP_sha256());
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  FILE* f = fopen(files.certPath.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(files.keyPath.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

// ---- EchoService

EchoService::EchoService() {
  // Say clamps count to 0..4194304 before sizing the blob: count -5 gives an empty blob, count
  // 5000000 gives 4194304 bytes of 'b'.
  server_->addUnary("/vyrtest.Echo/Say", [](const GrpcCallPtr& call, std::string bytes) {
    vyrtest::EchoRequest req;
    if (!req.ParseFromString(bytes)) return call->finish({GrpcCode::InvalidArgument, "bad request"});
    vyrtest::EchoReply reply;
    reply.set_text(req.text());
    reply.set_blob(std::string(static_cast<std::size_t>(std::clamp(req.count(), 0, 1 << 22)), 'b'));
    call->reply(reply.SerializeAsString());
  });
  server_->addUnary("/vyrtest.Echo/Fail", [](const GrpcCallPtr& call, std::string bytes) {
    vyrtest::EchoRequest req;
    // A parse failure is not rejected here; the reply then carries whatever text was parsed.
    req.ParseFromString(bytes);
    call->finish({GrpcCode::Unknown, "echo failed: " + req.text()});
  });
  // The call is stored in waiting_ and never finished, so it stays open until the client cancels;
  // onCancel is registered first.
  server_->addUnary("/vyrtest.Echo/Wait", [this](const GrpcCallPtr& call, std::string) {
    call->onCancel([this] { ++cancelled_; });
    std::lock_guard lock(mu_);
    waiting_.push_back(call);
  });
  server_->addServerStreaming("/vyrtest.Echo/Count", [this](const GrpcCallPtr& call, std::string bytes) {
    vyrtest::EchoRequest req;
    req.ParseFromString(bytes);
    // Captures req by value so the streaming worker can keep using it after the handler returns.
    auto message = [req](int i) {
      vyrtest::EchoReply r;
      r.set_text(req.text());
      r.set_index(i);
      return r.SerializeAsString();
    };
    // Counts above 1000 are refused; negatives other than -1 run the loop zero times and finish
    // with no replies.
    if (req.count() > 1000) return call->finish({GrpcCode::InvalidArgument, "count too large"});
    if (req.count() != -1) {
      for (int i = 0; i < req.count(); ++i) call->write(message(i));
      call->finish();
      return;
    }
    // count -1: a worker thread writes a reply every 2 ms until write returns false.
    call->onCancel([this] { ++cancelled_; });
    std::lock_guard lock(mu_);
    workers_.emplace_back([call, message] {
      for (int i = 0; call->write(message(i)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  });
}

EchoService::~EchoService() {
  // Each join blocks until that worker's write fails, so its stream must have ended before the
  // service is destroyed.
  for (auto& w : workers_) w.join();
}

int EchoService::waitingCalls() {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.size());
}

bool EchoService::waitCancelled(int n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Polls the atomic counter every 5 ms; returns true at once when n calls have already been
  // cancelled.
  while (cancelled_ < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- RawClient

RawClient::RawClient(uint16_t port) {
  // A blocking socket; when connect fails fd_ is -1 and connected() reports false.
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool listensHere(uint16_t port) {
  // The directory iterator's own descriptor and any non-socket descriptor fail getsockopt and are
  // skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage addr{};
    socklen_t addrLen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) continue;
    // Both port fields are in network byte order, hence ntohs before the comparison.
    uint16_t bound = addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                                : reinterpret_cast<sockaddr_in&>(addr).sin_port;
    if (ntohs(bound) == port) return true;
  }
  return false;
}

bool waitListenerClosed(uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Rechecks every 2 ms.
  while (listensHere(port)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops because send may write only part; MSG_NOSIGNAL makes a closed peer an error return
    // instead of SIGPIPE.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // One poll and one recv of at most 64 KiB; false on timeout, error or orderly close.
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char chunk[65536];
  auto n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool RawClient::waitClosed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    auto n = recv(fd_, chunk, sizeof chunk, 0);
    // Received data is discarded; recv returning 0 (peer closed) or an error ends the wait with
    // true.
    if (n <= 0) return true;
  }
}

std::string RawClient::readAtLeast(std::size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) break;
  }
  // May return fewer than n bytes on close or timeout, or more than n; buf_ is emptied either way.
  return std::exchange(buf_, {});
}

std::string RawClient::readAll(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Each fill gets only the time left, so limit bounds the whole read.
    if (left.count() <= 0 || !fill(left)) break;
  }
  return std::exchange(buf_, {});
}

namespace {

// Lines without a colon are skipped; names are lower-cased and only leading spaces of the value
// trimmed, so "Content-Type:  text/plain" becomes {"content-type", "text/plain"}. A final line
// without CRLF is still parsed.
void parseHeaderLines(std::string_view block, Headers& out) {
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    auto line = block.substr(0, eol);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.push_back({LowerAscii(std::string(line.substr(0, colon))), std::string(value)});
    }
    if (eol == std::string_view::npos) break;
    block.remove_prefix(eol + 2);
  }
}

}  // namespace

std::optional<HttpReply> RawClient::readResponse(std::chrono::milliseconds limit) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    // Each fill gets the full limit, so a slow response can take longer than limit in all.
    if (!fill(limit)) return std::nullopt;
  }
  HttpReply reply;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  auto firstEol = head.find("\r\n");
  std::string statusLine = head.substr(0, firstEol);
  // "HTTP/1.1 200" is the shortest accepted line: characters 9 to 11 hold the code.
  if (statusLine.size() < 12) return std::nullopt;
  reply.status = std::stoi(statusLine.substr(9, 3));
  if (firstEol != std::string::npos) parseHeaderLines(std::string_view(head).substr(firstEol + 2), reply.headers);
  // Chunked framing is checked before content-length, so it wins when both are present.
  if (const std::string* te = reply.header("transfer-encoding"); te && *te == "chunked") {
    while (true) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(limit)) return std::nullopt;
      }
      // The size line is hex: "1a" is 26 bytes; stoul stops at a ';' chunk extension.
      std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      if (size == 0) {
        std::size_t blockEnd;  // "0\r\n" then trailer lines, then an empty line
        // Searching from eol matches the size line's own CRLF: "0\r\n\r\n" gives blockEnd == eol
        // (no trailers), while "0\r\nx: y\r\n\r\n" gives blockEnd 7 and trailer block "x: y".
        while ((blockEnd = buf_.find("\r\n\r\n", eol)) == std::string::npos) {
          if (!fill(limit)) return std::nullopt;
        }
        if (blockEnd > eol) parseHeaderLines(std::string_view(buf_).substr(eol + 2, blockEnd - eol - 2), reply.trailers);
        buf_.erase(0, blockEnd + 4);
        return reply;
      }
      // Waits for the chunk data plus the CRLF that follows it.
      while (buf_.size() < eol + 2 + size + 2) {
        if (!fill(limit)) return std::nullopt;
      }
      reply.body += buf_.substr(eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
    }
  }
  if (const std::string* cl = reply.header("content-length")) {
    std::size_t size = std::stoul(*cl);
    while (buf_.size() < size) {
      if (!fill(limit)) return std::nullopt;
    }
    reply.body = buf_.substr(0, size);
    buf_.erase(0, size);
    return reply;
  }
  // These statuses carry no body, so an interim 1xx is returned alone and the final response stays
  // readable.
  if (reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200)) return reply;
  // With neither framing, the body runs until the server closes or a fill times out.
  while (fill(limit)) {
  }
  reply.body = std::exchange(buf_, {});
  return reply;
}

std::string httpRequest(std::string_view method, std::string_view path, const Headers& headers,
                        std::string_view body) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (auto& h : headers) r += h.name + ": " + h.value + "\r\n";
  // An empty POST still gets content-length: 0; other methods get the header only when a body is
  // present.
  if (!body.empty() || method == "POST") r += "content-length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace vyr::net::testkit

// LeakSanitizer: the in-process grpc++ client's threads are still alive at exit and hold OpenSSL
// objects (per-thread error queues, TLS sessions). libcrypto has no frame pointers, so its
// allocations cannot be told apart by caller; they are left out of the leak report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\n"; }

// ---- H2Client

namespace vyr::net::testkit {

// left counts body bytes not yet handed to nghttp2; end says whether END_STREAM follows them.
struct H2Client::Stream {
  std::size_t left = 0;
  bool end = false;
};

struct H2Callbacks {
  // The user pointer is the H2Client given to nghttp2_session_client_new2.
  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto n = ::send(of(user).fd_, data, length, MSG_NOSIGNAL);
    // EAGAIN on the nonblocking socket becomes WOULDBLOCK, so nghttp2 keeps the data for the next
    // session_send; other errors fail the session.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
    return n;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only response-category HEADERS count, so trailers do not count a stream twice.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) ++of(user).answered_;
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t, uint32_t error, void* user) {
    auto& c = of(user);
    ++c.closedStreams_;
    // Refused streams are counted both here and in closedStreams_.
    if (error == NGHTTP2_REFUSED_STREAM) ++c.refused_;
    return 0;
  }

  static ssize_t body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source*, void* user) {
    auto& c = of(user);
    auto it = c.streams_.find(id);
    // post stores the entry before step sends anything, so a missing entry means an unknown
    // stream, which this return resets.
    if (it == c.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    H2Client::Stream& s = *it->second;
    // Example: 100000 body bytes with 16384-byte calls go out as six full calls and a final 1696
    // with EOF set when end is true; without end the next call gets n == 0 and defers, and with
    // bodyBytes 0 it defers at once, sending headers only.
    std::size_t n = std::min(length, s.left);
    std::memset(buf, 'd', n);
    s.left -= n;
    if (s.left == 0) {
      if (s.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;  // never resumed: the body stays unfinished
      }
    }
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(uint16_t port, uint32_t peerStreams) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal result for a nonblocking connect.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    closed_ = true;
    return;
  }
  pollfd p{fd_, POLLOUT, 0};
  // Waits up to 10 s for the connect; the result is not checked here, so a failed connection shows
  // up as a send or recv failure in step.
  poll(&p, 1, 10000);
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, H2Callbacks::send);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::onClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Applies only until the server's SETTINGS arrive, so the client may open that many streams
  // before learning the real limit.
  nghttp2_option_set_peer_max_concurrent_streams(opt, peerStreams);
  nghttp2_option_set_max_send_header_block_length(opt, 4 << 20);  // large headers are the point
  nghttp2_session* session;
  // this becomes the user data that H2Callbacks::of casts back; nghttp2 copies callbacks and
  // options, so both are freed right after.
  nghttp2_session_client_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  session_ = session;
  // Only queued: the preface and empty SETTINGS go out on the first step.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
  // The session is deleted before the socket it writes to is closed.
  if (session_) nghttp2_session_del(static_cast<nghttp2_session*>(session_));
  if (fd_ >= 0) close(fd_);
}

int32_t H2Client::post(const std::string& path, const Headers& headers, std::size_t bodyBytes, bool end) {
  auto* session = static_cast<nghttp2_session*>(session_);
  // The entries point into the strings without copying; nghttp2_submit_request copies them, so the
  // strings need only outlive that call.
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme", kHttp = "http",
                           kPath = ":path", kAuthority = ":authority", kHost = "localhost";
  std::vector<nghttp2_nv> nva{nv(kMethod, kPost), nv(kScheme, kHttp), nv(kPath, path), nv(kAuthority, kHost)};
  for (const auto& h : headers) nva.push_back(nv(h.name, h.value));
  auto stream = std::make_unique<Stream>();
  stream->left = bodyBytes;
  stream->end = end;
  int32_t id;
  // With no body and end set no data provider is given, so the HEADERS frame itself ends the
  // stream.
  if (bodyBytes == 0 && end) {
    id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  } else {
    nghttp2_data_provider provider{};
    provider.read_callback = H2Callbacks::body;
    id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &provider, nullptr);
  }
  // A negative id is an nghttp2 error code; the stream state is then dropped and the code
  // returned.
  if (id > 0) streams_[id] = std::move(stream);
  return id;
}

// One round: flush queued frames, wait up to timeoutMs for input (and for writability while
// nghttp2 has more), then read at most 64 KiB once and feed it to the session.
bool H2Client::step(int timeoutMs) {
  auto* session = static_cast<nghttp2_session*>(session_);
  if (closed_ || !session) return false;
  if (nghttp2_session_send(session) != 0) {
    closed_ = true;
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  if (nghttp2_session_want_write(session)) p.events |= POLLOUT;
  // A timeout is not a failure; the next step tries again.
  if (poll(&p, 1, timeoutMs) <= 0) return true;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buf[65536];
    auto n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // An orderly close (n == 0), a read error or a protocol error from nghttp2 marks the
    // connection closed.
    if (n <= 0 || nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) < 0) {
      closed_ = true;
      return false;
    }
  }
  return true;
}

bool H2Client::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Steps in 20 ms slices; when the connection ends, done is checked once more, so a condition
    // that the close itself satisfies still counts as met.
    if (!step(20) && !done()) return false;
  }
  return true;
}

bool H2Client::stalled() const {
  auto* session = static_cast<nghttp2_session*>(session_);
  // Bodies waiting for credit leave nghttp2's send queue, so it wants to write nothing.
  return closed_ || !session || !nghttp2_session_want_write(session);
}

}  // namespace vyr::net::testkit
