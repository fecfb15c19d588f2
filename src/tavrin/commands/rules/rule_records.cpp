// The public record of one rule, whichever source it came from: the repository cache and the
// personal tree (snake_case keys), or the hosted service (camelCase keys).

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::rules_cmd {
namespace {

// The raw keys the record reads; every other key travels on as an extra field.
constexpr std::array<std::string_view, 19> READ_KEYS{"id",
                                                     "owningScope",
                                                     "scopeId",
                                                     "status",
                                                     "metadata",
                                                     "ruleType",
                                                     "type",
                                                     "name",
                                                     "description",
                                                     "rationale",
                                                     "commandPattern",
                                                     "command_pattern",
                                                     "enforcement",
                                                     "appliesAt",
                                                     "applies_at",
                                                     "applicableFilePatterns",
                                                     "applicable_files",
                                                     "checkType",
                                                     "check_type"};

// The value of the first key whose value is truthy: a missing, null, false, zero or empty
// value falls through to the next key.
const Value* first_set(const Map& raw, std::initializer_list<std::string_view> keys) {
    // The order of the keys is the order of preference. With "name" before "slug", an empty name
    // and a slug of "no-orm" yield the slug. The pointer leads into `raw`, so it is good only
    // while that map lives unchanged.
    for (const std::string_view key : keys)
        if (const Value* value = raw.find(key); value && value->truthy()) return value;
    return nullptr;
}

// The fallback stands in for an empty or null value as well as a missing one, so a status stored
// as "" comes out as "active". A truthy value of another type is turned into text by `str`, not
// refused.
std::string first_set_text(const Map& raw, std::initializer_list<std::string_view> keys,
                           std::string_view fallback) {
    const Value* value = first_set(raw, keys);
    return value ? str(*value) : std::string(fallback);
}

// The camelCase value when set, else the file key's value as stored (null when absent).
Value camel_or_file(const Map& raw, std::string_view camel, std::string_view file) {
    // Only the camelCase key is tested for truth. An empty commandPattern gives way to
    // command_pattern, whose value is then returned even if it is empty itself.
    if (const Value* value = first_set(raw, {camel})) return *value;
    const Value* stored = raw.find(file);
    return stored ? *stored : Value();
}

// When both keys are missing or falsy the result is an empty list, not null. The type is not
// checked: a truthy value that is no list passes through as it is.
Value list_of(const Map& raw, std::string_view camel, std::string_view file) {
    const Value* value = first_set(raw, {camel, file});
    return value ? *value : Value(List{});
}

// Presence alone counts here, unlike in `first_set`: an empty rationale stays an empty text, and
// only a missing key becomes null.
Value stored_or_null(const Map& raw, std::string_view key) {
    const Value* stored = raw.find(key);
    return stored ? *stored : Value();
}

}  // namespace

json_contract::Model public_rule(const Map& raw, std::string_view default_scope,
                                 const Value& default_scope_id) {
    const std::string rule_type = first_set_text(raw, {"ruleType", "type"}, "check");
    const std::string slug = first_set_text(raw, {"slug"}, "");
    const std::string owning_scope = first_set_text(raw, {"owningScope", "source"}, default_scope);
    // A scopeId key that is present wins even when it holds null. Otherwise the default id applies
    // only if the rule belongs to the default scope. With a default of "personal" and a source of
    // "repository" the id stays null, because the default id would belong to another scope.
    Value scope_id;
    if (const Value* stored = raw.find("scopeId"))
        scope_id = *stored;
    else if (owning_scope == default_scope)
        scope_id = default_scope_id;

    // A rule without an id gets one from its parts: scope "personal", type "check" and slug
    // "no-orm" give "personal:check:no-orm". The metadata is built anew with the slug alone.
    Map record{
        {"id", first_set_text(raw, {"id"}, owning_scope + ":" + rule_type + ":" + slug)},
        {"owningScope", owning_scope},
        {"scopeId", scope_id},
        {"status", first_set_text(raw, {"status"}, "active")},
        {"metadata", Map{{"slug", slug}}},
        {"ruleType", rule_type},
        {"name", first_set_text(raw, {"name", "slug"}, "")},
        {"description", first_set_text(raw, {"description"}, "")},
        {"rationale", stored_or_null(raw, "rationale")},
        {"commandPattern", camel_or_file(raw, "commandPattern", "command_pattern")},
        {"enforcement", stored_or_null(raw, "enforcement")},
        {"appliesAt", list_of(raw, "appliesAt", "applies_at")},
        {"applicableFilePatterns", list_of(raw, "applicableFilePatterns", "applicable_files")},
        {"checkType", camel_or_file(raw, "checkType", "check_type")},
    };
    // Skipping READ_KEYS keeps a consumed key such as command_pattern from showing up again beside
    // its camelCase form. The keys slug and source are not in that list, so they also travel on at
    // the top level. The `contains` test keeps a raw value from replacing a field already set
    // above.
    for (const auto& [key, value] : raw)
        if (std::ranges::find(READ_KEYS, key) == READ_KEYS.end() && !record.contains(key))
            record.set(key, value);
    return json_contract::build(json_contract::ModelId::RuleItem, record);
}

}  // namespace tavrin::rules_cmd
