// Model loading through real import processes: the service's build scheduler starts
// `vyrservice run` children (RUNNER_MAIN_INDEX=1) that load the import plugin for real CAD
// samples and the scripted test plugin for ".tst" files, and write the cache themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "common/log.h"
#include "common/uuid.h"
#include "service/model_uuid_map.h"
#include "service/service_impl.h"
#include "service/tasks/stages.h"
#include "test_util.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::StderrCapture;
using testing_util::TempDir;
using testing_util::WaitFor;
using testing_util::WriteFile;

std::string buildDir() {
  const char* dir = std::getenv("VYR_BUILD_DIR");
  return dir ? dir : "";
}

// The import process executable; VYR_IMPORT_PROCESS names another build of it.
std::string importBinary() {
  if (const char* other = std::getenv("VYR_IMPORT_PROCESS")) return other;
  return buildDir() + "/bin/vyrservice";
}

// Debian's OCCT sample data: the same files as the shared samples, installed with occt-misc.
const std::string kOcctData = "/usr/share/opencascade/data";

class LoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string importLib = buildDir() + "/lib/libvyrimport.so";
    const std::string testLib = buildDir() + "/lib/libvyrtestplugin.so";
    for (const std::string& need : {importBinary(), importLib, testLib}) {
      if (!fs::exists(need)) GTEST_SKIP() << "not built: " << need;
    }
    // One plugin library per configuration: both export the same C names.
    WriteFile(config(true), R"({"Cache": {"Directory": ")" + cache.path() + R"("}, "Plugins": [{"LibPath": ")" +
                                importLib + R"(", "Extensions": ["step", "stp", "brep"]}]})");
    WriteFile(config(false), R"({"Cache": {"Directory": ")" + cache.path() + R"("}, "Plugins": [{"LibPath": ")" +
                                 testLib + R"(", "Extensions": ["tst"]}]})");
  }
  void TearDown() override { service.reset(); }

  std::string config(bool samples) const { return work / (samples ? "samples.json" : "scripted.json"); }

  // Real samples go through the import plugin, ".tst" scripts through the test plugin.
  void start(const std::string& mode, const std::string& storeDir) {
    const bool samples = storeDir == kOcctData;
    ServiceConfig cfg;
    cfg.Cache.Directory = cache.path();
    cfg.LocalStoreDir = storeDir;
    cfg.CachingMode = mode;
    ServiceOptions options;
    options.builder.processArgs = {importBinary(), "run", "--config=" + config(samples)};
    auto s = CreateService(ctx, cfg, {"step", "stp", "brep", "tst"}, options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    service = *s;
  }

  std::string uuidOf(const std::string& path) {
    return *service->GetModelUuidMap()->GetUuid("local://" + path, false);
  }
  TimePoint cacheTime(const std::string& uuid) {
    auto info = service->GetCacheEditor()->GetCachedObjectInfo({uuid, kCacheModel});
    return info.ok() ? info->Updated : TimePoint{};
  }
  Error load(const WorkspacePtr& ws, const std::string& path, const std::string& embodiment = "",
             TransformMatrix matrix = identityTransform()) {
    ModelLoadEntry entry;
    entry.Url = {"local", path};
    entry.EmbodimentUuid = embodiment;
    entry.TransfromMatrix = matrix;
    return service->LoadModels(ws->UUID(), entry);
  }

  TempDir cache, work, models;
  ContextPtr ctx = Context::background();
  std::shared_ptr<Service> service;
};

void setMtime(const std::string& path, TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(LoadingTest, SingleSampleWithEmbodimentAndMatrix) {
  start("auto", kOcctData);
  auto ws = service->OpenWorkspace();
  TransformMatrix m = identityTransform();
  m[12] = 10, m[13] = -20, m[14] = 30;
  m[0] = 2;
  const std::string embodiment = NewUuid();  // the part has no variants: the default root stays
  ASSERT_FALSE(load(ws, "step/screw.step", embodiment, m));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }));
  auto inst = ws->GetModelsList()[0];
  EXPECT_EQ(inst->EmbodimentUuid, embodiment);
  EXPECT_EQ(inst->TransformMatrix, m);
  EXPECT_EQ(inst->StoreUuid, uuidOf("step/screw.step"));
  ASSERT_NE(inst->Root(), nullptr);
  EXPECT_EQ(inst->Root()->Origin, std::vector<float>(m.begin(), m.end()));
  EXPECT_FALSE(inst->RepUUIDs().empty());  // the import tessellated the screw
  EXPECT_NE(cacheTime(inst->StoreUuid), TimePoint{});
}

