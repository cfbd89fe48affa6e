/*
 * Schedules cache builds onto a pool of import processes. InitBuild queues a build, or returns the
 * one already under way for that key, and starts worker threads up to maxProcesses. Each worker
 * owns one subprocess, a reader thread that turns the subprocess's output lines into events on a
 * channel, and a stderr relay. A worker takes builds from the queue, writes a request, and waits
 * for progress, completion, a crash or a restart mark, then publishes the result to the build.
 * Idle workers retire after idleTime. Shutdown interrupts queued builds and cancels running ones,
 * and Stop waits for every worker.
 */
#include "cache/builder/cached_models_builder.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include "cache/builder/build_metrics.h"
#include "cache/builder/import_stderr.h"
#include "common/fd_io.h"
#include "common/import_exchange.h"
#include "common/log.h"
#include "common/subprocess.h"

namespace vyr {

// ---- one build ----

void CachedModelBuild::wake(std::unique_lock<std::mutex>& lock) {
  // The callbacks are taken out under the lock, so each runs at most once. They run after the
  // unlock because a callback may call OnDone or RemoveOnDone, which lock this mutex again.
  auto callbacks = std::move(onDone_);
  onDone_.clear();
  CachedObjectBuildResult result = result_;
  lock.unlock();
  cond_.notify_all();
  for (auto& [id, done] : callbacks) done(result);
}

void CachedModelBuild::Interrupt() { EndInterrupted(); }

bool CachedModelBuild::EndInterrupted() {
  std::unique_lock lock(mutex_);
  // The return value is true only when this call is what ended the build, so callers report an end
  // exactly once.
  const bool ending = !HasEnded();
  status_.store(kBuildInterrupted);
  wake(lock);
  log::trace("Building cache has interrupted", {{"Path", sourceFile_}});
  return ending;
}

bool CachedModelBuild::pushResult(const Error& err) {
  std::unique_lock lock(mutex_);
  const bool ending = !HasEnded();
  result_.Err = err;
  // A set error marks the build failed; an empty error marks it succeeded.
  status_.store(err ? kBuildFailed : kBuildSucceeded);
  wake(lock);
  return ending;
}

void CachedModelBuild::PullResult(Channel<CachedObjectBuildResult>& out) {
  CachedObjectBuildResult result;
  {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return HasEnded(); });
    result = result_;
  }
  // The result is sent outside the lock, so a channel that blocks does not hold the build's mutex.
  out.send(result);
}

uint64_t CachedModelBuild::OnDone(std::function<void(const CachedObjectBuildResult&)> done) {
  std::unique_lock lock(mutex_);
  if (!HasEnded()) {
    // Ids start at 1. The 0 returned for an already ended build matches no entry in RemoveOnDone.
    onDone_.emplace_back(++lastOnDone_, std::move(done));
    return lastOnDone_;
  }
  CachedObjectBuildResult result = result_;
  lock.unlock();
  // For a build that has already ended, the callback runs at once on the caller's thread.
  done(result);
  return 0;
}

void CachedModelBuild::RemoveOnDone(uint64_t id) {
  // Locals are destroyed in reverse order, so declaring this ahead of the guard is what makes the
  // callback die after the unlock.
  std::function<void(const CachedObjectBuildResult&)> removed;  // destroyed without the lock
  std::lock_guard lock(mutex_);
  auto it = std::find_if(onDone_.begin(), onDone_.end(), [id](const auto& w) { return w.first == id; });
  if (it == onDone_.end()) return;
  removed = std::move(it->second);
  onDone_.erase(it);
}

void CachedModelBuild::SetProgress(float progress) {
  // An import process's figure is not trusted to be in range: NaN, -1 or 7 must not wrap.
  if (!(progress >= 0)) progress = 0;
  if (progress > 1) progress = 1;
  // Progress is stored in millionths: 0.25 becomes 250000.
  progress_.store(static_cast<uint32_t>(progress * 1000000.0f));
  // Any progress update also moves the build to in-progress.
  status_.store(kBuildInProgress);
}

