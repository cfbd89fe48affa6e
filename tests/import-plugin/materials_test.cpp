// Materials through the C interface: the default material, sharing by identifier and by key
// colour, visual properties scoped to an item's subtree, and colours of a real STEP file.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixtures.h"

namespace plugintest {
namespace {

// One triangle at height z, so grids built with different z values are distinct faces.
vyr::KxGridPtr Triangle(float z) {
  auto g = std::make_shared<vyr::KxGrid>();
  g->Points() = {{0, 0, z}, {1, 0, z}, {0, 1, z}};
  g->Indices() = {0, 1, 2};
  return g;
}

class ImportPluginMaterials : public ::testing::Test {
 protected:
  // Each test starts from a freshly initialised plugin with progress_pause_ms set to 0.
  void SetUp() override { plugin.Init({{"progress_pause_ms", "0"}}); }
  void TearDown() override {
    // Every model the test loaded is closed here, including when an ASSERT ended the test body
    // early.
    for (Model* m : opened) plugin.CloseModel(m);
  }
  RepresentationsResult* Build(std::vector<vyr::KxItemPtr> items, Model** model = nullptr) {
    Model* m = plugin.Load(WriteNative(dir, "mat.vyr", std::move(items)));
    EXPECT_NE(m, nullptr);
    // A failed load is already recorded by the EXPECT above; returning null lets the caller's
    // ASSERT stop the test.
    if (m == nullptr) return nullptr;
    opened.push_back(m);
    if (model != nullptr) *model = m;
    // Every call writes to the same mat.vyr, so each test calls Build only once.
    return plugin.BuildRepresentations(m, ProgressStruct{});
  }

  Plugin& plugin = Plugin::Get();
  TempDir dir;
  std::vector<Model*> opened;
};

TEST_F(ImportPluginMaterials, WithoutVisualsEverythingUsesTheDefault) {
  auto* r = Build({Box(1, 1, 1), Box(2, 2, 2)});
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->materialsCount, 1u);
  // Without any visuals, only the default exists, at index 0 and with no uuid.
  EXPECT_EQ(r->materials[0].uuid, nullptr);
  EXPECT_EQ(r->materials[0].diffuse, 0xFF707070u);
  EXPECT_EQ(r->materials[0].ambient, 0xFF000000u);
  EXPECT_EQ(r->materials[0].specular, 0xFF000000u);
  EXPECT_EQ(r->materials[0].shininess, 1);
  for (uint32_t i = 0; i < r->repsCount; ++i) {
    const Geometry* g = r->reps[i]->geometry;
    for (uint64_t f = 0; f < g->facesCount; ++f) EXPECT_EQ(g->faces[f]->frontMaterial, 0);
  }
}

TEST_F(ImportPluginMaterials, GridsShareByKeyColourAndByIdentifier) {
  auto mesh = std::make_shared<vyr::KxMesh>();
  // Five grids at z 0 to 4, each becoming one face of the mesh's single representation.
  for (int i = 0; i < 5; ++i) mesh->Grids().push_back(Triangle(float(i)));
  // Grids 0 and 1 both have a red diffuse colour, but grid 1 is also shiny with a white specular,
  // so they match only in their key colour.
  AddVisual(mesh->Grids()[0]->Attributes(), {1, 0, 0, 1});
  vyr::KxVisual shinyRed;
  shinyRed.diffuse = {1, 0, 0, 1};
  shinyRed.shininess = 99;
  shinyRed.specular = {1, 1, 1, 1};
  mesh->Grids()[1]->Attributes().Add(std::make_shared<vyr::KxVisualAttribute>(shinyRed));
  vyr::KxVisual tagged;
  tagged.diffuse = {0, 0, 1, 1};
  // The identifier bytes run 0x00, 0x11, and so on up to 0xFF; this is the uuid text expected
  // below.
  for (int i = 0; i < 16; ++i) tagged.identifier[i] = uint8_t(i * 0x11);
  mesh->Grids()[2]->Attributes().Add(std::make_shared<vyr::KxVisualAttribute>(tagged));
  vyr::KxVisual sameTagOtherColour = tagged;
  sameTagOtherColour.diffuse = {0, 1, 0, 1};
  // Same identifier with a green diffuse, so grids 2 and 3 are grouped by identifier rather than
  // by colour.
  mesh->Grids()[3]->Attributes().Add(std::make_shared<vyr::KxVisualAttribute>(sameTagOtherColour));
  // Grid 4 has none: it takes the mesh's material, here the representation's default.

  auto* r = Build({mesh});
  ASSERT_NE(r, nullptr);
  // Three materials: the default, red for grids 0 and 1, and the tagged one for grids 2 and 3.
  ASSERT_EQ(r->materialsCount, 3u);
  const Geometry* g = r->reps[0]->geometry;
  ASSERT_EQ(g->facesCount, 5u);
  const uint16_t red = g->faces[0]->frontMaterial;
  EXPECT_EQ(g->faces[1]->frontMaterial, red);
  const uint16_t blue = g->faces[2]->frontMaterial;
  EXPECT_EQ(g->faces[3]->frontMaterial, blue);
  EXPECT_EQ(g->faces[4]->frontMaterial, 0);
  EXPECT_NE(red, blue);
  for (uint64_t f = 0; f < 5; ++f) EXPECT_EQ(g->faces[f]->backMaterial, g->faces[f]->frontMaterial);
  // Diffuse packs alpha into the top byte and red into the lowest, so {1, 0, 0, 1} gives
  // 0xFF0000FF.
  EXPECT_EQ(r->materials[red].diffuse, 0xFF0000FFu);
  EXPECT_EQ(r->materials[red].shininess, 1);  // the first visual with that key colour
  EXPECT_STREQ(r->materials[blue].uuid, "00112233-4455-6677-8899-aabbccddeeff");
  // The tagged material keeps grid 2's blue rather than grid 3's green, because the first visual
  // with an identifier wins.
  EXPECT_EQ(r->materials[blue].diffuse, 0xFFFF0000u);
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A material without an identifier gets a generated uuid in the version-4 layout.
  EXPECT_TRUE(std::regex_match(std::string(r->materials[red].uuid), form)) << r->materials[red].uuid;
}

TEST_F(ImportPluginMaterials, ItemVisualsApplyToTheirSubtreeAndFirstReachWins) {
  auto part = Box(1, 1, 1);
  // Both instances refer to the same box, so they share one representation and therefore one set
  // of face materials.
  auto redInstance = Moved(part, 0, 0, 0);
  AddVisual(redInstance->Attributes(), {1, 0, 0, 1});
  auto blueInstance = Moved(part, 5, 0, 0);
  AddVisual(blueInstance->Attributes(), {0, 0, 1, 1});
  auto plain = Box(2, 2, 2);
  auto greenMesh = std::make_shared<vyr::KxMesh>();
  greenMesh->Grids().push_back(Triangle(0));
  AddVisual(greenMesh->Attributes(), {0, 1, 0, 1});
  Model* m = nullptr;
  auto* r = Build({Group({redInstance, blueInstance, plain, greenMesh})}, &m);
  ASSERT_NE(r, nullptr);
  // Depth-first order: the red instance's body, the blue instance's body, the plain box, then the
  // mesh.
  auto bodies = Bodies(m->root);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]->representation, bodies[1]->representation);
  // The representation field is 1-based, so the index into reps is one less.
  const Geometry* shared = r->reps[bodies[0]->representation - 1]->geometry;
  const uint16_t first = shared->faces[0]->frontMaterial;
  EXPECT_EQ(r->materials[first].diffuse, 0xFF0000FFu);  // red: the colour in force at first reach
  const Geometry* after = r->reps[bodies[2]->representation - 1]->geometry;
  EXPECT_EQ(after->faces[0]->frontMaterial, 0);  // the siblings' colours did not leak
  const Geometry* green = r->reps[bodies[3]->representation - 1]->geometry;
  EXPECT_EQ(r->materials[green->faces[0]->frontMaterial].diffuse, 0xFF00FF00u);
  EXPECT_EQ(r->materialsCount, 4u);  // default, red, blue (met while reading), green
}

