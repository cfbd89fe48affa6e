// Internal: the pieces the listener and its HTTP/1.1 and HTTP/2 connections share.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/burst_log.h"
#include "net/budget.h"
#include "net/server.h"
#include "net/transport.h"

namespace vyr::net::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
using TlsStream = asio::ssl::stream<Socket>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;

class Conn;

// What every connection of one listener shares. Outlives its connections.
struct Core {
  ServerSettings settings;
  Handler handler;
  BodyGate bodyGate;
  BodyStreamer bodyStreamer;
  std::atomic<bool> stopping{false};
  std::shared_ptr<ListenerBudget> budget = std::make_shared<ListenerBudget>();
  // Accepted sockets not yet closed, connections and those still finding their protocol alike,
  // in all and by client address (clientKey).
  std::atomic<std::size_t> sockets{0};
  std::atomic<std::size_t> streams{0};  // HTTP/2 streams open on its connections
  std::mutex placesMu;
  std::unordered_map<std::string, std::size_t> byAddress;
  log::BurstLog refusalLog;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  // Sockets still finding their protocol (sniffing the first bytes, or in the TLS handshake).
  // A stop waits for them as for connections: `stop` ends those with nothing in progress,
  // `close` ends them when the grace runs out.
  struct Opener {
    std::function<void()> stop;
    std::function<void()> close;
  };
  std::unordered_map<const void*, Opener> openers;

  void add(const std::shared_ptr<Conn>& c);
  void remove(Conn* c);
  void addOpener(const void* key, Opener opener);
  void removeOpener(const void* key);
  bool idle() const { return conns.empty() && openers.empty(); }  // under mu

  // Last, so that handlers it still holds are destroyed while the rest is alive.
  asio::io_context ioc;
};

// Counts one accepted socket in Core::sockets and under its client's address while it lives;
// travels from the protocol sniffing or TLS handshake into the connection.
class SocketSlot {
 public:
  // A place for a socket from the client `key`; null when the listener or that client has
  // none left (the settings' maxConnections and maxConnectionsPerAddress).
  static std::unique_ptr<SocketSlot> take(Core& core, std::string key);
  ~SocketSlot();
  SocketSlot(const SocketSlot&) = delete;
  SocketSlot& operator=(const SocketSlot&) = delete;

 private:
  SocketSlot(Core& core, std::string key) : core_(&core), key_(std::move(key)) {}
  Core* core_;
  std::string key_;
};
using SocketSlotPtr = std::unique_ptr<SocketSlot>;

class Conn : public Transport, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, Strand strand)
      : core_(core),
        strand_(std::move(strand)),
        budget_(std::make_shared<ConnBudget>(core.budget, core.settings.maxConnectionBufferBytes)) {}
  void setSlot(SocketSlotPtr slot) { slot_ = std::move(slot); }
  void dropSlot() { slot_.reset(); }  // on close: the place is free for the next connection
  // Both may be called from any thread.
  virtual void shutdown() = 0;  // finish what is in progress, then close
  virtual void forceClose() = 0;
  std::function<void()> startTimer(Response::Clock::time_point when,
                                   std::function<void()> callback) override;
  void post(std::function<void()> callback) override;

 protected:
  Core& core_;
  Strand strand_;
  ConnBudgetPtr budget_;
  SocketSlotPtr slot_;
};

// The bytes already read from the socket travel along in `initial`.
std::shared_ptr<Conn> makeHttp1(Core& core, SocketSlotPtr slot, Socket socket, std::string initial);
std::shared_ptr<Conn> makeHttp1(Core& core, SocketSlotPtr slot, TlsStream stream);
std::shared_ptr<Conn> makeHttp2(Core& core, SocketSlotPtr slot, Socket socket, std::string initial);
std::shared_ptr<Conn> makeHttp2(Core& core, SocketSlotPtr slot, TlsStream stream);

// The peer of a connected socket as "address:port" ("[address]:port" for IPv6); empty when
// the socket no longer knows it.
std::string remoteText(const asio::basic_socket<asio::ip::tcp, Strand>& socket);

// What connection limits count a client by (see clientKey in server.h).
std::string addressKey(const asio::ip::address& address);

// The shorter of two limits, where zero means none.
inline std::chrono::milliseconds shorter(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  if (!a.count()) return b;
  if (!b.count()) return a;
  return std::min(a, b);
}

// Inside a catch block: logs the exception in flight, thrown by a handler or a network
// callback (`where`), and answers 500 when `response` is given and still open. No exception
// leaves a network callback: the connection and the listener go on.
void reportFailure(const char* where, const ResponsePtr& response) noexcept;

}  // namespace vyr::net::detail