// ---- one import process and its worker ----

namespace {

struct CrashEvent {};
// The restarted process's output begins after this mark.
struct RestartEvent {
  uint64_t generation;
};
using WorkerEvent = std::variant<ImportResponse, CrashEvent, RestartEvent>;


// One line and the metrics for each build the scheduler ends. A build stopped before it reached
// an import process (the scheduler stopping with builds queued) is logged at debug only.
void reportEnded(const CachedModelBuild& build, int32_t status, const Error& err, bool reachedImport = true) {
  build_metrics::ended(build.sourceFile(), status, err, build.requested());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - build.requested()).count();
  const std::string_view outcome =
      status == kBuildSucceeded ? "success" : status == kBuildFailed ? "failed" : "interrupted";
  // Failures are logged at warning. Other ends are logged at info, or at debug when the build
  // never reached an import process.
  const log::Level level = status == kBuildFailed  ? log::Level::Warning
                           : reachedImport         ? log::Level::Info
                                                   : log::Level::Debug;
  // The metrics above are recorded even when the log line is skipped.
  if (!log::enabled(level)) return;
  const std::string url = build.url().empty() ? build.sourceFile() : build.url();
  // The time is rounded to milliseconds: 1.23456 s becomes 1.235.
  const std::string rounded = log::Field::formatFloat(std::round(seconds * 1000) / 1000);
  if (status == kBuildFailed) {
    log::write(level, "Cache build finished",
               {{"Outcome", outcome}, {"URL", url}, {"Uuid", build.objectStoreUuid().Uuid},
                {"Format", build_metrics::formatLabel(build.sourceFile())}, {"Seconds", rounded}, {"Error", err}});
  } else {
    log::write(level, "Cache build finished",
               {{"Outcome", outcome}, {"URL", url}, {"Uuid", build.objectStoreUuid().Uuid},
                {"Format", build_metrics::formatLabel(build.sourceFile())}, {"Seconds", rounded},
                {"Triangles", build.triangles()}});
  }
}

}  // namespace

struct CachedModelsBuilder::Worker {
  explicit Worker(const std::vector<std::string>& argv)
      : process(1, argv.empty() ? processArgs() : argv), events(std::numeric_limits<size_t>::max()) {
    process.captureStderr();
  }

  SubProcess process;
  Channel<WorkerEvent> events;
  std::atomic<bool> crashed{false};
  std::thread reader;
  std::thread stderrRelay;
  std::mutex urlMu;
  std::string url;  // of the build the process runs or ran last, for the relayed plugin lines

  void relayStderr() {
    RelayImportStderr(process.Err(), [this] {
      // The relay thread reads `url` under urlMu while doBuild rewrites it.
      std::lock_guard lock(urlMu);
      return url;
    });
  }
  // After a restart: the generation whose mark has not come through yet. Until it does, answers
  // are the dead process's and belong to no build.
  uint64_t awaitedMark = 0;

  // Reads the child's output until it ends: one response per line.
  void track(const std::atomic<uint32_t>& running) {
    LineReader lines(process.Out());
    std::string line;
    bool tooLong = false;
    while (lines.next(line, tooLong)) {
      // A line that is too long is dropped with a warning, and reading goes on.
      if (tooLong) {
        log::warning("Subprocess return undefined message", {{"Error", "line too long"}, {"Message", ""}});
        continue;
      }
      if (uint64_t generation = SubProcess::parseRestartMark(line)) {
        events.send(WorkerEvent(RestartEvent{generation}));
        continue;
      }
      auto response = DecodeResponse(line);
      if (!response.ok()) {
        log::warning("Subprocess return undefined message", {{"Error", response.error()}, {"Message", line}});
        continue;
      }
      // The message is copied before the response is moved into the channel.
      std::string message = response->Message;
      events.send(WorkerEvent(std::move(*response)));
      if (!message.empty()) log::warning("Plugin message", {{"Message", message}});
    }
    log::trace("Subprocess of the models cache editor is finished", {{"Count processes ", running.load()}});
  }

