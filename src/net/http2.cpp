// HTTP/2 connections over nghttp2 server sessions. The session does no I/O: bytes read from
// the socket go into nghttp2_session_mem_recv, and what nghttp2_session_mem_send produces is
// gathered and written in one piece.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>
#include <nghttp2/nghttp2.h>

#include "net/conn.h"

namespace vyr::net::detail {

using boost::system::error_code;

namespace {

template <class S>
auto& lowest(S& s) {
  if constexpr (std::is_same_v<S, TlsStream>) {
    return s.lowest_layer();
  } else {
    return s;
  }
}

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kWriteBatch = 256 << 10;
constexpr std::size_t kKeptWriteBuffer = 16 << 10;
// DATA frames go up to this, within what the peer's SETTINGS_MAX_FRAME_SIZE and the windows allow.
constexpr std::size_t kMaxDataFrame = 256 << 10;
constexpr std::size_t kMaxStreamWindow = 1 << 20;
constexpr std::size_t kMinStreamWindow = 64 << 10;
constexpr int32_t kConnectionWindow = 16 << 20;

// Counts a stream in its listener's open streams while it lives.
class StreamPlace {
 public:
  explicit StreamPlace(std::atomic<std::size_t>& open) : open_(open) { open_.fetch_add(1, std::memory_order_relaxed); }
  ~StreamPlace() { open_.fetch_sub(1, std::memory_order_relaxed); }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;

 private:
  std::atomic<std::size_t>& open_;
};

struct H2Stream {
  H2Stream(RequestChargePtr c, std::atomic<std::size_t>& open)
      : place(open), charge(std::move(c)), request(makeChargedRequest(charge)) {}
  StreamPlace place;
  int32_t id = 0;
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  RequestChargePtr charge;  // until the request goes to the handler, which then holds it
  std::shared_ptr<Request> request;
  std::size_t headerBytes = 0;
  bool headersDone = false;    // the header block has arrived whole
  std::size_t unconsumed = 0;  // body bytes buffered without giving their flow-control credit back
  bool headerTooLarge = false;
  bool refused = false;
  ResponsePtr response;
  // Body bytes not yet framed, in the pieces they were written in (a large write is never
  // copied into a growing buffer); outPos is the position in the first piece.
  std::deque<std::string> out;
  std::size_t outPos = 0;
  std::size_t outBytes = 0;  // what `out` holds from outPos on
  bool finishQueued = false;
  Headers trailers;
};

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

template <class Stream>
class Http2Conn final : public Conn {
 public:
  Http2Conn(Core& core, SocketSlotPtr slot, Stream stream, std::string initial, bool tls)
      : Conn(core, stream.get_executor()),
        stream_(std::move(stream)),
        idleTimer_(strand_),
        readTimer_(strand_),
        initial_(std::move(initial)),
        tls_(tls),
        remote_(remoteText(lowest(stream_))) {
    setSlot(std::move(slot));
  }

  ~Http2Conn() override {
    if (session_) nghttp2_session_del(session_);
  }

  void begin() {
    core_.add(shared_from_this());
    budget_->setWake([weak = weak_from_this()] {
      if (auto c = weak.lock()) {
        auto self = std::static_pointer_cast<Http2Conn>(c);
        asio::post(self->strand_, [self] {
          self->giveCredit();
          self->flush();
        });
      }
    });
    asio::dispatch(strand_, [self = self()] { self->open(); });
  }

  void wake(const ResponsePtr& r) override {
    if (strand_.running_in_this_thread()) {
      woken_.push_back(r);
      if (!busy_) drain();
      return;
    }
    asio::post(strand_, [self = self(), r] {
      self->woken_.push_back(r);
      if (!self->busy_) self->drain();
    });
  }

  void shutdown() override {
    asio::post(strand_, [self = self()] {
      if (self->closed_ || self->goingAway_) return;
      self->goingAway_ = true;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      self->flush();
    });
  }

  void forceClose() override {
    asio::post(strand_, [self = self()] { self->close(); });
  }

 private:
  std::shared_ptr<Http2Conn> self() { return std::static_pointer_cast<Http2Conn>(shared_from_this()); }

