#pragma once
// Compact durations for time-window options: a whole number and one unit letter ("7d", "24h").

#include <chrono>

#include "tavrin/utils/value.hpp"

namespace tavrin::duration {

// The span `s` names. A value that is not a string, or a string that is not exactly digits
// followed by one of s, m, h, d, w, raises the command framework's bad-parameter error (a
// usage error carrying only the message).
std::chrono::seconds parse_duration(const Value& s);

// True exactly when `s` is a string that `parse_duration` accepts; never raises.
bool is_duration_string(const Value& s);

}  // namespace tavrin::duration
