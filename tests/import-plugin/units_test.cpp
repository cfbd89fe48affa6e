// Inner units of the import plugin, linked statically: text conversion, environment expansion,
// attribute rules and metadata, material texts and sharing, normals and buffer building.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>

#include "utfconv.h"
#include "vyr.h"
#include "vyr/kernel.h"
#include "vyrattrs.h"
#include "vyrbuildcontext.h"
#include "vyrgeometry.h"
#include "vyrmaterials.h"

using namespace vyrimport;

namespace {

std::vector<float> floats(const vyrplugin::GeomAttribute* a) { return {a->data, a->data + a->size}; }
std::vector<uint32_t> indices(const vyrplugin::Face* f) { return {f->indices, f->indices + f->size}; }
std::vector<uint32_t> indices(const vyrplugin::Edge* e) { return {e->indices, e->indices + e->size}; }

vyr::KxGridPtr grid(std::vector<vyr::KxPoint3f> points, std::vector<uint32_t> idx) {
  auto g = std::make_shared<vyr::KxGrid>();
  g->Points() = std::move(points);
  g->Indices() = std::move(idx);
  return g;
}

vyr::KxPolylinePtr polyline(size_t n, float y) {
  auto p = std::make_shared<vyr::KxPolyline>();
  for (size_t i = 0; i < n; ++i) p->Points().push_back({float(i), y, 0});
  return p;
}

vyr::KxVisual visual(vyr::KxRGBA diffuse, vyr::KxRGBA ambient = {0, 0, 0, 1}) {
  vyr::KxVisual v;
  v.diffuse = diffuse;
  v.ambient = ambient;
  return v;
}

}  // namespace

// The byte 0xE9 is not valid UTF-8 on its own, and the expected text shows that each such byte
// widens to the code unit of the same value.
TEST(ImportPluginUtf, WidensBytesThatAreNotUtf8) {
  EXPECT_EQ(WidenBytes("a\xE9"), std::u16string(u"a\u00E9"));
}

// The variables are set with overwrite on, and the sentinel is removed, so the environment cannot
// change the expected results. The table pins braces, adjacent references, a lone "$" and "$-"
// kept as literal text, a digit name, an empty value that vanishes, and the exact result when A's
// value itself holds a reference.
TEST(ImportPluginExpandEnv, ReplacesReferencesInOrder) {
  setenv("HOME", "/h", 1);
  setenv("A", "$B", 1);
  setenv("B", "x", 1);
  setenv("5", "five", 1);
  setenv("EMPTY", "", 1);
  unsetenv("VYR_SURELY_UNSET");
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"${HOME}/x", "/h/x"},
      {"$HOME$HOME", "/h/h"},
      {"a $ b", "a $ b"},
      {"$-x", "$-x"},
      {"$5", "five"},
      {"$A-$B", "x-$B"},
      {"pre${EMPTY}post", "prepost"},
      {"no refs", "no refs"},
      {"${VYR_SURELY_UNSET}/x", std::nullopt},
  };
  // An unset variable makes the whole result nullopt rather than a partly expanded text. The input
  // is streamed so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.out) << c.in;
}

// Only positive finite numbers count as a sag: zero, negatives, non-numbers, the empty text, a
// value that overflows to infinity, "inf", "nan" and a null pointer all give no value.
TEST(ImportPluginConfig, ParsesSagAndPause) {
  EXPECT_EQ(ParseVisualSag("0.25"), 0.25);
  EXPECT_EQ(ParseVisualSag("2"), 2.0);
  for (const char* bad : {"0", "-1", "abc", "", "1e999", "inf", "nan"}) {
    EXPECT_FALSE(ParseVisualSag(bad)) << bad;
  }
  EXPECT_FALSE(ParseVisualSag(nullptr));
  // A pause must be a non-negative whole number. "0" is allowed, while fractions, signs, empty
  // text and a value too large to accept are rejected.
  EXPECT_EQ(ParsePauseMs("0"), 0);
  EXPECT_EQ(ParsePauseMs("25"), 25);
  for (const char* bad : {"", "-1", "1.5", "x", "99999999999"}) EXPECT_FALSE(ParsePauseMs(bad)) << bad;
}

