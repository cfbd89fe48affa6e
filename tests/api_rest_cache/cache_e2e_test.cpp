// The cache and composed-model operations end to end: the real `vyrservice run` with the import
// plugin (CAD samples, native files) and the scripted test plugin (".tst" files), over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "cache/fscache.h"
#include "common/text.h"
#include "common/uuid.h"
#include "rest_cache_fixture.h"
#include "support/service_process.h"

namespace vyr::rest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::CountFiles;
using testing_util::HttpClient;
using testing_util::HttpResponse;
using testing_util::ReadFile;
using testing_util::RunOptions;
using testing_util::ServiceProcess;
using testing_util::WaitFor;
using testing_util::WriteFile;

// Directories searched for sample files, in this order, by sample(); a relative path found in both
// resolves to the one under kSamples.
const std::string kSamples = "/work/shared/samples";
const std::string kOcctData = "/usr/share/opencascade/data";

// Returns the first existing "<dir>/<rel>" of the two sample directories, or an empty string when
// neither holds the file; callers assert on the empty string so a missing sample fails with its
// name instead of a copy or read error.
std::string sample(const std::string& rel) {
  for (const std::string& dir : {kSamples, kOcctData}) {
    if (fs::exists(dir + "/" + rel)) return dir + "/" + rel;
  }
  return {};
}

// Percent-encoding of a query value.
std::string queryEscape(const std::string& text) {
  // The predicate takes an unsigned char so std::isalnum gets a value in its valid range for every
  // byte, including the UTF-8 bytes of non-Latin names; letters, digits, "-_.~" and "/" are the
  // characters it marks, and "/" is among them so a path's separators stay separators.
  return PercentEncode(text, [](unsigned char c) -> bool {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
  });
}

// One running service with the import plugin and, for ".tst" (or with `scriptedNative` also
// ".vyr"), the scripted test plugin.
class CacheEndToEnd : public ::testing::Test {
 protected:
  // A missing service binary, import plugin or scripted test plugin skips the test instead of
  // failing it; GTEST_SKIP in SetUp keeps the test body from running.
  void SetUp() override {
    for (const std::string& need : {ServiceProcess::binary(), ServiceProcess::importPlugin(), testPlugin()}) {
      if (!fs::exists(need)) GTEST_SKIP() << "not built: " << need;
    }
  }

  // The scripted test plugin is looked for in the build directory's lib folder, next to what
  // ServiceProcess reports as the build directory.
  static std::string testPlugin() { return ServiceProcess::buildDir() + "/lib/libvyrtestplugin.so"; }

  // Must run before any helper below that uses service or http, since both stay null until here;
  // each test calls it first, optionally with scriptedNative.
  void start(bool scriptedNative = false) {
    json native = {"step", "stp", "STEP", "iges", "igs", "stl", "glb", "brep"};
    json scripted = {"tst"};
    (scriptedNative ? scripted : native).push_back("vyr");
    RunOptions o;
    o.config = {{"Plugins",
                 {{{"LibPath", ServiceProcess::importPlugin()}, {"Extensions", native}},
                  {{"LibPath", testPlugin()}, {"Extensions", scripted}}}}};
    service = std::make_unique<ServiceProcess>(o);
    // A service that never becomes ready is a fatal failure carrying the service log, so the cause
    // of a start-up failure is visible.
    ASSERT_TRUE(service->ready()) << service->log();
    http = std::make_unique<HttpClient>(service->restPort());
  }

  std::string models(const std::string& rel) const { return service->modelsDir() + "/" + rel; }
  std::string cache(const std::string& rel) const { return service->cacheDir() + "/" + rel; }
  // Scripts written by these tests name this file after "wait_for"; the gated builds are expected
  // to stay in progress until openGate writes it.
  std::string gate() const { return service->dir() + "/gate"; }
  void openGate() { WriteFile(gate(), "open"); }
  // Copies a sample into the service's models directory under a new relative name, creating parent
  // directories first so names such as "dir/sub/screw.stp" can be placed.
  void copySample(const std::string& rel, const std::string& to) {
    const std::string from = sample(rel);
    ASSERT_FALSE(from.empty()) << "no sample " << rel;
    fs::create_directories(fs::path(models(to)).parent_path());
    fs::copy_file(from, models(to));
  }

  // POST of a JSON body to the model cache operation; the answer is returned as is, so callers
  // check the status and the plain-text uuid themselves.
  HttpResponse cacheModel(const json& data) { return http->postJson("/v1/cache/models/", data); }
  HttpResponse state(const std::string& store, const std::string& path) {
    // Both store and path are escaped as query values, so a path already holding percent signs
    // arrives encoded twice; UploadsKeepTheClientsNames relies on that.
    return http->get("/v1/cache/models/?store=" + queryEscape(store) + "&path=" + queryEscape(path));
  }
  HttpResponse embodiments(const std::string& store, const std::string& path) {
    return http->get("/v1/cache/models/embodiments?store=" + queryEscape(store) + "&path=" + queryEscape(path));
  }
  // Clearing takes the model URL in a JSON body of a DELETE request, not in the query.
  HttpResponse clear(const std::string& url) { return http->deleteJson("/v1/cache/models/", {{"url", url}}); }
  HttpResponse geometryState(const std::string& uuid) { return http->get("/v1/cache/geometry/" + uuid); }
  HttpResponse compose(const json& data) { return http->postJson("/v1/cache/compose-model", data); }

