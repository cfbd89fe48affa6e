// Telling formats apart: every sample is recognised by its content, and a file is read by its
// content when its name says another format or none, with a clear reason when nothing fits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kernel_test_util.h"
#include "vyr/kernel.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using kerneltest::Sample;

// Every shared sample shows the format its extension names; OBJ has no signature.
TEST(KernelFormats, EverySampleIsRecognisedByItsContent) {
  // Sample-based tests are gated by REQUIRE_SAMPLES before they touch the samples folder.
  REQUIRE_SAMPLES();
  // The lookup uses the extension exactly as written, so sample files with extensions not listed
  // here, such as upper-case ones, are skipped rather than checked.
  const std::map<std::string, KxFileFormat> byExtension = {
      {".step", KxFileFormat::Step}, {".stp", KxFileFormat::Step}, {".iges", KxFileFormat::Iges},
      {".igs", KxFileFormat::Iges},  {".brep", KxFileFormat::Brep}, {".glb", KxFileFormat::Gltf},
      {".gltf", KxFileFormat::Gltf}, {".stl", KxFileFormat::Stl},   {".obj", KxFileFormat::Unknown}};
  int checked = 0;
  // Walks the whole samples tree, skips unmapped extensions and anything under a /broken/ folder,
  // and compares the sniffed format to the one the extension names.
  for (const auto& entry : fs::recursive_directory_iterator(kerneltest::SamplesDir())) {
    const std::string path = entry.path().string();
    auto it = byExtension.find(entry.path().extension().string());
    if (it == byExtension.end() || path.find("/broken/") != std::string::npos) continue;
    EXPECT_EQ(KxFormatFromContent(path), it->second) << path;
    ++checked;
  }
  // Requires at least 20 checked files, so an empty or misplaced samples folder fails instead of
  // passing with nothing checked.
  EXPECT_GE(checked, 20);
  // The broken samples: an empty STL and a binary STL whose count overstates its data.
  EXPECT_EQ(KxFormatFromContent(Sample("stl/broken/empty.stl")), KxFileFormat::Unknown);
  EXPECT_EQ(KxFormatFromContent(Sample("stl/broken/incorrectFaceCounter.bin.stl")), KxFileFormat::Unknown);
}

// Extension lookup ignores case and accepts alternative spellings such as P21 and brp. A path with
// no extension, or whose only dot is in a folder name like rev.2, gives Unknown.
TEST(KernelFormats, ExtensionsNameFormatsWithoutCase) {
  EXPECT_EQ(KxFormatFromExtension("/m/a.STEP"), KxFileFormat::Step);
  EXPECT_EQ(KxFormatFromExtension("/m/a.P21"), KxFileFormat::Step);
  EXPECT_EQ(KxFormatFromExtension("/m/a.Igs"), KxFileFormat::Iges);
  EXPECT_EQ(KxFormatFromExtension("/m/a.brp"), KxFileFormat::Brep);
  EXPECT_EQ(KxFormatFromExtension("/m/a.GLB"), KxFileFormat::Gltf);
  EXPECT_EQ(KxFormatFromExtension("/m/a.obj"), KxFileFormat::Obj);
  EXPECT_EQ(KxFormatFromExtension("/m/a.vyr"), KxFileFormat::Native);
  EXPECT_EQ(KxFormatFromExtension("/m/a.ply"), KxFileFormat::Ply);
  EXPECT_EQ(KxFormatFromExtension("/m/a"), KxFileFormat::Unknown);
  EXPECT_EQ(KxFormatFromExtension("/m/rev.2/a"), KxFileFormat::Unknown);
  EXPECT_EQ(KxFormatFromExtension("/m/a.txt"), KxFileFormat::Unknown);
}

// One sniffing scenario: what the content says, what the import reads it as, whether that choice
// came from the content, and the status, message and item count expected.
struct SniffCase {
  const char* what;
  const char* name;      // file name in the scratch folder
  const char* sample;    // copied from the samples, or null
  const char* content;   // written when there is no sample
  KxFileFormat content_format;
  KxFileFormat read_as;
  bool by_content;
  int status;
  const char* message;   // empty for success
  size_t items;          // top-level items after a successful read
};

// Makes gtest print a case by its label instead of dumping the struct's bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.what; }

// A minimal native document with one box solid listed in the model; written whenever a case's
// content is "@native".
std::string SmallNative() {
  return R"({"format": "vyr-native", "version": 1,
             "items": [{"id": 1, "kind": "solid", "primitive": {"type": "box", "size": [1, 2, 3]}}],
             "model": {"items": [1]}})";
}

