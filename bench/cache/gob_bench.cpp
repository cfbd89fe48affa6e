// Encode and decode speed of the cache records on a large ".geom" (a 1M-triangle mesh with
// normals and edge polylines) and a 50,000-node ".model", with memcpy of the same bytes as
// the floor. bench/cache/run.sh runs this next to Go's encoding/gob on the same files.
//   cache_bench [--write-data=DIR] [benchmark flags]   DIR receives geom.gob and model.gob
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "cache/fscache_records.h"

namespace vyr {
namespace {

constexpr int kGrid = 708;  // 2 * 707 * 707 = 999,698 triangles

// Builds one Geometry from a 708 by 708 grid: 501,264 vertices with positions and unit normals,
// 2,999,094 triangle indices, and one polyline per grid row whose vertices are copies of that
// row's positions.
std::vector<Geometry> makeGeometry() {
  std::vector<float> pos, nor, edgePos;
  pos.reserve(3 * kGrid * kGrid);
  nor.reserve(3 * kGrid * kGrid);
  for (int y = 0; y < kGrid; ++y) {
    for (int x = 0; x < kGrid; ++x) {
      // Spacing is 0.731 and the height is a sine-cosine surface of amplitude 3, so the float
      // values differ from vertex to vertex.
      float fx = x * 0.731f + 12.5f, fy = y * 0.731f - 40.25f;
      float fz = 3.0f * std::sin(fx * 0.05f) * std::cos(fy * 0.07f);
      pos.insert(pos.end(), {fx, fy, fz});
      float nx = -0.15f * std::cos(fx * 0.05f), ny = 0.21f * std::sin(fy * 0.07f);
      // Dividing by len makes each normal unit length. Where nx and ny are both 0 this gives (0,
      // 0, 1).
      float len = std::sqrt(nx * nx + ny * ny + 1);
      nor.insert(nor.end(), {nx / len, ny / len, 1 / len});
    }
  }
  std::vector<uint32_t> tri;
  tri.reserve(6 * (kGrid - 1) * (kGrid - 1));
  for (uint32_t y = 0; y + 1 < kGrid; ++y) {
    for (uint32_t x = 0; x + 1 < kGrid; ++x) {
      // a is the row-major index of the cell's corner, and the cell is split into triangles (a, b,
      // c) and (c, b, d). For x = 0, y = 0 these are (0, 1, 708) and (708, 1, 709).
      uint32_t a = y * kGrid + x, b = a + 1, c = a + kGrid, d = c + 1;
      tri.insert(tri.end(), {a, b, c, c, b, d});
    }
  }
  Geometry g;
  // The third value passed is the count of floats, not of vertices: 3 × 501,264 = 1,503,792.
  g.FacesAttrs.push_back({0, 3, pos.size(), Array<float>(pos)});
  g.FacesAttrs.push_back({1, 3, nor.size(), Array<float>(nor)});
  g.Faces.push_back({Array<uint32_t>(tri), tri.size(), 0, 0});
  // One polyline per grid row, with its own vertices.
  for (int y = 0; y < kGrid; ++y) {
    std::vector<uint32_t> line(kGrid);
    for (int x = 0; x < kGrid; ++x) {
      // Indices count vertices in edgePos and keep rising across rows, so row y starts at y × 708
      // and edgePos ends as large as pos.
      line[x] = static_cast<uint32_t>(edgePos.size() / 3);
      edgePos.insert(edgePos.end(), pos.begin() + 3 * (y * kGrid + x), pos.begin() + 3 * (y * kGrid + x) + 3);
    }
    g.Edges.push_back({Array<uint32_t>(line), line.size(), 0});
  }
  g.EdgesAttrs.push_back({0, 3, edgePos.size(), Array<float>(edgePos)});
  std::vector<Geometry> out;
  out.push_back(std::move(g));
  return out;
}

// Yields 36 characters with '-' left at 8, 13, 18 and 23 and a hex digit from the low four bits of
// each draw elsewhere. The output depends only on the generator's state.
std::string fakeUuid(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s(36, '-');
  for (int i = 0; i < 36; ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) s[i] = hex[rng() & 15];
  }
  return s;
}

// 50,000 nodes: root -> 49 assemblies -> 1020 parts each (plus the 49 assemblies and the root).
std::unique_ptr<Node> makeTree() {
  // A fixed seed makes every run build the same tree and so encode the same bytes.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> coord(-500, 500);
  auto node = [&](const std::string& parent, int index) {
    auto n = std::make_unique<Node>();
    n->Uuid = fakeUuid(rng);
    n->ParentUuid = parent;
    n->Attrs = {{"Name", "Part " + std::to_string(index)}, {"Material", "Steel"}, {"Revision", "B"}};
    // The operands of a braced list are evaluated left to right, so the three translation values
    // at positions 12 to 14 are drawn in that order.
    n->Origin = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, coord(rng), coord(rng), coord(rng), 1};
    for (int i = 0; i < 6; ++i) n->BoundingBox.push_back(coord(rng));
    RepData rd{fakeUuid(rng), {n->Origin, n->BoundingBox}};
    n->RepDataList.push_back(std::move(rd));
    return n;
  };
  auto root = node("", 0);
  // Nodes are numbered in creation order: the root is 0, and the last part gets 49 + 49 × 1020 =
  // 50,029, so 50,030 nodes in all.
  int count = 1;
  for (int a = 0; a < 49; ++a) {
    auto assembly = node(root->Uuid, count++);
    for (int p = 0; p < 1020; ++p) assembly->Children.push_back(node(assembly->Uuid, count++));
    root->Children.push_back(std::move(assembly));
  }
  return root;
}

