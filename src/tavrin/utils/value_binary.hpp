#pragma once
// A compact binary form of a Value that reads back exactly (every kind, the order of a map's
// keys, integers of any size, dates and date-times) and far faster than its YAML or JSON text
// parses: no scanning, no typing of plain scalars, one allocation per string or collection.
// For files the tool derives from its own caches; the form is the host's, not for exchange.

#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::value_binary {

// The binary form of `value`, and of a mapping without copying it into a value first.
std::string encode(const Value& value);
std::string encode(const Map& map);

// The value `bytes` hold, or none when they are not exactly one encoded value (cut short,
// trailing bytes, an unknown kind, a count the bytes cannot hold, nesting deeper than a YAML
// document may have). Never raises for damaged input.
std::optional<Value> decode(std::string_view bytes);

}  // namespace tavrin::value_binary
