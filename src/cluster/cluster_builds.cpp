#include "cluster/cluster_builds.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/metrics.h"
#include "common/uuid.h"

namespace vyr::cluster {
namespace {

// Records and keys (prefix omitted): "build:<member>" a hash of status (the build status codes),
// progress (millionths), source, url (names the model in log lines), node, error and queued (when it was queued, Redis's clock, ms);
// "lease:<member>" the holder's token with an expiry; "builds" the queue of members; "running"
// the members being built, scored by the time (Redis's clock, ms) at which their lease runs out.
// A member is "<uuid>:<object type>". Whatever queues a build announces it on the channel
// "builds-queued", so replicas with free import processes take it at once instead of at their
// next look at the queue.

// Joins a queued or running build, or queues a new one.
// KEYS: record, queue. ARGV: source, member, channel, url.
constexpr const char* kEnqueue = R"lua(
local s = redis.call('HGET', KEYS[1], 'status')
if s == '1' or s == '2' then
  return {s, redis.call('HGET', KEYS[1], 'progress') or '0'}
end
redis.call('DEL', KEYS[1])
local t = redis.call('TIME')
redis.call('HSET', KEYS[1], 'status', '1', 'progress', '0', 'source', ARGV[1], 'url', ARGV[4], 'node', '',
           'error', '', 'queued', t[1] * 1000 + math.floor(t[2] / 1000))
redis.call('RPUSH', KEYS[2], ARGV[2])
redis.call('PUBLISH', ARGV[3], '1')
return {'1', '0'}
)lua";

// Joins a queued or running build, or starts a new one on this replica at once: for sources that
// only this replica can read (uploads in its own temporary directory).
// KEYS: record, running. ARGV: source, member, token, node, lease ms, lease key, url.
constexpr const char* kStartHere = R"lua(
local s = redis.call('HGET', KEYS[1], 'status')
if s == '1' or s == '2' then
  return {s, redis.call('HGET', KEYS[1], 'progress') or '0', '0'}
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'status', '2', 'progress', '0', 'source', ARGV[1], 'url', ARGV[7], 'node', ARGV[4],
           'error', '')
redis.call('SET', ARGV[6], ARGV[3], 'PX', ARGV[5])
local t = redis.call('TIME')
redis.call('ZADD', KEYS[2], t[1] * 1000 + math.floor(t[2] / 1000) + tonumber(ARGV[5]), ARGV[2])
return {'2', '0', '1'}
)lua";

// Takes up to `count` queued builds that nobody holds. KEYS: queue, running.
// ARGV: prefix, token, node, lease ms, count. Answers {member, source, url, ms spent queued, ...}.
constexpr const char* kClaim = R"lua(
local out = {}
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
while #out < 4 * tonumber(ARGV[5]) do
  local member = redis.call('LPOP', KEYS[1])
  if not member then break end
  local rec = ARGV[1] .. 'build:' .. member
  if redis.call('HGET', rec, 'status') == '1' then
    if redis.call('SET', ARGV[1] .. 'lease:' .. member, ARGV[2], 'NX', 'PX', ARGV[4]) then
      redis.call('HSET', rec, 'status', '2', 'node', ARGV[3], 'progress', '0')
      redis.call('ZADD', KEYS[2], now + tonumber(ARGV[4]), member)
      local queued = tonumber(redis.call('HGET', rec, 'queued') or now)
      out[#out + 1] = member
      out[#out + 1] = redis.call('HGET', rec, 'source')
      out[#out + 1] = redis.call('HGET', rec, 'url') or ''
      out[#out + 1] = tostring(now - queued)
    end
  end
end
return out
)lua";

// Renews the lease of a build this replica runs and records its progress; takes the lease
// again when it has gone (Redis restarted). 0 when another replica holds it.
// KEYS: lease, record, running. ARGV: token, lease ms, progress, member, node, source.
constexpr const char* kRenew = R"lua(
local holder = redis.call('GET', KEYS[1])
if holder and holder ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis.call('HSET', KEYS[2], 'status', '2', 'progress', ARGV[3], 'node', ARGV[5], 'source', ARGV[6])
local t = redis.call('TIME')
redis.call('ZADD', KEYS[3], t[1] * 1000 + math.floor(t[2] / 1000) + tonumber(ARGV[2]), ARGV[4])
return 1
)lua";

// Records a running build's progress, unless its record is gone. KEYS: record. ARGV: progress.
constexpr const char* kProgress = R"lua(
if redis.call('HGET', KEYS[1], 'status') ~= '2' then return 0 end
redis.call('HSET', KEYS[1], 'progress', ARGV[1])
return 1
)lua";

// Records the result of a build this replica ran; the record stays readable for a while.
// KEYS: lease, record, running. ARGV: token, status, error, member, keep seconds, progress.
constexpr const char* kFinish = R"lua(
local holder = redis.call('GET', KEYS[1])
if holder and holder ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[3], ARGV[4])
redis.call('HSET', KEYS[2], 'status', ARGV[2], 'error', ARGV[3], 'progress', ARGV[6])
redis.call('EXPIRE', KEYS[2], ARGV[5])
return 1
)lua";

