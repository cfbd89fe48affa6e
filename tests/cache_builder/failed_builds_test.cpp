/*
 * Tests two pieces of the cache builder. FailedBuilds keeps each build's failure message keyed by
 * uuid and object kind, and drops entries once their kept time is up or once a count limit is
 * passed, the oldest going first. The build_metrics helpers turn file paths and error messages
 * into labels drawn from fixed sets.
 */
#include "cache/builder/failed_builds.h"

#include <gtest/gtest.h>

#include "cache/builder/build_metrics.h"

namespace vyr {
namespace {

// Pairs a uuid with kCacheModel, since FailedBuilds keys on both parts, as the geometry lookup
// below shows.
ObjectStoreUuid model(const std::string& uuid) { return {uuid, kCacheModel}; }

TEST(FailedBuilds, KeptUntilForgottenAndTheOldestGoesAtTheLimit) {
  // Kept for one hour, with at most two entries.
  FailedBuilds failures(std::chrono::hours(1), 2);
  EXPECT_FALSE(failures.find(model("a")));
  failures.record(model("a"), "Unknown file format");
  failures.record(model("b"), "Plugin process has been crashed");
  EXPECT_EQ(failures.find(model("a")), "Unknown file format");
  EXPECT_FALSE(failures.find({"a", kCacheGeometry}));  // another object of the same uuid
  // A third record over the limit of two drops "a", the oldest, while "b" and "c" stay.
  failures.record(model("c"), "The file is not a readable STL file");
  EXPECT_FALSE(failures.find(model("a")));
  EXPECT_EQ(failures.find(model("b")), "Plugin process has been crashed");
  EXPECT_EQ(failures.find(model("c")), "The file is not a readable STL file");
  failures.forget(model("b"));
  EXPECT_FALSE(failures.find(model("b")));
}

TEST(FailedBuilds, ExpireAfterTheKeptTime) {
  // A kept time of zero, so the entry goes stale as soon as the clock moves.
  FailedBuilds failures(std::chrono::seconds(0));
  failures.record(model("a"), "x");
  // Spins instead of sleeping until the clock is over 2 ms past the record, so find is sure to see
  // the entry as too old.
  const auto past = FailedBuilds::Clock::now() + std::chrono::milliseconds(2);
  while (FailedBuilds::Clock::now() <= past) {
  }
  EXPECT_FALSE(failures.find(model("a")));
}

TEST(BuildMetrics, LabelsComeFromFixedSets) {
  struct Case {
    std::string file;
    std::string format;
  };
  // Only a known extension gives its own label, folded to lower case (".STL" gives "stl"); no
  // extension, an unknown one, or a dot inside a directory name gives "other".
  for (const Case& c : std::vector<Case>{{"/tmp/up/model-42.STL", "stl"},
                                        {"/m/a.step", "step"},
                                        {"/m/part.b/noext", "other"},
                                        {"/m/x.exe", "other"},
                                        {"/m/6f1c-uuid.0123456789", "other"}}) {
    EXPECT_EQ(build_metrics::formatLabel(c.file), c.format) << c.file;
  }
  // Each known message maps to a fixed kind.
  EXPECT_EQ(build_metrics::failureKind(Error::other("Plugin process has been crashed")), "crash");
  EXPECT_EQ(build_metrics::failureKind(Error::other("Unknown file format")), "unknown_format");
  EXPECT_EQ(build_metrics::failureKind(Error::other("Cache build scheduler has been stopped")), "stopped");
  EXPECT_EQ(build_metrics::failureKind(Error::other("The file is not a readable STL file")), "import");
}

}  // namespace
}  // namespace vyr
