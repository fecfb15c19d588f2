#pragma once
// The closed list of memory categories. The memory domain checks every save against it and the
// MCP tools offer it as their arguments' allowed values, so the two can never disagree.

#include <array>
#include <string_view>

namespace tavrin::memory_categories {

// In the order messages list them; "project" is the default category of a save.
inline constexpr std::array<std::string_view, 4> VALID_MEMORY_CATEGORIES{"user", "feedback",
                                                                         "project", "reference"};

}  // namespace tavrin::memory_categories
