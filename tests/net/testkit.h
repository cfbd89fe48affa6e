// Test kit for the network layer: a test certificate, the echo service on our gRPC layer,
// and a raw TCP client that speaks HTTP/1.1 byte by byte.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/grpc.h"
#include "net/server.h"

namespace vyr::net::testkit {

// A fresh directory under TMPDIR (or /tmp).
std::string makeTempDir();

// Writes a self-signed EC certificate for localhost and 127.0.0.1 and its key into `dir`.
TlsFiles makeTestCertificate(const std::string& dir);

// vyrtest.Echo on our layer:
//   Say    echoes text, and returns a blob as long as the request's count (at most 4 MiB);
//   Fail   ends with Unknown and "echo failed: <text>";
//   Wait   never answers; counts the calls that get cancelled;
//   Count  streams `count` replies (at most 1000); count -1 streams from a worker until cancelled.
// Missing is not registered.
class EchoService {
 public:
  EchoService();
  ~EchoService();
  std::shared_ptr<GrpcServer> server() const { return server_; }
  int cancelledCalls() const { return cancelled_; }
  int waitingCalls();
  // Blocks until `n` calls were cancelled or the time has passed.
  bool waitCancelled(int n, std::chrono::milliseconds limit);

 private:
  std::shared_ptr<GrpcServer> server_ = std::make_shared<GrpcServer>();
  std::atomic<int> cancelled_{0};
  std::mutex mu_;
  std::vector<GrpcCallPtr> waiting_;
  std::vector<std::thread> workers_;
};

struct HttpReply {
  int status = 0;
  Headers headers;  // names lower-cased
  std::string body; // de-chunked
  Headers trailers;
  const std::string* header(std::string_view name) const { return findHeader(headers, name); }
};

class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // One HTTP/1.1 response (an interim 1xx one counts); none when the connection ends first or
  // `limit` passes.
  std::optional<HttpReply> readResponse(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the server closes the connection; false when `limit` passes first.
  bool waitClosed(std::chrono::milliseconds limit);
  // What has arrived once it is at least `n` bytes, or when the server closes or `limit` passes.
  std::string readAtLeast(std::size_t n, std::chrono::milliseconds limit);
  // Everything that arrives until the server closes or `limit` has passed in all.
  std::string readAll(std::chrono::milliseconds limit);

 private:
  bool fill(std::chrono::milliseconds limit);  // reads more into buf_; false on close/timeout
  int fd_ = -1;
  std::string buf_;
};

// An HTTP/2 client on nghttp2 for patterns no well-behaved client produces: many streams at
// once, bodies that never end. It keeps to flow control, as a client must.
class H2Client {
 public:
  // `peerStreams`: streams it opens before it has heard the server's limit.
  explicit H2Client(uint16_t port, uint32_t peerStreams = 1000);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // A POST with `bodyBytes` bytes of body; the stream ends after them when `end`, else it stays
  // open with the body unfinished. Goes out on the next pump.
  int32_t post(const std::string& path, const Headers& headers, std::size_t bodyBytes, bool end);
  // Sends and receives until `done()` holds, the connection ends or `limit` has passed.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Nothing more can go out: every body is sent or waits for flow-control credit.
  bool stalled() const;
  int refused() const { return refused_; }    // streams reset with REFUSED_STREAM
  int answered() const { return answered_; }  // streams with response headers
  int closedStreams() const { return closedStreams_; }
  bool connectionClosed() const { return closed_; }

  struct Stream;

 private:
  bool step(int timeoutMs);
  int fd_ = -1;
  void* session_ = nullptr;
  bool closed_ = false;
  int refused_ = 0, answered_ = 0, closedStreams_ = 0;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  friend struct H2Callbacks;
};

// Whether this process has a listening socket on `port`. Asked of the process, not of the
// port: tests running beside this one may be handed the same port once it is free.
bool listensHere(uint16_t port);

// Waits until this process no longer listens on `port` (a server that stops closes its
// listener first); false when `limit` passes first.
bool waitListenerClosed(uint16_t port, std::chrono::milliseconds limit);

// A request text with content-length.
std::string httpRequest(std::string_view method, std::string_view path, const Headers& headers,
                        std::string_view body);

}  // namespace vyr::net::testkit
