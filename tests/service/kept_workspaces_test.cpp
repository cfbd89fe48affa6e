// Kept workspaces in the service core: the record follows every change (also when changes come
// from many threads at once), a registry brings an expired or never-seen kept workspace back
// with the same models, placements and embodiments, damaged records are errors that name the
// file, and the sweep removes only records unused for the retention time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "service/model_uuid_map.h"
#include "service/registries.h"
#include "service/workspace_keeper.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using testing_util::TempDir;

// The model's root carries only a fresh uuid, and each instance gets a fresh instance uuid. The
// model and store uuids come from the caller, so rebuilt records can be checked against them.
std::shared_ptr<ModelInstance> makeInstance(const std::string& modelUuid, const std::string& storeUuid) {
  auto root = std::make_unique<Node>();
  root->Uuid = NewUuid();
  auto model = CreateModel(std::move(root), nullptr, modelUuid);
  auto inst = std::make_shared<ModelInstance>(std::move(*model));
  inst->InstanceUuid = NewUuid();
  inst->StoreUuid = storeUuid;
  return inst;
}

// A store uuid whose model the "cache" of these tests has lost.
const std::string kLostStore = "00000000-0000-4000-8000-00000000dead";

// Each test's service core: a two-thread executor, a uuid map in the cache, and a keeper writing
// records under the cache's workspaces directory with zero retention.
struct KeepFixture {
  Executor executor{2};
  ContextPtr root = Context::background();
  TempDir cache;
  std::shared_ptr<ModelUuidMapFileLink> map = InitModelUuidMapFileLink(cache.path()).first;
  std::shared_ptr<WorkspaceKeeper> keeper = std::make_shared<WorkspaceKeeper>(cache / "workspaces", 0s);

  ~KeepFixture() {
    root->cancel();
    executor.Shutdown();
  }
  // A registry keeping workspaces in `keeper`: what a service (or a restarted one) holds.
  std::unique_ptr<workspacesImpl> registry(SessionTimings timings = {}) {
    auto keeping = std::make_shared<WorkspaceKeeping>();
    keeping->keeper = keeper;
    // The factory a registry uses to rebuild each kept model. Records naming kLostStore fail as
    // not found; every other record comes back as a new instance carrying its recorded embodiment
    // and matrix.
    keeping->instance = [](const KeptModel& m) -> Result<std::shared_ptr<ModelInstance>> {
      if (m.storeUuid == kLostStore) return Error::notFound("no model in the cache");
      auto inst = makeInstance(m.model, m.storeUuid);
      inst->EmbodimentUuid = m.embodiment;
      inst->TransformMatrix = m.matrix;
      return inst;
    };
    return std::make_unique<workspacesImpl>(map.get(), executor, root, timings, nullptr, keeping);
  }
};

// Model uuids as a set, so comparisons ignore order.
std::set<std::string> modelsOf(WorkspaceSession& ws) {
  auto list = ws.GetModelsUuid();
  return {list.begin(), list.end()};
}

