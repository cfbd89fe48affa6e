/*
 * Tests for the service core: store lookup by name, caching mode, demonstration workspaces,
 * loading models into workspaces, cache validity, build status, interruption and expiry. Most
 * tests build a service through ServiceFixture over two temporary directories, one for the cache
 * and one for the local models store. A cached model is made in three steps: write a placeholder
 * source file, get its uuid from the model uuid map, then push a Model built by modelWithVariants
 * through a cache writer. Loads finish in the background, so tests poll workspace state with
 * WaitFor. Several tests raise the log level to trace and capture stderr so they can watch
 * background stages through their log messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <mutex>

#include "common/log.h"
#include "common/uuid.h"
#include "service/service_impl.h"
#include "service/tasks/stages.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using testing_util::StderrCapture;
using testing_util::TempDir;
using testing_util::WaitFor;
using testing_util::WriteFile;

// Builds a bare node with an identity origin, so a later non-identity Origin shows that a load
// applied the entry's matrix to the root.
std::unique_ptr<Node> node(const std::string& uuid) {
  auto n = std::make_unique<Node>();
  n->Uuid = uuid;
  const TransformMatrix identity = identityTransform();
  n->Origin.assign(identity.begin(), identity.end());
  return n;
}

// A model with two variants; the default one ("root-1") is its root.
std::unique_ptr<Model> modelWithVariants(const std::string& uuid, const std::string& v2Uuid) {
  auto group = std::make_unique<EmbodimentNode>();
  group->Uuid = NewUuid();
  auto v1 = std::make_unique<EmbodimentNode>();
  v1->Uuid = NewUuid();
  // v1 is both a variant and the default, so a load that names no embodiment gets "root-1", as the
  // directory test expects.
  v1->IsVariant = v1->IsDefault = true;
  v1->ModelRootNode = node("root-1");
  auto v2 = std::make_unique<EmbodimentNode>();
  // The caller supplies the second variant's uuid so a test can request that variant through
  // EmbodimentUuid and expect "root-2".
  v2->Uuid = v2Uuid;
  v2->IsVariant = true;
  v2->ModelRootNode = node("root-2");
  group->Children.push_back(std::move(v1));
  group->Children.push_back(std::move(v2));
  // The uuid passed here comes back as the attached instance's Uuid, e.g. "model-1" in the
  // single-file load test.
  return CreateModel(nullptr, std::move(group), uuid);
}

// Owns the temporary directories, a background context and the service. cache and models are
// declared before service, so they are created before it and destroyed after it.
struct ServiceFixture {
  TempDir cache, models;
  ContextPtr ctx = Context::background();
  std::shared_ptr<Service> service;

  // Defaults to manual caching with the "step" and "stp" extensions. Tests that need builds pass
  // "auto" and a ServiceOptions.
  explicit ServiceFixture(const std::string& mode = "manual", std::vector<std::string> exts = {"step", "stp"},
                          ServiceOptions options = {}, std::vector<DemoModelCfg> demos = {}) {
    ServiceConfig cfg;
    cfg.Cache.Directory = cache.path();
    cfg.LocalStoreDir = models.path();
    cfg.CachingMode = mode;
    cfg.DemoModels = std::move(demos);
    auto s = CreateService(ctx, cfg, std::move(exts), std::move(options));
    EXPECT_TRUE(s.ok()) << s.error().message();
    service = *s;
  }
  // The service is released before the context is cancelled. Tests that create a service by hand
  // use the same order.
  ~ServiceFixture() {
    service.reset();
    ctx->cancel();
  }
  // Throws std::bad_cast if the service is not a ServiceImpl. Gives access to FindStore, which the
  // Service interface lacks.
  ServiceImpl& impl() { return dynamic_cast<ServiceImpl&>(*service); }

  // A source file in the models directory and its cache, written as an import would.
  std::string addCachedModel(const std::string& path, const Model& model) {
    WriteFile(models / path, "source");
    // With false, the map gives the URL a uuid and records it; the unknown-incoming-names test
    // sees this as one file in the links directory. With true, an unknown URL yields an empty
    // string.
    std::string uuid = *service->GetModelUuidMap()->GetUuid("local://" + path, false);
    // PushModel returns an Error that is false on success, so EXPECT_FALSE means the cache was
    // written.
    EXPECT_FALSE(service->GetCacheEditor()->CreateWriter({uuid, kCacheModel})->PushModel(model));
    return uuid;
  }
};

TEST(ServiceCore, StoresByName) {
  ServiceFixture f;
  ASSERT_NE(f.service->GetStore("LOCAL"), nullptr);
  EXPECT_EQ(f.service->GetStore("LOCAL")->Name(), "local");
  // GetStore ignores case, but FindStore matches only the exact lowercase name, so "LOCAL" finds
  // nothing here.
  EXPECT_EQ(f.impl().FindStore("LOCAL"), nullptr);
  EXPECT_EQ(f.impl().FindStore("local"), f.service->GetStore("Local"));
  EXPECT_EQ(f.service->GetStore("Incoming")->Name(), "incoming");
  EXPECT_EQ(f.service->GetStore("uuid")->Name(), "uuid");
  EXPECT_EQ(f.service->GetStore("other"), nullptr);
  EXPECT_EQ(f.service->GetStore("local")->Address(), f.models.path());
  EXPECT_EQ(f.service->Version(), "1.9.1");
  // The cached store and the cache editor are the same object.
  EXPECT_EQ(f.service->GetCachedStore(), f.service->GetCacheEditor());
}

// Only the exact lowercase "auto" turns auto mode on. "Auto" and an empty string both leave it
// off.
TEST(ServiceCore, CachingModeIsAutoOnlyWhenExactlyAuto) {
  EXPECT_TRUE(ServiceFixture("auto").service->GetCacheEditor()->IsAutoMode());
  EXPECT_FALSE(ServiceFixture("Auto").service->GetCacheEditor()->IsAutoMode());
  EXPECT_FALSE(ServiceFixture("").service->GetCacheEditor()->IsAutoMode());
}

// The extension list is returned exactly as given, duplicates and order included.
TEST(ServiceCore, ExtensionsAreKeptWithDuplicates) {
  ServiceFixture f("manual", {"step", "stp", "step"});
  EXPECT_EQ(f.service->GetSupportedExtensions(), (std::vector<std::string>{"step", "stp", "step"}));
}

// A demonstration workspace exists and is marked demo even when its store is unknown or its file
// is missing. It simply starts with no models.
TEST(ServiceCore, DemoWorkspaceWithUnknownStoreStartsEmpty) {
  ServiceFixture f("manual", {"step"}, {}, {{"demo-1", {"nowhere", "a.step"}}, {"demo-2", {"local", "none.step"}}});
  for (const char* uuid : {"demo-1", "demo-2"}) {
    auto ws = f.service->FindWorkspace(uuid);
    ASSERT_NE(ws, nullptr) << uuid;
    EXPECT_TRUE(ws->IsDemo());
    EXPECT_TRUE(ws->GetModelsList().empty());
  }
}

TEST(ServiceCore, DemoWorkspaceLoadsItsModel) {
  ServiceFixture f("manual", {"step"});
  auto model = modelWithVariants("demo-model", NewUuid());
  f.addCachedModel("demo.step", *model);
  // A second service over the same cache and models: its demonstration loads at start.
  ServiceConfig cfg;
  cfg.Cache.Directory = f.cache.path();
  cfg.LocalStoreDir = f.models.path();
  cfg.CachingMode = "manual";
  // Two entries with the same workspace uuid give a single workspace, as the size check of 1 below
  // confirms.
  cfg.DemoModels = {{"demo", {"local", "demo.step"}}, {"demo", {"local", "demo.step"}}};
  auto second = CreateService(f.ctx, cfg, {"step"});
  ASSERT_TRUE(second.ok());
  auto ws = (*second)->FindWorkspace("demo");
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ((*second)->GetWorkspacesList().size(), 1u);
  // Demonstration models load in the background after CreateService returns, so the test waits for
  // the model to appear.
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }));
  EXPECT_EQ(ws->GetModelsList()[0]->Uuid, "demo-model");
}

// Temporary files of a crashed import are removed when the service starts; a fresh one may
// belong to a writer at work and stays.
TEST(ServiceCore, StaleTemporaryCacheFilesAreRemovedAtStart) {
  TempDir cache, models;
  // This stale file and the kept file are aged two hours below, and the fresh one keeps its
  // current time. Age alone does not remove the kept file, because it is not a temporary file.
  const std::string stale = cache / "geometry/ab/cd/.abcd-0000.geom.0123456789abcdef.tmp";
  const std::string fresh = cache / "models/.m.model.fedcba9876543210.tmp";
  const std::string kept = cache / "models/m.model";
  for (const std::string& f : {stale, fresh, kept}) WriteFile(f, "x");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(stale, old);
  std::filesystem::last_write_time(kept, old);
  ServiceConfig cfg;
  cfg.Cache.Directory = cache.path();
  cfg.LocalStoreDir = models.path();
  cfg.CachingMode = "manual";
  ContextPtr ctx = Context::background();
  auto service = CreateService(ctx, cfg, {"step"});
  ASSERT_TRUE(service.ok());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(kept));
  service->reset();
  ctx->cancel();
}

// Demonstration models that cannot load say so at warning, with the workspace, URL and reason.
TEST(ServiceCore, FailingDemoModelsAreLogged) {
  TempDir cache, models;
  WriteFile(models / "real.step", "source");
  ServiceConfig cfg;
  cfg.Cache.Directory = cache.path();
  cfg.LocalStoreDir = models.path();
  cfg.CachingMode = "manual";
  // Three entries fail for different reasons: an unknown store, a missing file, and a path that
  // leaves the models directory. "w-fine" has a source file, and no warning may name it.
  cfg.DemoModels = {{"w-store", {"nowhere", "a.step"}},
                    {"w-missing", {"local", "absent.step"}},
                    {"w-outside", {"local", "../escape.step"}},
                    {"w-fine", {"local", "real.step"}}};
  ContextPtr ctx = Context::background();
  ::testing::internal::CaptureStderr();
  auto service = CreateService(ctx, cfg, {"step"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(service.ok());
  for (const char* ws : {"w-store", "w-missing", "w-outside"}) {
    const std::string line = "level=warning msg=\"Demo model could not be loaded\" workspace=" + std::string(ws);
    EXPECT_NE(log.find(line), std::string::npos) << ws << "\n" << log;
  }
  // The failing URL is logged as store "://" path.
  EXPECT_NE(log.find("URL=nowhere://a.step"), std::string::npos) << log;
  EXPECT_NE(log.find("Error=\"Store is not found\""), std::string::npos) << log;
  EXPECT_EQ(log.find("workspace=w-fine"), std::string::npos) << log;
  service->reset();
  ctx->cancel();
}

TEST(ServiceCore, LoadModelsRefusals) {
  ServiceFixture f;
  auto ws = f.service->OpenWorkspace();
  ModelLoadEntry entry;
  entry.Url = {"local", "a.step"};
  // LoadModels checks the workspace first, then the store. Each refusal is an Error whose message
  // the test compares.
  EXPECT_EQ(f.service->LoadModels("unknown", entry).message(), "Workspace is not found");
  entry.Url.Store = "elsewhere";
  EXPECT_EQ(f.service->LoadModels(ws->UUID(), entry).message(), "Store is not found");
  // The existing comment applies: a load from "LOCAL" is accepted because store names ignore case.
  entry.Url.Store = "LOCAL";  // store names are matched in any case
  EXPECT_FALSE(f.service->LoadModels(ws->UUID(), entry));

  // An extension with an unbalanced parenthesis makes the file pattern invalid. The service is
  // still created, and the error only appears when LoadModels builds the pattern.
  ServiceFixture badPattern("manual", {"step", "st(p"});
  auto ws2 = badPattern.service->OpenWorkspace();
  Error err = badPattern.service->LoadModels(ws2->UUID(), entry);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("valid pattern"), std::string::npos);
}

TEST(ServiceCore, LoadSingleFileWithEmbodimentAndMatrix) {
  ServiceFixture f;
  const std::string variant = NewUuid();
  const std::string storeUuid = f.addCachedModel("sub/m.step", *modelWithVariants("model-1", variant));
  auto ws = f.service->OpenWorkspace();
  ModelLoadEntry entry;
  entry.Url = {"local", "sub/m.step"};
  entry.EmbodimentUuid = variant;
  // The values 1 to 16 are all distinct, so comparing the whole matrix also checks element order.
  for (int i = 0; i < 16; ++i) entry.TransfromMatrix[i] = float(i + 1);
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }));
  auto inst = ws->GetModelsList()[0];
  EXPECT_EQ(inst->Uuid, "model-1");
  EXPECT_EQ(inst->EmbodimentUuid, variant);
  EXPECT_EQ(inst->TransformMatrix, entry.TransfromMatrix);
  EXPECT_EQ(inst->StoreUuid, storeUuid);
  EXPECT_TRUE(LooksLikeUuid(inst->InstanceUuid));
  ASSERT_NE(inst->Root(), nullptr);
  EXPECT_EQ(inst->Root()->Uuid, "root-2");  // the variant asked for
  // The root's identity origin is replaced by the entry's matrix, element for element.
  EXPECT_EQ(inst->Root()->Origin, std::vector<float>(entry.TransfromMatrix.begin(), entry.TransfromMatrix.end()));
  // Each attached model adds one workspace update.
  ASSERT_EQ(ws->Updates().size(), 1u);

  // Loading it again reads it again and attaches nothing new.
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
  ModelLoadEntry other;
  other.Url = {"local", "sub/n.step"};
  // n.step is cached only after the repeated load of m.step. A count of 2 models and 2 updates
  // therefore shows that the repeated load attached nothing.
  f.addCachedModel("sub/n.step", *modelWithVariants("model-2", NewUuid()));
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), other));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 2; }));
  EXPECT_EQ(ws->Updates().size(), 2u);
}

// A directory load walks subfolders and matches extensions without regard to case ("y.STP" against
// "stp"). It skips readme.txt. It ignores the entry's embodiment and matrix and uses the default
// variant with an identity transform.
TEST(ServiceCore, LoadDirectoryUsesIdentityAndNoEmbodiment) {
  ServiceFixture f;
  f.addCachedModel("dir/x.step", *modelWithVariants("mx", NewUuid()));
  f.addCachedModel("dir/deeper/y.STP", *modelWithVariants("my", NewUuid()));
  WriteFile(f.models / "dir/readme.txt", "not a model");
  auto ws = f.service->OpenWorkspace();
  ModelLoadEntry entry;
  entry.Url = {"local", "dir"};
  entry.EmbodimentUuid = NewUuid();
  // Setting one element off identity is enough to show that the entry's matrix is dropped for
  // directory loads.
  entry.TransfromMatrix[12] = 100;
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 2; }));
  const TransformMatrix id = identityTransform();
  const std::vector<float> identity(id.begin(), id.end());
  for (const auto& inst : ws->GetModelsList()) {
    EXPECT_EQ(inst->EmbodimentUuid, "");
    EXPECT_EQ(inst->TransformMatrix, identityTransform());
    EXPECT_EQ(inst->Root()->Uuid, "root-1");
    EXPECT_EQ(inst->Root()->Origin, identity);
  }
}

// In manual mode a missing cache is not built. The failure is logged at error level with the
// model's uuid, and nothing is attached.
TEST(ServiceCore, ManualModeMissingCacheIsLoggedAndNothingAttached) {
  ServiceFixture f;
  WriteFile(f.models / "nocache.step", "source");
  auto ws = f.service->OpenWorkspace();
  ModelLoadEntry entry;
  entry.Url = {"local", "nocache.step"};
  const std::string uuid = *f.service->GetModelUuidMap()->GetUuid("local://nocache.step", false);
  // Capture starts before the load because the error is logged in the background.
  StderrCapture err;
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
  ASSERT_TRUE(WaitFor([&] { return err.Contains("level=error"); }));
  EXPECT_TRUE(err.Contains(uuid)) << err.Text();
  EXPECT_TRUE(ws->GetModelsList().empty());
}

// A client cycling through incoming names that were never uploaded: each load finds nothing and
// the links directory stays as it was.
TEST(ServiceCore, LoadsOfUnknownIncomingNamesLeaveTheLinksUnchanged) {
  // The same checks run in both caching modes, each with a new fixture.
  for (const char* mode : {"manual", "auto"}) {
    SCOPED_TRACE(mode);
    ServiceFixture f(mode);
    WriteFile(f.models / "known.step", "source");
    ASSERT_TRUE(f.service->GetModelUuidMap()->GetUuid("local://known.step", false).ok());
    const std::string links = f.cache / "links";
    const size_t linksBefore = testing_util::CountFiles(links);
    // The single link file comes from mapping known.step just above.
    ASSERT_EQ(linksBefore, 1u);
    auto ws = f.service->OpenWorkspace();
    constexpr int kNames = 1000;
    // The "Could not find model" lines are checked at trace level, so the level is raised before
    // capturing.
    log::setLevel(log::Level::Trace);
    StderrCapture err;
    for (int i = 0; i < kNames; ++i) {
      ModelLoadEntry entry;
      entry.Url = {"incoming", "cycle/name-" + std::to_string(i) + ".step"};
      ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
    }
    auto countNotFound = [&] {
      const std::string text = err.Text();
      size_t n = 0;
      // Each search starts one character past the last match, so each message is counted once.
      for (size_t at = text.find("Could not find model"); at != std::string::npos;
           at = text.find("Could not find model", at + 1)) {
        ++n;
      }
      return n;
    };
    // The result is saved before the level is reset, so a failed assertion does not leave trace
    // logging on for later tests.
    const bool allReported = WaitFor([&] { return countNotFound() == kNames; });
    log::setLevel(log::Level::Info);
    ASSERT_TRUE(allReported) << countNotFound();
    EXPECT_EQ(testing_util::CountFiles(links), linksBefore);
    // With true, a name that was never mapped gives an empty string, showing the loads created no
    // mapping.
    EXPECT_EQ(*f.service->GetModelUuidMap()->GetUuid("incoming://cycle/name-7.step", true), "");
    EXPECT_TRUE(ws->GetModelsList().empty());
    EXPECT_FALSE(err.Contains("level=error")) << err.Text();
  }
}

// The pause of the cache-building stage spreads the start of builds; models whose cache is current
// start none and pass at once. With a pause longer than the test, every cached model of the folder
// must pass (and the stage end) before the first pause could have ended.
TEST(ServiceCore, CachedModelsPassTheBuildingStageWithoutPausing) {
  ServiceFixture f("auto", {"step"});
  constexpr int kModels = 50;
  // Paths run from m100 to m149. Every number has three digits, so sorting the names as text gives
  // the same order as sorting the numbers.
  for (int i = 0; i < kModels; ++i) {
    const std::string path = "folder/m" + std::to_string(100 + i) + ".step";
    f.addCachedModel(path, *modelWithVariants("model-" + std::to_string(i), NewUuid()));
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};  // the source predates its cache
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.models / path).c_str(), old, 0), 0);
  }
  ModelLoadEntry entry;
  entry.Url = {"local", "folder"};
  // The walking process lists the folder's models and feeds the building stage directly, with no
  // workspace involved.
  auto walking = CreateStoreWalkingProcess(f.service->GetStore("local"), entry, {"step"});
  ASSERT_TRUE(walking.ok());
  std::mutex mu;
  std::vector<std::string> passed;
  bool closed = false;
  // The arguments are, in order, a callback for each item, no error callback, and a callback for
  // when the stage closes. All three take the mutex, because they run on executor threads.
  auto out = std::make_shared<CallbackOutput>(
      [&](StageItem item) {
        std::lock_guard lock(mu);
        // std::get throws bad_variant_access if the stage passes anything other than a
        // ModelInfoExt.
        passed.push_back(std::get<ModelInfoExt>(item).LocalPath);
      },
      nullptr,
      [&] {
        std::lock_guard lock(mu);
        closed = true;
      });
  // A child context, so cancelling it stops this stage without cancelling the fixture's context.
  auto ctx = Context::withCancel(f.ctx);
  std::make_shared<CacheBuildingProcess>(*walking, f.service->GetCacheEditor(), std::chrono::hours(1))
      ->Run(ctx, f.service->GetExecutor(), out);
  const bool ended = WaitFor([&] {
    std::lock_guard lock(mu);
    return closed;
  });
  ctx->cancel();  // ends a stage still pausing
  std::lock_guard lock(mu);
  EXPECT_TRUE(ended);
  ASSERT_EQ(passed.size(), size_t(kModels)) << "items passed before the first pause would end";
  // Items pass in folder order: the first is m100 and the last is m149.
  EXPECT_EQ(passed.front(), f.models / "folder/m100.step");
  EXPECT_EQ(passed.back(), f.models / ("folder/m" + std::to_string(100 + kModels - 1) + ".step"));
}

// A uuid-store URL uses the cache uuid itself as its path. The cache is pushed with no source file
// and is loaded as it is.
TEST(ServiceCore, UuidStoreLoadsAnExistingCacheDirectly) {
  ServiceFixture f("auto");
  const std::string uuid = NewUuid();
  ASSERT_FALSE(f.service->GetCacheEditor()->CreateWriter({uuid, kCacheModel})->PushModel(
      *modelWithVariants("by-uuid", NewUuid())));
  auto ws = f.service->OpenWorkspace();
  ModelLoadEntry entry;
  entry.Url = {"uuid", uuid};
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }));
  EXPECT_EQ(ws->GetModelsList()[0]->StoreUuid, uuid);
}

TEST(ServiceCore, IsInvalidCache) {
  TempDir dir;
  WriteFile(dir / "src.step", "x");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "src.step").c_str(), &st), 0);
  // The time is built from the file's mtime in seconds plus nanoseconds, so the "same time" case
  // compares exactly equal rather than within a second.
  const TimePoint modified{std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  struct Case {
    const char* name;
    bool haveInfo;
    TimePoint updated;
    std::string source;
    bool invalid;
  } cases[] = {
      {"never built", false, {}, dir / "src.step", true},
      {"source newer", true, modified - 1s, dir / "src.step", true},
      {"same time", true, modified, dir / "src.step", false},
      {"cache newer", true, modified + 1s, dir / "src.step", false},
      {"no source to build from", true, modified - 1s, dir / "missing.step", false},
      {"uuid store: no source", true, {}, "", false},
  };
  for (const auto& c : cases) {
    CachedObjectInfo info{c.updated};
    // When haveInfo is false, a null pointer stands for "never built".
    EXPECT_EQ(isInvalidCache(c.haveInfo ? &info : nullptr, c.source), c.invalid) << c.name;
  }
}

TEST(ServiceCore, CachedModelStatus) {
  ServiceFixture f;
  // Unknown keys give no status at all, not a zero progress.
  EXPECT_FALSE(f.service->GetCachedModelStatus({NewUuid(), kCacheModel}).has_value());
  EXPECT_FALSE(f.service->GetCachedGeometryStatus(NewUuid()).has_value());
  const std::string uuid = f.addCachedModel("s.step", *modelWithVariants("s", NewUuid()));
  auto status = f.service->GetCachedModelStatus({uuid, kCacheModel});
  ASSERT_TRUE(status.has_value());
  // A cache that is already written reports progress 1.0.
  EXPECT_EQ(status->Progress, 1.0f);
}

// Builds that never end: the import process is a program that reads nothing and waits.
ServiceOptions stalledBuilds() {
  ServiceOptions o;
  // The builder runs this command as the import process, so every build stays in progress until it
  // is interrupted.
  o.builder.processArgs = {"/bin/sleep", "600"};
  return o;
}

TEST(ServiceCore, StatusWhileRebuilding) {
  ServiceFixture f("auto", {"step"}, stalledBuilds());
  const std::string uuid = f.addCachedModel("r.step", *modelWithVariants("r", NewUuid()));
  // This builds a model that already has a cache.
  auto build = f.service->GetCacheEditor()->InitBuild(f.models / "r.step", {uuid, kCacheModel}, "local://r.step");
  ASSERT_TRUE(build.ok());
  // The test stands in for the import process, which alone moves a build's progress: through
  // the scheduler's own build behind the view the editor hands out.
  auto producer = [](const std::shared_ptr<CachedObjectBuild>& b) { return std::dynamic_pointer_cast<CachedModelBuild>(b); };
  ASSERT_TRUE(producer(*build));
  producer(*build)->SetProgress(0.25f);
  // Although the build reports 0.25, the status stays 1.0, because the existing cache still counts
  // as complete.
  EXPECT_EQ(f.service->GetCachedModelStatus({uuid, kCacheModel})->Progress, 1.0f);

  const std::string geom = NewUuid();
  // A geometry build has no source or URL here. With no earlier cache, its status follows the
  // build's progress.
  auto geomBuild = f.service->GetCacheEditor()->InitBuild("", {geom, kCacheGeometry}, "");
  ASSERT_TRUE(geomBuild.ok());
  producer(*geomBuild)->SetProgress(0.5f);
  EXPECT_EQ(f.service->GetCachedGeometryStatus(geom)->Progress, 0.5f);
  (*build)->Interrupt();
  (*geomBuild)->Interrupt();
}

TEST(ServiceCore, InterruptAllLoadingDuringABuildAttachesNothing) {
  ServiceFixture f("auto", {"step"}, stalledBuilds());
  WriteFile(f.models / "slow.step", "source");
  auto ws = f.service->OpenWorkspace();
  ModelLoadEntry entry;
  entry.Url = {"local", "slow.step"};
  const std::string uuid = *f.service->GetModelUuidMap()->GetUuid("local://slow.step", false);
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
  const ObjectStoreUuid key{uuid, kCacheModel};
  // Interrupt once the import process has the request (the scheduler marks the build in progress).
  ASSERT_TRUE(WaitFor([&] {
    auto b = f.service->GetCacheEditor()->GetBuild(key);
    return b && b->GetStatusCode() == kBuildInProgress;
  }));
  auto build = f.service->GetCacheEditor()->GetBuild(key);
  log::setLevel(log::Level::Trace);
  StderrCapture log;
  // Interrupting the workspace ends its cache-building stage, which the trace-level log reports.
  ws->InterruptAllLoading();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Finish cache building process"); }));
  // The build is left to run for whoever else waits for it.
  EXPECT_EQ(build->GetStatusCode(), kBuildInProgress);
  // Even if a cache shows up now, the abandoned loading attaches nothing.
  ASSERT_FALSE(f.service->GetCacheEditor()->CreateWriter(key)->PushModel(*modelWithVariants("late", NewUuid())));
  // A task posted 200ms later is awaited on the executor, giving queued work time to run before
  // the test checks that nothing was attached.
  std::atomic<bool> drained{false};
  f.service->GetExecutor().PostAfter(200ms, [&] { drained = true; });
  ASSERT_TRUE(WaitFor([&] { return drained.load(); }));
  EXPECT_TRUE(ws->GetModelsList().empty());
  EXPECT_TRUE(ws->Updates().empty());

  // The fresh loader works.
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }));
}

// Cancelling a geometry stage's context closes its output without any item or error, while the
// build it was waiting on keeps running.
TEST(ServiceCore, StagesStopWaitingButLeaveTheirBuildsRunningWhenTheContextEnds) {
  ServiceFixture f("auto", {"step"}, stalledBuilds());
  WriteFile(f.models / "g.step", "source");
  ModelInfo info;
  info.LocalPath = f.models / "g.step";
  info.StoreUuid = {NewUuid(), kCacheGeometry};
  std::atomic<int> items{0}, errors{0};
  std::atomic<bool> closed{false};
  auto out = std::make_shared<CallbackOutput>([&](StageItem) { ++items; }, [&](Error) { ++errors; },
                                              [&] { closed = true; });
  auto ctx = Context::withCancel(f.ctx);
  // The stage runs directly on the service executor, with a child context the test can cancel.
  std::make_shared<CacheBuildingGeometryProcess>(f.service->GetCacheEditor(), info)
      ->Run(ctx, f.service->GetExecutor(), out);
  ASSERT_TRUE(WaitFor([&] {
    auto b = f.service->GetCacheEditor()->GetBuild(info.StoreUuid);
    return b && b->GetStatusCode() == kBuildInProgress;
  }));
  auto build = f.service->GetCacheEditor()->GetBuild(info.StoreUuid);
  ctx->cancel();
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }));
  EXPECT_EQ(build->GetStatusCode(), kBuildInProgress);
  EXPECT_EQ(items, 0);
  EXPECT_EQ(errors, 0);
}

TEST(ServiceCore, LoaderOfAWorkspaceDroppedByExpiryEnds) {
  ServiceOptions o = stalledBuilds();
  // Expiry checks run every 20ms, and a workspace is dropped 300ms after it is last held.
  o.timings.expiryPeriod = 20ms;
  o.timings.workspaceLifetime = 300ms;
  ServiceFixture f("auto", {"step"}, o);
  WriteFile(f.models / "stalled.step", "source");
  const ObjectStoreUuid key{*f.service->GetModelUuidMap()->GetUuid("local://stalled.step", false), kCacheModel};
  auto ws = f.service->OpenWorkspace();
  ModelLoadEntry entry;
  entry.Url = {"local", "stalled.step"};
  ASSERT_FALSE(f.service->LoadModels(ws->UUID(), entry));
  ASSERT_TRUE(WaitFor([&] {
    auto b = f.service->GetCacheEditor()->GetBuild(key);
    return b && b->GetStatusCode() == kBuildInProgress;
  }));
  log::setLevel(log::Level::Trace);
  StderrCapture log;
  std::weak_ptr<WorkspaceSession> weak = ws;
  ws.reset();  // held by no connection: once expired and dropped, its loading ends
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  // Once the workspace is gone, its loader's building stage ends and logs that it finished.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Finish cache building process"); }));
}

TEST(ServiceCore, ExpiryRunsOnTheServiceExecutor) {
  ServiceOptions o;
  o.timings.expiryPeriod = 20ms;
  // Connections, workspaces and demonstrations all get lifetimes of 30ms. Even so, the
  // demonstration workspace is expected to remain.
  o.timings.workspaceLifetime = 30ms;
  o.timings.demoWorkspaceLifetime = 30ms;
  log::setLevel(log::Level::Trace);
  StderrCapture log;
  {
    ServiceFixture f("manual", {"step"}, o, {{"demo", {"local", "none.step"}}});
    auto ws = f.service->OpenWorkspace();
    // "conn-1" expires after 30ms. "keeper" lives for an hour and holds the workspace, which still
    // expires and is removed from the keeper as well.
    auto conn = f.service->CreateConnection("conn-1", 30ms);
    auto keeper = f.service->CreateConnection("keeper", 3600s);
    keeper->AddWorkspace(ws);
    const std::string wsUuid = ws->UUID();
    std::weak_ptr<WorkspaceSession> weak = ws;
    ws.reset();
    ASSERT_TRUE(WaitFor([&] { return f.service->FindConnection("conn-1") == nullptr; }));
    ASSERT_TRUE(WaitFor([&] { return f.service->FindWorkspace(wsUuid) == nullptr; }));
    ASSERT_TRUE(WaitFor([&] { return keeper->GetWorkspaces().empty(); }));
    EXPECT_NE(f.service->FindConnection("keeper"), nullptr);
    EXPECT_NE(f.service->FindWorkspace("demo"), nullptr);  // demonstrations stay
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));  // dropped everywhere: the workspace and its loader are gone
    // Cancelling the fixture's context ends the expiry tracking loops, which log that they have
    // completed.
    f.ctx->cancel();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("The dead workspaces tracking is completed"); }));
  }
  // These checks run after the fixture has been destroyed, and the level is restored last.
  EXPECT_TRUE(log.Contains("Connection has expired"));
  EXPECT_TRUE(log.Contains("The dead conections tracking is completed"));
  log::setLevel(log::Level::Info);
}

// With no CachingMode set, the local store is still created, named "local" and rooted at the
// models directory.
TEST(ServiceCore, CreateLocalStorageByConfig) {
  TempDir cache, models;
  ServiceConfig cfg;
  cfg.Cache.Directory = cache.path();
  cfg.LocalStoreDir = models.path();
  auto store = CreateLocalStorageByConfig(cfg);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->Name(), "local");
  EXPECT_EQ((*store)->Address(), models.path());

  TempDir brokenCache;
  // A plain file named "links" where the cache expects a directory makes the name-to-uuid mapping
  // fail, so creating the store is refused and a log line says why.
  WriteFile(brokenCache / "links", "not a directory");
  cfg.Cache.Directory = brokenCache.path();
  StderrCapture log;
  auto refused = CreateLocalStorageByConfig(cfg);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(log.Contains("Cannot init mapping local model names to uuids"));
}

}  // namespace
}  // namespace vyr
