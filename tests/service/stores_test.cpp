#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "service/model_uuid_map.h"
#include "service/stores.h"
#include "service/tasks/stages.h"
#include "support/base64.h"
#include "test_util.h"

namespace vyr {
namespace {

using testing_util::CountFiles;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

struct LocalFixture {
  TempDir cache, models;
  std::shared_ptr<ModelUuidMapFileLink> map = InitModelUuidMapFileLink(cache.path()).first;
  LocalModelsStore store{models.path(), map};
};

// Upload names follow the same rule: the client's name is a key, never a place on disk.
TEST(ServiceStores, LocalAndIncomingIsCorrectPath) {
  LocalFixture f;
  IncomingModelsStore incoming{f.map};
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"a/../../b", false}, {"a/../b", true}, {"..", false},  {"/etc", false}, {"", true},
      {"a/b.step", true},   {"./x", true},    {"../x", false}, {"..\\x", false}, {"x/../..", false},
      {"..x", true},        {"a//b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.store.IsCorrectPath(c.path), c.ok) << c.path;
    EXPECT_EQ(incoming.IsCorrectPath(c.path), c.ok) << c.path;
  }
}

TEST(ServiceStores, LocalRefusesEscapingPathsBeforeTouchingFiles) {
  LocalFixture f;
  WriteFile(f.cache / "secret.step", "x");  // outside the models directory
  const std::string escape = "../" + std::filesystem::path(f.cache.path()).filename().string() + "/secret.step";
  for (const std::string& path : {escape, f.cache / "secret.step", std::string("..")}) {
    auto info = f.store.GetModelInfo(path, kCacheModel, false);
    ASSERT_FALSE(info.ok()) << path;
    EXPECT_EQ(info.error().message(), "Path to the model is outside the models directory");
    EXPECT_FALSE(f.store.IsDir(path).ok());
    EXPECT_TRUE(f.store.Walk(path, [](const ModelInfo&) { return Error(); }, nullptr));
  }
  EXPECT_EQ(CountFiles(f.cache / "links"), 0u);
}

// A NUL would end the path early at the file system (a.step%00.x opening a.step); an element
// or a path longer than file systems take names nothing. Every store refuses them before any
// file access or uuid.
TEST(ServiceStores, PathsWithNulOrOverlongNamesAreRefused) {
  LocalFixture f;
  WriteFile(f.models / "a.step", "x");
  IncomingModelsStore incoming{f.map};
  CachedModelsStore uuids;
  const std::string name255(255, 'n'), name256(256, 'n');
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string("a.step\0.x", 9), "Path to the model holds a NUL byte"},
      {std::string("\0", 1), "Path to the model holds a NUL byte"},
      {"dir/" + name256 + "/a.step", "A name in the path to the model is longer than 255 bytes"},
      {name256, "A name in the path to the model is longer than 255 bytes"},
      {name255, ""},
      {"dir/" + name255, ""},
      {[&] {
         std::string p;
         for (int i = 0; i < 17; ++i) p += name255 + "/";
         return p;
       }(),
       "Path to the model is longer than 4095 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    Error err = CheckPathElements(c.path);
    EXPECT_EQ(err.message(), c.error);
    const bool ok = c.error.empty();
    EXPECT_EQ(f.store.IsCorrectPath(c.path), ok);
    EXPECT_EQ(incoming.IsCorrectPath(c.path), ok);
    if (!ok) {
      EXPECT_FALSE(f.store.GetModelInfo(c.path, kCacheModel, false).ok());
      EXPECT_FALSE(f.store.IsDir(c.path).ok());
      EXPECT_FALSE(uuids.IsCorrectPath(c.path));
    }
  }
  EXPECT_TRUE(uuids.IsCorrectPath(name255));
  EXPECT_FALSE(uuids.IsCorrectPath(name256));
  EXPECT_EQ(CountFiles(f.cache / "links"), 0u);
}

