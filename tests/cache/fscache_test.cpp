// The file-system cache: layout, readers, writers, deleters, refused keys and atomic writes.
#include "cache/fscache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cache/fscache_files.h"
#include "cache/fscache_records.h"
#include "common/uuid.h"
#include "record_json.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

// Both uuids start with "ab12", so under two levels their files share the geometry/ab/12
// directory.
const std::string kRepA = "ab12cd34-0000-4000-8000-000000000001";
const std::string kRepB = "ab12ffff-0000-4000-8000-000000000002";

// Compares representations field by field as JSON, so a mismatch prints readable values.
nlohmann::json repJson(const Representation& r) {
  return {{"Geoms", testing::toJson(r.Geoms)}, {"Materials", testing::toJson(r.Materials)},
          {"BoundingBox", testing::toJson(r.BoundingBox)}, {"Uuid", r.Uuid}};
}

class CacheFS : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own root named by a new uuid. The cache lives one level below it, so
    // files placed in root_ lie outside the cache.
    root_ = fs::temp_directory_path() / ("vyr-fscache-" + NewUuid());
    dir_ = root_ / "cache";
    fs::create_directories(dir_);
    cache_ = open(2);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates a cache over the same directory with the given level count. Tests reopen it to change
  // the layout.
  std::shared_ptr<FSCacheObject> open(int levels) {
    auto c = FSCacheObject::Create(dir_.string(), levels);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return *c;
  }

  // Builds one geometry with 300 positions, a face list and an edge list. scale changes both the
  // bounding box and the position data, so versions built with different scales differ in their
  // bytes.
  static std::unique_ptr<Representation> makeRep(const std::string& uuid, std::vector<std::string> materials,
                                                 float scale = 1) {
    auto rep = CreateRep(uuid);
    rep->BoundingBox = {0, 0, 0, scale, scale, scale};
    Geometry g;
    std::vector<float> pos;
    for (int i = 0; i < 300; ++i) pos.push_back(scale * static_cast<float>(i) / 7);
    g.FacesAttrs.push_back({0, 3, pos.size(), Array<float>(pos)});
    g.Faces.push_back({Array<uint32_t>{0, 1, 2, 2, 1, 99}, 6, 0, 1});
    g.Edges.push_back({Array<uint32_t>{0, 1}, 2, 1});
    rep->Geoms.push_back(std::move(g));
    rep->Materials = std::move(materials);
    return rep;
  }

  static std::unique_ptr<Material> makeMaterial(const std::string& uuid, uint32_t diffuse) {
    auto m = std::make_unique<Material>();
    m->Uuid = uuid;
    m->Diffuse = diffuse;
    m->Shininess = 9;
    return m;
  }

  // root (places rep A) -> child (places nothing) -> grandchild (places `deepRep`)
  static std::unique_ptr<Model> makeModel(const std::string& uuid, const std::string& deepRep) {
    auto root = std::make_unique<Node>();
    root->Uuid = "root";
    // The root places rep A with an empty transform. The grandchild's transform has 5, 6 and 7 at
    // indices 12 to 14, which a later test reads back.
    root->RepDataList.push_back({kRepA, {}});
    auto child = std::make_unique<Node>();
    child->Uuid = "child";
    auto grand = std::make_unique<Node>();
    grand->Uuid = "grand";
    grand->AddAttribute("Name", "bolt");
    grand->RepDataList.push_back({deepRep, {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}, {}}});
    child->Children.push_back(std::move(grand));
    root->Children.push_back(std::move(child));
    return CreateModel(std::move(root), nullptr, uuid);
  }

  // The writer's key is the rep's own uuid with the geometry kind.
  void pushRep(const Representation& rep) {
    Error err = cache_->CreateWriter({rep.Uuid, kCacheGeometry})->PushRep(rep);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Everything under the temporary root, so tests can see what was created where.
  std::vector<std::string> filesUnderRoot() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).string());
    }
    // Sorting makes the list independent of directory iteration order, so tests can compare it
    // with a literal.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, dir_;
  std::shared_ptr<FSCacheObject> cache_;
};

