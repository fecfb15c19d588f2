#pragma once
// The memory domain that the command line and the MCP server share: memory categories and the
// rule that turns a memory's name into its key.

#include <array>
#include <string>
#include <string_view>

namespace tavrin::quellis {

// The closed list of memory categories, in the order messages list them; "project" is the
// default category of a save.
inline constexpr std::array<std::string_view, 4> VALID_MEMORY_CATEGORIES{"user", "feedback",
                                                                         "project", "reference"};

// The key of a memory named `text`: lower-cased, every run of characters outside a-z, 0-9, "_"
// and "-" replaced by one "-", separators trimmed, at most 40 characters, "memory" when nothing
// is left. Never fails; the result always matches ^[a-z0-9_-]{1,40}$.
std::string slugify_memory_key(std::string_view text);

}  // namespace tavrin::quellis
