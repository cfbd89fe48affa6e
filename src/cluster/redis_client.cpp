/*
 * Implements the Redis client and subscriber on top of hiredis. Each command first locks a
 * connection slot and drops the slot's connection if the server has closed it. It then connects if
 * needed, respecting the slot's back-off, writes all commands and reads the replies in order,
 * converting them into RedisReply values. A lost connection is freed and its slot's back-off
 * doubles between backoffMin and backoffMax. An outage is logged once when a slot loses its
 * connection and once when a connection succeeds again. Each subscriber runs a thread with its own
 * connection and resubscribes after every loss.
 */
#include "cluster/redis_client.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/metrics.h"
#include "common/text.h"

namespace vyr::cluster {
namespace {

// Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Accepts only one to nine ASCII digits, so atoi cannot overflow an int. Signs, blanks and empty
// text are refused, and `out` is then left unchanged.
bool parseInt(const std::string& text, int& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::atoi(text.c_str());
  return true;
}

// The metrics of one kind of command: sent, failed for want of a connection, refused by Redis.
struct CommandMetrics {
  metrics::Counter* sent;
  metrics::Counter* unavailable;
  metrics::Counter* refused;
};

// Labels are the lower-case command names this service sends; anything else is "other".
const CommandMetrics& commandMetrics(std::string_view command) {
  // Built once on first use, with thread-safe static initialisation. Every label is registered up
  // front, so later calls only look up.
  static const std::map<std::string, CommandMetrics, std::less<>> known = [] {
    auto& sent = metrics::registry().counters("vyr_redis_commands_total", "Commands sent to Redis, by command.",
                                              {"command"});
    auto& errors = metrics::registry().counters(
        "vyr_redis_errors_total",
        "Redis commands that failed, by command and kind: unavailable (no connection, or it broke), reply (Redis "
        "answered with an error).",
        {"command", "kind"});
    std::map<std::string, CommandMetrics, std::less<>> m;
    for (const char* name : {"del", "eval", "exists", "get", "hmget", "hset", "llen", "lrange", "pexpire", "set", "other"}) {
      m[name] = {&sent.with({name}), &errors.with({name, "unavailable"}), &errors.with({name, "reply"})};
    }
    return m;
  }();
  // Only the first 16 characters are lower-cased before the lookup. An unknown or empty name, such
  // as the empty view given for an empty command, maps to "other".
  const std::string lower = LowerAscii(command.substr(0, 16));
  auto it = known.find(lower);
  return it != known.end() ? it->second : known.find("other")->second;
}

// A single process-wide counter, bumped both by client slots and by subscriber threads when a
// connection follows an earlier one.
metrics::Counter& reconnects() {
  static auto& c = metrics::registry().counter(
      "vyr_redis_reconnects_total", "Connections to Redis made again after one was lost, subscriptions included.");
  return c;
}

// Converts a reply; an error reply becomes the error.
Result<RedisReply> convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      // Elements convert recursively, and one error element fails the whole array.
      for (size_t i = 0; i < r->elements; ++i) {
        auto element = convert(r->element[i]);
        if (!element.ok()) return element.error();
        out.elements.push_back(std::move(*element));
      }
      break;
    case REDIS_REPLY_ERROR:
      return Error::other("Redis: " + std::string(r->str, r->len));
    // Reply types without a case here, such as nil, leave the default Type::Nil with empty fields.
    default:
      break;  // nil
  }
  return out;
}

// Lets a ReplyPtr own a hiredis reply and free it on every return path, including early error
// returns.
struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Passes explicit lengths, so arguments may hold any bytes, NULs included. The pointers only need
// to stay valid during the call, because hiredis formats the command into its output buffer. The
// buffer is sent when the first reply is read.
void appendArgv(redisContext* ctx, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data());
}

// hiredis writes with write(): a server that went away would end the process with SIGPIPE.
// The signal is blocked on this thread while it talks to Redis, and one raised meanwhile is
// taken before the thread's mask is restored, so nothing else in the process changes.
class SigpipeGuard {
 public:
  // Blocks SIGPIPE for the calling thread only and keeps the previous mask for the destructor.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    // A pending SIGPIPE is consumed with a zero wait only if the thread had not already blocked
    // it. A signal the thread was holding for its own reasons therefore stays pending.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

}  // namespace