// Empty pieces between separators, and before a leading separator, are kept. A trailing separator
// adds no empty last piece, and empty input yields no pieces at all.
TEST(ImportPluginAttrs, SplitKeepsInnerEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,c", ','), (V{"a", "b", "c"}));
  EXPECT_EQ(split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(split("a,b,", ','), (V{"a", "b"}));
  EXPECT_EQ(split(",a", ','), (V{"", "a"}));
  EXPECT_EQ(split("", ','), V{});
}

// The quoted "key":value form has its quotes removed, and an unquoted number is kept as text. The
// malformed inputs pin the exact pairs that come back, so any change to the parser shows here. The
// wide overload is checked on non-ASCII text.
TEST(ImportPluginAttrs, ParsesMetadataTexts) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ParseMetadata(std::string("\"color\":\"red\"")), (P{"color", "red"}));
  EXPECT_EQ(ParseMetadata(std::string("\"size\":12")), (P{"size", "12"}));
  EXPECT_EQ(ParseMetadata(std::string("plain")), (P{"", ""}));
  EXPECT_EQ(ParseMetadata(std::string("")), (P{"", ""}));
  EXPECT_EQ(ParseMetadata(std::string(":abc")), (P{"abc", "abc"}));
  EXPECT_EQ(ParseMetadata(std::string("a:b")), (P{":b", "b"}));
  EXPECT_EQ(ParseMetadata(std::string("\"k\":\"")), (P{"k", ""}));
  auto wide = ParseMetadata(std::u16string(u"\"цвет\":\"красный\""));
  EXPECT_EQ(wide.first, u"цвет");
  EXPECT_EQ(wide.second, u"красный");
}

// Each id-like key added in turn takes over what GetNodeUuidAttribute returns. Adding "key" a
// second time replaces its value in place at index 0 and adds no fifth entry.
TEST(ImportPluginAttrs, ReplacingKeepsPositionAndUuidPriority) {
  VyrNodeAttributes attrs;
  attrs.AddAttribute("key", "k-uuid");
  EXPECT_EQ(attrs.GetNodeUuidAttribute(), "k-uuid");
  attrs.AddAttribute("vyr_UniqueCompID", "comp");
  EXPECT_EQ(attrs.GetNodeUuidAttribute(), "comp");
  attrs.AddAttribute("product_uuid", "prod");
  EXPECT_EQ(attrs.GetNodeUuidAttribute(), "prod");
  attrs.AddAttribute("UuidInstance", "inst");
  EXPECT_EQ(attrs.GetNodeUuidAttribute(), "inst");
  attrs.AddAttribute("key", "second");
  ASSERT_EQ(attrs.Count(), 4u);
  EXPECT_STREQ(attrs.Array()[0]->key, "key");
  EXPECT_STREQ(attrs.Array()[0]->value, "second");
  // A fresh attribute set with no id-like key reports an empty id.
  EXPECT_EQ(VyrNodeAttributes().GetNodeUuidAttribute(), "");
}