TEST_F(LoadingTest, DirectoryOfSamplesLoadsEveryMatchingFileWithIdentity) {
  start("auto", kOcctData);
  auto ws = service->OpenWorkspace();
  TransformMatrix m = identityTransform();
  m[12] = 5;
  ASSERT_FALSE(load(ws, "step", NewUuid(), m));
  size_t expected = 0;
  for (const auto& e : fs::directory_iterator(kOcctData + "/step")) expected += e.path().extension() == ".step";
  ASSERT_GE(expected, 2u);
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == expected; }));
  const TransformMatrix id = identityTransform();
  for (const auto& inst : ws->GetModelsList()) {
    EXPECT_EQ(inst->EmbodimentUuid, "");
    EXPECT_EQ(inst->TransformMatrix, id);
    EXPECT_EQ(inst->Root()->Origin, std::vector<float>(id.begin(), id.end()));
  }
}

TEST_F(LoadingTest, AutomaticModeRebuildsAFileNewerThanItsCache) {
  start("auto", models.path());
  WriteFile(models / "part.tst", "parts 2\n");
  const std::string uuid = uuidOf("part.tst");
  auto first = service->OpenWorkspace();
  ASSERT_FALSE(load(first, "part.tst"));
  ASSERT_TRUE(WaitFor([&] { return first->GetModelsList().size() == 1; }));
  const TimePoint built = cacheTime(uuid);
  ASSERT_NE(built, TimePoint{});

  // Older than its cache: loaded as it is.
  setMtime(models / "part.tst", built - 3600s);
  auto second = service->OpenWorkspace();
  ASSERT_FALSE(load(second, "part.tst"));
  ASSERT_TRUE(WaitFor([&] { return second->GetModelsList().size() == 1; }));
  EXPECT_EQ(cacheTime(uuid), built);

  // Newer than its cache: rebuilt before it is loaded.
  setMtime(models / "part.tst", built + 1s);
  auto third = service->OpenWorkspace();
  ASSERT_FALSE(load(third, "part.tst"));
  ASSERT_TRUE(WaitFor([&] { return third->GetModelsList().size() == 1; }));
  EXPECT_GT(cacheTime(uuid), built);
}