  Error restart() {
    Error err = process.Run();
    if (!err) {
      // Until the new generation's mark is read, every answer is taken to come from the dead
      // process.
      awaitedMark = process.generation();
      build_metrics::importRestarted();
    }
    return err;
  }

  // A crash noticed while idle belongs to no build: start a fresh process before the next one.
  Error recoverIfCrashed() {
    // Events left over from idle time are drained. Only the awaited mark is acted on; stray
    // answers are discarded.
    while (auto event = events.tryRecv()) {
      if (auto* mark = std::get_if<RestartEvent>(&*event); mark && mark->generation == awaitedMark) awaitedMark = 0;
    }
    // The exchange clears the flag, so one crash causes one restart.
    if (!crashed.exchange(false)) return {};
    return restart();
  }

  enum class Outcome { Handled, Abandoned, RestartFailed };

  // Runs one build on this process. On Handled, `err` is the build's result. An import past its
  // limits has its process killed, and fails with the limit once the process is gone.
  Outcome doBuild(CachedModelBuild& build, const Context& ctx, const ImportLimits& limits, Error& err) {
    log::trace("Building cache in process", {{"UUID", build.objectStoreUuid().Uuid}});
    {
      std::lock_guard lock(urlMu);
      url = build.url().empty() ? build.sourceFile() : build.url();
    }
    // A dead child shows through the crash event, not through this write.
    WriteAll(process.In(), EncodeRequest({build.sourceFile(), build.objectStoreUuid(), false}));
    // This also sets the build's status to in progress, ending the queued state.
    build.SetProgress(0);
    ImportWatch watch(process.pid(), limits);
    std::string killedFor;
    for (;;) {
      // Once killedFor is set, it stays non-empty, so the kill is sent once. The build then ends
      // at the crash event, with the limit text as its error.
      if (killedFor.empty() && !(killedFor = watch.Exceeded()).empty()) ::kill(process.pid(), SIGKILL);
      WorkerEvent next;
      // Waits at most one poll period, so limits are checked even while the process is silent. A
      // cancelled context or a closed channel gives Abandoned.
      const ChannelStatus got = events.recvFor(next, watch.PollPeriod(), &ctx);
      if (got == ChannelStatus::Timeout) continue;
      if (got != ChannelStatus::Ok) return Outcome::Abandoned;
      std::optional<WorkerEvent> event(std::move(next));
      if (!killedFor.empty() && std::holds_alternative<ImportResponse>(*event)) continue;  // the end is the crash
      if (std::holds_alternative<CrashEvent>(*event)) {
        // The crash is handled here, so the flag is cleared; otherwise recoverIfCrashed would
        // restart the process a second time.
        crashed = false;
        err = Error::other(killedFor.empty() ? std::string("Plugin process has been crashed") : killedFor);
        // The build fails with the crash error even when the restart succeeds. RestartFailed makes
        // the worker stop serving.
        if (Error failed = restart()) {
          log::error("Restart of the import process failed", {{"Error", failed}});
          return Outcome::RestartFailed;
        }
        return Outcome::Handled;
      }
      if (auto* mark = std::get_if<RestartEvent>(&*event)) {
        if (mark->generation == awaitedMark) awaitedMark = 0;
        continue;
      }
      const ImportResponse& r = std::get<ImportResponse>(*event);
      // Answers read before the mark come from the killed process and would corrupt this build's
      // progress.
      if (awaitedMark != 0) {
        log::debug("Answer of a restarted import process dropped",
                   {{"Builder", build.objectStoreUuid().Uuid}, {"Progress", r.Progress}, {"Error", r.Error}});
        continue;
      }
      if (!r.Error.empty()) {
        err = Error::other(r.Error);
        return Outcome::Handled;
      }
      build.SetProgress(r.Progress);
      log::trace("Building progress has been updated",
                 {{"Builder", build.objectStoreUuid().Uuid}, {"Progress", r.Progress}, {"completed", r.Completed}});
      // Only a completed answer carries the triangle count, and it clears any earlier error.
      if (r.Completed) {
        build.setTriangles(r.Triangles);
        err = {};
        return Outcome::Handled;
      }
    }
  }
};

