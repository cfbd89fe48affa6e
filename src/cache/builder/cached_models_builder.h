// The cache build scheduler: builds each cache object at most once at a time on a pool of
// import processes (up to 24, started on demand, retired after an idle second), follows their
// progress and hands each result to whoever waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/builder/import_watch.h"
#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/exit_watcher.h"
#include "common/metrics.h"
#include "common/values.h"

namespace vyr {

// Status codes of a build.
enum BuildStatus : int32_t {
  kBuildCreated = 0,
  kBuildQueued = 1,
  kBuildInProgress = 2,
  kBuildFailed = 3,
  kBuildSucceeded = 4,
  kBuildInterrupted = 5,
};

// Whether a build in this status has ended (failed, succeeded or interrupted).
inline bool BuildHasEnded(int32_t status) {
  return status == kBuildFailed || status == kBuildSucceeded || status == kBuildInterrupted;
}

// One build as those who wait for it see it: its state, its result, and a request to stop.
// Only its producer changes it (the scheduler, and in a cluster the mirrors of other replicas'
// builds), through CachedModelBuild.
class CachedObjectBuild {
 public:
  virtual ~CachedObjectBuild() = default;
  virtual float GetProgress() const = 0;
  virtual int32_t GetStatusCode() const = 0;
  bool HasEnded() const { return BuildHasEnded(GetStatusCode()); }
  // Ends the build as interrupted for everyone who waits for it.
  virtual void Interrupt() = 0;
  virtual bool IsInterrupted() const = 0;
  // Blocks until the build has ended (or was interrupted), then puts its result on `out`.
  virtual void PullResult(Channel<CachedObjectBuildResult>& out) = 0;
  // Calls `done` once the build has ended or was interrupted (at once when it already has, and 0
  // is returned), on the thread that ends it. For waiters that must not hold a thread.
  virtual uint64_t OnDone(std::function<void(const CachedObjectBuildResult&)> done) = 0;
  // A waiter that stops waiting: its callback will not run (nor hold what it captured) unless
  // it is running already.
  virtual void RemoveOnDone(uint64_t id) = 0;
};

// A build as its producer holds it: what changes it.
class CachedModelBuild : public CachedObjectBuild {
 public:
  // `url` names the model in log lines (local://…, incoming://…); it may be empty.
  CachedModelBuild(std::string sourceFile, ObjectStoreUuid key, std::string url = {})
      : sourceFile_(std::move(sourceFile)), objectStoreUuid_(std::move(key)), url_(std::move(url)) {}

  float GetProgress() const override { return progress_.load() / 1000000.0f; }
  int32_t GetStatusCode() const override { return status_.load(); }
  void Interrupt() override;
  bool IsInterrupted() const override { return status_.load() == kBuildInterrupted; }
  void PullResult(Channel<CachedObjectBuildResult>& out) override;
  uint64_t OnDone(std::function<void(const CachedObjectBuildResult&)> done) override;
  void RemoveOnDone(uint64_t id) override;
  // Progress is kept in millionths, truncated: 0.3333333 reads back as 0.333333.
  void SetProgress(float progress);

  // Ends the build: status 3 with the error, or 4. True when this call ended it (false when it
  // had ended already); Interrupt tells the same through EndInterrupted.
  bool pushResult(const Error& err);
  bool EndInterrupted();
  void setStatus(int32_t s) { status_.store(s); }
  const std::string& sourceFile() const { return sourceFile_; }
  const ObjectStoreUuid& objectStoreUuid() const { return objectStoreUuid_; }
  const std::string& url() const { return url_; }
  // Triangles the import wrote, known once it has succeeded.
  void setTriangles(uint64_t n) { triangles_.store(n); }
  uint64_t triangles() const { return triangles_.load(); }
  std::chrono::steady_clock::time_point requested() const { return requested_; }

 private:
  void wake(std::unique_lock<std::mutex>& lock);