TEST_F(CacheFS, TwoLevelLayoutAndRoundTrip) {
  auto rep = makeRep(kRepA, {"m1", "m2"});
  pushRep(*rep);
  // With two levels the path takes two characters per level from the uuid: ab, then 12.
  EXPECT_TRUE(fs::exists(dir_ / "geometry/ab/12" / (kRepA + ".geom")));
  EXPECT_TRUE(fs::exists(dir_ / "geometry/ab/12" / (kRepA + ".geommeta")));

  // The reader's key plays no part in PullRep, which takes the rep's uuid as its own argument.
  auto back = cache_->CreateReader({"any", kCacheModel})->PullRep(kRepA);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(repJson(**back), repJson(*rep));
  EXPECT_EQ((*back)->Uuid, kRepA);
  EXPECT_TRUE((*back)->Geoms[0].FacesAttrs[0].Data.owned());

  auto meta = cache_->CreateReader({"any", kCacheModel})->PullRepMeta(kRepA);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->Uuid, kRepA);
  EXPECT_EQ(meta->BoundingBox, rep->BoundingBox);
}

TEST_F(CacheFS, ZeroAndNegativeLevelsPutGeometryInOneDirectory) {
  // Zero and negative levels both give the flat layout. The geometry directory is removed between
  // rounds, so the second round cannot pass on the first round's file.
  for (int levels : {0, -3}) {
    cache_ = open(levels);
    auto rep = makeRep(kRepA, {});
    pushRep(*rep);
    EXPECT_TRUE(fs::exists(dir_ / "geometry" / (kRepA + ".geom"))) << levels;
    EXPECT_TRUE(cache_->CreateReader({})->PullRep(kRepA).ok());
    fs::remove_all(dir_ / "geometry");
  }
}

TEST_F(CacheFS, LevelCountThatCannotPlaceFilesIsRefused) {
  auto ok = FSCacheObject::Create(dir_.string(), kMaxGeometryDirectoryLevels);
  EXPECT_TRUE(ok.ok());
  auto bad = FSCacheObject::Create(dir_.string(), kMaxGeometryDirectoryLevels + 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("GeometryDirectoryLevels"), std::string::npos) << bad.error().message();
  // With 18 levels a 36-character uuid still has a place; a shorter one is refused, not cut.
  auto deep = *ok;
  Error err = deep->CreateWriter({})->PushRep(*makeRep(kRepA, {}));
  EXPECT_TRUE(err.ok()) << err.message();
  err = deep->CreateWriter({})->PushRep(*makeRep("abc", {}));
  EXPECT_FALSE(err.ok());
}

TEST_F(CacheFS, ModelInfoBeforeAndAfterBuild) {
  ObjectStoreUuid key{"store-1", kCacheModel};
  auto info = cache_->GetCachedObjectInfo(key);
  ASSERT_FALSE(info.ok());
  // Before any build the key is NotFound, not some other error.
  EXPECT_TRUE(info.error().is(ErrorKind::NotFound)) << info.error().message();

  ASSERT_TRUE(cache_->CreateWriter(key)->PushModel(*makeModel("imported-uuid", kRepB)).ok());
  info = cache_->GetCachedObjectInfo(key);
  ASSERT_TRUE(info.ok()) << info.error().message();
  auto mtime = fs::last_write_time(dir_ / "models/store-1.model");
  auto expected = std::chrono::file_clock::to_sys(mtime);
  // Updated must equal the model file's modification time, compared at microsecond precision.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(info->Updated.time_since_epoch()),
            std::chrono::duration_cast<std::chrono::microseconds>(expected.time_since_epoch()));

  // The same uuid with another type number is NotFound, because the type picks which file is
  // looked up.
  auto other = cache_->GetCachedObjectInfo({"store-1", 7});
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().is(ErrorKind::NotFound));
}

TEST_F(CacheFS, PullModelKeepsStoredUuidAndTree) {
  ObjectStoreUuid key{"store-key", kCacheModel};
  ASSERT_TRUE(cache_->CreateWriter(key)->PushModel(*makeModel("imported-uuid", kRepB)).ok());
  auto m = cache_->CreateReader(key)->PullModel();
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_TRUE(*m);
  // The key names the file, but the model keeps the uuid it was built with.
  EXPECT_EQ((*m)->UUID(), "imported-uuid");
  EXPECT_EQ((*m)->GetNode("grand")->GetAttributeValue("Name"), "bolt");
  EXPECT_EQ((*m)->GetNode("grand")->RepDataList[0].TransformData.Origin[12], 5.0f);
  // The geometry check reaches kRepB, which is placed only at the grandchild, two levels down.
  EXPECT_TRUE((*m)->CheckGeometry(kRepB));
}

