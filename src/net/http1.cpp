// HTTP/1.1 connections: Beast parses requests; answers are written by hand so that a
// response can stream (chunked) and carry trailers.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <vector>

#include "common/text.h"
#include "net/conn.h"

namespace vyr::net::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Reads are weighed in steps of kReadChunk; a body, once its header is in, is read in larger
// pieces (a connection may hold one piece more than its budget says).
constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kBodyReadChunk = 64 << 10;
// Output pieces up to this are joined; larger ones (bodies) go out as they were written.
constexpr std::size_t kJoinedPiece = 4 << 10;

// Beast's string body, except that it reserves at most 1 MiB up front instead of the whole
// declared length: a body that streams into a sink never needs the room (nor its pages), and
// one that is held grows as it arrives.
struct RequestBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length && *length > body_.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(0), 1 << 20)));
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t size = body_.size();
      body_.resize(size + n);
      return asio::buffer_copy(asio::buffer(&body_[size], n), buffers);
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

template <class S>
auto& lowest(S& s) {
  if constexpr (std::is_same_v<S, TlsStream>) {
    return s.lowest_layer();
  } else {
    return s;
  }
}

template <class Stream>
class Http1Conn final : public Conn {
 public:
  Http1Conn(Core& core, SocketSlotPtr slot, Stream stream, std::string initial, bool tls)
      : Conn(core, stream.get_executor()),
        stream_(std::move(stream)),
        timer_(strand_),
        tls_(tls),
        remote_(remoteText(lowest(stream_))) {
    if (!initial.empty()) {
      auto b = buf_.prepare(initial.size());
      std::memcpy(b.data(), initial.data(), initial.size());
      buf_.commit(initial.size());
    }
    setSlot(std::move(slot));
  }

  void begin() {
    core_.add(shared_from_this());
    budget_->setWake([weak = weak_from_this()] {
      if (auto c = weak.lock()) {
        auto self = std::static_pointer_cast<Http1Conn>(c);
        asio::post(self->strand_, [self] { self->onBudgetFreed(); });
      }
    });
    asio::dispatch(strand_, [self = self()] { self->nextRequest(); });
  }

  void wake(const ResponsePtr& r) override {
    if (strand_.running_in_this_thread() && inHandler_) {  // inHandler_ is read on the strand only
      pumpPending_ = true;  // collected when the handler returns, so a whole answer goes out at once
      return;
    }
    asio::dispatch(strand_, [self = self(), r] {
      if (r == self->current_) self->pump();
    });
  }

  void shutdown() override {
    asio::post(strand_, [self = self()] {
      self->goingAway_ = true;
      self->keepAlive_ = false;
      // A request that has begun to arrive is in progress: it is read, answered, then closed.
      if (self->current_ || self->writing_ || self->parser_) return;
      // The pending read may have taken the start of a request in already, its handler still
      // queued: cancelled, the handler tells (bytes: the request is served; none: the close).
      if (self->watching_ && !self->lingering_) {
        error_code ec;
        lowest(self->stream_).cancel(ec);
        if (!ec) return;
      }
      self->close();
    });
  }

  void forceClose() override {
    asio::post(strand_, [self = self()] { self->close(); });
  }

 private:
  std::shared_ptr<Http1Conn> self() { return std::static_pointer_cast<Http1Conn>(shared_from_this()); }

  void arm(std::chrono::milliseconds d) {
    ++timerGen_;
    if (!d.count()) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(d);
    timer_.async_wait([self = self(), gen = timerGen_](error_code ec) {
      if (!ec && gen == self->timerGen_) self->close();
    });
  }

  void nextRequest() {
    if (closed_) return;
    if (goingAway_) {
      close();
      return;
    }
    if (buf_.size() > 0) {
      readRequest();
      return;
    }
    arm(core_.settings.idleTimeout);
    watch();
  }

  // One read of whatever comes: the start of the next request, or, while an answer is in
  // progress, pipelined bytes or the news that the client went away.
  // Only with an empty buffer: pipelined bytes already tell that the client is there.
  void watch() {
    if (watching_ || closed_ || buf_.size() > 0) return;
    watching_ = true;
    stream_.async_read_some(buf_.prepare(4096), [self = self()](error_code ec, std::size_t n) {
      self->watching_ = false;
      if (ec) {
        self->close();
        return;
      }
      self->buf_.commit(n);
      if (self->lingering_) {
        self->buf_.consume(self->buf_.size());
        return self->drainInput();
      }
      if (!self->current_ && !self->writing_) {
        self->readRequest();
      }
    });
  }