TEST(ServiceStores, LocalModelInfoOfFileDirectoryAndMissingPath) {
  LocalFixture f;
  WriteFile(f.models / "sub/m.step", "x");
  auto file = f.store.GetModelInfo("sub/m.step", kCacheModel, true);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ((*file)->LocalPath, f.models / "sub/m.step");
  EXPECT_EQ((*file)->StoreUuid.Uuid, "");  // noCreate: unknown stays empty
  auto created = f.store.GetModelInfo("sub/m.step", kCacheModel, false);
  EXPECT_EQ((*created)->StoreUuid.Uuid, *f.map->GetUuid("local://sub/m.step", true));
  auto geom = f.store.GetModelInfo("sub/m.step", kCacheGeometry, false);
  EXPECT_EQ((*geom)->StoreUuid.Uuid, "");
  EXPECT_EQ((*geom)->StoreUuid.ObjectType, kCacheGeometry);

  auto dir = f.store.GetModelInfo("sub", kCacheModel, false);
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(dir->has_value());
  EXPECT_TRUE(*f.store.IsDir("sub"));
  EXPECT_FALSE(*f.store.IsDir("sub/m.step"));

  auto missing = f.store.GetModelInfo("nope.step", kCacheModel, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_TRUE(f.store.IsDir("nope").error().is(ErrorKind::NotFound));
  // A path through a file names nothing either (it is no directory to walk).
  EXPECT_TRUE(f.store.IsDir("sub/m.step/x").error().is(ErrorKind::NotFound));
  EXPECT_TRUE(f.store.GetModelInfo("sub/m.step/x", kCacheModel, false).error().is(ErrorKind::NotFound));
}

TEST(ServiceStores, LocalWalkWithExtensionPattern) {
  LocalFixture f;
  for (const char* name : {"b/x.VYR", "a/y.vyrx", "z.step", "noext", "c.d/w.vyr", "c.d/file"}) {
    WriteFile(f.models / name, "x");
  }
  auto pattern = BuildExtensionsPattern({"vyr"});
  ASSERT_TRUE(pattern.ok());
  std::vector<std::string> seen;
  Error err = f.store.Walk("", [&](const ModelInfo& info) {
    seen.push_back(info.LocalPath.substr(f.models.path().size() + 1));
    EXPECT_EQ(info.StoreUuid.Uuid, *f.map->GetUuid("local://" + seen.back(), true));
    EXPECT_NE(info.StoreUuid.Uuid, "");
    return Error();
  }, pattern->get());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"a/y.vyrx", "b/x.VYR", "c.d/w.vyr"}));

  // A models directory given with a trailing separator names the same URLs.
  LocalModelsStore slashed(f.models.path() + "/", f.map);
  std::vector<std::string> uuids;
  ASSERT_TRUE(slashed.Walk("c.d", [&](const ModelInfo& info) { return uuids.push_back(info.StoreUuid.Uuid), Error(); }, nullptr).ok());
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_EQ(uuids[1], *f.map->GetUuid("local://c.d/w.vyr", true));

  seen.clear();
  Error walked = f.store.Walk("c.d", [&](const ModelInfo& info) {
    seen.push_back(info.LocalPath);
    return Error();
  }, nullptr);
  EXPECT_TRUE(walked.ok()) << walked.message();
  EXPECT_EQ(seen, (std::vector<std::string>{f.models / "c.d/file", f.models / "c.d/w.vyr"}));

  // A file is not walked; a visitor error ends the walk.
  int calls = 0;
  EXPECT_FALSE(f.store.Walk("z.step", [&](const ModelInfo&) { return ++calls, Error(); }, nullptr));
  EXPECT_EQ(calls, 0);
  Error stop = f.store.Walk("", [&](const ModelInfo&) { return ++calls, Error::other("stop"); }, nullptr);
  EXPECT_EQ(stop.message(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST(ServiceStores, ExtensionPatternThatDoesNotCompileIsRefused) {
  auto bad = BuildExtensionsPattern({"stp", "st(p"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("valid pattern"), std::string::npos);
  auto none = BuildExtensionsPattern({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

TEST(ServiceStores, LocalRefusesUploads) {
  LocalFixture f;
  EXPECT_EQ(f.store.AddFile("eA==", "a").message(), "Storage 'local' is not supported loading files");
  EXPECT_EQ(f.store.RemoveFile("a").message(), "Storage 'local' is not supported loading files");
  EXPECT_EQ(f.store.Name(), "local");
  EXPECT_EQ(f.store.Address(), f.models.path());
}

struct IncomingFixture {
  TempDir cache, tmp;
  std::shared_ptr<ModelUuidMapFileLink> map = InitModelUuidMapFileLink(cache.path()).first;
  IncomingModelsStore store{map};
  std::string oldTmp;
  IncomingFixture() {
    if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  ~IncomingFixture() {
    if (oldTmp.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", oldTmp.c_str(), 1);
  }
};

TEST(ServiceStores, IncomingTwoUploadsForOnePath) {
  IncomingFixture f;
  ASSERT_FALSE(f.store.AddFile("Zmlyc3Q=", "m.vyr"));  // "first"
  const std::string first = (*f.store.GetModelInfo("m.vyr", kCacheModel, false))->LocalPath;
  ASSERT_FALSE(f.store.AddFile("c2Vjb25k", "m.vyr"));  // "second"
  auto info = f.store.GetModelInfo("m.vyr", kCacheModel, false);
  const std::string second = (*info)->LocalPath;
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadFile(first), "first");
  EXPECT_EQ(ReadFile(second), "second");
  EXPECT_EQ(std::filesystem::path(second).parent_path().parent_path(), f.tmp / "orvane-webviewer");
  EXPECT_EQ(std::filesystem::path(second).filename(), "m.vyr");
  EXPECT_EQ((*info)->StoreUuid.Uuid, *f.map->GetUuid("incoming://m.vyr", true));

  EXPECT_FALSE(f.store.RemoveFile("m.vyr"));
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_EQ((*f.store.GetModelInfo("m.vyr", kCacheModel, true))->LocalPath, "");
  EXPECT_TRUE(f.store.RemoveFile("m.vyr"));  // nothing registered any more
}

// The temporary file lies in a folder of its own and is named as the client's path ends, so
// the import reads it with the reader its extension names and a reader that names the part
// after the file names it as the client did. Text that is not a plain extension never becomes
// one, and nothing of the name leaves the folder.
TEST(ServiceStores, IncomingUploadIsNamedAfterTheClientPath) {
  IncomingFixture f;
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {"parts/gear.STEP", "gear.STEP"},
      {"m.vyr", "m.vyr"},
      {"noext", "noext.vyr"},
      {"dir.v2/noext", "noext.vyr"},
      {"a.tar.gz", "a.tar.gz"},
      {"scan.ply", "scan.ply"},
      {"trailing.", "trailing..vyr"},
      {"x.st p", "x.st p.vyr"},
      {"x.a\\b", "x.a\\b.vyr"},
      {"../../up.glb", "up.glb"},
      {"x." + std::string(33, 'e'), "x." + std::string(33, 'e') + ".vyr"},
      {"x." + std::string(32, 'e'), "x." + std::string(32, 'e')},
      {"c.c++", "c.c++"},
      {"1a2b/Корпус насоса.step", "Корпус насоса.step"},
      {"clamp 50%+1.stl", "clamp 50%+1.stl"},
      {"a\x01" "b\x7f.stl", "a_b_.stl"},
      {"bad\xff\xd0.stl", "bad__.stl"},
      {"over\xe0\x80\xaflong.stl", "over___long.stl"},
      {".stl", "model.stl"},
      {"dir/..", "model.vyr"},
      {std::string(300, 'a') + ".stl", std::string(200, 'a') + ".stl"},
      {std::string(199, 'a') + "Ж.stl", std::string(199, 'a') + ".stl"},  // never half a character
  };
  const std::filesystem::path uploads = f.tmp / "orvane-webviewer";
  std::set<std::filesystem::path> folders;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_FALSE(f.store.AddFile("c29saWQ=", c.path));  // "solid"
    auto info = f.store.GetModelInfo(c.path, kCacheModel, false);
    ASSERT_TRUE(info.ok() && info->has_value());
    const std::filesystem::path file = (*info)->LocalPath;
    EXPECT_EQ(file.filename().string(), c.name);
    EXPECT_EQ(file.parent_path().parent_path(), uploads);
    const std::string folder = file.parent_path().filename().string();
    ASSERT_EQ(folder.rfind("upload-", 0), 0u) << folder;
    EXPECT_EQ(folder.find_first_not_of("0123456789", 7), std::string::npos) << folder;
    folders.insert(file.parent_path());
    EXPECT_EQ(ReadFile(file), "solid");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(folders.size(), std::size(cases));
  EXPECT_EQ(CountFiles(uploads), std::size(cases));
  for (const auto& c : cases) EXPECT_FALSE(f.store.RemoveFile(c.path)) << c.path;
  EXPECT_EQ(CountFiles(uploads), 0u);
}

// A path nobody uploaded gets no uuid and no link file; a path uploaded before keeps its uuid
// after its file is gone.
TEST(ServiceStores, IncomingPathWithoutUploadIsNotFoundAndCreatesNoLink) {
  IncomingFixture f;
  const std::string links = f.cache / "links";
  for (bool noCreate : {false, true}) {
    auto info = f.store.GetModelInfo("never/uploaded.step", kCacheModel, noCreate);
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().is(ErrorKind::NotFound)) << info.error().message();
  }
  EXPECT_EQ(CountFiles(links), 0u);
  EXPECT_EQ(*f.map->GetUuid("incoming://never/uploaded.step", true), "");

  ASSERT_FALSE(f.store.AddFile("c29saWQ=", "up.step"));
  auto uploaded = f.store.GetModelInfo("up.step", kCacheModel, false);
  ASSERT_TRUE(uploaded.ok());
  const std::string uuid = (*uploaded)->StoreUuid.Uuid;
  EXPECT_FALSE(uuid.empty());
  EXPECT_EQ(CountFiles(links), 1u);
  ASSERT_FALSE(f.store.RemoveFile("up.step"));
  auto after = f.store.GetModelInfo("up.step", kCacheModel, false);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)->StoreUuid.Uuid, uuid);
  EXPECT_EQ((*after)->LocalPath, "");
  EXPECT_EQ(CountFiles(links), 1u);
}

// A followed upload holds its path until its build reports: a second upload meanwhile writes
// nothing, and releasing removes only the upload's own file.
TEST(ServiceStores, IncomingHeldUploads) {
  IncomingFixture f;
  const std::string dir = f.tmp / "orvane-webviewer";
  auto first = f.store.HoldUpload("Zmlyc3Q=", "m.vyr");  // "first"
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(ReadFile(**first), "first");
  auto second = f.store.HoldUpload("c2Vjb25k", "m.vyr");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(CountFiles(dir), 1u);
  // Another path is free.
  auto other = f.store.HoldUpload("eA==", "n.vyr");
  ASSERT_TRUE(other.ok() && other->has_value());
  f.store.ReleaseUpload("n.vyr", **other);

  // A plain upload replaces the registration; the held upload's release leaves it alone.
  ASSERT_FALSE(f.store.AddFile("c2Vjb25k", "m.vyr"));
  const std::string plain = (*f.store.GetModelInfo("m.vyr", kCacheModel, true))->LocalPath;
  f.store.ReleaseUpload("m.vyr", **first);
  EXPECT_FALSE(std::filesystem::exists(**first));
  EXPECT_EQ((*f.store.GetModelInfo("m.vyr", kCacheModel, true))->LocalPath, plain);
  EXPECT_EQ(ReadFile(plain), "second");

  // Released: the path takes uploads again. A bad upload releases the path and writes nothing.
  auto bad = f.store.HoldUpload("no base64", "m.vyr");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("illegal base64 data at input byte"), std::string::npos);
  auto again = f.store.HoldUpload("eA==", "m.vyr");
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(CountFiles(dir), 2u);  // the plain upload's file and this one
}

// Uploads are decoded piece by piece into the file: contents across piece boundaries arrive
// whole, and a bad byte late in a large upload leaves no file behind.
TEST(ServiceStores, IncomingLargeUploadsDecodeInPieces) {
  IncomingFixture f;
  std::string content(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  const std::string text = testing_util::Base64(content);
  ASSERT_FALSE(f.store.AddFile(text, "big.vyr"));
  EXPECT_EQ(ReadFile((*f.store.GetModelInfo("big.vyr", kCacheModel, true))->LocalPath), content);
  EXPECT_EQ(*DecodeBase64Std(text), content);

  std::string broken = text;
  broken[broken.size() - 10] = '*';
  Error err = f.store.AddFile(broken, "broken.vyr");
  EXPECT_EQ(err.message(), "illegal base64 data at input byte " + std::to_string(broken.size() - 10));
  EXPECT_EQ(CountFiles(f.tmp / "orvane-webviewer"), 1u);
  EXPECT_FALSE(f.store.GetModelInfo("broken.vyr", kCacheModel, true).ok());  // nothing registered
}

TEST(ServiceStores, IncomingUploadErrors) {
  IncomingFixture f;
  Error bad = f.store.AddFile("not base64!", "x");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.message().find("illegal base64 data at input byte"), std::string::npos);
  WriteFile(f.tmp / "orvane-webviewer", "a file");
  EXPECT_EQ(f.store.AddFile("eA==", "x").message(),
            "Cannot save temporary file: " + (f.tmp / "orvane-webviewer") + "is a file, but must be a catalog");
  // Other kinds use the path as the uuid.
  EXPECT_EQ((*f.store.GetModelInfo("g-1", kCacheGeometry, true))->StoreUuid.Uuid, "g-1");
}

// An upload is decoded once, straight into its file, with no pass to check it first: a text that
// is not base64 is found as it decodes, refused as invalid input (the caller's fault, not the
// store's) and leaves no file behind.
TEST(ServiceStores, IncomingUploadThatIsNoBase64IsInvalidInput) {
  IncomingFixture f;
  for (const char* text : {"not base64!", "eA=", "eA==eA==", "e-_="}) {
    Error err = f.store.AddFile(text, "x.vyr");
    EXPECT_TRUE(err.is(ErrorKind::InvalidArgument)) << text << ": " << err.message();
    auto held = f.store.HoldUpload(text, "y.vyr");
    ASSERT_FALSE(held.ok()) << text;
    EXPECT_TRUE(held.error().is(ErrorKind::InvalidArgument)) << text << ": " << held.error().message();
  }
  EXPECT_EQ(CountFiles(f.tmp / "orvane-webviewer"), 0u);
  EXPECT_FALSE(f.store.GetModelInfo("x.vyr", kCacheModel, true).ok());  // nothing registered
  auto free = f.store.HoldUpload("eA==", "y.vyr");                       // the path was released
  ASSERT_TRUE(free.ok() && free->has_value());
}

TEST(ServiceStores, Base64Decoding) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {{"", ""},          {"eA==", "x"},  {"eHk=", "xy"}, {"eHl6", "xyz"}, {"eA", nullptr},
               {"e===", nullptr}, {"eA=x", nullptr}, {"eA==eA==", nullptr}, {"e-_=", nullptr}};
  for (const auto& c : cases) {
    auto r = DecodeBase64Std(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r.ok()) << c.in;
    }
  }
}

TEST(ServiceStores, UuidStoreHasNoFilesAndRefusesUnsafeKeys) {
  CachedModelsStore store;
  auto info = store.GetModelInfo("1b4e28ba-2fa1-11d2-883f-0016d3cca427", kCacheGeometry, false);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)->LocalPath, "");
  EXPECT_EQ((*info)->StoreUuid, (ObjectStoreUuid{"1b4e28ba-2fa1-11d2-883f-0016d3cca427", kCacheGeometry}));
  for (const char* path : {"../../etc/passwd", "/abs", "a/b", "..", "", "a\\b"}) {
    EXPECT_FALSE(store.GetModelInfo(path, kCacheModel, false).ok()) << path;
    EXPECT_FALSE(store.IsCorrectPath(path)) << path;
  }
  EXPECT_FALSE(store.AddFile("x", "y"));
  EXPECT_FALSE(*store.IsDir("x"));
}

}  // namespace
}  // namespace vyr
