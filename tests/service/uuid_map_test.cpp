#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>
#include <unistd.h>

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
  // Either way round: the uuid finds the URL, the URL the uuid.
  EXPECT_EQ(map->GetUrl(uuid), "local://late.step");
  EXPECT_EQ(*map->GetUuid("local://late.step", true), uuid);
  const std::string other = NewUuid();
  WriteFile(dir / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "later.step")), other + " local://later.step");
  EXPECT_EQ(*map->GetUuid("local://later.step", true), other);
  EXPECT_EQ(map->GetUrl(other), "local://later.step");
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

  // A link another process makes again under a removed name is found by its new uuid.
  const std::string link = dir / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "e.step"));
  const std::string first = NewUuid(), second = NewUuid();
  WriteFile(link, first + " local://e.step");
  EXPECT_EQ(map->GetUrl(first), "local://e.step");
  EXPECT_FALSE(map->DeleteLink({"local", "e.step"}));
  WriteFile(link, second + " local://e.step");
  EXPECT_EQ(map->GetUrl(second), "local://e.step");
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

// Tasks of one service, and two maps over one cache (two processes), meeting new URLs at the same
// moment: every one of them gets the uuid of the one link file that exists.
TEST(ServiceUuidMap, ConcurrentCreatorsOfOneUrlGetOneUuid) {
  TempDir dir;
  auto first = InitModelUuidMapFileLink(dir.path()).first;
  auto second = InitModelUuidMapFileLink(dir.path()).first;
  constexpr int kUrls = 200;
  constexpr int kThreadsPerMap = 4;
  std::vector<std::vector<std::string>> got(2 * kThreadsPerMap, std::vector<std::string>(kUrls));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerMap; ++t) {
    threads.emplace_back([&, t] {
      ModelUuidMapFileLink& map = t % 2 ? *second : *first;
      ++ready;
      while (ready.load() < 2 * kThreadsPerMap) std::this_thread::yield();
      for (int i = 0; i < kUrls; ++i) {
        auto uuid = map.GetUuid("local://new/" + std::to_string(i) + ".step", false);
        got[t][i] = uuid.ok() ? *uuid : "error: " + uuid.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kUrls; ++i) {
    const std::string url = "local://new/" + std::to_string(i) + ".step";
    ASSERT_TRUE(LooksLikeUuid(got[0][i])) << got[0][i];
    for (int t = 1; t < 2 * kThreadsPerMap; ++t) ASSERT_EQ(got[t][i], got[0][i]) << url << " thread " << t;
    const std::string file = dir / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "new/" + std::to_string(i) + ".step"));
    EXPECT_EQ(ReadFile(file), got[0][i] + " " + url);
    EXPECT_EQ(first->GetUrl(got[0][i]), url);
    EXPECT_EQ(second->GetUrl(got[0][i]), url);
  }
  EXPECT_EQ(CountFiles(dir / "links"), size_t(kUrls));  // no leftovers of the losing creators
  // A restart reads the same table.
  auto third = InitModelUuidMapFileLink(dir.path()).first;
  EXPECT_EQ(*third->GetUuid("local://new/0.step", true), got[0][0]);
}

// A reload merges what is on disk into the tables: an entry whose link file is not (or not yet)
// on disk stays, and a link file written meanwhile by another process is added.
TEST(ServiceUuidMap, ReloadMergesInsteadOfReplacing) {
  TempDir dir;
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  ASSERT_FALSE(err);
  const std::string kept = *map->GetUuid("local://kept.step", false);
  ASSERT_EQ(::unlink((dir / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "kept.step"))).c_str()), 0);
  const std::string other = NewUuid();
  WriteFile(dir / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "other.step")), other + " local://other.step");
  ASSERT_FALSE(map->reInitMaps());
  EXPECT_EQ(*map->GetUuid("local://kept.step", true), kept);
  EXPECT_EQ(map->GetUrl(kept), "local://kept.step");
  EXPECT_EQ(map->GetUrl(other), "local://other.step");
}

// Creating the link of a URL whose link file exists but is malformed replaces the file; one that
// another process wrote since the directory was read is used as it is.
TEST(ServiceUuidMap, CreationUsesAnExistingLinkAndReplacesAMalformedOne) {
  TempDir dir;
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  const std::string theirs = NewUuid();
  const std::string theirFile = dir / ("links/" + ModelUuidMapFileLink::LinkFileName("incoming", "up.glb"));
  WriteFile(theirFile, theirs + " incoming://up.glb");
  EXPECT_EQ(*map->GetUuid("incoming://up.glb", false), theirs);
  EXPECT_EQ(ReadFile(theirFile), theirs + " incoming://up.glb");

  const std::string brokenFile = dir / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "broken.step"));
  WriteFile(brokenFile, "cut short");
  testing::internal::CaptureStderr();
  const std::string made = *map->GetUuid("local://broken.step", false);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(LooksLikeUuid(made));
  EXPECT_EQ(ReadFile(brokenFile), made + " local://broken.step");
  EXPECT_NE(logged.find("Link file content is incorrect (cut short)"), std::string::npos) << logged;
  EXPECT_EQ(CountFiles(dir / "links"), 2u);
}

// After the directory has been read, a miss reads the URL's own link file and nothing else: a
// directory of n links costs n file reads once, not once per new URL. An entry that cannot be
// read as a file would be reported on every reread.
TEST(ServiceUuidMap, MissesReadOnlyTheUrlsOwnLinkFile) {
  TempDir dir;
  auto [map, err] = InitModelUuidMapFileLink(dir.path());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(map->GetUuid("local://old" + std::to_string(i), false).ok());
  std::filesystem::create_directories(dir / "links/not-a-link");
  WriteFile(dir / "links/.new-leftover", NewUuid() + " local://leftover.step");  // an interrupted creation
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(map->GetUuid("local://fresh" + std::to_string(i), i % 2 == 0).ok());
  }
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find("Read link file error"), std::string::npos) << logged;
  EXPECT_EQ(*map->GetUuid("local://leftover.step", true), "");

  // A restart reads the whole directory once: the sub-directory is reported, the leftover skipped.
  testing::internal::CaptureStderr();
  auto [again, err2] = InitModelUuidMapFileLink(dir.path());
  logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err2);
  EXPECT_NE(logged.find("not-a-link"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("leftover"), std::string::npos) << logged;
  EXPECT_EQ(*again->GetUuid("local://leftover.step", true), "");
  EXPECT_NE(*again->GetUuid("local://fresh1", true), "");  // created, with noCreate unset
  EXPECT_EQ(*again->GetUuid("local://fresh0", true), "");
}

}  // namespace
}  // namespace vyr
