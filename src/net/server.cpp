/*
 * Accepts TCP connections on a strand and charges each one against the global and per-address
 * limits through SocketSlot. It then hands the socket to an opener: Handshake for TLS, which picks
 * HTTP/2 or HTTP/1.1 from the ALPN result, or Sniffer for plain TCP, which picks by whether the
 * first bytes are the HTTP/2 preface. Openers and connections register in Core so that stop() can
 * reach them. stop closes the listener, asks everything to shut down, waits up to the grace period
 * for Core to go idle, then force-closes and joins the I/O threads. Conn supplies the timers and
 * posts a Response uses, on its own strand.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "common/log.h"
#include "common/text.h"
#include "net/conn.h"

namespace vyr::net {
namespace detail {

namespace {

// The HTTP/2 client connection preface. On plain TCP, h2c is recognised by it alone.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The handshake bound, or a shorter read or idle timeout when one is set.
std::chrono::milliseconds firstBytesTimeout(const ServerSettings& s) {
  // For example, a handshake bound of 10000 ms, no read timeout and an idle timeout of 3000 ms
  // give 3000. If all three are zero the result is zero, and no timer is set.
  std::chrono::milliseconds d = s.handshakeTimeout;
  for (auto other : {s.readTimeout, s.idleTimeout}) {
    // Zero means no limit, so a zero never replaces a bound that is set.
    if (other.count() && (!d.count() || other < d)) d = other;
  }
  return d;
}

// Reads the first bytes of a plain connection until they either are the HTTP/2 preface
// or cannot be; then hands the socket and the bytes to the matching connection.
class Sniffer : public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(Core& core, SocketSlotPtr slot, Socket socket)
      : core_(core), slot_(std::move(slot)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
  // Unregistering wakes stop(), whose idle wait may be waiting for the last opener to go.
  ~Sniffer() { core_.removeOpener(this); }

  void start() {
    std::weak_ptr<Sniffer> weak = shared_from_this();
    // Weak captures keep Core's table from holding the Sniffer alive. The first entry is the
    // graceful stop and the second the forced close.
    core_.addOpener(this, {[weak] { if (auto s = weak.lock()) s->stopIfIdle(); },
                           [weak] { if (auto s = weak.lock()) s->closeNow(); }});
    auto d = firstBytesTimeout(core_.settings);
    if (d.count()) {
      timer_.expires_after(d);
      // Closing the socket makes the pending read fail, which drops the connection.
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->socket_.close(ec);
      });
    }
    read();
    if (core_.stopping) stopIfIdle();  // accepted as the stop began
  }

 private:
  // Nothing received yet: nothing in progress. The read is cancelled; if it has taken bytes in
  // already, its handler still gets them and they are served.
  void stopIfIdle() {
    // Posted to the socket's strand, because stop() calls this from its own thread. got_ is
    // checked there, so bytes already received are still served.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      if (self->got_.empty()) self->socket_.cancel(ec);
    });
  }

  void closeNow() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
  }

  void read() {
    socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](
                                                    boost::system::error_code ec, std::size_t n) {
      // Any error, including the cancel from stopIfIdle or the close done by the timer, ends the
      // connection. Cancelling the timer releases the reference its handler holds.
      if (ec) {
        self->timer_.cancel();
        self->socket_.close(ec);
        return;
      }
      self->got_.append(self->buf_.data(), n);
      self->decide();
    });
  }

  void decide() {
    // Compares only as much as has arrived. For example, "PRI * H" matches the preface's first 7
    // bytes, so more is read. "GET / HTTP/1.1" differs at the first byte and goes to HTTP/1.1 at
    // once.
    std::size_t n = std::min(got_.size(), kPreface.size());
    bool maybeH2 = got_.compare(0, n, kPreface.substr(0, n)) == 0;
    if (maybeH2 && got_.size() < kPreface.size()) {
      read();
      return;
    }
    timer_.cancel();
    // The bytes read so far go along with the socket to the connection that was chosen.
    auto conn = maybeH2 ? makeHttp2(core_, std::move(slot_), std::move(socket_), std::move(got_))
                        : makeHttp1(core_, std::move(slot_), std::move(socket_), std::move(got_));
    if (core_.stopping) conn->shutdown();  // the stop may have looked for connections before this one
  }

  Core& core_;
  SocketSlotPtr slot_;
  Socket socket_;
  Timer timer_;
  std::array<char, 1024> buf_{};
  std::string got_;
};

// A TLS handshake has no request in progress yet: a stop ends it.
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(Core& core, SocketSlotPtr slot, Socket socket, asio::ssl::context& ctx)
      : core_(core), slot_(std::move(slot)), stream_(std::move(socket), ctx), timer_(stream_.get_executor()) {}
  ~Handshake() { core_.removeOpener(this); }

  void start() {
    std::weak_ptr<Handshake> weak = shared_from_this();
    auto end = [weak] { if (auto h = weak.lock()) h->closeNow(); };
    core_.addOpener(this, {end, end});
    // Both opener entries close the socket, because a handshake has no request to let finish. A
    // stop that has already begun ends the handshake right away.
    if (core_.stopping) closeNow();
    auto d = firstBytesTimeout(core_.settings);
    if (d.count()) {
      timer_.expires_after(d);
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->stream_.lowest_layer().close(ec);
      });
    }
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](boost::system::error_code ec) {
                              // The handshake is over, so its deadline no longer applies.
                              self->timer_.cancel();
                              if (ec) {
                                self->stream_.lowest_layer().close(ec);
                                return;
                              }
                              self->handOver();
                            });
  }

 private:
  void handOver() {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // len stays 0 when no protocol was chosen, and that case goes to HTTP/1.1.
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    bool h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
    auto conn = h2 ? makeHttp2(core_, std::move(slot_), std::move(stream_))
                   : makeHttp1(core_, std::move(slot_), std::move(stream_));
    if (core_.stopping) conn->shutdown();
  }

  void closeNow() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->stream_.lowest_layer().close(ec);
    });
  }

  Core& core_;
  SocketSlotPtr slot_;
  TlsStream stream_;
  Timer timer_;
};

// ALPN: h2 first, then http/1.1; a client that offers neither gets no protocol (HTTP/1.1).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Each list entry is a length byte followed by the name, and the wanted strings carry the same
  // prefix. The server's order wins: h2 is searched across the client's whole list before http/1.1
  // is tried.
  for (std::string_view want : {std::string_view("\x02h2", 3), std::string_view("\x08http/1.1", 9)}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int l = in[i];
      // An entry that runs past the end stops the scan of this list.
      if (i + 1 + l > inlen) break;
      if (l == want.size() - 1 && std::memcmp(in + i + 1, want.data() + 1, l) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(l);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + l;
    }
  }
  // The handshake goes on with no protocol chosen.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

SocketSlotPtr SocketSlot::take(Core& core, std::string key) {
  const auto& st = core.settings;
  std::lock_guard lock(core.placesMu);
  // The global count is checked before any per-address entry is touched. For example, with a
  // per-address limit of 2, the third open connection from one key is refused.
  if (core.sockets >= st.maxConnections) return nullptr;
  std::size_t& mine = core.byAddress[key];
  if (st.maxConnectionsPerAddress && mine >= st.maxConnectionsPerAddress) {
    if (mine == 0) core.byAddress.erase(key);
    return nullptr;
  }
  ++mine;
  ++core.sockets;
  return SocketSlotPtr(new SocketSlot(core, std::move(key)));
}

// Gives back both counts; the last connection from a key removes that key's entry.
SocketSlot::~SocketSlot() {
  std::lock_guard lock(core_->placesMu);
  auto it = core_->byAddress.find(key_);
  if (it != core_->byAddress.end() && --it->second == 0) core_->byAddress.erase(it);
  --core_->sockets;
}

void Core::add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  // Keyed by raw pointer and holding a weak reference, so Core never keeps a connection alive.
  conns.emplace(c.get(), c);
}

void Core::addOpener(const void* key, Opener opener) {
  std::lock_guard lock(mu);
  openers.emplace(key, std::move(opener));
}

void Core::removeOpener(const void* key) {
  std::lock_guard lock(mu);
  openers.erase(key);
  // Wakes stop()'s wait, so it checks again whether Core is idle.
  cv.notify_all();
}

void Core::remove(Conn* c) {
  // The socket's place is given back before the connection leaves the set.
  c->dropSlot();
  {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  budget->maybeTrim();
}

std::function<void()> Conn::startTimer(Response::Clock::time_point when,
                                       std::function<void()> callback) {
  // The handler captures the timer, so it lives until it fires or is cancelled.
  auto timer = std::make_shared<Timer>(strand_, when);
  timer->async_wait([timer, cb = std::move(callback)](boost::system::error_code ec) {
    if (!ec) cb();
  });
  std::weak_ptr<Timer> weak = timer;
  // The stop function holds only a weak reference and posts the cancel to the strand. It may be
  // called from any thread, and it does nothing once the timer has fired.
  return [weak, strand = strand_] {
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
}

void Conn::post(std::function<void()> callback) { asio::post(strand_, std::move(callback)); }

std::string addressKey(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Keeps the first 8 bytes, the /64 network. For example, 2001:db8:1:2:aaaa::1 becomes
  // "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string remoteText(const asio::basic_socket<asio::ip::tcp, Strand>& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // An endpoint that cannot be read gives an empty text.
  if (ec) return {};
  const auto address = peer.address();
  const std::string text = address.to_string();
  // IPv6 addresses are bracketed so the port can be split off again, which clientKey relies on.
  return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(peer.port());
}

void reportFailure(const char* where, const ResponsePtr& response) noexcept {
  // Meant to be called inside a catch block, since it reads the current exception. Any failure
  // while reporting is swallowed to keep the noexcept promise.
  try {
    const std::string what = CurrentExceptionText();
    log::error(std::string("An exception left a ") + where, {{"error", what}});
    // send does nothing for a response that has already ended, so a 500 goes out only when the
    // answer was still open.
    if (response) response->send(500, "text/plain", "internal error\n");
  } catch (...) {  // not even that could be done; the connection ends without an answer
  }
}

}  // namespace detail

using namespace detail;

std::string clientKey(const std::string& remote) {
  std::string host = remote;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string::npos) {
    host.resize(host.find(':'));
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return ec ? remote : addressKey(address);
}

struct Server::Impl {
  Core core;
  // The acceptor and everything that touches it (its completions, the close in stop()) run on
  // one strand: the I/O threads would otherwise close it while a completion starts the next accept.
  Strand acceptStrand = asio::make_strand(core.ioc);
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  // Keeps the I/O threads running from start() to the end of stop(), even when no socket has
  // work: an accept that sees the stop begin ends the accept chain, and stop() still needs the
  // threads for the listener's close and the drain.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::string host;
  bool running = false;

  // A place for the accepted socket, or null (counted, and logged once per burst).
  SocketSlotPtr takeSlot(const Socket& socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    // All peers whose address cannot be read share one empty key.
    std::string key = ec ? std::string() : addressKey(peer.address());
    if (auto slot = SocketSlot::take(core, key)) return slot;
    // Every refusal is counted, but the warning is limited by refusalLog, which reports how many
    // refusals it covers.
    ++core.budget->refusedConnections;
    if (auto n = core.refusalLog.due()) {
      log::warning("Connection refused: too many connections",
                   {{"address", key}, {"connections", core.sockets.load()},
                    {"limit", core.settings.maxConnections},
                    {"limit per address", core.settings.maxConnectionsPerAddress}, {"refused", *n}});
    }
    return nullptr;
  }

  void accept() {
    // Each accepted socket gets a strand of its own, on which its opener and connection run.
    acceptor->async_accept(asio::make_strand(core.ioc),
                           [this](boost::system::error_code ec, Socket socket) {
                             // The abort comes from stop() closing the acceptor. A socket accepted
                             // while the stop begins is dropped, and either way the accept chain
                             // ends here.
                             if (ec == asio::error::operation_aborted || core.stopping) return;
                             SocketSlotPtr slot;
                             if (!ec) slot = takeSlot(socket);
                             if (!ec && !slot) {
                               // A refused socket is closed at once, and accepting goes on.
                               socket.close(ec);
                             } else if (!ec) {
                               // A failure to set no_delay is ignored.
                               socket.set_option(asio::ip::tcp::no_delay(true), ec);
                               if (tls) {
                                 std::make_shared<Handshake>(core, std::move(slot), std::move(socket), *tls)->start();
                               } else {
                                 std::make_shared<Sniffer>(core, std::move(slot), std::move(socket))->start();
                               }
                             } else {
                               log::warning("Accepting a connection failed", {{"error", ec.message()}});
                             }
                             // Re-arms the accept for the next connection.
                             accept();
                           });
  }
};

Server::Server(ServerSettings settings, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->core.settings = settings;
  impl_->core.handler = std::move(handler);
  // The listener budget always has room for one request at the header and body limits. With the
  // defaults that is max(256 MiB, 1 MiB + 6 MiB), which is 256 MiB.
  impl_->core.budget->limit =
      std::max(settings.maxBufferBytes, settings.maxHeaderBytes + settings.maxBodyBytes);
}

void Server::setBodyGate(BodyGate gate) { impl_->core.bodyGate = std::move(gate); }

void Server::setBodyStreamer(BodyStreamer streamer) { impl_->core.bodyStreamer = std::move(streamer); }

Server::~Server() {
  // With zero grace, what is open is force-closed without waiting.
  if (impl_->running) stop(std::chrono::milliseconds(0));
}

namespace {

Error loadTls(asio::ssl::context& ctx, const TlsFiles& files) {
  boost::system::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  // TLS 1.2 is the lowest version accepted.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // No session tickets: clients keep their connection open, and the ticket key would live,
  // unrotated, for the whole process.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_TICKET);
  // Zero tickets also covers TLS 1.3, where tickets are sent after the handshake.
  SSL_CTX_set_num_tickets(ctx.native_handle(), 0);
  ctx.use_certificate_chain_file(files.certPath, ec);
  if (ec) return Error::other("cannot load certificate " + files.certPath + ": " + ec.message());
  ctx.use_private_key_file(files.keyPath, asio::ssl::context::pem, ec);
  if (ec) return Error::other("cannot load key " + files.keyPath + ": " + ec.message());
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), selectAlpn, nullptr);
  return {};
}

}  // namespace

Error Server::start(const std::string& host, uint16_t port, const std::optional<TlsFiles>& tls) {
  auto& im = *impl_;
  if (im.running) return Error::other("server already started");
  if (tls) {
    im.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    if (auto err = loadTls(*im.tls, *tls)) return err;
  }
  boost::system::error_code ec;
  asio::ip::tcp::endpoint endpoint;
  // An empty host binds the IPv6 wildcard with v6_only off, so IPv4 clients arrive as mapped
  // addresses, which addressKey folds back to IPv4.
  if (host.empty()) {
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port);
  } else {
    asio::ip::tcp::resolver resolver(im.core.ioc);
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::passive, ec);
    if (ec || results.empty()) return Error::other("cannot resolve " + host + ": " + ec.message());
    // Only the first resolved endpoint is used.
    endpoint = results.begin()->endpoint();
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(im.acceptStrand);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec && host.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::other("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  // Read back after bind, so port 0 reports the port the system chose.
  auto bound = acceptor->local_endpoint();
  im.port = bound.port();
  im.host = bound.address().to_string();
  im.acceptor = std::move(acceptor);
  im.running = true;
  // The guard is set before the threads start, so run() does not return at once for lack of work.
  im.keepRunning.emplace(im.core.ioc.get_executor());
  // The first accept is queued here and runs once a thread enters run().
  im.accept();
  int n = std::max(1, im.core.settings.threads);
  for (int i = 0; i < n; ++i) {
    // The threads reference im, which outlives them because stop() joins every thread.
    im.threads.emplace_back([&im] {
      for (;;) {
        try {
          // run() returns normally only after ioc.stop(). A handler that throws is logged, and
          // run() is entered again.
          im.core.ioc.run();
          return;
        } catch (...) {  // a completion handler threw: logged, and the thread serves on
          detail::reportFailure("network callback", nullptr);
        }
      }
    });
  }
  return {};
}

uint16_t Server::port() const { return impl_->port; }
std::string Server::host() const { return impl_->host; }

void Server::post(std::function<void()> task) { asio::post(impl_->core.ioc, std::move(task)); }

std::size_t Server::connectionCount() const {
  std::lock_guard lock(impl_->core.mu);
  return impl_->core.conns.size();
}

ServerStats Server::stats() const {
  const auto& core = impl_->core;
  ServerStats s;
  s.connections = connectionCount();
  // Each figure is read on its own, so together they do not form one consistent snapshot.
  s.streams = core.streams.load(std::memory_order_relaxed);
  s.bufferedBytes = core.budget->held;
  s.answerBytes = core.budget->answers;
  s.peakBufferedBytes = core.budget->peak;
  s.refusedRequests = core.budget->refusedRequests;
  s.refusedConnections = core.budget->refusedConnections;
  return s;
}

bool Server::stop(std::chrono::milliseconds grace) {
  auto& im = *impl_;
  // A second stop returns true at once.
  if (!im.running) return true;
  im.running = false;
  auto& core = im.core;
  // The accept handler, the openers and the connections check this flag, so work that starts
  // during the stop shuts itself down.
  core.stopping = true;
  // The listener is closed before anything else: waited for, so the I/O threads cannot be
  // stopped below before the close has run (the port would stay open until destruction).
  std::promise<void> listenerClosed;
  asio::post(im.acceptStrand, [&im, &listenerClosed] {
    boost::system::error_code ec;
    im.acceptor->close(ec);
    listenerClosed.set_value();
  });
  // Blocks until the close has run on the accept strand.
  listenerClosed.get_future().wait();
  // Copies the entries under mu, so shutdown and the opener calls run without it; remove and
  // removeOpener take mu themselves.
  auto snapshot = [&core] {
    std::vector<std::shared_ptr<Conn>> all;
    std::vector<Core::Opener> opening;
    std::lock_guard lock(core.mu);
    for (auto& [_, weak] : core.conns) {
      if (auto c = weak.lock()) all.push_back(std::move(c));
    }
    for (auto& [_, o] : core.openers) opening.push_back(o);
    return std::pair(std::move(all), std::move(opening));
  };
  // Called without the lock: the last reference to a connection or an opener may go here.
  {
    auto [conns, opening] = snapshot();
    for (auto& c : conns) c->shutdown();
    // A Sniffer cancels its read only when nothing has arrived yet; a Handshake closes outright.
    for (auto& o : opening) o.stop();
  }
  bool drained;
  {
    std::unique_lock lock(core.mu);
    // Woken by remove and removeOpener. With zero grace, idleness is checked once and the wait
    // does not block.
    drained = core.cv.wait_for(lock, grace, [&core] { return core.idle(); });
  }
  if (!drained) {
    auto [conns, opening] = snapshot();
    for (auto& c : conns) c->forceClose();
    for (auto& o : opening) o.close();
    // The references are dropped before waiting, so the connections and openers can be destroyed
    // and leave Core.
    conns.clear();
    opening.clear();
    std::unique_lock lock(core.mu);
    // A bounded wait for the forced closes to finish.
    core.cv.wait_for(lock, std::chrono::seconds(2), [&core] { return core.idle(); });
  }
  // Once the guard is released and ioc is stopped, tasks not yet run, including those from
  // Server::post, are dropped.
  im.keepRunning.reset();
  core.ioc.stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  return drained;
}

}  // namespace vyr::net
