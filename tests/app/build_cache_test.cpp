/*
 * Runs the built service binary end to end against the real import plugin and a scripted test
 * plugin. build-cache imports the file named by --file from LocalStoreDir into a cache directory.
 * The tests read that cache back with FSCacheObject and with a separately built Go decoder, to
 * show both readers accept the same files. Each test writes its own JSON config into a TempDir,
 * starts the binary through run(), and inspects the exit status, the log output and the cache
 * files. Other tests cover how unreadable, missing and failing imports are reported, what
 * show-plugins prints, and that an import process ends once its parent is killed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/file.h>

#include "cache/fscache.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace testing_util;
using ::testing::HasSubstr;

// The sibling shared folder of the source tree is tried first, then a fixed /work path. A folder
// only counts if it holds the STEP sample these tests use. "" means none was found, and callers
// turn that into a failed assertion.
std::string samplesDir() {
  for (std::string dir : {std::string(std::getenv("VYR_SOURCE_DIR")) + "/../shared/samples", std::string("/work/shared/samples")}) {
    if (std::filesystem::exists(dir + "/step/as1-oc-214.stp")) return dir;
  }
  return "";
}

std::string realPlugin() { return std::string(std::getenv("VYR_BUILD_DIR")) + "/lib/libvyrimport.so"; }

// The Go reader of the cache files (tests/cache/go/gobcheck), built once into the build tree;
// test processes take turns under the same file lock as the cache tests.
std::string gobcheck() {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(std::getenv("VYR_BUILD_DIR")) / "go";
  fs::create_directories(dir);
  fs::path binary = dir / "gobcheck";
  fs::path src = fs::path(std::getenv("VYR_SOURCE_DIR")) / "tests/cache/go/gobcheck/main.go";
  // The exclusive flock on a lock file beside the binary makes concurrent test processes take
  // turns, so only one checks and rebuilds at a time. O_CLOEXEC keeps the descriptor out of the go
  // build child. If the open or the lock fails, "" is returned, and the caller treats the checker
  // as unavailable.
  int lock = ::open((dir / "gobcheck.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return "";
  // The checker is rebuilt when there is no binary yet or the binary is older than main.go.
  if (!fs::exists(binary) || fs::last_write_time(binary) < fs::last_write_time(src)) {
    // The build writes to a name with the pid in it and is renamed over the binary only when go
    // build succeeds, so a failed build never leaves a partial file under the final name.
    std::string tmp = binary.string() + "." + std::to_string(::getpid());
    // GOCACHE and GOPATH point inside the build tree, GOPROXY=off keeps the build from fetching
    // modules, and CGO_ENABLED=0 builds without a C toolchain.
    RunResult b = run("GOCACHE='" + (dir / "cache").string() + "' GOPATH='" + (dir / "path").string() +
                      "' GOPROXY=off GOFLAGS= GO111MODULE=auto CGO_ENABLED=0 go build -o '" + tmp + "' '" +
                      src.string() + "'");
    if (b.status == 0) fs::rename(tmp, binary);
  }
  ::close(lock);
  // If a rebuild failed but an older binary exists, that older binary is still returned.
  return fs::exists(binary) ? binary.string() : "";
}

// Walks the decoder's JSON output: each object adds the length of its RepDataList array and
// recurses into its Children. Anything that is not an object, or lacks an array under either key,
// adds 0.
int countGoPlacements(const nlohmann::json& node) {
  if (!node.is_object()) return 0;
  int n = node.contains("RepDataList") && node["RepDataList"].is_array() ? static_cast<int>(node["RepDataList"].size()) : 0;
  if (node.contains("Children") && node["Children"].is_array()) {
    for (const auto& child : node["Children"]) n += countGoPlacements(child);
  }
  return n;
}

// Adds each node's placements (its RepDataList entries) and counts every node visited, recursing
// through Children. Callers zero both counters first.
void countPlacements(const Node& node, int& placements, int& nodes) {
  ++nodes;
  placements += static_cast<int>(node.RepDataList.size());
  for (const auto& child : node.Children) countPlacements(*child, placements, nodes);
}

// as1-oc-214.stp: 9 products, 18 leaf instances of 5 distinct parts, 5 colours.
TEST(BuildCache, WritesAStepAssemblyThatReadsBack) {
  const std::string samples = samplesDir();
  ASSERT_FALSE(samples.empty()) << "the shared samples folder is missing";
  ASSERT_TRUE(std::filesystem::exists(realPlugin()));
  TempDir dir;
  // Cache.Directory "cache" is relative to the config file's directory, so the cache lands in the
  // TempDir. LocalStoreDir is the samples folder, so --file step/as1-oc-214.stp is read from
  // there.
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": ")" + samples +
                                        R"(", "Plugins": [{"LibPath": ")" + realPlugin() +
                                        R"(", "Extensions": ["stp", "step"]}]})");
  RunResult r = run(binary() + " build-cache --config=" + dir.path() + "/c.json --file step/as1-oc-214.stp");
  ASSERT_EQ(r.status, 0) << r.output;

  std::vector<std::filesystem::path> models;
  // One import must leave exactly one .model file; its stem is the model key that the reader is
  // created with.
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/cache/models")) {
    if (e.path().extension() == ".model") models.push_back(e.path());  // beside it: its list of representations
  }
  ASSERT_EQ(models.size(), 1u);
  auto cache = FSCacheObject::Create(dir.path() + "/cache", 2);
  ASSERT_TRUE(cache.ok());
  auto reader = (*cache)->CreateReader({models[0].stem(), kCacheModel});
  auto model = reader->PullModel();
  ASSERT_TRUE(model.ok()) << model.error().message();
  ASSERT_TRUE(*model && (*model)->Root());

  int placements = 0, nodes = 0;
  countPlacements(*(*model)->Root(), placements, nodes);
  // 18 placements match the 18 leaf instances, and 5 representation uuids match the 5 distinct
  // parts.
  EXPECT_EQ(placements, 18);
  std::vector<std::string> reps = (*model)->GetRepUuidList();
  EXPECT_EQ(reps.size(), 5u);
  std::set<std::string> materials;
  for (const std::string& uuid : reps) {
    auto rep = reader->PullRep(uuid);
    ASSERT_TRUE(rep.ok()) << uuid << ": " << rep.error().message();
    ASSERT_FALSE((*rep)->Geoms.empty());
    EXPECT_FALSE((*rep)->Geoms[0].Faces.empty());
    EXPECT_EQ((*rep)->BoundingBox.size(), 6u);
    // The materials of all representations are merged in a set, so a colour shared by several
    // parts counts once, leaving the 5 colours.
    materials.insert((*rep)->Materials.begin(), (*rep)->Materials.end());
  }
  EXPECT_EQ(materials.size(), 5u);
  for (const std::string& uuid : materials) EXPECT_TRUE(reader->PullMaterial(uuid).ok()) << uuid;

  // Go's encoding/gob reads the same files.
  const std::string go = gobcheck();
  ASSERT_FALSE(go.empty()) << "go is missing or the checker did not build: run scripts/install-deps.sh";
  RunResult decoded = run("'" + go + "' decode model '" + models[0].string() + "'");
  ASSERT_EQ(decoded.status, 0) << decoded.output;
  // With allow_exceptions false, output that is not JSON yields a discarded value instead of
  // throwing, and the next assertion then prints the raw output.
  auto json = nlohmann::json::parse(decoded.output, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << decoded.output;
  EXPECT_EQ(json["Id"], (*model)->Uuid);
  EXPECT_EQ(countGoPlacements(json["Root"]), 18);
  // The walk is recursive because geometry files sit in nested directories below cache/geometry.
  // Each .geom file must decode, and its Faces array must begin with an object, that is, it must
  // not be empty.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path() + "/cache/geometry")) {
    if (e.path().extension() != ".geom") continue;
    RunResult geom = run("'" + go + "' decode geom '" + e.path().string() + "'");
    EXPECT_EQ(geom.status, 0) << geom.output;
    EXPECT_THAT(geom.output, HasSubstr("\"Faces\":[{"));
  }
}

// A model whose name does not say what it holds: the STEP assembly under the extension of
// another format, in another letter case, as an upload without extension is saved (".vyr"),
// under an extension no plugin lists, and under none. A listed extension (exactly or in lower
// case) picks the plugin and the kernel reads the file by its content; any other is refused.
TEST(BuildCache, AStepAssemblyUnderAnotherNameIsReadByItsContent) {
  const std::string samples = samplesDir();
  ASSERT_FALSE(samples.empty()) << "the shared samples folder is missing";
  TempDir dir;
  // LocalStoreDir is the TempDir itself, and the sample is copied there under each tested name.
  // The plugin lists stl, step and vyr, but not wrongext.
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": ")" + dir.path() +
                                        R"(", "Plugins": [{"LibPath": ")" + realPlugin() +
                                        R"(", "Extensions": ["stl", "step", "vyr"]}]})");
  struct Case {
    std::string name;
    bool served;
  } cases[] = {{"as1.stl", true}, {"as1.Step", true}, {"as1.vyr", true}, {"as1.wrongext", false}, {"as1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is wiped before each case, so the model count reflects only this case's run.
    std::filesystem::remove_all(dir.path() + "/cache");
    std::filesystem::copy_file(samples + "/step/as1-oc-214.stp", dir.path() + "/" + c.name);
    RunResult r = run(binary() + " build-cache --log-level=debug --config=" + dir.path() + "/c.json --file=" + c.name);
    std::vector<std::filesystem::path> models;
    std::error_code none;
    // The error_code overload makes a missing cache/models directory (as in the refused cases)
    // yield no entries instead of throwing.
    for (auto& e : std::filesystem::directory_iterator(dir.path() + "/cache/models", none)) {
      if (e.path().extension() == ".model") models.push_back(e.path());  // beside it: its list of representations
    }
    // A refused name must fail with "Unknown extension.", must not be read by content, and must
    // leave no model.
    if (!c.served) {
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_THAT(r.output, HasSubstr("Unknown extension."));
      EXPECT_THAT(r.output, ::testing::Not(HasSubstr("read by content")));
      EXPECT_TRUE(models.empty());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Import failed")));
    // as1.Step keeps STEP's own extension, only in another letter case, so it is left out of this
    // check. The other served names must log that their content was found to be STEP.
    if (c.name != "as1.Step") {
      EXPECT_THAT(r.output, HasSubstr("read by content: " + dir.path() + "/" + c.name + " holds STEP"));
    }
    ASSERT_EQ(models.size(), 1u);
    auto cache = FSCacheObject::Create(dir.path() + "/cache", 2);
    ASSERT_TRUE(cache.ok());
    auto model = (*cache)->CreateReader({models[0].stem(), kCacheModel})->PullModel();
    ASSERT_TRUE(model.ok()) << model.error().message();
    ASSERT_TRUE(*model && (*model)->Root());
    int placements = 0, nodes = 0;
    countPlacements(*(*model)->Root(), placements, nodes);
    EXPECT_EQ(placements, 18);
  }
}

// A VRML scene through the whole import: one Shape used twice is two placements of one
// representation, with its Material.
TEST(BuildCache, AVrmlSceneSharesItsUsedShape) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": ")" + dir.path() +
                                        R"(", "Plugins": [{"LibPath": ")" + realPlugin() + R"(", "Extensions": ["wrl"]}]})");
  // Bead is defined in the first Transform and reused through USE in the second, so the model
  // should hold 2 placements of a single representation.
  writeFile(dir.path() + "/pair.wrl", R"(#VRML V2.0 utf8
Transform { translation -0.005 0 0
  children DEF Bead Shape { appearance Appearance { material Material { diffuseColor 0 1 0 } }
                            geometry Box { size 0.001 0.001 0.001 } } }
Transform { translation 0.005 0 0 children [ USE Bead ] }
)");
  RunResult r = run(binary() + " build-cache --config=" + dir.path() + "/c.json --file=pair.wrl");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Import failed")));
  std::vector<std::filesystem::path> models;
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/cache/models")) {
    if (e.path().extension() == ".model") models.push_back(e.path());  // beside it: its list of representations
  }
  ASSERT_EQ(models.size(), 1u);
  auto cache = FSCacheObject::Create(dir.path() + "/cache", 2);
  ASSERT_TRUE(cache.ok());
  auto reader = (*cache)->CreateReader({models[0].stem(), kCacheModel});
  auto model = reader->PullModel();
  ASSERT_TRUE(model.ok()) << model.error().message();
  int placements = 0, nodes = 0;
  countPlacements(*(*model)->Root(), placements, nodes);
  EXPECT_EQ(placements, 2);
  ASSERT_EQ((*model)->GetRepUuidList().size(), 1u);
  auto rep = reader->PullRep((*model)->GetRepUuidList()[0]);
  ASSERT_TRUE(rep.ok());
  ASSERT_FALSE((*rep)->Materials.empty());
  bool green = false;
  for (const std::string& uuid : (*rep)->Materials) {
    auto material = reader->PullMaterial(uuid);
    ASSERT_TRUE(material.ok()) << uuid;
    // Diffuse is compared with the packed value this test expects for diffuseColor 0 1 0. Any one
    // of the representation's materials may match.
    green = green || ((*material).Diffuse == 0xFF00FF00u);
  }
  EXPECT_TRUE(green);
}

// Facet meshes without lines (VRML IndexedFaceSet) hand the service no empty edge attribute, so
// an ordinary import logs no warning about one; the lines of a line set still arrive.
TEST(BuildCache, MeshesWithoutLinesLogNoEmptyEdgeAttribute) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": ")" + dir.path() +
                                        R"(", "Plugins": [{"LibPath": ")" + realPlugin() + R"(", "Extensions": ["wrl"]}]})");
  // Three IndexedFaceSet quads at x = 0, 1 and 2, plus one IndexedLineSet of three points, so
  // faces are expected and exactly one edge entry, from the line set.
  std::string scene = "#VRML V2.0 utf8\n";
  for (int i = 0; i < 3; ++i) {
    scene += "Transform { translation " + std::to_string(i) + R"( 0 0 children Shape {
  geometry IndexedFaceSet { coord Coordinate { point [0 0 0, 1 0 0, 1 1 0, 0 1 0] } coordIndex [0 1 2 3 -1] } } }
)";
  }
  scene += R"(Shape { geometry IndexedLineSet { coord Coordinate { point [0 0 1, 1 0 1, 1 1 1] } coordIndex [0 1 2 -1] } }
)";
  writeFile(dir.path() + "/faces.wrl", scene);
  // At debug log level, any empty-attribute warning would show up in the output checked below.
  RunResult r = run(binary() + " build-cache --log-level=debug --config=" + dir.path() + "/c.json --file=faces.wrl");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Import failed")));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Trying to add empty Edge attribute")));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Trying to add empty Face attribute")));
  auto cache = FSCacheObject::Create(dir.path() + "/cache", 2);
  ASSERT_TRUE(cache.ok());
  std::vector<std::filesystem::path> models;
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/cache/models")) {
    if (e.path().extension() == ".model") models.push_back(e.path());
  }
  ASSERT_EQ(models.size(), 1u);
  auto reader = (*cache)->CreateReader({models[0].stem(), kCacheModel});
  auto model = reader->PullModel();
  ASSERT_TRUE(model.ok()) << model.error().message();
  size_t faces = 0, edges = 0;
  for (const std::string& uuid : (*model)->GetRepUuidList()) {
    auto rep = reader->PullRep(uuid);
    ASSERT_TRUE(rep.ok()) << uuid;
    for (const auto& g : (*rep)->Geoms) {
      faces += g.Faces.size();
      edges += g.Edges.size();
    }
  }
  EXPECT_GE(faces, 3u);
  EXPECT_EQ(edges, 1u);
}

// What the kernel says about a file it cannot read reaches the build's log line, and the run
// fails.
TEST(BuildCache, UnreadableFilesFailWithTheKernelsReason) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": ")" + dir.path() +
                                        R"(", "Plugins": [{"LibPath": ")" + realPlugin() +
                                        R"(", "Extensions": ["step", "ply"]}]})");
  struct Case {
    const char* name;
    const char* content;
    const char* reason;
  };
  // A text file named .step, the same text under .ply, and an empty .step file. Each must fail
  // with status 1 and carry the kernel's own reason into the "Import failed" line.
  for (const Case& c : {Case{"notes.step", "Bring the gear drawings on Monday.\n", "The file is not a readable STEP file"},
                        Case{"notes.ply", "Bring the gear drawings on Monday.\n", "Unknown file format"},
                        Case{"empty.step", "", "The file is empty"}}) {
    writeFile(dir.path() + "/" + c.name, c.content);
    RunResult r = run(binary() + " build-cache --config=" + dir.path() + "/c.json --file=" + c.name);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.output, HasSubstr("Import failed")) << c.name;
    EXPECT_THAT(r.output, HasSubstr(c.reason)) << c.name << "\n" << r.output;
  }
}

// Nothing to build is a failure: a file the store does not have, and no --file at all.
TEST(BuildCache, MissingFileIsLoggedAndFails) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": ")" + dir.path() +
                                        R"(", "Plugins": [{"LibPath": ")" + realPlugin() + R"(", "Extensions": ["stp"]}]})");
  // A file missing from the store fails with status 1 and a log naming its Path. Leaving out
  // --file fails too, with output that mentions the option.
  RunResult r = run(binary() + " build-cache --config=" + dir.path() + "/c.json --file=nothing.stp");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("File do not exists"));
  EXPECT_THAT(r.output, HasSubstr("Path=nothing.stp"));
  RunResult none = run(binary() + " build-cache --config=" + dir.path() + "/c.json");
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_THAT(none.output, HasSubstr("--file"));
  // The cache/models directory may exist, but it must hold nothing after these two runs.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cache/models") &&
               !std::filesystem::is_empty(dir.path() + "/cache/models"));
}

// A file the plugin cannot read is reported with its path and the plugin's text, and the run
// fails; a good file succeeds.
TEST(BuildCache, FailedImportIsLoggedAndFails) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": ")" + dir.path() +
                                        R"(", "Plugins": [{"LibPath": ")" + std::string(std::getenv("VYR_BUILD_DIR")) +
                                        R"(/lib/libvyrtestplugin.so", "Extensions": ["tst"]}]})");
  struct Case {
    const char* script;
    const char* error;
  };
  // The file's content is the test plugin's script. "load_error <text>" must surface that text in
  // the log. "load_null" must be reported with the fixed wording for a plugin that gave no error
  // text. "parts 1" in good.tst must import cleanly.
  for (const Case& c : {Case{"load_error no header found\n", "no header found"},
                        Case{"load_null\n", "the plugin gave no error text"}}) {
    writeFile(dir.path() + "/bad.tst", c.script);
    RunResult r = run(binary() + " build-cache --config=" + dir.path() + "/c.json --file=bad.tst");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("Import failed")) << c.script;
    EXPECT_THAT(r.output, HasSubstr("Path=bad.tst"));
    EXPECT_THAT(r.output, HasSubstr(c.error));
  }
  writeFile(dir.path() + "/good.tst", "parts 1\n");
  RunResult fine = run(binary() + " build-cache --config=" + dir.path() + "/c.json --file=good.tst");
  EXPECT_EQ(fine.status, 0);
  EXPECT_THAT(fine.output, ::testing::Not(HasSubstr("Import failed")));
}

TEST(ShowPlugins, TheRealPluginReportsItself) {
  TempDir dir;
  // This config has only a Plugins section; show-plugins loads each listed library and prints its
  // name with the library version.
  writeFile(dir.path() + "/c.json", R"({"Plugins": [{"LibPath": ")" + realPlugin() + R"(", "Extensions": ["stp"]}]})");
  RunResult r = run(binary() + " show-plugins --config=" + dir.path() + "/c.json");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("vyrplugin [ libvyr 1.9.1 ]\n"));
}

// Reads /proc/<pid>/stat, whose third field is the process state. The process counts as gone when
// the file can no longer be read (it was reaped) or its state is Z (zombie).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return !(stat >> p >> comm >> state) || state == "Z";
}

// An import process whose parent is killed ends by itself (polling shortened for the test).
TEST(ImportProcess, EndsAfterItsParentIsKilled) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "Plugins": [{"LibPath": ")" +
                                        std::string(std::getenv("VYR_BUILD_DIR")) +
                                        R"(/lib/libvyrtestplugin.so", "Extensions": ["tst"]}]})");
  const std::string fifo = dir.path() + "/input", pidFile = dir.path() + "/child.pid";
  // The FIFO gives the child a stdin that stays open only while the test holds the write end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The parent: a shell that starts the import process and then waits for it.
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The shell backgrounds the binary with these two variables, writes its pid ($!) to pidFile,
    // and waits. That makes the shell the parent that gets killed, while the binary is the import
    // process under test.
    std::string cmd = "RUNNER_MAIN_INDEX=1 VYR_TEST_PARENT_POLL_MS=100 " + binary() + " run --config=" + dir.path() +
                      "/c.json < " + fifo + " > /dev/null 2> " + dir.path() + "/child.log & echo $! > " + pidFile +
                      "; wait";
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  // Opening a FIFO for writing blocks until a reader opens it, so this also waits for the shell's
  // redirection to start.
  int writer = ::open(fifo.c_str(), O_WRONLY);  // keeps the child's input open throughout
  ASSERT_GE(writer, 0);
  pid_t child = 0;
  // The pid file is polled up to 3000 times at 20 ms, roughly 60 s, until it holds a pid.
  for (int i = 0; i < 3000 && child == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream(pidFile) >> child;
  }
  ASSERT_GT(child, 0);
  // Wait until the child is serving, then kill its parent hard.
  for (int i = 0; i < 3000 && readFile(dir.path() + "/child.log").find("Plugin initialized") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // The test waits up to about 60 s for the child to end, then requires the log line the child
  // writes when it ends because its parent is gone.
  for (int i = 0; i < 3000 && !gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone(child));
  EXPECT_THAT(readFile(dir.path() + "/child.log"), HasSubstr("Process will be finish because parent process in finished"));
  ::close(writer);
}

}  // namespace
}  // namespace vyr
