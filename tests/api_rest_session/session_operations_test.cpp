// The session, workspace, model-tree, info and status operations, called through the operation
// table as the REST frame calls them, over a real service: a real cache directory, and import
// processes (`vyrservice run` children) that load the import plugin for real CAD samples and
// native files, and the scripted test plugin for ".tst" files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "api/rest/operations.h"
#include "common/log.h"
#include "service/service_impl.h"
#include "service/test_util.h"
#include "support/env_guard.h"

namespace vyr::rest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_util::StderrCapture;
using testing_util::TempDir;
using testing_util::WaitFor;
using testing_util::WriteFile;

// Reads the build tree from VYR_BUILD_DIR and yields an empty string when it is unset; SetUp
// builds the binary and plugin paths from it and skips the test when any of them is missing.
std::string buildDir() {
  const char* dir = std::getenv("VYR_BUILD_DIR");
  return dir ? dir : "";
}

const std::string kSamples = "/work/shared/samples";
const std::string kOcctData = "/usr/share/opencascade/data";

// A native model: top assembly > instance > sub-assembly > instance > box. The instances carry
// upper-case GUIDs as their uuids, as files often do.
const std::string kUpperInstance = "AB12CD34-0000-4000-8000-00000000BEEF";
// The leaf instance's GUID. Tests look it up in this exact case and expect its lower-cased text to
// be refused, because node uuids taken from files keep their case.
const std::string kUpperLeaf = "AB12CD34-0000-4000-8000-00000000F00D";
// Items are linked by id: an assembly's "items" lists its children, an instance's "item" names its
// target, and "model" names the top item. The two GUIDs are spliced into the raw string as the
// instances' type-201 "guid" attributes.
std::string nativeTree() {
  return R"({"format": "vyr-native", "version": 1,
  "items": [
    {"id": 1, "kind": "assembly", "items": [2], "attributes": [{"type": 501, "identifier": "TOP", "name": "top"}]},
    {"id": 2, "kind": "instance", "item": 3,
     "attributes": [{"type": 201, "name": "guid", "text": ")" + kUpperInstance + R"("}]},
    {"id": 3, "kind": "assembly", "items": [4], "attributes": [{"type": 501, "identifier": "SUB", "name": "sub"}]},
    {"id": 4, "kind": "instance", "item": 5,
     "attributes": [{"type": 201, "name": "guid", "text": ")" + kUpperLeaf + R"("}]},
    {"id": 5, "kind": "solid", "primitive": {"type": "box", "size": [1, 2, 3]},
     "attributes": [{"type": 501, "identifier": "P", "name": "part"}]}
  ],
  "model": {"items": [1]}})";
}

