/*
 * Checks a parsed attestation and collects what is wrong with it as message text instead of
 * throwing. A value that is not a map ends validation at once; otherwise the checks run in a fixed
 * order and append to one shared error list, so a single run reports the problems of all fields,
 * while advice goes to a separate warning list. The helpers take a pointer to a field's value,
 * where a null pointer means the key is absent, and treat an explicit YAML null the same way. The
 * slug reader and the delimiter stripper work on their own and share no state with validation.
 */
#include "tavrin/core/attestation_fields.hpp"

#include <algorithm>

#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::attestation_fields {
namespace {

constexpr std::string_view RECOMMENDED_FIELDS[] = {"timestamp", "agent", "agent_provider",
                                                   "agent_id", "agent_session_id"};

constexpr std::string_view LEGACY_BUG_FIX_WARNING =
    "provenance.type: 'bug-fix' is a legacy value that records no source. Put 'bug-fix' in "
    "task_type and set provenance.type to where the request came from: 'spec', 'ticket' or "
    "'ad-hoc'.";

// The separator is added only once `out` holds something, so {"spec", "ticket"} with "/" gives
// "spec/ticket". This relies on the first word not being empty, which holds for the constant
// vocabularies.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& words, std::string_view separator) {
    std::string out;
    for (std::string_view word : words) {
        if (!out.empty()) out += separator;
        out += word;
    }
    return out;
}

// The list as a message shows it: ['a', 'b'].
template <std::size_t N>
std::string rendered(const std::array<std::string_view, N>& words) {
    List list(words.begin(), words.end());
    return repr(Value(std::move(list)));
}

// A value that is not text is answered false before as_string is reached, so callers may pass a
// number, list or map unchecked.
template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& words, const Value& value) {
    return value.is_string() &&
           std::find(words.begin(), words.end(), value.as_string()) != words.end();
}

// Callers dereference the pointer only after this has returned false.
bool is_absent_or_null(const Value* value) { return value == nullptr || value->is_null(); }

// Only text can be blank: a number or a list gives false, so callers that insist on text test
// is_string as well.
bool is_blank_text(const Value& value) {
    return value.is_string() && text::strip(value.as_string()).empty();
}

// A required text field: errors for a missing value and for one that is not non-empty text.
void check_required_text(const Value* value, std::string_view field,
                         std::vector<std::string>& errors) {
    if (is_absent_or_null(value)) {
        errors.push_back("Missing required field: " + std::string(field));
    } else if (!value->is_string() || is_blank_text(*value)) {
        errors.push_back(std::string(field) + " must be a non-empty string");
    }
}

// A staged_diff_hash that is not truthy gives way to diff_hash even when that key is absent. The
// result is then null, and the caller reports the field as missing rather than malformed.
const Value* diff_hash_of(const Map& data) {
    const Value* hash = data.find("staged_diff_hash");
    if (hash == nullptr || !hash->truthy()) return data.find("diff_hash");
    return hash;
}

// Each test relies on the one before it, so at most one error comes from here: the shape must be
// known to be a map before `type` is looked up.
void check_provenance(const Value* provenance, std::vector<std::string>& errors) {
    if (is_absent_or_null(provenance)) {
        errors.push_back("Missing required field: provenance (must be a mapping with type: " +
                         joined(VALID_PROVENANCE_TYPES, "/") + ")");
        return;
    }
    if (!provenance->is_map()) {
        errors.push_back("provenance must be a mapping with a 'type' key");
        return;
    }
    const Value* type = provenance->get("type");
    if (is_absent_or_null(type)) {
        errors.push_back("provenance.type is required");
    } else if (!is_valid_provenance_type(*type)) {
        errors.push_back(invalid_provenance_type_message(*type));
    }
}

void check_rules(const Value* rules, std::vector<std::string>& errors) {
    if (is_absent_or_null(rules)) {
        errors.push_back("Missing required field: rules (must be a mapping with checked: true)");
    } else if (!rules->is_map()) {
        errors.push_back("rules must be a mapping with a 'checked' key");
    } else if (!rules->as_map().contains("checked")) {
        errors.push_back("rules.checked is required");
    }
}

void check_changes(const Value* changes, std::vector<std::string>& errors) {
    if (is_absent_or_null(changes)) {
        errors.push_back("Missing required field: changes (must include all 8 primitives: " +
                         joined(V2_PRIMITIVES, ", ") + ")");
        return;
    }
    if (!changes->is_map()) {
        errors.push_back("changes must be a mapping with all 8 primitives: " +
                         joined(V2_PRIMITIVES, ", "));
        return;
    }
    // The absent keys are gathered into one error, in vocabulary order: a map lacking `rules` and
    // `tech_stack` gives "rules, tech_stack". Only the presence of a key counts here, not the
    // shape of its value.
    std::string missing;
    for (std::string_view primitive : V2_PRIMITIVES) {
        if (changes->as_map().contains(primitive)) continue;
        if (!missing.empty()) missing += ", ";
        missing += primitive;
    }
    if (!missing.empty())
        errors.push_back("changes is missing primitives: " + missing +
                         ". Use {changed: false} for unchanged primitives.");
}

}  // namespace