TEST_F(CacheFS, PullModelWithEmbodiments) {
  auto emb = std::make_unique<EmbodimentNode>();
  for (const char* id : {"e1", "e2"}) {
    auto v = std::make_unique<EmbodimentNode>();
    v->Uuid = id;
    v->IsVariant = true;
    v->IsDefault = std::string(id) == "e2";
    v->ModelRootNode = std::make_unique<Node>();
    v->ModelRootNode->Uuid = std::string("root-") + id;
    v->ModelRootNode->RepDataList.push_back({std::string("rep-") + id, {}});
    emb->Children.push_back(std::move(v));
  }
  auto model = CreateModel(nullptr, std::move(emb), "with-variants");
  // e2 is the default variant, so Root() is its tree both before and after the round trip.
  ASSERT_EQ(model->Root()->Uuid, "root-e2");
  ASSERT_TRUE(cache_->CreateWriter({"k", kCacheModel})->PushModel(*model).ok());
  auto back = cache_->CreateReader({"k", kCacheModel})->PullModel();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->Root()->Uuid, "root-e2");
  // The geometry of the variant that is not selected is still found.
  EXPECT_TRUE((*back)->CheckGeometry("rep-e1"));
  (*back)->SetEmbodimentRootNode("e1");
  EXPECT_EQ((*back)->Root()->Uuid, "root-e1");
}

TEST_F(CacheFS, RecordWithoutRootGivesNoModelAndNoError) {
  fs::create_directories(dir_ / "models");
  gob::Buffer b;
  // A record with neither root nor embodiment decodes to an ok result holding a null model.
  ASSERT_TRUE(gob::Encode(cache::ModelCacheOut{"id", 0, nullptr, nullptr}, b).ok());
  ASSERT_TRUE(cache::writeFileAtomic((dir_ / "models/empty.model").string(), b.bytes()).ok());
  auto m = cache_->CreateReader({"empty", kCacheModel})->PullModel();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, nullptr);
}

TEST_F(CacheFS, DamagedFilesFailWithDecodeErrors) {
  ObjectStoreUuid key{"damaged", kCacheModel};
  ASSERT_TRUE(cache_->CreateWriter(key)->PushModel(*makeModel("m", kRepB)).ok());
  fs::path file = dir_ / "models/damaged.model";
  auto size = fs::file_size(file);
  // Cutting the file in half gives "unexpected EOF", while an empty file below gives "EOF". Both
  // messages name the file first.
  fs::resize_file(file, size / 2);
  auto m = cache_->CreateReader(key)->PullModel();
  ASSERT_FALSE(m.ok());
  // The message names the damaged file, then the decoder's reason.
  EXPECT_EQ(m.error().message(), "corrupt cache file " + file.string() + ": unexpected EOF");
  fs::resize_file(file, 0);
  EXPECT_EQ(cache_->CreateReader(key)->PullModel().error().message(), "corrupt cache file " + file.string() + ": EOF");
}

TEST_F(CacheFS, ClearGeometryLeavesMeta) {
  pushRep(*makeRep(kRepA, {}));
  // Clearing geometry removes the .geom file but keeps the .geommeta file. A second clear is
  // NotFound, because the .geom file is already gone.
  ASSERT_TRUE(cache_->ClearCachedObject({kRepA, kCacheGeometry}).ok());
  auto reader = cache_->CreateReader({});
  EXPECT_TRUE(reader->PullRepMeta(kRepA).ok());
  EXPECT_TRUE(reader->CheckRep(kRepA).is(ErrorKind::NotFound));  // nothing to place
  auto rep = reader->PullRep(kRepA);
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(rep.error().is(ErrorKind::NotFound));
  EXPECT_TRUE(cache_->ClearCachedObject({kRepA, kCacheGeometry}).is(ErrorKind::NotFound));
}

