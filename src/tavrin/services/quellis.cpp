/*
 * Turns a memory's name into its key by handing slug_text::slugify the limits and fallback word.
 */
#include "tavrin/services/quellis.hpp"

#include "tavrin/config/slug_text.hpp"

namespace tavrin::quellis {

std::string slugify_memory_key(std::string_view text) {
    return slug_text::slugify(
        text, {.allow_underscore = true, .trim = "-_", .fallback = "memory", .max_length = 40});
}

}  // namespace tavrin::quellis
