// The session, workspace, model-tree, info and status operations over real HTTP: the real
// `vyrservice run` on loopback (ports chosen by the system, read back from its log), its import
// processes loading the real import plugin for CAD samples and native files and the scripted
// test plugin for ".tst" files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "service/test_util.h"
#include "support/service_process.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_util::HeaderList;
using testing_util::HttpClient;
using testing_util::HttpResponse;
using testing_util::RunOptions;
using testing_util::ServiceProcess;
using testing_util::TempDir;
using testing_util::WaitFor;
using testing_util::WriteFile;

const std::string kSamples = "/work/shared/samples";
const std::string kOcctData = "/usr/share/opencascade/data";
const std::string kUpperInstance = "AB12CD34-0000-4000-8000-00000000BEEF";
const std::string kUpperLeaf = "AB12CD34-0000-4000-8000-00000000F00D";
const std::string kDemo = "00000000-0000-4000-8000-00000000d3e0";

// top assembly > instance (upper-case GUID) > sub-assembly > instance (upper-case GUID) of a box.
std::string nativeTree() {
  // Item ids link the tree: item 1 (top) holds instance 2, which points to assembly 3 (sub), which
  // holds instance 4, which points to solid 5. Only the instances carry the guid attributes, so
  // only they get the upper-case uuids the tests look up.
  return R"({"format": "vyr-native", "version": 1,
  "items": [
    {"id": 1, "kind": "assembly", "items": [2], "attributes": [{"type": 501, "identifier": "TOP", "name": "top"}]},
    {"id": 2, "kind": "instance", "item": 3, "attributes": [{"type": 201, "name": "guid", "text": ")" + kUpperInstance + R"("}]},
    {"id": 3, "kind": "assembly", "items": [4], "attributes": [{"type": 501, "identifier": "SUB", "name": "sub"}]},
    {"id": 4, "kind": "instance", "item": 5, "attributes": [{"type": 201, "name": "guid", "text": ")" + kUpperLeaf + R"("}]},
    {"id": 5, "kind": "solid", "primitive": {"type": "box", "size": [1, 2, 3]},
     "attributes": [{"type": 501, "identifier": "P", "name": "part"}]}
  ],
  "model": {"items": [1]}})";
}

// Each test gets a model directory of its own and a fresh `vyrservice run` over it, reached
// through one HTTP client on the REST port.
class SessionHttpTest : public ::testing::Test {
 protected:
  // Skips when the service binary, the import plugin or the test plugin is not built. Otherwise it
  // fills the model directory before the service starts, so that the local store and the demo
  // model find their files.
  void SetUp() override {
    const std::string testLib = ServiceProcess::buildDir() + "/lib/libvyrtestplugin.so";
    for (const std::string& need : {ServiceProcess::binary(), ServiceProcess::importPlugin(), testLib}) {
      if (!fs::exists(need)) GTEST_SKIP() << "not built: " << need;
    }
    // std::filesystem::copy_file does not create parent directories, so "step" must exist first.
    fs::create_directories(modelDir / "step");
    fs::copy_file(kOcctData + "/step/screw.step", modelDir / "step/screw.step");
    fs::copy_file(kSamples + "/step/red_cube_blue_cylinder.step", modelDir / "step/cube.step");
    WriteFile(modelDir / "tree.vyr", nativeTree());
    RunOptions options;
    // The tests match messages in the service log ("Builder has added to the cache editor.", parse
    // failures), so the trace level is asked for.
    options.args = {"--log-level=trace"};
    // "step" and "vyr" go to the import plugin and "tst" to the test plugin; the one demo model
    // makes kDemo a workspace that exists from the start.
    options.config = {
        {"LocalStoreDir", modelDir.path()},
        {"DemoModels", {{{"UUID", kDemo}, {"URL", {{"Store", "local"}, {"Path", "step/screw.step"}}}}}},
        {"Plugins",
         {{{"LibPath", ServiceProcess::importPlugin()}, {"Extensions", {"step", "vyr"}}},
          {{"LibPath", testLib}, {"Extensions", {"tst"}}}}}};
    service = std::make_unique<ServiceProcess>(options);
    // A fatal failure here only returns from SetUp, and the test body still runs; derived fixtures
    // check HasFatalFailure before going on.
    ASSERT_TRUE(service->ready()) << service->log();
    client = std::make_unique<HttpClient>(service->restPort());
  }
  // The client is dropped before the service stops. The stop must return 0, so an unclean exit
  // fails the test.
  void TearDown() override {
    client.reset();
    if (service) EXPECT_EQ(service->stop(), 0);
  }

