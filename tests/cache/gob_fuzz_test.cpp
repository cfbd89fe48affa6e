// Seeded randomized tests of the record decoder: random records round-trip exactly, and
// mutated cache files never crash the decoder (the sanitizers watch every read). Whatever a
// mutated file decodes to must encode and decode again to the same value.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "cache/fscache_records.h"
#include "record_json.h"

namespace vyr {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Upper bound on the wall time of one fuzzing loop, so CTest stays quick on slow machines.
constexpr auto kBudget = std::chrono::milliseconds(3000);

struct Gen {
  std::mt19937_64 rng;

  uint64_t below(uint64_t n) { return n ? rng() % n : 0; }
  bool coin() { return rng() & 1; }
  std::string text() {
    static const char* pool[] = {"", "a", "Name", "ab12cd34-0000-4000-8000-000000000001", "ünïcödé", "x\ny"};
    return pool[below(6)];
  }
  float number() {
    switch (below(6)) {
      case 0: return 0;
      case 1: return -0.0f;
      case 2: return std::numeric_limits<float>::max();
      case 3: return std::numeric_limits<float>::denorm_min();
      default: return std::bit_cast<float>(static_cast<uint32_t>(rng()) & 0xBFFFFFFF);  // finite
    }
  }
  std::vector<float> floats(size_t maxLen) {
    std::vector<float> v(below(maxLen + 1));
    for (auto& f : v) f = number();
    return v;
  }
  std::vector<uint32_t> uints(size_t maxLen) {
    std::vector<uint32_t> v(below(maxLen + 1));
    for (auto& u : v) u = static_cast<uint32_t>(rng() >> below(64));
    return v;
  }

  std::unique_ptr<Node> node(int depth) {
    auto n = std::make_unique<Node>();
    n->Uuid = text();
    n->ParentUuid = text();
    for (uint64_t i = below(3); i > 0; --i) n->Attrs[text()] = text();
    n->Origin = floats(16);
    n->BoundingBox = floats(6);
    for (uint64_t i = below(3); i > 0; --i) n->RepDataList.push_back({text(), {floats(16), floats(6)}});
    if (depth > 0) {
      for (uint64_t i = below(4); i > 0; --i) n->Children.push_back(node(depth - 1));
    }
    return n;
  }
  std::unique_ptr<EmbodimentNode> embodiment(int depth) {
    auto e = std::make_unique<EmbodimentNode>();
    e->Uuid = text();
    e->Id = text();
    e->Name = text();
    e->IsVariant = coin();
    e->IsDefault = coin();
    if (coin()) e->ModelRootNode = node(2);
    if (depth > 0) {
      for (uint64_t i = below(3); i > 0; --i) e->Children.push_back(embodiment(depth - 1));
    }
    return e;
  }
  Geometry geometry() {
    Geometry g;
    g.VerticesCount = static_cast<uint32_t>(below(3));
    for (uint64_t i = below(3); i > 0; --i) {
      auto f = floats(60);
      g.FacesAttrs.push_back({static_cast<uint8_t>(below(256)), 3, f.size(), Array<float>(f)});
    }
    for (uint64_t i = below(2); i > 0; --i) {
      auto f = floats(30);
      g.EdgesAttrs.push_back({0, static_cast<uint8_t>(below(4)), rng(), Array<float>(f)});
    }
    for (uint64_t i = below(3); i > 0; --i) {
      auto u = uints(60);
      g.Faces.push_back({Array<uint32_t>(u), u.size(), static_cast<uint16_t>(rng()), static_cast<uint16_t>(below(2))});
    }
    for (uint64_t i = below(3); i > 0; --i) {
      auto u = uints(20);
      g.Edges.push_back({Array<uint32_t>(u), rng(), below(3)});
    }
    return g;
  }
};

template <class T>
Bytes encodeBytes(const T& record) {
  gob::Buffer b;
  Error err = gob::Encode(record, b);
  EXPECT_TRUE(err.ok()) << err.message();
  return Bytes(b.bytes().begin(), b.bytes().end());
}

template <class T>
Error decodeBytes(const Bytes& data, T& out) {
  return gob::Decode<T>(std::span<const uint8_t>(data.data(), data.size()), out);
}

// Views for re-encoding what was decoded.
cache::ModelCacheOut outOf(const cache::ModelCacheIn& in) { return {in.Id, in.Version, in.Root.get(), in.EmbodimentRoot.get()}; }
cache::RepCacheOut outOf(const cache::RepCacheIn& in) { return {&in.Geoms, &in.Materials}; }
const cache::RepMetaCache& outOf(const cache::RepMetaCache& in) { return in; }
const Material& outOf(const Material& in) { return in; }

TEST(CacheFuzz, RandomRecordsRoundTrip) {
  Gen g{std::mt19937_64(20261216)};
  auto deadline = Clock::now() + kBudget;
  for (int i = 0; i < 400 && Clock::now() < deadline; ++i) {
    auto root = g.coin() ? g.node(3) : nullptr;
    auto emb = g.coin() ? g.embodiment(2) : nullptr;
    cache::ModelCacheOut model{g.text(), g.below(2) ? 0 : g.rng(), root.get(), emb.get()};
    cache::ModelCacheIn modelBack;
    ASSERT_TRUE(decodeBytes(encodeBytes(model), modelBack).ok());
    ASSERT_EQ(testing::toJson(modelBack), testing::toJson(model)) << "round " << i;

    std::vector<Geometry> geoms;
    for (uint64_t k = g.below(3); k > 0; --k) geoms.push_back(g.geometry());
    std::vector<std::string> mats;
    for (uint64_t k = g.below(3); k > 0; --k) mats.push_back(g.text());
    cache::RepCacheOut rep{&geoms, &mats};
    cache::RepCacheIn repBack;
    ASSERT_TRUE(decodeBytes(encodeBytes(rep), repBack).ok());
    ASSERT_EQ(testing::toJson(repBack), testing::toJson(rep)) << "round " << i;
  }
}

// Applies one random mutation.
void mutate(Gen& g, Bytes& b) {
  static const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xF8, 0xF7, 0xFE, 0xFF};
  size_t n = b.size();
  switch (g.below(7)) {
    case 0:  // flip bits
      if (n) b[g.below(n)] ^= static_cast<uint8_t>(1u << g.below(8));
      break;
    case 1:  // an interesting byte
      if (n) b[g.below(n)] = interesting[g.below(sizeof interesting)];
      break;
    case 2:  // truncate
      b.resize(g.below(n + 1));
      break;
    case 3: {  // delete a range
      if (!n) break;
      size_t at = g.below(n), len = g.below(std::min<size_t>(16, n - at) + 1);
      b.erase(b.begin() + at, b.begin() + at + len);
      break;
    }
    case 4: {  // insert random bytes
      size_t at = g.below(n + 1);
      for (uint64_t k = g.below(8) + 1; k > 0; --k) b.insert(b.begin() + at, static_cast<uint8_t>(g.rng()));
      break;
    }
    case 5: {  // duplicate a range
      if (!n) break;
      size_t at = g.below(n), len = g.below(std::min<size_t>(64, n - at) + 1);
      Bytes piece(b.begin() + at, b.begin() + at + len);
      b.insert(b.begin() + g.below(n + 1), piece.begin(), piece.end());
      break;
    }
    default:  // random byte
      if (n) b[g.below(n)] = static_cast<uint8_t>(g.rng());
      break;
  }
}

