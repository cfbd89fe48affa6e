/*
 * Exercises the model-cache build scheduler on real child processes. Each test writes a source
 * file whose lines script the fake_import.sh process (sleep, progress, gate, error, crash), starts
 * builds through CachedModelsBuilder and waits for their results from helper threads. The fixture
 * gives each test its own temporary directory, counts import starts as lines of each source's
 * .pids file, and counts live child processes through /proc. Waits for state changes are bounded
 * polling loops. The last test checks on its own how ParsePluginRecord tells plugin JSON records
 * apart from other standard-error lines.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "cache/builder/cached_models_builder.h"
#include "cache/builder/import_stderr.h"
#include "common/metrics.h"
#include "support/metrics_text.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

// Import processes here are a small shell stand-in that speaks the exchange protocol, so the
// scheduler is tested on real child processes whose behaviour each test picks.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds the process id and the test name, so runs and tests never share files;
    // TearDown removes the directory.
    dir_ = std::filesystem::temp_directory_path() / ("vyr-builder-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  BuilderOptions options(std::chrono::milliseconds idle = 1000ms) {
    BuilderOptions o;
    // Requires VYR_SOURCE_DIR in the environment, which locates the script that every import
    // process runs.
    o.processArgs = {std::string(std::getenv("VYR_SOURCE_DIR")) + "/tests/cache_builder/fake_import.sh"};
    o.idleTime = idle;
    return o;
  }

  std::string source(const std::string& name, const std::string& script) {
    // The file's contents are the script for the import, and its path is the source handed to
    // InitBuild.
    std::string path = dir_ / name;
    std::ofstream(path) << script;
    return path;
  }

  static int importStarts(const std::string& sourcePath) {
    // One line per import start; a missing file counts as 0.
    std::ifstream in(sourcePath + ".pids");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  static CachedObjectBuildResult waitResult(CachedObjectBuild& build) {
    Channel<CachedObjectBuildResult> out(1);
    // PullResult blocks, so it runs on its own thread while this thread waits on the one-slot
    // channel.
    std::thread([&build, &out] { build.PullResult(out); }).detach();
    return *out.recv();
  }

  static int liveChildren() {
    int count = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state;
      long ppid = 0;
      // Reads the pid, command, state and parent pid from each /proc stat file and counts this
      // process's children that are not zombies. Entries that are not processes have no stat file
      // and fail the read.
      if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() && state != "Z") ++count;
    }
    return count;
  }

  std::filesystem::path dir_;
};

TEST_F(BuilderTest, SameObjectTwiceIsOneImport) {
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, options());
  // The 0.3 s sleep keeps the build running while the second InitBuild joins it.
  std::string file = source("a.step", "sleep 0.3\nprogress 0.5\n");
  ObjectStoreUuid key{"model-a", 0};
  auto first = builder->InitBuild(file, key);
  auto second = builder->InitBuild(file, key);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // Both calls return the same build object, and the finished build reports progress 1 although
  // the script only reported 0.5.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(builder->GetBuild(key).get(), first->get());
  auto r1 = std::async(std::launch::async, [&] { return waitResult(**first); });
  auto r2 = std::async(std::launch::async, [&] { return waitResult(**second); });
  EXPECT_TRUE(r1.get().Err.ok());
  EXPECT_TRUE(r2.get().Err.ok());
  EXPECT_EQ((*first)->GetStatusCode(), kBuildSucceeded);
  EXPECT_FLOAT_EQ((*first)->GetProgress(), 1);
  EXPECT_EQ(importStarts(file), 1);
}

TEST_F(BuilderTest, ThirtyBuildsUseAtMost24ProcessesThenRetire) {
  // The 300 ms idle time lets workers retire soon after the gate opens.
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, options(300ms));
  const std::string gate = dir_ / "gate";
  std::string file = source("slow.step", "gate " + gate + "\n");
  std::vector<std::shared_ptr<CachedModelBuild>> builds;
  for (int i = 0; i < 30; ++i) builds.push_back(*builder->InitBuild(file, {"m" + std::to_string(i), 0}));
  // Every import waits at the gate: 24 run, six wait queued.
  auto count = [&](int32_t status) {
    int n = 0;
    for (auto& b : builds) n += b->GetStatusCode() == status;
    return n;
  };
  // Polls for up to 1000 × 20 ms for all 24 running builds to appear.
  for (int i = 0; i < 1000 && count(kBuildInProgress) < 24; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(kBuildInProgress), 24);
  EXPECT_EQ(count(kBuildQueued), 6);
  EXPECT_EQ(builder->runningProcesses(), 24u);
  EXPECT_LE(liveChildren(), 24);
  std::ofstream(gate) << "open";
  for (auto& b : builds) EXPECT_TRUE(waitResult(*b).Err.ok());
  EXPECT_EQ(importStarts(file), 30);
  // Idle workers retire and stop their processes.
  for (int i = 0; i < 1200 && builder->runningProcesses() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(builder->runningProcesses(), 0u);
  for (int i = 0; i < 3000 && liveChildren() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(liveChildren(), 0);
}

// Builds arriving one by one, each taken before the next arrives, still get processes of their own.
TEST_F(BuilderTest, LaterBuildDoesNotWaitForABusyProcess) {
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, options());
  const std::string gate = dir_ / "gate";
  auto busy = *builder->InitBuild(source("busy.step", "gate " + gate + "\n"), {"busy", 0});
  for (int i = 0; i < 6000 && busy->GetStatusCode() != kBuildInProgress; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(busy->GetStatusCode(), kBuildInProgress);
  auto quick = *builder->InitBuild(source("quick.step", ""), {"quick", 0});
  auto done = std::async(std::launch::async, [&] { return waitResult(*quick); });
  // quick has to finish within 20 s while busy still waits at the gate, so it got a process of its
  // own.
  bool quickEndedFirst = done.wait_for(20s) == std::future_status::ready;
  EXPECT_EQ(busy->GetStatusCode(), kBuildInProgress);
  std::ofstream(gate) << "open";
  EXPECT_TRUE(quickEndedFirst);
  EXPECT_TRUE(done.get().Err.ok());
  EXPECT_TRUE(waitResult(*busy).Err.ok());
}

TEST_F(BuilderTest, InterruptWakesWaitersButImportStillRuns) {
  BuilderOptions o = options();
  // One process only, so the second build stays queued behind the gated one.
  o.maxProcesses = 1;
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, o);
  const std::string gate = dir_ / "gate";
  std::string busy = source("busy.step", "gate " + gate + "\n");
  std::string later = source("later.step", "progress 0.25\n");
  auto running = *builder->InitBuild(busy, {"busy", 0});
  auto queued = *builder->InitBuild(later, {"later", 0});
  EXPECT_EQ(queued->GetStatusCode(), kBuildQueued);
  auto waiter = std::async(std::launch::async, [&] { return waitResult(*queued); });
  queued->Interrupt();
  EXPECT_TRUE(queued->IsInterrupted());
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  // An interrupted waiter still receives a result with no error.
  EXPECT_TRUE(waiter.get().Err.ok());
  EXPECT_EQ(importStarts(later), 0);  // woken while the busy build still holds the only process
  std::ofstream(gate) << "open";
  waitResult(*running);
  for (int i = 0; i < 3000 && importStarts(later) == 0; ++i) std::this_thread::sleep_for(20ms);
  // The queued import runs after the gate opens, even though its waiter was interrupted.
  EXPECT_EQ(importStarts(later), 1);
}

TEST_F(BuilderTest, ErrorResponseEndsBuildAndProgressIsMillionths) {
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, options());
  // The stdout noise line is ignored, and the error line's text becomes the build's error message.
  std::string bad = source("bad.step", "progress 0.3333333\nnoise library chatter on stdout\nerror Unknown extension.\n");
  auto build = *builder->InitBuild(bad, {"bad", 0});
  auto result = waitResult(*build);
  EXPECT_EQ(result.Err.message(), "Unknown extension.");
  EXPECT_EQ(build->GetStatusCode(), kBuildFailed);
  // 0.3333333 is kept in millionths as 0.333333.
  EXPECT_FLOAT_EQ(build->GetProgress(), 0.333333f);

  CachedModelBuild direct("x", {"x", 0});
  direct.SetProgress(0.3333333f);
  EXPECT_EQ(direct.GetProgress(), 333333 / 1000000.0f);
  EXPECT_EQ(direct.GetStatusCode(), kBuildInProgress);
  // An import process's figure out of range does not wrap (-1 once read back as about 4294).
  for (auto [given, kept] : {std::pair{-1.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {7.0f, 1.0f},
                             {std::numeric_limits<float>::infinity(), 1.0f}}) {
    direct.SetProgress(given);
    // Out-of-range values are clamped: -1 and NaN become 0, while 7 and infinity become 1.
    EXPECT_EQ(direct.GetProgress(), kept) << given;
  }
}

TEST_F(BuilderTest, CrashedProcessFailsBuildAndNextRunsOnFreshProcess) {
  BuilderOptions o = options();
  o.maxProcesses = 1;
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, o);
  std::string crash = source("crash.step", "progress 0.1\ncrash\n");
  std::string fine = source("fine.step", "progress 0.5\n");
  auto counted = [](const char* series) { return testing_util::MetricValue(metrics::registry().expose(), series); };
  // Counters are compared as differences from their values before the builds.
  const double crashesBefore = counted("vyr_import_process_crashes_total");
  const double restartsBefore = counted("vyr_import_process_restarts_total");
  auto crashed = *builder->InitBuild(crash, {"crash", 0});
  EXPECT_EQ(waitResult(*crashed).Err.message(), "Plugin process has been crashed");
  EXPECT_EQ(crashed->GetStatusCode(), kBuildFailed);
  auto next = *builder->InitBuild(fine, {"fine", 0});
  EXPECT_TRUE(waitResult(*next).Err.ok());
  EXPECT_EQ(counted("vyr_import_process_crashes_total") - crashesBefore, 1);
  EXPECT_EQ(counted("vyr_import_process_restarts_total") - restartsBefore, 1);
  // Same worker, a different process.
  std::ifstream a(crash + ".pids"), b(fine + ".pids");
  std::string pidA, pidB;
  a >> pidA;
  b >> pidB;
  EXPECT_NE(pidA, pidB);
}

// An import past its time has its process ended and fails with the limit, even while it keeps
// reporting progress; the next build runs on a fresh process.
TEST_F(BuilderTest, ImportPastItsTimeFailsWithTheLimitAndNextRunsOnFreshProcess) {
  BuilderOptions o = options();
  o.maxProcesses = 1;
  // The script would run about 10 s while reporting progress every 0.1 s; progress does not extend
  // the one-second limit.
  o.importLimits.time = std::chrono::seconds(1);
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, o);
  std::string chatty;
  for (int i = 0; i < 100; ++i) chatty += "progress 0.1\nsleep 0.1\n";
  std::string slow = source("slow.step", chatty);
  std::string fine = source("fine.step", "progress 0.5\n");
  auto late = *builder->InitBuild(slow, {"slow", 0});
  EXPECT_EQ(waitResult(*late).Err.message(), "The import took longer than 1 s");
  EXPECT_EQ(late->GetStatusCode(), kBuildFailed);
  auto next = *builder->InitBuild(fine, {"fine", 0});
  EXPECT_TRUE(waitResult(*next).Err.ok());
  std::ifstream a(slow + ".pids"), b(fine + ".pids");
  std::string pidA, pidB;
  a >> pidA;
  b >> pidB;
  EXPECT_NE(pidA, pidB);
}

TEST_F(BuilderTest, FinishedBuildIsForgottenAndRebuilt) {
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, options());
  std::string file = source("r.step", "");
  ObjectStoreUuid key{"r", 0};
  auto first = *builder->InitBuild(file, key);
  waitResult(*first);
  // The finished build leaves the builder's table asynchronously, so this polls for up to 60 s.
  for (int i = 0; i < 6000 && builder->GetBuild(key); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(builder->GetBuild(key), nullptr);
  auto second = *builder->InitBuild(file, key);
  EXPECT_NE(first.get(), second.get());
  waitResult(*second);
  // The rebuild is a new object and a second import start.
  EXPECT_EQ(importStarts(file), 2);
}

TEST_F(BuilderTest, StoppedSchedulerRefusesWithoutBlocking) {
  BuilderOptions o = options();
  o.processArgs = {"/no/such/import/binary"};
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, o);
  auto first = *builder->InitBuild(source("a.step", ""), {"a", 0});
  // The worker cannot start its process: the scheduler stops and interrupts what waits.
  EXPECT_TRUE(waitResult(*first).Err.ok());
  EXPECT_TRUE(first->IsInterrupted());
  auto later = builder->InitBuild(source("b.step", ""), {"b", 0});
  // Once stopped, InitBuild returns an error and registers nothing; Shutdown stops a scheduler the
  // same way.
  EXPECT_FALSE(later.ok());
  EXPECT_EQ(builder->GetBuild({"b", 0}), nullptr);

  auto stopped = CachedModelsBuilder::CreateCacheBuilder(nullptr, options());
  stopped->Shutdown();
  EXPECT_FALSE(stopped->InitBuild(source("c.step", ""), {"c", 0}).ok());
}

// The first worker that cannot start its process interrupts every queued build while the others
// end; destroying the scheduler meanwhile must wait for all of them (AddressSanitizer tells).
TEST_F(BuilderTest, DestroyedWhileFailedWorkersInterruptTheQueue) {
  BuilderOptions o = options();
  o.processArgs = {"/no/such/import/binary"};
  const std::string file = source("q.step", "");
  for (int round = 0; round < 20; ++round) {
    auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, o);
    std::vector<std::shared_ptr<CachedModelBuild>> builds;
    for (int i = 0; i < 3000; ++i) {
      auto build = builder->InitBuild(file, {"r" + std::to_string(round) + "-" + std::to_string(i), 0});
      // Adds builds until InitBuild refuses, to a maximum of 3000 a round.
      if (!build.ok()) break;  // the scheduler stopped already
      // Slow waiters keep the failed worker interrupting the queue while the others end.
      (*build)->OnDone([](const CachedObjectBuildResult&) { std::this_thread::sleep_for(2ms); });
      builds.push_back(*build);
    }
    ASSERT_FALSE(builds.empty());
    // Destroying the scheduler while failed workers still interrupt the queue must still leave
    // every recorded build interrupted.
    builder.reset();
    for (auto& b : builds) EXPECT_TRUE(b->IsInterrupted()) << "round " << round;
  }
}

TEST_F(BuilderTest, OnDoneRunsOnceWhenBuildEnds) {
  auto builder = CachedModelsBuilder::CreateCacheBuilder(nullptr, options());
  const std::string gate = dir_ / "gate";
  auto build = *builder->InitBuild(source("d.step", "gate " + gate + "\nerror broken file\n"), {"d", 0});
  // A waiter that stops waiting is not called, and lets go of what its callback holds.
  auto held = std::make_shared<int>(0);
  const uint64_t stopped = build->OnDone([held](const CachedObjectBuildResult&) { ++*held; });
  build->RemoveOnDone(stopped);
  // RemoveOnDone drops the callback and its captured pointer, so only held itself remains.
  EXPECT_EQ(held.use_count(), 1);
  std::ofstream(gate) << "open";
  std::promise<std::string> done;
  build->OnDone([&](const CachedObjectBuildResult& r) { done.set_value(r.Err.message()); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The error line that follows the gate supplies the message "broken file".
  EXPECT_EQ(f.get(), "broken file");
  EXPECT_EQ(*held, 0);
  int late = 0;
  build->OnDone([&](const CachedObjectBuildResult&) { ++late; });  // already ended: runs now
  // On an ended build, OnDone runs the callback at once on the calling thread.
  EXPECT_EQ(late, 1);
}

// Which lines of an import process's standard error are the plugin's records, and what they say.
TEST(ImportStderr, PluginRecordsAreToldFromOtherLines) {
  struct Case {
    std::string line;
    std::optional<std::string> message;
    log::Level level = log::Level::Info;
  };
  const std::vector<Case> cases = {
      {R"({ "vyrimport":"import file /m/a.step result 0"})", "import file /m/a.step result 0"},
      {R"({ "vyrimport":"say \"hi\"\n", "level":"debug"})", "say \"hi\"\n", log::Level::Debug},
      {R"({ "vyrimport":"bad", "level":"warning"})", "bad", log::Level::Warning},
      {R"(time="2026-12-17T20:00:00.000+00:00" level=info msg="Plugin initialized" Name=vyrimport)", std::nullopt},
      {R"({ "vyrimport":"cut short)", std::nullopt},
      {R"({ "vyrimport": 3})", std::nullopt},
      {"*** library chatter ***", std::nullopt},
  };
  for (const Case& c : cases) {
    // A line counts only as a JSON object with a string "vyrimport"; escapes are decoded, and the
    // level is optional with Info as the default. Log-style text, cut-short JSON, a non-string
    // value and other chatter give no record.
    auto record = ParsePluginRecord(c.line);
    ASSERT_EQ(record.has_value(), c.message.has_value()) << c.line;
    if (!record) continue;
    EXPECT_EQ(record->message, *c.message) << c.line;
    EXPECT_EQ(record->level, c.level) << c.line;
  }
}

}  // namespace
}  // namespace vyr