  // The body, if any, is sent as JSON unless the headers name another type.
  HttpResponse http(const std::string& method, const std::string& path, const std::string& body = "",
                    HeaderList headers = {}) {
    // The match is exact: a header spelled "content-type" would not count, and a second
    // Content-Type would be added.
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
    // An empty body gets no Content-Type, which is how the "no body" cases reach the 422 answer.
    if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
    return client->request(method, path, headers, body);
  }
  // Reads the log as it stands, without waiting; use waitForLog where a line may still be on its
  // way.
  bool logged(const std::string& text) { return service->log().find(text) != std::string::npos; }

  // Returns "" when the answer carries no uuid, after recording a non-fatal failure.
  std::string createWorkspace() {
    HttpResponse r = http("POST", "/v1/sessions/workspaces");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("uuid", "");
  }
  json workspace(const std::string& ws) { return http("GET", "/v1/sessions/workspaces/" + ws).json(); }
  // Model url -> model uuid of the workspace.
  std::map<std::string, std::string> models(const std::string& ws) {
    std::map<std::string, std::string> out;
    const json w = workspace(ws);
    for (const auto& m : w["models"]) out[m.value("url", "")] = m.value("uuid", "");
    return out;
  }
  // The append answers 200 with an empty body before the models load, so the workspace is polled
  // until it holds exactly `expect` models. An ASSERT failure here only returns from this helper.
  void append(const std::string& ws, const json& data, size_t expect) {
    HttpResponse r = http("POST", "/v1/sessions/workspaces/" + ws + "/models", data.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(WaitFor([&] { return models(ws).size() == expect; })) << workspace(ws);
  }
  // The workspace uuid serves as the session: model-tree operations find the model through the
  // X-Session-ID header.
  HttpResponse tree(const std::string& path, const std::string& session) {
    return http("GET", path, "", {{"X-Session-ID", session}});
  }

  TempDir modelDir;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<HttpClient> client;
};

// Casting to unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(SessionHttpTest, StatusInfoAndEmptyLists) {
  HttpResponse status = http("GET", "/v1/monitor/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "");

  HttpResponse info = http("GET", "/v1/service/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.json(), json::parse(R"({"version": "1.9.1", "supported_files": ["step", "vyr", "tst"],
                                       "stores": [{"name": "local", "address": ")" + modelDir.path() + R"("}]})"));
  // The info body ends with a line feed after the JSON.
  EXPECT_EQ(info.body.back(), '\n');

  // Only the demonstration workspace exists; no viewer is connected.
  HttpResponse sessions = http("GET", "/v1/sessions");
  // With no viewer connected, the sessions summary gives "users" as null, while /v1/sessions/users
  // gives an empty array.
  EXPECT_EQ(sessions.json(), json::parse(R"({"users": null, "workspaces": [")" + kDemo + R"("]})"));
  EXPECT_EQ(http("GET", "/v1/sessions/users").json(), json::array());
  auto list = http("GET", "/v1/sessions/workspaces").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["isDemo"], true);
  EXPECT_EQ(list[0]["users"], json::array());
}

TEST_F(SessionHttpTest, WorkspacesFilledListedReadAndEmptied) {
  const std::string ws = createWorkspace();
  ASSERT_EQ(ws.size(), 36u);
  // The same 16-number layout as the native file's matrix, with the translation 10, 20, 30 in
  // entries 12 to 14.
  std::vector<float> m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  const std::string embodiment = "e0000000-0000-4000-8000-000000000001";
  append(ws, {{"models", {"local://step/screw.step"}}}, 1);
  // withCleaning false keeps the screw from the first append, so the workspace ends with 2 models.
  append(ws,
         {{"models_ext", {{{"url", "local://step/cube.step"}, {"embodiment_uuid", embodiment}, {"matrix", m}}}},
          {"withCleaning", false}},
         2);
  auto byUrl = models(ws);
  const std::string screw = byUrl["local://step/screw.step"], cube = byUrl["local://step/cube.step"];
  ASSERT_FALSE(screw.empty());
  ASSERT_FALSE(cube.empty());

  // The list leaves the embodiment out; the workspace itself carries it.
  json listed;
  // The list also holds the demo workspace, so this one is picked out by uuid.
  for (const auto& w : http("GET", "/v1/sessions/workspaces").json()) {
    if (w["uuid"] == ws) listed = w;
  }
  ASSERT_EQ(listed["models"].size(), 2u);
  for (const auto& entry : listed["models"]) EXPECT_FALSE(entry.contains("embodiment_uuid")) << entry;
  const json detailed = workspace(ws);
  for (const auto& entry : detailed["models"]) {
    if (entry["uuid"] == cube) EXPECT_EQ(entry["embodiment_uuid"], embodiment);
    if (entry["uuid"] == screw) EXPECT_FALSE(entry.contains("embodiment_uuid"));
  }
  // Reading a workspace accepts its uuid in upper case and answers with the stored lower-case
  // form.
  EXPECT_EQ(workspace(upper(ws))["uuid"], ws);

  // The screw's tree: a root above the part.
  HttpResponse nodes = tree("/v1/models/" + screw + "/nodes?limit=1&attrs=name", ws);
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  const json root = nodes.json();
  ASSERT_EQ(root["children"].size(), 1u) << root;
  const json part = root["children"][0];
  EXPECT_EQ(part["children"], json::array());
  EXPECT_EQ(part["attrs"].size(), 1u);
  EXPECT_TRUE(part["attrs"].contains("name")) << part;
  const std::string partUuid = part["uuid"];
  // limit=0 is accepted on a single node, while the same value on the node listing is refused with
  // 422 in BadInputIsRefusedWith4xx.
  HttpResponse node = tree("/v1/models/" + screw + "/nodes/" + partUuid + "?limit=0", ws);
  EXPECT_EQ(node.status, 200);
  EXPECT_GT(node.json()["attrs"].size(), 1u) << node.body;  // every attribute without `attrs`
  EXPECT_EQ(tree("/v1/models/" + screw + "/parents/" + partUuid, ws).json(), json::array());  // its parent has no uuid
  // A uuid that names no node (here the model's own) also gets an empty list, not an error.
  EXPECT_EQ(tree("/v1/models/" + screw + "/parents/" + screw, ws).json(), json::array());

  // removeModels takes the uuid as given: upper case is another workspace.
  const std::string removeBody = R"({"models": ["local://step/cube.step", "cube.step"]})";
  // Unlike reading, removing does not fold letter case, so the upper-case uuid names no workspace
  // and gets 404.
  EXPECT_EQ(http("DELETE", "/v1/sessions/workspaces/" + upper(ws) + "/models", removeBody).status, 404);
  HttpResponse removed = http("DELETE", "/v1/sessions/workspaces/" + ws + "/models", removeBody);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(models(ws), (std::map<std::string, std::string>{{"local://step/screw.step", screw}}));
  EXPECT_TRUE(logged(R"(msg="Fail to parsing url" workspace=)" + ws + " model=cube.step"));
  // Once removed, the cube's model uuid belongs to no workspace of this session, so its tree is
  // refused with 400.
  EXPECT_EQ(tree("/v1/models/" + cube + "/nodes", ws).status, 400);

  // Cleaning (the default) leaves only the new models; bad entries are only logged.
  append(ws, {{"models", {"local://tree.vyr", "local:/a", "local://../x.step", "nowhere://x"}}}, 1);
  EXPECT_EQ(models(ws).count("local://tree.vyr"), 1u);
  EXPECT_TRUE(logged(R"(msg="Invalidate uri" uuid=)" + ws + " path=local:/a"));
  EXPECT_TRUE(logged(R"(msg="Path to the model is outside the models directory" uuid=)" + ws));
  EXPECT_TRUE(logged(R"(msg="Store is not found" uuid=)" + ws + " path=nowhere://x"));
}

// Node uuids from files keep their letter case: getNode and getParent find them as written, and
// the session header is matched in any letter case.
TEST_F(SessionHttpTest, UpperCaseNodeUuidsAndSessionHeader) {
  const std::string ws = createWorkspace();
  append(ws, {{"models", {"local://tree.vyr"}}}, 1);
  const std::string model = models(ws)["local://tree.vyr"];
  // The header carries the workspace uuid in upper case and still matches. attrs lists several
  // names split by ';'.
  HttpResponse leaf = tree("/v1/models/" + model + "/nodes/" + kUpperLeaf + "?attrs=name;type", upper(ws));
  ASSERT_EQ(leaf.status, 200) << leaf.body;
  EXPECT_EQ(leaf.json()["uuid"], kUpperLeaf);
  EXPECT_EQ(leaf.json()["attrs"], json({{"name", "part"}, {"type", "Instance"}}));

  HttpResponse parents = tree("/v1/models/" + model + "/parents/" + kUpperLeaf, upper(ws));
  ASSERT_EQ(parents.status, 200) << parents.body;
  const json list = parents.json();
  // Parents come nearest first: the sub-assembly, the instance holding it (the only one with a
  // uuid), then the top assembly.
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["attrs"], json({{"name", "sub"}}));
  EXPECT_EQ(list[1], json({{"attrs", {{"name", "sub"}}}, {"uuid", kUpperInstance}}));
  EXPECT_EQ(list[2]["attrs"], json({{"name", "top"}}));