  void open() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_send_data_callback(cbs, sendData);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, dataFrameLength);
    // Flow-control credit goes back only as the buffered bytes fit the budgets (consume()).
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);

    // Connection-level credit goes back as bytes arrive; each stream's credit only as its bytes
    // fit the budget. So what a client may send unasked is its streams' windows, which together
    // come to about the connection's budget.
    std::size_t perStream = core_.settings.maxConnectionBufferBytes / std::max(1u, core_.settings.maxConcurrentStreams);
    auto streamWindow = static_cast<uint32_t>(std::clamp(perStream, kMinStreamWindow, kMaxStreamWindow));
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_.settings.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<std::size_t>(core_.settings.maxHeaderBytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    if (!initial_.empty()) {
      std::string bytes = std::move(initial_);
      receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    if (closed_) return;
    if constexpr (std::is_same_v<Stream, Socket>) {
      error_code ec;
      stream_.non_blocking(true, ec);
    }
    flush();
    armIdle();
    armRead();
    read();
  }

  void read() {
    if (closed_ || fatal_) return;
    if constexpr (std::is_same_v<Stream, Socket>) {
      // Plain sockets wait for readability first and read into a per-thread buffer, so an
      // idle connection holds no read buffer of its own.
      stream_.async_wait(asio::socket_base::wait_read, [self = self()](error_code ec) {
        if (ec) return self->close();
        thread_local uint8_t buf[kReadBuffer * 2];
        while (true) {
          error_code rec;
          std::size_t n = self->stream_.read_some(asio::buffer(buf), rec);
          if (rec == asio::error::would_block || rec == asio::error::try_again) break;
          if (rec) return self->close();
          self->receive(buf, n);
          if (self->closed_) return;
          if (n < sizeof buf) break;
        }
        self->flush();
        self->read();
      });
    } else {
      if (!readBuf_) readBuf_ = std::make_unique<uint8_t[]>(kReadBuffer);
      stream_.async_read_some(asio::buffer(readBuf_.get(), kReadBuffer),
                              [self = self()](error_code ec, std::size_t n) {
                                if (ec) return self->close();
                                self->receive(self->readBuf_.get(), n);
                                if (self->closed_) return;
                                self->flush();
                                self->read();
                              });
    }
  }

  // Feeds bytes to the session, then starts the requests that became complete and
  // delivers cancellations, outside nghttp2's callbacks.
  void receive(const uint8_t* data, std::size_t n) {
    busy_ = true;
    auto rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv < 0) {
      busy_ = false;
      fatal_ = true;  // send the GOAWAY nghttp2 queued, if any, then close
      flush();
      return;
    }
    for (auto& r : cancelled_) ResponseAccess::cancel(*r);
    cancelled_.clear();
    for (int32_t id : ready_) dispatch(id);
    ready_.clear();
    busy_ = false;
    giveCredit();
    armRead();
    drain();
  }

  // Asks the budget about `n` more bytes for `s`: whether it is the oldest request still
  // arriving, and what the others still arriving hold (see ConnBudget::check).
  Grant check(const H2Stream& s, std::size_t n) const {
    bool oldest = true;
    std::size_t unfinished = 0;
    for (auto& [id, other] : streams_) {
      if (id == s.id || !other->request || other->response || other->refused) continue;
      if (id < s.id) oldest = false;
      unfinished += other->charge->bytes();
    }
    return budget_->check(s.charge ? s.charge->bytes() : 0, n, oldest, unfinished);
  }

  // Refuses a request for want of memory; a client may retry it elsewhere or later.
  void refuseStream(H2Stream& s) {
    s.refused = true;
    s.request.reset();
    s.charge->drop();
    ++core_.budget->refusedRequests;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
  }