// A cache that cannot be read names its file and is built again in automatic mode; in manual
// mode a model whose geometry is gone is refused with the reason instead of attached empty.
TEST_F(LoadingTest, CorruptCachesAreNamedAndRebuilt) {
  start("auto", models.path());
  WriteFile(models / "part.tst", "parts 2\n");
  const std::string uuid = uuidOf("part.tst");
  auto first = service->OpenWorkspace();
  ASSERT_FALSE(load(first, "part.tst"));
  ASSERT_TRUE(WaitFor([&] { return first->GetModelsList().size() == 1; }));
  const std::string modelFile = cache.path() + "/models/" + uuid + ".model";
  ASSERT_TRUE(fs::exists(modelFile));
  setMtime(models / "part.tst", cacheTime(uuid) - 3600s);  // the cache is current by its time

  // Cut the model file in half: decoding fails, the file is named, the model is built again.
  const auto size = fs::file_size(modelFile);
  fs::resize_file(modelFile, size / 2);
  const TimePoint cut = cacheTime(uuid);
  auto reread = service->GetCacheEditor()->CreateReader({uuid, kCacheModel})->PullModel();
  ASSERT_FALSE(reread.ok());
  EXPECT_NE(reread.error().message().find(modelFile), std::string::npos) << reread.error().message();
  StderrCapture log;
  auto second = service->OpenWorkspace();
  ASSERT_FALSE(load(second, "part.tst"));
  ASSERT_TRUE(WaitFor([&] { return second->GetModelsList().size() == 1; }));
  EXPECT_TRUE(log.Contains("Cache cannot be read and is built again"));
  EXPECT_GE(cacheTime(uuid), cut);
  EXPECT_TRUE(service->GetCacheEditor()->CreateReader({uuid, kCacheModel})->PullModel().ok());

  // Geometry removed under a current model: rebuilt in automatic mode as well.
  auto inst = second->GetModelsList()[0];
  ASSERT_FALSE(inst->RepUUIDs().empty());
  for (auto& e : fs::recursive_directory_iterator(cache.path() + "/geometry"))
    if (e.path().extension() == ".geommeta") fs::remove(e.path());
  auto third = service->OpenWorkspace();
  ASSERT_FALSE(load(third, "part.tst"));
  ASSERT_TRUE(WaitFor([&] { return third->GetModelsList().size() == 1; }));

  // Manual mode builds nothing: the model with missing geometry is refused, with its uuid.
  service.reset();
  start("manual", models.path());
  for (auto& e : fs::recursive_directory_iterator(cache.path() + "/geometry"))
    if (e.path().extension() == ".geommeta") fs::remove(e.path());
  StderrCapture manualLog;
  auto fourth = service->OpenWorkspace();
  ASSERT_FALSE(load(fourth, "part.tst"));
  ASSERT_TRUE(WaitFor([&] { return manualLog.Contains("Model " + uuid + " cannot be shown"); }));
  EXPECT_TRUE(fourth->GetModelsList().empty());
}

// A representation that cannot be read (cut, overwritten, deleted) makes its model's cache
// unusable: reading it, as a geometry stream does, removes what is left of it, and the next load
// finds the representation missing and builds the model again.
TEST_F(LoadingTest, UnreadableGeometryIsBuiltAgainAtTheNextLoad) {
  start("auto", models.path());
  WriteFile(models / "part.tst", "parts 2\n");
  const std::string uuid = uuidOf("part.tst");
  auto geomFile = [&](const std::string& rep) {
    for (auto& e : fs::recursive_directory_iterator(cache.path() + "/geometry"))
      if (e.path().filename() == rep + ".geom") return e.path().string();
    return std::string();
  };
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
  };
  const std::vector<Damage> damages = {
      {"cut", [](const std::string& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"overwritten", [](const std::string& f) { std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << std::string(16, '\xff'); }},
      {"deleted", [](const std::string& f) { fs::remove(f); }},
  };
  auto loadNew = [&] {
    auto ws = service->OpenWorkspace();
    EXPECT_FALSE(load(ws, "part.tst"));
    EXPECT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }));
    return ws->GetModelsList().empty() ? nullptr : ws->GetModelsList()[0];
  };
  auto reader = [&] { return service->GetCachedStore()->CreateReader({uuid, kCacheGeometry}); };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    auto inst = loadNew();
    ASSERT_TRUE(inst && !inst->RepUUIDs().empty());
    setMtime(models / "part.tst", cacheTime(uuid) - 3600s);  // the cache is current by its time
    const std::string rep = *inst->RepUUIDs().begin();
    const std::string file = geomFile(rep);
    ASSERT_FALSE(file.empty());
    damage.apply(file);
    EXPECT_FALSE(reader()->PullRep(rep).ok());

    StderrCapture log;
    auto rebuilt = loadNew();
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(log.Contains("Cache cannot be read and is built again")) << log.Text();
    for (const std::string& r : rebuilt->RepUUIDs()) {
      auto read = reader()->PullRep(r);
      EXPECT_TRUE(read.ok()) << read.error().message();
    }
  }
}