TEST_F(ImportPluginMaterials, ModelVisualIsTheDefaultForTheWholeTree) {
  vyr::KxNativeContent content;
  content.model.AddItem(Box(1, 1, 1));
  // The visual sits on the model itself rather than on any item.
  AddVisual(content.model.Attributes(), {1, 1, 0, 1});
  Model* m = plugin.Load(WriteNative(dir, "yellow.vyr", content));
  ASSERT_NE(m, nullptr);
  opened.push_back(m);
  auto* r = plugin.BuildRepresentations(m, ProgressStruct{});
  // Two materials: index 0 is the usual default, and index 1 is yellow, used by the box's faces.
  ASSERT_EQ(r->materialsCount, 2u);
  // {1, 1, 0, 1} packs to 0xFF00FFFF, with the red and green bytes full.
  EXPECT_EQ(r->materials[1].diffuse, 0xFF00FFFFu);
  EXPECT_EQ(r->reps[0]->geometry->faces[0]->frontMaterial, 1);
}

TEST_F(ImportPluginMaterials, RealStepColours) {
  auto samples = SamplesDir();
  // The test is skipped rather than failed when the shared samples are not checked out.
  if (samples.empty()) GTEST_SKIP() << "shared samples not present";
  Model* m = plugin.Load((samples / "step" / "red_cube_blue_cylinder.step").string());
  ASSERT_NE(m, nullptr);
  opened.push_back(m);
  auto* r = plugin.BuildRepresentations(m, ProgressStruct{});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->materials[0].uuid, nullptr);
  std::set<uint32_t> diffuse;
  std::set<std::string> uuids;
  // The loop starts at 1 because index 0 is the default, which has no uuid.
  for (uint32_t i = 1; i < r->materialsCount; ++i) {
    diffuse.insert(r->materials[i].diffuse);
    uuids.insert(r->materials[i].uuid);
  }
  EXPECT_EQ(uuids.size(), r->materialsCount - 1);  // distinct materials, distinct uuids
  // The file's reddish (0.867, 0.322, 0.157) and bluish (0.231, 0.380, 0.706) face colours.
  EXPECT_TRUE(diffuse.count(0xFF2852DDu)) << "red";
  EXPECT_TRUE(diffuse.count(0xFFB4613Bu)) << "blue";
  for (uint32_t i = 0; i < r->repsCount; ++i) {
    const Geometry* g = r->reps[i]->geometry;
    // Every face must refer to a material that exists.
    for (uint64_t f = 0; f < g->facesCount; ++f) EXPECT_LT(g->faces[f]->frontMaterial, r->materialsCount);
  }
}

}  // namespace
}  // namespace plugintest
