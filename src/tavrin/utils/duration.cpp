/*
 * Parses text such as "7d" into a number of seconds. Both public functions rest on
 * `duration_seconds`, so they agree on which strings are accepted: where it gives none,
 * `parse_duration` throws and `is_duration_string` answers false.
 */
#include "tavrin/utils/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/utils/errors.hpp"

namespace tavrin::duration {
namespace {

constexpr std::array<std::pair<char, std::int64_t>, 5> UNITS_SECONDS{{
    {'s', 1},
    {'m', 60},
    {'h', 3600},
    {'d', 86400},
    {'w', 604800},
}};

std::optional<std::int64_t> unit_seconds(char unit) {
    for (const auto& [letter, seconds] : UNITS_SECONDS)
        if (letter == unit) return seconds;
    return std::nullopt;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The number of seconds `text` names, or none when it is not digits and one unit letter or
// when the span does not fit the seconds type.
std::optional<std::int64_t> duration_seconds(std::string_view text) {
    // One digit and a unit are the least there can be; this also keeps `back()` off an empty
    // string.
    if (text.size() < 2) return std::nullopt;
    const auto unit = unit_seconds(text.back());
    if (!unit) return std::nullopt;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t amount = 0;
    // Signs, spaces and fractions are refused, while leading zeros pass: "007d" is seven days.
    for (char c : text.substr(0, text.size() - 1)) {
        if (!is_ascii_digit(c)) return std::nullopt;
        // Tested before multiplying, because signed overflow is undefined. The division rounds
        // down, so an amount that passes leaves room for ten times itself plus the digit.
        if (amount > (limit - (c - '0')) / 10) return std::nullopt;
        amount = amount * 10 + (c - '0');
    }
    // The same test for the unit: "2w" gives 2 * 604800 = 1209600, while an amount above `limit /
    // 604800` weeks is refused.
    if (amount > limit / *unit) return std::nullopt;
    return amount * *unit;
}

}  // namespace

std::chrono::seconds parse_duration(const Value& s) {
    if (!s.is_string()) {
        throw errors::UsageError("Invalid duration: expected string, got " +
                                 std::string(s.type_name()) + ".");
    }
    const auto seconds = duration_seconds(s.as_string());
    if (!seconds) {
        throw errors::UsageError("Invalid duration '" + s.as_string() +
                                 "'. Use a number followed by s, m, h, d, or w. "
                                 "Examples: 7d, 24h, 2w, 30m, 60s.");
    }
    return std::chrono::seconds(*seconds);
}

bool is_duration_string(const Value& s) {
    return s.is_string() && duration_seconds(s.as_string()).has_value();
}

}  // namespace tavrin::duration