// Members are initialised in declaration order, so geoms, materials and root all exist before the
// constructor body encodes them.
struct Data {
  std::vector<Geometry> geoms = makeGeometry();
  std::vector<std::string> materials{"7d1c0a52-5f0e-4e0b-9b44-1b3e4c2d9a10"};
  std::unique_ptr<Node> root = makeTree();
  std::vector<uint8_t> geomBytes, modelBytes;

  Data() {
    geomBytes = encode(cache::RepCacheOut{&geoms, &materials});
    modelBytes = encode(cache::ModelCacheOut{"model", 0, root.get(), nullptr});
  }
  template <class T>
  static std::vector<uint8_t> encode(const T& record) {
    gob::Buffer b;
    gob::Encode(record, b);
    return {b.bytes().begin(), b.bytes().end()};
  }
};

// A function-local static: the data is built and encoded on the first call. Each benchmark makes
// that call while building its arguments, before its timed loop.
Data& data() {
  static Data d;
  return d;
}

template <class Out>
void encodeLoop(benchmark::State& state, const Out& record, size_t bytes) {
  // The buffer is created once, before the timed loop, and handed to every Encode call.
  gob::Buffer b;
  for (auto _ : state) {
    Error err = gob::Encode(record, b);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(b.bytes().data());
  }
  // Throughput is counted against the size of the encoding made at start-up.
  state.SetBytesProcessed(state.iterations() * bytes);
}

template <class In>
void decodeLoop(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    // A fresh value per iteration means each decode fills new containers, and destroying them is
    // also inside the timed loop.
    In value;
    Error err = gob::Decode<In>(std::span<const uint8_t>(bytes.data(), bytes.size()), value);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(&value);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

// The floor: copying the encoded bytes into fresh memory, as a decoder must fill fresh arrays.
void memcpyLoop(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> dst(new uint8_t[bytes.size()]);
    std::memcpy(dst.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.get());
    // Makes the compiler treat the copied memory as observed, so the memcpy is not dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_GeomEncode(benchmark::State& s) {
  encodeLoop(s, cache::RepCacheOut{&data().geoms, &data().materials}, data().geomBytes.size());
}
void BM_GeomDecode(benchmark::State& s) { decodeLoop<cache::RepCacheIn>(s, data().geomBytes); }
void BM_GeomMemcpy(benchmark::State& s) { memcpyLoop(s, data().geomBytes); }
void BM_ModelEncode(benchmark::State& s) {
  encodeLoop(s, cache::ModelCacheOut{"model", 0, data().root.get(), nullptr}, data().modelBytes.size());
}
void BM_ModelDecode(benchmark::State& s) { decodeLoop<cache::ModelCacheIn>(s, data().modelBytes); }
void BM_ModelMemcpy(benchmark::State& s) { memcpyLoop(s, data().modelBytes); }

// Reported as the "min" statistic across repetitions, when repetitions are requested.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define VYR_BENCH(f) BENCHMARK(f)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest)
VYR_BENCH(BM_GeomEncode);
VYR_BENCH(BM_GeomDecode);
VYR_BENCH(BM_GeomMemcpy);
VYR_BENCH(BM_ModelEncode);
VYR_BENCH(BM_ModelDecode);
VYR_BENCH(BM_ModelMemcpy);

bool writeData(const std::string& dir) {
  // Pointers avoid copying the byte vectors. Calling data() here builds them if no benchmark has
  // run yet.
  for (auto [name, bytes] : {std::pair{"geom.gob", &data().geomBytes}, std::pair{"model.gob", &data().modelBytes}}) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // Also catches a file that could not be opened, since writing to a failed stream leaves it
    // failed.
    if (!out) return false;
  }
  return true;
}

}  // namespace
}  // namespace vyr

int main(int argc, char** argv) {
  // Keep freed memory in the process, so repeated runs measure the codec and memcpy rather
  // than the kernel's page faults on fresh mappings (very noisy on a shared machine).
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  // With both thresholds at 1 GiB, the large buffers come from the heap and stay there after being
  // freed, instead of getting fresh mappings each time.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // A prefix test. 13 is the length of "--write-data=", so the rest of the argument is the
    // directory. Each such flag writes both files, and the benchmarks still run afterwards.
    if (a.rfind("--write-data=", 0) == 0) {
      if (!vyr::writeData(a.substr(13))) {
        std::fprintf(stderr, "cannot write the data files to %s\n", a.substr(13).c_str());
        return 1;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  // argv[0] and every argument other than --write-data are passed on for the library to parse.
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
