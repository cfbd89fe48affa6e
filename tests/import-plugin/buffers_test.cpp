// Mesh buffers through the C interface: triangle grids, normals, polylines, progress values of
// build_reps and build_merged_rep, a stop requested by the host, and repeated builds.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"

namespace plugintest {
namespace {

// A single triangle grid; the flat index list holds three point indices per triangle.
vyr::KxGridPtr Grid(std::vector<vyr::KxPoint3f> points, std::vector<uint32_t> indices) {
  auto g = std::make_shared<vyr::KxGrid>();
  g->Points() = std::move(points);
  g->Indices() = std::move(indices);
  return g;
}

// A polyline of n points along x at height y. An invisible one carries a visibility attribute set
// to false.
vyr::KxPolylinePtr Line(size_t n, float y, bool visible = true) {
  auto p = std::make_shared<vyr::KxPolyline>();
  for (size_t i = 0; i < n; ++i) p->Points().push_back({float(i), y, 0});
  if (!visible) p->Attributes().Add(std::make_shared<vyr::KxVisibilityAttribute>(false));
  return p;
}

// Copies the index buffer of a face or an edge into a vector, so it can be compared with a list.
std::vector<uint32_t> Indices(const Face* f) { return {f->indices, f->indices + f->size}; }
std::vector<uint32_t> Indices(const Edge* e) { return {e->indices, e->indices + e->size}; }

class ImportPluginBuffers : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Model* m : opened) plugin.CloseModel(m);
  }
  // Writes the items to a native file in the temporary directory and loads it. Every loaded model
  // is recorded, so TearDown closes it even when the test stops early.
  Model* Open(std::vector<vyr::KxItemPtr> items) {
    Model* m = plugin.Load(WriteNative(dir, "mesh.vyr", std::move(items)));
    if (m != nullptr) opened.push_back(m);
    return m;
  }

  Plugin& plugin = Plugin::Get();
  TempDir dir;
  std::vector<Model*> opened;
};

