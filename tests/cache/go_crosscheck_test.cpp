// Cross-check of the cache codec with Go's encoding/gob: files we write decode in Go to the
// same values, and files Go writes decode with our reader to the same values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "cache/fscache.h"
#include "cache/fscache_records.h"
#include "common/uuid.h"
#include "record_json.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An empty variable counts as unset, so an exported but blank VYR_BUILD_DIR or VYR_SOURCE_DIR
// still gets the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Returns the first executable "go" found on PATH, then in the two fixed install directories added
// to the end, or "" when there is none.
std::string findGo() {
  std::string path = envOr("PATH", "/usr/bin:/bin") + ":/usr/lib/go/bin:/usr/local/go/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    // The last entry has no trailing colon, so npos is mapped to the end of the string and that
    // entry is still checked.
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / "go";
    // An empty PATH entry gives the bare name "go" with an empty parent, which is skipped instead
    // of being resolved against the current directory.
    if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// status stays -1 when popen fails or the child did not exit normally, so callers can test for 0
// alone.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the command through the shell and collects all of its stdout; the callers append 2>&1 so
// Go's error text also lands in out.
RunResult run(const std::string& command) {
  RunResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the child, so the exit status is final before it is decoded.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class CacheGoCrossCheck : public ::testing::Test {
 protected:
  // Builds the Go program once per change of its source and returns an error text, or "".
  // Test processes running in parallel take turns under a file lock, so the first builds and
  // the others reuse its binary.
  static std::string buildGobcheck(fs::path& binary) {
    std::string go = findGo();
    if (go.empty()) return "the go toolchain is missing: run scripts/install-deps.sh (package golang-go)";
    // Both the Go binary and Go's own caches live under this directory, which is the temporary
    // directory unless VYR_BUILD_DIR is set.
    fs::path build = fs::absolute(envOr("VYR_BUILD_DIR", fs::temp_directory_path()));
    // Beside this test's source when the source tree is not named in the environment.
    fs::path here = fs::path(__FILE__).parent_path();
    // The default source root is two levels above this file's directory, and the Go program path
    // is taken relative to it.
    fs::path src = fs::absolute(fs::path(envOr("VYR_SOURCE_DIR", here.parent_path().parent_path())) /
                                "tests/cache/go/gobcheck/main.go");
    if (!fs::exists(src)) return "missing " + src.string();
    fs::path goDir = build / "go";
    fs::create_directories(goDir);
    binary = goDir / "gobcheck";
    // O_CLOEXEC keeps the lock descriptor out of the go build child, so only close() below
    // releases the lock.
    int lock = ::open((goDir / "gobcheck.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return "cannot lock " + (goDir / "gobcheck.lock").string();
    std::string problem;
    // Rebuilds only when the binary is missing or older than main.go, comparing modification
    // times.
    if (!fs::exists(binary) || fs::last_write_time(binary) < fs::last_write_time(src)) {
      // Building to a per-process name and then renaming within the same directory means the
      // binary path never holds a half-written file.
      std::string tmp = binary.string() + "." + std::to_string(getpid());
      // Keeps Go's caches inside the build directory and forbids module downloads, so the build
      // needs no network and no C toolchain.
      std::string env = "GOCACHE='" + (goDir / "cache").string() + "' GOPATH='" + (goDir / "path").string() +
                        "' GOPROXY=off GOFLAGS= GO111MODULE=auto CGO_ENABLED=0 ";
      RunResult b = run(env + "'" + go + "' build -o '" + tmp + "' '" + src.string() + "' 2>&1");
      if (b.status == 0) {
        fs::rename(tmp, binary);
      } else {
        problem = "go build failed: " + b.out;
      }
    }
    ::close(lock);  // releases the lock
    return problem;
  }

  // A failed build fails every test with Go's compiler output, and each test gets its own
  // directory under a fresh UUID.
  void SetUp() override {
    std::string problem = buildGobcheck(binary_);
    ASSERT_EQ(problem, "");
    dir_ = fs::temp_directory_path() / ("vyr-gocheck-" + NewUuid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the JSON that the Go program prints, or null after recording a failure when it exits
  // non-zero. Output that is not JSON makes json::parse throw.
  json goRun(const std::string& mode, const std::string& kind, const fs::path& file) {
    RunResult r = run("'" + binary_.string() + "' " + mode + " " + kind + " '" + file.string() + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.status != 0) return nullptr;
    return json::parse(r.out);
  }

  template <class T>
  fs::path writeOurs(const std::string& name, const T& record) {
    gob::Buffer b;
    Error err = gob::Encode(record, b);
    EXPECT_TRUE(err.ok()) << err.message();
    fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.bytes().data()), b.bytes().size());
    return file;
  }

  template <class T>
  json readOurs(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    T value;
    Error err = gob::Decode<T>(std::span<const uint8_t>(data.data(), data.size()), value);
    EXPECT_TRUE(err.ok()) << file << ": " << err.message();
    return testing::toJson(value);
  }

  // Static so it is shared by every test in the fixture; each SetUp fills it in again.
  static inline fs::path binary_;
  fs::path dir_;
};

void expectSame(const json& ours, const json& theirs) {
  // The diff is a patch from Go's value to ours, cut to 2000 characters so large trees do not
  // flood the log.
  EXPECT_EQ(ours, theirs) << "differences: " << json::diff(theirs, ours).dump().substr(0, 2000);
}

// Each level has three children, so depth 3 gives 1+3+9+27 = 40 nodes with names like "root.0.1".
// The edge cases are an empty attribute value, an empty key, -0.0f in Origin and a fully empty
// RepData.
std::unique_ptr<Node> sampleTree(std::mt19937& rng, const std::string& uuid, int depth) {
  std::uniform_real_distribution<float> coord(-1000, 1000);
  auto n = std::make_unique<Node>();
  n->Uuid = uuid;
  n->Attrs = {{"Name", "node " + uuid}, {"Empty", ""}, {"", "no key"}};
  n->Origin = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, coord(rng), coord(rng), -0.0f, 1};
  for (int i = 0; i < 6; ++i) n->BoundingBox.push_back(coord(rng));
  n->RepDataList.push_back(RepData{"rep-" + uuid, {{}, {0, 0, 0, 1, 1, 1}}});
  n->RepDataList.push_back(RepData{"", {}});
  if (depth > 0) {
    for (int i = 0; i < 3; ++i) {
      auto c = sampleTree(rng, uuid + "." + std::to_string(i), depth - 1);
      c->ParentUuid = uuid;
      n->Children.push_back(std::move(c));
    }
  }
  return n;
}

// Covers nesting, a group without a UUID, and nodes with no ModelRootNode: the top node, the group
// and v2's parent carry none.
std::unique_ptr<EmbodimentNode> sampleEmbodiments(std::mt19937& rng) {
  auto top = std::make_unique<EmbodimentNode>();
  top->Id = "root";
  auto v1 = std::make_unique<EmbodimentNode>();
  v1->Uuid = "e1";
  v1->Name = "Default";
  v1->IsVariant = v1->IsDefault = true;
  v1->ModelRootNode = sampleTree(rng, "v1", 2);
  auto group = std::make_unique<EmbodimentNode>();
  group->Name = "Group";
  auto v2 = std::make_unique<EmbodimentNode>();
  v2->Uuid = "e2";
  v2->IsVariant = true;
  v2->ModelRootNode = sampleTree(rng, "v2", 1);
  group->Children.push_back(std::move(v2));
  top->Children.push_back(std::move(v1));
  top->Children.push_back(std::move(group));
  return top;
}

// vertices must be at least 1: pos[0..2] are written and the triangle indices are taken modulo
// vertices.
Geometry sampleGeometry(std::mt19937& rng, size_t vertices) {
  std::uniform_real_distribution<float> coord(-1e4f, 1e4f);
  std::vector<float> pos(3 * vertices), nor(3 * vertices);
  for (auto& f : pos) f = coord(rng);
  for (auto& f : nor) f = coord(rng) / 1e4f;
  // -0.0f and the largest float check that sign and range survive the Go round trip.
  pos[0] = 0, pos[1] = -0.0f, pos[2] = std::numeric_limits<float>::max();
  // The line list has vertices/4+2 entries, so 10 vertices give 4 entries and 300 give 77.
  std::vector<uint32_t> tri(3 * vertices), line(vertices / 4 + 2);
  for (auto& i : tri) i = rng() % vertices;
  for (auto& i : line) i = rng();
  // The first triangle index is set to 0xFFFFFFFF, outside the vertex range, and the line indices
  // are unbounded 32-bit values.
  tri[0] = 0xFFFFFFFF;
  Geometry g;
  g.FacesAttrs.push_back({0, 3, pos.size(), Array<float>(pos)});
  g.FacesAttrs.push_back({1, 3, nor.size(), Array<float>(nor)});
  g.EdgesAttrs.push_back({0, 3, 6, Array<float>{1, 2, 3, 4, 5, 6}});
  g.Faces.push_back({Array<uint32_t>(tri), tri.size(), 0, 1});
  g.Faces.push_back({{}, 0, 2, 2});
  g.Edges.push_back({Array<uint32_t>(line), line.size(), 7});
  return g;
}

TEST_F(CacheGoCrossCheck, GoReadsOurModel) {
  std::mt19937 rng(1);
  auto root = sampleTree(rng, "root", 3);
  auto emb = sampleEmbodiments(rng);
  cache::ModelCacheOut rec{"model-uuid", 0, root.get(), emb.get()};
  expectSame(testing::toJson(rec), goRun("decode", "model", writeOurs("a.model", rec)));
}

TEST_F(CacheGoCrossCheck, GoReadsOurModelWithoutEmbodiments) {
  std::mt19937 rng(2);
  // An empty UUID, no children, no attributes and no embodiment tree check that Go decodes absent
  // and empty fields to the same JSON.
  auto root = sampleTree(rng, "", 0);
  root->Attrs.clear();
  cache::ModelCacheOut rec{"", 0, root.get(), nullptr};
  expectSame(testing::toJson(rec), goRun("decode", "model", writeOurs("b.model", rec)));
}

TEST_F(CacheGoCrossCheck, GoReadsOurGeometry) {
  std::mt19937 rng(3);
  std::vector<Geometry> geoms;
  geoms.push_back(sampleGeometry(rng, 5000));
  // An empty Geometry between two filled ones, and an empty material name, check that empty list
  // elements keep their place.
  geoms.push_back(Geometry{});
  geoms.push_back(sampleGeometry(rng, 10));
  std::vector<std::string> materials{"mat-a", "", "mat-c"};
  cache::RepCacheOut rec{&geoms, &materials};
  expectSame(testing::toJson(rec), goRun("decode", "geom", writeOurs("r.geom", rec)));
}

TEST_F(CacheGoCrossCheck, GoReadsOurGeommetaAndMaterial) {
  // 1e-30f tests a tiny magnitude; the colour values have the top bit set, so they exceed a signed
  // 32-bit range.
  cache::RepMetaCache meta{{-1.5f, 0, 2, 1e-30f, 3, 4}};
  expectSame(testing::toJson(meta), goRun("decode", "geommeta", writeOurs("r.geommeta", meta)));
  Material m;
  m.Uuid = "mat-uuid";
  m.Diffuse = 0xFF707070;
  m.Specular = 0x80FFFFFF;
  m.Shininess = 255;
  expectSame(testing::toJson(m), goRun("decode", "mat", writeOurs("m.mat", m)));
}

// The files the cache store itself writes (through its temporary files and renames).
TEST_F(CacheGoCrossCheck, GoReadsEveryFileOurCacheWrites) {
  std::mt19937 rng(4);
  // These files go through the store's own writer rather than gob::Encode, so their on-disk paths
  // are checked as well as their bytes.
  auto cache = FSCacheObject::Create((dir_ / "cache").string(), 2);
  ASSERT_TRUE(cache.ok());
  auto model = CreateModel(nullptr, sampleEmbodiments(rng), "model-uuid");
  ASSERT_TRUE(model);
  auto rep = CreateRep("0a1b2c3d-0000-4000-8000-00000000000f");
  rep->BoundingBox = {-1, -2, -3, 1, 2, 3};
  rep->Geoms.push_back(sampleGeometry(rng, 300));
  rep->Materials = {"mat-1"};
  MaterialsList mats;
  auto m = std::make_unique<Material>();
  m->Uuid = "mat-1";
  m->Ambient = 0x11223344;
  mats.AddMaterial(std::move(m));
  auto writer = (*cache)->CreateWriter({"store-uuid", kCacheModel});
  ASSERT_TRUE(writer->PushModel(*model).ok());
  ASSERT_TRUE(writer->PushRep(*rep).ok());
  ASSERT_TRUE(writer->PushMaterials(mats).ok());

  fs::path c = dir_ / "cache";
  cache::ModelCacheOut modelRec{model->Uuid, 0, model->Root(), model->EmbodimentRoot()};
  expectSame(testing::toJson(modelRec), goRun("decode", "model", c / "models/store-uuid.model"));
  cache::RepCacheOut repRec{&rep->Geoms, &rep->Materials};
  // The geometry directory is sharded by the first two hex pairs of the rep UUID, "0a" and "1b".
  fs::path geomDir = c / "geometry/0a/1b";
  expectSame(testing::toJson(repRec), goRun("decode", "geom", geomDir / (rep->Uuid + ".geom")));
  expectSame(testing::toJson(cache::RepMetaCache{rep->BoundingBox}),
             goRun("decode", "geommeta", geomDir / (rep->Uuid + ".geommeta")));
  expectSame(testing::toJson(*mats.GetMaterial("mat-1")), goRun("decode", "mat", c / "materials/mat-1.mat"));
}

TEST_F(CacheGoCrossCheck, WeReadGoFiles) {
  // Each entry pairs a Go encoder kind with the readOurs instantiation that must decode it.
  struct Kind {
    const char* name;
    json (CacheGoCrossCheck::*read)(const fs::path&);
  } kinds[] = {
      {"model", &CacheGoCrossCheck::readOurs<cache::ModelCacheIn>},
      {"modelx", &CacheGoCrossCheck::readOurs<cache::ModelCacheIn>},  // unknown fields in between
      {"geom", &CacheGoCrossCheck::readOurs<cache::RepCacheIn>},
      {"geommeta", &CacheGoCrossCheck::readOurs<cache::RepMetaCache>},
      {"mat", &CacheGoCrossCheck::readOurs<Material>},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    fs::path file = dir_ / (std::string("go-") + k.name);
    json theirs = goRun("encode", k.name, file);
    // Stops when Go failed, since the file it should have written would not exist.
    ASSERT_FALSE(theirs.is_null());
    // Go prints the values it encoded, so its JSON is the expected result for our decoder.
    expectSame((this->*k.read)(file), theirs);
  }
}

}  // namespace
}  // namespace vyr