  // A request is read piece by piece, so that every piece is weighed against the connection's
  // and the listener's budgets before it is read.
  void readRequest() {
    parser_.emplace();
    expectAnswered_ = false;
    streamerAsked_ = false;
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(core_.settings.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(core_.settings.maxBodyBytes);
    parser_->eager(true);
    charge_ = std::make_shared<RequestCharge>(budget_);
    charge_->add(buf_.size());  // bytes already here belong to it
    // An unfinished request line or header holds a place like an idle connection does: its
    // own short deadline. The rest of the request then has the read timeout, from its start.
    requestBegun_ = std::chrono::steady_clock::now();
    headerDone_ = false;
    arm(shorter(core_.settings.headerTimeout, core_.settings.readTimeout));
    parse();
  }

  void parse() {
    if (closed_ || !parser_) return;
    while (buf_.size() > 0 && !parser_->is_done() && !sinkFull_) {
      error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      passBody();
      if (ec == http::error::need_more) break;
      if (ec) return onRequest(ec);
      if (used == 0) break;
    }
    if (parser_->is_header_done() && !headerDone_) {
      headerDone_ = true;
      armBodyDeadline();
    }
    if (parser_->is_done()) return onRequest({});
    if (parser_->is_header_done() && !expectAnswered_ && !answerExpect()) return;
    if (parser_->is_header_done() && !streamerAsked_) askStreamer();
    if (sinkFull_) return;  // onSinkResumed reads on
    readMore();
  }

  // Once the header is in: should the body stream into a sink?
  void askStreamer() {
    streamerAsked_ = true;
    if (!core_.bodyStreamer) return;
    auto head = std::make_shared<Request>();
    fillHead(*head, parser_->get());
    try {
      sink_ = core_.bodyStreamer(head);
    } catch (const std::exception&) {
      sink_.reset();
    }
    passBody();
  }

  // Hands the body bytes parsed so far to the sink; they no longer count against the budget.
  void passBody() {
    if (!sink_) return;
    std::string& body = parser_->get().body();
    if (body.empty()) return;
    std::string piece;
    piece.swap(body);
    charge_->release(piece.size());
    // Owns the connection: while it waits for the sink, nothing else may (no read in flight). A
    // connection that closes meanwhile lets go of its sink, and so of this.
    auto resume = [self = self()] { asio::post(self->strand_, [self] { self->onSinkResumed(); }); };
    if (!sink_->write(std::move(piece), std::move(resume))) sinkFull_ = true;
  }

  void onSinkResumed() {
    if (!sinkFull_) return;
    sinkFull_ = false;
    parse();
  }

  void armBodyDeadline() {
    auto d = core_.settings.readTimeout;
    if (!d.count()) return arm(d);
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - requestBegun_);
    arm(std::max(d - spent, std::chrono::milliseconds(1)));
  }

  // A client that sent `Expect: 100-continue` waits for word before it sends the body: 100
  // Continue when the body is wanted, else the gate's final answer, after which the body is
  // not read. False when the request ends here. (HTTP/1.0 clients' expectations are ignored.)
  bool answerExpect() {
    expectAnswered_ = true;
    auto& msg = parser_->get();
    auto expect = msg.find(http::field::expect);
    if (msg.version() < 11 || expect == msg.end() || !boost::beast::iequals(expect->value(), "100-continue")) return true;
    if (core_.bodyGate) {
      auto head = std::make_shared<Request>();
      fillHead(*head, msg);
      // The gate may answer at once: the response is current while it runs, as in a handler.
      current_ = std::make_shared<Response>(weak_from_this(), 1, core_.budget);
      auto response = current_;
      bool wanted = true;
      inHandler_ = true;
      try {
        wanted = core_.bodyGate(head, response);
      } catch (...) {
        reportFailure("request handler", response);
        wanted = false;
      }
      inHandler_ = false;
      if (!wanted) {
        version_ = msg.version();
        head_ = msg.method() == http::verb::head;
        keepAlive_ = false;
        refused_ = true;  // the body the client may still send is drained, then the connection closes
        parser_.reset();
        charge_.reset();
        arm(core_.settings.writeTimeout);
        if (pumpPending_) {
          pumpPending_ = false;
          pump();
        }
        return false;
      }
      current_.reset();
      pumpPending_ = false;
    }
    put("HTTP/1.1 100 Continue\r\n\r\n");
    flush();
    return true;
  }

  void fillHead(Request& req, const http::request<RequestBody>& msg) const {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = req.target.substr(0, req.target.find('?'));
    req.version = msg.version();
    req.tls = tls_;
    req.remote = remote_;
    for (auto& f : msg) {
      Header h{std::string(f.name_string()), std::string(f.value())};
      h.name = LowerAscii(h.name);
      req.headers.push_back(std::move(h));
    }
  }