// A ".geom" file that does not decode is of no use: reading it removes it and its meta, so the
// representation shows as missing (CheckRep) and its model is built again.
TEST_F(CacheFS, GeometryThatDoesNotDecodeGoesWhenRead) {
  pushRep(*makeRep(kRepA, {}));
  auto reader = cache_->CreateReader({});
  EXPECT_TRUE(reader->CheckRep(kRepA).ok());
  const fs::path geom = dir_ / "geometry/ab/12" / (kRepA + ".geom");
  // Halving the file leaves a .geom that no longer decodes.
  fs::resize_file(geom, fs::file_size(geom) / 2);
  auto rep = reader->PullRep(kRepA);
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().message().find("corrupt cache file " + geom.string()), std::string::npos) << rep.error().message();
  EXPECT_FALSE(fs::exists(geom));
  EXPECT_FALSE(fs::exists(dir_ / "geometry/ab/12" / (kRepA + ".geommeta")));
  EXPECT_TRUE(reader->CheckRep(kRepA).is(ErrorKind::NotFound));
}

TEST_F(CacheFS, PullRepNeedsBothFiles) {
  pushRep(*makeRep(kRepA, {}));
  // Only the meta file is removed, yet PullRep is NotFound even though the .geom file is still
  // there.
  fs::remove(dir_ / "geometry/ab/12" / (kRepA + ".geommeta"));
  auto rep = cache_->CreateReader({})->PullRep(kRepA);
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(rep.error().is(ErrorKind::NotFound));
}

TEST_F(CacheFS, MaterialsRoundTripAndClear) {
  MaterialsList list;
  list.AddMaterial(makeMaterial("m1", 0xFF0000FF));
  list.AddMaterial(makeMaterial("m2", 0xFF00FF00));
  ASSERT_TRUE(cache_->CreateWriter({})->PushMaterials(list).ok());
  auto m = cache_->CreateReader({})->PullMaterial("m2");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Uuid, "m2");
  EXPECT_EQ(m->Diffuse, 0xFF00FF00u);
  EXPECT_EQ(m->Shininess, 9);
  // Materials are stored one file per uuid, so clearing m2 leaves m1 readable.
  ASSERT_TRUE(cache_->ClearCachedObject({"m2", kCacheMaterial}).ok());
  EXPECT_TRUE(cache_->CreateReader({})->PullMaterial("m2").error().is(ErrorKind::NotFound));
  EXPECT_TRUE(cache_->CreateReader({})->PullMaterial("m1").ok());
}

// Materials stay: two caches of one source file (two URLs, two revisions) share their uuids.
TEST_F(CacheFS, DeleteModelRemovesItsGeometryAndKeepsMaterials) {
  pushRep(*makeRep(kRepA, {"shared", "only-a"}));
  pushRep(*makeRep(kRepB, {"shared", "only-b"}));
  auto unrelated = makeRep("cdcdcdcd-0000-4000-8000-000000000003", {"kept"});
  pushRep(*unrelated);
  MaterialsList mats;
  for (const char* id : {"shared", "only-a", "only-b", "kept"}) mats.AddMaterial(makeMaterial(id, 1));
  ASSERT_TRUE(cache_->CreateWriter({})->PushMaterials(mats).ok());
  ObjectStoreUuid key{"store-1", kCacheModel};
  ASSERT_TRUE(cache_->CreateWriter(key)->PushModel(*makeModel("m", kRepB)).ok());

  // The model places kRepA at its root and kRepB at its grandchild. Both geometries go, the
  // unrelated one stays, all four material files stay, and the model's own files go.
  Error err = cache_->ClearCachedObject(key);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(filesUnderRoot(), (std::vector<std::string>{
                                  "cache/geometry/cd/cd/" + unrelated->Uuid + ".geom",
                                  "cache/geometry/cd/cd/" + unrelated->Uuid + ".geommeta",
                                  "cache/materials/kept.mat",
                                  "cache/materials/only-a.mat",
                                  "cache/materials/only-b.mat",
                                  "cache/materials/shared.mat",
                              }));
}

TEST_F(CacheFS, DeleteModelWhoseGeometryIsGone) {
  ObjectStoreUuid key{"store-2", kCacheModel};
  ASSERT_TRUE(cache_->CreateWriter(key)->PushModel(*makeModel("m", kRepB)).ok());
  // The model names kRepA and kRepB, but neither was ever pushed here. The delete still succeeds
  // and removes the model file.
  Error err = cache_->CreateDeleter(key)->DeleteModel();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(fs::exists(dir_ / "models/store-2.model"));
}

