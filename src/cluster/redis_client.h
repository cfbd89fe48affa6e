// A small synchronous Redis client over hiredis for the replicas' coordination: a few
// connections shared by the calling threads, each used by one command at a time, that reconnect
// with back-off. While
// Redis cannot be reached, commands fail at once with an error of kind Unavailable instead of
// each waiting for a connection timeout. Commands, errors and reconnects are counted in the
// process's metrics (vyr_redis_*).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/error.h"

struct redisContext;

namespace vyr::cluster {

struct RedisAddress {
  std::string host;        // empty for a Unix socket
  int port = 6379;
  std::string socketPath;  // set for a Unix socket
  int db = 0;

  std::string String() const;
};

// redis://host[:port][/db], unix:///path[?db=n] or a path beginning with "/".
Result<RedisAddress> ParseRedisAddress(const std::string& text);

struct RedisReply {
  enum class Type { Nil, String, Integer, Array, Status };
  Type type = Type::Nil;
  std::string str;  // String and Status
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  bool isNil() const { return type == Type::Nil; }
};

struct RedisClientOptions {
  std::chrono::milliseconds connectTimeout{1000};
  // A command that gets no answer in this time fails and the connection is dropped. Blocking
  // commands need more than their own wait.
  std::chrono::milliseconds commandTimeout{2000};
  std::chrono::milliseconds backoffMin{100};
  std::chrono::milliseconds backoffMax{2000};
  std::string name;  // CLIENT SETNAME, for Redis's client list
  // Connections used side by side: a command waits only for one that is busy with another.
  size_t connections = 4;
};

class RedisClient {
 public:
  RedisClient(RedisAddress address, RedisClientOptions options = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // One command. Transport failures give kind Unavailable ("Redis is unavailable: ..."); an
  // error reply of the server gives kind Other with its text.
  Result<RedisReply> Command(const std::vector<std::string>& args);
  // Several commands in one round trip; the replies in order. Fails as a whole on a transport
  // failure; an error reply of one command fails it as well.
  Result<std::vector<RedisReply>> Pipeline(const std::vector<std::vector<std::string>>& commands);

  // Commands sent since creation (each command of a pipeline counts).
  uint64_t commandCount() const;
  // Whether Redis can be reached, without a round trip: true while connected (a server that
  // went away meanwhile shows at the next command), otherwise a connection attempt unless the
  // back-off forbids one. The error is of kind Unavailable.
  Error Available();
  const RedisAddress& address() const { return address_; }

 private:
  struct Slot {
    std::mutex mu;
    redisContext* ctx = nullptr;
    std::chrono::steady_clock::time_point nextAttempt{};
    std::chrono::milliseconds backoff{0};
    bool connectedBefore = false;  // a connection after this one is a reconnect
    std::string lastError;
    int64_t failedAt = 0;  // steady-clock ns of the last failure
  };
  // A slot, locked: a free one if there is one.
  std::unique_lock<std::mutex> take(Slot*& slot);
  Error connectLocked(Slot& slot);
  void dropIfClosedLocked(Slot& slot);
  void dropLocked(Slot& slot, const std::string& why);
  void restored();

  const RedisAddress address_;
  const RedisClientOptions options_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> commands_{0};
  std::atomic<int64_t> connectedAt_{0};  // steady-clock ns of the last successful connection
  std::mutex lostMu_;
  bool wasLost_ = false;  // under lostMu_: logged once per outage
};

// A subscription to one channel on a connection of its own, kept up by a thread of its own:
// after a lost connection it subscribes again (with back-off) and calls `resubscribed`, since
// messages sent meanwhile are lost.
class RedisSubscriber {
 public:
  RedisSubscriber(RedisAddress address, std::string channel, std::function<void(const std::string&)> message,
                  std::function<void()> resubscribed);
  ~RedisSubscriber();  // ends the thread
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

 private:
  void run();

  const RedisAddress address_;
  const std::string channel_;
  std::function<void(const std::string&)> message_;
  std::function<void()> resubscribed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int fd_ = -1;  // of the current connection, under mu_, to end a blocking read
  std::thread thread_;
};

}  // namespace vyr::cluster
