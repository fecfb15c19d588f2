/*
 * Turns a primitive's type and fields into one text key. normalize_primitive_id picks the rule for
 * the type; the rules read fields through string_field, which hides blank and non-text values, and
 * pass names to slugify. Explicit identifiers of elements, capabilities and tech stack entries
 * skip the slug step, while that of a surface entry does not. Each path ends in a non-empty text,
 * with "unnamed" filling the gaps.
 */
#include "tavrin/model/primitive_id.hpp"

#include <algorithm>

#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::primitive_id {

namespace {

constexpr std::size_t MAX_SLUG_LENGTH = 80;
constexpr std::string_view UNNAMED = "unnamed";

bool is_slug_character(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

// Dots and slashes separate words like white space does; hyphens join runs of separators.
bool is_separator(char32_t c) { return c == U'.' || c == U'/' || c == U'-' || text::is_space(c); }

// The first usable field of `keys`, in order.
std::optional<std::string_view> first_field(const Map& payload,
                                            std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
        if (auto value = detail::string_field(payload, key)) return value;
    return std::nullopt;
}

std::string slug_or_unnamed(std::optional<std::string_view> text) {
    return text ? detail::slugify(*text) : std::string(UNNAMED);
}

// An explicit identifier the writer chose is kept as written, only trimmed; else the name's slug.
std::string identifier_or_slug(const Map& payload, std::initializer_list<std::string_view> ids,
                               std::initializer_list<std::string_view> names) {
    if (auto id = first_field(payload, ids)) return std::string(text::strip(*id));
    return slug_or_unnamed(first_field(payload, names));
}

// A side without a name still takes its place: source "Web App" and no target give
// "web-app::unnamed".
std::string normalize_connection(const Map& payload) {
    return slug_or_unnamed(detail::string_field(payload, "sourceElementName")) +
           "::" + slug_or_unnamed(detail::string_field(payload, "targetElementName"));
}

// The first usable choice wins: identifier, then method with path, then path alone, then name; a
// method without a path is ignored. "GET" and "/users/{id}" give "get-users-id".
std::string normalize_surface_entry(const Map& payload) {
    if (auto identifier = detail::string_field(payload, "identifier"))
        return detail::slugify(*identifier);
    const auto method = detail::string_field(payload, "method");
    const auto path = detail::string_field(payload, "path");
    if (method && path) return detail::slugify(std::string(*method) + " " + std::string(*path));
    if (path) return detail::slugify(*path);
    return slug_or_unnamed(detail::string_field(payload, "name"));
}

}  // namespace

namespace detail {

std::string slugify(std::string_view text) {
    const std::string lowered = text::lower(text);
    std::string slug;
    bool separated = false;
    for (std::size_t pos = 0; pos < lowered.size() && slug.size() < MAX_SLUG_LENGTH;) {
        const char32_t c = codepoint::next(lowered, pos);
        if (is_slug_character(c)) {
            // A separator is only remembered until the next kept character, so runs give one
            // hyphen and leading or trailing separators give none.
            if (separated && !slug.empty()) slug += '-';
            separated = false;
            slug += static_cast<char>(c);
        } else if (is_separator(c)) {
            separated = true;
        }
        // Every other character is dropped without separating words: "Q&A" reads "qa".
    }
    // One pass may add a hyphen and a character: at 79 characters that makes 81, and the cut to 80
    // leaves the hyphen at the end.
    slug.resize(std::min(slug.size(), MAX_SLUG_LENGTH));
    return slug.empty() ? std::string(UNNAMED) : slug;
}

std::optional<std::string_view> string_field(const Map& payload, std::string_view key) {
    const Value* value = payload.find(key);
    if (value == nullptr || !value->is_string() || text::strip(value->as_string()).empty())
        return std::nullopt;
    // The view points into the payload and stays valid only while that text is alive and
    // unchanged.
    return std::string_view(value->as_string());
}

}  // namespace detail

std::string normalize_primitive_id(const Value& primitive_type, const Value& payload) {
    if (!primitive_type.is_string() || !payload.is_map()) return std::string(UNNAMED);
    const std::string& type = primitive_type.as_string();
    const Map& fields = payload.as_map();
    // With descriptiveId " Web.App " the result is "Web.App"; with just the name "Web.App" it is
    // "web-app".
    if (type == "element") return identifier_or_slug(fields, {"descriptiveId"}, {"name"});
    if (type == "connection") return normalize_connection(fields);
    if (type == "surface_entry") return normalize_surface_entry(fields);
    if (type == "capability")
        return identifier_or_slug(fields, {"capability_id", "capabilityId"},
                                  {"capability_name", "capabilityName"});
    if (type == "tech_stack_entry") return identifier_or_slug(fields, {"slug"}, {"name"});
    if (type == "data_entity" || type == "data_flow" || type == "external_service")
        return slug_or_unnamed(detail::string_field(fields, "name"));
    return std::string(UNNAMED);
}

}  // namespace tavrin::primitive_id
