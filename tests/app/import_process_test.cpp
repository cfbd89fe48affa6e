#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "cache/builder/cached_models_builder.h"
#include "cache/fscache.h"
#include "common/import_exchange.h"
#include "common/subprocess.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace testing_util;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A real import process: `vyrservice run` with RUNNER_MAIN_INDEX=1, loading the scripted test
// plugin for ".tst" files, with its cache in a temporary directory.
class ImportProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string lib = std::string(std::getenv("VYR_BUILD_DIR")) + "/lib/libvyrtestplugin.so";
    writeFile(config(), R"({"Cache": {"Directory": "cache"}, "Plugins": [{"LibPath": ")" + lib +
                            R"(", "Extensions": ["tst"]}]})");
  }
  std::string config() const { return dir_.path() + "/c.json"; }
  std::string cacheDir() const { return dir_.path() + "/cache"; }
  std::vector<std::string> argv() const { return {binary(), "run", "--config=" + config(), "--log-level=trace"}; }

  std::string source(const std::string& name, const std::string& script) {
    std::string path = dir_.path() + "/" + name;
    writeFile(path, script);
    return path;
  }

  static void send(SubProcess& p, const ImportRequest& r) {
    std::string line = EncodeRequest(r);
    ASSERT_EQ(::write(p.In(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  TempDir dir_;
};

std::vector<ImportResponse> readUntilFinal(LineReader& reader) {
  std::vector<ImportResponse> got;
  std::string line;
  bool tooLong;
  while (reader.next(line, tooLong)) {
    auto r = DecodeResponse(line);
    EXPECT_TRUE(r.ok()) << line;
    if (!r.ok()) continue;
    got.push_back(*r);
    if (r->Completed || !r->Error.empty()) break;
  }
  return got;
}

TEST_F(ImportProcessTest, AnswersRequestsInOrderAndWritesTheCache) {
  SubProcess p(1, argv());
  ASSERT_TRUE(p.Run().ok());
  std::string good = source("part.tst", "parts 2\nprogress 0 0.5 1\n");
  std::string broken = source("broken.tst", "load_error no header found\n");
  // Back to back, without waiting for answers.
  send(p, {good, {"model-1", 0}, false});
  // No plugin lists ".STEP" (nor "step"): refused.
  send(p, {source("model.STEP", "parts 1\n"), {"model-2", 0}, false});
  send(p, {broken, {"model-3", 0}, false});
  send(p, {good, {"geom-1", 1}, false});

  LineReader reader(p.Out());
  auto first = readUntilFinal(reader);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_FLOAT_EQ(first[0].Progress, 0);
  EXPECT_FLOAT_EQ(first[1].Progress, 0.5f);
  EXPECT_FLOAT_EQ(first[2].Progress, 1);
  EXPECT_TRUE(first[3].Completed);
  EXPECT_EQ(first[3].Error, "");
  EXPECT_FLOAT_EQ(first[3].Progress, 1);
  EXPECT_GT(first[3].Duration, 0);

  auto unlisted = readUntilFinal(reader);
  ASSERT_EQ(unlisted.size(), 1u);
  EXPECT_EQ(unlisted[0].Error, "Unknown extension.");
  EXPECT_FALSE(unlisted[0].Completed);

  auto failed = readUntilFinal(reader);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].Completed);
  EXPECT_EQ(failed[0].Error, "no header found");

  auto geometry = readUntilFinal(reader);
  ASSERT_FALSE(geometry.empty());
  EXPECT_EQ(geometry.back().Error, "");
  p.Stop();

  EXPECT_TRUE(std::filesystem::exists(cacheDir() + "/models/model-1.model"));
  EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/models/model-2.model"));
  EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/models/model-3.model"));
  EXPECT_TRUE(std::filesystem::exists(cacheDir() + "/geometry/ge/om/geom-1.geom"));
  int geomFiles = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(cacheDir() + "/geometry")) {
    geomFiles += e.path().extension() == ".geom";
  }
  EXPECT_EQ(geomFiles, 3);  // two parts of model-1 and the merged geometry
  EXPECT_TRUE(std::filesystem::exists(cacheDir() + "/materials/9a8b7c6d-0000-4000-8000-000000000001.mat"));
}