  // Polls the model state until the service answers 200 with status "successed", the spelling the
  // service writes; returns what WaitFor returns for that condition.
  bool waitBuilt(const std::string& store, const std::string& path) {
    return WaitFor([&] {
      auto r = state(store, path);
      return r.status == 200 && r.json().value("status", "") == "successed";
    });
  }
  // The geometry counterpart of waitBuilt, polling by uuid instead of store and path.
  bool waitGeometry(const std::string& uuid) {
    return WaitFor([&] {
      auto r = geometryState(uuid);
      return r.status == 200 && r.json().value("status", "") == "successed";
    });
  }
  // A geometry cache built by the service from a local file.
  std::string buildGeometry(const std::string& localPath) {
    // A 202 answer carries the new geometry uuid as its body; EXPECT rather than ASSERT lets the
    // helper still return that body when a check fails.
    auto r = http->postJson("/v1/cache/geometry", {{"url", "local://" + localPath}});
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(waitGeometry(r.body)) << r.body;
    return r.body;
  }
  // The model file the service wrote, read with the cache reader.
  std::unique_ptr<Model> storedModel(const std::string& uuid) {
    // Opens the service's cache directory directly and reads the model stored under the uuid, so
    // assertions can inspect nodes, boxes and origins without going through REST.
    auto store = FSCacheObject::Create(service->cacheDir(), 2);
    auto model = (*store)->CreateReader({uuid, kCacheModel})->PullModel();
    // On a read error the failure is recorded with the reader's message and nullptr is returned,
    // so callers must check the pointer before use.
    EXPECT_TRUE(model.ok()) << model.error().message();
    return model.ok() ? std::move(*model) : nullptr;
  }

  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<HttpClient> http;
};

TEST_F(CacheEndToEnd, LocalFileLocalDirectoryAndUpload) {
  start();
  copySample("step/screw.step", "step/screw.step");
  copySample("step/red_cube_blue_cylinder.step", "dir/cube.step");
  copySample("step/screw.step", "dir/sub/screw.stp");
  copySample("brep/bottle.brep", "dir/bottle.brep");

  // A single file answers 202 with a plain-text uuid right away; the build runs on after the
  // answer.
  auto file = cacheModel({{"url", "local://step/screw.step"}});
  ASSERT_EQ(file.status, 202);
  EXPECT_EQ(*file.header("content-type"), "text/plain");
  EXPECT_TRUE(LooksLikeUuid(file.body)) << file.body;
  ASSERT_TRUE(waitBuilt("local", "step/screw.step"));
  auto done = state("local", "step/screw.step");
  // The finished state holds exactly these four keys; progress reaches 1 when the build has
  // succeeded.
  EXPECT_EQ(done.json(), (json{{"progress", 1}, {"status", "successed"}, {"url", "local://step/screw.step"},
                               {"uuid", file.body}}));
  // The built model is stored in the cache directory as models/<uuid>.model.
  EXPECT_TRUE(fs::exists(cache("models/" + file.body + ".model")));

  // A directory URL with an extension filter builds each matching file found below it, subfolders
  // included, and answers with an empty body because there is no single uuid.
  auto dir = cacheModel({{"url", "local://dir"}, {"extensions", {"step", "stp"}}});
  ASSERT_EQ(dir.status, 202);
  EXPECT_EQ(dir.body, "");
  EXPECT_TRUE(waitBuilt("local", "dir/cube.step"));
  EXPECT_TRUE(waitBuilt("local", "dir/sub/screw.stp"));
  EXPECT_EQ(state("local", "dir/bottle.brep").status, 404);  // not among the extensions

  // An upload sends the file content base64-encoded in "fileContent"; the incoming store names it
  // by the URL's path.
  auto upload = cacheModel({{"url", "incoming://parts/box.vyr"}, {"fileContent", Base64(NativeModelText(false))}});
  ASSERT_EQ(upload.status, 202) << upload.body;
  EXPECT_TRUE(LooksLikeUuid(upload.body));
  ASSERT_TRUE(waitBuilt("incoming", "parts/box.vyr"));
  // The upload's temporary file must be gone once its build has reported.
  EXPECT_TRUE(WaitFor([&] { return CountFiles(service->uploadDir()) == 0; }));
}

