// The kernel's object model: values, attributes, grids, meshes, instances and assemblies.
#include <gtest/gtest.h>

#include <cmath>

#include "vyr/kernel.h"

namespace vyr {
namespace {

// Each case pairs a colour with its expected packing: red in the low byte, alpha in the high byte,
// and each channel scaled by 255, clamped, and rounded to nearest.
TEST(KernelRgba, PacksRedInLowByteWithRoundToNearest) {
  struct Case {
    KxRGBA color;
    uint32_t packed;
  } cases[] = {
      {{1, 0, 0, 1}, 0xFF0000FFu},
      {{0, 1, 0, 1}, 0xFF00FF00u},
      {{0, 0, 1, 0}, 0x00FF0000u},
      {{0.5f, 0, 0, 1}, 0xFF000080u},   // 127.5 rounds up
      {{0.498f, 0, 0, 1}, 0xFF00007Fu},  // 126.99 rounds to 127
      {{2, -1, 0, 1}, 0xFF0000FFu},     // clamped
      {{NAN, 0, 0, 1}, 0xFF000000u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.color.Pack(), c.packed) << c.color.r << "," << c.color.g;
  // Packed bytes divide exactly by 255, so an unpack followed by a pack has to give back the same
  // word.
  EXPECT_EQ(KxRGBA::Unpack(0x80402010u).Pack(), 0x80402010u);
}

TEST(KernelText, Utf8AndUtf16RoundTripAndRepairBadInput) {
  // Covers 2-, 3- and 4-byte UTF-8 sequences; the last is outside the BMP and becomes a surrogate
  // pair in UTF-16.
  const std::string text = "Vari\xC3\xA1nt \xE2\x82\xAC \xF0\x9F\x98\x80";
  const KxText wide = KxFromUtf8(text);
  EXPECT_EQ(wide, u"Vari\u00e1nt \u20ac \U0001F600");
  EXPECT_EQ(KxToUtf8(wide), text);
  EXPECT_EQ(KxFromUtf8("a\xFF" "b"), u"a\uFFFDb");
  // A truncated sequence yields one replacement per leftover byte, not one for the whole sequence:
  // two bytes give two U+FFFD.
  EXPECT_EQ(KxFromUtf8("\xE2\x82"), u"\uFFFD\uFFFD");  // truncated sequence
  // A lone high surrogate cannot be encoded, so it becomes the UTF-8 form of U+FFFD.
  EXPECT_EQ(KxToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// Each broken input: the lenient conversion repairs it with U+FFFD, the strict one refuses it.
TEST(KernelText, StrictConversionsRefuseWhatTheLenientOnesRepair) {
  const std::string utf8 = "Vari\xC3\xA1nt \xF0\x9F\x98\x80 x";
  const KxText wide = u"Vari\u00e1nt \U0001F600 x";
  EXPECT_EQ(KxFromUtf8Strict(utf8), wide);
  EXPECT_EQ(KxToUtf8Strict(wide), utf8);
  // Each string breaks a different UTF-8 rule; strict conversion returns an empty optional-like
  // result and lenient conversion inserts U+FFFD.
  for (const char* bad : {"\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "a\xFF", "\xF4\x90\x80\x80", "\x80"}) {
    EXPECT_FALSE(KxFromUtf8Strict(bad)) << bad;  // overlong, truncated, surrogate, bad lead, > U+10FFFF, lone tail
    EXPECT_NE(KxFromUtf8(bad).find(u'\uFFFD'), KxText::npos) << bad;
  }
  for (const std::u16string& bad : {std::u16string(1, char16_t(0xD800)), std::u16string{u'a', char16_t(0xDC00), u'b'}}) {
    EXPECT_FALSE(KxToUtf8Strict(bad));  // lone high, lone low
    EXPECT_NE(KxToUtf8(bad).find("\xEF\xBF\xBD"), std::string::npos);
  }
}

TEST(KernelMatrix, RowVectorConventionAndProductOrder) {
  const KxMatrix3D t = KxMatrix3D::Translation(10, 0, 0);
  // With the row-vector convention the translation is stored in the fourth row, at flat index 12.
  EXPECT_EQ(t.Elements()[12], 10);
  const KxMatrix3D r = KxMatrix3D::Rotation(0, 0, 1, M_PI / 2);  // x axis -> y axis
  double x = 1, y = 0, z = 0;
  r.TransformPoint(x, y, z);
  EXPECT_NEAR(x, 0, 1e-12);
  EXPECT_NEAR(y, 1, 1e-12);

  // A * B applies A first: rotate then translate.
  x = 1, y = 0, z = 0;
  (r * t).TransformPoint(x, y, z);
  // Rotate first: (1,0,0) goes to (0,1,0), then the translation moves it to (10,1,0).
  EXPECT_NEAR(x, 10, 1e-12);
  EXPECT_NEAR(y, 1, 1e-12);
  // Translate then rotate.
  x = 1, y = 0, z = 0;
  (t * r).TransformPoint(x, y, z);
  // Translate first: (1,0,0) goes to (11,0,0), then the quarter turn about z gives (0,11,0).
  EXPECT_NEAR(x, 0, 1e-12);
  EXPECT_NEAR(y, 11, 1e-12);

  const KxMatrix3D m = r * t * KxMatrix3D::Scaling(2);
  // Rotation, translation and a uniform scale all invert, so the product must come back to
  // identity within tolerance.
  EXPECT_TRUE((m * m.Inverted()).IsIdentity(1e-9));
}

TEST(KernelCube, EmptyUntilFilledAndTransformsCorners) {
  KxCube c;
  EXPECT_TRUE(c.IsEmpty());
  // An empty cube stays empty after a transform and does not pick up the translated origin.
  EXPECT_TRUE(c.Transformed(KxMatrix3D::Translation(1, 2, 3)).IsEmpty());
  c.AddPoint(0, 0, 0);
  c.AddPoint(2, 1, 1);
  const KxCube moved = c.Transformed(KxMatrix3D::Rotation(0, 0, 1, M_PI / 2) * KxMatrix3D::Translation(10, 0, 0));
  // Corners (0,0,0)-(2,1,1) turned a quarter about z span x in [-1,0] and y in [0,2]; the shift of
  // 10 moves x to [9,10].
  EXPECT_NEAR(moved.min[0], 9, 1e-9);
  EXPECT_NEAR(moved.max[0], 10, 1e-9);
  EXPECT_NEAR(moved.min[1], 0, 1e-9);
  EXPECT_NEAR(moved.max[1], 2, 1e-9);
}

TEST(KernelVersion, LengthFirstThenText) {
  // A null buffer asks only for the size, and the size counts the terminating null.
  const size_t needed = KxGetVersion(nullptr, 0);
  ASSERT_GT(needed, 1u);
  std::string buffer(needed, '\0');
  // One byte too small: the required size is still returned, but nothing is written.
  EXPECT_EQ(KxGetVersion(buffer.data(), needed - 1), needed);
  EXPECT_EQ(buffer[0], '\0');  // too small: untouched
  EXPECT_EQ(KxGetVersion(buffer.data(), needed), needed);
  EXPECT_EQ(buffer.back(), '\0');
  // rfind with position 0 tests whether the text starts with the prefix.
  EXPECT_EQ(buffer.rfind("libvyr ", 0), 0u);
}

TEST(KernelAttributes, VisibilityTypesRangesAndCommonLookup) {
  KxAttributeContainer attrs;
  EXPECT_TRUE(attrs.IsVisible());
  attrs.Add(std::make_shared<KxProductInfo>(u"P-1", u"Bracket"));
  attrs.Add(std::make_shared<KxTextAttribute>(201, u"uuid", u"abc"));
  attrs.Add(std::make_shared<KxTextAttribute>(205, u"Material", u"steel"));
  attrs.Add(std::make_shared<KxTextAttribute>(205, u"ks_metadata", u"\"a\":\"1\""));
  attrs.Add(std::make_shared<KxTextAttribute>(205, u"ks_metadata", u"\"b\":2"));
  attrs.Add(std::make_shared<KxVisibilityAttribute>(false));
  EXPECT_FALSE(attrs.IsVisible());
  // Range 201..214 holds the uuid and the three type-205 entries; the product info falls in
  // 501..504.
  EXPECT_EQ(attrs.GetRange(201, 214).size(), 4u);
  EXPECT_EQ(attrs.GetRange(501, 504).size(), 1u);
  auto product = std::dynamic_pointer_cast<KxProductInfo>(attrs.Get(501));
  ASSERT_TRUE(product);
  EXPECT_EQ(product->Name(), u"Bracket");
  EXPECT_EQ(attrs.FindCommon(u"ks_metadata", false).size(), 2u);
  // Without lookup the name must match exactly; with lookup, " material " finds "Material", so
  // surrounding spaces and case are ignored.
  EXPECT_EQ(attrs.GetCommon(u" material ", false), nullptr);  // exact without lookup
  auto material = attrs.GetCommon(u" material ", true);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->Text(), u"steel");
  // Only type-205 text attributes count as common attributes, so the type-201 uuid is not found
  // even by name.
  EXPECT_EQ(attrs.GetCommon(u"uuid", true), nullptr);  // type 201 is not a common attribute

  // Set replaces the earlier visibility attribute instead of adding one, which the single hit in
  // range 108 confirms.
  attrs.Set(std::make_shared<KxVisibilityAttribute>(true));
  EXPECT_TRUE(attrs.IsVisible());
  EXPECT_EQ(attrs.GetRange(108, 108).size(), 1u);
  KxVisual v;
  v.diffuse = {1, 0, 0, 1};
  attrs.Add(std::make_shared<KxVisualAttribute>(v));
  ASSERT_NE(attrs.GetVisual(), nullptr);
  EXPECT_EQ(attrs.GetVisual()->diffuse.Pack(), 0xFF0000FFu);
  // A visual built without an identifier reports none.
  EXPECT_FALSE(attrs.GetVisual()->HasIdentifier());
}

TEST(KernelGrid, StripsAndFansConvertAndBadIndicesAreReported) {
  KxGrid strip;
  strip.SetMode(KxGrid::Mode::Strip);
  strip.Points().resize(5);
  strip.Indices() = {0, 1, 2, 3, 4};
  EXPECT_EQ(strip.TriangleCount(), 3u);
  strip.ConvertToTriangles();
  EXPECT_EQ(strip.GetMode(), KxGrid::Mode::Triangles);
  // The five strip indices give triangles (0,1,2), (2,1,3), (2,3,4); every second triangle swaps
  // its first two indices so the winding stays consistent.
  EXPECT_EQ(strip.Indices(), (std::vector<uint32_t>{0, 1, 2, 2, 1, 3, 2, 3, 4}));

  KxGrid fan;
  fan.SetMode(KxGrid::Mode::Fan);
  fan.Points().resize(4);
  fan.Indices() = {0, 1, 2, 3};
  fan.ConvertToTriangles();
  // A fan keeps index 0 as the shared corner of every triangle.
  EXPECT_EQ(fan.Indices(), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));

  KxGrid bad;
  bad.Points().resize(3);
  bad.Indices() = {0, 1, 2, 0, 1, 7};
  uint32_t a, b, c;
  EXPECT_TRUE(bad.GetTriangle(0, a, b, c));
  // Triangle 1 uses index 7 with only three points, so it is rejected; triangle 2 does not exist.
  EXPECT_FALSE(bad.GetTriangle(1, a, b, c));
  EXPECT_FALSE(bad.GetTriangle(2, a, b, c));
}

// Builds a mesh with one right triangle at x offset x (three points, three +z normals) and one
// polyline along its base edge.
std::shared_ptr<KxMesh> Triangle(float x) {
  auto mesh = std::make_shared<KxMesh>();
  auto grid = std::make_shared<KxGrid>();
  grid->Points() = {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}};
  grid->Normals() = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  grid->Indices() = {0, 1, 2};
  mesh->Grids().push_back(grid);
  auto line = std::make_shared<KxPolyline>();
  line->Points() = {{x, 0, 0}, {x + 1, 0, 0}};
  mesh->Polylines().push_back(line);
  return mesh;
}

TEST(KernelItems, InstancesPlaceMeshesAndPushVisualsDown) {
  auto part = Triangle(0);
  KxVisual red;
  red.diffuse = {1, 0, 0, 1};
  part->Attributes().Add(std::make_shared<KxVisualAttribute>(red));
  auto a = KxInstance::Make(part, KxPlacement3D(KxMatrix3D::Translation(0, 0, 5)));
  // A half turn about x maps the normal (0,0,1) to (0,0,-1).
  auto b = KxInstance::Make(part, KxPlacement3D(KxMatrix3D::Rotation(1, 0, 0, M_PI)));  // flips the normal
  auto hidden = KxInstance::Make(Triangle(100));
  hidden->Attributes().Add(std::make_shared<KxVisibilityAttribute>(false));
  auto assembly = KxAssembly::Make();
  assembly->AddItem(a);
  assembly->AddItem(b);
  assembly->AddItem(hidden);
  EXPECT_EQ(assembly->Count(), 3u);
  // Valid indices run from 0 to Count()-1; index 3 gives null.
  EXPECT_EQ(assembly->GetItem(3), nullptr);

  KxMesh mesh;
  ASSERT_TRUE(assembly->ComputeMesh(mesh, KxStepData{1, 0.1}));
  ASSERT_EQ(mesh.Grids().size(), 2u);  // hidden instance left out
  EXPECT_EQ(mesh.Polylines().size(), 2u);
  // Two visible instances with three points each give six points and six normals.
  EXPECT_EQ(mesh.PointCount(), 6u);
  EXPECT_EQ(mesh.NormalCount(), 6u);
  EXPECT_FLOAT_EQ(mesh.Grids()[0]->Points()[0].z, 5);
  EXPECT_NEAR(mesh.Grids()[1]->Normals()[0].z, -1, 1e-6);
  for (const auto& g : mesh.Grids()) {
    // The part's red visual is copied onto every grid it produces.
    ASSERT_NE(g->Attributes().GetVisual(), nullptr);
    EXPECT_EQ(g->Attributes().GetVisual()->diffuse.Pack(), 0xFF0000FFu);
  }
  // The hidden triangle at x 100..101 sets max x to 101, and the translated instance sets max z to
  // 5.
  const KxCube box = assembly->GetCube();  // includes the hidden one: boxes are geometric
  EXPECT_NEAR(box.max[0], 101, 1e-6);
  EXPECT_NEAR(box.max[2], 5, 1e-6);

  // ComputeMesh returns false for both of these step settings, while {1, 0.1} succeeded above.
  EXPECT_FALSE(part->ComputeMesh(mesh, KxStepData{2, 0.1}));
  EXPECT_FALSE(part->ComputeMesh(mesh, KxStepData{1, 0}));
}

TEST(KernelItems, MirroringPlacementKeepsTrianglesOutward) {
  auto part = Triangle(0);
  KxMatrix3D mirror;
  // Negating z mirrors the part, which reverses orientation.
  mirror(2, 2) = -1;
  auto inst = KxInstance::Make(part, KxPlacement3D(mirror));
  KxMesh mesh;
  ASSERT_TRUE(inst->ComputeMesh(mesh, KxStepData{}));
  const auto& g = *mesh.Grids()[0];
  uint32_t a, b, c;
  ASSERT_TRUE(g.GetTriangle(0, a, b, c));
  const auto& p0 = g.Points()[a];
  const auto& p1 = g.Points()[b];
  const auto& p2 = g.Points()[c];
  const float nz = (p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x);
  // nz is the z of the edge cross product; its sign matches the normal only if the triangles were
  // rewound after the mirror.
  EXPECT_GT(nz * g.Normals()[a].z, 0);  // winding agrees with the normal
}

TEST(KernelItems, CollectItemsVisitsSharedItemsOnce) {
  auto part = Triangle(0);
  auto sub = KxAssembly::Make();
  sub->AddItem(KxInstance::Make(part));
  sub->AddItem(KxInstance::Make(part));
  auto top = KxAssembly::Make();
  top->AddItem(KxInstance::Make(sub));
  top->AddItem(KxInstance::Make(sub));
  const auto items = KxCollectItems({top});
  // top, 2 instances of sub, sub, 2 instances of part, part
  EXPECT_EQ(items.size(), 7u);
  // Collection goes by object identity, so the part reached through four instance paths is listed
  // once.
  EXPECT_EQ(std::count(items.begin(), items.end(), part), 1);
}

TEST(KernelSolid, PrimitivesMeshWithFacesEdgesAndFaceVisuals) {
  auto box = KxSolid::MakeBox(10, 20, 30);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->FaceCount(), 6);
  EXPECT_EQ(box->EdgeCount(), 12);
  // A zero dimension gives no solid.
  EXPECT_EQ(KxSolid::MakeBox(0, 1, 1), nullptr);
  KxVisual blue;
  blue.diffuse = {0, 0, 1, 1};
  box->SetFaceVisual(2, blue);
  // Face index 99 does not exist on a six-face box, so the call leaves the box unchanged.
  box->SetFaceVisual(99, blue);  // ignored
  KxMesh mesh;
  ASSERT_TRUE(box->ComputeMesh(mesh, KxStepData{1, 0.5}));
  // Meshes computed from a solid are not flagged as mesh data, unlike mesh items read from a file.
  EXPECT_FALSE(mesh.IsMeshData());
  ASSERT_EQ(mesh.Grids().size(), 6u);
  EXPECT_EQ(mesh.Polylines().size(), 12u);
  // Two triangles per face, one grid per face and one polyline per edge.
  EXPECT_EQ(mesh.TriangleCount(), 12u);
  int coloured = 0;
  for (const auto& g : mesh.Grids()) coloured += g->Attributes().GetVisual() != nullptr;
  EXPECT_EQ(coloured, 1);
  const KxCube c = box->GetCube();
  EXPECT_NEAR(c.max[0], 10, 1e-6);
  EXPECT_NEAR(c.max[2], 30, 1e-6);

  // Meshes handed out are the caller's own: changing one leaves the next call untouched.
  mesh.Grids()[0]->Points()[0].x = 1000;
  KxMesh again;
  ASSERT_TRUE(box->ComputeMesh(again, KxStepData{1, 0.5}));
  EXPECT_EQ(again.TriangleCount(), 12u);
  // The edit of 1000 did not carry over: every box point has x of 10 or less.
  EXPECT_LE(again.Grids()[0]->Points()[0].x, 10.0f);
  ASSERT_TRUE(KxMeshItemsParallel({KxInstance::Make(box)}, KxStepData{1, 0.5}, 2));
  KxMesh ahead;
  // After parallel meshing, a direct call still returns all 6 grids and 12 polylines.
  ASSERT_TRUE(box->ComputeMesh(ahead, KxStepData{1, 0.5}));
  EXPECT_EQ(ahead.Grids().size(), 6u);
  EXPECT_EQ(ahead.Polylines().size(), 12u);

  // The BREP text carries enough to rebuild the same face count; unreadable text gives null.
  auto copy = KxSolid::FromBrepText(box->BrepText());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->FaceCount(), 6);
  EXPECT_EQ(KxSolid::FromBrepText("garbage"), nullptr);
}

TEST(KernelProgress, CancelFlag) {
  KxProgress p;
  EXPECT_TRUE(p.Initialize());
  EXPECT_TRUE(p.Progress(0.5));
  p.SetCancelled(true);
  EXPECT_TRUE(p.IsCancelled());
  // Once cancelled, Progress returns false, and both meshing calls stop and report failure.
  EXPECT_FALSE(p.Progress(0.6));
  auto cyl = KxSolid::MakeCylinder(5, 10);
  KxMesh mesh;
  EXPECT_FALSE(cyl->ComputeMesh(mesh, KxStepData{}, &p));
  EXPECT_FALSE(KxMeshItemsParallel({cyl}, KxStepData{}, 2, &p));
}

}  // namespace
}  // namespace vyr