  // Hands back the flow-control credit of bytes taken or thrown away, and of buffered bytes
  // that now fit the budget; what still does not fit waits for the next release.
  void giveCredit() {
    if (closed_ || !session_) return;
    bool waiting = false;
    for (int round = 0; round < 2; ++round) {
      waiting = false;
      std::vector<H2Stream*> held;
      for (auto& [_, s] : streams_) {
        if (s->unconsumed) held.push_back(s.get());
      }
      std::sort(held.begin(), held.end(), [](auto* a, auto* b) { return a->id < b->id; });
      for (H2Stream* s : held) {
        if (!s->charge || check(*s, 0) == Grant::Yes) {
          consumed_.push_back({s->id, s->unconsumed});
          s->unconsumed = 0;
        } else {
          waiting = true;
        }
      }
      if (!waiting || round == 1) break;
      budget_->arm();  // then look once more, so a release in between is not missed
    }
    if (connectionCredit_) nghttp2_session_consume_connection(session_, std::exchange(connectionCredit_, 0));
    for (auto [id, n] : consumed_) {
      if (n) nghttp2_session_consume_stream(session_, id, n);
    }
    consumed_.clear();
  }

  // What is still arriving has deadlines, each from its start: the client's SETTINGS (the end of
  // its connection preface) and every stream's header block the header timeout, every request
  // as a whole the read timeout. A client that misses one loses the connection.
  Clock::time_point nextDeadline() const {
    const auto& st = core_.settings;
    auto next = Clock::time_point::max();
    if (!settingsSeen_ && st.headerTimeout.count()) next = opened_ + st.headerTimeout;
    const auto head = shorter(st.headerTimeout, st.readTimeout);
    for (auto& [_, s] : streams_) {
      if (s->response) continue;
      if (!s->headersDone && head.count()) {
        next = std::min(next, s->begun + head);
      } else if (st.readTimeout.count()) {
        next = std::min(next, s->begun + st.readTimeout);
      }
    }
    return next;
  }

  void armRead() {
    if (closed_) return;
    const auto next = nextDeadline();
    if (next == Clock::time_point::max() || (readArmed_ && readDue_ <= next)) return;
    readArmed_ = true;
    readDue_ = next;
    const uint64_t gen = ++readGen_;
    readTimer_.expires_at(next);
    readTimer_.async_wait([self = self(), gen](error_code ec) {
      if (gen != self->readGen_) return;  // re-armed for an earlier deadline
      self->readArmed_ = false;
      if (ec || self->closed_) return;
      if (self->nextDeadline() <= Clock::now()) {
        self->fatal_ = true;
        nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        return self->flush();
      }
      self->armRead();
    });
  }

  void dispatch(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    H2Stream& s = *it->second;
    if (s.refused) return;
    s.response = std::make_shared<Response>(weak_from_this(), static_cast<uint32_t>(id), core_.budget);
    s.charge.reset();  // the request holds it from here
    if (s.headerTooLarge) {
      s.response->send(431, "text/plain", "request header too large\n");
      return;
    }
    auto response = s.response;
    try {
      core_.handler(std::move(s.request), response);
    } catch (...) {
      reportFailure("request handler", response);
    }
  }

  void drain() {
    busy_ = true;
    while (!woken_.empty()) {
      auto batch = std::move(woken_);
      woken_.clear();
      for (auto& r : batch) apply(*r);
    }
    busy_ = false;
    flush();
  }

  // Body bytes join what the stream has not sent yet, as a piece of their own.
  static void appendOut(H2Stream& s, std::string& data) {
    if (data.empty()) return;
    s.outBytes += data.size();
    s.out.push_back(std::move(data));
  }

  // Moves a response's queued output into its stream and tells nghttp2.
  void apply(Response& r) {
    if (closed_) return;
    int32_t id = static_cast<int32_t>(ResponseAccess::stream(r));
    Output out = ResponseAccess::take(r);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    H2Stream& s = *it->second;
    if (out.sendHeaders) {
      std::string status = std::to_string(out.status);
      static const std::string kStatus = ":status";
      std::vector<nghttp2_nv> nva;
      nva.push_back(nv(kStatus, status));
      for (auto& h : out.headers) nva.push_back(nv(h.name, h.value));
      if (out.finish && out.data.empty()) {
        // Nothing but headers: one HEADERS frame that ends the stream (gRPC's trailers-only).
        for (auto& t : out.trailers) nva.push_back(nv(t.name, t.value));
        nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
        return;
      }
      appendOut(s, out.data);
      s.finishQueued = out.finish;
      s.trailers = std::move(out.trailers);
      nghttp2_data_provider provider{};
      provider.read_callback = readBody;
      nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
      return;
    }
    appendOut(s, out.data);
    if (out.finish) {
      s.finishQueued = true;
      s.trailers = std::move(out.trailers);
    }
    nghttp2_session_resume_data(session_, id);
  }