TEST_F(CacheEndToEnd, ProgressFromProcessingToSuccessed) {
  start();
  // The script reports progress 0.3 and then blocks on the gate, holding the build in "processing"
  // so the intermediate state can be read.
  WriteFile(models("gated.tst"), "progress 0.3\nwait_for " + gate() + "\n");
  auto r = cacheModel({{"url", "local://gated.tst"}});
  ASSERT_EQ(r.status, 202);
  // Waits until the state carries a progress value before reading it, so the build has reported
  // its 0.3.
  ASSERT_TRUE(WaitFor([&] { return state("local", "gated.tst").json().contains("progress"); }));
  auto during = state("local", "gated.tst");
  EXPECT_EQ(*during.header("content-type"), "application/json");
  // Progress is held as a float: 0.3f is 0.300000011920928955078125, which the JSON writer prints
  // as 0.30000001192092896, so the exact body is compared.
  EXPECT_EQ(during.body, R"({"progress":0.30000001192092896,"status":"processing","url":"local://gated.tst","uuid":")" +
                             r.body + "\"}\n");
  openGate();
  ASSERT_TRUE(waitBuilt("local", "gated.tst"));
  EXPECT_EQ(state("local", "gated.tst").body,
            R"({"progress":1,"status":"successed","url":"local://gated.tst","uuid":")" + r.body + "\"}\n");
}

// The lines of the log that hold both texts.
std::vector<std::string> linesWith(const std::string& log, const std::string& message, const std::string& field) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(message) != std::string::npos && line.find(field) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A build ends in one line naming its model, however many requests wait for it; the import
// plugin's own lines come back in the service's format, naming the model being built.
TEST_F(CacheEndToEnd, EachBuildEndsInOneLineNamingItsModel) {
  start();
  // The script waits on the gate and then has the plugin crash, so the build ends as failed with
  // the crash as its error.
  WriteFile(models("gated.tst"), "wait_for " + gate() + "\ncrash_after_wait\n");
  auto first = cacheModel({{"url", "local://gated.tst"}});
  auto second = cacheModel({{"url", "local://gated.tst"}});
  ASSERT_EQ(first.status, 202) << first.body;
  // A second request for a URL whose build is running answers with the same uuid instead of
  // starting another build.
  ASSERT_EQ(second.body, first.body);
  ASSERT_TRUE(WaitFor([&] { return state("local", "gated.tst").json().value("status", "") == "processing"; }));
  openGate();
  ASSERT_TRUE(WaitFor([&] { return state("local", "gated.tst").json().value("status", "") == "failed"; }));
  copySample("step/screw.step", "screw.step");
  ASSERT_EQ(cacheModel({{"url", "local://screw.step"}}).status, 202);
  ASSERT_TRUE(waitBuilt("local", "screw.step"));
  // Waits for the screw's finishing line to be in the log before the whole log is read, so the
  // counts below are not read early.
  ASSERT_TRUE(service->waitForLog("URL=local://screw.step Uuid=")) << service->log();

  const std::string log = service->log();
  // One "Cache build finished" line per build, although two requests waited on the gated build.
  const auto failed = linesWith(log, "msg=\"Cache build finished\"", " URL=local://gated.tst ");
  ASSERT_EQ(failed.size(), 1u) << log;
  for (const std::string& field : std::vector<std::string>{"level=warning", "Uuid=" + first.body, "Format=other", "Outcome=failed",
                                   "Seconds=", "Error=\"Plugin process has been crashed\""}) {
    EXPECT_NE(failed[0].find(field), std::string::npos) << field << " in " << failed[0];
  }
  const auto built = linesWith(log, "msg=\"Cache build finished\"", " URL=local://screw.step ");
  ASSERT_EQ(built.size(), 1u) << log;
  for (const std::string& field : {"level=info", "Format=step", "Outcome=success", "Seconds="}) {
    EXPECT_NE(built[0].find(field), std::string::npos) << field << " in " << built[0];
  }
  const size_t triangles = built[0].find("Triangles=");
  ASSERT_NE(triangles, std::string::npos) << built[0];
  // The offset 10 is the length of "Triangles="; std::stoull reads the digits after it and stops
  // at the following blank.
  EXPECT_GT(std::stoull(built[0].substr(triangles + 10)), 0u) << built[0];

  // The plugin reported the import on its standard error; the service relays it, once.
  const auto relayed = linesWith(log, "msg=\"Import plugin\"", " URL=local://screw.step ");
  ASSERT_EQ(relayed.size(), 1u) << log;
  EXPECT_NE(relayed[0].find("time="), std::string::npos) << relayed[0];
  EXPECT_NE(relayed[0].find("screw.step result 0"), std::string::npos) << relayed[0];
  // The plugin's raw JSON line must not appear, only the service's relayed form, and the failure
  // must not be logged under the other message.
  EXPECT_EQ(log.find("{ \"vyrimport\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Cache building failed"), std::string::npos) << log;
}

TEST_F(CacheEndToEnd, EmbodimentsOfAPlainAndANativeVariantModel) {
  start();
  copySample("step/screw.step", "screw.step");
  WriteFile(models("variants.vyr"), NativeModelText());
  for (const char* f : {"screw.step", "variants.vyr"}) {
    ASSERT_EQ(cacheModel({{"url", std::string("local://") + f}}).status, 202);
    ASSERT_TRUE(waitBuilt("local", f)) << f;
  }
  auto plain = embodiments("local", "screw.step");
  // A model with no variants answers 204 with an empty body; an unknown path answers 404.
  EXPECT_EQ(plain.status, 204);
  EXPECT_EQ(plain.body, "");
  auto tree = embodiments("local", "variants.vyr");
  ASSERT_EQ(tree.status, 200) << tree.body;
  json root = tree.json();
  // The native variant model's tree has two children, the second holding a nested child, as
  // NativeModelText writes it.
  ASSERT_EQ(root.at("children").size(), 2u) << tree.body;
  EXPECT_EQ(root["children"][0].value("name", ""), "Long");
  EXPECT_EQ(root["children"][1]["children"][0].value("name", ""), "Short child");
  EXPECT_EQ(embodiments("local", "never.vyr").status, 404);
}

TEST_F(CacheEndToEnd, ClearCacheRemovesModelGeometryAndLinkFiles) {
  start();
  copySample("step/red_cube_blue_cylinder.step", "cube.step");
  auto r = cacheModel({{"url", "local://cube.step"}});
  ASSERT_EQ(r.status, 202);
  ASSERT_TRUE(waitBuilt("local", "cube.step"));
  // Building a model also fills the geometry folder and writes one link file, which the clear must
  // remove.
  ASSERT_FALSE(filesUnder(cache("geometry")).empty());
  ASSERT_EQ(CountFiles(cache("links")), 1u);
  auto cleared = clear("local://cube.step");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "");
  EXPECT_FALSE(fs::exists(cache("models/" + r.body + ".model")));
  EXPECT_TRUE(filesUnder(cache("geometry")).empty());
  EXPECT_EQ(CountFiles(cache("links")), 0u);
  EXPECT_EQ(state("local", "cube.step").status, 404);
  // Clearing a model already cleared answers 404; a DELETE with no body answers 400 with its
  // message as a JSON string and a newline.
  EXPECT_EQ(clear("local://cube.step").status, 404);
  auto bodyless = http->request("DELETE", "/v1/cache/models/");
  EXPECT_EQ(bodyless.status, 400);
  EXPECT_EQ(bodyless.body, "\"model in body is required\"\n");
}

