// Converter plug-ins: the PLY plug-in loaded through the converter interface, in C++ and C.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

#include "kernel_test_util.h"
#include "vyr/converter_plugin.h"
#include "vyr/kernel.h"

namespace vyr {
namespace {

// Every test loads the PLY plug-in from the lib folder under the build directory; LoadFailures
// uses libvyr.so from the same folder as a real library that lacks the entry point.
std::string PlyPlugin() { return (kerneltest::BuildDir() / "lib" / "libvyrply.so").string(); }

// A unit square (two triangles via one quad) plus one triangle, in PLY text.
const char kAsciiPly[] =
    "ply\n"
    "format ascii 1.0\n"
    "comment made by the kernel test\n"
    "element vertex 5\n"
    "property float x\nproperty float y\nproperty float z\n"
    "property uchar red\nproperty uchar green\nproperty uchar blue\n"
    "element face 2\n"
    "property list uchar int vertex_indices\n"
    "end_header\n"
    "0 0 0 255 0 0\n1 0 0 0 255 0\n1 1 0 0 0 255\n0 1 0 9 9 9\n0.5 0.5 2 1 2 3\n"
    "4 0 1 2 3\n"
    "3 0 1 4\n";

// Appends the bytes of v to out in the requested byte order: it copies the native bytes, then
// reverses them only when the native order differs from the one asked for. For example, uint32_t 1
// with bigEndian true on a little-endian host copies 01 00 00 00, and the reverse turns it into 00
// 00 00 01. For one-byte types the reverse changes nothing.
template <typename T>
void Put(std::string& out, T v, bool bigEndian) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof v);
  // The comparison is true exactly when the requested order and the native order differ:
  // big-endian wanted on a little-endian host, or little-endian wanted on a big-endian host.
  if (bigEndian == (std::endian::native == std::endian::little)) std::reverse(b, b + sizeof b);
  out.append(b, sizeof b);
}

// The same content in binary, with normals and an extra element the reader must skip.
std::string BinaryPly(bool bigEndian) {
  // The body written below must follow this header field by field: five vertices of six floats
  // each, two faces with a uchar count and uint indices, then one edge of two ints. The edge is
  // declared only so the reader has to step over it.
  std::string out = std::string("ply\nformat ") + (bigEndian ? "binary_big_endian" : "binary_little_endian") +
                    " 1.0\n"
                    "element vertex 5\n"
                    "property float x\nproperty float y\nproperty float z\n"
                    "property float nx\nproperty float ny\nproperty float nz\n"
                    "element face 2\n"
                    "property list uchar uint vertex_indices\n"
                    "element edge 1\n"
                    "property int vertex1\nproperty int vertex2\n"
                    "end_header\n";
  // These are the same five points as kAsciiPly, so every encoding yields the same mesh; the fifth
  // point's z of 2 is what the import test and the bounding box check.
  const float v[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 2}};
  for (const auto& p : v) {
    for (float c : p) Put(out, c, bigEndian);
    // Every vertex gets the normal (0, 0, 1), which is why the binary cases expect five normals
    // and the ASCII case none.
    for (float n : {0.0f, 0.0f, 1.0f}) Put(out, n, bigEndian);
  }
  // The first face is a uchar count of 4 followed by four uint32 indices: the quad 0-1-2-3 that
  // becomes two triangles.
  Put<uint8_t>(out, 4, bigEndian);
  for (uint32_t i : {0u, 1u, 2u, 3u}) Put(out, i, bigEndian);
  // The second face is the triangle 0-1-4, the third triangle of the mesh.
  Put<uint8_t>(out, 3, bigEndian);
  for (uint32_t i : {0u, 1u, 4u}) Put(out, i, bigEndian);
  // The edge's two int32 values come last. Cutting 20 bytes from the little-endian file therefore
  // removes these 8 bytes and 12 of the second face's 13, leaving only its count byte.
  Put<int32_t>(out, 0, bigEndian);
  Put<int32_t>(out, 1, bigEndian);
  return out;
}

