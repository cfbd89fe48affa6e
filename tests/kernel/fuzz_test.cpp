// Truncated and mutated files for the native reader and the PLY converter, seeded from sample
// models: every prefix of a seed and a run of random byte changes must end in a status, never
// in a crash, a hang or a sanitizer report. Each loop stops at a wall-time budget.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "kernel_test_util.h"
#include "vyr/kernel.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBudget = std::chrono::milliseconds(2500);

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The first mesh of a sample file, cut down to `maxTriangles`.
struct SeedMesh {
  std::vector<KxPoint3f> points;
  std::vector<uint32_t> indices;
};

SeedMesh MeshOf(const std::string& sample, size_t maxTriangles) {
  KxModel model;
  SeedMesh out;
  if (KxImportFile(kerneltest::Sample(sample), model, KxConverterProperties{}) != kKxOk) return out;
  for (const auto& item : model.Items()) {
    auto mesh = std::dynamic_pointer_cast<KxMesh>(item);
    if (!mesh || mesh->Grids().empty()) continue;
    const auto& grid = *mesh->Grids()[0];
    out.points = grid.Points();
    out.indices.assign(grid.Indices().begin(),
                       grid.Indices().begin() + std::min(grid.Indices().size(), 3 * maxTriangles));
    break;
  }
  return out;
}

std::string AsciiPly(const SeedMesh& m) {
  std::string out = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(m.points.size()) +
                    "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                    std::to_string(m.indices.size() / 3) + "\nproperty list uchar int vertex_indices\nend_header\n";
  for (const auto& p : m.points) out += std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + "\n";
  for (size_t i = 0; i + 2 < m.indices.size(); i += 3)
    out += "3 " + std::to_string(m.indices[i]) + " " + std::to_string(m.indices[i + 1]) + " " +
           std::to_string(m.indices[i + 2]) + "\n";
  return out;
}

// Binary with a float list count: a mutation can turn any count into NaN or infinity.
std::string BinaryPly(const SeedMesh& m) {
  std::string out = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(m.points.size()) +
                    "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                    std::to_string(m.indices.size() / 3) + "\nproperty list float uint vertex_indices\nend_header\n";
  auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  static_assert(std::endian::native == std::endian::little);
  for (const auto& p : m.points) {
    put(p.x);
    put(p.y);
    put(p.z);
  }
  for (size_t i = 0; i + 2 < m.indices.size(); i += 3) {
    put(3.0f);
    put(m.indices[i]);
    put(m.indices[i + 1]);
    put(m.indices[i + 2]);
  }
  return out;
}

// Every prefix (in steps that fit the budget), then random byte changes until the budget ends.
// `check` imports one file's text and returns its status.
template <class Check>
void Fuzz(const std::string& seed, unsigned rngSeed, Check check) {
  ASSERT_FALSE(seed.empty());
  EXPECT_EQ(check(seed), kKxOk) << "the seed itself must import";
  const auto start = Clock::now();
  const size_t stride = std::max<size_t>(1, seed.size() / 1500);
  size_t prefixes = 0;
  for (size_t len = 0; len < seed.size() && Clock::now() - start < kBudget; len += stride, ++prefixes) check(seed.substr(0, len));
  std::mt19937 rng(rngSeed);
  size_t mutations = 0;
  while (Clock::now() - start < 2 * kBudget) {
    std::string text = seed;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, 1 + rng() % 3, "{[\"#0-9e.,"[rng() % 10]); break;
      }
      if (text.empty()) text = "x";
    }
    check(text);
    ++mutations;
  }
  EXPECT_GT(prefixes, 0u);
  EXPECT_GT(mutations, 0u);
}

TEST(KernelFuzz, NativeReaderOnTruncatedAndMutatedFiles) {
  REQUIRE_SAMPLES();
  kerneltest::ScratchDir dir;
  // Seed: a sample mesh and a primitive solid with a visual, written by the native writer.
  KxNativeContent content;
  KxModel sample;
  ASSERT_EQ(KxImportFile(kerneltest::Sample("obj/concave_polygon/concave_polygon.obj"), sample, KxConverterProperties{}),
            kKxOk);
  for (const auto& item : sample.Items()) content.model.AddItem(item);
  auto box = KxSolid::MakeBox(1, 2, 3);
  box->Attributes().Add(std::make_shared<KxVisualAttribute>(KxVisual{}));
  content.model.AddItem(KxInstance::Make(box, KxPlacement3D()));
  const std::string seedPath = dir.File("seed.vyr");
  ASSERT_EQ(KxWriteNativeFile(seedPath, content), kKxOk);
  const std::string seed = ReadAll(seedPath);
  const std::string path = dir.File("fuzz.vyr");
  Fuzz(seed, 7, [&](const std::string& text) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    KxModel model;
    const int status = KxImportFile(path, model, KxConverterProperties{});
    if (status != kKxOk) EXPECT_EQ(model.Count(), 0u);
    return status;
  });
}

TEST(KernelFuzz, PlyConverterOnTruncatedAndMutatedFiles) {
  REQUIRE_SAMPLES();
  const SeedMesh mesh = MeshOf("stl/gearwheel.bin.stl", 150);
  ASSERT_FALSE(mesh.indices.empty());
  kerneltest::ScratchDir dir;
  auto converter = KxConverter::Create();
  ASSERT_EQ(converter->LoadPlugin((kerneltest::BuildDir() / "lib" / "libvyrply.so").string(), {}), kKxOk);
  const std::string path = dir.File("fuzz.ply");
  auto check = [&](const std::string& text) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    KxModelDocument doc;
    const int status = converter->ImportFile(path, doc);
    if (status != kKxOk) EXPECT_FALSE(doc.GetAssembly());
    return status;
  };
  unsigned rngSeed = 11;
  for (const std::string& seed : {AsciiPly(mesh), BinaryPly(mesh)}) Fuzz(seed, rngSeed++, check);
}

}  // namespace
}  // namespace vyr
