#include "cluster/redis_sessions.h"

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/log.h"

namespace vyr::cluster {
namespace {

using json = nlohmann::json;

// The cluster's clock in microseconds since the epoch (Lua numbers are doubles: nanoseconds
// would lose digits). Never twice the same stamp, never one before a stamp given or a time read.
// Appends a change with the next stamp, keeps the log as long as its workspace, announces it with
// the entry and its index in the log ("<workspace> <index> <stamp> <entry>"), so that a replica's
// copy that has applied the entries before it needs no reading of the log.
// KEYS: workspace record, log, clock. ARGV: entry text, channel, workspace uuid.
constexpr const char* kAppend = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local last = tonumber(redis.call('GET', KEYS[3]) or '0')
if now <= last then now = last + 1 end
local stamp = string.format('%.0f', now)
redis.call('SET', KEYS[3], stamp)
local n = redis.call('RPUSH', KEYS[2], stamp .. ' ' .. ARGV[1])
local ttl = redis.call('PTTL', KEYS[1])
if ttl > 0 then redis.call('PEXPIRE', KEYS[2], ttl) end
redis.call('PUBLISH', ARGV[2], ARGV[3] .. ' ' .. (n - 1) .. ' ' .. stamp .. ' ' .. ARGV[1])
return stamp
)lua";

// The logs from the given indexes, read at one instant, and the clock then (moved on to it, so
// every later append is stamped after it). KEYS: logs..., clock. ARGV: first indexes...
constexpr const char* kRead = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local last = tonumber(redis.call('GET', KEYS[#KEYS]) or '0')
if now < last then now = last end
local stamp = string.format('%.0f', now)
redis.call('SET', KEYS[#KEYS], stamp)
local out = {}
for i = 1, #KEYS - 1 do out[i] = redis.call('LRANGE', KEYS[i], ARGV[i], -1) end
return {stamp, out}
)lua";

// KEYS: connection record, its workspace list. ARGV: workspace uuid.
constexpr const char* kAddWorkspace = R"lua(
local ttl = redis.call('PTTL', KEYS[1])
if ttl < 0 and ttl ~= -1 then return 0 end
redis.call('RPUSH', KEYS[2], ARGV[1])
if ttl > 0 then redis.call('PEXPIRE', KEYS[2], ttl) end
return 1
)lua";

TimePoint fromMicros(int64_t us) { return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(us))); }

std::string encodeKind(JournalEntry::Kind k) {
  switch (k) {
    case JournalEntry::Kind::Append: return "append";
    case JournalEntry::Kind::Delete: return "delete";
    case JournalEntry::Kind::Clear: return "clear";
    default: return "touch";
  }
}

std::string encode(const JournalEntry& e) {
  json j = {{"k", encodeKind(e.kind)}};
  if (!e.model.empty()) j["m"] = e.model;
  if (e.kind == JournalEntry::Kind::Append) {
    j["s"] = e.storeUuid;
    j["e"] = e.embodiment;
    j["i"] = e.instanceUuid;
    j["x"] = e.matrix;
  }
  // A model URL may name a file whose name is no UTF-8: replaced rather than thrown on.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "<stamp> <json>"; a malformed entry becomes a Touch at its stamp (or none).
std::optional<JournalEntry> decode(const std::string& text) {
  size_t blank = text.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  JournalEntry e;
  e.stamp = fromMicros(std::strtoll(text.c_str(), nullptr, 10));
  json j = json::parse(text.begin() + static_cast<std::ptrdiff_t>(blank + 1), text.end(), nullptr, false);
  if (!j.is_object()) return e;
  const std::string kind = j.value("k", "");
  if (kind == "append") e.kind = JournalEntry::Kind::Append;
  if (kind == "delete") e.kind = JournalEntry::Kind::Delete;
  if (kind == "clear") e.kind = JournalEntry::Kind::Clear;
  e.model = j.value("m", "");
  e.storeUuid = j.value("s", "");
  e.embodiment = j.value("e", "");
  e.instanceUuid = j.value("i", "");
  if (auto x = j.find("x"); x != j.end() && x->is_array()) {
    for (const auto& v : *x) e.matrix.push_back(v.is_number() ? v.get<float>() : 0.0f);
  }
  return e;
}

std::string millis(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class RedisSessionJournal : public SessionJournal {
 public:
  RedisSessionJournal(std::shared_ptr<RedisClient> redis, std::string prefix, std::chrono::nanoseconds keep)
      : redis_(std::move(redis)), prefix_(std::move(prefix)), keep_(keep), readClient_(makeReadClient(*redis_)) {}

  void start() {
    subscriber_ = std::make_unique<RedisSubscriber>(
        redis_->address(), channel(), [this](const std::string& message) { announce(parseNotice(message)); },
        [this] { announce(JournalNotice{}); });
    reader_ = std::thread([this] { readBatches(); });
  }

  Error CreateWorkspace(const std::string& uuid, const WorkspaceRecord& record) override {
    std::vector<std::vector<std::string>> cmds = {
        {"HSET", wsKey(uuid), "demo", record.demo ? "1" : "0", "lifetime", millis(record.lifetime)}};
    if (!record.demo) cmds.push_back({"PEXPIRE", wsKey(uuid), millis(kept(record.lifetime))});
    auto r = redis_->Pipeline(cmds);
    return r.ok() ? Error() : r.error();
  }

  Result<std::optional<WorkspaceRecord>> FindWorkspace(const std::string& uuid) override {
    auto r = redis_->Command({"HMGET", wsKey(uuid), "demo", "lifetime"});
    if (!r.ok()) return r.error();
    if (r->elements.size() != 2 || r->elements[0].isNil()) return std::optional<WorkspaceRecord>();
    WorkspaceRecord record;
    record.demo = r->elements[0].str == "1";
    record.lifetime = std::chrono::milliseconds(std::strtoll(r->elements[1].str.c_str(), nullptr, 10));
    return std::optional<WorkspaceRecord>(record);
  }

  Error ExtendWorkspace(const std::string& uuid, std::chrono::nanoseconds lifetime) override {
    const std::string ttl = millis(kept(lifetime));
    auto r = redis_->Pipeline({{"PEXPIRE", wsKey(uuid), ttl}, {"PEXPIRE", logKey(uuid), ttl}});
    return r.ok() ? Error() : r.error();
  }

  Result<TimePoint> Append(const std::string& workspace, const JournalEntry& entry) override {
    auto r = redis_->Command({"EVAL", kAppend, "3", wsKey(workspace), logKey(workspace), clockKey(), encode(entry),
                              channel(), workspace});
    if (!r.ok()) return r.error();
    return fromMicros(std::strtoll(r->str.c_str(), nullptr, 10));
  }

  // Readings asked for at the same time share one round trip (see readBatches).
  Result<JournalSnapshot> Read(const std::vector<std::pair<std::string, size_t>>& from) override {
    auto read = std::make_shared<PendingRead>();
    read->from = from;
    auto result = read->done.get_future();
    {
      std::lock_guard lock(readMu_);
      if (readStop_) return Error::unavailable("Redis is unavailable: the journal is closing");
      reads_.push_back(read);
    }
    readCv_.notify_one();
    return result.get();
  }

  // On the readings' own connection (see readBatches).
  Result<JournalSnapshot> readNow(const std::vector<std::pair<std::string, size_t>>& from) {
    std::vector<std::string> cmd = {"EVAL", kRead, std::to_string(from.size() + 1)};
    for (const auto& [uuid, index] : from) cmd.push_back(logKey(uuid));
    cmd.push_back(clockKey());
    for (const auto& [uuid, index] : from) cmd.push_back(std::to_string(index));
    auto r = readClient_->Command(cmd);
    if (!r.ok()) return r.error();
    if (r->elements.size() != 2) return Error::other("Redis: unexpected answer to a log read");
    JournalSnapshot snapshot;
    snapshot.now = fromMicros(std::strtoll(r->elements[0].str.c_str(), nullptr, 10));
    for (const auto& list : r->elements[1].elements) {
      std::vector<JournalEntry> entries;
      for (const auto& item : list.elements) {
        if (auto e = decode(item.str)) entries.push_back(std::move(*e));
        else entries.emplace_back();  // keeps the indexes in step
      }
      snapshot.entries.push_back(std::move(entries));
    }
    snapshot.entries.resize(from.size());
    return snapshot;
  }

  Error CreateConnection(const std::string& uuid, std::chrono::nanoseconds lifetime) override {
    auto r = redis_->Pipeline({{"DEL", connWsKey(uuid)},
                               {"HSET", connKey(uuid), "lifetime", millis(lifetime)},
                               {"PEXPIRE", connKey(uuid), millis(lifetime)}});
    return r.ok() ? Error() : r.error();
  }

  Result<std::optional<std::vector<std::string>>> ConnectionWorkspaces(const std::string& uuid) override {
    auto r = redis_->Pipeline({{"EXISTS", connKey(uuid)}, {"LRANGE", connWsKey(uuid), "0", "-1"}});
    if (!r.ok()) return r.error();
    if ((*r)[0].integer == 0) return std::optional<std::vector<std::string>>();
    std::vector<std::string> list;
    for (const auto& item : (*r)[1].elements) list.push_back(item.str);
    return std::optional<std::vector<std::string>>(std::move(list));
  }

  Error AddConnectionWorkspace(const std::string& uuid, const std::string& workspace) override {
    auto r = redis_->Command({"EVAL", kAddWorkspace, "2", connKey(uuid), connWsKey(uuid), workspace});
    return r.ok() ? Error() : r.error();
  }

  Error ExtendConnection(const std::string& uuid, std::chrono::nanoseconds lifetime) override {
    auto r = redis_->Pipeline({{"PEXPIRE", connKey(uuid), millis(lifetime)}, {"PEXPIRE", connWsKey(uuid), millis(lifetime)}});
    return r.ok() ? Error() : r.error();
  }

  void OnChanged(std::function<void(const JournalNotice&)> changed) override {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
  }

  ~RedisSessionJournal() override {
    subscriber_.reset();
    {
      std::lock_guard lock(readMu_);
      readStop_ = true;
    }
    readCv_.notify_one();
    if (reader_.joinable()) reader_.join();
  }

 private:
  struct PendingRead {
    std::vector<std::pair<std::string, size_t>> from;
    std::promise<Result<JournalSnapshot>> done;
  };

  // Logs one reading asks for at most: a Sync answer reads the logs of its connection's
  // workspaces, a catch-up one log.
  static constexpr size_t kBatchLogs = 1000;

  // Takes every reading asked for meanwhile (up to kBatchLogs logs) and answers them from one
  // EVAL on a connection of its own: each gets its logs and the one clock time of that reading.
  // A wake-up of many waiting Syncs costs the replica a few round trips, not one each, and the
  // readings never queue behind the replica's other commands (appends, extensions, builds).
  void readBatches() {
    std::unique_lock lock(readMu_);
    for (;;) {
      readCv_.wait(lock, [this] { return readStop_ || !reads_.empty(); });
      if (reads_.empty()) return;  // stopping, nothing left
      std::vector<std::shared_ptr<PendingRead>> batch;
      size_t logs = 0;
      while (!reads_.empty() && (batch.empty() || logs + reads_.front()->from.size() <= kBatchLogs)) {
        logs += reads_.front()->from.size();
        batch.push_back(std::move(reads_.front()));
        reads_.pop_front();
      }
      lock.unlock();
      answerBatch(batch);
      lock.lock();
    }
  }

  void answerBatch(const std::vector<std::shared_ptr<PendingRead>>& batch) {
    if (batch.size() == 1) {
      batch.front()->done.set_value(readNow(batch.front()->from));
      return;
    }
    std::vector<std::pair<std::string, size_t>> all;
    for (const auto& r : batch) all.insert(all.end(), r->from.begin(), r->from.end());
    auto snapshot = readNow(all);
    size_t at = 0;
    for (const auto& r : batch) {
      if (!snapshot.ok()) {
        r->done.set_value(snapshot.error());
        continue;
      }
      JournalSnapshot mine;
      mine.now = snapshot->now;
      for (size_t i = 0; i < r->from.size(); ++i) mine.entries.push_back(std::move(snapshot->entries[at + i]));
      at += r->from.size();
      r->done.set_value(std::move(mine));
    }
  }

  // "<workspace> <index> <stamp> <entry>"; a bare workspace uuid (or anything unreadable) asks
  // for a reading of the log.
  static JournalNotice parseNotice(const std::string& message) {
    JournalNotice notice;
    const size_t first = message.find(' ');
    notice.workspace = message.substr(0, first);
    if (first == std::string::npos) return notice;
    const size_t second = message.find(' ', first + 1);
    if (second == std::string::npos) return notice;
    char* end = nullptr;
    const unsigned long long index = std::strtoull(message.c_str() + first + 1, &end, 10);
    if (end != message.c_str() + second) return notice;
    notice.entry = decode(message.substr(second + 1));
    notice.index = static_cast<size_t>(index);
    return notice;
  }

  void announce(const JournalNotice& notice) {
    std::function<void(const JournalNotice&)> changed;
    {
      std::lock_guard lock(mu_);
      changed = changed_;
    }
    if (changed) changed(notice);
  }

  // How long a workspace's record and log outlive its last use.
  std::chrono::nanoseconds kept(std::chrono::nanoseconds lifetime) const { return std::max(lifetime, keep_); }

  std::string wsKey(const std::string& u) const { return prefix_ + "ws:" + u; }
  std::string logKey(const std::string& u) const { return prefix_ + "wslog:" + u; }
  std::string connKey(const std::string& u) const { return prefix_ + "conn:" + u; }
  std::string connWsKey(const std::string& u) const { return prefix_ + "connws:" + u; }
  std::string clockKey() const { return prefix_ + "clock"; }
  std::string channel() const { return prefix_ + "ws-changed"; }

  static std::unique_ptr<RedisClient> makeReadClient(const RedisClient& commands) {
    RedisClientOptions o;
    o.connections = 1;
    o.name = "vyr-journal-reads";
    return std::make_unique<RedisClient>(commands.address(), o);
  }

  std::shared_ptr<RedisClient> redis_;
  const std::string prefix_;
  const std::chrono::nanoseconds keep_;
  const std::unique_ptr<RedisClient> readClient_;
  std::mutex mu_;
  std::function<void(const JournalNotice&)> changed_;
  std::unique_ptr<RedisSubscriber> subscriber_;
  std::mutex readMu_;  // guards reads_ and readStop_
  std::condition_variable readCv_;
  std::deque<std::shared_ptr<PendingRead>> reads_;
  bool readStop_ = false;
  std::thread reader_;
};

}  // namespace

std::shared_ptr<SessionJournal> CreateRedisSessionJournal(std::shared_ptr<RedisClient> redis, std::string keyPrefix,
                                                          std::chrono::nanoseconds keep) {
  auto journal = std::make_shared<RedisSessionJournal>(std::move(redis), std::move(keyPrefix), keep);
  journal->start();
  return journal;
}

}  // namespace vyr::cluster