// Returns a fresh converter with the plug-in loaded, after checking that it starts unloaded. It
// uses EXPECT rather than ASSERT because this helper returns a value, so a failed load is recorded
// and the pointer is still returned.
KxConverterPtr LoadedPly(const KxOptionMap& options = {}) {
  auto converter = KxConverter::Create();
  EXPECT_FALSE(converter->IsLoaded());
  EXPECT_EQ(converter->LoadPlugin(PlyPlugin(), options), kKxOk);
  EXPECT_TRUE(converter->IsLoaded());
  return converter;
}

// One PLY encoding per instantiation; name becomes the test-name suffix, and bigEndian matters
// only when binary is set.
struct PlyCase {
  const char* name;
  bool binary, bigEndian;
};

class KernelPlyConverter : public testing::TestWithParam<PlyCase> {};

TEST_P(KernelPlyConverter, ImportsMeshIntoDocument) {
  const PlyCase& c = GetParam();
  kerneltest::ScratchDir dir;
  // The file is named part.ply in every case because the product name checked below comes from the
  // file name.
  const std::string path = dir.Write("part.ply", c.binary ? BinaryPly(c.bigEndian) : std::string(kAsciiPly));
  auto converter = LoadedPly();
  KxModelDocument doc;
  ASSERT_EQ(converter->ImportFile(path, doc), kKxOk);
  auto assembly = doc.GetAssembly();
  ASSERT_TRUE(assembly);
  ASSERT_EQ(assembly->Count(), 1u);
  auto mesh = std::dynamic_pointer_cast<KxMesh>(assembly->GetItem(0));
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->PointCount(), 5u);
  // 3 = the 2 triangles from the quad plus the separate triangle.
  EXPECT_EQ(mesh->TriangleCount(), 3u);  // the quad is fanned into two
  EXPECT_EQ(mesh->NormalCount(), c.binary ? 5u : 0u);
  // The first grid keeps the file's point order, so index 4 is the apex at z = 2.
  EXPECT_FLOAT_EQ(mesh->Grids()[0]->Points()[4].z, 2.0f);
  auto info = std::dynamic_pointer_cast<KxProductInfo>(mesh->Attributes().Get(kKxAttrProduct));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name(), u"part.ply");
  // The box maximum of x = 1 comes from the square and z = 2 from the apex; the scale test relies
  // on this z.
  const KxCube box = mesh->GetCube();
  EXPECT_FLOAT_EQ(box.max[0], 1);
  EXPECT_FLOAT_EQ(box.max[2], 2);
}