TEST_F(CacheFS, DeleteModelThatDoesNotExist) {
  for (const std::string uuid : {"", "never-built"}) {
    Error err = cache_->CreateDeleter({uuid, kCacheModel})->DeleteModel();
    EXPECT_TRUE(AssertCacheObjectNonExistsError(err)) << err.message();
    // The uuid is appended as it is, so for the empty key the message ends with "uuid ".
    EXPECT_EQ(err.message(), "Model file does not exists for model with uuid " + uuid);
  }
  EXPECT_TRUE(AssertCacheObjectNonExistsError(cache_->ClearCachedObject({"never-built", kCacheModel})));
}

// An import lists its representations before it writes them, so clearing finds its geometry
// without the model file: one that does not decode, or one the import never wrote.
TEST_F(CacheFS, ClearingFindsTheGeometryOfABuildThroughItsList) {
  const std::string kRepC = "cdcdcdcd-0000-4000-8000-000000000003";
  auto unrelated = makeRep(kRepC, {});
  pushRep(*unrelated);
  enum class ModelFile { Corrupt, Missing, Good };
  for (ModelFile state : {ModelFile::Corrupt, ModelFile::Missing, ModelFile::Good}) {
    SCOPED_TRACE(static_cast<int>(state));
    ObjectStoreUuid key{"listed", kCacheModel};
    RepresentationsList reps;
    reps.InsertRep(makeRep(kRepA, {}), 0);
    reps.InsertRep(makeRep(kRepB, {}), 1);
    auto writer = cache_->CreateWriter(key);
    // PushReps writes listed.reps, with the uuids in slot order and one per line, before any model
    // file exists.
    ASSERT_TRUE(writer->PushReps(reps).ok());
    std::ifstream list(dir_ / "models/listed.reps");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(list), {}), kRepA + "\n" + kRepB + "\n");
    if (state != ModelFile::Missing) ASSERT_TRUE(writer->PushModel(*makeModel("m", kRepB)).ok());
    // Overwrites the model file with bytes that do not decode.
    if (state == ModelFile::Corrupt) std::ofstream(dir_ / "models/listed.model", std::ios::trunc) << "\x03not gob";

    Error err = cache_->ClearCachedObject(key);
    // With no model file the clear reports that the object does not exist, yet the listed geometry
    // is still removed, as the file check below shows.
    if (state == ModelFile::Missing) {
      EXPECT_TRUE(AssertCacheObjectNonExistsError(err)) << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    // The .reps file is gone as well in every state, so the next round starts from the same files.
    EXPECT_EQ(filesUnderRoot(), (std::vector<std::string>{"cache/geometry/cd/cd/" + kRepC + ".geom",
                                                          "cache/geometry/cd/cd/" + kRepC + ".geommeta"}));
  }
}

// A corrupt model file without a list (written before lists existed) is still removed, so the
// model can be cleared and built again.
TEST_F(CacheFS, ClearingRemovesACorruptModelFileWithoutAList) {
  fs::create_directories(dir_ / "models");
  std::ofstream(dir_ / "models/old.model") << "\x05garbage";
  Error err = cache_->ClearCachedObject({"old", kCacheModel});
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(fs::exists(dir_ / "models/old.model"));
}

TEST_F(CacheFS, PushRepsStopsAtEmptySlot) {
  RepresentationsList reps;
  reps.InsertRep(makeRep(kRepA, {}), 0);
  // Slot 0 is written, slot 1 stops the push with an error, and slot 2 is never reached.
  reps.InsertRep(makeRep(kRepB, {}), 2);  // slot 1 stays empty
  Error err = cache_->CreateWriter({})->PushReps(reps);
  EXPECT_EQ(err.message(), "missed model representation");
  EXPECT_TRUE(fs::exists(dir_ / "geometry/ab/12" / (kRepA + ".geom")));
  EXPECT_FALSE(fs::exists(dir_ / "geometry/ab/12" / (kRepB + ".geom")));
}