// Gives a build this replica abandoned (it is stopping) back to the queue.
// KEYS: lease, record, running, queue. ARGV: token, member, channel.
constexpr const char* kRequeue = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[3], ARGV[2])
redis.call('HSET', KEYS[2], 'status', '1', 'node', '')
redis.call('RPUSH', KEYS[4], ARGV[2])
redis.call('PUBLISH', ARGV[3], '1')
return 1
)lua";

// Queues again the running builds whose lease has run out. KEYS: running, queue.
// ARGV: prefix, channel.
constexpr const char* kReap = R"lua(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now, 'LIMIT', 0, 100)
local n = 0
for _, member in ipairs(due) do
  if redis.call('EXISTS', ARGV[1] .. 'lease:' .. member) == 0 then
    redis.call('ZREM', KEYS[1], member)
    local rec = ARGV[1] .. 'build:' .. member
    if redis.call('HGET', rec, 'status') == '2' then
      redis.call('HSET', rec, 'status', '1', 'node', '')
      redis.call('RPUSH', KEYS[2], member)
      n = n + 1
    end
  end
end
if n > 0 then redis.call('PUBLISH', ARGV[2], '1') end
return n
)lua";

constexpr int kKeepFinishedSeconds = 120;

std::string memberOf(const ObjectStoreUuid& key) { return key.Uuid + ":" + std::to_string(key.ObjectType); }

ObjectStoreUuid keyOf(const std::string& member) {
  size_t colon = member.rfind(':');
  ObjectStoreUuid key;
  key.Uuid = member.substr(0, colon);
  key.ObjectType = colon == std::string::npos ? kCacheModel : static_cast<CacheObjectType>(std::stoul(member.substr(colon + 1)));
  return key;
}

uint32_t parseMillionths(const std::string& text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  return v > 1000000 ? 1000000 : static_cast<uint32_t>(v);
}

class ClusterEditor : public StoreBackedEditor, public std::enable_shared_from_this<ClusterEditor> {
 public:
  ClusterEditor(std::shared_ptr<CachedObjectEditor> local, std::shared_ptr<RedisClient> redis,
                ClusterBuildOptions options)
      : StoreBackedEditor(local),
        local_(std::move(local)),
        options_(std::move(options)),
        token_(options_.node + "/" + std::to_string(::getpid()) + "/" + NewUuid()),
        redis_(std::move(redis)),
        client_(*redis_) {}

  ~ClusterEditor() override {
    queuedNotices_.reset();
    stopTicker();
    // The ticker itself may hold the last reference for a moment.
    if (ticker_.joinable()) ticker_.detach();
  }

