#pragma once
// The stable identifier of an architecture primitive. The hosted service joins the change
// rows of a primitive from change specs, attestations and pull-request analysis on this
// identifier, and holds its own implementation of the rule: both must return the same text
// for every input, so the character classes, step order, field precedence, separators and
// length cut are fixed exactly.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::primitive_id {

inline constexpr std::array<std::string_view, 8> VALID_TYPES{
    "element",     "connection", "surface_entry",    "capability",
    "data_entity", "data_flow",  "external_service", "tech_stack_entry"};

// The identifier of the primitive `payload` describes. A type outside VALID_TYPES (matched
// exactly), a type that is not text, a payload that is not a mapping, or one without a usable
// field gives "unnamed"; a connection lacking one side's name gives "unnamed" on that side.
std::string normalize_primitive_id(const Value& primitive_type, const Value& payload);

namespace detail {

// Lower-case ASCII letters, digits and single hyphens, at most 80 characters; "unnamed" when
// nothing usable remains.
std::string slugify(std::string_view text);

// The text under `key` when it holds a character outside the whitespace set, untrimmed.
std::optional<std::string_view> string_field(const Map& payload, std::string_view key);

}  // namespace detail
}  // namespace tavrin::primitive_id