// Reading and building report on one rising scale: what the plugin reports while it loads is
// passed on, a value below an earlier one counts as the earlier one, and the writing of the cache
// files takes the progress from the plugin's last value to 1, which only the end reaches.
TEST_F(ImportProcessTest, ProgressRisesThroughLoadingBuildingAndWriting) {
  SubProcess p(1, argv());
  ASSERT_TRUE(p.Run().ok());
  send(p, {source("part.tst", "load_progress 0.1 0.4\nprogress 0.2 0.6\n"), {"model-1", 0}, false});
  LineReader reader(p.Out());
  auto got = readUntilFinal(reader);
  p.Stop();
  std::vector<float> values;
  for (const ImportResponse& r : got) values.push_back(r.Progress);
  const float writing = 0.6f + 0.8f * (1 - 0.6f);
  const std::vector<float> expected{0.1f, 0.4f, 0.4f, 0.6f, writing, 1, 1};  // the last one is the final answer
  EXPECT_THAT(values, ::testing::Pointwise(::testing::FloatEq(), expected));
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().Completed);
  EXPECT_EQ(got.back().Error, "");
}

// A file is served by the plugin that lists its extension, exactly or in lower case; any other
// is refused at once with one answer, and no plugin sees it.
TEST_F(ImportProcessTest, FilesOfUnlistedExtensionsAreRefused) {
  SubProcess p(1, argv());
  ASSERT_TRUE(p.Run().ok());
  struct Case {
    std::string name;
    bool served;
  } cases[] = {{"part.tst", true}, {"part.TST", true},  {"part.Tst", true},  {"part.step", false},
               {"part", false},    {"part.", false},    {"rev.2/part", false}, {"part.tst.bak", false}};
  LineReader reader(p.Out());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string key = "m" + std::to_string(i);
    send(p, {source(c.name, "parts 1\nprogress 1\n"), {key, 0}, false});
    auto answers = readUntilFinal(reader);
    ASSERT_FALSE(answers.empty()) << c.name;
    const ImportResponse& last = answers.back();
    if (c.served) {
      EXPECT_EQ(last.Error, "") << c.name;
      EXPECT_TRUE(last.Completed) << c.name;
    } else {
      ASSERT_EQ(answers.size(), 1u) << c.name;
      EXPECT_EQ(last.Error, "Unknown extension.") << c.name;
      EXPECT_FALSE(last.Completed) << c.name;
      EXPECT_EQ(last.Duration, 0) << c.name;
      EXPECT_FLOAT_EQ(last.Progress, 0) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(cacheDir() + "/models/" + key + ".model"), c.served) << c.name;
  }
  p.Stop();
}

// A build that fails after its geometry was written takes that geometry away again.
TEST_F(ImportProcessTest, FailedBuildLeavesNoGeometry) {
  SubProcess p(1, argv());
  ASSERT_TRUE(p.Run().ok());
  send(p, {source("part.tst", "parts 3\n"), {"bad/uuid", 0}, false});  // no model file can have this name
  LineReader reader(p.Out());
  auto answers = readUntilFinal(reader);
  ASSERT_FALSE(answers.empty());
  EXPECT_THAT(answers.back().Error, HasSubstr("invalid cache object uuid"));
  p.Stop();
  int left = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(cacheDir() + "/geometry", ec)) left += e.is_regular_file();
  EXPECT_EQ(left, 0);
}

// The files under the cache directory, relative to it, sorted.
std::set<std::string> cacheFiles(const std::string& dir) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return files;
}