  // Depth limits over the same tree: root > top > instance > sub > leaf.
  auto depth = [](json node) {
    int d = 0;
    while (!node["children"].empty()) node = node["children"][0], ++d;
    return d;
  };
  EXPECT_EQ(depth(tree("/v1/models/" + model + "/nodes", ws).json()), 4);
  EXPECT_EQ(depth(tree("/v1/models/" + model + "/nodes?limit=2", ws).json()), 2);
  // From the upper instance, the subtree is instance > sub > leaf, depth 2; so limit=-1 cuts
  // nothing here.
  EXPECT_EQ(depth(tree("/v1/models/" + model + "/nodes/" + kUpperInstance + "?limit=-1", ws).json()), 2);
}

// Appends of a model whose build waits at a gate until the test opens it.
class CleaningAppendTest : public SessionHttpTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from it, so the gated file is written
  // only if the service is up.
  void SetUp() override {
    SessionHttpTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The test plugin holds this build until the gate file appears; the gate lies in the model
    // directory, not in the file itself.
    WriteFile(modelDir / "gated.tst", "wait_for " + (modelDir / "gate") + "\n");
  }
  void post(const std::string& ws, const std::string& url) {
    HttpResponse r = http("POST", "/v1/sessions/workspaces/" + ws + "/models", json{{"models", {url}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The second request must come after the first build is queued; waiting for this log line orders
  // the two.
  void waitBuildQueued() {
    ASSERT_TRUE(service->waitForLog(R"(msg="Builder has added to the cache editor." Path=)" + (modelDir / "gated.tst")))
        << service->log();
  }
  void openGate() { WriteFile(modelDir / "gate", "open"); }
  // Waits up to 60 s, long enough for the gated build to finish after the gate opens.
  bool holds(const std::string& ws, const std::string& url) {
    return WaitFor([&] { return models(ws).count(url) == 1; }, std::chrono::seconds(60));
  }
  const std::string gated = "local://gated.tst";
};

// The same append twice while its model builds: the second one's load ends attached.
TEST_F(CleaningAppendTest, RepeatedAppendAttachesTheModelItsBuildEndsWith) {
  const std::string ws = createWorkspace();
  post(ws, gated);
  waitBuildQueued();
  post(ws, gated);
  openGate();
  EXPECT_TRUE(holds(ws, gated)) << workspace(ws);
}

// A cleaning append stops the loads of this workspace's previous append, and only those: another
// workspace waiting on the same build still gets the model, and the stopped load never attaches.
TEST_F(CleaningAppendTest, CleaningStopsOnlyThisWorkspacesLoads) {
  const std::string a = createWorkspace();
  const std::string b = createWorkspace();
  post(a, gated);
  waitBuildQueued();
  post(b, gated);
  // A cleaning append to a, which uses the helper so it waits until a holds just the screw before
  // the gate opens.
  append(a, {{"models", {"local://step/screw.step"}}}, 1);
  openGate();
  EXPECT_TRUE(holds(b, gated)) << workspace(b);
  // The stopped load of gated.tst must not attach to a later, once its build ends.
  auto now = models(a);
  EXPECT_EQ(now.size(), 1u);
  EXPECT_EQ(now.count("local://step/screw.step"), 1u);
}

// Entries that name nothing are skipped with a line in the log, the others load: a cache uuid
// without a cache (never an import of no file), a path with a NUL byte (it would open a file of
// another name) and a name longer than file systems take.
TEST_F(SessionHttpTest, AppendSkipsEntriesThatNameNothing) {
  const std::string ws = createWorkspace();
  const std::string unknown = "0badbad0-0000-4000-8000-0000000000a1";
  // The 300 x's plus ".step" make a 305-byte name, past the 255-byte limit the log line names.
  const std::string longName = "local://step/" + std::string(300, 'x') + ".step";
  json body = {{"models", {"uuid://" + unknown, std::string("local://step/screw.step\0.x", 26), longName,
                           "local://step/cube.step"}}};
  // Only the cube entry is valid, so the append settles at 1 model.
  append(ws, body, 1);
  EXPECT_EQ(models(ws).count("local://step/cube.step"), 1u);
  // The skip of the uuid entry may be logged after the cube has loaded, hence a wait rather than
  // logged().
  ASSERT_TRUE(service->waitForLog("level=warning msg=\"Could not find model\" Uuid=" + unknown)) << service->log();
  EXPECT_TRUE(logged("level=error msg=\"Path to the model holds a NUL byte\""));
  EXPECT_TRUE(logged("level=error msg=\"A name in the path to the model is longer than 255 bytes\""));
  // Only the one file was built.
  const std::string log = service->log();
  size_t builds = 0;
  // Each builder line must name a path under the model directory's step/ folder ("Path=" is 5
  // bytes, skipped by +5), so no build began for the uuid entry or for a path cut at the NUL.
  for (size_t at = log.find("Builder has added to the cache editor."); at != std::string::npos;
       at = log.find("Builder has added to the cache editor.", at + 1)) {
    ++builds;
    EXPECT_EQ(log.compare(log.find("Path=", at) + 5, (modelDir / "step/").size(), modelDir / "step/"), 0)
        << log.substr(at, 200);
  }
  EXPECT_GE(builds, 1u);
  std::error_code ec;
  // No file under a "/links/" folder of the cache may hold a NUL byte, so the NUL path was not
  // stored anywhere.
  for (const auto& f : fs::recursive_directory_iterator(service->cacheDir(), ec)) {
    if (!f.is_regular_file()) continue;
    if (f.path().string().find("/links/") != std::string::npos) {
      EXPECT_EQ(testing_util::ReadFile(f.path()).find('\0'), std::string::npos) << f.path();
    }
  }
}

TEST_F(SessionHttpTest, DemonstrationAndUnknownWorkspaces) {
  // The demo model loads in the background after start, so the test waits for it first.
  ASSERT_TRUE(WaitFor([&] { return models(kDemo).size() == 1; }));
  const std::string body = R"({"models": ["local://step/cube.step"]})";
  // The demo workspace is read only: appends get 404 with an empty body, and the reason is logged.
  HttpResponse appended = http("POST", "/v1/sessions/workspaces/" + kDemo + "/models", body);
  EXPECT_EQ(appended.status, 404);
  EXPECT_EQ(appended.body, "");
  EXPECT_TRUE(logged(R"(level=error msg="Workspace is read only." uuid=)" + kDemo));
  EXPECT_EQ(http("DELETE", "/v1/sessions/workspaces/" + kDemo + "/models", body).status, 404);
  EXPECT_EQ(models(kDemo).size(), 1u);

  // A well-formed uuid that names no workspace gets 404, while a malformed one gets 422 (see
  // BadInputIsRefusedWith4xx).
  const std::string unknown = "0badbad0-0000-4000-8000-000000000000";
  EXPECT_EQ(http("GET", "/v1/sessions/workspaces/" + unknown).status, 404);
  EXPECT_EQ(http("POST", "/v1/sessions/workspaces/" + unknown + "/models", body).status, 404);
  EXPECT_EQ(http("DELETE", "/v1/sessions/workspaces/" + unknown + "/models", body).status, 404);
}

// Bad requests: each a clear 4xx with the documented body, never a 500, and nothing changes.
TEST_F(SessionHttpTest, BadInputIsRefusedWith4xx) {
  const std::string ws = createWorkspace();
  append(ws, {{"models", {"local://step/screw.step"}}}, 1);
  const std::string model = models(ws)["local://step/screw.step"];
  const std::string wsModels = "/v1/sessions/workspaces/" + ws + "/models";
  struct Case {
    const char* what;
    std::string method, path, body;
    HeaderList headers;
    int status;
    bool errorBody;  // the frame's {"code", "message"}; 400 for bodies of the wrong shape, 422 for the rest
  };
  // The rule the cases follow: a body of the wrong JSON shape gets 400, missing or invalid values
  // get 422, and a valid request that names no user, model or node gets 400 with an empty body.
  const std::vector<Case> cases = {
      {"append: malformed JSON", "POST", wsModels, R"({"models": [)", {}, 400, true},
      {"append: no body", "POST", wsModels, "", {}, 422, true},
      {"append: models not an array", "POST", wsModels, R"({"models": "local://step/cube.step"})", {}, 400, true},
      {"append: models of numbers", "POST", wsModels, R"({"models": [1]})", {}, 400, true},
      {"append: withCleaning a text", "POST", wsModels, R"({"withCleaning": "yes"})", {}, 400, true},
      {"append: 15-number matrix", "POST", wsModels,
       R"({"models_ext": [{"url": "local://step/cube.step", "matrix": [1,0,0,0,0,1,0,0,0,0,1,0,0,0,0]}]})", {}, 422, true},
      {"append: bad embodiment uuid", "POST", wsModels,
       R"({"models_ext": [{"url": "local://step/cube.step", "embodiment_uuid": "nope"}]})", {}, 422, true},
      {"append: bad workspace uuid", "POST", "/v1/sessions/workspaces/not-a-uuid/models", R"({"models": []})", {}, 422, true},
      {"append: text body", "POST", wsModels, "local://step/cube.step", {{"Content-Type", "text/plain"}}, 415, true},
      {"remove: no body", "DELETE", wsModels, "", {}, 422, true},
      {"remove: models of numbers", "DELETE", wsModels, R"({"models": [1, 2]})", {}, 400, true},
      {"workspace info: bad uuid", "GET", "/v1/sessions/workspaces/xyz", "", {}, 422, true},
      {"nodes: no session", "GET", "/v1/models/" + model + "/nodes", "", {}, 422, true},
      {"nodes: session not a uuid", "GET", "/v1/models/" + model + "/nodes", "", {{"X-Session-ID", "ws"}}, 422, true},
      {"nodes: limit 0", "GET", "/v1/models/" + model + "/nodes?limit=0", "", {{"X-Session-ID", ws}}, 422, true},
      {"nodes: limit a text", "GET", "/v1/models/" + model + "/nodes?limit=ten", "", {{"X-Session-ID", ws}}, 422, true},
      {"nodes: model not a uuid", "GET", "/v1/models/abc/nodes", "", {{"X-Session-ID", ws}}, 422, true},
      {"nodes: session of a user, not a workspace", "GET", "/v1/models/" + model + "/nodes", "",
       {{"X-Session-ID", "0badbad0-0000-4000-8000-000000000000"}}, 400, false},
      {"nodes: model of no workspace", "GET", "/v1/models/0badbad0-0000-4000-8000-000000000000/nodes", "",
       {{"X-Session-ID", ws}}, 400, false},
      {"node: unknown node", "GET", "/v1/models/" + model + "/nodes/0badbad0-0000-4000-8000-000000000000", "",
       {{"X-Session-ID", ws}}, 400, false},
      {"parents: no session", "GET", "/v1/models/" + model + "/parents/" + model, "", {}, 422, true},
      {"workspaces: PUT", "PUT", "/v1/sessions/workspaces", "", {}, 405, true},
  };
  for (const auto& c : cases) {
    HttpResponse r = http(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.errorBody) {
      const json e = r.json();
      EXPECT_TRUE(e.is_object() && e.value("code", 0) == c.status && e.contains("message")) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, "") << c.what;
    }
  }
  // None of the refused requests changed the workspace: it still holds just the screw.
  EXPECT_EQ(models(ws).size(), 1u);
  // An error line whose message starts with "GET" is read as an internal failure of a request, so
  // none may appear.
  EXPECT_FALSE(logged("level=error msg=\"GET")) << "no internal error";
}

}  // namespace
}  // namespace vyr