  void readMore() {
    if (closed_ || reading_ || !parser_) return;
    switch (budget_->check(charge_->bytes(), kReadChunk, true)) {
      case Grant::Refuse:
        ++core_.budget->refusedRequests;
        return refuse(503, "server busy");
      case Grant::Wait:
        // Read on when the connection's earlier requests are let go.
        heldBack_ = true;
        budget_->arm();
        if (budget_->check(charge_->bytes(), kReadChunk, true) == Grant::Wait) return;
        heldBack_ = false;
        break;
      case Grant::Yes:
        break;
    }
    reading_ = true;
    std::size_t chunk = parser_->is_header_done() ? kBodyReadChunk : kReadChunk;
    stream_.async_read_some(buf_.prepare(chunk), [self = self()](error_code ec, std::size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) return self->close();  // the client went away in the middle of a request
      self->buf_.commit(n);
      self->charge_->add(n);
      self->parse();
    });
  }

  void onBudgetFreed() {
    if (!heldBack_) return;
    heldBack_ = false;
    readMore();
  }

  void onRequest(error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) return refuse(431, "request header too large");
    if (ec == http::error::body_limit) {
      // The handler still sees the request (marked), so a protocol above can answer in its own
      // terms; the unread rest of the body ends the connection.
      refused_ = true;
      sinkFull_ = false;
      return dispatch(true);
    }
    if (ec && ec.category() == error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return refuse(400, "malformed request");
    }
    if (ec) return close();
    dispatch();
  }

  // Answers an unreadable request and closes.
  void refuse(int status, std::string text) {
    parser_.reset();
    charge_.reset();
    refused_ = true;
    keepAlive_ = false;
    head_ = false;
    version_ = 11;
    sink_.reset();
    sinkFull_ = false;
    current_ = std::make_shared<Response>(weak_from_this(), 1, core_.budget);
    // Busy: the memory held for requests is freed as soon as their handlers let go of them.
    if (status == 503) current_->addHeader("retry-after", "1");
    current_->send(status, "text/plain", std::move(text) + "\n");
  }

  void dispatch(bool bodyTooLarge = false) {
    auto& msg = parser_->get();
    auto req = makeChargedRequest(std::move(charge_));
    fillHead(*req, msg);
    req->body = std::move(msg.body());
    req->bodyTooLarge = bodyTooLarge;
    if (sink_) {
      if (!req->body.empty()) sink_->write(std::exchange(req->body, std::string()), [] {});
      req->bodySink = std::move(sink_);
    }
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    // The server's own flag as well: its stop closes the listener before it reaches this
    // connection, so a request read in between is still its last.
    keepAlive_ = msg.keep_alive() && core_.settings.keepAlive && !goingAway_ && !core_.stopping && !bodyTooLarge;
    parser_.reset();
    if (buf_.capacity() > kReadChunk * 4 && buf_.size() <= kReadChunk) buf_.shrink_to_fit();
    arm(core_.settings.writeTimeout);
    current_ = std::make_shared<Response>(weak_from_this(), 1, core_.budget);
    auto response = current_;
    watch();
    inHandler_ = true;
    try {
      core_.handler(std::move(req), response);
    } catch (...) {
      reportFailure("request handler", response);
    }
    inHandler_ = false;
    if (pumpPending_) {
      pumpPending_ = false;
      pump();
    }
  }

  void pump() {
    if (!current_ || closed_) return;
    Output out = ResponseAccess::take(*current_);
    if (out.sendHeaders) writeHead(out);
    if (!out.data.empty()) {
      bodyOwner_ = current_;
      bodyInOut_ += out.data.size();
    }
    if (!out.data.empty() && !head_ && bodyAllowed_) {
      if (chunked_) {
        char size[20];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", out.data.size());
        put(std::string(size, n));
        put(std::move(out.data));
        put("\r\n");
      } else {
        put(std::move(out.data));
      }
    }
    if (out.finish) {
      if (chunked_ && !head_ && bodyAllowed_) {
        std::string end = "0\r\n";
        for (auto& t : out.trailers) end += t.name + ": " + t.value + "\r\n";
        put(end + "\r\n");
      }
      current_.reset();
      responseDone_ = true;
    }
    flush();
  }

  void writeHead(const Output& out) {
    bodyAllowed_ = !(out.status == 204 || out.status == 304 || (out.status >= 100 && out.status < 200));
    bool knownLength = out.finish && out.trailers.empty();
    chunked_ = !knownLength && version_ >= 11 && bodyAllowed_;
    if (!knownLength && !chunked_) keepAlive_ = false;  // HTTP/1.0: the end of the body is the close
    // A stop that began while the handler ran reaches this connection later than the answer may.
    if (core_.stopping) keepAlive_ = false;
    std::string head = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(out.status) + " " +
            std::string(http::obsolete_reason(static_cast<http::status>(out.status))) + "\r\n";
    for (auto& h : out.headers) {
      if (h.name == "content-length" || h.name == "transfer-encoding" || h.name == "connection") continue;
      head += h.name + ": " + h.value + "\r\n";
    }
    if (knownLength && bodyAllowed_) head += "content-length: " + std::to_string(out.data.size()) + "\r\n";
    if (chunked_) head += "transfer-encoding: chunked\r\n";
    if (!keepAlive_) {
      head += "connection: close\r\n";
    } else if (version_ < 11) {
      head += "connection: keep-alive\r\n";
    }
    head += "\r\n";
    put(std::move(head));
  }

  // Queues output: small pieces are joined, a body goes on as its own piece, without a copy
  // into a buffer that would keep its size after the write.
  void put(std::string piece) {
    if (piece.empty()) return;
    if (!out_.empty() && out_.back().size() < kJoinedPiece && piece.size() < kJoinedPiece) {
      out_.back() += piece;
    } else {
      out_.push_back(std::move(piece));
    }
  }

  void flush() {
    if (writing_ || closed_) return;
    if (out_.empty()) {
      if (responseDone_) afterResponse();
      return;
    }
    writing_ = true;
    sending_.swap(out_);
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(sending_.size());
    for (const auto& p : sending_) pieces.push_back(asio::buffer(p));
    std::size_t body = std::exchange(bodyInOut_, 0);
    asio::async_write(stream_, pieces, [self = self(), body](error_code ec, std::size_t) {
      self->writing_ = false;
      self->sending_.clear();  // written: the pieces' memory goes now
      if (ec) {
        self->close();
        return;
      }
      if (body && self->bodyOwner_) ResponseAccess::sent(*self->bodyOwner_, body);
      self->flush();
    });
  }

  void afterResponse() {
    responseDone_ = false;
    if (!keepAlive_) return lingeringClose();
    arm(std::chrono::milliseconds(0));
    if (!watching_) nextRequest();
    else arm(core_.settings.idleTimeout);
  }

  // Ends our side, then reads and drops what the client still sends for a moment: closing
  // with unread input would reset the connection and could destroy the answer in flight.
  void lingeringClose() {
    error_code ec;
    lowest(stream_).shutdown(asio::socket_base::shutdown_send, ec);
    // Only input left unread can cause that: a refused request, or pipelined ones.
    if (ec || (!refused_ && buf_.size() == 0)) return close();
    lingering_ = true;
    arm(std::chrono::seconds(1));
    buf_.consume(buf_.size());
    if (!watching_) drainInput();  // else the read in flight carries on into drainInput
  }

  void drainInput() {
    stream_.async_read_some(buf_.prepare(4096), [self = self()](error_code ec, std::size_t) {
      if (ec || self->closed_) return self->close();
      self->buf_.consume(self->buf_.size());
      self->drainInput();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    ++timerGen_;
    timer_.cancel();
    error_code ec;
    lowest(stream_).close(ec);
    parser_.reset();
    charge_.reset();
    sink_.reset();
    if (current_) {
      auto r = std::move(current_);
      ResponseAccess::cancel(*r);
    }
    core_.remove(this);
  }

  Stream stream_;
  Timer timer_;
  bool tls_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<RequestBody>> parser_;
  RequestChargePtr charge_;  // the bytes of the request being read
  BodySinkPtr sink_;         // where the body of the request being read streams to, if anywhere
  bool sinkFull_ = false;    // the sink takes no more until it resumes the connection
  bool reading_ = false;
  bool heldBack_ = false;    // waiting for the connection's budget
  uint64_t timerGen_ = 0;
  ResponsePtr current_;
  ResponsePtr bodyOwner_;     // the response whose body bytes are on their way out
  std::size_t bodyInOut_ = 0;
  std::vector<std::string> out_, sending_;
  int version_ = 11;
  bool head_ = false;
  bool keepAlive_ = true;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  bool writing_ = false;
  bool watching_ = false;
  bool lingering_ = false;
  bool refused_ = false;
  bool responseDone_ = false;
  bool goingAway_ = false;
  bool closed_ = false;
  bool inHandler_ = false;
  bool pumpPending_ = false;
  bool expectAnswered_ = false;  // of the request being read
  bool streamerAsked_ = false;   // of the request being read
  bool headerDone_ = false;      // of the request being read
  std::chrono::steady_clock::time_point requestBegun_;
};

}  // namespace

std::shared_ptr<Conn> makeHttp1(Core& core, SocketSlotPtr slot, Socket socket, std::string initial) {
  auto c = std::make_shared<Http1Conn<Socket>>(core, std::move(slot), std::move(socket), std::move(initial), false);
  c->begin();
  return c;
}

std::shared_ptr<Conn> makeHttp1(Core& core, SocketSlotPtr slot, TlsStream stream) {
  auto c = std::make_shared<Http1Conn<TlsStream>>(core, std::move(slot), std::move(stream), std::string(), true);
  c->begin();
  return c;
}

}  // namespace vyr::net::detail