// Decodes mutants of `seed` as T; any value that decodes must survive a second round trip.
template <class T>
void fuzzAs(Gen& g, const Bytes& seed, int rounds, int& decoded) {
  auto deadline = Clock::now() + kBudget / 16;  // 16 loops share one budget
  for (int i = 0; i < rounds && Clock::now() < deadline; ++i) {
    Bytes b = seed;
    for (uint64_t k = g.below(4) + 1; k > 0; --k) mutate(g, b);
    b.shrink_to_fit();  // so the sanitizer sees reads past the end
    T value{};
    if (!decodeBytes(b, value).ok()) continue;
    ++decoded;
    Bytes again = encodeBytes(outOf(value));
    T second{};
    Error err = decodeBytes(again, second);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(testing::toJson(second), testing::toJson(value));
  }
}

TEST(CacheFuzz, MutatedFilesFailCleanly) {
  Gen g{std::mt19937_64(7)};
  auto root = g.node(3);
  auto emb = g.embodiment(2);
  std::vector<Geometry> geoms{g.geometry(), g.geometry()};
  std::vector<std::string> mats{"m1", ""};
  Material mat;
  mat.Uuid = "mat";
  mat.Diffuse = 0xFF707070;
  const Bytes seeds[] = {
      encodeBytes(cache::ModelCacheOut{"id", 0, root.get(), emb.get()}),
      encodeBytes(cache::RepCacheOut{&geoms, &mats}),
      encodeBytes(cache::RepMetaCache{{0, 0, 0, 1, 1, 1}}),
      encodeBytes(mat),
  };
  int decoded = 0;
  for (const auto& seed : seeds) {
    // Every seed is read as every record type: files of one kind must not upset readers of another.
    fuzzAs<cache::ModelCacheIn>(g, seed, 1500, decoded);
    fuzzAs<cache::RepCacheIn>(g, seed, 1500, decoded);
    fuzzAs<cache::RepMetaCache>(g, seed, 1500, decoded);
    fuzzAs<Material>(g, seed, 1500, decoded);
  }
  // Some mutants (changed values, skipped unknown fields) must still decode, or the loop only
  // ever tested the first failing byte.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace vyr
