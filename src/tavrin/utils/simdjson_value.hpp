#pragma once
// A parsed simdjson element as a Value: for the modules that parse with simdjson themselves (the
// JSON Lines decoder, the transcript walk), so both convert alike. Include only from .cpp files:
// the parser's header is heavy.

#include <simdjson.h>

#include "tavrin/utils/value.hpp"

namespace tavrin::simdjson_value {

// Integers beyond the signed 64-bit range become floats; members keep their order, a repeated
// name its last value.
Value to_value(simdjson::dom::element element);
Map to_map(simdjson::dom::object object);

}  // namespace tavrin::simdjson_value
