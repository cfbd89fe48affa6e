// Composed models through the operation table over a real service core: trees of placements of
// geometry caches become models in the cache, readable by the cache reader and loadable into a
// workspace.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/uuid.h"
#include "rest_cache_fixture.h"

namespace vyr::rest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::CountFiles;
using testing_util::StderrCapture;
using testing_util::WaitFor;
using testing_util::WriteFile;

// The box sentinel {kM, kM, kM, -kM, -kM, -kM} puts each minimum at the largest float and each
// maximum at the smallest, so taking its union with any real box leaves that box unchanged.
constexpr float kM = std::numeric_limits<float>::max();

// Runs a real service core. Geometry is written straight into the cache, the compose operation is
// called, and the stored model is read back through the cached store.
class ComposeOperations : public RestCacheFixture {
 protected:
  // A geometry cache written straight into the cache, with the given bounding box.
  std::string geometry(std::vector<float> box) {
    Representation rep;
    rep.Uuid = NewUuid();
    rep.BoundingBox = std::move(box);
    // A falsy PushRep result counts as success. If the push fails, the uuid is still returned, so
    // any later compose names a geometry that is not there.
    EXPECT_FALSE(service->GetCacheEditor()->CreateWriter({})->PushRep(rep));
    return rep.Uuid;
  }

  // The operation reads its model description from the "data" parameter, so every body is wrapped
  // there.
  OperationResult compose(json data) { return call("cacheComposeModel", {{"data", std::move(data)}}); }

  // Returns nullptr when the model cannot be pulled, so callers check the pointer before using it.
  std::unique_ptr<Model> stored(const std::string& uuid) {
    auto model = service->GetCachedStore()->CreateReader({uuid, kCacheModel})->PullModel();
    EXPECT_TRUE(model.ok()) << model.error().message();
    return model.ok() ? std::move(*model) : nullptr;
  }
};

// ASSERT_EQ inside this helper returns only from the helper, and the calling test goes on.
// Elements are compared to within 1e-5.
void expectBox(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), 6u) << what;
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " element " << i;
}

TEST_F(ComposeOperations, LocationAndMatrixPlacementsAccumulate) {
  start();
  const std::string g = geometry({0, 0, 0, 1, 2, 3});
  // An uppercase model uuid is accepted, but it is stored and returned in lowercase, as the root
  // node's uuid is.
  const std::string modelUuid = "7A1B2C3D-0000-4000-8000-00000000ABCD";
  json root = {{"uuid", "AA000000-0000-4000-8000-000000000001"},
               {"attrs", {{"name", "frame"}}},
               {"location", {{"scale", "2;2;2"}, {"rotation", "0;0;0"}, {"position", "1;2;3"}}},
               {"visibility", true},
               {"children",
                {{{"uuid", "aa000000-0000-4000-8000-000000000002"},
                  {"attrs", {{"name", "moved"}}},
                  {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1}},
                  {"representation", g}},
                 {{"uuid", "aa000000-0000-4000-8000-000000000003"}, {"representation", g}},
                 {{"uuid", "aa000000-0000-4000-8000-000000000004"}}}}};
  auto r = compose({{"uuid", modelUuid}, {"root", root}});
  ASSERT_EQ(r.status, 200) << *r.body;
  const std::string uuid = LowerAscii(modelUuid);
  EXPECT_EQ(*r.body, uuid);

  auto model = stored(uuid);
  ASSERT_TRUE(model && model->Root());
  const Node& top = *model->Root();
  EXPECT_EQ(model->Uuid, uuid);
  EXPECT_EQ(top.Uuid, "aa000000-0000-4000-8000-000000000001");
  EXPECT_EQ(top.GetAttributeValue("name"), "frame");
  EXPECT_TRUE(top.Origin.empty());  // no representation of its own
  EXPECT_TRUE(top.RepDataList.empty());
  ASSERT_EQ(top.Children.size(), 3u);
  const Node& moved = *top.Children[0];
  const Node& plain = *top.Children[1];
  const Node& bare = *top.Children[2];
  EXPECT_EQ(moved.ParentUuid, top.Uuid);
  // moved: its translation, then the frame's scale and position: p -> (p + 10x) * 2 + (1, 2, 3).
  expectBox(moved.BoundingBox, {21, 2, 3, 23, 6, 9}, "moved");
  // The matrices are 16 floats with the translation in elements 12 to 14. Here 2*10+1 = 21, and
  // the y and z offsets stay 2 and 3.
  EXPECT_EQ(moved.Origin, (std::vector<float>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 21, 2, 3, 1}));
  ASSERT_EQ(moved.RepDataList.size(), 1u);
  EXPECT_EQ(moved.RepDataList[0].RepUuid, g);
  // The placement's own transform stays identity, while its box (next line) is already in the
  // model's frame.
  EXPECT_EQ(moved.RepDataList[0].TransformData.Origin, (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  expectBox(moved.RepDataList[0].TransformData.BoundingBox, {21, 2, 3, 23, 6, 9}, "placement");
  // plain: the frame's matrix alone.
  EXPECT_EQ(plain.Origin, (std::vector<float>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1}));
  expectBox(plain.BoundingBox, {1, 2, 3, 3, 6, 9}, "plain");
  // bare: nothing to show, an empty box that adds nothing to the frame's.
  EXPECT_EQ(bare.BoundingBox, (std::vector<float>{kM, kM, kM, -kM, -kM, -kM}));
  EXPECT_TRUE(bare.Origin.empty());
  // The union of moved (21,2,3)-(23,6,9), plain (1,2,3)-(3,6,9) and the empty sentinel is
  // (1,2,3)-(23,6,9).
  expectBox(top.BoundingBox, {1, 2, 3, 23, 6, 9}, "frame");

  // A model like an imported one: its cache reads "successed", it has no embodiments, and it
  // loads into a workspace through the uuid store.
  auto state = call("getCache", {{"store", "uuid"}, {"path", uuid}}, "GET");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.body->at("status"), "successed");
  // A 204 means the composed model has no embodiments to list.
  EXPECT_EQ(call("getEmbodiments", {{"store", "uuid"}, {"path", uuid}}, "GET").status, 204);
  auto ws = service->OpenWorkspace();
  ModelLoadEntry entry;
  entry.Url = {"uuid", uuid};
  // A falsy result means the load was accepted. The model then arrives in the workspace
  // asynchronously, hence the wait.
  ASSERT_FALSE(service->LoadModels(ws->UUID(), entry));
  ASSERT_TRUE(WaitFor([&] { return ws->GetModelsList().size() == 1; }));
  auto instance = ws->GetModelsList()[0];
  EXPECT_EQ(instance->Uuid, uuid);
  EXPECT_TRUE(instance->CheckGeometry(g));
}