TEST_F(CacheFS, PushComposeModelChecksGeometry) {
  pushRep(*makeRep(kRepA, {}));
  ObjectStoreUuid key{"composed", kCacheModel};
  // Each placed geometry is checked before writing: kRepA exists, but kRepB does not. So the push
  // fails with GeometryNotFound, carries kRepB's uuid, and writes no model file.
  Error err = cache_->CreateWriter(key)->PushComposeModel(*makeModel("c", kRepB));
  ASSERT_TRUE(err.is(ErrorKind::GeometryNotFound)) << err.message();
  EXPECT_EQ(err.message(), "Geom with uuid " + kRepB + " does not exist");
  EXPECT_EQ(err.geomUuid(), kRepB);
  EXPECT_FALSE(fs::exists(dir_ / "models/composed.model"));

  pushRep(*makeRep(kRepB, {}));
  err = cache_->CreateWriter(key)->PushComposeModel(*makeModel("c", kRepB));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(fs::exists(dir_ / "models/composed.model"));
}

TEST_F(CacheFS, UnsafeKeysAreRefusedBeforeAnyFileOperation) {
  // Files the keys would reach if they were used as paths.
  std::ofstream(root_ / "victim.model") << "x";
  std::ofstream(root_ / "victim.mat") << "x";
  // The empty name, dot names, relative climbs, both separators and an embedded NUL (a string of
  // length 3).
  const std::string unsafe[] = {"", ".", "..", "../victim", "../../victim", "a/b", "a\\b", std::string("a\0b", 3)};
  auto model = makeModel("m", kRepA);
  for (const auto& u : unsafe) {
    SCOPED_TRACE(u);
    for (CacheObjectType kind : {kCacheModel, kCacheGeometry, kCacheMaterial}) {
      auto info = cache_->GetCachedObjectInfo({u, kind});
      EXPECT_TRUE(info.error().is(ErrorKind::NotFound)) << info.error().message();
      if (kind != kCacheModel) {
        EXPECT_TRUE(cache_->ClearCachedObject({u, kind}).is(ErrorKind::NotFound));
      }
    }
    EXPECT_FALSE(cache_->CreateWriter({u, kCacheModel})->PushModel(*model).ok());
    auto reader = cache_->CreateReader({u, kCacheModel});
    EXPECT_FALSE(reader->PullModel().ok());
    EXPECT_FALSE(reader->PullRep(u).ok());
    EXPECT_FALSE(reader->PullRepMeta(u).ok());
    EXPECT_FALSE(reader->PullMaterial(u).ok());
    auto rep = makeRep(kRepA, {});
    rep->Uuid = u;
    EXPECT_FALSE(cache_->CreateWriter({})->PushRep(*rep).ok());
    MaterialsList mats;
    mats.AddMaterial(makeMaterial(u, 1));
    EXPECT_FALSE(cache_->CreateWriter({})->PushMaterials(mats).ok());
    EXPECT_FALSE(cache_->ClearCachedObject({u, kCacheModel}).ok());
  }
  // A geometry directory piece of ".." would climb out of the geometry directory.
  auto climbing = makeRep(kRepA, {});
  climbing->Uuid = "..abcdef";
  // With two levels the first directory piece of this uuid is "..", and the push is refused as
  // NotFound.
  EXPECT_TRUE(cache_->CreateWriter({})->PushRep(*climbing).is(ErrorKind::NotFound));
  EXPECT_FALSE(cache_->CreateReader({})->PullRepMeta("..abcdef").ok());
  EXPECT_EQ(filesUnderRoot(), (std::vector<std::string>{"victim.mat", "victim.model"}));
  // The refusals happen before any directory is made, so not even models/ exists.
  EXPECT_FALSE(fs::exists(dir_ / "models"));
}

TEST_F(CacheFS, DeleteModelNeverFollowsUnsafeUuidsFromFiles) {
  // A model file (written by anyone) that names representations and materials outside.
  std::ofstream(root_ / "victim.geom") << "x";
  std::ofstream(root_ / "victim.mat") << "x";
  // The rep names a material "../../victim", and the model below names the geometry
  // "../../../victim". The clear must skip those names and still remove the safe rep's files.
  auto rep = makeRep("ef000000-0000-4000-8000-000000000009", {"../../victim"});
  pushRep(*rep);
  auto model = makeModel("m", "../../../victim");
  model->Root()->RepDataList.push_back({rep->Uuid, {}});
  ObjectStoreUuid key{"evil", kCacheModel};
  ASSERT_TRUE(cache_->CreateWriter(key)->PushModel(*model).ok());
  Error err = cache_->ClearCachedObject(key);
  EXPECT_TRUE(err.ok()) << err.message();
  // Only the two victims remain: every file in the cache is gone, and nothing outside it is
  // touched.
  EXPECT_EQ(filesUnderRoot(), (std::vector<std::string>{"victim.geom", "victim.mat"}));
}