// A link file whose uuid could leave the cache directory counts as missing: the model gets a new
// link and its cache is built, instead of failing at every load.
TEST_F(LoadingTest, LinkWithATraversalUuidIsMadeAgain) {
  const std::string bad = "../../../../../../../../../../../xyz";
  ASSERT_EQ(bad.size(), 36u);
  fs::create_directories(cache.path() + "/links");
  const std::string link = cache.path() + "/links/" + ModelUuidMapFileLink::LinkFileName("local", "part.tst");
  WriteFile(link, bad + " local://part.tst");
  WriteFile(models / "part.tst", "parts 1\n");
  start("auto", models.path());
  auto ws = service->OpenWorkspace();
  ASSERT_FALSE(load(ws, "part.tst"));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }, 60s));
  const std::string uuid = uuidOf("part.tst");
  EXPECT_NE(uuid, bad);
  EXPECT_EQ(testing_util::ReadFile(link), uuid + " local://part.tst");
}

TEST_F(LoadingTest, FailedBuildIsLoggedAndNothingAttached) {
  start("auto", models.path());
  WriteFile(models / "broken.tst", "load_error no header found\n");
  auto ws = service->OpenWorkspace();
  StderrCapture log;
  ASSERT_FALSE(load(ws, "broken.tst"));
  // The loading's error and the scheduler's line about the finished build come from different
  // threads, in either order.
  const std::string finished = "msg=\"Cache build finished\" Outcome=failed URL=local://broken.tst";
  ASSERT_TRUE(WaitFor([&] { return log.Contains("level=error") && log.Contains(finished); })) << log.Text();
  EXPECT_TRUE(log.Contains("no header found"));
  EXPECT_TRUE(ws->GetModelsList().empty());
  EXPECT_FALSE(service->GetCachedModelStatus({uuidOf("broken.tst"), kCacheModel}).has_value());
}

TEST_F(LoadingTest, InterruptAllLoadingDuringABuildAttachesNothing) {
  start("auto", models.path());
  WriteFile(models / "slow.tst", "delay_ms 8000\n");
  const ObjectStoreUuid key{uuidOf("slow.tst"), kCacheModel};
  auto ws = service->OpenWorkspace();
  ASSERT_FALSE(load(ws, "slow.tst"));
  // Once the import process is working on it:
  ASSERT_TRUE(WaitFor([&] {
    auto b = service->GetCacheEditor()->GetBuild(key);
    return b && b->GetStatusCode() == kBuildInProgress;
  }));
  auto build = service->GetCacheEditor()->GetBuild(key);
  ws->InterruptAllLoading();

  // A model loaded afterwards through the fresh loader arrives; the abandoned one never does,
  // although its build, shared with any other load of the model, runs to its end.
  WriteFile(models / "quick.tst", "parts 1\n");
  ASSERT_FALSE(load(ws, "quick.tst"));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return build->GetStatusCode() == kBuildSucceeded; }));
  std::atomic<bool> drained{false};
  service->GetExecutor().PostAfter(std::chrono::milliseconds(200), [&] { drained = true; });
  ASSERT_TRUE(WaitFor([&] { return drained.load(); }));
  ASSERT_EQ(ws->GetModelsList().size(), 1u);
  EXPECT_EQ(ws->GetModelsList()[0]->StoreUuid, uuidOf("quick.tst"));
  EXPECT_EQ(ws->Updates().size(), 1u);
}

// What a stage delivered, collected from its callbacks.
struct Collected {
  std::mutex mu;
  std::vector<StageItem> items;
  std::vector<Error> errors;
  bool closed = false;

