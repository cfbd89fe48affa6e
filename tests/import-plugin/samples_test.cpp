// Every kind of real sample through the C interface: the tree, the buffers and the materials
// hand out consistent indices, and the merged representation covers the model.
#include <gtest/gtest.h>

#include <fstream>

#include <cmath>

#include "fixtures.h"

namespace plugintest {
namespace {

struct Sample {
  // Relative to SamplesDir().
  const char* path;
  bool meshData;  // read from a mesh format: meshKind 1 and the file's own facets
};

class ImportPluginSamples : public ::testing::TestWithParam<Sample> {};

// Checks one geometry against the buffer layout the plugin hands out: positions and normals,
// triangle faces, segment edges, and indices that stay within their buffers.
void CheckGeometry(const Geometry* g, uint32_t materials, bool meshData) {
  ASSERT_NE(g, nullptr);
  // Exactly two face attributes, with positions first and normals second.
  ASSERT_EQ(g->facesAttrsCount, 2u);
  ASSERT_EQ(g->edgesAttrsCount, g->edgesCount > 0 ? 1u : 0u);  // no empty attribute for meshes without lines
  const GeomAttribute* pos = g->facesAttrs[0];
  const GeomAttribute* nrm = g->facesAttrs[1];
  EXPECT_EQ(pos->visionType, 0);
  EXPECT_EQ(nrm->visionType, 1);
  EXPECT_EQ(pos->dataType, 3);
  ASSERT_EQ(pos->size % 3, 0u);
  // There is one normal for each position, so the two buffers have the same size.
  ASSERT_EQ(nrm->size, pos->size);
  const uint64_t vertices = pos->size / 3;
  for (uint64_t f = 0; f < g->facesCount; ++f) {
    const Face* face = g->faces[f];
    EXPECT_LT(face->frontMaterial, materials);
    EXPECT_EQ(face->backMaterial, face->frontMaterial);
    ASSERT_EQ(face->size % 3, 0u);
    // Faces are triangle lists, and every index must name an existing vertex.
    for (uint64_t i = 0; i < face->size; ++i) ASSERT_LT(face->indices[i], vertices);
  }
  if (!meshData) {
    // Normals of exact geometry come from the surfaces: unit length.
    for (uint64_t v = 0; v < vertices; v += 97) {
      const float* n = nrm->data + 3 * v;
      EXPECT_NEAR(std::hypot(n[0], n[1], n[2]), 1.0, 1e-3) << "vertex " << v;
    }
  }
  // Edge indices refer to their own vertex buffer, not to the face positions.
  const uint64_t edgeVertices = g->edgesAttrsCount > 0 ? g->edgesAttrs[0]->size / 3 : 0;
  for (uint64_t e = 0; e < g->edgesCount; ++e) {
    const Edge* edge = g->edges[e];
    EXPECT_EQ(edge->style, 0);
    // Edges are segment lists, two indices per segment.
    ASSERT_EQ(edge->size % 2, 0u);
    for (uint64_t i = 0; i < edge->size; ++i) ASSERT_LT(edge->indices[i], edgeVertices);
  }
}

TEST_P(ImportPluginSamples, OpensBuildsAndCloses) {
  auto samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  Plugin& plugin = Plugin::Get();
  // Init runs for each parameter, while Get opens the library only once.
  plugin.Init({{"progress_pause_ms", "0"}});
  const std::string path = (samples / GetParam().path).string();
  ProgressLog reading;
  // Reading and building use separate logs, so each stage's range is checked on its own.
  Model* m = plugin.Load(path, reading.Struct());
  ASSERT_NE(m, nullptr) << path;
  ProgressLog log;
  RepresentationsResult* r = plugin.BuildRepresentations(m, log.Struct());
  ASSERT_NE(r, nullptr);
  ASSERT_GE(r->repsCount, 1u);
  // Reading takes the bar to 70 %, meshing and the buffers to 95 %: rising, from end to end.
  ExpectRising(reading.values, 0, 0.70f);
  ExpectRising(log.values, 0.70f, 0.95f);
  // Building resumes at exactly the value where reading stopped.
  EXPECT_EQ(log.values.front(), 0.70f);
  ASSERT_GE(r->materialsCount, 1u);
  EXPECT_EQ(r->materials[0].uuid, nullptr);
  for (uint32_t i = 1; i < r->materialsCount; ++i) {
    ASSERT_NE(r->materials[i].uuid, nullptr);
    // Every material after the default carries a uuid in the 36-character text form.
    EXPECT_EQ(std::string(r->materials[i].uuid).size(), 36u);
  }
  size_t triangles = 0;
  for (uint32_t i = 0; i < r->repsCount; ++i) {
    EXPECT_EQ(r->reps[i]->type, 1u);
    // Mesh formats give kind 1, and exact formats give kind 2.
    EXPECT_EQ(r->reps[i]->meshKind, GetParam().meshData ? 1u : 2u);
    CheckGeometry(r->reps[i]->geometry, r->materialsCount, GetParam().meshData);
    triangles += Totals(r).triangles;
  }
  EXPECT_GT(triangles, 0u);
  // A representation of 0 means no body, so every value is at most repsCount.
  for (const Node* n : Walk(m->root)) EXPECT_LE(n->representation, r->repsCount);
  // Only the x extent is compared, which catches a box left in its unset state.
  EXPECT_LE(m->root->box[0], m->root->box[3]);

  // The merged build must put the whole model into a single representation that follows the same
  // layout rules.
  RepresentationsResult* merged = plugin.BuildMergedRepresentation(m, ProgressStruct{});
  ASSERT_NE(merged, nullptr);
  ASSERT_EQ(merged->repsCount, 1u);
  CheckGeometry(merged->reps[0]->geometry, merged->materialsCount, GetParam().meshData);
  plugin.CloseModel(m);
}

INSTANTIATE_TEST_SUITE_P(Files, ImportPluginSamples,
                         ::testing::Values(Sample{"step/screw.step", false},
                                           Sample{"step/red_cube_blue_cylinder.step", false},
                                           Sample{"iges/occ22470.igs", false},
                                           Sample{"brep/bottle.brep", false}, Sample{"brep/Motor-c.brep", false},
                                           Sample{"stl/gearwheel.bin.stl", true},
                                           Sample{"stl/propeller.ascii.stl", true},
                                           Sample{"gltf/2CylinderEngine.glb", true},
                                           Sample{"gltf/BoxTextured/BoxTextured.gltf", true},
                                           Sample{"obj/concave_polygon/concave_polygon.obj", true}),
                         [](const auto& info) {
                           // Test names allow only letters, digits and underscores, so
                           // "gearwheel.bin.stl" has the stem "gearwheel.bin" and becomes
                           // "gearwheel_bin".
                           std::string name = std::filesystem::path(info.param.path).stem().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A STEP file of some size reports while its text is read and while OCCT transfers it.
TEST(ImportPluginReading, ProgressMovesWhileAStepFileIsRead) {
  auto samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  Plugin& plugin = Plugin::Get();
  plugin.Init({{"progress_pause_ms", "0"}});
  ProgressLog reading;
  Model* m = plugin.Load((samples / "step/as1_motor.step").string(), reading.Struct());
  ASSERT_NE(m, nullptr);
  plugin.CloseModel(m);
  ExpectRising(reading.values, 0, 0.70f);
  size_t inside = 0;
  // Counts the values strictly between 0 and 0.70; at least five shows that reports arrived during
  // the read, not only at its ends.
  for (float v : reading.values) inside += v > 0 && v < 0.70f;
  EXPECT_GE(inside, 5u);
}

TEST(ImportPluginBrokenSamples, GiveNoModel) {
  auto samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  Plugin& plugin = Plugin::Get();
  // Init with no attributes.
  plugin.Init();
  for (const char* p : {"stl/broken/empty.stl", "stl/broken/incorrectFaceCounter.bin.stl"}) {
    // A damaged STL, whether empty or with a wrong face counter, gives no model.
    EXPECT_EQ(plugin.Load((samples / p).string()), nullptr) << p;
  }
}

// A failed load hands back the kernel's reason through the error pointer; a file whose name and
// content disagree is read by its content, with a debug record saying so.
TEST(ImportPluginNamesAndContent, FailuresCarryTheirReasonAndMisnamedFilesLoad) {
  auto samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  Plugin& plugin = Plugin::Get();
  plugin.Init();
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    const char* reason;
  };
  // The reason depends on name and content: a .step name with text gives the STEP message, no
  // extension gives unknown format, and an empty file gives the empty message.
  for (const Case& c : {Case{"notes.step", "not a model\n", "The file is not a readable STEP file"},
                        Case{"notes", "not a model\n", "Unknown file format"},
                        Case{"empty.iges", "", "The file is empty"}}) {
    // The temporary stream flushes and closes at the end of this statement, before the load reads
    // the file.
    std::ofstream(dir / c.name) << c.content;
    const std::string path = (dir / c.name).string();
    OpenFileParams params{path.c_str(), ""};
    char* error = nullptr;
    EXPECT_EQ(plugin.LoadModel(&params, &error, ProgressStruct{nullptr, nullptr}), nullptr) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_STREQ(error, c.reason);
  }

  // STEP content stored under an STL name.
  std::filesystem::copy_file(samples / "step/screw.step", dir / "screw.stl");
  const std::string path = (dir / "screw.stl").string();
  OpenFileParams params{path.c_str(), ""};
  char* error = nullptr;
  // The capture covers only this load, so the log holds only this call's records.
  StderrCapture capture;
  Model* model = plugin.LoadModel(&params, &error, ProgressStruct{nullptr, nullptr});
  // Finish runs before the ASSERT so that stderr is restored even if the test stops there.
  const std::string log = capture.Finish();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_NE(log.find("{ \"vyrimport\":\"read by content: " + path + " holds STEP, its name says STL\", \"level\":\"debug\"}\n"),
            std::string::npos)
      << log;
  // The screw reads as the usual single top-level child, just as it does under its proper name.
  EXPECT_EQ(model->root->childrenCount, 1u);
  plugin.CloseModel(model);
}

}  // namespace
}  // namespace plugintest