// Lets writes past `bytes` fail with EFBIG while alive.
class FileSizeLimit {
 public:
  // Lowers the soft RLIMIT_FSIZE and keeps the hard one. Ignoring SIGXFSZ makes a write past the
  // limit fail with EFBIG instead of ending the process. The limit covers the whole process while
  // the object lives.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, saved_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Restores the limit before the signal handler.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

TEST_F(CacheFS, FailedWriteLeavesOldFileAndNoPartialFile) {
  auto small = makeRep(kRepA, {"m-old"});
  pushRep(*small);
  fs::path geom = dir_ / "geometry/ab/12" / (kRepA + ".geom");
  auto oldSize = fs::file_size(geom);

  auto big = makeRep(kRepA, {"m-new"});
  // 200000 floats of 4 bytes each come to about 800 KB, far past the 64 KiB limit.
  std::vector<float> many(200000, 1.25f);
  big->Geoms[0].FacesAttrs[0] = {0, 3, many.size(), Array<float>(many)};
  Error err;
  {
    FileSizeLimit limit(64 * 1024);
    err = cache_->CreateWriter({})->PushRep(*big);
  }
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("write"), std::string::npos) << err.message();
  // The failed write did not replace the old file: its size is the same and it still decodes with
  // the old material.
  EXPECT_EQ(fs::file_size(geom), oldSize);
  auto back = cache_->CreateReader({})->PullRep(kRepA);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)->Materials, std::vector<std::string>{"m-old"});

  // A new object whose write fails leaves no file at all, and no temporary file either.
  const std::string fresh = "ffee0000-0000-4000-8000-000000000004";
  auto bigFresh = makeRep(fresh, {});
  bigFresh->Geoms[0].FacesAttrs[0] = {0, 3, many.size(), Array<float>(many)};
  {
    FileSizeLimit limit(64 * 1024);
    EXPECT_FALSE(cache_->CreateWriter({})->PushRep(*bigFresh).ok());
  }
  EXPECT_FALSE(fs::exists(dir_ / "geometry/ff/ee" / (fresh + ".geom")));
  // No leftover file anywhere has a temporary name.
  for (const auto& f : filesUnderRoot()) {
    EXPECT_FALSE(cache::isTemporaryName(fs::path(f).filename().string())) << f;
  }
}

TEST_F(CacheFS, EncodingFailureWritesNothing) {
  auto model = makeModel("m", kRepA);
  model->Root()->Children.push_back(nullptr);  // an absent element in a list
  ObjectStoreUuid key{"broken", kCacheModel};
  Error err = cache_->CreateWriter(key)->PushModel(*model);
  // The null child makes encoding fail, and the check below shows that no regular file was written
  // anywhere under the root.
  EXPECT_NE(err.message().find("nil element"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(dir_ / "models/broken.model"));
  EXPECT_EQ(filesUnderRoot(), std::vector<std::string>{});
}

TEST_F(CacheFS, ReadersNeverSeeAHalfWrittenFile) {
  auto a = makeRep(kRepA, {"version-a"}, 1);
  auto b = makeRep(kRepA, {"version-b"}, 2);
  pushRep(*a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // The first push writes b (i is 0), and then a and b alternate.
      Error err = cache_->CreateWriter({})->PushRep(i % 2 ? *a : *b);
      EXPECT_TRUE(err.ok()) << err.message();
    }
    done = true;
  });
  int reads = 0;
  // reads == 0 makes sure of at least one read, even if the writer finishes before the loop
  // starts.
  while (!done || reads == 0) {
    auto rep = cache_->CreateReader({})->PullRep(kRepA);
    ASSERT_TRUE(rep.ok()) << rep.error().message();
    ASSERT_EQ((*rep)->Materials.size(), 1u);
    // The material tells which version was read. Data from the other version, whose scale differs,
    // would show a mix of two writes.
    const auto& want = (*rep)->Materials[0] == "version-a" ? *a : *b;
    EXPECT_EQ((*rep)->Geoms[0].FacesAttrs[0].Data, want.Geoms[0].FacesAttrs[0].Data);
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace vyr