// Three vertices and one triangle: the smallest PLY the content check recognises.
constexpr const char* kPly = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                             "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                             "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";

class KernelSniffing : public testing::TestWithParam<SniffCase> {};

TEST_P(KernelSniffing, ReadsByContentAndReportsWhy) {
  const SniffCase& c = GetParam();
  // Only cases that copy a sample need the samples folder; cases with inline content always run.
  if (c.sample != nullptr) REQUIRE_SAMPLES();
  kerneltest::ScratchDir dir;
  std::string path = dir.File(c.name);
  if (c.sample != nullptr)
    fs::copy_file(Sample(c.sample), path);
  else
    dir.Write(c.name, std::string(c.content) == "@native" ? SmallNative() : c.content);

  EXPECT_EQ(KxFormatFromContent(path), c.content_format);
  KxModel model;
  KxImportReport report;
  const int status = KxImportFile(path, model, KxConverterProperties{}, nullptr, &report);
  EXPECT_EQ(status, c.status) << report.message;
  EXPECT_EQ(report.format, c.read_as);
  // nameFormat must always equal what the extension alone says, whatever the content turned out to
  // be.
  EXPECT_EQ(report.nameFormat, KxFormatFromExtension(path));
  EXPECT_EQ(report.byContent, c.by_content);
  EXPECT_EQ(report.message, c.message);
  // Every failing case expects 0 items, so a failed import must leave the model empty.
  EXPECT_EQ(model.Count(), c.items);
}

// Known content wins and is read in its own format, with byContent true only when the name
// disagrees. Unknown content falls back to the name's format with kKxErrFormat and a per-format
// message ("The file is empty" for empty files). With no usable name either, the result is
// kKxErrNoReader and "Unknown file format".
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelSniffing,
    testing::Values(
        SniffCase{"StepRightName", "screw.step", "step/screw.step", nullptr, KxFileFormat::Step, KxFileFormat::Step,
                  false, kKxOk, "", 1},
        SniffCase{"StepNamedStl", "screw.stl", "step/screw.step", nullptr, KxFileFormat::Step, KxFileFormat::Step,
                  true, kKxOk, "", 1},
        SniffCase{"StepWithoutExtension", "screw", "step/screw.step", nullptr, KxFileFormat::Step,
                  KxFileFormat::Step, true, kKxOk, "", 1},
        SniffCase{"StepNamedNative", "model-1234.vyr", "step/screw.step", nullptr, KxFileFormat::Step,
                  KxFileFormat::Step, true, kKxOk, "", 1},
        SniffCase{"IgesNamedStep", "part.step", "iges/occ22470.igs", nullptr, KxFileFormat::Iges,
                  KxFileFormat::Iges, true, kKxOk, "", 1},
        SniffCase{"GlbWithUnknownExtension", "box.bin", "gltf/BoxTextured.glb", nullptr, KxFileFormat::Gltf,
                  KxFileFormat::Gltf, true, kKxOk, "", 1},
        SniffCase{"BinaryStlWithoutExtension", "gear", "stl/gearwheel.bin.stl", nullptr, KxFileFormat::Stl,
                  KxFileFormat::Stl, true, kKxOk, "", 1},
        SniffCase{"AsciiStlNamedObj", "gear.obj", "stl/gearwheel.ascii.stl", nullptr, KxFileFormat::Stl,
                  KxFileFormat::Stl, true, kKxOk, "", 1},
        SniffCase{"BrepNamedIges", "bottle.igs", "brep/bottle.brep", nullptr, KxFileFormat::Brep,
                  KxFileFormat::Brep, true, kKxOk, "", 1},
        SniffCase{"NativeNamedStep", "m.step", nullptr, "@native", KxFileFormat::Native, KxFileFormat::Native, true,
                  kKxOk, "", 1},
        SniffCase{"NativeRightName", "m.vyr", nullptr, "@native", KxFileFormat::Native, KxFileFormat::Native,
                  false, kKxOk, "", 1},
        // PLY has no kernel reader: 12 hands it to the converter plug-ins.
        SniffCase{"PlyNamedStl", "cloud.stl", nullptr, kPly, KxFileFormat::Ply, KxFileFormat::Ply, true,
                  kKxErrNoReader, "Unknown file format", 0},
        SniffCase{"TruncatedStepHeader", "cut.step", nullptr, "ISO-10303", KxFileFormat::Unknown,
                  KxFileFormat::Step, false, kKxErrFormat, "The file is not a readable STEP file", 0},
        SniffCase{"TruncatedStepHeaderWithoutExtension", "cut", nullptr, "ISO-10303", KxFileFormat::Unknown,
                  KxFileFormat::Unknown, false, kKxErrNoReader, "Unknown file format", 0},
        SniffCase{"TruncatedGlbHeader", "cut.glb", nullptr, "glT", KxFileFormat::Unknown, KxFileFormat::Gltf,
                  false, kKxErrFormat, "The file is not a readable glTF file", 0},
        SniffCase{"StlCountBeyondTheData", "short", "stl/broken/incorrectFaceCounter.bin.stl", nullptr,
                  KxFileFormat::Unknown, KxFileFormat::Unknown, false, kKxErrNoReader, "Unknown file format", 0},
        SniffCase{"EmptyFileNamedStep", "empty.step", nullptr, "", KxFileFormat::Unknown, KxFileFormat::Step, false,
                  kKxErrFormat, "The file is empty", 0},
        SniffCase{"EmptyFileWithoutExtension", "empty", nullptr, "", KxFileFormat::Unknown, KxFileFormat::Unknown,
                  false, kKxErrNoReader, "Unknown file format", 0},
        SniffCase{"TextNamedStep", "notes.step", nullptr, "Bring the gear drawings on Monday.\n",
                  KxFileFormat::Unknown, KxFileFormat::Step, false, kKxErrFormat,
                  "The file is not a readable STEP file", 0},
        SniffCase{"TextWithUnknownExtension", "notes.txt", nullptr, "solid work, no facts\n", KxFileFormat::Unknown,
                  KxFileFormat::Unknown, false, kKxErrNoReader, "Unknown file format", 0}),
    [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.what); });

