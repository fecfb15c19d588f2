#include "tavrin/config/slug_text.hpp"

#include "tavrin/utils/text.hpp"

namespace tavrin::slug_text {
namespace {

bool is_kept(char c, bool allow_underscore) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           (allow_underscore && c == '_');
}

std::string trimmed_or_fallback(std::string_view slug, const SlugRule& rule) {
    const std::string_view trimmed = text::strip(slug, rule.trim);
    return std::string(trimmed.empty() ? rule.fallback : trimmed);
}

}  // namespace

std::string slugify(std::string_view name, const SlugRule& rule) {
    // Every byte of a non-ASCII character is outside the allowed set, so replacing runs of
    // bytes replaces runs of characters.
    std::string replaced;
    bool in_run = false;
    for (char c : text::lower(text::strip(name))) {
        if (is_kept(c, rule.allow_underscore)) {
            replaced += c;
            in_run = false;
        } else if (!in_run) {
            replaced += '-';
            in_run = true;
        }
    }
    std::string slug = trimmed_or_fallback(replaced, rule);
    // A cut can leave a separator at the end.
    if (rule.max_length != 0 && slug.size() > rule.max_length)
        slug = trimmed_or_fallback(std::string_view(slug).substr(0, rule.max_length), rule);
    return slug;
}

}  // namespace tavrin::slug_text
