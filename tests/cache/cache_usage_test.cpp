/*
 * Tests measureCacheUsage and CacheUsageWatch. The first walks a cache root and counts models,
 * representations, materials, files and bytes. The second repeats that walk on a period and
 * publishes the last result as metrics gauges. SetUp gives each test a new temporary root, and
 * TearDown removes it. write() creates the parent directories and fills a file with the given
 * number of 'x' bytes, so the expected byte totals are plain sums.
 */
#include "cache/cache_usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/metrics.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

class CacheUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyr-usage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string& rel, size_t bytes) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << std::string(bytes, 'x');
  }

  std::string root;
};

TEST_F(CacheUsageTest, CountsEachKindByItsPlaceAndEveryFilesBytes) {
  write("models/a.model", 10);
  write("models/a.reps", 5);
  write("models/b.model", 20);
  write("geometry/1a/2b/1a2b.geom", 100);
  write("geometry/1a/2b/1a2b.geommeta", 7);
  write("geometry/3c/4d/3c4d.geom", 50);
  write("materials/m.mat", 3);
  write("links/local/x", 1);
  // Nine regular files are written, and they hold 10+5+20+100+7+50+3+1+4 = 200 bytes. Only the two
  // .model files count as models and only the two .geom files count as representations; .reps and
  // .geommeta files add to files and bytes alone.
  write("models/.c.model.123.tmp", 4);  // an unfinished write: bytes, not a model
  // The link is neither counted as a file nor followed. Following it would count the models a
  // second time.
  fs::create_symlink(root + "/models", root + "/geometry/loop");  // not followed
  const CacheUsage u = measureCacheUsage(root);
  EXPECT_EQ(u.models, 2u);
  EXPECT_EQ(u.representations, 2u);
  EXPECT_EQ(u.materials, 1u);
  EXPECT_EQ(u.files, 9u);
  EXPECT_EQ(u.bytes, 200u);
}

TEST_F(CacheUsageTest, AMissingDirectoryCountsNothing) {
  // A root that does not exist gives zero counts and no error.
  const CacheUsage u = measureCacheUsage(root + "/none");
  EXPECT_EQ(u.files, 0u);
  EXPECT_EQ(u.bytes, 0u);
}

// Builds write and remove whole directories while the walk runs: it must neither fail nor count
// what was never there.
TEST_F(CacheUsageTest, FilesAndDirectoriesVanishingDuringTheWalk) {
  write("models/keep.model", 1);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      // i % 8 keeps at most eight churn directories, each holding a single .geom file, which is
      // the bound checked below.
      const std::string dir = root + "/geometry/" + std::to_string(i % 8);
      std::error_code ec;
      fs::create_directories(dir + "/deep", ec);
      std::ofstream(dir + "/deep/r.geom") << "x";
      fs::remove_all(dir, ec);
    }
  });
  for (int i = 0; i < 300; ++i) {
    const CacheUsage u = measureCacheUsage(root);
    EXPECT_EQ(u.models, 1u);
    EXPECT_LE(u.representations, 8u);
  }
  stop = true;
  churn.join();
  // Every churn round removes its own directory, so after the join only keep.model is left.
  EXPECT_EQ(measureCacheUsage(root).files, 1u);
}

TEST_F(CacheUsageTest, TheWatchShowsItsLastWalkAsGauges) {
  write("models/a.model", 10);
  write("geometry/r.geom", 30);
  // The newline in front makes find match a series name only at the start of a line. The number
  // begins after "\n", the name and a space, so at + size + 2. A series that is absent gives -1.
  auto shown = [](const std::string& series) {
    const std::string text = "\n" + metrics::registry().expose();
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size() + 2));
  };
  {
    CacheUsageWatch watch(root, std::chrono::milliseconds(20));
    // The first walk runs at once; a file added later shows at a later one.
    write("models/b.model", 10);
    bool seen = false;
    // Polls for up to about ten seconds, in 10 ms steps.
    for (int i = 0; i < 1000 && !seen; ++i) {
      seen = shown(R"(vyr_cache_objects{kind="model"})") == 2;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << metrics::registry().expose();
    EXPECT_EQ(shown(R"(vyr_cache_objects{kind="representation"})"), 1);
    EXPECT_EQ(shown(R"(vyr_cache_objects{kind="material"})"), 0);
    // a.model, r.geom and b.model make 3 files, with 10+30+10 = 50 bytes.
    EXPECT_EQ(shown("vyr_cache_files"), 3);
    EXPECT_EQ(shown("vyr_cache_bytes"), 50);
  }
  // Destroying the watch removes its gauges from the registry.
  EXPECT_EQ(shown("vyr_cache_bytes"), -1);  // gone with the watch
}

}  // namespace
}  // namespace vyr