// Each test gets three fresh temporary directories (cache, config and model store). The service is
// created only when the test calls start(), so a test can change `options` before that.
class RestSessionTest : public ::testing::Test {
 protected:
  // Skips unless the service binary and both plugin libraries exist. Otherwise it fills the store
  // and writes the config that the `vyrservice run` children read: the same cache directory as the
  // service, and one plugin per extension group.
  void SetUp() override {
    const std::string binary = buildDir() + "/bin/vyrservice";
    const std::string importLib = buildDir() + "/lib/libvyrimport.so";
    const std::string testLib = buildDir() + "/lib/libvyrtestplugin.so";
    for (const std::string& need : {binary, importLib, testLib}) {
      if (!fs::exists(need)) GTEST_SKIP() << "not built: " << need;
    }
    fs::create_directories(models.path() + "/step");
    fs::copy_file(kOcctData + "/step/screw.step", models / "step/screw.step");
    fs::copy_file(kSamples + "/step/red_cube_blue_cylinder.step", models / "step/cube.step");
    WriteFile(models / "tree.vyr", nativeTree());
    // A one-minute delay outlasts every wait in these tests, so the cleaning test can rely on this
    // build still running.
    WriteFile(models / "slow.tst", "delay_ms 60000\n");
    WriteFile(work / "import.json", R"({"Cache": {"Directory": ")" + cache.path() + R"("}, "Plugins": [{"LibPath": ")" +
                                        importLib + R"(", "Extensions": ["step", "vyr"]}, {"LibPath": ")" + testLib +
                                        R"(", "Extensions": ["tst"]}]})");
    options.builder.processArgs = {binary, "run", "--config=" + work / "import.json"};
    // Trace level is needed because several tests match trace-level log lines.
    log::setLevel(log::Level::Trace);
  }
  // Runs start() in reverse: the table that was filled from the service is emptied before the
  // fixture drops its service pointer.
  void TearDown() override {
    table.clear();
    service.reset();
    log::setLevel(log::Level::Info);
    tzset();  // a test may have changed TZ for its own scope
  }

  // The extension list is passed to the service as given, and getInfo echoes it verbatim,
  // duplicates included. Each demo entry becomes a workspace with the given uuid and model.
  void start(std::vector<std::string> extensions = {"step", "vyr", "tst"}, std::vector<DemoModelCfg> demos = {}) {
    ServiceConfig cfg;
    cfg.Cache.Directory = cache.path();
    cfg.LocalStoreDir = models.path();
    cfg.CachingMode = "auto";
    cfg.DemoModels = std::move(demos);
    // The model temp directory is the local store, so getInfo lists its path as the single "local"
    // store.
    auto s = CreateService(ctx, cfg, std::move(extensions), options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    service = *s;
    // Fills the table with the group's operations; call() looks each one up by its name.
    addSessionOperations(table, service, {});
  }

  // Builds the smallest call the operations accept: a GET whose target and path are
  // "/v1/test/<op>", which the request log line then shows. An unregistered name fails the EXPECT,
  // and then std::map::at throws out_of_range.
  OperationResult call(const std::string& op, json params = json::object()) {
    OperationCall c;
    c.request = std::make_shared<net::Request>();
    c.request->method = "GET";
    c.request->target = "/v1/test/" + op;
    c.request->path = c.request->target;
    c.params = std::move(params);
    EXPECT_TRUE(table.count(op)) << op;
    return table.at(op)(c);
  }
  // A missing body becomes the string "no body", so a comparison fails with a readable value
  // instead of touching an empty optional.
  json body(const OperationResult& r) { return r.body.value_or(json("no body")); }

  // Yields an empty string when the answer has no "uuid", which makes the callers' size checks
  // fail.
  std::string createWorkspace() {
    auto r = call("CreateWorkspace");
    EXPECT_EQ(r.status, 200);
    return body(r).value("uuid", "");
  }
  WorkspacePtr workspace(const std::string& uuid) { return service->FindWorkspace(uuid); }
  // Appends and waits until the workspace holds `expect` models.
  void append(const std::string& ws, json data, size_t expect) {
    // appendModels answers 200 with no body before any load ends, and the models appear later,
    // hence the WaitFor. `expect` is the total after this append, so it counts earlier models
    // unless cleaning removes them.
    auto r = call("appendModels", {{"uuid", ws}, {"data", std::move(data)}});
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.body);
    ASSERT_TRUE(WaitFor([&] { return workspace(ws)->GetModelsList().size() == expect; }))
        << workspace(ws)->GetModelsList().size();
  }
  // Maps a store URL to its store uuid. For a URL that was never loaded, the test below expects an
  // empty string.
  std::string storeUuid(const std::string& url) { return *service->GetModelUuidMap()->GetUuid(url, true); }
  // Each workspace instance has its own uuid plus the store uuid of its file. This finds the
  // instance by store uuid and returns "" when none matches.
  std::string modelUuidOf(const std::string& ws, const std::string& url) {
    for (const auto& inst : workspace(ws)->GetModelsList()) {
      if (inst->StoreUuid == storeUuid(url)) return inst->Uuid;
    }
    return "";
  }
  // Recovers the URL of each loaded instance through its store uuid. The set ignores order and
  // collapses repeats.
  std::set<std::string> urlsIn(const std::string& ws) {
    std::set<std::string> urls;
    for (const auto& inst : workspace(ws)->GetModelsList()) urls.insert(service->GetModelUuidMap()->GetUrl(inst->StoreUuid));
    return urls;
  }

  // Members are destroyed in reverse order of declaration, so the table and service go before the
  // temporary directories they use.
  TempDir cache, work, models;
  ContextPtr ctx = Context::background();
  ServiceOptions options;
  std::shared_ptr<Service> service;
  OperationTable table;
};

// RFC 3339 with milliseconds and the zone's offset: 2006-01-02T15:04:05.000+02:30, or Z for UTC.
bool isDateTime(const std::string& text, const std::string& offset) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (text.size() != shape.size() + offset.size() || text.substr(shape.size()) != offset) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// The exact count pins the group: adding or removing an operation changes the 12.
TEST_F(RestSessionTest, EveryOperationOfTheGroupIsRegistered) {
  start();
  for (const char* op : {"getNodes", "getNode", "getParent", "getStatus", "getInfo", "getSessionsList", "getUsersList",
                         "getWorkspacesList", "CreateWorkspace", "getWorkspaceInfo", "appendModels", "removeModels"}) {
    EXPECT_TRUE(table.count(op)) << op;
  }
  EXPECT_EQ(table.size(), 12u);
}