// Each case checks that rotation and negative scale still yield a box whose minimum is below its
// maximum, on both the node and its placement.
TEST_F(ComposeOperations, RotatedAndMirroredBoxesKeepMinimumBelowMaximum) {
  start();
  const std::string g = geometry({0, 0, 0, 1, 2, 3});
  struct Case {
    json location;
    std::vector<float> box;
  } cases[] = {
      // A quarter turn about z takes (x, y) to (-y, x).
      {{{"scale", "1;1;1"}, {"rotation", "0;0;1.5707963267948966"}, {"position", "0;0;0"}}, {-2, 0, 0, 0, 1, 3}},
      {{{"scale", "-1;1;1"}, {"rotation", "0;0;0"}, {"position", "0;0;0"}}, {-1, 0, 0, 0, 2, 3}},
      {{{"scale", "1;1;1"}, {"rotation", "3.141592653589793;0;0"}, {"position", "0;0;10"}}, {0, -2, 7, 1, 0, 10}},
  };
  for (const auto& c : cases) {
    // No model uuid is given, so the service generates one and returns it as a JSON string.
    auto r = compose({{"root", {{"uuid", NewUuid()}, {"location", c.location}, {"representation", g}}}});
    ASSERT_EQ(r.status, 200) << c.location;
    auto model = stored(r.body->get<std::string>());
    ASSERT_TRUE(model && model->Root());
    expectBox(model->Root()->BoundingBox, c.box, c.location.dump());
    expectBox(model->Root()->RepDataList.at(0).TransformData.BoundingBox, c.box, c.location.dump());
  }
}