TEST(KeptWorkspaces, AnExpiredWorkspaceComesBackAsItWasLastChanged) {
  KeepFixture f;
  SessionTimings shortLives;
  // A 1 ms lifetime makes the workspace expire almost at once, so the test soon reaches the state
  // where only its record remains.
  shortLives.workspaceLifetime = 1ms;
  auto reg = f.registry(shortLives);
  WorkspacePtr ws = reg->OpenWorkspace();
  const std::string uuid = ws->UUID();
  auto placed = makeInstance("m-placed", NewUuid());
  placed->EmbodimentUuid = "variant-b";
  placed->TransformMatrix[12] = 5.5f;
  ASSERT_TRUE(ws->AttachModel(placed).ok());
  ASSERT_TRUE(ws->AttachModel(makeInstance("m-plain", NewUuid())).ok());
  ASSERT_TRUE(ws->AttachModel(makeInstance("m-gone", NewUuid())).ok());
  // m-gone is attached and then detached, so the record must end up holding only the two models
  // still attached.
  ASSERT_TRUE(ws->DetachModel(*ws->GetModel("m-gone")).ok());

  // Expired and dropped; the registry no longer holds it, nobody else does either.
  testing_util::WaitClockPast(ws->ExpiredAt());
  ws.reset();
  // With no pointer held and its time past, the registry drops the workspace, which the empty list
  // confirms.
  reg->removeDeadWorkspaces();
  ASSERT_TRUE(reg->GetWorkspacesList().empty());

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart ? "after a restart" : "after expiry");
    // The second pass builds a new registry over the same keeper and records, standing for a
    // restarted service.
    if (restart) reg = f.registry(shortLives);  // a new service over the same records
    WorkspacePtr back = reg->FindWorkspace(uuid);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->UUID(), uuid);
    EXPECT_EQ(modelsOf(*back), (std::set<std::string>{"m-placed", "m-plain"}));
    for (const auto& inst : back->GetModelsList()) {
      if (inst->Uuid != "m-placed") continue;
      EXPECT_EQ(inst->StoreUuid, placed->StoreUuid);
      EXPECT_EQ(inst->EmbodimentUuid, "variant-b");
      EXPECT_EQ(inst->TransformMatrix[12], 5.5f);
      ASSERT_TRUE(inst->Root());
      // The root origin follows the kept matrix: 5.5 in translation entry 12, as set before the
      // expiry.
      EXPECT_EQ(inst->Root()->Origin[12], 5.5f);  // placed as a load places it
    }
    EXPECT_EQ(reg->FindWorkspace(uuid), back);  // brought back once
    back.reset();
    // The brought-back workspace is expired and dropped again, so the next pass starts from the
    // record alone.
    testing_util::WaitClockPast(reg->FindWorkspace(uuid)->ExpiredAt());
    reg->removeDeadWorkspaces();
  }
  // Unknown and malformed uuids bring nothing back.
  EXPECT_FALSE(reg->FindWorkspace(NewUuid()));
  EXPECT_FALSE(reg->FindWorkspace("../../etc/passwd"));
}

TEST(KeptWorkspaces, AModelTheCacheLostIsLeftOutAndAnExpiredRegisteredOneIsExtended) {
  KeepFixture f;
  SessionTimings shortLives;
  shortLives.workspaceLifetime = 1ms;
  auto reg = f.registry(shortLives);
  WorkspacePtr ws = reg->OpenWorkspace();
  ASSERT_TRUE(ws->AttachModel(makeInstance("m-lost", kLostStore)).ok());
  ASSERT_TRUE(ws->AttachModel(makeInstance("m-kept", NewUuid())).ok());
  const auto expired = ws->ExpiredAt();
  testing_util::WaitClockPast(expired);
  EXPECT_TRUE(ws->IsDead());
  EXPECT_EQ(reg->FindWorkspace(ws->UUID()), ws);  // still registered: the same one, extended
  EXPECT_GT(ws->ExpiredAt(), expired);

  // A registry with default timings reads the record; the factory fails for kLostStore, so only
  // m-kept comes back.
  auto restarted = f.registry();
  WorkspacePtr back = restarted->FindWorkspace(ws->UUID());
  ASSERT_TRUE(back);
  EXPECT_EQ(modelsOf(*back), std::set<std::string>{"m-kept"});
}

TEST(KeptWorkspaces, ChangesFromManyThreadsAllReachTheRecord) {
  KeepFixture f;
  auto reg = f.registry();
  WorkspacePtr ws = reg->OpenWorkspace();
  // Each thread attaches 25 models and detaches every fifth (i = 4, 9, ..., 24). That leaves 20
  // per thread and 80 in all, the count checked at the end.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto inst = makeInstance("m-" + std::to_string(t) + "-" + std::to_string(i), NewUuid());
        (void)ws->AttachModel(inst);
        if (i % 5 == 4) (void)ws->DetachModel(*inst);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Whatever order the threads' saves took, the record on disk must exist and list exactly the
  // workspace's current models.
  auto kept = f.keeper->Read(ws->UUID());
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  ASSERT_TRUE(*kept);
  std::set<std::string> recorded;
  for (const auto& m : **kept) recorded.insert(m.model);
  EXPECT_EQ(recorded, modelsOf(*ws));
  EXPECT_EQ(recorded.size(), size_t(kThreads * (kEach - kEach / 5)));
}