  void flush() {
    if (closed_ || writing_) return;
    giveCredit();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close();
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      // Nothing to send: an idle connection keeps no write buffers (a stream's answers fill
      // them up to a write batch each).
      if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
      if (sending_.capacity() > kKeptWriteBuffer) std::string().swap(sending_);
      bool done = fatal_ || (goingAway_ && streams_.empty()) ||
                  (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
      if (done) {
        close();
      } else {
        armIdle();
      }
      return;
    }
    writing_ = true;
    sending_.swap(out_);
    asio::async_write(stream_, asio::buffer(sending_), [self = self()](error_code ec, std::size_t) {
      self->writing_ = false;
      self->sending_.clear();
      if (self->sending_.capacity() > kWriteBatch) self->sending_.shrink_to_fit();
      if (ec) {
        self->close();
        return;
      }
      self->flush();
    });
  }

  void armIdle() {
    auto d = core_.settings.idleTimeout;
    if (!d.count() || closed_) return;
    if (!streams_.empty()) {
      if (idleArmed_) {
        idleArmed_ = false;
        idleTimer_.cancel();
      }
      return;
    }
    idleArmed_ = true;
    idleTimer_.expires_after(d);
    idleTimer_.async_wait([self = self()](error_code ec) {
      if (ec || !self->idleArmed_ || !self->streams_.empty()) return;
      self->shutdown();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    idleTimer_.cancel();
    readTimer_.cancel();
    lowest(stream_).close(ec);
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [_, s] : streams) {
      if (s->response) ResponseAccess::cancel(*s->response);
    }
    core_.remove(this);
  }

  // nghttp2 callbacks; `user` is the connection.
  static Http2Conn& of(void* user) { return *static_cast<Http2Conn*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = of(user);
    auto s = std::make_unique<H2Stream>(std::make_shared<RequestCharge>(c.budget_), c.core_.streams);
    s->id = frame->hd.stream_id;
    s->request->version = 20;
    s->request->tls = c.tls_;
    s->request->remote = c.remote_;
    c.streams_[s->id] = std::move(s);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& c = of(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end() || frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream& s = *it->second;
    if (!s.request || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: ignored
    std::size_t cost = namelen + valuelen + 32;
    s.headerBytes += cost;
    if (s.headerBytes > c.core_.settings.maxHeaderBytes) {
      s.headerTooLarge = true;
      Headers().swap(s.request->headers);
      s.charge->drop();
      return 0;
    }
    if (s.headerTooLarge) return 0;
    // Headers cannot be held back: past the connection's budget the request is refused.
    if (c.check(s, cost) != Grant::Yes) {
      c.refuseStream(s);
      return 0;
    }
    s.charge->add(cost);
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = *s.request;
    if (n == ":method") {
      r.method = std::move(v);
    } else if (n == ":path") {
      r.target = std::move(v);
      r.path = r.target.substr(0, r.target.find('?'));
    } else if (n == ":authority") {
      r.headers.push_back({"host", std::move(v)});
    } else if (!n.empty() && n[0] != ':') {
      r.headers.push_back({std::move(n), std::move(v)});
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto& c = of(user);
    c.connectionCredit_ += len;
    auto it = c.streams_.find(id);
    if (it == c.streams_.end() || !it->second->request || it->second->response || it->second->refused ||
        it->second->request->bodyTooLarge) {
      c.consumed_.push_back({id, len});  // thrown away: the credit goes back at once
      return 0;
    }
    H2Stream& s = *it->second;
    Request& r = *s.request;
    std::size_t take = std::min(len, c.core_.settings.maxBodyBytes - std::min(r.body.size(), c.core_.settings.maxBodyBytes));
    Grant g = c.check(s, take);
    if (g == Grant::Refuse) {
      c.refuseStream(s);
      c.consumed_.push_back({id, len});
      return 0;
    }
    if (take < len) r.bodyTooLarge = true;
    r.body.append(reinterpret_cast<const char*>(data), take);
    s.charge->add(take);
    if (g == Grant::Yes) {
      c.consumed_.push_back({id, len});
    } else {
      c.consumed_.push_back({id, len - take});
      s.unconsumed += take;
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = of(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) c.settingsSeen_ = true;
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) it->second->headersDone = true;  // called once the block is whole
    bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (!ends || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
    if (!it->second->response) c.ready_.push_back(frame->hd.stream_id);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto& c = of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    if (it->second->response) c.cancelled_.push_back(it->second->response);
    c.streams_.erase(it);
    return 0;
  }

  // The length of the next DATA frame: as much as the windows and the peer's frame size allow.
  static ssize_t dataFrameLength(nghttp2_session*, uint8_t, int32_t, int32_t sessionWindow, int32_t streamWindow,
                                 uint32_t peerMaxFrame, void*) {
    const int64_t n = std::min<int64_t>({sessionWindow, streamWindow, peerMaxFrame, static_cast<int64_t>(kMaxDataFrame)});
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }

  // Says how many of the stream's body bytes the next DATA frame carries; sendData then writes
  // them from the stream's own buffer (nghttp2 copies nothing).
  static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto& c = of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    H2Stream& s = *it->second;
    const std::size_t left = s.outBytes;
    const std::size_t n = std::min(length, left);
    if (n == 0 && !s.finishQueued) return NGHTTP2_ERR_DEFERRED;
    if (n) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == left && s.finishQueued) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (auto& t : s.trailers) nva.push_back(nv(t.name, t.value));
        nghttp2_submit_trailer(session, id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Writes one DATA frame that readBody announced: its header, then the bytes straight from the
  // stream's buffer. Past a write batch's worth of output the frame waits for the next flush.
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source*, void* user) {
    auto& c = of(user);
    if (c.out_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    H2Stream& s = *it->second;
    if (length > s.outBytes) return NGHTTP2_ERR_CALLBACK_FAILURE;
    const std::size_t padlen = frame->data.padlen;
    c.out_.append(reinterpret_cast<const char*>(framehd), 9);
    if (padlen > 0) c.out_ += static_cast<char>(padlen - 1);
    for (std::size_t left = length; left > 0;) {
      const std::string& piece = s.out.front();
      const std::size_t n = std::min(left, piece.size() - s.outPos);
      c.out_.append(piece, s.outPos, n);
      s.outPos += n;
      left -= n;
      if (s.outPos == piece.size()) {  // the piece's memory goes as soon as it is framed
        s.out.pop_front();
        s.outPos = 0;
      }
    }
    s.outBytes -= length;
    if (padlen > 1) c.out_.append(padlen - 1, '\0');
    if (length && s.response) ResponseAccess::sent(*s.response, length);
    return 0;
  }

  Stream stream_;
  Timer idleTimer_;
  Timer readTimer_;
  bool readArmed_ = false;
  Clock::time_point readDue_;
  uint64_t readGen_ = 0;
  Clock::time_point opened_ = Clock::now();
  bool settingsSeen_ = false;  // the client's first SETTINGS frame
  std::string initial_;
  bool tls_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::unique_ptr<uint8_t[]> readBuf_;
  std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::vector<int32_t> ready_;
  std::vector<std::pair<int32_t, std::size_t>> consumed_;  // stream credit to hand back
  std::size_t connectionCredit_ = 0;
  std::vector<ResponsePtr> cancelled_;
  std::vector<ResponsePtr> woken_;
  std::string out_, sending_;
  bool busy_ = false;
  bool writing_ = false;
  bool goingAway_ = false;
  bool idleArmed_ = false;
  bool fatal_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Conn> makeHttp2(Core& core, SocketSlotPtr slot, Socket socket, std::string initial) {
  auto c = std::make_shared<Http2Conn<Socket>>(core, std::move(slot), std::move(socket), std::move(initial), false);
  c->begin();
  return c;
}

std::shared_ptr<Conn> makeHttp2(Core& core, SocketSlotPtr slot, TlsStream stream) {
  auto c = std::make_shared<Http2Conn<TlsStream>>(core, std::move(slot), std::move(stream), std::string(), true);
  c->begin();
  return c;
}

}  // namespace vyr::net::detail
