// Replicas of the real `vyrservice run` on one cache directory, coordinated by a real
// redis-server: builds run once in the cluster, their progress reads the same on every replica,
// a replica killed mid-build hands its build to another, and requests that need Redis while it
// is gone are refused clearly until it is back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cluster_fixture.h"
#include "support/base64.h"

namespace vyr {
namespace {

TEST_F(ClusterEndToEnd, OneBuildForAModelAskedOnEveryReplicaAndTheSameProgressEverywhere) {
  start(3);
  writeGated("slow.tst");
  std::set<std::string> uuids;
  for (size_t i = 0; i < 3; ++i) {
    auto r = cacheModel(i, "local://slow.tst");
    ASSERT_EQ(r.status, 202) << r.body;
    uuids.insert(r.body);
  }
  EXPECT_EQ(uuids.size(), 1u) << "the replicas gave the URL different uuids";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(path("started")); }));
  // Every replica reports the running build's progress, whichever replica runs it.
  ASSERT_TRUE(WaitFor([&] {
    for (size_t i = 0; i < 3; ++i) {
      auto r = state(i, "slow.tst");
      if (r.status != 200 || r.json().value("status", "") != "processing" ||
          r.json().value("progress", 0.0) < 0.29) {
        return false;
      }
    }
    return true;
  }));
  std::string first = state(0, "slow.tst").body;
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(state(i, "slow.tst").body, first);
  // One replica holds the build's lease; every replica talks to Redis.
  EXPECT_EQ(clusterSum("vyr_cluster_leases_held"), 1);
  for (size_t i = 0; i < 3; ++i) {
    const std::string text = metrics(i);
    EXPECT_GT(testing_util::MetricValue(text, R"(vyr_redis_commands_total{command="eval"})"), 0) << text;
    EXPECT_TRUE(testing_util::HasSeries(text, "vyr_cluster_build_queue_length")) << text;
  }
  // Asking again while it runs joins it.
  EXPECT_EQ(cacheModel(2, "local://slow.tst").status, 202);
  WriteFile(gate(), "open");
  ASSERT_TRUE(builtEverywhere("slow.tst"));
  EXPECT_EQ(lineCount(path("imports")), 1u) << ReadText(path("imports"));
  EXPECT_TRUE(fs::exists(path("cache/models/" + *uuids.begin() + ".model")));
  EXPECT_TRUE(WaitFor([&] { return clusterSum("vyr_cluster_leases_held") == 0; }));
}

TEST_F(ClusterEndToEnd, BuildOfAKilledReplicaIsTakenOverByAnother) {
  start(3, /*leaseMs=*/1500);
  writeGated("orphan.tst");
  ASSERT_EQ(cacheModel(0, "local://orphan.tst").status, 202);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(path("started")); }));
  const pid_t import = std::stoi(ReadText(path("started")));
  const pid_t owner = parentOf(import);
  size_t victim = replicas.size();
  for (size_t i = 0; i < replicas.size(); ++i) {
    if (replicas[i]->pid() == owner) victim = i;
  }
  ASSERT_LT(victim, replicas.size()) << "the import process " << import << " belongs to no replica";
  // The replica and its import process die at once, as with a lost machine.
  ::kill(-owner, SIGKILL);
  replicas[victim]->wait();
  fs::remove(path("started"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(path("started")); })) << "no replica took the build over";
  const pid_t second = std::stoi(ReadText(path("started")));
  EXPECT_NE(parentOf(second), owner);
  WriteFile(gate(), "open");
  ASSERT_TRUE(builtEverywhere("orphan.tst"));
  EXPECT_EQ(lineCount(path("imports")), 2u);
  bool reported = false;
  for (auto& r : replicas) reported |= r->log().find("Cluster builds without a live replica queued again") != std::string::npos;
  EXPECT_TRUE(reported);
  EXPECT_EQ(clusterSum("vyr_cluster_leases_taken_over_total"), 1);
}