TEST_F(RestSessionTest, EmptyServiceListsStatusAndInfo) {
  // "step" is listed twice to show that getInfo reports the extensions exactly as given.
  start({"step", "vyr", "step"});
  StderrCapture log;
  auto sessions = call("getSessionsList");
  EXPECT_EQ(sessions.status, 200);
  // With nothing open, the sessions list uses null for both arrays, while the per-kind lists
  // answer empty arrays.
  EXPECT_EQ(body(sessions), json::parse(R"({"users": null, "workspaces": null})"));
  EXPECT_EQ(body(call("getUsersList")), json::array());
  EXPECT_EQ(body(call("getWorkspacesList")), json::array());

  auto status = call("getStatus");
  EXPECT_EQ(status.status, 200);
  // getStatus signals health by its status alone and has no body.
  EXPECT_FALSE(status.body);

  auto info = call("getInfo");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(body(info), json::parse(R"({"version": "1.9.1", "supported_files": ["step", "vyr", "step"],
                                        "stores": [{"name": "local", "address": ")" + models.path() + R"("}]})"));
  // The request log line carries the method and path from the request that call() built.
  EXPECT_TRUE(log.Contains(R"(msg="Rest API request" Method=GET Path=/v1/test/getInfo)")) << log.Text();
}

TEST_F(RestSessionTest, InfoWithoutExtensionsAnswersNullSupportedFiles) {
  // An empty extension list gives null rather than an empty array, and the local store is still
  // listed.
  start({});
  auto info = body(call("getInfo"));
  ASSERT_TRUE(info.contains("supported_files"));
  EXPECT_TRUE(info["supported_files"].is_null());
  EXPECT_EQ(info["stores"].size(), 1u);
}

// The time as the zone "XYZ-02:30" shows it, computed from UTC by hand.
std::string shiftedUtc(TimePoint t) {
  // Adds 9000 s (2 h 30 min) to the epoch milliseconds, formats the whole seconds as UTC with
  // gmtime_r, then appends the millisecond remainder and the fixed offset. For example,
  // 12:00:00.250 UTC becomes 14:30:00.250+02:30. This does not depend on TZ, so it checks the
  // service's local formatting independently.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() + 9000 * 1000;
  std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d+02:30", static_cast<int>(ms % 1000));
  return buf;
}

TEST_F(RestSessionTest, WorkspacesAndUsersAreListedWithTheirTimes) {
  testing_util::EnvGuard zone("TZ", "XYZ-02:30");  // local time is 2 h 30 min ahead of UTC
  // tzset makes the C library read the new TZ before the service formats any time.
  tzset();
  start();
  const std::string ws = createWorkspace();
  // 36 is the length of a canonical uuid with its four hyphens.
  ASSERT_EQ(ws.size(), 36u);
  // A connection counts as a user. Its 1500 s lifetime makes the created and expired times differ.
  auto conn = service->CreateConnection("c0ffee00-0000-4000-8000-000000000001", 1500s);

  auto sessions = body(call("getSessionsList"));
  // The sessions list carries bare uuids only, while the per-kind lists carry objects.
  EXPECT_EQ(sessions["users"], json::array({conn->UUID()}));
  EXPECT_EQ(sessions["workspaces"], json::array({ws}));

  auto users = body(call("getUsersList"));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["uuid"], conn->UUID());
  EXPECT_EQ(users[0]["times"].size(), 2u);  // `updated` is never filled
  for (const char* key : {"created", "expired"}) {
    EXPECT_TRUE(isDateTime(users[0]["times"][key].get<std::string>(), "+02:30")) << users[0]["times"];
  }

  auto list = body(call("getWorkspacesList"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["uuid"], ws);
  EXPECT_EQ(list[0]["models"], json::array());
  EXPECT_EQ(list[0]["users"], json::array());
  // An ordinary workspace omits "isDemo" entirely; a demo workspace has it set to true.
  EXPECT_FALSE(list[0].contains("isDemo"));
  EXPECT_TRUE(isDateTime(list[0]["times"]["created"].get<std::string>(), "+02:30")) << list[0]["times"];
  // The exact strings are compared, which pins millisecond precision and the local offset for both
  // user and workspace times.
  EXPECT_EQ(users[0]["times"]["created"], shiftedUtc(conn->CreatedAt()));
  EXPECT_EQ(users[0]["times"]["expired"], shiftedUtc(conn->ExpiredAt()));
  EXPECT_EQ(list[0]["times"]["expired"], shiftedUtc(workspace(ws)->ExpiredAt()));
  EXPECT_NE(list[0]["times"]["created"], list[0]["times"]["expired"]);  // 360 s apart

  auto info = call("getWorkspaceInfo", {{"uuid", ws}});
  EXPECT_EQ(info.status, 200);
  // With no models, the detailed info equals the list entry. The two views differ once a model
  // carries an embodiment.
  EXPECT_EQ(body(info), list[0]);
}

