#pragma once
// The YAML 1.1 typing of scalars that a safe loader applies: which plain texts read as null,
// booleans, integers, floats, timestamps, and the merge and value keys, and the value each
// denotes. The dumper asks the same question to decide when a string must be quoted.

#include <stdexcept>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::yaml::detail {

enum class ScalarKind { null, boolean, integer, floating, timestamp, merge, value, string };

// The kind a plain (unquoted, untagged) scalar with this text resolves to.
ScalarKind resolve_plain(std::string_view text);

// The value of `text` read as `kind`; throws std::invalid_argument when the text does not
// denote a value of that kind (an impossible date, "0b" without digits, an unknown boolean).
Value construct(ScalarKind kind, std::string_view text);

}  // namespace tavrin::yaml::detail
