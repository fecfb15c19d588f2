#pragma once
// The two memory rules the personal tree and the memory domain share: the closed list of
// categories and the key a memory's name turns into.

#include <string>
#include <string_view>

#include "tavrin/model/memory_categories.hpp"

namespace tavrin::memory_keys {

using memory_categories::VALID_MEMORY_CATEGORIES;

// The key of a memory named `text`: lower-cased, every run of characters outside a-z, 0-9, "_"
// and "-" replaced by one "-", separators trimmed, at most 40 characters, "memory" when nothing
// is left. Never fails; the result always matches ^[a-z0-9_-]{1,40}$.
std::string slugify_memory_key(std::string_view text);

}  // namespace tavrin::memory_keys
