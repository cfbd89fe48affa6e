/*
 * Checks the local-time stamp format "Mon dd hh:mm:ss.nnnnnnnnn", where the day is padded with a
 * blank, and its parser. The parser ignores the written month and day: it places the time of day
 * on the date of a given now, and moves it to the day before when it lies more than an hour ahead
 * of now. Also checks RFC 3339 output in UTC.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "common/timestamp.h"

namespace vyr {
namespace {

// Builds a time from local calendar fields with mktime; tm_isdst set to -1 lets mktime decide
// whether daylight saving applies. The nanoseconds are added afterwards, cast to TimePoint's
// duration.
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
  // A single-digit day is padded with a blank, not a zero, and the fraction always has nine
  // digits.
  EXPECT_EQ(FormatTimeStamp(localTime(2026, 2, 3, 10, 11, 12, 5)), "Feb  3 10:11:12.000000005");
  EXPECT_EQ(FormatTimeStamp(localTime(2026, 12, 15, 0, 0, 0, 0)), "Dec 15 00:00:00.000000000");
}

TEST(TimeStamp, ParseUsesTodayNotTheWrittenDate) {
  TimePoint today = localTime(2026, 12, 15, 18, 0, 0, 0);
  auto parsed = ParseTimeStampOn("Feb  3 10:11:12.000000005", today);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // The written "Feb  3" is dropped, and the time of day lands on December 15, the day of the
  // given now.
  EXPECT_EQ(*parsed, localTime(2026, 12, 15, 10, 11, 12, 5));
}

TEST(TimeStamp, RoundTripsOnSameDay) {
  TimePoint t = localTime(2026, 7, 21, 23, 59, 58, 123456789);
  auto parsed = ParseTimeStampOn(FormatTimeStamp(t), t);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, t);
}

TEST(TimeStamp, TimesWellAheadOfNowAreYesterdays) {
  struct Case {
    const char* text;
    TimePoint now;
    TimePoint expected;
  } cases[] = {
      // Sent back just after midnight: the stamp was written on the day before.
      {"Dec 17 23:59:59.900000000", localTime(2026, 12, 18, 0, 0, 0, 100000000), localTime(2026, 12, 17, 23, 59, 59, 900000000)},
      // Across a month and a year end.
      {"Dec 31 23:30:00.000000000", localTime(2027, 1, 1, 0, 10, 0, 0), localTime(2026, 12, 31, 23, 30, 0, 0)},
      // Up to an hour ahead stays today (a client clock slightly ahead of ours).
      {"Dec 18 10:59:00.000000000", localTime(2026, 12, 18, 10, 0, 0, 0), localTime(2026, 12, 18, 10, 59, 0, 0)},
      {"Dec 18 11:00:00.000000000", localTime(2026, 12, 18, 10, 0, 0, 0), localTime(2026, 12, 18, 11, 0, 0, 0)},
      // Just past the hour is yesterday's.
      {"Dec 18 11:00:00.000000001", localTime(2026, 12, 18, 10, 0, 0, 0), localTime(2026, 12, 17, 11, 0, 0, 1)},
      // Earlier today stays today.
      {"Dec 18 00:00:00.000000000", localTime(2026, 12, 18, 23, 59, 0, 0), localTime(2026, 12, 18, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    auto parsed = ParseTimeStampOn(c.text, c.now);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text << " at " << FormatTimeStamp(c.now);
  }
}

TEST(TimeStamp, RejectsOtherForms) {
  // Refused in turn: an unpadded day, an eight-digit fraction, an unknown month, a missing
  // fraction, an ISO form, hour 25, and a zero-padded day.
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
  // An empty text stands for the current time, so the result is not earlier than a clock reading
  // taken just before the call.
  EXPECT_GE(*parsed, before);
}

TEST(TimeStamp, Rfc3339InUtc) {
  TimePoint t = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(1500);
  // Trailing zeros of the fraction are dropped: 1500 ms gives "01.5Z". A whole second gets no
  // fraction at all, and 86400 s after the epoch is the next day.
  EXPECT_EQ(FormatRfc3339(t), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::from_time_t(86400)), "1970-01-02T00:00:00Z");
}

}  // namespace
}  // namespace vyr
