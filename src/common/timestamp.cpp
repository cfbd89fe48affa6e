/*
 * Converts between TimePoint and two texts: the yearless local stamp and UTC RFC 3339. Both
 * formatters split the instant into whole seconds and nanoseconds with splitNanos before the C
 * time functions see it, and the parser uses it to find today's local date. Parsing checks the
 * layout character by character, then puts the time of day on today or, when that lands too far
 * ahead, on the day before.
 */
#include "common/timestamp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace vyr {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int twoDigits(const std::string& s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Floors toward the past so nanos stays within 0..999999999: one nanosecond before the epoch gives
// secs -1 and nanos 999999999, not 0 and -1.
void splitNanos(TimePoint t, std::time_t& secs, long& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = static_cast<std::time_t>(ns / 1000000000);
  nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
}

}  // namespace

std::string FormatTimeStamp(TimePoint t) {
  std::time_t secs;
  long nanos;
  splitNanos(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  // %2d pads a one-digit day with a blank, as in "Jan  2 15:04:05.000000000".
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d.%09ld", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, nanos);
  return buf;
}

Result<TimePoint> ParseTimeStamp(const std::string& text) {
  return ParseTimeStampOn(text, std::chrono::system_clock::now());
}

Result<TimePoint> ParseTimeStampOn(const std::string& text, TimePoint now) {
  if (text.empty()) return now;
  // "Jan _2 15:04:05.000000000": 3 + 1 + 2 + 1 + 8 + 1 + 9 = 25 characters.
  const Error bad = Error::other("parsing time \"" + text + "\" as \"Jan _2 15:04:05.000000000\": cannot parse");
  if (text.size() != 25) return bad;
  bool monthOk = false;
  for (const char* m : kMonths) monthOk |= text.compare(0, 3, m) == 0;
  if (!monthOk || text[3] != ' ' || text[6] != ' ' || text[9] != ':' || text[12] != ':' || text[15] != '.') {
    return bad;
  }
  // A blank then 1-9, or two digits starting 1-3; the day's value is checked for shape only and
  // never used.
  const bool dayOk = (text[4] == ' ' && isDigit(text[5]) && text[5] != '0') ||
                     (isDigit(text[4]) && text[4] != '0' && text[4] <= '3' && isDigit(text[5]));
  if (!dayOk) return bad;
  for (size_t i : {7u, 8u, 10u, 11u, 13u, 14u}) {
    if (!isDigit(text[i])) return bad;
  }
  for (size_t i = 16; i < 25; ++i) {
    if (!isDigit(text[i])) return bad;
  }
  const int hour = twoDigits(text, 7), minute = twoDigits(text, 10), second = twoDigits(text, 13);
  if (hour > 23 || minute > 59 || second > 59) return bad;
  long nanos = 0;
  for (size_t i = 16; i < 25; ++i) nanos = nanos * 10 + (text[i] - '0');

  std::time_t nowSecs;
  long ignored;
  splitNanos(now, nowSecs, ignored);
  std::tm today{};
  localtime_r(&nowSecs, &today);
  auto onDay = [&](int dayShift) {
    std::tm tm = today;
    tm.tm_mday += dayShift;  // mktime normalises month and year ends
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide daylight saving time for that date, so the local offset in force at
    // that time applies.
    tm.tm_isdst = -1;
    std::time_t secs = std::mktime(&tm);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
  };
  // The text has no date: a time of day well past now was written before the last midnight.
  TimePoint t = onDay(0);
  // Example: now is 00:00:00.1 and the text reads 23:59:59.9; today's 23:59:59.9 lies almost 24
  // hours ahead, past the one-hour allowance, so the day before is taken.
  if (t > now + std::chrono::hours(1)) t = onDay(-1);
  return t;
}

std::string FormatRfc3339(TimePoint t) {
  std::time_t secs;
  long nanos;
  splitNanos(t, secs, nanos);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Whole seconds get no fraction; otherwise nine digits are printed and trailing zeros cut, so
  // 500000000 ns becomes ".5".
  if (nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    size_t len = std::strlen(frac);
    while (len > 1 && frac[len - 1] == '0') frac[--len] = 0;  // trailing zeros dropped
    std::snprintf(buf + n, sizeof buf - n, "%sZ", frac);
  } else {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  }
  return buf;
}

}  // namespace vyr
