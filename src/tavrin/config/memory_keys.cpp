/*
 * Hands the memory key limits to the shared slugify, which does all the text work.
 */
#include "tavrin/config/memory_keys.hpp"

#include "tavrin/config/slug_text.hpp"

namespace tavrin::memory_keys {

std::string slugify_memory_key(std::string_view text) {
    return slug_text::slugify(
        text, {.allow_underscore = true, .trim = "-_", .fallback = "memory", .max_length = 40});
}

}  // namespace tavrin::memory_keys
