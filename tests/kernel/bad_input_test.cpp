// Bad input gives an error status, never a crash: truncated and empty files, garbage with a
// known extension, and native files with broken references. Runs under the sanitizers.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "kernel_test_util.h"
#include "vyr/kernel.h"

namespace vyr {
namespace {

// One extension for each reader: STEP, IGES, BREP, glTF, OBJ, STL and the native format.
const char* const kExtensions[] = {".step", ".stp", ".iges", ".igs", ".brep", ".gltf",
                                   ".glb",  ".obj", ".stl",  ".vyr"};

// The bytes come from a seeded mt19937, using the low byte of each draw, so a failing input can be
// reproduced from its seed.
std::string Garbage(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Every import uses default converter properties. A failed import must also leave the model empty,
// so no partial items escape.
int Import(const std::string& path) {
  KxModel model;
  const int status = KxImportFile(path, model, KxConverterProperties{});
  if (status != kKxOk) {
    EXPECT_EQ(model.Count(), 0u) << path;
  }
  return status;
}

// kKxErrNoReader is ruled out so that each empty file is shown to reach its reader and fail there,
// not to be turned away by extension.
TEST(KernelBadInput, EmptyFilesFailForEveryReader) {
  kerneltest::ScratchDir dir;
  for (const char* ext : kExtensions) {
    const int status = Import(dir.Write(std::string("empty") + ext, ""));
    EXPECT_NE(status, kKxOk) << ext;
    EXPECT_NE(status, kKxErrNoReader) << ext;
  }
}

TEST(KernelBadInput, BinaryGarbageWithKnownExtensionsFails) {
  kerneltest::ScratchDir dir;
  unsigned seed = 1;
  for (const char* ext : kExtensions) {
    // Each file gets its own seed, so no two inputs repeat. 17 bytes is shorter than most headers,
    // while 4096 reaches into parsing.
    for (size_t size : {17u, 4096u}) {
      const int status = Import(dir.Write("junk" + std::to_string(size) + ext, Garbage(size, seed++)));
      EXPECT_NE(status, kKxOk) << ext << " " << size;
    }
  }
}

// The sample is cut at 10%, 50%, 90% and 99.9% of its bytes, each cut written over the same file.
// Requiring more than 1000 bytes makes sure even the 99.9% cut drops at least one byte.
TEST(KernelBadInput, TruncatedStepFails) {
  REQUIRE_SAMPLES();
  std::ifstream in(kerneltest::Sample("step/as1-oc-214.stp"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(whole.size(), 1000u);
  kerneltest::ScratchDir dir;
  for (double fraction : {0.1, 0.5, 0.9, 0.999}) {
    const std::string path = dir.Write("cut.stp", whole.substr(0, static_cast<size_t>(whole.size() * fraction)));
    EXPECT_NE(Import(path), kKxOk) << fraction;
  }
}

TEST(KernelBadInput, BrokenSampleStlFilesFail) {
  REQUIRE_SAMPLES();
  for (const char* file : {"stl/broken/empty.stl", "stl/broken/incorrectFaceCounter.bin.stl"})
    EXPECT_NE(Import(kerneltest::Sample(file)), kKxOk) << file;
}

TEST(KernelBadInput, TessellatedOnlyStepReportsEmpty) {
  REQUIRE_SAMPLES();
  // OCCT 7.6 reads this AP242 file as an empty shape: nothing to show is an error, not a model.
  EXPECT_EQ(Import(kerneltest::Sample("step/nist_ftc_08_asme1_ap242-2.stp")), kKxErrEmpty);
}

// Wraps an items array and a model into the native envelope, format "vyr-native" version 1. By
// default the model lists item 1.
std::string Native(const std::string& items, const std::string& model = R"({"items": [1]})") {
  return R"({"format": "vyr-native", "version": 1, "items": )" + items + R"(, "model": )" + model + "}";
}

struct NativeCase {
  const char* name;
  std::string text;
};

// outside.brep is written into the scratch folder. The absolute-reference case therefore names a
// file that really exists, and still must fail.
TEST(KernelBadInput, BrokenNativeFilesFail) {
  kerneltest::ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "inner");
  dir.Write("outside.brep", KxSolid::MakeBox(1, 1, 1)->BrepText());
  const std::string box = R"({"id": 2, "kind": "solid", "primitive": {"type": "box", "size": [1, 1, 1]}})";
  // Box 2 followed by instances 3..1199, each pointing at the one before, makes a chain of about
  // 1200 levels. The model names its top, 1199.
  std::string deep = "[" + box;
  for (int i = 3; i < 1200; ++i)
    deep += R"(, {"id": )" + std::to_string(i) + R"(, "kind": "instance", "item": )" + std::to_string(i - 1) + "}";
  deep += "]";
  // The range cases go just past each limit: 1e39 is above the largest float, 4294967551 is above
  // 2^32, and 106.5 and 1.5 are not whole numbers.
  const NativeCase cases[] = {
      {"dangling item", Native(R"([{"id": 1, "kind": "instance", "item": 42}])")},
      {"dangling model item", Native("[" + box + "]", R"({"items": [7]})")},
      {"cycle", Native(R"([{"id": 1, "kind": "assembly", "items": [3]}, {"id": 3, "kind": "instance", "item": 1}])")},
      {"self instance", Native(R"([{"id": 1, "kind": "instance", "item": 1}])")},
      {"duplicate id", Native("[" + box + ", " + box + "]", R"({"items": [2]})")},
      {"too deep", Native(deep, R"({"items": [1199]})")},
      {"parent reference", Native(R"([{"id": 1, "kind": "solid", "brepFile": "../outside.brep"}])")},
      {"inner parent reference", Native(R"([{"id": 1, "kind": "solid", "brepFile": "inner/../../outside.brep"}])")},
      {"absolute reference", Native(R"([{"id": 1, "kind": "solid", "brepFile": ")" + dir.File("outside.brep") + R"("}])")},
      {"missing brep", Native(R"([{"id": 1, "kind": "solid", "brepFile": "nothing.brep"}])")},
      {"bad brep text", Native(R"([{"id": 1, "kind": "solid", "brep": "not a shape"}])")},
      {"bad primitive", Native(R"([{"id": 1, "kind": "solid", "primitive": {"type": "box", "size": [1, -1, 1]}}])")},
      {"index out of range",
       Native(R"([{"id": 1, "kind": "mesh", "grids": [{"points": [0,0,0, 1,0,0, 0,1,0], "indices": [0, 1, 3]}]}])")},
      {"normals count", Native(R"([{"id": 1, "kind": "mesh", "grids": [{"points": [0,0,0], "normals": [0,0,1, 0,0,1], "indices": []}]}])")},
      {"face out of range",
       Native("[" + std::string(R"({"id": 1, "kind": "solid", "primitive": {"type": "box", "size": [1, 1, 1]}, "faceVisuals": [{"face": 6, "visual": {}}]})") + "]")},
      {"wrong value type", Native(R"([{"id": 1, "kind": "mesh", "attributes": [{"type": 108, "visible": "no"}]}])")},
      {"bad opacity", Native(R"([{"id": 1, "kind": "mesh", "attributes": [{"type": 106, "opacity": 300}]}])")},
      {"unknown kind", Native(R"([{"id": 1, "kind": "nurbs"}])")},
      {"newer version", R"({"format": "vyr-native", "version": 99, "items": [], "model": {"items": []}})"},
      {"other format", R"({"format": "something", "version": 1})"},
      {"truncated", Native("[" + box + "]").substr(0, 60)},
      {"not json", "ISO-10303-21;"},
      {"type out of int range", Native(R"([{"id": 1, "kind": "mesh", "attributes": [{"type": 1e300}]}])")},
      {"fractional type", Native(R"([{"id": 1, "kind": "mesh", "attributes": [{"type": 106.5}]}])")},
      {"opacity out of int range", Native(R"([{"id": 1, "kind": "mesh", "attributes": [{"type": 106, "opacity": 4294967551}]}])")},
      {"colour out of float range",
       Native(R"([{"id": 1, "kind": "mesh", "attributes": [{"type": 106, "diffuse": [1e300, 0, 0, 1]}]}])")},
      {"point out of float range",
       Native(R"([{"id": 1, "kind": "mesh", "grids": [{"points": [0,0,0, 1e39,0,0, 0,1,0], "indices": [0, 1, 2]}]}])")},
      {"negative index",
       Native(R"([{"id": 1, "kind": "mesh", "grids": [{"points": [0,0,0, 1,0,0, 0,1,0], "indices": [0, 1, -4294967294]}]}])")},
      {"fractional index",
       Native(R"([{"id": 1, "kind": "mesh", "grids": [{"points": [0,0,0, 1,0,0, 0,1,0], "indices": [0, 1, 1.5]}]}])")},
      {"version out of range", R"({"format": "vyr-native", "version": -1e300, "items": [], "model": {"items": []}})"},
      {"id nested two million levels",
       Native("[{\"id\": " + std::string(2000000, '[') + std::string(2000000, ']') + ", \"kind\": \"mesh\"}]")},
  };
  // Each case is checked both through KxImportFile and through the reader's own steps. Open still
  // returns a reader, but Start, Good, the model tree and ReadItems must all report failure.
  for (const auto& c : cases) {
    const std::string path = dir.Write("bad.vyr", c.text);
    EXPECT_NE(Import(path), kKxOk) << c.name;
    auto reader = KxNativeReader::Open(KxFromUtf8(path));
    ASSERT_TRUE(reader) << c.name;
    EXPECT_FALSE(reader->Start()) << c.name;
    EXPECT_FALSE(reader->Good()) << c.name;
    EXPECT_EQ(reader->GetModelTree(), nullptr) << c.name;
    KxModel model;
    EXPECT_NE(reader->ReadItems(nullptr, model), kKxOk) << c.name;
  }
}

// Opening a missing path still gives a reader object. The failure shows only through Good and a
// kKxErrOpen status.
TEST(KernelBadInput, NativeReaderOnMissingFile) {
  auto reader = KxNativeReader::Open(u"/nonexistent/model.vyr");
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->Good());
  EXPECT_EQ(reader->Status(), kKxErrOpen);
  EXPECT_FALSE(reader->Start());
}

// A reference into a subfolder is allowed. The box is 1×2×3, so a top z of 3 proves the referenced
// file was actually read.
TEST(KernelBadInput, ValidReferenceBelowTheFileStillWorks) {
  kerneltest::ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "inner");
  dir.Write("inner/part.brep", KxSolid::MakeBox(1, 2, 3)->BrepText());
  const std::string path = dir.Write("ok.vyr", Native(R"([{"id": 1, "kind": "solid", "brepFile": "inner/part.brep"}])"));
  KxModel model;
  ASSERT_EQ(KxImportFile(path, model, KxConverterProperties{}), kKxOk);
  EXPECT_NEAR(model.Items()[0]->GetCube().max[2], 3, 1e-6);
}

// A model file reads no file outside its own folder, whichever way it names it: a path that
// climbs out, an absolute path, a scheme, or a symlink beside it that leads out. The refusal names
// the reference. Optional files that are missing (an OBJ's material library) are no concern.
TEST(KernelBadInput, FilesNamedOutsideTheModelFolderAreRefusedByName) {
  // The targets live in a separate scratch folder. The model folder holds symlinks to them plus
  // one real file, beside.bin, so the image case fails only because of its image.
  kerneltest::ScratchDir outside;
  const std::string box = KxSolid::MakeBox(1, 2, 3)->BrepText();
  outside.Write("part.brep", box);
  outside.Write("buffer.bin", std::string(48, '\0'));
  outside.Write("lib.mtl", "newmtl red\nKd 1 0 0\n");
  kerneltest::ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "model");
  for (const char* name : {"part.brep", "buffer.bin", "lib.mtl"})
    std::filesystem::create_symlink(outside.File(name), dir.path() / "model" / (std::string("linked-") + name));
  dir.Write("model/beside.bin", std::string(48, '\0'));
  // Builds a minimal glTF with one 48-byte buffer and, when given, one image.
  auto gltf = [](const std::string& buffer, const std::string& image) {
    std::string text = R"({"asset": {"version": "2.0"}, "buffers": [{"uri": ")" + buffer + R"(", "byteLength": 48}])";
    if (!image.empty()) text += R"(, "images": [{"uri": ")" + image + R"("}])";
    return text + "}";
  };
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  // This prefix climbs two levels from model/ and then names the outside scratch folder.
  const std::string up = "../../" + outside.path().filename().string() + "/";
  struct Case {
    std::string name, text, named, what;
  };
  const Case cases[] = {
      {"linked.vyr", Native(R"([{"id": 1, "kind": "solid", "brepFile": "linked-part.brep"}])"), "linked-part.brep", "BREP file"},
      {"climbs.gltf", gltf(up + "buffer.bin", ""), up + "buffer.bin", "glTF buffer"},
      {"absolute.gltf", gltf(outside.File("buffer.bin"), ""), outside.File("buffer.bin"), "glTF buffer"},
      {"scheme.gltf", gltf("file://" + outside.File("buffer.bin"), ""), "file://" + outside.File("buffer.bin"), "glTF buffer"},
      {"linked.gltf", gltf("linked-buffer.bin", ""), "linked-buffer.bin", "glTF buffer"},
      {"missing.gltf", gltf("nothing.bin", ""), "nothing.bin", "glTF buffer"},
      {"image.gltf", gltf("beside.bin", up + "buffer.bin"), up + "buffer.bin", "glTF image"},
      {"climbs.obj", "mtllib " + up + "lib.mtl\n" + triangle, up + "lib.mtl", "OBJ material library"},
      {"linked.obj", "mtllib linked-lib.mtl\n" + triangle, "linked-lib.mtl", "OBJ material library"},
  };
  for (const Case& c : cases) {
    KxModel model;
    KxImportReport report;
    // Every reference is refused with kKxErrFormat, and the report names the reference text and
    // its role. This includes a buffer that is simply missing.
    EXPECT_EQ(KxImportFile(dir.Write("model/" + c.name, c.text), model, KxConverterProperties{}, nullptr, &report), kKxErrFormat)
        << c.name;
    EXPECT_EQ(report.message, "The model refers to \"" + c.named + "\" (" + c.what + "), which is not a file beside it")
        << c.name;
  }
  // A missing material library does not stop an OBJ import.
  KxModel model;
  EXPECT_EQ(KxImportFile(dir.Write("model/nolib.obj", "mtllib absent.mtl\n" + triangle), model, KxConverterProperties{}),
            kKxOk);
}


// Files that would crash OCCT's readers are refused before they see them: STEP entity numbers
// of 2^31 and above, and glTF JSON nested half a million levels deep.
TEST(KernelBadInput, HostileFilesAreRefusedBeforeTheReaders) {
  kerneltest::ScratchDir dir;
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  const std::string gltf = R"({"asset": {"version": "2.0"}, "extras": )" + deep + "}";
  std::string glb = "glTF";
  // The GLB header is the "glTF" magic, version 2, and a total length of 12 header bytes + 8
  // chunk-header bytes + the JSON. Then comes the JSON chunk's length and its "JSON" type.
  auto put32 = [&glb](uint32_t v) { glb.append(reinterpret_cast<const char*>(&v), 4); };
  put32(2);
  put32(static_cast<uint32_t>(20 + gltf.size()));
  put32(static_cast<uint32_t>(gltf.size()));
  glb += "JSON" + gltf;
  // A minimal STEP header and DATA opening, so that the entity lines below are what get judged.
  const std::string stepHead = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('a','',(''),(''),'','','');\n"
                               "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"deep.gltf", gltf},
      {"deep.glb", glb},
      {"big.step", stepHead + "#2147483648=CARTESIAN_POINT('',(0.,0.,0.));\nENDSEC;\nEND-ISO-10303-21;\n"},
      {"bigref.stp", stepHead + "#1=CARTESIAN_POINT('',(0.,0.,0.));\n#2=VERTEX_POINT('',#99999999999);\nENDSEC;\n"
                                "END-ISO-10303-21;\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Import(dir.Write(c.name, c.text)), kKxErrFormat) << c.name;
}

// The guard reads numbers only where STEP has them: in strings and comments they do not count.
TEST(KernelBadInput, LargeNumbersInStepStringsAndCommentsAreFine) {
  REQUIRE_SAMPLES();
  std::ifstream in(kerneltest::Sample("step/as1-oc-214.stp"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t data = text.find("DATA;");
  ASSERT_NE(data, std::string::npos);
  text.insert(data, "/* #99999999999 and **/ /* #4294967296 */\n");
  const size_t name = text.find("FILE_NAME('");
  ASSERT_NE(name, std::string::npos);
  // Offset 11 falls just after "FILE_NAME('". The doubled quote is STEP's escaped quote, so the
  // number stays inside the string.
  text.insert(name + 11, "it''s #99999999999");
  kerneltest::ScratchDir dir;
  EXPECT_EQ(Import(dir.Write("commented.stp", text)), kKxOk);
}

}  // namespace
}  // namespace vyr