  void start() {
    watchMetrics();
    // Builds queued anywhere wake the ticker, which takes them while this replica has free import
    // processes; after a lost subscription it looks at the queue at once.
    queuedNotices_ = std::make_unique<RedisSubscriber>(
        redis_->address(), queuedChannel(), [this](const std::string&) { wakeTicker(); }, [this] { wakeTicker(); });
    ticker_ = std::thread([self = weak_from_this()] { tick(self); });
  }

  bool IsAutoMode() const override { return local_->IsAutoMode(); }
  std::optional<std::string> RecentFailure(const ObjectStoreUuid& key) override { return local_->RecentFailure(key); }
  void ForgetFailure(const ObjectStoreUuid& key) override { local_->ForgetFailure(key); }

  std::shared_ptr<CachedObjectBuild> GetBuild(const ObjectStoreUuid& key) override {
    const std::string member = memberOf(key);
    {
      std::lock_guard lock(mu_);
      if (auto it = mirrors_.find(member); it != mirrors_.end()) return it->second;
    }
    auto reply = client_.Command({"HMGET", options_.keyPrefix + "build:" + member, "status", "progress", "source"});
    if (!reply.ok() || reply->elements.size() != 3) return nullptr;
    const std::string& status = reply->elements[0].str;
    if (status != "1" && status != "2") return nullptr;
    return mirror(member, key, reply->elements[2].str, status, reply->elements[1].str);
  }