std::string RedisAddress::String() const {
  if (!socketPath.empty()) return "unix://" + socketPath + (db ? "?db=" + std::to_string(db) : "");
  return "redis://" + host + ":" + std::to_string(port) + "/" + std::to_string(db);
}

Result<RedisAddress> ParseRedisAddress(const std::string& text) {
  auto bad = [&] { return Error::other("Cluster.Redis is not a Redis address: \"" + text + "\""); };
  RedisAddress a;
  // A socket address must be an absolute path once any ?db= suffix has been cut off.
  auto socketWithDb = [&](std::string rest) -> Result<RedisAddress> {
    if (size_t q = rest.find("?db="); q != std::string::npos) {
      if (!parseInt(rest.substr(q + 4), a.db)) return bad();
      rest.resize(q);
    }
    if (rest.empty() || rest[0] != '/') return bad();
    a.socketPath = rest;
    return a;
  };
  if (!text.empty() && text[0] == '/') return socketWithDb(text);
  if (text.rfind("unix://", 0) == 0) return socketWithDb(text.substr(7));
  if (text.rfind("redis://", 0) != 0) return bad();
  std::string rest = text.substr(8);
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    std::string db = rest.substr(slash + 1);
    if (!db.empty() && !parseInt(db, a.db)) return bad();
    rest.resize(slash);
  }
  if (size_t at = rest.rfind('@'); at != std::string::npos) return bad();  // no credentials in the address
  // A bracketed host may be followed by an optional :port. Without brackets, the last colon
  // separates the port.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return bad();
    a.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !parseInt(rest.substr(1), a.port)) return bad();
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
    a.host = rest.substr(0, colon);
    if (!parseInt(rest.substr(colon + 1), a.port)) return bad();
  } else {
    a.host = rest;
  }
  // Also rejects a port of 0 or above 65535 that parseInt accepted.
  if (a.host.empty() || a.port <= 0 || a.port > 65535) return bad();
  return a;
}

RedisClient::RedisClient(RedisAddress address, RedisClientOptions options)
    : address_(std::move(address)), options_(std::move(options)) {
  // Always creates at least one slot, even when connections is 0. Each slot starts unconnected and
  // connects on first use.
  for (size_t i = 0; i < std::max<size_t>(1, options_.connections); ++i) slots_.push_back(std::make_unique<Slot>());
}

RedisClient::~RedisClient() {
  for (auto& slot : slots_) {
    if (slot->ctx) redisFree(slot->ctx);
  }
}

uint64_t RedisClient::commandCount() const { return commands_.load(); }

// Starts at a rotating index so callers spread over the slots, and returns the first slot whose
// mutex is free. Only when every slot is busy does it block on the starting slot.
std::unique_lock<std::mutex> RedisClient::take(Slot*& slot) {
  const size_t first = next_.fetch_add(1);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = *slots_[(first + i) % slots_.size()];
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (lock.owns_lock()) {
      slot = &s;
      return lock;
    }
  }
  slot = slots_[first % slots_.size()].get();
  return std::unique_lock(slot->mu);
}

// The back-off doubles within [backoffMin, backoffMax]. With the defaults, it goes from 0 after a
// success to 100 ms, then 200, 400, and so on up to 2000 ms. failedAt lets connectLocked compare
// this failure with later successes of other slots.
void RedisClient::dropLocked(Slot& slot, const std::string& why) {
  if (slot.ctx) {
    redisFree(slot.ctx);
    slot.ctx = nullptr;
  }
  slot.lastError = why;
  slot.backoff = std::clamp(slot.backoff * 2, options_.backoffMin, options_.backoffMax);
  slot.failedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  slot.nextAttempt = std::chrono::steady_clock::now() + slot.backoff;
  std::lock_guard lost(lostMu_);
  if (!wasLost_) {
    wasLost_ = true;
    log::warning("Redis connection lost", {{"Address", address_.String()}, {"Error", why}});
  }
}

// Pairs with dropLocked: only the first success after a logged loss is logged.
void RedisClient::restored() {
  std::lock_guard lost(lostMu_);
  if (wasLost_) {
    wasLost_ = false;
    log::info("Redis connection restored", {{"Address", address_.String()}});
  }
}

