#pragma once
// UTC time in the forms the tool writes and reads: the default stamp "%Y-%m-%dT%H:%M:%SZ",
// the extended ISO form with microseconds and "+00:00", and a reader for ISO 8601 date-times.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::time {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The current time (UTC, microsecond resolution).
TimePoint now();

// "2025-06-01T12:34:56Z": whole seconds, a fraction is dropped, never rounded up.
std::string utc_stamp(TimePoint time);
std::string utc_stamp_now();

// `time` in UTC through strftime(3) with `format` (for example "%Y%m%d").
std::string format_utc(TimePoint time, const char* format);

// "2025-06-01T12:34:56.789012+00:00"; at a whole second "2025-06-01T12:34:56+00:00".
std::string iso_utc(TimePoint time);
std::string iso_utc_now();

// Reads an extended ISO 8601 date or date-time: "YYYY-MM-DD" (its midnight), or the date, "T"
// or a space, then "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS" with a fraction of 1 to 9 digits
// (kept to the microsecond), then optionally "Z", "+HH:MM", "-HH:MM" or "+HH:MM:SS". None for
// anything else, including out-of-range fields. Without an offset the result is naive.
std::optional<DateTime> parse_iso(std::string_view text);

// The instant a date-time names; a naive date-time is taken as UTC.
TimePoint to_time_point(const DateTime& value);
// `time` as a UTC date-time (offset zero).
DateTime to_datetime(TimePoint time);

// A file's modification time as a UTC time point.
TimePoint from_file_time(std::filesystem::file_time_type time);

}  // namespace tavrin::time