  const std::string sourceFile_;
  const ObjectStoreUuid objectStoreUuid_;
  const std::string url_;
  std::atomic<uint64_t> triangles_{0};
  const std::chrono::steady_clock::time_point requested_ = std::chrono::steady_clock::now();
  std::atomic<int32_t> status_{kBuildCreated};
  std::atomic<uint32_t> progress_{0};
  CachedObjectBuildResult result_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::pair<uint64_t, std::function<void(const CachedObjectBuildResult&)>>> onDone_;
  uint64_t lastOnDone_ = 0;
};

struct BuilderOptions {
  uint32_t maxProcesses = 24;
  std::chrono::milliseconds idleTime{1000};
  // Command line of an import process; empty means this process's own arguments.
  std::vector<std::string> processArgs;
  // When the scheduler stops, an import process gets this long after SIGTERM before SIGKILL: it
  // finishes its running import within 30 s (stopping it then, and ending 5 s later at most).
  std::chrono::milliseconds stopGrace{std::chrono::seconds(40)};
  // Threads the machine offers imports (0 = the cores this process may run on, which are fewer
  // than the machine's when it is pinned with taskset or confined to a cpuset). A process started while n
  // processes run gets cores / n of them (at least one), given as VYR_IMPORT_THREADS, so that
  // many parallel imports do not each mesh with every core.
  unsigned cores = 0;
  // False leaves every import process the whole machine (for comparisons).
  bool threadBudget = true;
  // An import past these bounds ends its process and fails with the bound it passed.
  ImportLimits importLimits;
};

class CachedModelsBuilder {
 public:
  // A running scheduler. With a watcher, the scheduler stops taking builds once the parent
  // process is gone.
  static std::shared_ptr<CachedModelsBuilder> CreateCacheBuilder(std::shared_ptr<ExitWatcher> watcher,
                                                                 BuilderOptions options = {});
  ~CachedModelsBuilder();
  CachedModelsBuilder(const CachedModelsBuilder&) = delete;
  CachedModelsBuilder& operator=(const CachedModelsBuilder&) = delete;

  // The build of the object: the one already known, or a new one that is queued. After the
  // scheduler has stopped, new builds are refused with an error (never blocks).
  Result<std::shared_ptr<CachedModelBuild>> InitBuild(const std::string& sourceFile, const ObjectStoreUuid& key,
                                                       const std::string& url = {});
  std::shared_ptr<CachedModelBuild> GetBuild(const ObjectStoreUuid& key);

  // Stops taking builds: queued builds are interrupted, import processes end.
  void Shutdown();
  // Shutdown, then waits until every import process has ended.
  void Stop();

  uint32_t runningProcesses() const { return nRunningSubProcess_.load(); }
  uint32_t waitingBuilders() const { return waitingBuildersCount_.load(); }
  // Builds no import process has taken yet.
  uint32_t queuedBuilds();

 private:
  struct Worker;
  explicit CachedModelsBuilder(BuilderOptions options);

  void removeBuilder(const ObjectStoreUuid& key);
  void startWorkersLocked();
  void joinEndedWorkersLocked();
  void runWorker(uint64_t id);
  void serveBuilds();
  void workerEnded(uint64_t id);
  // Next build for a worker (`wasBusy` after it finished one), or none when it should retire or
  // the scheduler stopped.
  std::shared_ptr<CachedModelBuild> takeBuild(bool wasBusy, bool& retire);
  void shutdownLocked(std::unique_lock<std::mutex>& lock, const Error& why);

  BuilderOptions options_;
  std::mutex buildersMapLock_;
  std::unordered_map<ObjectStoreUuid, std::shared_ptr<CachedModelBuild>> buildersMap_;
  std::atomic<uint32_t> waitingBuildersCount_{0};

  std::mutex subProcLock_;  // guards the queue, the worker count decisions and the stop flag
  std::condition_variable jobs_;
  std::condition_variable workersGone_;
  std::deque<std::shared_ptr<CachedModelBuild>> queue_;
  std::atomic<uint32_t> nRunningSubProcess_{0};
  uint32_t nIdleWorkers_ = 0;  // workers holding no build, under subProcLock_
  // Worker threads are owned and joined, so none outlives the scheduler.
  std::unordered_map<uint64_t, std::thread> workers_;
  std::vector<std::thread> endedWorkers_;
  uint64_t lastWorkerId_ = 0;
  bool stopped_ = false;
  ContextPtr ctx_ = Context::background();
  std::vector<metrics::CallbackHandle> gauges_;
};

}  // namespace vyr
