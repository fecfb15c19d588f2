/*
 * Derives a file-safe slug from a skill record in two stages: a candidate is picked from the
 * record's fields, then checked whole against the character and length rule. The stages fail
 * differently. A field of the wrong kind raises MalformedSkillRecord while picking, and a
 * candidate that breaks the rule raises UnsafeSlugError while checking. Only the second is turned
 * into an empty result by slug_or_none; the first passes through it to the caller.
 */
#include "tavrin/core/skill_slug.hpp"

#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::skill_slug {
namespace {

constexpr std::string_view SKILL_TYPE_PREFIX = "skill:";
constexpr std::size_t MAX_SLUG_LENGTH = 64;

// Explicit ASCII ranges keep the locale out of the decision, and the bytes of a multi-byte UTF-8
// character fall outside them.
bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A field that is absent gives none; a present field must be text.
const std::string* text_field(const Value& record, std::string_view key) {
    const Value* value = record.get(key);
    if (value == nullptr) return nullptr;
    if (!value->is_string())
        throw MalformedSkillRecord("skill record field '" + std::string(key) +
                                   "' is not a string but " + std::string(value->type_name()));
    // The pointer refers to text held by the record, so it must not outlive that record.
    return &value->as_string();
}

const Value* metadata_of(const Value& record) {
    const Value* metadata = record.get("metadata");
    if (metadata != nullptr && !metadata->is_map())
        throw MalformedSkillRecord("skill record field 'metadata' is not a mapping but " +
                                   std::string(metadata->type_name()));
    return metadata;
}

// A slug derived from a display name: lower-cased, spaces (only spaces) turned into "-".
std::string normalized_name(std::string_view name) {
    std::string slug = text::lower(name);
    for (char& c : slug)
        if (c == ' ') c = '-';
    return slug;
}

std::string slug_candidate(const Value& skill) {
    if (!skill.is_map())
        throw MalformedSkillRecord("skill record is not a mapping but " +
                                   std::string(skill.type_name()));
    const std::string* context_type = text_field(skill, "contextType");
    // The remainder skips normalized_name: "skill:My Tool" yields "My Tool", which fails the
    // check, while a `slug` of "My Tool" becomes "my-tool". A bare "skill:" yields empty text and
    // is rejected rather than falling through to the next field.
    if (context_type != nullptr && context_type->starts_with(SKILL_TYPE_PREFIX))
        return context_type->substr(SKILL_TYPE_PREFIX.size());
    // Presence decides, not content: an empty `slug` is still the candidate and fails later,
    // without the metadata name being tried.
    if (const std::string* slug = text_field(skill, "slug")) return normalized_name(*slug);
    if (const Value* metadata = metadata_of(skill))
        if (const std::string* name = text_field(*metadata, "name")) return normalized_name(*name);
    return "unknown";
}

}  // namespace

bool is_safe_slug(std::string_view slug) {
    // The empty test must come first, because front() on an empty view is undefined.
    if (slug.empty() || slug.size() > MAX_SLUG_LENGTH || slug.front() == '-') return false;
    for (char c : slug)
        if (!is_slug_char(c)) return false;
    return true;
}

const Value& validate_slug(const Value& slug, std::string_view source) {
    if (!slug.is_string())
        throw UnsafeSlugError(std::string(source) + " slug is not a string: " + repr(slug));
    if (!is_safe_slug(slug.as_string()))
        throw UnsafeSlugError(std::string(source) + " slug " + repr(slug) +
                              " fails safe-slug pattern; rejected to prevent path traversal in "
                              "sync write paths");
    return slug;
}

std::string extract_slug(const Value& skill) {
    Value candidate = slug_candidate(skill);
    validate_slug(candidate);
    return candidate.as_string();
}

std::optional<std::string> slug_or_none(const Value& skill) {
    try {
        return extract_slug(skill);
    } catch (const UnsafeSlugError& error) {
        best_effort::report("Taking a skill's slug", error, {.audible = false});
        return std::nullopt;
    }
}

}  // namespace tavrin::skill_slug