// A rebuild over a model file that no longer decodes replaces the old geometry (found through the
// model's list of representations); a rebuild that fails after writing geometry removes it again.
TEST_F(ImportProcessTest, RebuildsLeaveExactlyTheFilesOfTheLastBuild) {
  SubProcess p(1, argv());
  ASSERT_TRUE(p.Run().ok());
  LineReader reader(p.Out());
  const std::string part = source("part.tst", "parts 3\n");
  auto build = [&] {
    send(p, {part, {"model-1", 0}, false});
    auto answers = readUntilFinal(reader);
    return answers.empty() ? std::string("no answer") : answers.back().Error;
  };
  auto cache = FSCacheObject::Create(cacheDir(), 2);
  ASSERT_TRUE(cache.ok());
  // What a good build of model-1 leaves: the model, its list, two files per representation.
  auto expected = [&] {
    std::set<std::string> files{"models/model-1.model", "models/model-1.reps"};
    auto model = (*cache)->CreateReader({"model-1", kCacheModel})->PullModel();
    EXPECT_TRUE(model.ok() && *model);
    if (!model.ok() || !*model) return files;
    for (const std::string& rep : (*model)->GetRepUuidList()) {
      for (const char* ext : {".geom", ".geommeta"}) {
        files.insert("geometry/" + rep.substr(0, 2) + "/" + rep.substr(2, 2) + "/" + rep + ext);
      }
    }
    return files;
  };
  auto withoutMaterials = [&] {
    auto files = cacheFiles(cacheDir());
    std::erase_if(files, [](const std::string& f) { return f.rfind("materials/", 0) == 0; });
    return files;
  };

  ASSERT_EQ(build(), "");
  auto first = expected();
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(withoutMaterials(), first);

  std::ofstream(cacheDir() + "/models/model-1.model", std::ios::trunc) << "\x03not gob";
  ASSERT_EQ(build(), "");
  auto second = expected();
  EXPECT_EQ(withoutMaterials(), second);
  for (const std::string& f : first) {
    if (f.rfind("geometry/", 0) == 0) EXPECT_EQ(second.count(f), 0u) << f << " is the old build's";
  }

  // The materials cannot be written: the build fails after its geometry, and takes it away.
  std::filesystem::remove_all(cacheDir() + "/materials");
  writeFile(cacheDir() + "/materials", "a file where the directory should be");
  EXPECT_NE(build(), "");
  p.Stop();
  EXPECT_EQ(cacheFiles(cacheDir()), std::set<std::string>{"materials"});
}

// The import plugin sets the process locale from the environment. With a comma-decimal locale
// every answer must still be JSON: progress 0.99999, not 0,99999.
TEST_F(ImportProcessTest, AnswersAreJsonInACommaDecimalLocale) {
  const char* samples = "/work/shared/samples/step/as1-oc-214.stp";
  if (!std::filesystem::exists(samples)) GTEST_SKIP() << "no samples";
  // A locale of our own whose only definition is a decimal comma.
  const std::string locales = dir_.path() + "/locales";
  writeFile(dir_.path() + "/comma.src", "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
  std::filesystem::create_directories(locales);
  run("localedef -c -i " + dir_.path() + "/comma.src -f UTF-8 " + locales + "/comma.UTF-8");
  if (!std::filesystem::exists(locales + "/comma.UTF-8/LC_NUMERIC")) GTEST_SKIP() << "localedef is not available";

  const std::string lib = std::string(std::getenv("VYR_BUILD_DIR")) + "/lib/libvyrimport.so";
  writeFile(config(), R"({"Cache": {"Directory": "cache"}, "Plugins": [{"LibPath": ")" + lib +
                          R"(", "Attrs": [{"Key": "progress_pause_ms", "Value": "0"}], "Extensions": ["stp"]}]})");
  EnvGuard path("LOCPATH", locales.c_str());
  EnvGuard numeric("LC_NUMERIC", "comma.UTF-8");
  EnvGuard all("LC_ALL", nullptr);
  SubProcess p(1, argv());
  ASSERT_TRUE(p.Run().ok());
  send(p, {samples, {"as1", 0}, false});
  LineReader reader(p.Out());
  std::string line;
  bool tooLong;
  int fractions = 0;
  bool final = false;
  while (!final && reader.next(line, tooLong)) {
    auto r = DecodeResponse(line);
    ASSERT_TRUE(r.ok()) << line;
    if (r->Progress > 0 && r->Progress < 1) ++fractions;
    final = r->Completed || !r->Error.empty();
  }
  p.Stop();
  EXPECT_TRUE(final);
  EXPECT_GT(fractions, 0);
}