TEST_F(ImportPluginBuffers, GridsAndPolylinesOfAMeshBody) {
  // Sets no pause between progress reports; the progress test below keeps the default so that
  // pacing runs.
  plugin.Init({{"progress_pause_ms", "0"}});
  auto mesh = std::make_shared<vyr::KxMesh>();
  mesh->Grids().push_back(Grid({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}));
  mesh->Polylines().push_back(Line(3, 0));
  mesh->Polylines().push_back(Line(1, 1));
  mesh->Polylines().push_back(Line(5, 5, false));
  mesh->Polylines().push_back(Line(2, 2));
  Model* m = Open({mesh});
  ASSERT_NE(m, nullptr);
  RepresentationsResult* result = plugin.BuildRepresentations(m, ProgressStruct{});
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->repsCount, 1u);
  const Representation* rep = result->reps[0];
  EXPECT_EQ(rep->type, 1u);
  EXPECT_EQ(rep->meshKind, 1u);  // facet data of its own
  const Geometry* g = rep->geometry;
  // The first face attribute holds positions (visionType 0) and the second holds normals. Each
  // holds 4 points times 3 floats, which is 12.
  ASSERT_EQ(g->facesAttrsCount, 2u);
  ASSERT_EQ(g->facesAttrs[0]->size, 12u);
  ASSERT_EQ(g->facesAttrs[1]->size, 12u);
  EXPECT_EQ(g->facesAttrs[0]->visionType, 0);
  EXPECT_EQ(g->facesAttrs[1]->visionType, 1);
  EXPECT_EQ(g->facesAttrs[1]->dataType, 3);
  // The square lies in the z = 0 plane, so each of its four vertex normals is unit length along
  // +z.
  for (int v = 0; v < 4; ++v) {
    const float* n = g->facesAttrs[1]->data + 3 * v;
    EXPECT_NEAR(std::hypot(n[0], n[1], n[2]), 1.0, 1e-6);
    EXPECT_NEAR(n[2], 1.0, 1e-6);
  }
  ASSERT_EQ(g->facesCount, 1u);
  EXPECT_EQ(Indices(g->faces[0]), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(g->faces[0]->frontMaterial, 0);
  EXPECT_EQ(g->faces[0]->backMaterial, 0);

  // The edge attribute holds points only from visible polylines: 3 + 1 + 2 points times 3 floats
  // gives 18. The invisible five-point line adds nothing.
  ASSERT_EQ(g->edgesAttrsCount, 1u);
  EXPECT_EQ(g->edgesAttrs[0]->size, 18u);
  ASSERT_EQ(g->edgesCount, 3u);
  // Each polyline becomes one index pair per segment, numbered after the points of the polylines
  // before it. The three-point line gives 0,1,1,2. The one-point line takes index 3 but has no
  // segment. The two-point line gives 4,5.
  EXPECT_EQ(Indices(g->edges[0]), (std::vector<uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(Indices(g->edges[1]), std::vector<uint32_t>{});
  EXPECT_EQ(Indices(g->edges[2]), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(g->edges[0]->style, 0);
}

// Only attributes with values are handed out: a facet mesh without lines lists no edge
// attribute, a mesh of lines alone no face attributes (hosts would log each empty one).
TEST_F(ImportPluginBuffers, NoEmptyAttributes) {
  plugin.Init({{"progress_pause_ms", "0"}});
  auto facets = std::make_shared<vyr::KxMesh>();
  facets->Grids().push_back(Grid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}));
  auto lines = std::make_shared<vyr::KxMesh>();
  lines->Polylines().push_back(Line(3, 0));
  // Two mesh bodies in separate instances, the second moved by 5 in z, give two representations.
  Model* m = Open({Moved(facets, 0, 0, 0), Moved(lines, 0, 0, 5)});
  ASSERT_NE(m, nullptr);
  RepresentationsResult* result = plugin.BuildRepresentations(m, ProgressStruct{});
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->repsCount, 2u);
  for (uint32_t r = 0; r < result->repsCount; ++r) {
    const Geometry* g = result->reps[r]->geometry;
    ASSERT_NE(g, nullptr);
    for (uint64_t i = 0; i < g->facesAttrsCount; ++i) EXPECT_GT(g->facesAttrs[i]->size, 0u) << "rep " << r;
    for (uint64_t i = 0; i < g->edgesAttrsCount; ++i) EXPECT_GT(g->edgesAttrs[i]->size, 0u) << "rep " << r;
    // A facet representation lists positions and normals but no edge attribute; a line-only one
    // lists one edge attribute and no face attributes.
    if (g->facesCount > 0) {
      EXPECT_EQ(g->facesAttrsCount, 2u);
      EXPECT_EQ(g->edgesAttrsCount, 0u);
    } else {
      EXPECT_EQ(g->facesAttrsCount, 0u);
      EXPECT_EQ(g->edgesAttrsCount, 1u);
      EXPECT_EQ(g->edgesCount, 1u);
    }
  }
}