bool is_valid_provenance_type(const Value& type) { return is_member(VALID_PROVENANCE_TYPES, type); }

std::string invalid_provenance_type_message(const Value& type) {
    return "provenance.type must be one of " + rendered(VALID_PROVENANCE_TYPES) +
           ", got: " + repr(type);
}

// The character ranges are spelled out so that the locale has no influence. The empty test must
// precede front(), and a single character such as "a" passes because the remaining range is empty;
// "-a" fails on its first character.
bool is_change_spec_slug(std::string_view text) {
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (text.empty() || !lower_alnum(text.front())) return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [&](char c) { return lower_alnum(c) || c == '_' || c == '-'; });
}

FieldValidation validate_attestation_fields(const Value& data) {
    FieldValidation result;
    if (!data.is_map()) {
        result.errors.push_back("Attestation must be a YAML mapping, got: " +
                                std::string(data.type_name()));
        return result;
    }
    const Map& fields = data.as_map();
    auto& errors = result.errors;
    auto& warnings = result.warnings;

    const Value* hash = diff_hash_of(fields);
    if (is_absent_or_null(hash)) {
        errors.push_back("Missing required field: staged_diff_hash");
    } else if (!hash->is_string() || is_blank_text(*hash)) {
        errors.push_back("staged_diff_hash must be a non-empty string");
    }
    check_required_text(fields.find("agent_model"), "agent_model", errors);
    check_required_text(fields.find("summary"), "summary", errors);
    const Value* provenance = fields.find("provenance");
    check_provenance(provenance, errors);

    // An absent or null task_type is passed over here and gets its own warning at the end, so it
    // never draws both.
    const Value* task_type = fields.find("task_type");
    if (!is_absent_or_null(task_type) && !is_member(VALID_TASK_TYPES, *task_type))
        warnings.push_back("task_type should be one of " + rendered(VALID_TASK_TYPES) +
                           ", got: " + repr(*task_type));
    // check_provenance has already reported a wrong shape but does not stop the run, so the shape
    // is tested again before the lookup. The value "bug-fix" is in the valid vocabulary and
    // therefore yields this warning without an error.
    if (provenance != nullptr && provenance->is_map()) {
        const Value* type = provenance->get("type");
        if (type != nullptr && type->is_string() && type->as_string() == "bug-fix")
            warnings.emplace_back(LEGACY_BUG_FIX_WARNING);
    }

    check_rules(fields.find("rules"), errors);
    check_changes(fields.find("changes"), errors);

    // A value that is not text counts as filled in: an `agent_id` of 42 draws no warning.
    for (std::string_view field : RECOMMENDED_FIELDS) {
        const Value* value = fields.find(field);
        if (is_absent_or_null(value) || is_blank_text(*value))
            warnings.push_back("Recommended field missing or empty: " + std::string(field));
    }
    // Blank text is not tested here, unlike in the loop above, because a task_type of "" has
    // already been warned about as outside the vocabulary.
    if (is_absent_or_null(task_type))
        warnings.emplace_back("Recommended field missing or empty: task_type");
    return result;
}

// Entries that are not text or not a slug are dropped silently and repeats are kept: ["add-login",
// 7, "Bad Slug"] gives ["add-login"].
std::vector<std::string> extract_change_spec_slugs(const Value& parsed) {
    const Value* specs = parsed["provenance"].get("tavrin_change_specs");
    if (specs == nullptr || !specs->is_list()) return {};
    std::vector<std::string> slugs;
    for (const Value& entry : specs->as_list())
        if (entry.is_string() && is_change_spec_slug(entry.as_string()))
            slugs.push_back(entry.as_string());
    return slugs;
}

std::string strip_yaml_delimiters(std::string_view content) {
    std::vector<std::string_view> lines = text::splitlines(text::strip(content));
    auto is_delimiter = [](std::string_view line) { return text::strip(line) == "---"; };
    if (!lines.empty() && is_delimiter(lines.front())) lines.erase(lines.begin());
    // The emptiness test is needed again: a content of just "---" loses its only line above, and
    // back() on an empty vector is undefined. Delimiter lines further inside stay.
    if (!lines.empty() && is_delimiter(lines.back())) lines.pop_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The index decides, not whether `out` is empty; otherwise a blank line right after the
        // opening delimiter would vanish.
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace tavrin::attestation_fields