TEST_F(ClusterEndToEnd, ReplicasWithFreeImportProcessesTakeTheQueuedBuilds) {
  start(2, 10000, /*importProcesses=*/2);
  // Six builds asked for on the first replica; each replica runs two at a time.
  for (int i = 0; i < 6; ++i) {
    WriteFile(path("models/m" + std::to_string(i) + ".tst"),
              "count " + path("imports") + "\nprogress 0.5\nwait_for " + gate() + "\n");
    ASSERT_EQ(cacheModel(0, "local://m" + std::to_string(i) + ".tst").status, 202);
  }
  ASSERT_TRUE(WaitFor([&] { return lineCount(path("imports")) == 4; }));
  std::map<pid_t, int> perReplica;
  std::istringstream pids(ReadText(path("imports")));
  for (pid_t pid; pids >> pid;) ++perReplica[parentOf(pid)];
  EXPECT_EQ(perReplica[replicas[0]->pid()], 2);
  EXPECT_EQ(perReplica[replicas[1]->pid()], 2);
  // The other two wait in the queue: "processing" without progress (0 is left out), on either
  // replica, once both see the running ones' 0.5.
  for (size_t replica : {0u, 1u}) {
    int queued = 0, running = 0;
    ASSERT_TRUE(WaitFor([&] {
      queued = running = 0;
      for (int i = 0; i < 6; ++i) {
        auto r = state(replica, "m" + std::to_string(i) + ".tst");
        if (r.status != 200 || r.json().value("status", "") != "processing") return false;
        if (!r.json().contains("progress")) ++queued;
        if (r.json().value("progress", 0.0) == 0.5) ++running;
      }
      return running == 4;
    })) << "replica " << replica << ": " << running << " running";
    EXPECT_EQ(queued, 2) << "replica " << replica;
  }
  WriteFile(gate(), "open");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(builtEverywhere("m" + std::to_string(i) + ".tst"));
  EXPECT_EQ(lineCount(path("imports")), 6u);
}

TEST_F(ClusterEndToEnd, UploadsAreBuiltByTheReplicaThatHoldsThem) {
  // One import process each: with a shared queue the other replica would take the second
  // upload and find no file, since uploads live in the receiving replica's own TMPDIR.
  start(2, 10000, /*importProcesses=*/1);
  const std::string script = "count " + path("imports") + "\nprogress 0.5\nwait_for " + gate() + "\n";
  for (int i = 0; i < 3; ++i) {
    auto r = http[0]->postJson("/v1/cache/models/", {{"url", "incoming://up" + std::to_string(i) + ".tst"},
                                                     {"fileContent", testing_util::Base64(script)}});
    ASSERT_EQ(r.status, 202) << r.body;
  }
  ASSERT_TRUE(WaitFor([&] { return lineCount(path("imports")) >= 1; }));
  WriteFile(gate(), "open");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor([&] {
      auto r = http[0]->get("/v1/cache/models/?store=incoming&path=up" + std::to_string(i) + ".tst");
      return r.status == 200 && r.json().value("status", "") == "successed";
    })) << i;
  }
  // Built where the files are: a replica without the file would have failed the build.
  EXPECT_EQ(lineCount(path("imports")), 3u);
}

TEST_F(ClusterEndToEnd, RequestsNeedingRedisAreRefusedWhileItIsGoneAndWorkAfter) {
  start(1);
  WriteFile(path("models/a.tst"), "progress 0.5\n");
  ASSERT_EQ(cacheModel(0, "local://a.tst").status, 202);
  ASSERT_TRUE(builtEverywhere("a.tst"));
  const std::string before = metrics(0);
  redis->stop();
  auto refused = cacheModel(0, "local://a.tst");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json().value("code", 0), 503) << refused.body;
  EXPECT_EQ(refused.json().value("message", "").rfind("Redis is unavailable: ", 0), 0u) << refused.body;
  EXPECT_EQ(state(0, "a.tst").status, 503);
  // What does not need Redis still works.
  EXPECT_EQ(http[0]->get("/v1/service/info").status, 200);
  // The replica's own commands (it looks at the queue every second) fail and are counted.
  auto unavailable = [](const std::string& text) {
    double sum = 0;
    for (const char* command : {"eval", "hmget"}) {
      sum += testing_util::MetricValue(
          text, std::string(R"(vyr_redis_errors_total{command=")") + command + R"(",kind="unavailable"})");
    }
    return sum;
  };
  EXPECT_TRUE(WaitFor([&] { return unavailable(metrics(0)) > unavailable(before); })) << metrics(0);
  ASSERT_TRUE(redis->start());
  ASSERT_TRUE(WaitFor([&] { return state(0, "a.tst").status == 200; }, std::chrono::seconds(60)));
  EXPECT_EQ(state(0, "a.tst").json().value("status", ""), "successed");
  WriteFile(path("models/b.tst"), "progress 0.5\n");
  EXPECT_EQ(cacheModel(0, "local://b.tst").status, 202);
  EXPECT_TRUE(builtEverywhere("b.tst"));
  EXPECT_TRUE(replicas[0]->running());
  EXPECT_NE(replicas[0]->log().find("Redis connection restored"), std::string::npos);
  // Its connections to Redis were made again.
  const std::string after = metrics(0);
  EXPECT_GE(testing_util::MetricValue(after, "vyr_redis_reconnects_total"),
            testing_util::MetricValue(before, "vyr_redis_reconnects_total") + 1)
      << after;
}

}  // namespace
}  // namespace vyr