TEST(ImportPluginAttrs, FillAttrsAppliesRulesAndSkipsBrokenTexts) {
  // The save rules are global, so they are cleared first so that rules from other tests do not
  // apply, and cleared again at the end.
  AttributeSaveRules().clear();
  // The five rule forms are a string rule for all, a named list, an empty list, a bare "string"
  // with no kind, and a number rule for all. All five are stored, even the empty list.
  for (const char* rule : {"string:all", "string:list:Material,Mass,Absent", "string:list:", "string",
                           "number:all"}) {
    VyrNodeAttributes::SetAttributeSaveParams(rule);
  }
  ASSERT_EQ(AttributeSaveRules().size(), 5u);
  EXPECT_EQ(AttributeSaveRules()[1].names, (std::vector<std::string>{"Material", "Mass", "Absent"}));
  EXPECT_TRUE(AttributeSaveRules()[3].kind.empty());

  vyr::KxAttributeContainer c;
  // The product info supplies the "id" and "name" attributes checked below.
  c.Add(std::make_shared<vyr::KxProductInfo>(u"P-1", u"Part one"));
  // Under type 205, a text named ks_metadata is parsed as metadata, so its pair "color"/"red" is
  // saved instead of the raw text.
  c.Add(std::make_shared<vyr::KxTextAttribute>(205, u"ks_metadata", u"\"color\":\"red\""));
  c.Add(std::make_shared<vyr::KxTextAttribute>(201, u"uuid-a", u"11111111-0000-4000-8000-000000000001"));
  c.Add(std::make_shared<vyr::KxTextAttribute>(205, u"Material", u"steel"));
  c.Add(std::make_shared<vyr::KxTextAttribute>(205, u"Mass", u"12"));
  // A lone low surrogate (0xDC00) cannot be converted to UTF-8, so this attribute is skipped
  // rather than saved broken.
  c.Add(std::make_shared<vyr::KxTextAttribute>(205, u"broken", std::u16string(1, char16_t(0xDC00))));
  c.Add(std::make_shared<vyr::KxTextAttribute>(210, u"other", u"o"));  // outside 201..205 for "all"
  VyrNodeAttributes attrs;
  attrs.FillAttrs(c);
  auto value = [&](const char* key) { auto v = attrs.Find(key); return v ? *v : std::string("<none>"); };
  EXPECT_EQ(value("id"), "P-1");
  EXPECT_EQ(value("name"), "Part one");
  EXPECT_EQ(value("color"), "red");
  // Every text attribute 201..214 in order sets UuidInstance: the last one (210) wins.
  EXPECT_EQ(value("UuidInstance"), "o");
  EXPECT_EQ(value("Material"), "steel");
  EXPECT_EQ(value("Mass"), "12");
  EXPECT_EQ(value("uuid-a"), "11111111-0000-4000-8000-000000000001");
  // Type 210 lies outside the 201..205 range of the "all" rule, so "other" is not saved under its
  // own name.
  EXPECT_EQ(value("other"), "<none>");
  EXPECT_EQ(value("broken"), "<none>");
  // Naming an attribute in a list rule does not create it when the container lacks it.
  EXPECT_EQ(value("Absent"), "<none>");
  AttributeSaveRules().clear();
}

TEST(ImportPluginMaterials, IdentifierAndRandomUuidTexts) {
  std::array<uint8_t, 16> bytes{};
  // The bytes run 0x00, 0x11, ... 0xFF, so the expected text is those bytes in lowercase hex,
  // grouped 8-4-4-4-12.
  for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(i * 0x11);
  EXPECT_EQ(IdentifierText(bytes), "00112233-4455-6677-8899-aabbccddeeff");
  // This is the random (version 4) UUID form: the version digit is 4 and the variant digit is one
  // of 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    auto text = NewMaterialUuid();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    // Index 19 is the first character of the fourth group (8+1+4+1+4+1), which is the variant
    // digit.
    variants.insert(text[19]);
    seen.insert(text);
  }
  // Two hundred draws must all differ and must hit all four variant digits.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(variants.size(), 4u);  // 8, 9, a and b all drawn
}

TEST(ImportPluginMaterials, SharesByIdentifierThenByKeyColour) {
  // A new builder already holds the default material at index 0: no uuid, grey diffuse, black
  // ambient and specular, and shininess 1.
  RefsBuilder b;
  uint32_t count = 0;
  auto* list = b.GetMaterials(&count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0].uuid, nullptr);
  EXPECT_EQ(list[0].diffuse, 0xFF707070u);
  EXPECT_EQ(list[0].ambient, 0xFF000000u);
  EXPECT_EQ(list[0].specular, 0xFF000000u);
  EXPECT_EQ(list[0].shininess, 1);

  auto red = visual({1, 0, 0, 1});
  const uint16_t r1 = b.AddMaterial(red);
  auto redShiny = red;
  redShiny.shininess = 90;
  redShiny.specular = {1, 1, 1, 1};
  EXPECT_EQ(b.AddMaterial(redShiny), r1);  // key colour ignores shininess and specular
  // The first material added gets index 1, after the default.
  EXPECT_EQ(r1, 1);

  vyr::KxVisual withId = visual({0, 0, 1, 1});
  for (int i = 0; i < 16; ++i) withId.identifier[i] = uint8_t(i * 0x11);
  const uint16_t id1 = b.AddMaterial(withId);
  auto sameIdOtherColour = visual({0, 1, 0, 1});
  sameIdOtherColour.identifier = withId.identifier;
  // Lookup by identifier comes before colour, so the same identifier returns id1 even though the
  // diffuse differs.
  EXPECT_EQ(b.AddMaterial(sameIdOtherColour), id1);

  // A new identifier with a known key colour makes a material and takes the colour over.
  auto redWithId = red;
  // red's other identifier bytes are zero, as the uuid text expected for r2 below shows. Setting
  // byte 15 makes an identifier no material has yet.
  redWithId.identifier[15] = 7;
  const uint16_t r2 = b.AddMaterial(redWithId);
  EXPECT_NE(r2, r1);
  // After r2 is made, plain red with no identifier resolves to r2, not r1.
  EXPECT_EQ(b.AddMaterial(red), r2);

  list = b.GetMaterials(&count);
  // The four materials are the default, r1, id1 and r2.
  ASSERT_EQ(count, 4u);
  EXPECT_STREQ(list[id1].uuid, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_STREQ(list[r2].uuid, "00000000-0000-0000-0000-000000000007");
  // Red (1,0,0,1) packs as 0xFF0000FF: red in the lowest byte and alpha in the top byte.
  EXPECT_EQ(list[r1].diffuse, 0xFF0000FFu);
  // A material added without an identifier still gets a full 36-character uuid text.
  EXPECT_EQ(std::string(list[r1].uuid).size(), 36u);
}