// ---- the scheduler ----

CachedModelsBuilder::CachedModelsBuilder(BuilderOptions options) : options_(std::move(options)) {}

std::shared_ptr<CachedModelsBuilder> CachedModelsBuilder::CreateCacheBuilder(std::shared_ptr<ExitWatcher> watcher,
                                                                            BuilderOptions options) {
  std::shared_ptr<CachedModelsBuilder> builder(new CachedModelsBuilder(std::move(options)));
  builder->gauges_ = build_metrics::watch(builder);
  if (watcher) {
    // The detached thread holds only a weak pointer, so it does not keep the builder alive. An
    // exit that was not requested does nothing.
    std::weak_ptr<CachedModelsBuilder> weak = builder;
    std::thread([watcher, weak] {
      watcher->wait();
      if (!watcher->isRequestExit()) return;
      if (auto b = weak.lock()) b->Shutdown();
    }).detach();
  }
  return builder;
}

CachedModelsBuilder::~CachedModelsBuilder() { Stop(); }

void CachedModelsBuilder::Stop() {
  Shutdown();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(subProcLock_);
    // Every worker calls workerEnded as its last act. Once the count reaches 0, all worker threads
    // are in endedWorkers_.
    workersGone_.wait(lock, [this] { return nRunningSubProcess_.load() == 0; });
    threads = std::move(endedWorkers_);
    endedWorkers_.clear();
  }
  // A worker's last act under the lock is to hand in its thread; joining waits for the return.
  for (auto& t : threads) t.join();
}

Result<std::shared_ptr<CachedModelBuild>> CachedModelsBuilder::InitBuild(const std::string& sourceFile,
                                                                        const ObjectStoreUuid& key,
                                                                        const std::string& url) {
  std::shared_ptr<CachedModelBuild> build;
  uint32_t count;
  {
    std::lock_guard lock(buildersMapLock_);
    // One build per key: a second request joins the running build, and its sourceFile and url are
    // ignored.
    if (auto it = buildersMap_.find(key); it != buildersMap_.end()) return it->second;
    {
      // Lock order is the map lock, then subProcLock_. shutdownLocked releases subProcLock_ before
      // calling removeBuilder, so the order is never reversed.
      std::lock_guard stopLock(subProcLock_);
      if (stopped_) return Error::other("Cache build scheduler has been stopped");
    }
    build = std::make_shared<CachedModelBuild>(sourceFile, key, url);
    buildersMap_[key] = build;
    count = ++waitingBuildersCount_;
  }
  {
    std::unique_lock lock(subProcLock_);
    // A shutdown can happen between the two locked sections. The build is then already in the map,
    // so it is removed and interrupted here.
    if (stopped_) {
      lock.unlock();
      removeBuilder(key);
      if (build->EndInterrupted()) reportEnded(*build, kBuildInterrupted, {}, false);
      return Error::other("Cache build scheduler has been stopped");
    }
    build->setStatus(kBuildQueued);  // until a worker hands it to its process (status 2)
    queue_.push_back(build);
    startWorkersLocked();
  }
  // Called after the lock is released, so the woken worker does not block on it at once.
  jobs_.notify_one();
  log::trace("Builder has added to the cache editor.", {{"Path", sourceFile}, {"Count of builders", count}});
  return build;
}

uint32_t CachedModelsBuilder::queuedBuilds() {
  std::lock_guard lock(subProcLock_);
  return static_cast<uint32_t>(queue_.size());
}

