#pragma once
// The derivation that turns a display name into a file-safe key or slug, shared by memory
// keys, skill slugs and rule slugs.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::slug_text {

struct SlugRule {
    bool allow_underscore = false;  // keep "_" besides a-z, 0-9 and "-"
    std::string_view trim;          // characters removed from both ends
    std::string_view fallback;      // taken when nothing is left
    std::size_t max_length = 0;     // 0: no limit
};

// Strips white space, lower-cases (full Unicode), replaces every maximal run of characters
// outside the allowed set by one "-" (hyphens already there stay, so "a - b" gives "a---b"),
// trims, falls back when empty, then cuts to the limit, trims and falls back again.
std::string slugify(std::string_view text, const SlugRule& rule);

}  // namespace tavrin::slug_text
