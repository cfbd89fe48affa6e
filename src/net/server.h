// The listener both network fronts use: plain TCP serves HTTP/1.1 and, to clients that open
// with the HTTP/2 preface, h2c; TLS picks h2 or http/1.1 by ALPN. All connections share one
// small pool of I/O threads; handlers must not block them (answer later through the Response).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "net/http.h"

namespace vyr::net {

// Zero durations mean "no limit". The read timeout bounds the arrival of each request (HTTP/1.1
// and HTTP/2), the header timeout that of its head; the write timeout covers HTTP/1.1 answers.
// HTTP/2 connections are bounded by the idle timeout while no stream is open; answers stream
// until done, reset or the connection ends.
struct ServerSettings {
  std::size_t maxHeaderBytes = 1 << 20;                // larger: HTTP/1.1 431 and close; HTTP/2 431 on the stream
  // Room for the largest gRPC message in gRPC-web's base64 text form (4 MiB becomes 5.34 MiB).
  std::size_t maxBodyBytes = 6 << 20;   // larger: HTTP/1.1 413; HTTP/2 Request::bodyTooLarge
  std::chrono::milliseconds readTimeout{0};   // a request's header and body, from its first byte
  std::chrono::milliseconds writeTimeout{0};  // from the end of a request to the end of its answer
  std::chrono::milliseconds idleTimeout{0};   // a connection without requests in progress
  // A request line and header (HTTP/1.1), a header block, or an HTTP/2 client's connection
  // preface up to its SETTINGS, from the first byte: an unfinished head holds a place as an
  // idle connection does, so it gets a deadline as short. Past it the connection is closed.
  std::chrono::milliseconds headerTimeout{0};
  // A new connection's TLS handshake, or its first bytes on plain TCP (until the protocol is
  // known), must come within this, whatever the other settings say.
  std::chrono::milliseconds handshakeTimeout{10000};
  bool keepAlive = true;                      // HTTP/1.1 connection reuse
  int threads = 4;                            // the I/O pool

  // Memory bounds. Buffered request bytes are the headers and bodies of requests that arrived,
  // in part or whole, until their handlers let go of them.
  // Open connections; more are closed as soon as they are accepted.
  std::size_t maxConnections = 4096;
  // Open connections from one client address (an IPv6 client: from its /64 network), so that
  // no one client holds every place; 0: no limit of its own. More are closed when accepted.
  std::size_t maxConnectionsPerAddress = 0;
  // HTTP/2 streams a client may have open on one connection; past it: RST_STREAM REFUSED_STREAM.
  uint32_t maxConcurrentStreams = 100;
  // Buffered request bytes of one connection. Past it the connection reads no further (HTTP/1.1)
  // or gives no flow-control credit (HTTP/2) until its requests are let go. Its oldest unfinished
  // request still grows to the header and body limits, so one request at the limits (an upload
  // of maxBodyBytes) always gets through.
  std::size_t maxConnectionBufferBytes = 16 << 20;
  // Buffered bytes of the whole listener. Past it, request bytes beyond a connection's first
  // 16 KiB are refused: HTTP/1.1 503 with Retry-After and close, HTTP/2 RST_STREAM
  // REFUSED_STREAM. Answers' bytes written by handlers and not yet passed on towards the socket
  // (what clients that read slowly or not at all hold up) count with the requests against new
  // gRPC streams: past it they end with RESOURCE_EXHAUSTED (Response::overBudget), while small
  // requests still get in. Never less than one request at the header and body limits.
  std::size_t maxBufferBytes = 256 << 20;
};

// What the listener holds and has turned away, for tests and monitoring.
struct ServerStats {
  std::size_t connections = 0;
  std::size_t streams = 0;            // HTTP/2 streams open
  std::size_t bufferedBytes = 0;      // request bytes held now
  std::size_t answerBytes = 0;        // answer bytes written and not yet passed on towards the socket
  std::size_t peakBufferedBytes = 0;  // the most ever held at once
  uint64_t refusedRequests = 0;       // over the listener's buffer budget
  uint64_t refusedConnections = 0;    // over the connection limit, in all or of one address
};

struct TlsFiles {
  std::string certPath;
  std::string keyPath;
};

// The part of a peer text ("address:port", "[v6]:port") that connection limits count by: the
// address, or for IPv6 its /64 network ("2001:db8:1:2::/64"); an IPv4-mapped address counts as
// IPv4. The text itself when it is no peer text.
std::string clientKey(const std::string& remote);

class Server {
 public:
  Server(ServerSettings settings, Handler handler);
  ~Server();  // stops without a grace period when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Decides on `Expect: 100-continue` requests (see BodyGate); without one every such request
  // within the body limit is told to go on. Set before start().
  void setBodyGate(BodyGate gate);
  // Picks the HTTP/1.1 requests whose bodies stream into a sink (see BodyStreamer). Set before start().
  void setBodyStreamer(BodyStreamer streamer);

  // Listens on host:port (empty host: every interface; port 0: the system picks) and serves
  // on the pool. Returns at once; a failure to listen or to load the key pair is the error.
  Error start(const std::string& host, uint16_t port, const std::optional<TlsFiles>& tls = {});

  // The bound address, valid after a successful start.
  uint16_t port() const;
  std::string host() const;

  // Stops accepting, lets requests in progress finish until `grace` has passed, then closes
  // what is left and joins the pool. Blocks; true when everything finished in time.
  // Must not be called from a handler.
  bool stop(std::chrono::milliseconds grace);

  // Runs `task` on an I/O thread once the pool gets to it, behind the work it already has: a
  // task that never runs shows the pool is stuck (the service's watchdog). The task must not
  // block; it is dropped unrun when the server stops first.
  void post(std::function<void()> task);

  // The number of open connections (for tests and monitoring).
  std::size_t connectionCount() const;
  ServerStats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vyr::net