// Each colour channel is scaled by its own alpha, and the top byte comes from opacity. For
// example, diffuse (1,0,0,0.5) gives red 0.5×255 = 127.5, stored as 0x80, with alpha 0xFF from
// opacity 255. Ambient green and specular blue land in the second and third bytes the same way.
TEST(ImportPluginMaterials, PremultipliesAndPacksOpacity) {
  RefsBuilder b;
  auto v = visual({1, 0, 0, 0.5f}, {0, 1, 0, 0.5f});
  v.opacity = 255;
  v.shininess = 42;
  v.specular = {0, 0, 1, 0.5f};
  auto i = b.AddMaterial(v);
  uint32_t n = 0;
  const auto& m = b.GetMaterials(&n)[i];
  EXPECT_EQ(m.diffuse, 0xFF000080u);
  EXPECT_EQ(m.ambient, 0xFF008000u);
  EXPECT_EQ(m.specular, 0xFF800000u);
  EXPECT_EQ(m.shininess, 42);
  auto translucent = visual({0, 0, 1, 1});
  translucent.opacity = 0;
  const uint16_t t = b.AddMaterial(translucent);
  // With opacity 0 the alpha byte is 0, yet blue stays full at 0xFF. Opacity does not scale the
  // colour channels.
  EXPECT_EQ(b.GetMaterials(&n)[t].diffuse, 0x00FF0000u);
}

TEST(ImportPluginGeometry, NormalsAreUnitAndOrderDependent) {
  // Two triangles of a unit square in z = 0, then a folded third one.
  std::vector<float> p = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  std::vector<float> n(12, 0.0f);
  std::vector<uint32_t> idx = {0, 1, 2, 0, 2, 3};
  BuildNormals(p.data(), n.data(), idx.data(), idx.size());
  for (int v = 0; v < 4; ++v) {
    EXPECT_FLOAT_EQ(n[3 * v + 2], 1.0f);
    EXPECT_FLOAT_EQ(std::hypot(n[3 * v], n[3 * v + 1], n[3 * v + 2]), 1.0f);
  }
  // Vertex 0 shared by a +z and a +x facing triangle: the later one weighs as much as the sum.
  std::vector<float> q = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<float> m(12, 0.0f);
  std::vector<uint32_t> two = {0, 1, 2, 0, 2, 3};
  BuildNormals(q.data(), m.data(), two.data(), two.size());
  // Vertex 0 is expected to be (1,0,1)/√2, that is about 0.7071 in x and in z.
  const float s = std::sqrt(0.5f);
  EXPECT_NEAR(m[0], s, 1e-6);
  EXPECT_NEAR(m[2], s, 1e-6);
  // Degenerate triangles leave zero normals.
  std::vector<float> z(9, 0.0f);
  std::vector<float> zn(9, 0.0f);
  std::vector<uint32_t> zi = {0, 1, 2};
  BuildNormals(z.data(), zn.data(), zi.data(), 3);
  EXPECT_EQ(zn, std::vector<float>(9, 0.0f));
}