  Result<std::shared_ptr<CachedObjectBuild>> InitBuild(const std::string& sourceFile, const ObjectStoreUuid& key,
                                                       const std::string& url) override {
    const std::string member = memberOf(key);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Error::other("Cache build scheduler has been stopped");
      if (auto it = mirrors_.find(member); it != mirrors_.end()) return std::shared_ptr<CachedObjectBuild>(it->second);
    }
    // A source outside the shared directories (an upload in this replica's temporary directory)
    // can only be built here; everything else goes to whichever replica has a free process.
    const bool shared = isShared(sourceFile);
    auto reply = shared ? client_.Command({"EVAL", kEnqueue, "2", recordKey(member), queueKey(), sourceFile, member,
                                           queuedChannel(), url})
                        : client_.Command({"EVAL", kStartHere, "2", recordKey(member), runningKey(), sourceFile, member,
                                           token_, options_.node, std::to_string(options_.lease.count()),
                                           leaseKey(member), url});
    if (!reply.ok()) return reply.error();
    if (reply->elements.size() < 2) return Error::other("Redis: unexpected answer to a build request");
    auto build = mirror(member, key, sourceFile, reply->elements[0].str, reply->elements[1].str, url);
    log::trace("Builder has added to the cache editor.", {{"Path", sourceFile}, {"Node", options_.node}});
    if (!shared && reply->elements.size() == 3 && reply->elements[2].str == "1") runLocal(member, sourceFile, url);
    wakeTicker();
    return std::shared_ptr<CachedObjectBuild>(build);
  }

  void StopBuilds() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    stopTicker();
    // Builds this replica was running end as abandoned and go back to the queue (see runLocal).
    local_->StopBuilds();
  }

 private:
  struct Owned {
    std::shared_ptr<CachedObjectBuild> build;  // the local scheduler's
    std::string source;
    uint32_t pushed = 0;  // the progress last written to the record
  };
  struct Finished {
    std::string status, error, progress;
  };

  bool isShared(const std::string& source) const {
    for (const auto& dir : options_.sharedDirectories) {
      if (!dir.empty() && source.size() > dir.size() && source.compare(0, dir.size(), dir) == 0 &&
          (dir.back() == '/' || source[dir.size()] == '/')) {
        return true;
      }
    }
    return false;
  }

  std::string queueKey() const { return options_.keyPrefix + "builds"; }
  std::string runningKey() const { return options_.keyPrefix + "running"; }
  std::string leaseKey(const std::string& m) const { return options_.keyPrefix + "lease:" + m; }
  std::string recordKey(const std::string& m) const { return options_.keyPrefix + "build:" + m; }
  std::string queuedChannel() const { return options_.keyPrefix + "builds-queued"; }

  // The build this replica's callers hold for the member, following the cluster's record.
  std::shared_ptr<CachedModelBuild> mirror(const std::string& member, const ObjectStoreUuid& key, const std::string& source,
                                           const std::string& status, const std::string& progress,
                                           const std::string& url = {}) {
    std::lock_guard lock(mu_);
    auto& slot = mirrors_[member];
    if (slot) return slot;
    slot = std::make_shared<CachedModelBuild>(source, key, url);
    applyRunning(*slot, status, progress);
    return slot;
  }

  static void applyRunning(CachedModelBuild& build, const std::string& status, const std::string& progress) {
    if (build.IsInterrupted()) return;  // stays interrupted until the result arrives
    if (status == "2") {
      build.SetProgress(parseMillionths(progress) / 1000000.0f);
    } else {
      build.setStatus(kBuildQueued);
    }
  }

  // Ends the member's mirror with a result.
  void settle(const std::string& member, const Error& result) {
    std::shared_ptr<CachedModelBuild> build;
    {
      std::lock_guard lock(mu_);
      auto it = mirrors_.find(member);
      if (it == mirrors_.end()) return;
      build = std::move(it->second);
      mirrors_.erase(it);
    }
    build->pushResult(result);
  }

  void wakeTicker() {
    {
      std::lock_guard lock(tickMu_);
      kicked_ = true;
    }
    tickCv_.notify_one();
  }

  void stopTicker() {
    {
      std::lock_guard lock(tickMu_);
      tickerStop_ = true;
    }
    tickCv_.notify_one();
    if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
  }

  // Wakes on its own every poll period to publish the progress of its builds and follow those of
  // other replicas, and when kicked: a build was queued somewhere (see queuedNotices_) or asked
  // for here. It looks at the queue when kicked, and once a second besides in case a notice was
  // lost. Progress and following keep to the poll period however often it is kicked: their cost
  // grows with the builds followed, and kicks come with every build queued in the cluster.
  static void tick(std::weak_ptr<ClusterEditor> weak) {
    auto lastRenew = std::chrono::steady_clock::time_point{};
    auto lastReap = std::chrono::steady_clock::time_point{};
    auto lastClaim = std::chrono::steady_clock::time_point{};
    auto lastFollow = std::chrono::steady_clock::time_point{};
    for (;;) {
      auto self = weak.lock();
      if (!self) return;
      bool kicked;
      {
        std::unique_lock lock(self->tickMu_);
        self->tickCv_.wait_for(lock, self->options_.pollPeriod, [&] { return self->tickerStop_ || self->kicked_; });
        if (self->tickerStop_) return;
        kicked = std::exchange(self->kicked_, false);
      }
      auto now = std::chrono::steady_clock::now();
      if (kicked || now - lastClaim >= std::chrono::seconds(1)) {
        lastClaim = now;
        self->claimQueued();
      }
      if (now - lastRenew >= self->options_.lease / 4) {
        lastRenew = now;
        self->renewOwned();
        self->retryFinished();
      }
      if (now - lastReap >= self->options_.lease / 4) {
        lastReap = now;
        self->reap();
      }
      now = std::chrono::steady_clock::now();
      if (now - lastFollow >= self->options_.pollPeriod) {
        lastFollow = now;
        self->pushProgress();
        self->followMirrors();
      }
    }
  }

  // Import processes of this replica that no build holds or is being claimed for; reserved for
  // a claim until release().
  uint32_t reserveFree() {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    const size_t busy = owned_.size() + reserved_;
    const uint32_t free = busy >= options_.maxBuilds ? 0 : options_.maxBuilds - static_cast<uint32_t>(busy);
    reserved_ += free;
    return free;
  }
  void release(uint32_t n) {
    std::lock_guard lock(mu_);
    reserved_ -= n;
  }

  std::vector<std::vector<std::string>> claimCommand(uint32_t count) const {
    return {{"EVAL", kClaim, "2", queueKey(), runningKey(), options_.keyPrefix, token_, options_.node,
             std::to_string(options_.lease.count()), std::to_string(count)}};
  }

  // Starts the builds a claim answered, reserved by reserveFree().
  void runClaimed(const RedisReply& claimed, uint32_t reserved) {
    const auto& e = claimed.elements;
    uint32_t started = 0;
    for (size_t i = 0; i + 3 < e.size() && started < reserved; i += 4, ++started) {
      runLocal(e[i].str, e[i + 1].str, e[i + 2].str, std::strtoll(e[i + 3].str.c_str(), nullptr, 10), true);
    }
    release(reserved - started);
  }

  // All free import processes at once, in one round trip.
  void claimQueued() {
    const uint32_t free = reserveFree();
    if (free == 0) return;
    auto reply = client_.Command(claimCommand(free).front());
    if (!reply.ok()) {
      release(free);
      return;
    }
    runClaimed(*reply, free);
  }

  // `reserved`: the build consumes one reservation of reserveFree() (claimed builds do; builds
  // started at the request do not).
  void runLocal(const std::string& member, const std::string& source, const std::string& url, int64_t queuedMs = -1,
                bool reserved = false) {
    const ObjectStoreUuid key = keyOf(member);
    const auto now = std::chrono::steady_clock::now();
    int64_t idleMs = -1;
    {
      std::lock_guard lock(mu_);
      if (!freedAt_.empty()) {
        idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - freedAt_.front()).count();
        freedAt_.pop_front();
      }
    }
    // Waited: time in the shared queue (Redis's clock); Idle: how long the import process it
    // goes to had been free, since its previous build here ended (-1: its first).
    log::info("Cluster build taken",
              {{"URL", url}, {"UUID", key.Uuid}, {"Node", options_.node}, {"Waited", queuedMs}, {"Idle", idleMs}});
    auto build = local_->InitBuild(source, key, url);
    if (!build.ok()) {
      if (reserved) release(1);
      finish(member, Finished{"3", build.error().message(), "0"});
      return;
    }
    {
      std::lock_guard lock(mu_);
      owned_[member] = Owned{*build, source};
      if (reserved) --reserved_;
    }
    std::weak_ptr<ClusterEditor> weak = weak_from_this();
    (*build)->OnDone([weak, member, b = std::weak_ptr<CachedObjectBuild>(*build)](const CachedObjectBuildResult& result) {
      auto self = weak.lock();
      auto build = b.lock();
      if (!self || !build) return;
      self->ownedDone(member, *build, result);
    });
  }

  // Runs on the thread of the import process's worker as the build ends: records the result
  // and takes the next queued builds in the same round trip, so the process that just ended has
  // its next build before its worker looks for one.
  void ownedDone(const std::string& member, CachedObjectBuild& build, const CachedObjectBuildResult& result) {
    {
      std::lock_guard lock(mu_);
      owned_.erase(member);
      freedAt_.push_back(std::chrono::steady_clock::now());
      if (freedAt_.size() > options_.maxBuilds) freedAt_.pop_front();
    }
    const int32_t status = build.GetStatusCode();
    if (status == kBuildInterrupted) {
      // Abandoned by this replica's scheduler (it is stopping): another replica builds it.
      auto r = client_.Command({"EVAL", kRequeue, "4", leaseKey(member), recordKey(member), runningKey(), queueKey(),
                                token_, member, queuedChannel()});
      if (!r.ok()) log::warning("Cluster build could not be queued again", {{"UUID", member}, {"Error", r.error()}});
      return;
    }
    const std::string progress = std::to_string(static_cast<uint32_t>(build.GetProgress() * 1000000.0f));
    const Finished f{result.Err ? "3" : "4", result.Err ? result.Err.message() : "", progress};
    const uint32_t free = reserveFree();
    auto cmds = std::vector<std::vector<std::string>>{finishCommand(member, f)};
    if (free > 0) cmds.push_back(claimCommand(free).front());
    auto replies = client_.Pipeline(cmds);
    if (replies.ok() && replies->size() == cmds.size()) {
      {
        std::lock_guard lock(mu_);
        finished_.erase(member);
      }
      if (free > 0) runClaimed((*replies)[1], free);
    } else {
      release(free);
      {
        std::lock_guard lock(mu_);
        finished_[member] = f;  // written at the next renewal
      }
      wakeTicker();
    }
    settle(member, result.Err);
  }

  std::vector<std::string> finishCommand(const std::string& member, const Finished& f) const {
    return {"EVAL", kFinish, "3", leaseKey(member), recordKey(member), runningKey(), token_, f.status,
            f.error, member, std::to_string(kKeepFinishedSeconds), f.progress};
  }

  // Writes a result into the cluster's record; kept for a later try while Redis is away.
  void finish(const std::string& member, const Finished& f) {
    auto r = client_.Command(finishCommand(member, f));
    std::lock_guard lock(mu_);
    if (r.ok()) {
      finished_.erase(member);
    } else {
      finished_[member] = f;
    }
  }

  void retryFinished() {
    std::unordered_map<std::string, Finished> pending;
    {
      std::lock_guard lock(mu_);
      pending = finished_;
    }
    for (const auto& [member, f] : pending) finish(member, f);
  }

  void renewOwned() {
    std::vector<std::pair<std::string, Owned>> owned;
    {
      std::lock_guard lock(mu_);
      owned.assign(owned_.begin(), owned_.end());
    }
    if (owned.empty()) return;
    std::vector<std::vector<std::string>> cmds;
    for (const auto& [member, o] : owned) {
      const auto progress = static_cast<uint32_t>(o.build->GetProgress() * 1000000.0f);
      cmds.push_back({"EVAL", kRenew, "3", leaseKey(member), recordKey(member), runningKey(), token_,
                      std::to_string(options_.lease.count()), std::to_string(progress), member, options_.node, o.source});
    }
    auto replies = client_.Pipeline(cmds);
    if (!replies.ok()) return;
    for (size_t i = 0; i < owned.size(); ++i) {
      if ((*replies)[i].integer == 0) {
        log::warning("Cluster build lease is held by another replica", {{"UUID", owned[i].first}, {"Node", options_.node}});
      }
    }
  }

  // Progress changes reach the record at every tick, between the lease renewals.
  void pushProgress() {
    std::vector<std::pair<std::string, uint32_t>> changed;
    {
      std::lock_guard lock(mu_);
      for (auto& [member, o] : owned_) {
        const auto progress = static_cast<uint32_t>(o.build->GetProgress() * 1000000.0f);
        if (progress != o.pushed) changed.emplace_back(member, progress);
      }
    }
    if (changed.empty()) return;
    std::vector<std::vector<std::string>> cmds;
    for (const auto& [member, progress] : changed) {
      cmds.push_back({"EVAL", kProgress, "1", recordKey(member), std::to_string(progress)});
    }
    if (!client_.Pipeline(cmds).ok()) return;
    std::lock_guard lock(mu_);
    for (const auto& [member, progress] : changed) {
      if (auto it = owned_.find(member); it != owned_.end()) it->second.pushed = progress;
    }
  }

  // Builds whose replica stopped renewing their leases go back to the queue; the queue's length
  // comes back in the same round trip, for the metrics.
  void reap() {
    auto replies = client_.Pipeline(
        {{"EVAL", kReap, "2", runningKey(), queueKey(), options_.keyPrefix, queuedChannel()}, {"LLEN", queueKey()}});
    if (!replies.ok() || replies->size() != 2) return;
    const int64_t reaped = (*replies)[0].integer;
    queueLength_.store((*replies)[1].integer, std::memory_order_relaxed);
    if (reaped <= 0) return;
    log::warning("Cluster builds without a live replica queued again", {{"Count", reaped}});
    static auto& takenOver = metrics::registry().counter(
        "vyr_cluster_leases_taken_over_total",
        "Build leases that ran out on a replica that stopped renewing them, whose builds this replica queued again.");
    takenOver.inc(static_cast<uint64_t>(reaped));
  }

  void watchMetrics() {
    gauges_.push_back(metrics::registry().callback(
        "vyr_cluster_build_queue_length", "Builds waiting in the cluster's shared queue, as this replica last saw it.",
        metrics::Type::Gauge, {}, [this] { return static_cast<double>(queueLength_.load(std::memory_order_relaxed)); }));
    gauges_.push_back(metrics::registry().callback("vyr_cluster_leases_held",
                                                   "Build leases this replica holds: cluster builds it runs.",
                                                   metrics::Type::Gauge, {}, [this] {
                                                     std::lock_guard lock(mu_);
                                                     return static_cast<double>(owned_.size());
                                                   }));
  }

  void followMirrors() {
    std::vector<std::pair<std::string, std::shared_ptr<CachedModelBuild>>> mirrors;
    {
      std::lock_guard lock(mu_);
      mirrors.assign(mirrors_.begin(), mirrors_.end());
    }
    if (mirrors.empty()) return;
    std::vector<std::vector<std::string>> cmds;
    for (const auto& [member, build] : mirrors) cmds.push_back({"HMGET", recordKey(member), "status", "progress", "error"});
    auto replies = client_.Pipeline(cmds);
    if (!replies.ok()) return;
    for (size_t i = 0; i < mirrors.size(); ++i) {
      const auto& [member, build] = mirrors[i];
      const auto& fields = (*replies)[i].elements;
      if (fields.size() != 3) continue;
      const std::string& status = fields[0].str;
      if (fields[0].isNil()) {
        // The record is gone (Redis lost its data): ask for the build again. A failed request
        // is asked again at the next poll, which finds the record still gone.
        auto queued = client_.Command(
            {"EVAL", kEnqueue, "2", recordKey(member), queueKey(), build->sourceFile(), member, queuedChannel(),
             build->url()});
        if (!queued.ok()) log::debug("Lost build could not be queued again", {{"Build", member}, {"Error", queued.error()}});
      } else if (status == "3" || status == "4") {
        settle(member, status == "3" ? Error::other(fields[2].str) : Error());
      } else {
        applyRunning(*build, status, fields[1].str);
      }
    }
  }

  std::shared_ptr<CachedObjectEditor> local_;
  const ClusterBuildOptions options_;
  const std::string token_;  // this process's lease holder name
  std::shared_ptr<RedisClient> redis_;
  RedisClient& client_;

  std::mutex mu_;  // guards the maps and stopped_
  std::unordered_map<std::string, std::shared_ptr<CachedModelBuild>> mirrors_;
  std::unordered_map<std::string, Owned> owned_;
  std::unordered_map<std::string, Finished> finished_;  // results not yet written to Redis
  uint32_t reserved_ = 0;  // import processes reserved for claims under way
  std::deque<std::chrono::steady_clock::time_point> freedAt_;  // when builds here ended, not yet followed
  bool stopped_ = false;
  std::unique_ptr<RedisSubscriber> queuedNotices_;

  std::mutex tickMu_;
  std::condition_variable tickCv_;
  bool kicked_ = false;
  bool tickerStop_ = false;
  std::thread ticker_;

  std::atomic<int64_t> queueLength_{0};
  std::vector<metrics::CallbackHandle> gauges_;  // read the fields above: removed first
};

}  // namespace

std::shared_ptr<CachedObjectEditor> CreateClusterCacheEditor(std::shared_ptr<CachedObjectEditor> local,
                                                             std::shared_ptr<RedisClient> redis,
                                                             ClusterBuildOptions options) {
  auto editor = std::make_shared<ClusterEditor>(std::move(local), std::move(redis), std::move(options));
  editor->start();
  return editor;
}

}  // namespace vyr::cluster