TEST(KeptWorkspaces, DamagedRecordsAreErrorsThatNameTheFile) {
  KeepFixture f;
  const std::string uuid = NewUuid();
  // A record is the file named by the workspace uuid plus .json in the keeper's directory; every
  // case overwrites that one file.
  const std::string path = f.keeper->directory() + "/" + uuid + ".json";
  const std::string model = R"({"model": "m", "store": "00000000-0000-4000-8000-000000000001", "embodiment": "")";
  // Each case pairs a damaged text with words its error must contain. The cases are empty and
  // truncated text, a non-object, another workspace's uuid, a missing list, a model with no matrix
  // or a short one, and a model lacking its store and embodiment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not JSON"},
      {"{\"workspace\": \"" + uuid + "\", \"models\": [", "not JSON"},
      {"[1, 2]", "not a JSON object"},
      {R"({"workspace": "00000000-0000-4000-8000-000000000002", "models": []})", "another workspace"},
      {"{\"workspace\": \"" + uuid + "\"}", "no list of models"},
      {"{\"workspace\": \"" + uuid + "\", \"models\": [" + model + "}]}", "placement of 16 numbers"},
      {"{\"workspace\": \"" + uuid + "\", \"models\": [" + model + R"(, "matrix": [1, 2, 3]}]})", "placement of 16 numbers"},
      {"{\"workspace\": \"" + uuid + R"(", "models": [{"model": "m", "matrix": []}]})", "incomplete"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    testing_util::WriteFile(path, text);
    auto read = f.keeper->Read(uuid);
    ASSERT_FALSE(read.ok());
    // Every error must carry the record's path so the damaged file can be found.
    EXPECT_NE(read.error().message().find(path), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find(why), std::string::npos) << read.error().message();
  }
  // A damaged record brings nothing back and breaks nothing.
  EXPECT_FALSE(f.registry()->FindWorkspace(uuid));
}

TEST(KeptWorkspaces, TheSweepRemovesOnlyRecordsUnusedForTheRetention) {
  KeepFixture f;
  // A separate keeper with 48 hours of retention, so records aged 72 hours below are past it.
  WorkspaceKeeper keeper(f.cache / "kept", std::chrono::hours(48));
  const std::string old = NewUuid(), recent = NewUuid(), live = NewUuid();
  for (const auto& uuid : {old, recent, live}) keeper.Save(uuid, [] { return std::vector<KeptModel>{}; });
  // A leftover temporary file, which the sweep is expected to remove without counting it.
  const std::string stray = keeper.directory() + "/.x.1-1.tmp";
  testing_util::WriteFile(stray, "half");
  // Sets both access and modification times 72 hours back.
  auto age = [&](const std::string& path) {
    const time_t then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(72));
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  age(keeper.directory() + "/" + old + ".json");
  age(keeper.directory() + "/" + live + ".json");
  age(stray);

  // Only old counts: recent is younger than the retention, live is reported in use, and the stray
  // file goes without being counted.
  EXPECT_EQ(keeper.Sweep([&](const std::string& uuid) { return uuid == live; }), 1u);
  auto exists = [&](const std::string& uuid) { return std::filesystem::exists(keeper.directory() + "/" + uuid + ".json"); };
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(recent));
  EXPECT_TRUE(exists(live));
  EXPECT_FALSE(std::filesystem::exists(stray));
  // The live one counted as used now: not removed once it is no longer live either.
  EXPECT_EQ(keeper.Sweep([](const std::string&) { return false; }), 0u);
  EXPECT_TRUE(exists(live));
}

}  // namespace
}  // namespace vyr