// Signatures that need more than a prefix: IGES records, JSON members, a byte order mark.
TEST(KernelFormats, SignaturesLookPastTheFirstBytes) {
  kerneltest::ScratchDir dir;
  // Builds one 80-column IGES-style record: data padded to 72 columns, the section letter in
  // column 73, then the sequence number right-aligned in 7 columns. For example, seq 1 gives six
  // spaces then "1", an 81-byte line with the newline.
  auto record = [](const std::string& data, char section, int seq) {
    std::string line = data;
    line.resize(72, ' ');
    std::string number = std::to_string(seq);
    return line + section + std::string(7 - number.size(), ' ') + number + "\n";
  };
  // A Start record followed by a Global record is enough to be taken as IGES.
  const std::string iges = record("", 'S', 1) + record("1H,,1H;,4Htest", 'G', 1);
  EXPECT_EQ(KxFormatFromContent(dir.Write("a", iges)), KxFileFormat::Iges);
  // The same layout with an X in the first record's section column is not IGES, so the section
  // letters are checked, not just the columns.
  EXPECT_EQ(KxFormatFromContent(dir.Write("b", record("", 'X', 1) + record("", 'G', 1))), KxFileFormat::Unknown);
  // The first 100 bytes hold the whole S record (81 bytes) but only part of the G record, and that
  // is not enough.
  EXPECT_EQ(KxFormatFromContent(dir.Write("c", iges.substr(0, 100))), KxFileFormat::Unknown);
  // A UTF-8 byte order mark, a newline and leading spaces are skipped before the STEP header is
  // matched.
  EXPECT_EQ(KxFormatFromContent(dir.Write("d", "\xEF\xBB\xBF\n  ISO-10303-21;\nHEADER;\n")), KxFileFormat::Step);
  // JSON is glTF when it has an asset member, even one that is not first; JSON without one stays
  // Unknown.
  EXPECT_EQ(KxFormatFromContent(dir.Write("e", R"({"buffers": [], "asset": {"version": "2.0"}})")),
            KxFileFormat::Gltf);
  EXPECT_EQ(KxFormatFromContent(dir.Write("f", R"({"name": "just json"})")), KxFileFormat::Unknown);
  // A "solid" line followed by a facet is ASCII STL; compare the TextWithUnknownExtension case,
  // where "solid" alone is not enough.
  EXPECT_EQ(KxFormatFromContent(dir.Write("g", "solid cube\n  facet normal 0 0 1\n")), KxFileFormat::Stl);
  // Starting with the letters "ply" is not enough to count as PLY.
  EXPECT_EQ(KxFormatFromContent(dir.Write("h", "plywood\n")), KxFileFormat::Unknown);
  // A missing file and a directory both sniff as Unknown rather than failing.
  EXPECT_EQ(KxFormatFromContent(dir.File("missing")), KxFileFormat::Unknown);
  EXPECT_EQ(KxFormatFromContent(dir.path().string()), KxFileFormat::Unknown);
}

}  // namespace
}  // namespace vyr