TEST(ImportPluginGeometry, BuildsFacesAndEdgesFromMesh) {
  RefsBuilder b;
  vyr::KxMesh mesh;
  mesh.Grids().push_back(grid({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}));
  // The second grid's triangle 0,1,9 names a point that does not exist, so only 0,1,2 survives.
  // Offset by the first grid's 4 points, it appears as 4,5,6.
  auto second = grid({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {0, 1, 2, 0, 1, 9});  // last one names no point
  second->Attributes().Add(std::make_shared<vyr::KxVisualAttribute>(visual({0, 1, 0, 1})));
  mesh.Grids().push_back(second);
  mesh.Polylines().push_back(polyline(3, 0));
  mesh.Polylines().push_back(polyline(1, 1));
  auto hidden = polyline(4, 2);
  hidden->Attributes().Add(std::make_shared<vyr::KxVisibilityAttribute>(false));
  mesh.Polylines().push_back(hidden);
  mesh.Polylines().push_back(polyline(2, 3));

  VyrGeometry g;
  // Grids without a visual take default material 0. The second grid's visual adds material 1 on
  // both front and back.
  b.SetDefaultMaterial(0);
  ASSERT_TRUE(g.BuildFaces(&mesh, b));
  ASSERT_TRUE(g.BuildEdges(&mesh, b));
  auto* rec = g.CType();
  ASSERT_EQ(rec->facesAttrsCount, 2u);
  ASSERT_EQ(rec->edgesAttrsCount, 1u);
  EXPECT_EQ(rec->facesAttrs[0]->visionType, 0);
  EXPECT_EQ(rec->facesAttrs[1]->visionType, 1);
  EXPECT_EQ(rec->facesAttrs[0]->dataType, 3);
  // Points from both grids are merged into one buffer: 7 points × 3 floats = 21. Attribute 0 holds
  // positions and attribute 1 holds normals.
  EXPECT_EQ(rec->facesAttrs[0]->size, 21u);
  auto normals = floats(rec->facesAttrs[1]);
  ASSERT_EQ(normals.size(), 21u);
  for (size_t v = 0; v < 7; ++v) {
    EXPECT_NEAR(std::hypot(normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]), 1.0, 1e-6);
  }
  ASSERT_EQ(rec->facesCount, 2u);
  EXPECT_EQ(indices(rec->faces[0]), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(indices(rec->faces[1]), (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(rec->faces[0]->frontMaterial, 0);
  EXPECT_EQ(rec->faces[1]->frontMaterial, 1);
  EXPECT_EQ(rec->faces[1]->backMaterial, 1);

  // The hidden polyline contributes no points, so 3+1+2 = 6 points × 3 floats = 18.
  EXPECT_EQ(rec->edgesAttrs[0]->size, 18u);
  ASSERT_EQ(rec->edgesCount, 3u);
  // A 3-point polyline becomes segment pairs 0-1 and 1-2. A 1-point polyline yields an empty edge.
  // The last polyline starts at point 4, because the hidden one is skipped without a slot.
  EXPECT_EQ(indices(rec->edges[0]), (std::vector<uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(indices(rec->edges[1]), std::vector<uint32_t>{});
  EXPECT_EQ(indices(rec->edges[2]), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(rec->edges[2]->style, 0);
}

// Normals supplied for every point are copied as they are. BuildFaces reports failure for a null
// mesh.
TEST(ImportPluginGeometry, KeepsGivenNormalsWhenEveryPointHasOne) {
  RefsBuilder b;
  vyr::KxMesh mesh;
  auto g1 = grid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
  g1->Normals() = {{0, 0, 2}, {0, 0, 2}, {0, 0, 2}};  // taken as given, not renormalised
  mesh.Grids().push_back(g1);
  VyrGeometry g;
  ASSERT_TRUE(g.BuildFaces(&mesh, b));
  EXPECT_EQ(floats(g.CType()->facesAttrs[1]), (std::vector<float>{0, 0, 2, 0, 0, 2, 0, 0, 2}));
  EXPECT_FALSE(VyrGeometry().BuildFaces(nullptr, b));
}