Error RedisClient::connectLocked(Slot& slot) {
  if (slot.ctx) return {};
  // Within its back-off a connection waits, unless another one has connected since it failed.
  if (std::chrono::steady_clock::now() < slot.nextAttempt && connectedAt_.load() <= slot.failedAt) {
    return Error::unavailable("Redis is unavailable: " + slot.lastError);
  }
  // Connects synchronously, waiting at most connectTimeout. The context is stored before setup, so
  // a failed setup goes through dropLocked like any other loss.
  const timeval connectTimeout = toTimeval(options_.connectTimeout);
  redisContext* c = address_.socketPath.empty()
                        ? redisConnectWithTimeout(address_.host.c_str(), address_.port, connectTimeout)
                        : redisConnectUnixWithTimeout(address_.socketPath.c_str(), connectTimeout);
  if (!c || c->err) {
    std::string why = c ? c->errstr : "cannot allocate a Redis context";
    if (c) redisFree(c);
    dropLocked(slot, why);
    return Error::unavailable("Redis is unavailable: " + why);
  }
  // Every later read or write on this context fails after commandTimeout, and Pipeline then treats
  // the connection as lost.
  redisSetTimeout(c, toTimeval(options_.commandTimeout));
  slot.ctx = c;
  std::vector<std::vector<std::string>> setup;
  if (address_.db != 0) setup.push_back({"SELECT", std::to_string(address_.db)});
  if (!options_.name.empty()) {
    // Redis refuses blanks and newlines in client names.
    std::string name = options_.name;
    for (char& ch : name) {
      if (static_cast<unsigned char>(ch) <= ' ' || ch == 127) ch = '-';
    }
    setup.push_back({"CLIENT", "SETNAME", name});
  }
  // Setup commands run one at a time, before any caller command. A transport failure or an error
  // reply, such as a refused SELECT, drops the connection and reports Unavailable.
  for (const auto& cmd : setup) {
    appendArgv(slot.ctx, cmd);
    void* raw = nullptr;
    if (redisGetReply(slot.ctx, &raw) != REDIS_OK) {
      std::string why = slot.ctx->errstr;
      dropLocked(slot, why);
      return Error::unavailable("Redis is unavailable: " + why);
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
      std::string why = std::string(reply->str, reply->len);
      dropLocked(slot, why);
      return Error::unavailable("Redis is unavailable: " + why);
    }
  }
  // Success resets the back-off and stamps connectedAt_. That stamp lets other slots that are
  // still waiting out their back-off retry at once.
  slot.backoff = std::chrono::milliseconds(0);
  // Only a slot's second and later connections count as reconnects.
  if (std::exchange(slot.connectedBefore, true)) reconnects().inc();
  connectedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  restored();
  return {};
}

void RedisClient::dropIfClosedLocked(Slot& slot) {
  if (!slot.ctx) return;
  // Between commands Redis sends nothing: a readable connection has been closed by the server
  // (a restarted Redis), and is replaced before it fails a command.
  pollfd p{slot.ctx->fd, POLLIN | POLLRDHUP, 0};
  // A zero time-out means the check never waits. An error or hang-up reported on the socket also
  // counts as closed.
  if (::poll(&p, 1, 0) > 0) {
    redisFree(slot.ctx);
    slot.ctx = nullptr;
  }
}

// Takes a slot the way a command does but sends nothing: a live connection or a successful connect
// is enough.
Error RedisClient::Available() {
  Slot* slot = nullptr;
  auto lock = take(slot);
  SigpipeGuard noSigpipe;
  dropIfClosedLocked(*slot);
  return connectLocked(*slot);
}

// A single command is a one-command pipeline, so on success the reply vector holds exactly one
// element.
Result<RedisReply> RedisClient::Command(const std::vector<std::string>& args) {
  auto replies = Pipeline({args});
  if (!replies.ok()) return replies.error();
  return std::move(replies->front());
}

