// The session journal against a real redis-server: each change is announced with its entry and
// its index in the log, and readings asked for at once (answered together) each get their own
// logs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cluster/redis_sessions.h"
#include "cluster_kit.h"

namespace vyr::cluster {
namespace {

using namespace std::chrono_literals;
using testing_util::RedisServer;
using testing_util::WaitFor;

struct JournalTest : ::testing::Test {
  void SetUp() override {
    if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    redis = std::make_unique<RedisServer>(false);
    journal = CreateRedisSessionJournal(std::shared_ptr<RedisClient>(redis->client()));
  }

  JournalEntry append(const std::string& model) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::Append;
    e.model = model;
    e.storeUuid = "store-" + model;
    e.instanceUuid = "instance-" + model;
    e.matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return e;
  }

  std::unique_ptr<RedisServer> redis;
  std::shared_ptr<SessionJournal> journal;
};

TEST_F(JournalTest, ChangesAreAnnouncedWithTheirEntryAndIndex) {
  std::mutex mu;
  std::vector<JournalNotice> notices;
  bool subscribed = false;
  journal->OnChanged([&](const JournalNotice& n) {
    std::lock_guard lock(mu);
    if (n.workspace == "ws-probe") {
      subscribed = true;
    } else {
      notices.push_back(n);
    }
  });
  ASSERT_FALSE(journal->CreateWorkspace("ws-a", {false, 60s}));
  ASSERT_FALSE(journal->CreateWorkspace("ws-b", {false, 60s}));
  // The subscription is up once a change made now is announced.
  ASSERT_TRUE(WaitFor([&] {
    if (!journal->Append("ws-probe", append("probe")).ok()) return false;
    std::lock_guard lock(mu);
    return subscribed;
  }));
  std::vector<std::pair<std::string, JournalEntry>> made = {
      {"ws-a", append("m1")}, {"ws-b", append("m2")}, {"ws-a", append("m3")}};
  made.push_back({"ws-a", JournalEntry{JournalEntry::Kind::Delete, {}, "m1"}});
  std::vector<TimePoint> stamps;
  for (const auto& [ws, e] : made) {
    auto stamp = journal->Append(ws, e);
    ASSERT_TRUE(stamp.ok()) << stamp.error().message();
    stamps.push_back(*stamp);
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return notices.size() == made.size();
  }));
  const size_t expectedIndex[] = {0, 0, 1, 2};
  for (size_t i = 0; i < made.size(); ++i) {
    const JournalNotice& n = notices[i];  // in the order of the appends
    EXPECT_EQ(n.workspace, made[i].first);
    EXPECT_EQ(n.index, expectedIndex[i]);
    ASSERT_TRUE(n.entry.has_value()) << i;
    EXPECT_EQ(n.entry->kind, made[i].second.kind);
    EXPECT_EQ(n.entry->model, made[i].second.model);
    EXPECT_EQ(n.entry->storeUuid, made[i].second.storeUuid);
    EXPECT_EQ(n.entry->instanceUuid, made[i].second.instanceUuid);
    EXPECT_EQ(n.entry->matrix, made[i].second.matrix);
    EXPECT_EQ(n.entry->stamp, stamps[i]);
  }
  // The announced entry is the one the log holds at that index.
  auto read = journal->Read({{"ws-a", 1}});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->entries[0].size(), 2u);
  EXPECT_EQ(read->entries[0][0].model, "m3");
  EXPECT_EQ(read->entries[0][0].stamp, stamps[2]);
}

TEST_F(JournalTest, ReadingsAskedForAtOnceEachGetTheirOwnLogs) {
  const int workspaces = 40;
  for (int w = 0; w < workspaces; ++w) {
    const std::string ws = "ws-" + std::to_string(w);
    ASSERT_FALSE(journal->CreateWorkspace(ws, {false, 60s}));
    for (int m = 0; m <= w % 5; ++m) ASSERT_TRUE(journal->Append(ws, append(ws + "-m" + std::to_string(m))).ok());
  }
  // Threads read at once, each its own workspaces from its own index (some several at a time,
  // some none), many times over: the readings are answered in shared batches.
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::pair<std::string, size_t>> from;
        for (int k = 0; k < (t + round) % 4; ++k) {
          const int w = (t * 7 + round * 3 + k * 11) % workspaces;
          from.emplace_back("ws-" + std::to_string(w), static_cast<size_t>((t + k) % 3));
        }
        auto r = journal->Read(from);
        if (!r.ok()) {
          ++failed;
          continue;
        }
        if (r->entries.size() != from.size()) {
          ++wrong;
          continue;
        }
        for (size_t i = 0; i < from.size(); ++i) {
          const int w = std::stoi(from[i].first.substr(3));
          const size_t total = static_cast<size_t>(w % 5 + 1);
          const size_t expected = from[i].second < total ? total - from[i].second : 0;
          if (r->entries[i].size() != expected) {
            ++wrong;
            continue;
          }
          for (size_t j = 0; j < expected; ++j) {
            if (r->entries[i][j].model != from[i].first + "-m" + std::to_string(from[i].second + j)) ++wrong;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vyr::cluster
