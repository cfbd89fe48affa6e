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
// the month and day written in the text are not used.
Result<TimePoint> ParseTimeStamp(const std::string& text);

// Same, with "today" taken from the given instant (for tests).
Result<TimePoint> ParseTimeStampOn(const std::string& text, TimePoint today);

// RFC 3339 text in UTC with nanoseconds, as the REST answers carry it.
std::string FormatRfc3339(TimePoint t);

}  // namespace vyr