// Two caches of one file share its material uuids: clearing one keeps the other's colours.
TEST_F(CacheEndToEnd, TwoCachesOfOneFileOneClearedTheOtherKeepsItsMaterials) {
  start();
  // Two copies of the same native model under two paths give two caches whose materials use the
  // same uuid, kNativeMaterialUuid.
  WriteFile(models("rev1/box.vyr"), NativeModelText(false));
  WriteFile(models("rev2/box.vyr"), NativeModelText(false));
  for (const char* f : {"rev1/box.vyr", "rev2/box.vyr"}) {
    ASSERT_EQ(cacheModel({{"url", std::string("local://") + f}}).status, 202);
    ASSERT_TRUE(waitBuilt("local", f)) << f;
  }
  const std::string material = cache(std::string("materials/") + kNativeMaterialUuid + ".mat");
  ASSERT_TRUE(fs::exists(material));
  ASSERT_EQ(clear("local://rev1/box.vyr").status, 200);
  // The shared material file outlives the clear of one cache, since the other cache still uses it.
  EXPECT_TRUE(fs::exists(material));
  auto other = state("local", "rev2/box.vyr");
  EXPECT_EQ(other.json().value("status", ""), "successed");
}

TEST_F(CacheEndToEnd, GeometryCacheBuiltReadAndCleared) {
  start();
  copySample("step/screw.step", "screw.step");
  // The client may name the geometry uuid; here it is given as 32 upper-case hex digits without
  // hyphens.
  auto r = http->postJson("/v1/cache/geometry", {{"url", "local://screw.step"}, {"uuid", "0A1B2C3D4E5F40718293A4B5C6D7E8F9"}});
  ASSERT_EQ(r.status, 202);
  // The service answers with the uuid in lower case in 8-4-4-4-12 form.
  EXPECT_EQ(r.body, "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
  ASSERT_TRUE(waitGeometry(r.body));
  // The state lookup accepts the uuid in upper case with hyphens, and a finished geometry state
  // holds only progress and status.
  EXPECT_EQ(geometryState("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9").body, "{\"progress\":1,\"status\":\"successed\"}\n");
  EXPECT_EQ(http->request("DELETE", "/v1/cache/geometry/" + r.body).status, 200);
  EXPECT_EQ(geometryState(r.body).status, 404);
  // A second delete of the same geometry answers 404 and logs that the geometry cache was not
  // found.
  EXPECT_EQ(http->request("DELETE", "/v1/cache/geometry/" + r.body).status, 404);
  EXPECT_NE(service->log().find("Geometry cache not found."), std::string::npos);

  // A geometry can be built from uploaded content alone, with no URL; its temporary file must then
  // be removed.
  auto upload = http->postJson("/v1/cache/geometry", {{"fileContent", Base64(NativeModelText(false))}});
  ASSERT_EQ(upload.status, 202);
  EXPECT_TRUE(waitGeometry(upload.body));
  EXPECT_TRUE(WaitFor([&] { return CountFiles(service->uploadDir()) == 0; }));
}

TEST_F(CacheEndToEnd, ComposedModelWithLocationAndMatrixLoadsIntoAWorkspace) {
  start();
  copySample("step/screw.step", "screw.step");
  WriteFile(models("box.vyr"), NativeModelText(false));
  // Both geometries must be built before composing, since composing a representation still being
  // built is refused (see ComposeRightAfterCacheGeometryNamesTheUuid).
  const std::string screw = buildGeometry("screw.step");
  const std::string box = buildGeometry("box.vyr");
  // The root and both children carry fixed uuids so the served tree and the parent chain can be
  // checked by uuid; one child is placed by location, the other by matrix.
  json root = {{"uuid", "d0000000-0000-4000-8000-000000000001"},
               {"attrs", {{"name", "assembly"}}},
               {"children",
                {{{"uuid", "d0000000-0000-4000-8000-000000000002"},
                  {"attrs", {{"name", "screw"}}},
                  {"location", {{"scale", "1;1;1"}, {"rotation", "0;0;0"}, {"position", "100;0;0"}}},
                  {"representation", screw}},
                 {{"uuid", "d0000000-0000-4000-8000-000000000003"},
                  {"attrs", {{"name", "box"}}},
                  {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 50, 0, 1}},
                  {"representation", box}}}}};
  // Composing answers 200 with the new model uuid as plain text, once the model has been written.
  auto r = compose({{"root", root}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("content-type"), "text/plain");
  const std::string uuid = r.body;
  EXPECT_TRUE(LooksLikeUuid(uuid));

  auto model = storedModel(uuid);
  ASSERT_TRUE(model && model->Root());
  ASSERT_EQ(model->Root()->Children.size(), 2u);
  const Node& boxNode = *model->Root()->Children[1];
  // The box file's model box is (5, 0, 0)-(15, 20, 30); the matrix moves it by 50 along y.
  EXPECT_EQ(boxNode.BoundingBox, (std::vector<float>{5, 50, 0, 15, 70, 30}));
  EXPECT_EQ(boxNode.Origin.at(13), 50);
  // The location position "100;0;0" lands at index 12 of the screw node's origin, the same slot as
  // the matrix's x translation.
  EXPECT_EQ(model->Root()->Children[0]->Origin.at(12), 100);

  // A composed model is reachable in the "uuid" store by its own uuid; it has no embodiments, so
  // that query answers 204.
  EXPECT_EQ(embodiments("uuid", uuid).status, 204);
  EXPECT_EQ(state("uuid", uuid).json().value("status", ""), "successed");

  auto ws = http->postJson("/v1/sessions/workspaces", json::object());
  ASSERT_EQ(ws.status, 200) << ws.body;
  const std::string workspace = ws.json().value("uuid", "");
  ASSERT_FALSE(workspace.empty()) << ws.body;
  auto appended = http->postJson("/v1/sessions/workspaces/" + workspace + "/models", {{"models", {"uuid://" + uuid}}});
  ASSERT_EQ(appended.status, 200) << appended.body;
  ASSERT_TRUE(WaitFor([&] {
    auto nodes = http->get("/v1/models/" + uuid + "/nodes?limit=2", {{"X-Session-ID", workspace}});
    return nodes.status == 200;
  }));
  auto nodes = http->get("/v1/models/" + uuid + "/nodes?limit=2", {{"X-Session-ID", workspace}});
  json tree = nodes.json();
  EXPECT_EQ(tree.value("uuid", ""), "d0000000-0000-4000-8000-000000000001") << nodes.body;
  ASSERT_EQ(tree.at("children").size(), 2u) << nodes.body;
  EXPECT_EQ(tree["children"][0]["attrs"].value("name", ""), "screw");
  // Children carry their parent, so the parent chain of a composed node can be read.
  auto parents = http->get("/v1/models/" + uuid + "/parents/d0000000-0000-4000-8000-000000000003",
                           {{"X-Session-ID", workspace}});
  ASSERT_EQ(parents.status, 200) << parents.body;
  ASSERT_EQ(parents.json().size(), 1u) << parents.body;
  // The box node's parent chain holds exactly one entry, the composed root.
  EXPECT_EQ(parents.json()[0].value("uuid", ""), "d0000000-0000-4000-8000-000000000001");
}

// While an upload's build runs, a second upload to the same path is refused and the first
// keeps its file until its own build reports.
TEST_F(CacheEndToEnd, TwoConcurrentUploadsToOnePath) {
  // With scriptedNative set, ".vyr" goes to the scripted plugin, so the uploaded text is read as a
  // script that blocks the build on the gate.
  start(/*scriptedNative=*/true);
  const std::string script = Base64("wait_for " + gate() + "\n");
  std::vector<std::thread> clients;
  std::mutex mu;
  std::multiset<int> statuses;
  std::vector<std::string> refusals;
  for (int i = 0; i < 2; ++i) {
    // Each thread has its own HttpClient, so the two requests can be in flight at once; the mutex
    // guards the shared status set and refusal list.
    clients.emplace_back([&] {
      HttpClient own(service->restPort());
      auto r = own.postJson("/v1/cache/models/", {{"url", "incoming://shared/part.vyr"}, {"fileContent", script}});
      std::lock_guard lock(mu);
      statuses.insert(r.status);
      if (r.status == 409) refusals.push_back(r.body);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses.count(202), 1u);
  ASSERT_EQ(statuses.count(409), 1u);
  // Exactly one upload is refused with 409 and this text; the other runs its build.
  EXPECT_EQ(refusals[0], "A build of incoming://shared/part.vyr is running; upload it again when it has finished");
  // Only the running build's temporary file is on disk; the refused upload left none.
  EXPECT_EQ(CountFiles(service->uploadDir()), 1u);
  openGate();
  ASSERT_TRUE(waitBuilt("incoming", "shared/part.vyr"));
  EXPECT_TRUE(WaitFor([&] { return CountFiles(service->uploadDir()) == 0; }));
  // Free again once the build has reported.
  EXPECT_EQ(cacheModel({{"url", "incoming://shared/part.vyr"}, {"fileContent", Base64("parts 1\n")}}).status, 202);
}

TEST_F(CacheEndToEnd, ComposeRightAfterCacheGeometryNamesTheUuid) {
  start();
  WriteFile(models("slow.tst"), "wait_for " + gate() + "\n");
  auto g = http->postJson("/v1/cache/geometry", {{"url", "local://slow.tst"}});
  ASSERT_EQ(g.status, 202);
  // The child node holds only a representation, which names a geometry still waiting on the gate.
  json body = {{"root", {{"uuid", NewUuid()}, {"children", {{{"representation", g.body}}}}}}};
  auto early = compose(body);
  // Composing on an unfinished geometry answers 400 naming that uuid, and no model file is
  // written.
  EXPECT_EQ(early.status, 400);
  EXPECT_NE(early.body.find(g.body), std::string::npos) << early.body;
  EXPECT_EQ(CountFiles(cache("models")), 0u);
  openGate();
  ASSERT_TRUE(waitGeometry(g.body));
  // The same body composes once the geometry has been built.
  EXPECT_EQ(compose(body).status, 200);
}

TEST_F(CacheEndToEnd, QuarterTurnedPlacementHasAnOrderedBox) {
  start();
  WriteFile(models("box.vyr"), NativeModelText(false));
  const std::string box = buildGeometry("box.vyr");
  // A rotation of pi/2 radians about z, with no scaling and no move.
  json location = {{"scale", "1;1;1"}, {"rotation", "0;0;1.5707963267948966"}, {"position", "0;0;0"}};
  json root = {{"location", location}, {"representation", box}};
  auto r = compose({{"root", root}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto model = storedModel(r.body);
  ASSERT_TRUE(model && model->Root());
  // (5, 0, 0)-(15, 20, 30) turned about z: x' = -y, y' = x.
  const std::vector<float> want = {-20, 5, 0, 0, 15, 30};
  const auto& got = model->Root()->BoundingBox;
  ASSERT_EQ(got.size(), 6u);
  // Compared within 1e-4, since cos(pi/2) computed in floating point is not exactly 0.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
}

TEST_F(CacheEndToEnd, TwentyThousandLevelComposeIsRefused) {
  start();
  // Written as text: a JSON library's own writer would recurse as deep as the tree.
  std::string body = R"({"root":)";
  // The loops write 19999 nodes with a children array plus the empty leaf: 20000 levels in all.
  for (int i = 1; i < 20000; ++i) body += R"({"children":[)";
  body += "{}";
  for (int i = 1; i < 20000; ++i) body += "]}";
  body += "}";
  auto r = http->request("POST", "/v1/cache/compose-model", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  EXPECT_TRUE(service->running());
  // The models directory need not exist, so only files present in it would fail the check.
  EXPECT_FALSE(fs::exists(cache("models")) && CountFiles(cache("models")) > 0);
  // The monitor still answering shows the service kept serving after the refusal.
  EXPECT_EQ(http->get("/v1/monitor/status").status, 200);
}

// Past 512 levels the operation refuses; past the frame's own nesting limit the parser does.
// Either way nothing is written and the service stays up.
TEST_F(CacheEndToEnd, DeepComposeBodiesBelowTheParserLimit) {
  start();
  // With N levels the JSON nesting is 2N deep (the wrapper, an object and an array per non-leaf
  // level, the leaf): 1026 for 513, 1098 for 549, 1200 for 600.
  for (int levels : {513, 549, 600, 900}) {
    std::string body = R"({"root":)";
    for (int i = 1; i < levels; ++i) body += R"({"children":[)";
    body += "{}";
    for (int i = 1; i < levels; ++i) body += "]}";
    body += "}";
    auto r = http->request("POST", "/v1/cache/compose-model", {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 400) << levels;
    // Only below 550 levels is the operation's own message checked; deeper bodies are refused by
    // the parser with a message of its own.
    if (levels < 550) EXPECT_EQ(r.body, "The model tree is nested deeper than 512 levels") << levels;
  }
  EXPECT_TRUE(service->running());
  EXPECT_FALSE(fs::exists(cache("models")) && CountFiles(cache("models")) > 0);
}

TEST_F(CacheEndToEnd, DottedDirectoryAndMissingFile) {
  start();
  copySample("step/screw.step", "parts/rev.2/screw.step");
  copySample("brep/bottle.brep", "parts/rev.2/bottle.brep");
  // "rev.2" is taken as a directory although its name has a dot, and the filter keeps the brep
  // out.
  auto dir = cacheModel({{"url", "local://parts/rev.2"}, {"extensions", {"step"}}});
  ASSERT_EQ(dir.status, 202);
  EXPECT_EQ(dir.body, "");
  EXPECT_TRUE(waitBuilt("local", "parts/rev.2/screw.step"));
  EXPECT_EQ(state("local", "parts/rev.2/bottle.brep").status, 404);
  auto missing = cacheModel({{"url", "local://parts/rev.3/screw.step"}});
  EXPECT_EQ(missing.status, 400);
  // A file path that does not exist answers 400 with this plain text.
  EXPECT_EQ(missing.body, "Model file is not found");
}

// A path with a NUL byte would open a file of another name (screw.step for screw.step%00.x); a
// name longer than file systems take names nothing. Both are refused with 400 before anything
// is built or linked.
TEST_F(CacheEndToEnd, PathsWithNulOrOverlongNamesAreRefused) {
  start();
  copySample("step/screw.step", "step/screw.step");
  const std::string nul = "Path to the model holds a NUL byte";
  const std::string tooLong = "A name in the path to the model is longer than 255 bytes";
  // 300 bytes exceeds the 255-byte limit named in the refusal text.
  const std::string name300(300, 'a');
  struct Case {
    std::string method, target;
    json body;
    std::string answer;
  } cases[] = {
      {"POST", "/v1/cache/models/", {{"url", "local://step/screw.step%00.x"}}, nul},
      {"POST", "/v1/cache/models/", {{"url", std::string("local://step/screw.step\0.x", 26)}}, nul},
      {"POST", "/v1/cache/models/", {{"url", "local://step/" + name300}}, tooLong},
      {"POST", "/v1/cache/models/", {{"url", "local://" + name300 + "/screw.step"}}, tooLong},
      {"POST", "/v1/cache/models/", {{"url", "incoming://a.step%00.x"}, {"fileContent", Base64("x")}}, nul},
      {"POST", "/v1/cache/models/", {{"url", "incoming://" + name300}, {"fileContent", Base64("x")}}, tooLong},
      {"POST", "/v1/cache/geometry", {{"url", std::string("local://step/screw.step\0.x", 26)}}, nul},
      {"POST", "/v1/cache/geometry", {{"url", "local://step/" + name300}}, tooLong},
      {"GET", "/v1/cache/models/?store=local&path=step/screw.step%2500.x", nullptr, json(nul).dump() + "\n"},
      {"GET", "/v1/cache/models/?store=local&path=" + name300, nullptr, json(tooLong).dump() + "\n"},
      {"DELETE", "/v1/cache/models/", {{"url", "local://step/screw.step%00.x"}}, json(nul).dump() + "\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target.substr(0, 80) + " " + k.body.dump().substr(0, 80));
    testing_util::HeaderList headers;
    // The JSON content type is sent only with a body; cases with a null body send an empty one.
    if (!k.body.is_null()) headers.emplace_back("Content-Type", "application/json");
    HttpResponse r = http->request(k.method, k.target, headers, k.body.is_null() ? "" : k.body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, k.answer);
  }
  // Nothing was built or linked; a name of 255 bytes is still a name.
  EXPECT_EQ(CountFiles(cache("models")), 0u);
  EXPECT_EQ(CountFiles(cache("links")), 0u);
  EXPECT_EQ(CountFiles(service->uploadDir()), 0u);
  // A 255-byte name is accepted as a name and then simply not found, so the limit sits exactly at
  // 255.
  auto fits = cacheModel({{"url", "local://step/" + std::string(255, 'a')}});
  EXPECT_EQ(fits.status, 400);
  EXPECT_EQ(fits.body, "Model file is not found");
  EXPECT_TRUE(service->running());
}

// Bad input to every cache operation: a clear 4xx, never a 500 or a crash, and nothing written
// outside the cache and the upload directory.
TEST_F(CacheEndToEnd, BadInputTable) {
  start();
  WriteFile(models("in.tst"), "parts 1\n");
  const std::string outside = service->dir() + "/outside";
  WriteFile(outside + "/x.tst", "parts 1\n");
  // Lists the service directory's files except the cache, the temporary folder and the log, so
  // writes anywhere else show up in the comparison; rfind(prefix, 0) == 0 is a starts-with test.
  auto snapshot = [&] {
    std::vector<std::string> files;
    for (const auto& f : filesUnder(service->dir())) {
      if (f.rfind("cache/", 0) == 0 || f.rfind("tmp/", 0) == 0 || f == "service.log") continue;
      files.push_back(f);
    }
    return files;
  };
  const auto before = snapshot();
  struct Case {
    std::string method, target, body;
  };
  // Malformed JSON, wrong field types, bad base64, bad percent escapes, bad uuids and bad compose
  // trees, one per entry, for each cache operation.
  std::vector<Case> cases = {
      {"POST", "/v1/cache/models/", "{"},
      {"POST", "/v1/cache/models/", "[]"},
      {"POST", "/v1/cache/models/", R"({"url": 5})"},
      {"POST", "/v1/cache/models/", R"({"url": "local://in.tst", "extensions": "tst"})"},
      {"POST", "/v1/cache/models/", R"({"url": "incoming://a.tst", "fileContent": "not base64!"})"},
      {"POST", "/v1/cache/models/", R"({"url": "incoming://a.tst", "fileContent": "eA="})"},
      {"POST", "/v1/cache/models/", R"({"url": "local://a%zz"})"},
      {"POST", "/v1/cache/models/", R"({"url": "local://in.tst", "fileContent": "eA=="})"},
      {"POST", "/v1/cache/geometry", R"({"uuid": "not-a-uuid", "url": "local://in.tst"})"},
      {"POST", "/v1/cache/geometry", R"({"fileContent": "@@@@"})"},
      {"POST", "/v1/cache/geometry", R"({"url": "local://"})"},
      {"GET", "/v1/cache/models/?store=local", ""},
      {"GET", "/v1/cache/models/?store=local&path=a%25zz", ""},
      {"GET", "/v1/cache/models/embodiments?store=local&path=%25", ""},
      {"GET", "/v1/cache/models/?store=a://b&path=c", ""},
      {"GET", "/v1/cache/geometry/not-a-uuid", ""},
      {"DELETE", "/v1/cache/geometry/not-a-uuid", ""},
      {"DELETE", "/v1/cache/models/", R"({"url": "local://a%zz"})"},
      {"POST", "/v1/cache/compose-model", R"({"root": {"matrix": [1, 2, 3]}})"},
      {"POST", "/v1/cache/compose-model", R"({"root": {"representation": "../../outside/x"}})"},
      {"POST", "/v1/cache/compose-model", R"({"uuid": "../../x", "root": {}})"},
      {"POST", "/v1/cache/compose-model", R"({"root": {"children": "x"}})"},
      {"POST", "/v1/cache/compose-model", ""},
  };
  // Relative climbs, an absolute path outside, a climb after a real file, "..", and "/" are each
  // tried against every store and every operation.
  const std::vector<std::string> paths = {"../outside/x.tst", outside + "/x.tst", "in.tst/../../outside/x.tst", "..",
                                          "/"};
  for (const std::string& p : paths) {
    // Five paths times three stores times six requests add 90 cases to the 23 fixed ones.
    for (const std::string store : {"local", "incoming", "uuid"}) {
      const std::string url = store + "://" + p;
      cases.push_back({"POST", "/v1/cache/models/", json{{"url", url}}.dump()});
      cases.push_back({"POST", "/v1/cache/models/", json{{"url", url}, {"fileContent", Base64("parts 1\n")}}.dump()});
      cases.push_back({"POST", "/v1/cache/geometry", json{{"url", url}}.dump()});
      cases.push_back({"DELETE", "/v1/cache/models/", json{{"url", url}}.dump()});
      cases.push_back({"GET", "/v1/cache/models/?store=" + store + "&path=" + queryEscape(p), ""});
      cases.push_back({"GET", "/v1/cache/models/embodiments?store=" + store + "&path=" + queryEscape(p), ""});
    }
  }
  for (const auto& c : cases) {
    testing_util::HeaderList headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = http->request(c.method, c.target, headers, c.body);
    // Each answer must lie in 400 to 499: a client error, never a server error.
    EXPECT_GE(r.status, 400) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
    EXPECT_LT(r.status, 500) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
  }
  EXPECT_TRUE(service->running());
  // No file appeared or vanished outside the cache, the temporary folder and the log.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(CountFiles(service->uploadDir()), 0u);
  EXPECT_EQ(CountFiles(cache("models")), 0u);
  // No error-level line may be logged for any of these inputs.
  EXPECT_EQ(service->log().find("level=error"), std::string::npos) << service->log();
}

// Uploaded CAD files keep their format: the upload's temporary file keeps the extension the
// client gave, and a file without one is read by its content. Each upload is built, loads into
// a workspace with its placements, and leaves no temporary file behind.
TEST_F(CacheEndToEnd, UploadedCadFilesAreBuiltInTheirOwnFormat) {
  start();
  struct Case {
    std::string url;
    std::string sample;
    size_t placements;
  };
  // Each case pairs an upload URL with a sample and the number of placements its model must hold;
  // the first keeps an upper-case extension, the second has none and is read by content.
  const std::vector<Case> cases = {
      {"incoming://parts/as1.STEP", "step/as1-oc-214.stp", 18},              // upper-case extension
      {"incoming://parts/cube-and-cylinder", "step/red_cube_blue_cylinder.step", 2},  // no extension
      {"incoming://parts/bracket.igs", "iges/occ22470.igs", 1},
      {"incoming://parts/engine.glb", "gltf/2CylinderEngine.glb", 59},  // the leaves OCCT reads
      {"incoming://parts/gear.stl", "stl/gearwheel.bin.stl", 1},
  };
  auto ws = http->postJson("/v1/sessions/workspaces", json::object());
  ASSERT_EQ(ws.status, 200) << ws.body;
  const std::string workspace = ws.json().value("uuid", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string file = sample(c.sample);
    ASSERT_FALSE(file.empty()) << "no sample " << c.sample;
    auto upload = cacheModel({{"url", c.url}, {"fileContent", Base64(ReadFile(file))}});
    ASSERT_EQ(upload.status, 202) << upload.body;
    const std::string uuid = upload.body;
    const std::string path = c.url.substr(std::string("incoming://").size());
    ASSERT_TRUE(waitBuilt("incoming", path)) << state("incoming", path).body << service->log();

    auto model = storedModel(uuid);
    ASSERT_TRUE(model && model->Root());
    size_t placements = 0, nodes = 0;
    // Walks the stored tree, counting every node and summing the representations placed on each.
    std::function<void(const Node&)> count = [&](const Node& n) {
      ++nodes;
      placements += n.RepDataList.size();
      for (const auto& child : n.Children) count(*child);
    };
    count(*model->Root());
    EXPECT_EQ(placements, c.placements);

    auto appended = http->postJson("/v1/sessions/workspaces/" + workspace + "/models", {{"models", {c.url}}});
    ASSERT_EQ(appended.status, 200) << appended.body;
    HttpResponse tree;
    ASSERT_TRUE(WaitFor([&] {
      // Queries the model by the uuid stored in the model itself, with a limit high enough for the
      // largest case.
      tree = http->get("/v1/models/" + model->Uuid + "/nodes?limit=1000", {{"X-Session-ID", workspace}});
      return tree.status == 200;
    })) << tree.status << " " << tree.body;
    size_t served = 0;
    std::function<void(const json&)> walk = [&](const json& n) {
      ++served;
      for (const json& child : n.at("children")) walk(child);
    };
    walk(tree.json());
    // The served tree must hold as many nodes as the stored model.
    EXPECT_EQ(served, nodes);
  }
  EXPECT_TRUE(WaitFor([&] { return CountFiles(service->uploadDir()) == 0; })) << CountFiles(service->uploadDir());
  // No upload, not even the one without extension, may fail for an unknown format.
  EXPECT_EQ(service->log().find("Unknown file format"), std::string::npos);
}

// Uploads keep the names their clients gave, in any script and with "%", "+" and blanks: the
// URL (percent-encoded in the request) names the model, and the import reads the file under
// the client's own file name, so a format that names its part after the file (STL) names it
// so. Nothing of an upload stays on disk once its build has reported.
TEST_F(CacheEndToEnd, UploadsKeepTheClientsNames) {
  start();
  const std::string gear = sample("stl/gearwheel.bin.stl");
  ASSERT_FALSE(gear.empty());
  auto ws = http->postJson("/v1/sessions/workspaces", json::object());
  ASSERT_EQ(ws.status, 200) << ws.body;
  const std::string workspace = ws.json().value("uuid", "");
  struct Case {
    std::string path;  // as the client names it
    std::string part;  // the name of its part
  };
  // A Cyrillic name and a name holding "%", "+" and a blank, each with the part name an STL import
  // is expected to take from the file name.
  const std::vector<Case> cases = {
      {"a1b2c3d4/Корпус насоса.stl", "Корпус насоса"},
      {"e5f6/clamp 50%+1.stl", "clamp 50%+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The path is escaped once inside the URL, so "%" and "+" arrive as themselves after the
    // service decodes it.
    auto upload = cacheModel({{"url", "incoming://" + queryEscape(c.path)}, {"fileContent", Base64(ReadFile(gear))}});
    ASSERT_EQ(upload.status, 202) << upload.body;
    // The status query's path is decoded twice: once as a query value, once more as a path.
    ASSERT_TRUE(waitBuilt("incoming", queryEscape(c.path))) << service->log();
    // The workspace is given the unescaped URL; the loaded model's uuid is found by matching that
    // URL in the workspace's model list.
    const std::string url = "incoming://" + c.path;
    auto appended = http->postJson("/v1/sessions/workspaces/" + workspace + "/models", {{"models", {url}}});
    ASSERT_EQ(appended.status, 200) << appended.body;
    std::string model;
    ASSERT_TRUE(WaitFor([&] {
      auto info = http->get("/v1/sessions/workspaces/" + workspace);
      for (const json& m : info.json().value("models", json::array())) {
        if (m.value("url", "") == url) model = m.value("uuid", "");
      }
      return !model.empty();
    })) << http->get("/v1/sessions/workspaces/" + workspace).body;
    // The nodes query asks for name attributes, which the walk below collects from every node.
    auto tree = http->get("/v1/models/" + model + "/nodes?limit=100&attrs=name", {{"X-Session-ID", workspace}});
    ASSERT_EQ(tree.status, 200) << tree.body;
    std::vector<std::string> names;
    std::function<void(const json&)> walk = [&](const json& n) {
      if (n.contains("attrs") && n["attrs"].contains("name")) names.push_back(n["attrs"]["name"].get<std::string>());
      for (const json& child : n.at("children")) walk(child);
    };
    walk(tree.json());
    EXPECT_NE(std::find(names.begin(), names.end(), c.part), names.end()) << tree.body;
    // No node name may hold "model-", so the part is named after the client's file name only.
    for (const std::string& n : names) EXPECT_EQ(n.find("model-"), std::string::npos) << n;
  }
  // None of the uploads leaves a temporary file once its build has reported.
  EXPECT_TRUE(WaitFor([&] { return CountFiles(service->uploadDir()) == 0; })) << CountFiles(service->uploadDir());
}

}  // namespace
}  // namespace vyr::rest