std::shared_ptr<CachedModelBuild> CachedModelsBuilder::GetBuild(const ObjectStoreUuid& key) {
  std::lock_guard lock(buildersMapLock_);
  auto it = buildersMap_.find(key);
  return it == buildersMap_.end() ? nullptr : it->second;
}

void CachedModelsBuilder::removeBuilder(const ObjectStoreUuid& key) {
  uint32_t count;
  {
    std::lock_guard lock(buildersMapLock_);
    // A key that is already removed leaves the count alone, so a second removal cannot underflow
    // it.
    if (buildersMap_.erase(key) == 0) return;
    count = --waitingBuildersCount_;
  }
  log::trace("Remove builder from the cache editor.", {{"UUID", key.Uuid}, {"Count of builders", count}});
}

// A new worker starts when more builds wait than idle workers can take.
void CachedModelsBuilder::startWorkersLocked() {
  joinEndedWorkersLocked();
  // New workers count as idle until they take a build. With maxProcesses 4, 1 idle worker and 3
  // queued builds, two workers start: idle goes 1, 2, 3, then 3 < 3 fails.
  while (nRunningSubProcess_.load() < options_.maxProcesses && nIdleWorkers_ < queue_.size()) {
    ++nRunningSubProcess_;
    ++nIdleWorkers_;
    const uint64_t id = ++lastWorkerId_;
    workers_.emplace(id, std::thread(&CachedModelsBuilder::runWorker, this, id));
  }
}

// Threads of retired workers have nothing left to do but return.
void CachedModelsBuilder::joinEndedWorkersLocked() {
  // These threads have already handed themselves in, so the joins return at once.
  for (auto& t : endedWorkers_) t.join();
  endedWorkers_.clear();
}

// The worker's last act: nothing of the scheduler is touched after the lock is released.
void CachedModelsBuilder::workerEnded(uint64_t id) {
  std::lock_guard lock(subProcLock_);
  if (auto it = workers_.find(id); it != workers_.end()) {
    endedWorkers_.push_back(std::move(it->second));
    workers_.erase(it);
  }
  // The count drops only after the thread is handed in, which is what Stop's wait depends on.
  --nRunningSubProcess_;
  workersGone_.notify_all();
}

void CachedModelsBuilder::Shutdown() {
  std::unique_lock lock(subProcLock_);
  shutdownLocked(lock, {});
}

// Queued builds are interrupted so nobody waits for a build that no worker will take.
void CachedModelsBuilder::shutdownLocked(std::unique_lock<std::mutex>& lock, const Error& why) {
  // Only the first call acts; later calls return without doing anything.
  if (stopped_) return;
  stopped_ = true;
  if (why) log::error("Building process has issue", {{"Error", why}});
  auto queued = std::move(queue_);
  queue_.clear();
  // The lock is released because ending a build runs its callbacks, and removeBuilder takes the
  // map lock.
  lock.unlock();
  for (auto& build : queued) {
    if (build->EndInterrupted()) reportEnded(*build, kBuildInterrupted, {}, false);
    removeBuilder(build->objectStoreUuid());
  }
  // Cancelling the context makes running doBuild calls return Abandoned, and the notify wakes idle
  // takers.
  ctx_->cancel();
  jobs_.notify_all();
  // Relocked because the caller's unique_lock expects to still own the mutex.
  lock.lock();
}

std::shared_ptr<CachedModelBuild> CachedModelsBuilder::takeBuild(bool wasBusy, bool& retire) {
  std::unique_lock lock(subProcLock_);
  // A worker that comes back from a build counts as idle again.
  if (wasBusy) ++nIdleWorkers_;
  for (;;) {
    if (stopped_) break;
    if (!queue_.empty()) {
      auto build = queue_.front();
      queue_.pop_front();
      --nIdleWorkers_;
      return build;
    }
    // A false return means idleTime passed with no build, so the worker retires.
    if (!jobs_.wait_for(lock, options_.idleTime, [this] { return stopped_ || !queue_.empty(); })) break;
  }
  // Whether the worker is retiring or stopping, it leaves the idle count.
  --nIdleWorkers_;
  retire = true;
  return nullptr;
}