TEST_F(RestSessionTest, WorkspaceInfoFindsUpperCaseAndAnswers404ForUnknown) {
  start();
  const std::string ws = createWorkspace();
  std::string upper = ws;
  // The lookup ignores case, and the answer gives back the stored lower-case uuid.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = call("getWorkspaceInfo", {{"uuid", upper}});
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(body(found)["uuid"], ws);

  StderrCapture log;
  auto missing = call("getWorkspaceInfo", {{"uuid", "ABCDEF00-0000-4000-8000-000000000000"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.body);
  // The not-found trace logs the requested uuid lower-cased, under the key Connection.
  EXPECT_TRUE(log.Contains(R"(level=trace msg="Workspace not found." Connection=abcdef00-0000-4000-8000-000000000000)"))
      << log.Text();
}

TEST_F(RestSessionTest, AppendModelsListsAndCleans) {
  start();
  const std::string ws = createWorkspace();
  append(ws, {{"models", {"local://step/screw.step"}}}, 1);
  // Without cleaning the new model joins the others.
  TransformMatrix m = identityTransform();
  // Sets entries 12–14 of the 16-element matrix, leaving the rest as identity. The test then
  // checks that the instance stores it unchanged.
  m[12] = 5, m[13] = 6, m[14] = 7;
  const std::string embodiment = "e0000000-0000-4000-8000-000000000001";  // unknown: the default root stays
  append(ws,
         {{"models_ext", {{{"url", "local://step/cube.step"}, {"embodiment_uuid", embodiment}, {"matrix", m}}}},
          {"withCleaning", false}},
         2);
  // Without cleaning, both URLs are present.
  EXPECT_EQ(urlsIn(ws), (std::set<std::string>{"local://step/screw.step", "local://step/cube.step"}));
  const std::string cube = modelUuidOf(ws, "local://step/cube.step");
  const std::string screw = modelUuidOf(ws, "local://step/screw.step");
  // GetModel returns a base pointer; the cast confirms it is a ModelInstance before its matrix and
  // embodiment are read.
  auto cubeInstance = std::dynamic_pointer_cast<ModelInstance>(workspace(ws)->GetModel(cube));
  ASSERT_TRUE(cubeInstance);
  EXPECT_EQ(cubeInstance->TransformMatrix, m);
  EXPECT_EQ(cubeInstance->EmbodimentUuid, embodiment);

  // The list leaves the embodiment out; the single workspace carries it.
  auto entries = [](const json& models) {
    // Keying by uuid makes the checks independent of the order in which models are listed.
    std::map<std::string, json> byUuid;
    for (const auto& e : models) byUuid[e.value("uuid", "")] = e;
    return byUuid;
  };
  auto listed = entries(body(call("getWorkspacesList"))[0]["models"]);
  EXPECT_EQ(listed[cube], json({{"url", "local://step/cube.step"}, {"uuid", cube}}));
  EXPECT_EQ(listed[screw], json({{"url", "local://step/screw.step"}, {"uuid", screw}}));
  auto detailed = entries(body(call("getWorkspaceInfo", {{"uuid", ws}}))["models"]);
  // The detailed view adds "embodiment_uuid" only for the model that was given one; the screw
  // entry matches its list form.
  EXPECT_EQ(detailed[cube], json({{"url", "local://step/cube.step"}, {"uuid", cube}, {"embodiment_uuid", embodiment}}));
  EXPECT_EQ(detailed[screw], listed[screw]);

  // A third model, again without cleaning, so the cleaning append below has three models to
  // delete.
  append(ws, {{"models", {"local://tree.vyr"}}, {"withCleaning", false}}, 3);

  // Cleaning (the default) empties the workspace first, with one DeleteModels update.
  StderrCapture log;
  // Counting first lets the test look only at the updates this append produces.
  const size_t updatesBefore = workspace(ws)->Updates().size();
  append(ws, {{"models", {"local://step/screw.step"}}}, 1);
  EXPECT_EQ(urlsIn(ws), (std::set<std::string>{"local://step/screw.step"}));
  auto updates = workspace(ws)->Updates();
  // This append adds two updates, and the first is the single DeleteModels carrying all three
  // instance uuids.
  ASSERT_EQ(updates.size(), updatesBefore + 2);
  EXPECT_EQ(updates[updatesBefore].Kind, UpdateKind::DeleteModels);
  EXPECT_EQ(updates[updatesBefore].UUIDs.size(), 3u);
  EXPECT_TRUE(log.Contains(R"(level=trace msg="Clearing workspace." uuid=)" + ws)) << log.Text();
  // Entries given under plain "models" log an empty embodiment.
  EXPECT_TRUE(log.Contains(R"(level=trace msg="Model has added to loading." uuid=)" + ws +
                           R"( path=local://step/screw.step embodiment="")"))
      << log.Text();
}

// Each bad entry is skipped with an error log, while the call still answers 200 and the valid URL
// loads. Four rejections are covered: an unparsable URI, a relative path escaping the store, an
// absolute path outside it, and an unknown store scheme.
TEST_F(RestSessionTest, AppendModelsReportsBadEntriesOnlyInTheLog) {
  start();
  const std::string ws = createWorkspace();
  StderrCapture log;
  append(ws,
         {{"models", {"local:/a", "local://../outside.step", "nowhere://x.step", "local://step/screw.step"}},
          {"models_ext", {{{"url", "local:///etc/passwd"}}}}},
         1);
  EXPECT_EQ(urlsIn(ws), (std::set<std::string>{"local://step/screw.step"}));
  const std::string text = log.Text();
  EXPECT_NE(text.find(R"(level=error msg="Invalidate uri" uuid=)" + ws + " path=local:/a"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(level=error msg="Path to the model is outside the models directory" uuid=)" + ws +
                      " path=local://../outside.step"),
            std::string::npos)
      << text;
  // For the absolute path only the message is matched, not the level.
  EXPECT_NE(text.find(R"(msg="Path to the model is outside the models directory" uuid=)" + ws +
                      " path=local:///etc/passwd"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(level=error msg="Store is not found" uuid=)" + ws + " path=nowhere://x.step"),
            std::string::npos)
      << text;
}

TEST_F(RestSessionTest, UnknownAndDemonstrationWorkspacesAreRefused) {
  const std::string demo = "00000000-0000-4000-8000-00000000d3e0";
  // A demo entry pairs a workspace uuid with a store name and a path inside that store.
  start({"step", "vyr", "tst"}, {{demo, {"local", "step/screw.step"}}});
  // Demo models load asynchronously after start(), so the test waits for the one model.
  ASSERT_TRUE(WaitFor([&] { return workspace(demo)->GetModelsList().size() == 1; }));
  auto info = body(call("getWorkspaceInfo", {{"uuid", demo}}));
  EXPECT_EQ(info["isDemo"], true);
  EXPECT_EQ(info["models"].size(), 1u);

  StderrCapture log;
  const json data = {{"models", {"local://step/cube.step"}}};
  // appendModels refuses a demo workspace with 404 and logs it as read only. removeModels also
  // answers 404, but logs "Workspace not found." at warning level under the key workspace.
  EXPECT_EQ(call("appendModels", {{"uuid", demo}, {"data", data}}).status, 404);
  EXPECT_TRUE(log.Contains(R"(level=error msg="Workspace is read only." uuid=)" + demo)) << log.Text();
  EXPECT_EQ(call("removeModels", {{"uuid", demo}, {"models", {{"models", {"local://step/screw.step"}}}}}).status, 404);
  EXPECT_TRUE(log.Contains(R"(level=warning msg="Workspace not found." workspace=)" + demo)) << log.Text();
  // Neither refused call changed the demo's model.
  EXPECT_EQ(workspace(demo)->GetModelsList().size(), 1u);

  const std::string unknown = "0badbad0-0000-4000-8000-000000000000";
  // An unknown workspace gets the same 404 with no body, logged at error level.
  auto r = call("appendModels", {{"uuid", unknown}, {"data", data}});
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.body);
  EXPECT_TRUE(log.Contains(R"(level=error msg="Workspace not found." uuid=)" + unknown)) << log.Text();
}

TEST_F(RestSessionTest, RemoveModelsDetachesByUrlAndTakesTheUuidAsGiven) {
  start();
  const std::string ws = createWorkspace();
  append(ws, {{"models", {"local://step/screw.step", "local://step/cube.step"}}}, 2);

  std::string upper = ws;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json body = {{"models", {"local://step/cube.step"}}};
  // Unlike getWorkspaceInfo, removeModels takes the uuid as given: the upper-cased uuid of a live
  // workspace answers 404 and removes nothing.
  EXPECT_EQ(call("removeModels", {{"uuid", upper}, {"models", body}}).status, 404);
  EXPECT_EQ(workspace(ws)->GetModelsList().size(), 2u);

  StderrCapture log;
  // The URL list sits nested under params "models" then "models". "cube.step" has no scheme and is
  // skipped with a warning, the loaded cube URL is detached, and a valid but never-loaded URL
  // leaves the answer at 200.
  auto r = call("removeModels", {{"uuid", ws}, {"models", {{"models", {"cube.step", "local://step/cube.step",
                                                                      "local://never-loaded.step"}}}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body);
  EXPECT_EQ(urlsIn(ws), (std::set<std::string>{"local://step/screw.step"}));
  EXPECT_TRUE(log.Contains(R"(level=warning msg="Fail to parsing url" workspace=)" + ws + " model=cube.step"))
      << log.Text();
  // A URL never loaded gets no uuid on the way.
  EXPECT_EQ(storeUuid("local://never-loaded.step"), "");
}


// Shapes the frame's binding refuses before an operation runs; should one get through, the
// operation refuses it the same way and changes nothing.
TEST_F(RestSessionTest, MalformedBodiesAreRefusedWithoutChangingTheWorkspace) {
  start();
  const std::string ws = createWorkspace();
  append(ws, {{"models", {"local://step/screw.step"}}}, 1);
  struct Case {
    const char* what;
    const char* op;
    json params;
    int status;  // as the frame refuses: 400 for a body of the wrong shape, 422 for the rest
  };
  // A matrix needs 16 numbers. One array is a number short, and the other has the right count but
  // holds strings.
  const json matrix15 = std::vector<float>(15, 1.f), textMatrix = std::vector<std::string>(16, "1");
  const std::vector<Case> cases = {
      {"no body", "appendModels", json::object(), 422},
      {"body not an object", "appendModels", {{"data", "local://step/cube.step"}}, 422},
      {"models not an array", "appendModels", {{"data", {{"models", "local://step/cube.step"}}}}, 400},
      {"a model url not a string", "appendModels", {{"data", {{"models", {1}}}}}, 400},
      {"a 15-number matrix", "appendModels",
       {{"data", {{"models_ext", {{{"url", "local://step/cube.step"}, {"matrix", matrix15}}}}}}}, 422},
      {"a matrix of texts", "appendModels",
       {{"data", {{"models_ext", {{{"url", "local://step/cube.step"}, {"matrix", textMatrix}}}}}}}, 400},
      {"withCleaning a text", "appendModels", {{"data", {{"models", json::array()}, {"withCleaning", "yes"}}}}, 400},
      {"remove: no body", "removeModels", json::object(), 422},
      {"remove: models not an array", "removeModels", {{"models", {{"models", "local://step/screw.step"}}}}, 400},
      {"remove: a url not a string", "removeModels", {{"models", {{"models", {json::object()}}}}}, 400},
  };
  // Each case gets the real workspace uuid, so only the body's shape is at fault. The refusal
  // body's "code" repeats the status.
  for (const auto& c : cases) {
    json p = c.params;
    p["uuid"] = ws;
    auto r = call(c.op, p);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(body(r).value("code", 0), c.status) << c.what;
  }
  // After every refusal, the workspace still holds only the screw.
  EXPECT_EQ(urlsIn(ws), (std::set<std::string>{"local://step/screw.step"}));
  const std::string model = modelUuidOf(ws, "local://step/screw.step");
  // A non-numeric limit is refused with 422 by getNodes as well.
  EXPECT_EQ(call("getNodes", {{"X-Session-ID", ws}, {"modelUUID", model}, {"limit", "ten"}}).status, 422);
}

// The previous append's load is still building when an append with cleaning arrives: it is
// stopped, so the workspace ends with the new models only (otherwise the old model would be
// attached after the clearing once its build ends).
TEST_F(RestSessionTest, CleaningAppendStopsTheLoadsOfThePreviousAppend) {
  start();
  const std::string ws = createWorkspace();
  StderrCapture log;
  // The test plugin sleeps a minute inside this build.
  ASSERT_EQ(call("appendModels", {{"uuid", ws}, {"data", {{"models", {"local://slow.tst"}}}}}).status, 200);
  // Waits until the slow file has a store uuid and its model build is registered with the cache
  // editor, so the cleaning append surely arrives while that build runs.
  ASSERT_TRUE(WaitFor([&] {
    const std::string key = storeUuid("local://slow.tst");
    return !key.empty() && service->GetCacheEditor()->GetBuild({key, kCacheModel}) != nullptr;
  }));
  // This append cleans by default, and waits until the workspace holds exactly one model.
  append(ws, {{"models", {"local://step/screw.step"}}}, 1);
  // The stopped load's build runs on (other loads may share it); the load itself has ended.
  ASSERT_TRUE(WaitFor([&] { return log.Count("Finish cache building process") >= 2; }));
  EXPECT_EQ(urlsIn(ws), (std::set<std::string>{"local://step/screw.step"}));
}

TEST_F(RestSessionTest, ModelTreeOfAnExpiredWorkspaceIsRefused) {
  options.timings.workspaceLifetime = 1ns;  // dead at once; found until the next expiry run
  options.timings.expiryPeriod = 1h;
  start();
  const std::string ws = createWorkspace();
  append(ws, {{"models", {"local://step/screw.step"}}}, 1);
  // The workspace is dead but still found, because the expiry run is an hour away.
  ASSERT_TRUE(workspace(ws)->IsDead());
  const std::string model = modelUuidOf(ws, "local://step/screw.step");
  // All three tree operations answer 400 with no body for a dead workspace.
  for (const char* op : {"getNodes", "getNode", "getParent"}) {
    auto r = call(op, {{"X-Session-ID", ws}, {"modelUUID", model}, {"nodeUUID", model}});
    EXPECT_EQ(r.status, 400) << op;
    EXPECT_FALSE(r.body) << op;
  }
}

// Loads the native tree once per test and records the model uuid plus the generated uuids of the
// top and sub assembly nodes. Instance nodes keep their file GUIDs instead.
class RestModelTreeTest : public RestSessionTest {
 protected:
  void SetUp() override {
    RestSessionTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so this check stops the rest
    // from running.
    if (IsSkipped()) return;
    start();
    ws = createWorkspace();
    append(ws, {{"models", {"local://tree.vyr"}}}, 1);
    model = modelUuidOf(ws, "local://tree.vyr");
    auto m = workspace(ws)->GetModel(model);
    // Below the root there is exactly one child, the top assembly's node.
    ASSERT_TRUE(m && m->Root() && m->Root()->Children.size() == 1);
    top = m->Root()->Children[0]->Uuid;
    ASSERT_EQ(top.size(), 36u);
    // The instance is found by its file GUID, and its single child is the sub-assembly's node.
    const Node* instance = m->GetNode(kUpperInstance);
    ASSERT_TRUE(instance && instance->Children.size() == 1);
    sub = instance->Children[0]->Uuid;
  }
  OperationResult tree(const std::string& op, json params) {
    // emplace leaves an existing key alone, so a test can pass its own session or model uuid.
    params.emplace("X-Session-ID", ws);
    params.emplace("modelUUID", model);
    return call(op, std::move(params));
  }

  std::string ws, model, top, sub;
};

TEST_F(RestModelTreeTest, NodesToTheLimitWithTheSelectedAttributes) {
  // The whole tree: root > top > instance > sub > leaf. The root has no uuid and no attributes.
  const json leaf = {{"attrs", {{"UuidInstance", kUpperLeaf}, {"id", "P"}, {"name", "part"}, {"type", "Instance"}}},
                     {"children", json::array()},
                     {"parentUuid", sub},
                     {"uuid", kUpperLeaf}};
  // The sub-assembly's node hangs under the instance node, so its parentUuid is the instance GUID.
  const json subNode = {{"attrs", {{"id", "SUB"}, {"name", "sub"}, {"type", "Assembly"}}},
                        {"children", {leaf}},
                        {"parentUuid", kUpperInstance},
                        {"uuid", sub}};
  auto all = tree("getNodes", {});  // default limit 100
  ASSERT_EQ(all.status, 200);
  const json whole = body(all);
  const json topNode = whole["children"][0];
  EXPECT_EQ(topNode["uuid"], top);
  EXPECT_EQ(topNode["attrs"], json({{"id", "TOP"}, {"name", "top"}, {"type", "Assembly"}}));
  EXPECT_FALSE(topNode.contains("parentUuid"));  // its parent, the root, has no uuid
  EXPECT_EQ(topNode["children"][0]["uuid"], kUpperInstance);
  EXPECT_EQ(topNode["children"][0]["parentUuid"], top);
  EXPECT_EQ(topNode["children"][0]["children"][0], subNode);
  EXPECT_EQ(body(all).size(), 1u) << body(all);  // children only: no uuid, no attributes

  // With limit 1 only the top level comes back, and its node has an empty children array.
  auto one = body(tree("getNodes", {{"limit", 1}}));
  EXPECT_EQ(one, json({{"children", {{{"attrs", topNode["attrs"]}, {"children", json::array()}, {"uuid", top}}}}}));

  // Only the selected attributes; a node that has none of them has no `attrs`.
  auto selected = body(tree("getNodes", {{"attrs", "name;nothere"}}));
  EXPECT_FALSE(selected.contains("attrs"));
  EXPECT_EQ(selected["children"][0]["attrs"], json({{"name", "top"}}));
  auto typeOnly = body(tree("getNodes", {{"attrs", "type"}}));
  // The third level down is the sub-assembly, whose only selected attribute is its type.
  EXPECT_EQ(typeOnly["children"][0]["children"][0]["children"][0]["attrs"], json({{"type", "Assembly"}}));

  // getNode: 0 gives the node alone, a negative limit the whole subtree.
  auto alone = tree("getNode", {{"nodeUUID", sub}, {"limit", 0}});
  EXPECT_EQ(alone.status, 200);
  EXPECT_EQ(body(alone), json({{"attrs", subNode["attrs"]}, {"children", json::array()}, {"parentUuid", kUpperInstance},
                               {"uuid", sub}}));
  // Without a limit the answer here equals the whole subtree, the same as with -1.
  EXPECT_EQ(body(tree("getNode", {{"nodeUUID", sub}, {"limit", -1}})), subNode);
  EXPECT_EQ(body(tree("getNode", {{"nodeUUID", sub}})), subNode);
  // The model's uuid names the root.
  EXPECT_EQ(body(tree("getNode", {{"nodeUUID", model}, {"limit", -1}})), body(all));
}

TEST_F(RestModelTreeTest, ParentsFromTheNearestToTheRoot) {
  // The list runs from the nearest parent outward and leaves out the root. An instance shows its
  // target's name with type "Instance", so neither the model uuid nor the top node has any parents
  // listed.
  auto parents = tree("getParent", {{"nodeUUID", sub}});
  ASSERT_EQ(parents.status, 200);
  EXPECT_EQ(body(parents), json::parse(R"([{"attrs": {"name": "sub"}, "uuid": ")" + kUpperInstance +
                                       R"("}, {"attrs": {"name": "top"}, "uuid": ")" + top + R"("}])"));
  auto typed = body(tree("getParent", {{"nodeUUID", sub}, {"attrs", "type;id"}}));
  EXPECT_EQ(typed[0]["attrs"], json({{"type", "Instance"}, {"id", "SUB"}}));
  EXPECT_EQ(typed.size(), 2u);
  EXPECT_EQ(body(tree("getParent", {{"nodeUUID", model}})), json::array());
  EXPECT_EQ(body(tree("getParent", {{"nodeUUID", top}})), json::array());
}

// Node uuids from files keep their letter case; lookups try the exact text, then lower case.
TEST_F(RestModelTreeTest, UpperCaseNodeUuidsAndSessionHeader) {
  std::string upperWs = ws, upperModel = model;
  for (auto* s : {&upperWs, &upperModel}) {
    for (auto& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Upper-cased session and model uuids are still accepted, and the leaf is found by the exact
  // text of its GUID.
  auto node = call("getNode", {{"X-Session-ID", upperWs}, {"modelUUID", upperModel}, {"nodeUUID", kUpperLeaf}});
  ASSERT_EQ(node.status, 200);
  EXPECT_EQ(body(node)["uuid"], kUpperLeaf);
  EXPECT_EQ(body(node)["attrs"]["name"], "part");

  // The session is given in upper case and the model in lower case, and the mix is accepted.
  auto parents = call("getParent", {{"X-Session-ID", upperWs}, {"modelUUID", model}, {"nodeUUID", kUpperLeaf}});
  ASSERT_EQ(parents.status, 200);
  // The leaf has three parents below the root: the sub node, the instance, and the top.
  ASSERT_EQ(body(parents).size(), 3u);
  EXPECT_EQ(body(parents)[0]["uuid"], sub);
  EXPECT_EQ(body(parents)[1]["uuid"], kUpperInstance);

  // A generated (lower-case) node uuid written in upper case is found too.
  std::string upperSub = sub;
  for (auto& c : upperSub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A generated node uuid is stored in lower case, so the lower-case fallback finds its upper-case
  // spelling.
  EXPECT_EQ(body(tree("getNode", {{"nodeUUID", upperSub}, {"limit", 0}}))["uuid"], sub);
}

TEST_F(RestModelTreeTest, EveryLookupFailureIs400WithoutBody) {
  const std::string unknown = "0badbad0-0000-4000-8000-000000000000";
  struct Case {
    const char* what;
    const char* op;
    json params;
  };
  // A second workspace is created inline for the cross-workspace case. The lower-cased leaf GUID
  // matches neither the exact text nor its lower-case form, since the stored text is upper case.
  const std::vector<Case> cases = {
      {"no session", "getNodes", {{"modelUUID", model}}},
      {"unknown session", "getNodes", {{"X-Session-ID", unknown}, {"modelUUID", model}}},
      {"unknown model", "getNodes", {{"X-Session-ID", ws}, {"modelUUID", unknown}}},
      {"model of another workspace", "getNodes", {{"X-Session-ID", createWorkspace()}, {"modelUUID", model}}},
      {"unknown node", "getNode", {{"X-Session-ID", ws}, {"modelUUID", model}, {"nodeUUID", unknown}}},
      {"lower-cased upper-case node", "getNode", {{"X-Session-ID", ws}, {"modelUUID", model}, {"nodeUUID", "ab12cd34-0000-4000-8000-00000000f00d"}}},
      {"unknown parent node", "getParent", {{"X-Session-ID", ws}, {"modelUUID", model}, {"nodeUUID", unknown}}},
      {"no node", "getParent", {{"X-Session-ID", ws}, {"modelUUID", model}}},
  };
  // Every failed lookup answers 400 with no body, whichever part of the lookup was missing.
  for (const auto& c : cases) {
    auto r = call(c.op, c.params);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_FALSE(r.body) << c.what;
  }
}

}  // namespace
}  // namespace vyr::rest
