// `rules add`: one rule written where the scope resolution points, the hosted service or the
// personal rules file. With `--json` standard output holds only the contract line of a
// success; every notice goes to standard error as plain text.

#include <optional>
#include <string>

#include "tavrin/commands/common/scoped_write.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::rules_cmd {

namespace {

// The options of `rules add` carry no check_type or params, so a constraint written here starts
// without them. `add` passes this note on for that rule type alone.
std::string constraint_note() {
    return "constraint rules need an evaluable config (check_type + params) to be checked by "
           "tavrin rules check \u2014 this one will show as unevaluated until configured (e.g. "
           "edit it in " +
           std::string(paths::RULES_FILE) + ").";
}

using text::given;

// Keeps an option that was left out apart from one given as empty text: the first becomes null,
// the second stays "".
Value optional_text(const std::optional<std::string>& value) {
    return value ? Value(*value) : Value();
}

// Phases keep the order in which they were given, and repeated ones are kept too.
List applies_at_list(const AddOptions& options) {
    List phases;
    for (const std::string& phase : options.applies_at) phases.emplace_back(phase);
    return phases;
}

scoped_write::Written save_personal(const AddOptions& options,
                                    const context_target::ContextTarget&) {
    // The save comes first because its result supplies the key under which the rule was stored and
    // tells whether an earlier rule was replaced. Both are needed for the answer below.
    const personal_tree::Saved saved =
        personal_tree::add_personal_rule({.rule_type = options.rule_type,
                                          .name = options.name,
                                          .description = options.description,
                                          .rationale = options.rationale,
                                          .status = options.status,
                                          .force = options.force,
                                          .command_pattern = options.command_pattern,
                                          .enforcement = options.enforcement,
                                          .applies_at = options.applies_at});
    // The record is built from the options, not read back from the file. The map has no id, scope
    // or scopeId, so `public_rule` fills them in: a check stored under "no-orm" gets the id
    // "personal:check:no-orm", the scope "personal" and a null scopeId.
    const Map source{{"slug", saved.key},
                     {"ruleType", options.rule_type},
                     {"name", options.name},
                     {"description", options.description},
                     {"rationale", optional_text(options.rationale)},
                     {"status", options.status},
                     {"commandPattern", optional_text(options.command_pattern)},
                     {"enforcement", optional_text(options.enforcement)},
                     {"appliesAt", applies_at_list(options)}};
    // The name and key are escaped because the line carries console markup of its own; a bracketed
    // word in a name would otherwise be read as a style tag.
    return {.operation = saved.replaced ? "updated" : "created",
            .item = public_rule(source, "personal", Value()),
            .saved_line = "Rule saved: " + output::escape(options.name) + " [dim](" +
                          output::escape(saved.key) + ")[/dim]",
            .personal_file = personal_tree::rules_file(),
            .hint = {}};
}

// Options that were not given are left out of the body, whereas the personal path reports them as
// null.
Map hosted_body(const AddOptions& options) {
    Map body{{"ruleType", options.rule_type},
             {"name", options.name},
             {"description", options.description},
             {"status", options.status}};
    // `given` guards the dereference, so it has to be false for an option without a value.
    // Enforcement below is tested for presence alone.
    if (given(options.rationale)) body.set("rationale", *options.rationale);
    if (given(options.command_pattern)) body.set("commandPattern", *options.command_pattern);
    if (options.enforcement) body.set("enforcement", *options.enforcement);
    if (!options.applies_at.empty()) body.set("appliesAt", applies_at_list(options));
    // The key is sent only when overwriting was asked for; its absence stands for false.
    if (options.force) body.set("force", true);
    return body;
}

scoped_write::Written save_hosted(const AddOptions& options,
                                  const context_target::ContextTarget& target) {
    const Value answer =
        api_client::write_scoped_rule(target.scope, api_client::to_optional_id(target.scope_id),
                                      target.endpoint(), hosted_body(options));
    // The service's stored rule goes through the same `public_rule` as a personal one, so both
    // paths yield one record shape. The target's scope and id are only defaults, used where the
    // stored rule names none. The lambda borrows `target` and must not outlive it.
    return scoped_write::hosted_creation(
        answer, "rule", "Rule created: " + output::escape(options.name),
        [&](const Map& stored) { return public_rule(stored, target.scope, target.scope_id); });
}

}  // namespace

void add(const AddOptions& options) {
    // Both ways of saving are handed over as callbacks, and `scoped_write::write` runs the one
    // that fits the resolved target. They capture `options` by reference, so they must have
    // finished before `add` returns.
    scoped_write::write(
        options,
        {.primitive = "rule",
         .first_notice = options.rule_type == "constraint" ? constraint_note() : "",
         .hosted_announcement =
             "Creating " + output::escape(options.rule_type) + ": " + output::escape(options.name),
         .hosted_failure = "Failed to create rule: ",
         .save_personal = [&](const auto& target) { return save_personal(options, target); },
         .save_hosted = [&](const auto& target) { return save_hosted(options, target); }});
}

}  // namespace tavrin::rules_cmd
