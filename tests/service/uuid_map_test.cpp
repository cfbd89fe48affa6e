#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/uuid.h"
#include "service/model_uuid_map.h"
#include "test_util.h"

namespace vyr {
namespace {

using testing_util::CountFiles;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

TEST(ServiceUuidMap, UuidStoreUrlIsItsOwnUuidWithoutTouchingLinks) {
  TempDir dir;
  ModelUuidMapFileLink map(dir / "links");
  auto uuid = map.GetUuid("uuid://abc", false);
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(*uuid, "abc");
  EXPECT_FALSE(std::filesystem::exists(dir / "links"));
}

TEST(ServiceUuidMap, UuidStorePathThatCouldLeaveTheCacheIsRefused) {
  TempDir dir;
  ModelUuidMapFileLink map(dir / "links");
  for (const char* url : {"uuid://../x", "uuid://a/b", "uuid://..", "uuid://a\\b"}) {
    EXPECT_FALSE(map.GetUuid(url, true).ok()) << url;
  }
}

TEST(ServiceUuidMap, LookupWithoutCreateMakesNoFileAndCreateWritesTheLink) {
  TempDir dir;
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  ASSERT_FALSE(err) << err.message();
  auto none = map->GetUuid("local://a.vyr", true);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_EQ(CountFiles(dir / "links"), 0u);

  auto made = map->GetUuid("local://a.vyr", false);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(LooksLikeUuid(*made));
  const std::string file = dir / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "a.vyr"));
  EXPECT_EQ(ReadFile(file), *made + " local://a.vyr");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);
  EXPECT_EQ(*map->GetUuid("local://a.vyr", true), *made);
  EXPECT_EQ(map->GetUrl(*made), "local://a.vyr");

  // A second map over the same directory (a restart) finds the same uuid.
  auto [again, err2] = InitModelUuidMapFileLink(dir.path());
  EXPECT_EQ(*again->GetUuid("local://a.vyr", true), *made);
}

TEST(ServiceUuidMap, OnlyLowerCaseLocalAndIncomingStoresHaveLinks) {
  TempDir dir;
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  for (const char* url : {"Local://a.vyr", "other://a", "INCOMING://x"}) {
    auto uuid = map->GetUuid(url, false);
    ASSERT_TRUE(uuid.ok()) << url;
    EXPECT_EQ(*uuid, "") << url;
  }
  EXPECT_EQ(CountFiles(dir / "links"), 0u);
  EXPECT_NE(*map->GetUuid("incoming://u1", false), "");
}

TEST(ServiceUuidMap, MalformedUrlIsAFormatError) {
  TempDir dir;
  ModelUuidMapFileLink map(dir / "links");
  for (const char* url : {"local:/a", "a://b://c", ""}) {
    auto uuid = map.GetUuid(url, false);
    ASSERT_FALSE(uuid.ok()) << url;
    EXPECT_TRUE(uuid.error().is(ErrorKind::UrlFormat));
    EXPECT_EQ(uuid.error().message(), "Input model URL format is invalid");
  }
}

TEST(ServiceUuidMap, ShortLinkContentIsLoggedAndIgnored) {
  TempDir dir;
  const std::string uuid = "0123456789abcdef0123456789abcdef0123";
  ASSERT_EQ(uuid.size(), 36u);
  WriteFile(dir / "links/short", uuid + " x");   // 38 bytes
  WriteFile(dir / "links/ok", uuid + " ab");     // 39 bytes: a two-character URL
  std::filesystem::create_directories(dir / "links/subdir");
  testing::internal::CaptureStderr();
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err);
  EXPECT_NE(logged.find("Read link file error"), std::string::npos);
  EXPECT_NE(logged.find("Link file content is incorrect (" + uuid + " x)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("subdir"), std::string::npos) << logged;
  EXPECT_EQ(map->GetUrl(uuid), "ab");
}

// The name must be what any SHA-1 and URL-safe base64 give: checked with the openssl tool.
TEST(ServiceUuidMap, LinkFileNameIsUrlSafeBase64OfSha1) {
  FILE* p = ::popen("printf locala | openssl dgst -sha1 -binary | openssl base64 | tr '+/' '-_'", "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string expected(buf, n);
  while (!expected.empty() && (expected.back() == '\n')) expected.pop_back();
  const std::string name = ModelUuidMapFileLink::LinkFileName("local", "a");
  EXPECT_EQ(name, expected);
  EXPECT_EQ(name.size(), 28u);
  EXPECT_EQ(name.back(), '=');
}

TEST(ServiceUuidMap, MissReloadsLinksWrittenByAnotherProcess) {
  TempDir dir;
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  const std::string uuid = NewUuid();
  WriteFile(dir / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "late.step")), uuid + " local://late.step");
  EXPECT_EQ(map->GetUrl(uuid), "");  // GetUrl does not reload
  EXPECT_EQ(*map->GetUuid("local://late.step", true), uuid);
  EXPECT_EQ(map->GetUrl(uuid), "local://late.step");
}

TEST(ServiceUuidMap, DeleteLinkRemovesFileAndEntries) {
  TempDir dir;
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  const std::string uuid = *map->GetUuid("local://d.step", false);
  ASSERT_EQ(CountFiles(dir / "links"), 1u);
  EXPECT_FALSE(map->DeleteLink({"local", "d.step"}));
  EXPECT_EQ(CountFiles(dir / "links"), 0u);
  EXPECT_EQ(map->GetUrl(uuid), "");
  EXPECT_EQ(*map->GetUuid("local://d.step", true), "");
  EXPECT_FALSE(map->DeleteLink({"local", "d.step"}));  // already gone: fine
}

TEST(ServiceUuidMap, UnreadableLinksDirectoryFailsButTheMapWorks) {
  TempDir dir;
  WriteFile(dir / "links", "a file where the directory should be");
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  ASSERT_TRUE(err);
  ASSERT_NE(map, nullptr);
  EXPECT_FALSE(map->GetUuid("local://a", false).ok());
  EXPECT_EQ(*map->GetUuid("uuid://u", false), "u");
}

}  // namespace
}  // namespace vyr
