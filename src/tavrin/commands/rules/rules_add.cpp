// `rules add`: one rule written where the scope resolution points, the hosted service or the
// personal rules file. With `--json` standard output holds only the contract line of a
// success; every notice goes to standard error as plain text.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::rules_cmd {

namespace {

std::string constraint_note() {
    return "constraint rules need an evaluable config (check_type + params) to be checked by "
           "tavrin rules check \u2014 this one will show as unevaluated until configured (e.g. "
           "edit it in " +
           std::string(paths::RULES_FILE) + ").";
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

Value optional_text(const std::optional<std::string>& value) {
    return value ? Value(*value) : Value();
}

List applies_at_list(const AddOptions& options) {
    List phases;
    for (const std::string& phase : options.applies_at) phases.emplace_back(phase);
    return phases;
}

void notice(const AddOptions& options, std::string_view text, context_scope::ConsoleLine line) {
    context_scope::notice(options.as_json, text, line);
}

[[noreturn]] void fail(const AddOptions& options, const std::string& message) {
    context_scope::fail(options.as_json, message);
}

void emit_mutation(std::string_view operation, const json_contract::Model& item) {
    context_scope::emit_mutation("rule", operation, item);
}

void add_personal(const AddOptions& options, const context_target::ContextTarget& target) {
    personal_tree::Saved saved;
    try {
        saved = personal_tree::add_personal_rule({.rule_type = options.rule_type,
                                                  .name = options.name,
                                                  .description = options.description,
                                                  .rationale = options.rationale,
                                                  .status = options.status,
                                                  .force = options.force,
                                                  .command_pattern = options.command_pattern,
                                                  .enforcement = options.enforcement,
                                                  .applies_at = options.applies_at});
    } catch (const personal_tree::PersonalContextError& error) {
        fail(options, error.what());
    } catch (const std::system_error& error) {
        // A file that could not be written is no refusal of the rule: the root reports it.
        throw errors::CommandError(std::string("Failed to save rule: ") + error.what());
    }
    const std::string& slug = saved.key;
    const Map source{{"slug", slug},
                     {"ruleType", options.rule_type},
                     {"name", options.name},
                     {"description", options.description},
                     {"rationale", optional_text(options.rationale)},
                     {"status", options.status},
                     {"commandPattern", optional_text(options.command_pattern)},
                     {"enforcement", optional_text(options.enforcement)},
                     {"appliesAt", applies_at_list(options)}};
    std::optional<json_contract::Model> item;
    try {
        item = public_rule(source, "personal", Value());
    } catch (const json_contract::ValidationError& error) {
        throw errors::CommandError(error.what());
    }
    if (target.fell_back_to_local())
        notice(options, context_scope::FELL_BACK_NOTICE, output::warning);
    if (options.as_json) return emit_mutation(saved.replaced ? "updated" : "created", *item);
    output::success("Rule saved: " + output::escape(options.name) + " [dim](" +
                    output::escape(slug) + ")[/dim]");
    output::console().print("  [dim]saved to your personal (local) context \u2014 " +
                            output::escape(personal_tree::rules_file().string()) + "[/dim]");
}

Map hosted_body(const AddOptions& options) {
    Map body{{"ruleType", options.rule_type},
             {"name", options.name},
             {"description", options.description},
             {"status", options.status}};
    if (given(options.rationale)) body.set("rationale", *options.rationale);
    if (given(options.command_pattern)) body.set("commandPattern", *options.command_pattern);
    if (options.enforcement) body.set("enforcement", *options.enforcement);
    if (!options.applies_at.empty()) body.set("appliesAt", applies_at_list(options));
    return body;
}

void add_hosted(const AddOptions& options, const context_target::ContextTarget& target) {
    Map body = hosted_body(options);
    if (!options.as_json)
        output::info("Creating " + output::escape(options.rule_type) + ": " +
                     output::escape(options.name));
    try {
        if (options.force) body.set("force", true);
        const Value answer = api_client::write_scoped_rule(
            target.scope, api_client::to_optional_id(target.scope_id), target.endpoint(), body);
        if (!answer.is_map()) throw std::runtime_error("the service did not answer with a rule");
        const Map& stored = answer.as_map();
        const json_contract::Model item = public_rule(stored, target.scope, target.scope_id);
        if (options.as_json) {
            const Value* operation = stored.find("operation");
            return emit_mutation(operation ? str(*operation) : "created", item);
        }
        output::success("Rule created: " + output::escape(options.name));
        output::console().print("  [dim]tavrin sync to update your local cache[/dim]");
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        fail(options, std::string("Failed to create rule: ") + error.what());
    } catch (const std::exception& error) {
        // A scope id that cannot stand in the request's path: nothing was sent.
        throw errors::CommandError(error.what());
    }
}

}  // namespace

void add(const AddOptions& options) {
    const context_target::ContextTarget target = context_target::resolve_context_target(
        options.scope,
        {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    if (options.rule_type == "constraint") notice(options, constraint_note(), output::warning);
    if (target.scope == "personal")
        add_personal(options, target);
    else
        add_hosted(options, target);
}

}  // namespace tavrin::rules_cmd
