// The streamed geometry byte format, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "api/rpc/geometry_format.h"
#include "geom_reader.h"

namespace vyr {
namespace {

using geomformat::serializeRepresentation;

// Little-endian hex of the expected bytes, written out by hand: "u16 1" is "0100".
std::string hex(const std::string& bytes) {
  // Each byte becomes two lowercase hex digits, high nibble first, so the u16 value 1 stored
  // little-endian as bytes 0x01 0x00 reads "0100", as in the hand-written expectations below.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Gives the hex of a float's bit pattern, least significant byte first, so that it can be spliced
// into expected strings. For example, 1.0f has the bits 0x3f800000 and becomes "0000803f", as in
// the documented example.
std::string f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const unsigned b = (bits >> (8 * i)) & 0xff;
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// The expected bytes show that an attribute's tag is its kind plus 10, modulo 256: kind 0 gives
// tag 10 ("0a00") and kind 1 gives tag 11. The length field is four bytes per value, so nine
// values give 36 ("24000000").
GeomFloatAttribute attr(uint8_t kind, std::vector<float> values) {
  GeomFloatAttribute a;
  a.VisionType = kind;
  a.DataType = 3;
  a.Size = values.size();
  a.Data = Array<float>(values);
  return a;
}

// Size must match the index count, because the encoder writes it as the list's u32 count ahead of
// the front and back materials.
Face face(std::vector<uint32_t> indices, uint16_t front, uint16_t back) {
  Face f;
  f.Size = indices.size();
  f.Indices = Array<uint32_t>(indices);
  f.Front_material = front;
  f.Back_material = back;
  return f;
}

// The style is 64-bit, but only its low 16 bits reach the bytes: 0x12345 is written as "4523".
Edge edge(std::vector<uint32_t> indices, uint64_t style) {
  Edge e;
  e.Size = indices.size();
  e.Indices = Array<uint32_t>(indices);
  e.Style = style;
  return e;
}

// The uuid "r" appears nowhere in any expected string, so a representation's bytes carry only its
// geometry.
Representation rep(std::vector<Geometry> blocks) {
  Representation r;
  r.Uuid = "r";
  r.Geoms = std::move(blocks);
  return r;
}

TEST(GeometryFormat, ExactBytes) {
  Geometry facesOnly;
  facesOnly.FacesAttrs = {attr(0, {1, 2, 3, 4, 5, 6, 7, 8, 9})};
  facesOnly.Faces = {face({0, 1, 2, 0}, 0, 1)};

  Geometry edgesOnly;
  edgesOnly.EdgesAttrs = {attr(0, {0.5f, 0, 0, 1, 0, 0})};
  edgesOnly.Edges = {edge({0, 1}, 0x12345)};

  Geometry neither;
  neither.FacesAttrs = {attr(0, {1, 2, 3})};  // attributes alone make no section

  Geometry skipped;  // attributes and lists without data are left out; the section stays
  skipped.FacesAttrs = {GeomFloatAttribute{}, attr(1, {0, 0, 1})};
  skipped.Faces = {Face{}, face({7, 8, 9}, 2, 2)};

  Geometry oddKind;
  oddKind.FacesAttrs = {attr(250, {1})};  // 250 + 10 modulo 256 = 4
  oddKind.Faces = {face({0}, 0, 0)};

  const std::string positions = f32(1) + f32(2) + f32(3) + f32(4) + f32(5) + f32(6) + f32(7) + f32(8) + f32(9);
  // faces and edges default to on and are passed straight to serializeRepresentation as its two
  // flags; a case with a flag off expects that kind of section to be dropped from every block.
  struct Case {
    const char* name;
    Representation rep;
    std::string expected;
    bool faces = true, edges = true;
  } cases[] = {
      {"no blocks", rep({}), "0100" "6400" "0200"},
      {"blocks with neither faces nor edges", rep({neither, Geometry{}}), "0100" "6400" "0200"},
      {"faces and no edges: one faces section, no edges section", rep({facesOnly}),
       "0100" "6400"
       "0100" "3200"
       "0a00" "24000000" + positions +             // position attribute: tag 10, 36 bytes, nine f32
       "3200" "04000000" "0000" "0100"             // face: 4 indices, front 0, back 1
       "00000000" "01000000" "02000000" "00000000"
       "0200"
       "0200"},
      {"edges: tag 51, index count, style low 16 bits", rep({edgesOnly}),
       "0100" "6400"
       "0100" "3300"
       "0a00" "18000000" + f32(0.5f) + f32(0) + f32(0) + f32(1) + f32(0) + f32(0) +
       "3300" "02000000" "4523" "00000000" "01000000"
       "0200"
       "0200"},
      {"blocks in order, each faces then edges", rep({edgesOnly, facesOnly}),
       "0100" "6400"
       "0100" "3300" "0a00" "18000000" + f32(0.5f) + f32(0) + f32(0) + f32(1) + f32(0) + f32(0) +
       "3300" "02000000" "4523" "00000000" "01000000" "0200"
       "0100" "3200" "0a00" "24000000" + positions +
       "3200" "04000000" "0000" "0100" "00000000" "01000000" "02000000" "00000000" "0200"
       "0200"},
      {"missing data left out", rep({skipped}),
       "0100" "6400"
       "0100" "3200"
       "0b00" "0c000000" + f32(0) + f32(0) + f32(1) +  // normals: tag 11
       "3200" "03000000" "0200" "0200" "07000000" "08000000" "09000000"
       "0200"
       "0200"},
      {"attribute tag modulo 256", rep({oddKind}),
       "0100" "6400" "0100" "3200" "0400" "04000000" + f32(1) + "3200" "01000000" "0000" "0000" "00000000" "0200" "0200"},
      {"faces flag off", rep({facesOnly, edgesOnly}),
       "0100" "6400" "0100" "3300" "0a00" "18000000" + f32(0.5f) + f32(0) + f32(0) + f32(1) + f32(0) + f32(0) +
       "3300" "02000000" "4523" "00000000" "01000000" "0200" "0200",
       false, true},
      {"edges flag off", rep({edgesOnly}), "0100" "6400" "0200", true, false},
  };
  for (const Case& c : cases) {
    std::string out = "prefix";  // appended, never overwritten
    serializeRepresentation(out, c.faces, c.edges, c.rep);
    // Checks that the encoder appends to the string it is given rather than clearing it, so
    // several representations can share one buffer.
    ASSERT_EQ(out.substr(0, 6), "prefix") << c.name;
    EXPECT_EQ(hex(out.substr(6)), c.expected) << c.name;
    // encodedSize takes no flags, so it is only checked against output written with both kinds of
    // section on.
    if (c.faces && c.edges) {
      EXPECT_EQ(geomformat::encodedSize(c.rep), out.size() - 6) << c.name;
    }
  }
}

// The worked example of docs/rpc-api.md, byte for byte.
TEST(GeometryFormat, TheDocumentedExample) {
  Geometry g;
  g.FacesAttrs = {attr(0, {0, 0, 0, 1, 0, 0, 0, 1, 0})};
  g.Faces = {face({0, 1, 2}, 0, 0)};
  g.EdgesAttrs = {attr(0, {0, 0, 0, 1, 0, 0})};
  g.Edges = {edge({0, 1}, 1)};
  std::string out;
  serializeRepresentation(out, true, true, rep({g}));
  const std::string documented =
      "01006400"
      "01003200"
      "0a0024000000"
      "000000000000000000000000"
      "0000803f0000000000000000"
      "000000000000803f00000000"
      "32000300000000000000"
      "000000000100000002000000"
      "0200"
      "01003300"
      "0a0018000000"
      "000000000000000000000000"
      "0000803f0000000000000000"
      "3300020000000100"
      "0000000001000000"
      "0200"
      "0200";
  // 128 bytes is 4 for the representation head, plus 70 for the faces section (4 + 6 + 36 + 10 +
  // 12 + 2), plus 52 for the edges section (4 + 6 + 24 + 8 + 8 + 2), plus 2 for the end mark.
  EXPECT_EQ(out.size(), 128u);
  EXPECT_EQ(hex(out), documented);
}

TEST(GeometryFormat, ReadsBackWithTheTestReader) {
  Geometry g;
  g.FacesAttrs = {attr(0, {0, 0, 0, 1, 0, 0, 0, 1, 0}), attr(1, {0, 0, 1, 0, 0, 1, 0, 0, 1})};
  g.Faces = {face({0, 1, 2}, 3, 4), face({2, 1, 0}, 5, 6)};
  g.EdgesAttrs = {attr(0, {0, 0, 0, 1, 1, 1})};
  g.Edges = {edge({0, 1}, 7)};
  std::string out;
  // Two representations go into one buffer back to back; the reader must split them by their 1/100
  // heads and 2 end marks alone.
  serializeRepresentation(out, true, true, rep({g}));
  serializeRepresentation(out, true, true, rep({}));
  auto reps = rpctest::GeomReader(out).readAll();
  ASSERT_TRUE(reps);
  ASSERT_EQ(reps->size(), 2u);
  ASSERT_EQ((*reps)[0].sections.size(), 2u);
  const auto& faces = (*reps)[0].sections[0];
  EXPECT_TRUE(faces.faces);
  ASSERT_EQ(faces.attributes.size(), 2u);
  // Kind 1 comes back as tag 11, the same offset of 10 that the exact-byte cases show.
  EXPECT_EQ(faces.attributes[1].first, 11);
  EXPECT_EQ(faces.attributes[1].second, std::vector<float>({0, 0, 1, 0, 0, 1, 0, 0, 1}));
  ASSERT_EQ(faces.lists.size(), 2u);
  EXPECT_EQ(faces.lists[1].indices, std::vector<uint32_t>({2, 1, 0}));
  EXPECT_EQ(faces.lists[1].a, 5);
  EXPECT_EQ(faces.lists[1].b, 6);
  // The second section holds the edges, because a block writes its faces section before its edges
  // section.
  EXPECT_FALSE((*reps)[0].sections[1].faces);
  EXPECT_EQ((*reps)[0].sections[1].lists[0].a, 7);
  EXPECT_TRUE((*reps)[1].sections.empty());
  // Every cut of the bytes is refused by the reader, so the counts above can be trusted.
  for (size_t n = 1; n < out.size(); ++n) {
    // The empty representation is exactly 6 bytes ("0100" "6400" "0200"), so cutting exactly those
    // off leaves one whole representation. Every other cut ends inside a field or an unfinished
    // representation.
    if (n == out.size() - 6) continue;  // the first representation alone is a valid message
    EXPECT_FALSE(rpctest::GeomReader(out.substr(0, n)).readAll()) << n;
  }
}

}  // namespace
}  // namespace vyr