Result<std::vector<RedisReply>> RedisClient::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  Slot* slot = nullptr;
  auto lock = take(slot);
  SigpipeGuard noSigpipe;
  dropIfClosedLocked(*slot);
  auto kindOf = [&](size_t i) -> const CommandMetrics& {
    return commandMetrics(commands[i].empty() ? std::string_view() : std::string_view(commands[i].front()));
  };
  if (Error err = connectLocked(*slot)) {
    // A failed connect counts once, against the first command's unavailable counter, however many
    // commands were asked for.
    if (!commands.empty()) kindOf(0).unavailable->inc();
    return err;
  }
  // All commands are buffered first and go out together with the first read, which makes one round
  // trip.
  for (size_t i = 0; i < commands.size(); ++i) {
    appendArgv(slot->ctx, commands[i]);
    kindOf(i).sent->inc();
  }
  // Counted once the commands are buffered, even if their replies are later lost.
  commands_ += commands.size();
  std::vector<RedisReply> out;
  Error firstError;
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(slot->ctx, &raw) != REDIS_OK) {
      // The connection's state is unknown after a partial exchange: it is not used again.
      std::string why = slot->ctx->errstr[0] ? slot->ctx->errstr : "connection closed";
      dropLocked(*slot, why);
      kindOf(i).unavailable->inc();
      return Error::unavailable("Redis is unavailable: " + why);
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    auto converted = convert(reply.get());
    // After an error reply the remaining replies are still read, so the connection stays in step.
    // The first such error is returned for the whole pipeline.
    if (!converted.ok()) {
      kindOf(i).refused->inc();
      if (!firstError) firstError = converted.error();
      // A Nil placeholder keeps the replies aligned with the commands.
      out.emplace_back();
      continue;
    }
    out.push_back(std::move(*converted));
  }
  if (firstError) return firstError;
  return out;
}

RedisSubscriber::RedisSubscriber(RedisAddress address, std::string channel,
                                 std::function<void(const std::string&)> message, std::function<void()> resubscribed)
    : address_(std::move(address)), channel_(std::move(channel)), message_(std::move(message)),
      resubscribed_(std::move(resubscribed)) {
  // The thread starts in the constructor and reads the other members. thread_ is declared last so
  // those members are initialised before it.
  thread_ = std::thread([this] { run(); });
}

// Setting stop_ and shutting the current socket under mu_ ends a blocking read in run(). The
// notify ends a back-off wait, and the join waits for the thread to return.
RedisSubscriber::~RedisSubscriber() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  thread_.join();
}

void RedisSubscriber::run() {
  SigpipeGuard noSigpipe;  // this thread only ever talks to Redis
  std::chrono::milliseconds backoff{100};
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    const timeval connectTimeout = toTimeval(std::chrono::milliseconds(1000));
    redisContext* c = address_.socketPath.empty()
                          ? redisConnectWithTimeout(address_.host.c_str(), address_.port, connectTimeout)
                          : redisConnectUnixWithTimeout(address_.socketPath.c_str(), connectTimeout);
    bool subscribed = false;
    if (c && !c->err) {
      {
        std::lock_guard lock(mu_);
        // Publishing fd_ under mu_ lets the destructor end the read. If stop was requested before
        // the descriptor was known, the socket is shut here instead.
        fd_ = c->fd;
        if (stop_) ::shutdown(fd_, SHUT_RDWR);
      }
      // Blocking reads without a time-out: the destructor ends them by shutting the socket.
      timeval forever{0, 0};
      redisSetTimeout(c, forever);
      const char* argv[] = {"SUBSCRIBE", channel_.c_str()};
      size_t lens[] = {9, channel_.size()};
      redisAppendCommandArgv(c, 2, argv, lens);
      for (;;) {
        void* raw = nullptr;
        if (redisGetReply(c, &raw) != REDIS_OK) break;
        ReplyPtr reply(static_cast<redisReply*>(raw));
        // Subscription replies have three elements: the kind, the channel, and a count or a
        // payload. Anything else is skipped.
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) continue;
        const std::string kind(reply->element[0]->str ? reply->element[0]->str : "", reply->element[0]->len);
        if (kind == "subscribe") {
          subscribed = true;
          backoff = std::chrono::milliseconds(100);
          if (!first) reconnects().inc();
          // Whatever was published while this replica was not listening must be read anew.
          if (!first && resubscribed_) resubscribed_();
          first = false;
        } else if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING) {
          message_(std::string(reply->element[2]->str, reply->element[2]->len));
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      // Cleared before the context is freed, so the destructor never shuts a descriptor that is
      // closed or reused.
      fd_ = -1;
    }
    if (c) redisFree(c);
    std::unique_lock lock(mu_);
    if (stop_) return;
    // The back-off doubles only when this attempt never subscribed: the waits are 200, 400, 800,
    // 1600 and then 2000 ms. Any successful subscription has reset it to 100 ms.
    if (!subscribed) backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
    // Waits out the back-off unless the destructor sets stop_ and notifies.
    cv_.wait_for(lock, backoff, [this] { return stop_; });
  }
}

}  // namespace vyr::cluster
