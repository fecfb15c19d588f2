#pragma once
// The vocabularies of a pending attestation, the field validation that decides whether it may
// pass the pre-commit gate, and two readers used when it is filed. Whether the attested hash
// matches the staged diff is the callers' business, not this module's.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::attestation_fields {

// The keys an attestation's `changes` map must hold, in the order of every message.
inline constexpr std::array<std::string_view, 8> V2_PRIMITIVES{
    "architecture", "data_model",   "data_flows",        "rules",
    "capabilities", "surface_area", "external_services", "tech_stack",
};
// Allowed values of provenance.type; "bug-fix" is legacy and draws a warning.
inline constexpr std::array<std::string_view, 4> VALID_PROVENANCE_TYPES{"spec", "ticket", "bug-fix",
                                                                        "ad-hoc"};
// Recommended values of task_type.
inline constexpr std::array<std::string_view, 6> VALID_TASK_TYPES{
    "feature", "bug-fix", "refactor", "docs", "test", "chore",
};

// A change-spec slug: a lower-case ASCII letter or digit, then lower-case ASCII letters,
// digits, "_" and "-". `is_change_spec_slug` applies it to a whole text.
inline constexpr std::string_view CHANGE_SPEC_SLUG_RE = "^[a-z0-9][a-z0-9_-]*$";
bool is_change_spec_slug(std::string_view text);

// Errors block the commit; warnings are advice. Both in the order the checks produce them.
struct FieldValidation {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// Whether `type` is one of VALID_PROVENANCE_TYPES (a text; the legacy "bug-fix" included),
// and the message that refuses any other value: "provenance.type must be one of [...], got: "
// and the value in its quoted form (None for null).
bool is_valid_provenance_type(const Value& type);
std::string invalid_provenance_type_message(const Value& type);

// Checks a parsed attestation (any value). Never raises for any content.
FieldValidation validate_attestation_fields(const Value& data);

// The valid change-spec slugs listed under provenance.tavrin_change_specs, in list order;
// empty for any other shape. Never raises.
std::vector<std::string> extract_change_spec_slugs(const Value& parsed);

// The attestation text trimmed, with at most one leading and one trailing "---" line removed
// and its lines joined with LF (no trailing line break).
std::string strip_yaml_delimiters(std::string_view content);

}  // namespace tavrin::attestation_fields