  StageOutputPtr output() {
    return std::make_shared<CallbackOutput>(
        [this](StageItem item) {
          std::lock_guard lock(mu);
          items.push_back(std::move(item));
        },
        [this](Error err) {
          std::lock_guard lock(mu);
          errors.push_back(std::move(err));
        },
        [this] {
          std::lock_guard lock(mu);
          closed = true;
        });
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

// The REST geometry import: one build of kind 1, the ModelInfo handed on when it is done.
TEST_F(LoadingTest, GeometryBuildingStage) {
  start("manual", models.path());
  WriteFile(models / "geom.tst", "parts 1\n");
  WriteFile(models / "bad.tst", "load_error cannot read geometry\n");
  const std::string geom = NewUuid(), bad = NewUuid();
  Collected ok, failed;
  auto info = *service->GetStore("local")->GetModelInfo("geom.tst", kCacheGeometry, true);
  info->StoreUuid.Uuid = geom;
  std::make_shared<CacheBuildingGeometryProcess>(service->GetCacheEditor(), *info)
      ->Run(Context::background(), service->GetExecutor(), ok.output());
  auto badInfo = *service->GetStore("local")->GetModelInfo("bad.tst", kCacheGeometry, true);
  badInfo->StoreUuid.Uuid = bad;
  std::make_shared<CacheBuildingGeometryProcess>(service->GetCacheEditor(), *badInfo)
      ->Run(Context::background(), service->GetExecutor(), failed.output());
  ASSERT_TRUE(WaitFor([&] { return ok.isClosed() && failed.isClosed(); }));
  ASSERT_EQ(ok.items.size(), 1u);
  EXPECT_EQ(std::get<ModelInfo>(ok.items[0]).StoreUuid, (ObjectStoreUuid{geom, kCacheGeometry}));
  EXPECT_TRUE(ok.errors.empty());
  EXPECT_TRUE(failed.items.empty());
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].message().find("cannot read geometry"), std::string::npos);
}

// The REST cache build of a directory: building and walking stages without loading.
TEST_F(LoadingTest, CacheBuildingOfADirectory) {
  start("manual", models.path());
  WriteFile(models / "d/a.tst", "parts 1\n");
  WriteFile(models / "d/b.tst", "load_error broken b\n");
  WriteFile(models / "d/c.step.txt", "not matched");
  ModelLoadEntry entry;
  entry.Url = {"local", "d"};
  auto walking = CreateStoreWalkingProcess(service->GetStore("local"), entry, {"tst"});
  ASSERT_TRUE(walking.ok());
  Collected out;
  std::make_shared<CacheBuildingProcess>(*walking, service->GetCacheEditor())
      ->Run(Context::background(), service->GetExecutor(), out.output());
  ASSERT_TRUE(WaitFor([&] { return out.isClosed(); }));
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(std::get<ModelInfoExt>(out.items[0]).LocalPath, models / "d/a.tst");
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_NE(out.errors[0].message().find("broken b"), std::string::npos);
  EXPECT_TRUE(service->GetCachedModelStatus({uuidOf("d/a.tst"), kCacheModel}).has_value());
}

// The pause still follows an item that starts a build: models behind it wait for the pause to
// end even when their caches are current.
TEST_F(LoadingTest, ThePauseFollowsAnItemThatStartsABuild) {
  start("auto", models.path());
  WriteFile(models / "mixed/a.tst", "parts 1\n");
  for (const char* cached : {"mixed/b.tst", "mixed/c.tst"}) {
    WriteFile(models / cached, "parts 1\n");
    auto root = std::make_unique<Node>();
    root->Uuid = NewUuid();
    ASSERT_FALSE(service->GetCacheEditor()->CreateWriter({uuidOf(cached), kCacheModel})->PushModel(
        *CreateModel(std::move(root), nullptr, NewUuid())));
    setMtime(models / cached, std::chrono::system_clock::now() - 3600s);
  }
  ModelLoadEntry entry;
  entry.Url = {"local", "mixed"};
  auto walking = CreateStoreWalkingProcess(service->GetStore("local"), entry, {"tst"});
  ASSERT_TRUE(walking.ok());
  Collected out;
  auto stageCtx = Context::withCancel(ctx);
  std::make_shared<CacheBuildingProcess>(*walking, service->GetCacheEditor(), std::chrono::hours(1))
      ->Run(stageCtx, service->GetExecutor(), out.output());
  // a.tst is built (its cache did not exist) and passes when its build ends; b and c are still
  // held by the pause its build started.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(out.mu);
    return !out.items.empty();
  }));
  {
    std::lock_guard lock(out.mu);
    ASSERT_EQ(out.items.size(), 1u);
    EXPECT_EQ(std::get<ModelInfoExt>(out.items[0]).LocalPath, models / "mixed/a.tst");
  }
  stageCtx->cancel();
  ASSERT_TRUE(WaitFor([&] { return out.isClosed(); }));
  EXPECT_EQ(out.items.size(), 1u);
  EXPECT_TRUE(out.errors.empty());
}

}  // namespace
}  // namespace vyr
