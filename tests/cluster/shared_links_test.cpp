// Replicas share the cache directory and its link files: processes that meet a URL for the first
// time at the same moment agree on one uuid.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "service/model_uuid_map.h"
#include "service/test_util.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using testing_util::ReadFile;
using testing_util::TempDir;

// Each of `processes` children opens its own map over the cache directory, waits at the
// starting gate (the parent closing a pipe), asks for the uuid of every URL and writes the
// answers back, one line each.
std::vector<std::vector<std::string>> askAtOnce(const std::string& cacheDir, const std::vector<std::string>& urls,
                                                int processes) {
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < processes; ++i) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      auto [map, err] = InitModelUuidMapFileLink(cacheDir);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      std::string answers;
      for (const auto& url : urls) {
        auto uuid = map->GetUuid(url, false);
        answers += (uuid.ok() ? *uuid : "error: " + uuid.error().message()) + "\n";
      }
      [[maybe_unused]] ssize_t n = ::write(out[1], answers.data(), answers.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate for all
  std::vector<std::vector<std::string>> results;
  for (auto [pid, fd] : children) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int st;
    ::waitpid(pid, &st, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    results.push_back(lines);
  }
  return results;
}

TEST(SharedLinks, ProcessesMeetingNewUrlsAtOnceAgreeOnOneUuid) {
  TempDir dir;
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) urls.push_back("local://parts/p" + std::to_string(i) + ".step");
  urls.push_back("incoming://upload/x.vyr");
  auto results = askAtOnce(dir.path(), urls, 6);
  ASSERT_EQ(results.size(), 6u);
  for (size_t u = 0; u < urls.size(); ++u) {
    std::set<std::string> seen;
    for (const auto& r : results) {
      ASSERT_EQ(r.size(), urls.size());
      seen.insert(r[u]);
    }
    ASSERT_EQ(seen.size(), 1u) << urls[u];
    EXPECT_EQ(seen.begin()->size(), 36u) << *seen.begin();
    // The one link file holds the agreed uuid.
    ModelStoreURL parsed;
    ASSERT_FALSE(parsed.Parse(urls[u]));
    const std::string link = dir / ("links/" + ModelUuidMapFileLink::LinkFileName(parsed.Store, parsed.Path));
    EXPECT_EQ(ReadFile(link), *seen.begin() + " " + urls[u]);
  }
  // Nothing half-made is left next to the link files.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "links")) {
    EXPECT_NE(e.path().filename().string().rfind(".new-", 0), 0u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, urls.size());

  // A process that starts later reads the same answers.
  auto later = askAtOnce(dir.path(), urls, 1);
  EXPECT_EQ(later[0], results[0]);
}

// A replica answers the URL of a model that another replica linked after this one had read the
// links; a uuid that nobody linked stays unknown, however often it is asked for.
TEST(SharedLinks, UrlOfAUuidLinkedByAnotherReplica) {
  TempDir dir;
  auto [here, hereErr] = InitModelUuidMapFileLink(dir.path());
  ASSERT_FALSE(hereErr);
  auto [there, thereErr] = InitModelUuidMapFileLink(dir.path());
  ASSERT_FALSE(thereErr);
  const std::string nobodys = "0b2d3c4e-0000-4000-8000-000000000001";
  EXPECT_EQ(here->GetUrl(nobodys), "");
  for (const std::string url : {"local://a/first.step", "local://a/second.step", "incoming://up/x.vyr"}) {
    auto uuid = there->GetUuid(url, false);
    ASSERT_TRUE(uuid.ok()) << uuid.error().message();
    EXPECT_EQ(here->GetUrl(*uuid), url);
    EXPECT_EQ(there->GetUrl(*uuid), url);
    EXPECT_EQ(here->GetUrl(nobodys), "");
  }
  // Both directions: a link made here is found there as well.
  auto mine = here->GetUuid("local://b/third.step", false);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(there->GetUrl(*mine), "local://b/third.step");
}

}  // namespace
}  // namespace vyr