// Two plugin libraries that export the same C names, loaded into one import process: each
// extension is served by its own library.
TEST_F(ImportProcessTest, PluginsWithTheSameExportsStayApart) {
  const std::string lib = std::string(std::getenv("VYR_BUILD_DIR")) + "/lib";
  writeFile(config(), R"({"Cache": {"Directory": "cache"}, "Plugins": [
      {"LibPath": ")" + lib + R"(/libvyrimport.so", "Extensions": ["stp"]},
      {"LibPath": ")" + lib + R"(/libvyrtestplugin.so", "Extensions": ["tst"]}]})");
  SubProcess p(1, argv());
  ASSERT_TRUE(p.Run().ok());
  send(p, {source("scripted.tst", "progress 0.5\nload_error from the test plugin\n"), {"m", 0}, false});
  LineReader reader(p.Out());
  auto answers = readUntilFinal(reader);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Error, "from the test plugin");
  p.Stop();
}

TEST_F(ImportProcessTest, EndsWhenInputEnds) {
  SubProcess p(1, argv());
  ASSERT_TRUE(p.Run().ok());
  std::string good = source("a.tst", "progress 1\n");
  std::string line = EncodeRequest({good, {"m", 0}, false});
  line += line.substr(0, 20);  // the input ends in the middle of the second request
  ASSERT_EQ(::write(p.In(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  p.closeServiceEnds();  // nothing more comes; our read end closes too
  // The process answers the first request and ends: its pid disappears.
  pid_t pid = p.pid();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3000 && p.doWork(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(p.doWork());  // ended by itself, reported as a crash of a wanted process
}

// Without a usable plugin the process answers its request with the plain text, logs why each
// plugin failed, and ends with a failure status.
TEST_F(ImportProcessTest, NoPluginsMeansFailure) {
  writeFile(config(), R"({"Cache": {"Directory": "cache"}, "Plugins": [{"LibPath": "/no/such.so", "Extensions": ["x"]}]})");
  const std::string request = dir_.path() + "/request.json";
  writeFile(request, EncodeRequest({source("a.x", ""), {"m", 0}, false}));
  RunResult r = run("RUNNER_MAIN_INDEX=1 " + binary() + " run --config=" + config() + " < " + request);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("{\"Completed\":false,\"Error\":\"Import plugins not found.\",\"Progress\":0,\"Duration\":0,"));
  EXPECT_THAT(r.output, HasSubstr("msg=\"Initialize plugin has been failed.\""));
  EXPECT_THAT(r.output, HasSubstr("dlopen return error"));
  EXPECT_THAT(r.output, HasSubstr("msg=\"Sub process finished with error.\" Error=\"Import plugins not found.\"\n"));
}

// The scheduler over real import processes.
class SchedulerOnImportProcesses : public ImportProcessTest {
 protected:
  std::shared_ptr<CachedModelsBuilder> builder(uint32_t maxProcesses = 24) {
    BuilderOptions o;
    o.processArgs = argv();
    o.processArgs.back() = "--log-level=info";
    o.maxProcesses = maxProcesses;
    return CachedModelsBuilder::CreateCacheBuilder(nullptr, o);
  }
  static CachedObjectBuildResult result(CachedObjectBuild& build) {
    Channel<CachedObjectBuildResult> out(1);
    std::thread([&build, &out] { build.PullResult(out); }).detach();
    return *out.recv();
  }
};

TEST_F(SchedulerOnImportProcesses, ErrorsCrashesAndRecovery) {
  auto b = builder(1);
  auto failed = *b->InitBuild(source("f.tst", "load_error unreadable\n"), {"f", 0});
  EXPECT_EQ(result(*failed).Err.message(), "unreadable");
  EXPECT_EQ(failed->GetStatusCode(), kBuildFailed);

  auto crashed = *b->InitBuild(source("c.tst", "progress 0.3333333\ncrash\n"), {"c", 0});
  EXPECT_EQ(result(*crashed).Err.message(), "Plugin process has been crashed");

  // A plugin that prints plain text on standard output: the line is skipped with a warning.
  ::testing::internal::CaptureStderr();
  auto next = *b->InitBuild(source("n.tst", "print library chatter\nprogress 0.5 1\n"), {"n", 0});
  EXPECT_TRUE(result(*next).Err.ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Subprocess return undefined message"));
  EXPECT_THAT(log, HasSubstr("Message=\"library chatter\""));
  EXPECT_EQ(next->GetStatusCode(), kBuildSucceeded);
  EXPECT_TRUE(std::filesystem::exists(cacheDir() + "/models/n.model"));
}

// The first process of the worker dies while loading its plugin, before it reads the request
// already written to it. The failed build's request must not be served by the restarted process,
// and that process's answers belong to the build that asked for them.
TEST_F(SchedulerOnImportProcesses, AnswersAreCreditedToTheBuildThatAskedForThem) {
  const std::string lib = std::string(std::getenv("VYR_BUILD_DIR")) + "/lib/libvyrtestplugin.so";
  const std::string once = dir_.path() + "/crash-once";
  writeFile(once, "");
  writeFile(config(), R"({"Cache": {"Directory": "cache"}, "Plugins": [{"LibPath": ")" + lib +
                          R"(", "Attrs": [{"Key": "crash_once", "Value": ")" + once +
                          R"("}], "Extensions": ["tst"]}]})");
  auto b = builder(1);
  auto first = *b->InitBuild(source("a.tst", "progress 0.5 1\n"), {"a", 0});
  auto second = *b->InitBuild(source("b.tst", "progress 0.5 1\n"), {"b", 0});
  EXPECT_EQ(result(*first).Err.message(), "Plugin process has been crashed");
  EXPECT_TRUE(result(*second).Err.ok());
  EXPECT_FALSE(std::filesystem::exists(once));
  // Done means written: the model file of the second build exists when it is reported done.
  EXPECT_TRUE(std::filesystem::exists(cacheDir() + "/models/b.model"));
  b->Stop();
  EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/models/a.model"));  // never imported
}

