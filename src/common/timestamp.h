// Time stamps of the sync protocol: "Jan _2 15:04:05.000000000" in local time (month abbreviation,
// day padded with a blank, nine fractional digits), with no year and no zone.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace vyr {

using TimePoint = std::chrono::system_clock::time_point;

std::string FormatTimeStamp(TimePoint t);

// Empty text gives now. A parsed text gives today's local date at the parsed time of day;
// the month and day written in the text are not used. A result more than one hour ahead of now
// is taken on the previous day: a stamp of 23:59:59.9 sent back at 00:00:00.1 is yesterday's.
Result<TimePoint> ParseTimeStamp(const std::string& text);

// Same, with "now" taken from the given instant (for tests and injected clocks).
Result<TimePoint> ParseTimeStampOn(const std::string& text, TimePoint now);

// RFC 3339 text in UTC with nanoseconds, as the REST answers carry it.
std::string FormatRfc3339(TimePoint t);

}  // namespace vyr