// Three cases (ASCII, binary little-endian, binary big-endian), named by their name field.
INSTANTIATE_TEST_SUITE_P(Encodings, KernelPlyConverter,
                         testing::Values(PlyCase{"ascii", false, false}, PlyCase{"binary_le", true, false},
                                         PlyCase{"binary_be", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Content that is not PLY must return kKxErrNoReader and leave the document without an assembly.
// Damaged PLY must fail with some other status, which shows that the plug-in claimed the file and
// then rejected it.
TEST(KernelConverter, OtherFormatsAnswerTwelveAndBrokenPlyFails) {
  kerneltest::ScratchDir dir;
  auto converter = LoadedPly();
  KxModelDocument doc;
  const std::string step = dir.Write("part.step", "ISO-10303-21;\nHEADER;\nENDSEC;\n");
  EXPECT_EQ(converter->ImportFile(step, doc), kKxErrNoReader);
  EXPECT_FALSE(doc.GetAssembly());
  // The STL sample is checked only when a samples folder is configured.
  if (!kerneltest::SamplesDir().empty()) {
    EXPECT_EQ(converter->ImportFile(kerneltest::Sample("stl/gearwheel.bin.stl"), doc), kKxErrNoReader);
  }

  std::string truncated = BinaryPly(false);
  truncated.resize(truncated.size() - 20);
  // In order: the truncated binary file; a face index 9 with only three vertices; a vertex count
  // far beyond the data and beyond 32 bits; an unknown format keyword; a vertex element with only
  // a y property.
  const std::string cases[] = {
      truncated,
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 9\n",
      "ply\nformat ascii 1.0\nelement vertex 99999999999\nproperty float x\nproperty float y\nproperty float z\n"
      "end_header\n0 0 0\n",
      "ply\nformat klingon 1.0\nend_header\n",
      "ply\nformat ascii 1.0\nelement vertex 1\nproperty float y\nend_header\n1\n",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case gets its own file name, and i is streamed into every expectation to identify the
    // failing case.
    const std::string path = dir.Write("bad" + std::to_string(i) + ".ply", cases[i]);
    KxModelDocument bad;
    const int status = converter->ImportFile(path, bad);
    EXPECT_NE(status, kKxOk) << i;
    EXPECT_NE(status, kKxErrNoReader) << i;
    EXPECT_FALSE(bad.GetAssembly()) << i;
  }
}

// Counts read from the file are whole numbers that the rest of the file can hold: a NaN list
// count once passed the range check and looped for ever.
TEST(KernelConverter, HostileListCountsFail) {
  kerneltest::ScratchDir dir;
  auto converter = LoadedPly();
  // Builds a little-endian binary PLY with three vertices and one face whose list count has type
  // countType. The count is written as a float when countType is "float" and as a double
  // otherwise, followed by three int32 indices.
  auto withCount = [](float count, const char* countType) {
    std::string out = std::string("ply\nformat binary_little_endian 1.0\nelement vertex 3\n"
                                  "property float x\nproperty float y\nproperty float z\n"
                                  "element face 1\nproperty list ") +
                      countType + " int vertex_indices\nend_header\n";
    for (float c : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) Put(out, c, false);
    if (std::string(countType) == "float") Put(out, count, false);
    else Put(out, static_cast<double>(count), false);
    for (int32_t i : {0, 1, 2}) Put(out, i, false);
    return out;
  };
  // Binary counts that are NaN, infinite, fractional, too large or negative; an ASCII uchar count
  // of 200 with only three indices behind it; an ASCII NaN index; and a double coordinate far
  // outside the float range.
  const std::string cases[] = {
      withCount(std::numeric_limits<float>::quiet_NaN(), "float"),
      withCount(std::numeric_limits<float>::infinity(), "double"),
      withCount(2.5f, "float"),
      withCount(1000.f, "float"),  // more indices than the file holds
      withCount(-3.f, "double"),
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n200 0 1 2\n",
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 1\nproperty list float int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 nan\n",
      "ply\nformat ascii 1.0\nelement vertex 1\nproperty double x\nproperty double y\nproperty double z\n"
      "end_header\n1e300 0 0\n",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    KxModelDocument doc;
    // Every hostile case must return exactly status 2 and leave no assembly, not merely some
    // failure.
    EXPECT_EQ(converter->ImportFile(dir.Write("hostile" + std::to_string(i) + ".ply", cases[i]), doc), 2) << i;
    EXPECT_FALSE(doc.GetAssembly()) << i;
  }
  KxModelDocument fine;
  // The same builder with a count of 3 imports, so the failures above come from the count and not
  // from the file layout.
  EXPECT_EQ(converter->ImportFile(dir.Write("fine.ply", withCount(3.f, "float")), fine), kKxOk);
}

TEST(KernelConverter, OptionsReachThePlugin) {
  kerneltest::ScratchDir dir;
  const std::string path = dir.Write("part.ply", kAsciiPly);
  // The scale option multiplies coordinates: the apex z of 2 times 25.4 gives the expected 50.8.
  auto converter = LoadedPly({{u"scale", u"25.4"}});
  KxModelDocument doc;
  ASSERT_EQ(converter->ImportFile(path, doc), kKxOk);
  EXPECT_NEAR(doc.GetAssembly()->GetCube().max[2], 50.8, 1e-4);

  auto refused = KxConverter::Create();
  // A value that is not a number makes LoadPlugin itself fail, so the converter stays unloaded,
  // and ImportFile on it returns kKxErrPlugin without reading the file.
  EXPECT_EQ(refused->LoadPlugin(PlyPlugin(), {{u"scale", u"inches"}}), kKxErrPlugin);
  EXPECT_FALSE(refused->IsLoaded());
  EXPECT_EQ(refused->ImportFile(path, doc), kKxErrPlugin);
}

TEST(KernelConverter, LoadFailures) {
  auto converter = KxConverter::Create();
  // A missing file and a library without the plug-in entry point both return kKxErrPlugin and
  // leave the converter unloaded.
  EXPECT_EQ(converter->LoadPlugin("/nonexistent/libnothing.so", {}), kKxErrPlugin);
  // A real library without the entry point.
  EXPECT_EQ(converter->LoadPlugin((kerneltest::BuildDir() / "lib" / "libvyr.so").string(), {}), kKxErrPlugin);
  EXPECT_FALSE(converter->IsLoaded());
  ASSERT_EQ(converter->LoadPlugin(PlyPlugin(), {}), kKxOk);
  // A converter that already holds a plug-in refuses a second load, even of the same library.
  EXPECT_EQ(converter->LoadPlugin(PlyPlugin(), {}), kKxErrPlugin);  // one plug-in per converter
}

TEST(KernelConverter, InspectorFallsBackToPlugins) {
  kerneltest::ScratchDir dir;
  const std::string path = dir.Write("part.ply", kAsciiPly);
  int status = -1;
  // Without --plugin the inspector has no reader for PLY: it prints import status 12 and exits
  // nonzero.
  std::string out = kerneltest::RunTool(kerneltest::Inspector() + " " + path, status);
  EXPECT_NE(status, 0);  // no built-in reader
  EXPECT_NE(out.find("import status 12"), std::string::npos) << out;
  // With --plugin the same file imports, and the output shows the mesh and its triangle and point
  // counts.
  out = kerneltest::RunTool(kerneltest::Inspector() + " --plugin " + PlyPlugin() + " " + path, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("mesh (508)"), std::string::npos) << out;
  EXPECT_NE(out.find("3 triangles, 5 points"), std::string::npos) << out;
}

// The C interface mirrors the C++ one: load and import return 0 on success, and import returns 12
// when the file is not PLY.
TEST(KernelConverter, CInterface) {
  kerneltest::ScratchDir dir;
  const std::string path = dir.Write("part.ply", kAsciiPly);
  VyrConverterHandle* converter = vyr_converter_create();
  ASSERT_NE(converter, nullptr);
  const std::u16string name = u"scale", value = u"2";
  // The char16_t strings are passed as uint16_t pointers; name and value must stay alive until
  // vyr_converter_load returns.
  const VyrConverterOption option{reinterpret_cast<const uint16_t*>(name.c_str()),
                                  reinterpret_cast<const uint16_t*>(value.c_str())};
  ASSERT_EQ(vyr_converter_load(converter, PlyPlugin().c_str(), &option, 1), 0);
  VyrModelDocumentHandle* doc = vyr_document_create();
  // The document is empty before the import and holds one top-level item after it.
  EXPECT_EQ(vyr_document_item_count(doc), 0u);
  EXPECT_EQ(vyr_converter_import(converter, path.c_str(), doc), 0);
  EXPECT_EQ(vyr_document_item_count(doc), 1u);
  const std::string other = dir.Write("x.obj", "v 0 0 0\n");
  EXPECT_EQ(vyr_converter_import(converter, other.c_str(), doc), 12);
  // A null converter handle must yield a nonzero status rather than an import.
  EXPECT_NE(vyr_converter_import(nullptr, path.c_str(), doc), 0);
  // Both handles are released explicitly: the document first, then the converter.
  vyr_document_release(doc);
  vyr_converter_release(converter);
}

}  // namespace
}  // namespace vyr