// Failed builds say why: a plugin library that cannot be loaded, and a file the import plugin
// refuses.
TEST_F(SchedulerOnImportProcesses, FailuresCarryTheirCause) {
  const std::string lib = std::string(std::getenv("VYR_BUILD_DIR")) + "/lib";
  writeFile(config(), R"({"Cache": {"Directory": "cache"}, "Plugins": [
      {"LibPath": ")" + dir_.path() + R"(/missing/libnothing.so", "Extensions": ["tst"]},
      {"LibPath": ")" + lib + R"(/libvyrimport.so", "Extensions": ["step"]}]})");
  auto b = builder(1);
  auto garbage = *b->InitBuild(source("bad.step", "ISO-10303-21;\nnot really\n"), {"g", 0});
  const std::string refused = result(*garbage).Err.message();
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.find("the plugin gave no error text"), std::string::npos) << refused;

  writeFile(config(), R"({"Cache": {"Directory": "cache"}, "Plugins": [
      {"LibPath": ")" + dir_.path() + R"(/missing/libnothing.so", "Extensions": ["tst"]}]})");
  auto c = builder(1);
  ::testing::internal::CaptureStderr();
  auto unloadable = *c->InitBuild(source("a.tst", ""), {"u", 0});
  EXPECT_EQ(result(*unloadable).Err.message(), "Import plugins not found.");
  c->Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Plugin=" + dir_.path() + "/missing/libnothing.so"));
  EXPECT_THAT(log, HasSubstr("dlopen return error"));
}

TEST_F(SchedulerOnImportProcesses, ThirtyBuildsOnTwentyFourProcesses) {
  auto b = builder();
  std::vector<std::shared_ptr<CachedModelBuild>> builds;
  std::string slow = source("slow.tst", "delay_ms 1500\n");
  for (int i = 0; i < 30; ++i) builds.push_back(*b->InitBuild(slow, {"s" + std::to_string(i), 0}));
  EXPECT_LE(b->runningProcesses(), 24u);
  for (auto& build : builds) EXPECT_TRUE(result(*build).Err.ok());
  for (int i = 0; i < 3000 && b->runningProcesses() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b->runningProcesses(), 0u);
}

}  // namespace
}  // namespace vyr