namespace {

// The cores this process may run on now; the machine's when that cannot be told.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Falls back when the affinity call fails or reports no cores.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void CachedModelsBuilder::runWorker(uint64_t id) {
  serveBuilds();
  workerEnded(id);
}

void CachedModelsBuilder::serveBuilds() {
  auto worker = std::make_unique<Worker>(options_.processArgs);
  if (options_.threadBudget) {
    const unsigned cores = options_.cores ? options_.cores : usableCores();
    const unsigned running = std::max(1u, nRunningSubProcess_.load());
    // Each process gets cores divided by the workers running at its start, at least 1: 8 cores and
    // 3 workers give 2 threads. Workers started earlier keep their own figure.
    worker->process.setEnvironment("VYR_IMPORT_THREADS", std::to_string(std::max(1u, cores / running)));
  }
  // The crash callback both sets the flag and posts an event: doBuild reacts to the event, and
  // recoverIfCrashed reacts to the flag.
  worker->process.setOnCrash([w = worker.get()] {
    build_metrics::importCrashed();
    w->crashed = true;
    w->events.send(WorkerEvent(CrashEvent{}));
  });
  if (Error err = worker->process.Run()) {
    worker->process.Stop();
    std::unique_lock lock(subProcLock_);
    // The worker was counted idle when it was started; a failed first run takes it back out and
    // stops the scheduler with the error.
    --nIdleWorkers_;
    shutdownLocked(lock, err);
    return;
  }
  log::trace("Initialize subprocess of the models cache editor", {{"Count processes ", nRunningSubProcess_.load()}});
  worker->reader = std::thread(&Worker::track, worker.get(), std::cref(nRunningSubProcess_));
  worker->stderrRelay = std::thread(&Worker::relayStderr, worker.get());

  bool retire = false;
  // wasBusy is false only on the first iteration, when the worker is already counted idle.
  for (bool wasBusy = false; !retire; wasBusy = true) {
    auto build = takeBuild(wasBusy, retire);
    if (!build) break;
    // A crash that happened while idle is repaired before the build. If the restart fails, this
    // build fails with the crash error.
    if (Error err = worker->recoverIfCrashed()) {
      log::error("Restart of the import process failed", {{"Error", err}});
      const Error crashed = Error::other("Plugin process has been crashed");
      if (build->pushResult(crashed)) reportEnded(*build, kBuildFailed, crashed);
      removeBuilder(build->objectStoreUuid());
      break;
    }
    Error result;
    auto outcome = worker->doBuild(*build, *ctx_, options_.importLimits, result);
    if (outcome == Worker::Outcome::Abandoned) {
      // The scheduler stopped mid-build: wake the waiters, deliver nothing.
      if (build->EndInterrupted()) reportEnded(*build, kBuildInterrupted, {});
      removeBuilder(build->objectStoreUuid());
      break;
    }
    // pushResult returns false when an interrupt already ended the build, so no second report is
    // made.
    if (build->pushResult(result)) reportEnded(*build, result ? kBuildFailed : kBuildSucceeded, result);
    removeBuilder(build->objectStoreUuid());
    // After a failed restart, the worker has no process left to run builds on.
    if (outcome == Worker::Outcome::RestartFailed) break;
  }
  bool stopping;
  {
    std::lock_guard lock(subProcLock_);
    stopping = stopped_;
  }
  // A retiring process is idle and is killed at once; at a stop it may be busy and gets a chance.
  worker->process.Stop(stopping ? options_.stopGrace : std::chrono::milliseconds(0));
  // The channel is closed only after the process is stopped, so the crash callback and the reader
  // have nothing left to send. Then the reader and relay threads are joined.
  worker->events.close();
  if (worker->reader.joinable()) worker->reader.join();
  if (worker->stderrRelay.joinable()) worker->stderrRelay.join();
  worker->process.closeServiceEnds();
}

}  // namespace vyr