// A part that cannot be placed fails the whole model, from any depth, and nothing is stored:
// a model stored without it would stay so.
TEST_F(ComposeOperations, MissingOrUnreadableGeometryIsRefusedFromAnyDepth) {
  start();
  const std::string good = geometry({0, 0, 0, 1, 1, 1});
  const std::string missing = NewUuid();
  const std::string corrupt = geometry({0, 0, 0, 1, 1, 1});
  // Overwrite its metadata with bytes that are no record.
  std::string metaPath;
  // filesUnder yields paths relative to the geometry folder, which is why "geometry/" is put back
  // in front.
  for (const auto& f : filesUnder(cache / "geometry")) {
    if (f.find(corrupt + ".geommeta") != std::string::npos) metaPath = cache / ("geometry/" + f);
  }
  ASSERT_FALSE(metaPath.empty());
  WriteFile(metaPath, "not a record");
  // The good geometry at the root shows that one bad reference two levels down is enough to refuse
  // the whole model.
  auto nested = [&](const std::string& rep) {
    return json{{"root",
                 {{"uuid", NewUuid()},
                  {"representation", good},
                  {"children", {{{"uuid", NewUuid()}, {"children", {{{"uuid", NewUuid()}, {"representation", rep}}}}}}}}}};
  };
  auto r = compose(nested(missing));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(*r.body, "Geom with uuid " + missing + " does not exist");
  auto bad = compose(nested(corrupt));
  EXPECT_EQ(bad.status, 400);
  // rfind at position 0 checks only the prefix, because the reader's error text after the colon is
  // not fixed.
  EXPECT_EQ(bad.body->get<std::string>().rfind("Geom with uuid " + corrupt + " cannot be read: ", 0), 0u) << *bad.body;
  EXPECT_EQ(CountFiles(cache / "models"), 0u);
  // A geometry whose ".geom" file went away while its metadata stayed.
  const std::string half = geometry({0, 0, 0, 1, 1, 1});
  // A falsy result is success. Afterwards the geometry is reported exactly like one never written.
  ASSERT_FALSE(service->GetCachedStore()->ClearCachedObject({half, kCacheGeometry}));
  auto gone = compose(nested(half));
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(*gone.body, "Geom with uuid " + half + " does not exist");
  EXPECT_EQ(CountFiles(cache / "models"), 0u);
}

TEST_F(ComposeOperations, ComposeRightAfterCacheGeometryNamesTheGeometry) {
  start();
  // The test plugin holds this import until openGate, so the geometry exists only as a build in
  // progress.
  WriteFile(models / "slow.tst", "wait_for " + gate() + "\n");
  auto started = call("cacheGeometry", {{"body", {{"url", "local://slow.tst"}}}});
  ASSERT_EQ(started.status, 202);
  const std::string g = started.body->get<std::string>();
  json body = {{"root", {{"uuid", NewUuid()}, {"representation", g}}}};
  auto early = compose(body);
  EXPECT_EQ(early.status, 400);
  // The refusal must name the unfinished geometry's uuid.
  EXPECT_NE(early.body->get<std::string>().find(g), std::string::npos) << *early.body;
  EXPECT_EQ(CountFiles(cache / "models"), 0u);
  openGate();
  ASSERT_TRUE(WaitFor([&] {
    auto s = call("getGeometry", {{"geometryUUID", g}}, "GET");
    return s.status == 200 && s.body->at("status") == "successed";
  }));
  // The same body, with the same node uuid, is accepted once the build has succeeded, because the
  // refused attempt stored nothing.
  auto later = compose(body);
  EXPECT_EQ(later.status, 200) << *later.body;
}

// update overwrites keys that node already has with those from extra.
json with(json node, const json& extra) {
  node.update(extra);
  return node;
}

// Only the innermost node has a uuid, and each wrapper holds one child. For example, chain(3) is
// {children:[{children:[{uuid}]}]}, which is three nodes deep. A levels value of 1 or less gives a
// single node.
json chain(int levels) {
  json node = {{"uuid", NewUuid()}};
  for (int i = 1; i < levels; ++i) node = json{{"children", json::array({std::move(node)})}};
  return node;
}

TEST_F(ComposeOperations, DeepTreesAreRefusedBeforeAnythingIsWritten) {
  start();
  // Both the first depth past the limit and a far deeper tree get the same message.
  for (int levels : {kMaxComposeDepth + 1, 20000}) {
    auto r = compose({{"root", chain(levels)}});
    EXPECT_EQ(r.status, 400) << levels;
    EXPECT_EQ(*r.body, "The model tree is nested deeper than 512 levels");
  }
  EXPECT_EQ(CountFiles(cache / "models"), 0u);
  // The deepest tree taken is stored and reads back.
  auto r = compose({{"root", chain(kMaxComposeDepth)}});
  ASSERT_EQ(r.status, 200) << *r.body;
  auto model = stored(r.body->get<std::string>());
  ASSERT_TRUE(model && model->Root());
  int depth = 0;
  // Counts nodes down the chain of first children, which for chain() is the only path.
  for (const Node* n = model->Root(); n; n = n->Children.empty() ? nullptr : n->Children[0].get()) ++depth;
  EXPECT_EQ(depth, kMaxComposeDepth);
}

