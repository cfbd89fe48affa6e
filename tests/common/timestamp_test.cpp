#include <gtest/gtest.h>

#include <ctime>

#include "common/timestamp.h"

namespace vyr {
namespace {

TimePoint localTime(int year, int month, int day, int h, int m, int s, long ns) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns));
}

TEST(TimeStamp, FormatPadsDayWithBlank) {
  EXPECT_EQ(FormatTimeStamp(localTime(2026, 2, 3, 10, 11, 12, 5)), "Feb  3 10:11:12.000000005");
  EXPECT_EQ(FormatTimeStamp(localTime(2026, 12, 15, 0, 0, 0, 0)), "Dec 15 00:00:00.000000000");
}

TEST(TimeStamp, ParseUsesTodayNotTheWrittenDate) {
  TimePoint today = localTime(2026, 12, 15, 18, 0, 0, 0);
  auto parsed = ParseTimeStampOn("Feb  3 10:11:12.000000005", today);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, localTime(2026, 12, 15, 10, 11, 12, 5));
}

TEST(TimeStamp, RoundTripsOnSameDay) {
  TimePoint t = localTime(2026, 7, 21, 23, 59, 58, 123456789);
  auto parsed = ParseTimeStampOn(FormatTimeStamp(t), t);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, t);
}

TEST(TimeStamp, RejectsOtherForms) {
  for (const char* bad : {"Feb 3 10:11:12.000000005", "Feb  3 10:11:12.00000005", "Foo  3 10:11:12.000000005",
                          "Feb  3 10:11:12", "2026-02-03T10:11:12Z", "Feb  3 25:11:12.000000005",
                          "Feb 03 10:11:12.000000005"}) {
    EXPECT_FALSE(ParseTimeStamp(bad).ok()) << bad;
  }
}

TEST(TimeStamp, EmptyMeansNow) {
  auto before = std::chrono::system_clock::now();
  auto parsed = ParseTimeStamp("");
  ASSERT_TRUE(parsed.ok());
  EXPECT_GE(*parsed, before);
}

TEST(TimeStamp, Rfc3339InUtc) {
  TimePoint t = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(1500);
  EXPECT_EQ(FormatRfc3339(t), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::from_time_t(86400)), "1970-01-02T00:00:00Z");
}

}  // namespace
}  // namespace vyr