// The second grid's points follow the first grid's three points in the shared buffer, so its local
// indices 0,1,2 become 3,4,5.
TEST_F(ImportPluginBuffers, SecondGridIndicesStartAfterTheFirst) {
  plugin.Init({{"progress_pause_ms", "0"}});
  auto mesh = std::make_shared<vyr::KxMesh>();
  mesh->Grids().push_back(Grid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}));
  mesh->Grids().push_back(Grid({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {0, 1, 2}));
  Model* m = Open({mesh});
  ASSERT_NE(m, nullptr);
  auto* result = plugin.BuildRepresentations(m, ProgressStruct{});
  ASSERT_EQ(result->repsCount, 1u);
  const Geometry* g = result->reps[0]->geometry;
  ASSERT_EQ(g->facesCount, 2u);
  EXPECT_EQ(Indices(g->faces[0]), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(Indices(g->faces[1]), (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(g->edgesCount, 0u);
}

// A build runs from 70 % (the end of reading) to 95 % (the host writes the rest): meshing first,
// then one step per representation.
TEST_F(ImportPluginBuffers, ProgressRunsOverEveryRepresentationAndRepeatsOnlyEnds) {
  plugin.Init();  // default pause, so pacing is exercised too
  Model* m = Open({Box(1, 1, 1), Box(2, 2, 2), Box(3, 3, 3), Box(4, 4, 4)});
  ASSERT_NE(m, nullptr);
  ProgressLog log;
  RepresentationsResult* first = plugin.BuildRepresentations(m, log.Struct());
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->repsCount, 4u);
  ExpectRising(log.values, 0.70f, 0.95f);
  EXPECT_EQ(log.values.front(), 0.70f);
  ASSERT_GE(log.values.size(), 5u);
  // The last four reports step evenly from 0.90 to 0.95, one after each representation: 0.9125,
  // 0.925, 0.9375, 0.95.
  for (int i = 1; i <= 4; ++i) {  // the representations fill the last fifth of the build
    EXPECT_FLOAT_EQ(log.values[log.values.size() - 5 + i], 0.90f + 0.05f * i / 4) << i;
  }

  ProgressLog again;
  // A second build of the same model reports only the start and the end. It returns a new result
  // record whose representation and material arrays are the same as the first build's.
  RepresentationsResult* second = plugin.BuildRepresentations(m, again.Struct());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(again.values, (std::vector<float>{0.70f, 0.95f}));
  EXPECT_EQ(second->reps, first->reps);
  EXPECT_EQ(second->materials, first->materials);
  EXPECT_EQ(second->repsCount, 4u);
  uint32_t count = 0;
  // GetRepresentations hands out that same array and writes its length into the count.
  EXPECT_EQ(plugin.GetRepresentations(m, &count, ProgressStruct{}), first->reps);
  EXPECT_EQ(count, 4u);
  uint32_t materials = 0;
  EXPECT_EQ(plugin.GetMaterials(m, &materials), first->materials);
  // The count pointer may be null; the materials are returned either way.
  EXPECT_EQ(plugin.GetMaterials(m, nullptr), first->materials);
  EXPECT_EQ(materials, first->materialsCount);
}

TEST_F(ImportPluginBuffers, StopEndsTheBuildAndALaterBuildCompletesIt) {
  plugin.Init({{"progress_pause_ms", "0"}});
  Model* m = Open({Box(1, 1, 1), Box(2, 2, 2), Box(3, 3, 3)});
  ASSERT_NE(m, nullptr);
  ProgressLog log;
  log.stopAfter = 1;  // continue at the start, stop at the next report (meshing or the first step)
  RepresentationsResult* stopped = plugin.BuildRepresentations(m, log.Struct());
  ASSERT_NE(stopped, nullptr);
  // A stopped build still returns a result, holding the one representation made so far, and still
  // ends its progress at 0.95.
  EXPECT_EQ(stopped->repsCount, 1u);
  ASSERT_GE(log.values.size(), 3u);
  EXPECT_EQ(log.values.front(), 0.70f);
  EXPECT_EQ(log.values.back(), 0.95f);

  // A later build made without a stop carries on to all three representations.
  RepresentationsResult* full = plugin.BuildRepresentations(m, ProgressStruct{});
  ASSERT_EQ(full->repsCount, 3u);
  // Node indices still point at their own representation: the box sizes tell them apart.
  const Node* assembly = m->root->children[0];
  for (uint64_t i = 0; i < 3; ++i) {
    const Node* body = assembly->children[i]->children[0];  // each top-level box in its instance
    // A node's representation field is one-based, hence the minus one. Box i+1 has its largest x
    // at i+1, which confirms that each node points at its own box.
    const Geometry* g = full->reps[body->representation - 1]->geometry;
    float maxX = 0;
    for (uint64_t k = 0; k < g->facesAttrs[0]->size; k += 3) maxX = std::max(maxX, g->facesAttrs[0]->data[k]);
    EXPECT_NEAR(maxX, float(i + 1), 1e-4);
  }
}

TEST_F(ImportPluginBuffers, MergedRepresentationCoversTheWholeModel) {
  plugin.Init({{"progress_pause_ms", "0"}});
  auto part = Box(1, 1, 1);
  // One part placed twice, at x 0 and x 10.
  Model* m = Open({Group({Moved(part, 0, 0, 0), Moved(part, 10, 0, 0)})});
  ASSERT_NE(m, nullptr);
  ProgressLog log;
  RepresentationsResult* merged = plugin.BuildMergedRepresentation(m, log.Struct());
  ASSERT_NE(merged, nullptr);
  ExpectRising(log.values, 0.70f, 0.95f);
  EXPECT_EQ(log.values.front(), 0.70f);
  ASSERT_EQ(merged->repsCount, 1u);
  ASSERT_GE(merged->materialsCount, 1u);
  EXPECT_EQ(merged->materials[0].uuid, nullptr);
  const Geometry* g = merged->reps[0]->geometry;
  // Each box gives 6 faces, so the two placements give 12. A largest x of 11 (10 + 1) shows that
  // the placement was applied.
  EXPECT_EQ(g->facesCount, 12u);  // both placed boxes
  float maxX = 0;
  for (uint64_t k = 0; k < g->facesAttrs[0]->size; k += 3) maxX = std::max(maxX, g->facesAttrs[0]->data[k]);
  EXPECT_NEAR(maxX, 11.0f, 1e-4);

  auto* reps = plugin.BuildRepresentations(m, ProgressStruct{});
  // The model's own list still holds one representation, because both instances share the same
  // part.
  EXPECT_EQ(reps->repsCount, 1u);  // the model's own list is unaffected
  auto* mergedAgain = plugin.BuildMergedRepresentation(m, ProgressStruct{});
  ASSERT_NE(mergedAgain, nullptr);
  // Each merged build returns a new representation array.
  EXPECT_NE(mergedAgain->reps, merged->reps);  // a fresh builder per merged result
}

TEST_F(ImportPluginBuffers, UnknownModelAddressesGiveNull) {
  plugin.Init();
  // An address that Load never returned gives null from every call, and the count is left as it
  // was.
  Model bogus{};
  uint32_t count = 5;
  EXPECT_EQ(plugin.BuildRepresentations(&bogus, ProgressStruct{}), nullptr);
  EXPECT_EQ(plugin.BuildMergedRepresentation(&bogus, ProgressStruct{}), nullptr);
  EXPECT_EQ(plugin.GetRepresentations(&bogus, &count, ProgressStruct{}), nullptr);
  EXPECT_EQ(plugin.GetMaterials(&bogus, &count), nullptr);
  EXPECT_EQ(plugin.BuildRepresentations(nullptr, ProgressStruct{}), nullptr);
  // Closing an unknown address or null is ignored.
  plugin.CloseModel(&bogus);
  plugin.CloseModel(nullptr);
  EXPECT_EQ(count, 5u);
}

TEST_F(ImportPluginBuffers, CloseReleasesOnlyThatModel) {
  plugin.Init({{"progress_pause_ms", "0"}});
  Model* a = plugin.Load(WriteNative(dir, "a.vyr", {Box(1, 1, 1)}));
  Model* b = plugin.Load(WriteNative(dir, "b.vyr", {Box(2, 2, 2)}));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  plugin.BuildRepresentations(a, ProgressStruct{});
  plugin.BuildMergedRepresentation(a, ProgressStruct{});
  auto* kept = plugin.BuildRepresentations(b, ProgressStruct{});
  // Closing a releases its plain and merged results, and later calls on a give null.
  plugin.CloseModel(a);
  EXPECT_EQ(plugin.BuildRepresentations(a, ProgressStruct{}), nullptr);
  // b's result is still readable (ASan would flag a use after free).
  ASSERT_EQ(kept->repsCount, 1u);
  // The results of model b remain intact after a is closed.
  EXPECT_EQ(kept->reps[0]->geometry->facesCount, 6u);
  EXPECT_EQ(kept->materials[0].diffuse, 0xFF707070u);
  plugin.CloseModel(b);
  plugin.CloseModel(b);  // a second close is ignored
}

}  // namespace
}  // namespace plugintest