TEST_F(ComposeOperations, FaultyNodes) {
  start();
  const std::string g = geometry({0, 0, 0, 1, 1, 1});
  // A node with both location and matrix is refused, and the refusal names that node's uuid in
  // lowercase.
  const json both = {{"location", {{"scale", "1;1;1"}, {"rotation", "0;0;0"}, {"position", "0;0;0"}}},
                     {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}};
  // A nullptr leaves that key out, and a missing key is reported with an empty value ''.
  auto loc = [](const char* scale, const char* rotation, const char* position) {
    json l = json::object();
    if (scale) l["scale"] = scale;
    if (rotation) l["rotation"] = rotation;
    if (position) l["position"] = position;
    return json{{"location", l}};
  };
  struct Case {
    json root;
    std::string text;
  } cases[] = {
      {with(both, {{"uuid", "BB000000-0000-4000-8000-000000000001"}}),
       "Matrix/Location are mutually exclusive, node bb000000-0000-4000-8000-000000000001"},
      {loc("1;1", "0;0;0", "0;0;0"), "Error in 'location/scale', value '1;1' : must be 3 value"},
      {loc(nullptr, "0;0;0", "0;0;0"), "Error in 'location/scale', value '' : must be 3 value"},
      {loc("1;1;1", "0;0", "0;0;0"), "Error in 'location/rotation', value '0;0' : must be 3 value"},
      {loc("1;1;1", "0;0;0", "1;2;3;4"), "Error in 'location/position', value '1;2;3;4' : must be 3 value"},
      {loc("a;1;1", "0;0;0", "0;0;0"), "Error in 'location/scale', value 'a;1;1' : parsing \"a\": invalid syntax"},
      {loc("1;1;1", "0; 0;0", "0;0;0"), "Error in 'location/rotation', value '0; 0;0' : parsing \" 0\": invalid syntax"},
      {loc("1;1;1", "0;0;0", "1e999;0;0"), "Error in 'location/position', value '1e999;0;0' : parsing \"1e999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = compose({{"root", c.root}});
    EXPECT_EQ(r.status, 400) << c.root;
    EXPECT_EQ(*r.body, c.text) << c.root;
  }
  EXPECT_EQ(CountFiles(cache / "models"), 0u);

  // The same faults below the root only drop that node and its subtree, with a warning naming
  // the parent.
  StderrCapture log;
  // The faulty node has a child of its own, which is dropped along with it. The sibling "sound"
  // must survive.
  json faulty = with(both, {{"representation", g}, {"children", {{{"representation", g}}}}});
  json sound = {{"uuid", "cc000000-0000-4000-8000-000000000002"}, {"representation", g}};
  json parent = {{"uuid", "cc000000-0000-4000-8000-000000000001"}, {"children", json::array({faulty, sound})}};
  auto r = compose({{"root", parent}});
  ASSERT_EQ(r.status, 200) << *r.body;
  auto model = stored(r.body->get<std::string>());
  ASSERT_TRUE(model && model->Root());
  ASSERT_EQ(model->Root()->Children.size(), 1u);
  EXPECT_EQ(model->Root()->Children[0]->Uuid, "cc000000-0000-4000-8000-000000000002");
  EXPECT_TRUE(log.Contains("Cold not add child from JSON"));
  // The warning names the parent whose child was dropped, not the dropped node, which has no uuid.
  EXPECT_TRUE(log.Contains("uuid=cc000000-0000-4000-8000-000000000001"));
}

TEST_F(ComposeOperations, BodiesWithoutRootAndModelUuids) {
  start();
  // An empty body, empty data, and data holding only a uuid all fail on the missing root.
  for (const json& params : {json::object(), json{{"data", json::object()}}, json{{"data", {{"uuid", NewUuid()}}}}}) {
    auto r = call("cacheComposeModel", params);
    EXPECT_EQ(r.status, 400) << params;
    EXPECT_EQ(*r.body, "root in body is required");
  }
  auto bad = compose({{"uuid", "../../x"}, {"root", {{"uuid", NewUuid()}}}});
  EXPECT_EQ(bad.status, 400);
  // A model uuid that is not a uuid is refused before anything is stored.
  EXPECT_EQ(*bad.body, "uuid in body must be a uuid");
  // An empty root object is enough for a model: a new version-4 uuid is generated, as the checks
  // below show.
  auto fresh = compose({{"root", json::object()}});
  ASSERT_EQ(fresh.status, 200);
  const std::string uuid = fresh.body->get<std::string>();
  EXPECT_TRUE(LooksLikeUuid(uuid));
  // In the 8-4-4-4-12 text form, index 14 is the version digit.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_TRUE(fs::exists(cache / ("models/" + uuid + ".model")));
}

}  // namespace
}  // namespace vyr::rest
