// The `add` group: `add rule` creates one rule at the linked project's scope on the hosted
// service. Nothing is written locally; the rule reaches the rules cache with the next sync.

#include "tavrin/commands/rules/add_cmd.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::add_cmd {
namespace {

struct RuleArguments {
    std::string rule_type = "check";
    std::string name;
    std::string description;
    std::optional<std::string> rationale;
    std::string status = "active";
};

// The request body: the type in the service's camelCase key, then the single-word keys; an
// empty rationale is left out.
Value rule_data(const RuleArguments& args) {
    Map data;
    data.set("ruleType", args.rule_type);
    data.set("name", args.name);
    data.set("description", args.description);
    data.set("status", args.status);
    if (args.rationale && !args.rationale->empty()) data.set("rationale", *args.rationale);
    return data;
}

void add_rule(const RuleArguments& args) {
    const invocation_context::SessionContext context = invocation_context::resolve_session({});
    context.require_root();
    cached_views::require_readable_config(context.config());
    if (!context.linked())
        throw errors::CommandError(errors::FailureLine::console,
                                   "No project_id found. Run [bold]tavrin setup[/bold] first.");
    // The key and base URL of this repository, bound together: a repository cannot send the
    // user's own key to a host it names.
    const api_client::Endpoint& api = context.endpoint();
    if (api.key.empty())
        throw errors::CommandError(
            errors::FailureLine::console,
            "No API key found. Run [bold]tavrin setup[/bold] or set TAVRIN_API_KEY.");
    output::info("Creating " + output::escape(args.rule_type) + ": " + output::escape(args.name));
    try {
        api_client::create_rule(api_client::to_id(context.project_id()), api, rule_data(args));
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw errors::CommandError(errors::FailureLine::console,
                                   "Failed to create rule: " + output::escape(error.what()));
    } catch (const std::invalid_argument& error) {  // an id the client refuses to send
        throw errors::CommandError(errors::FailureLine::console,
                                   "Failed to create rule: " + output::escape(error.what()));
    }
    output::success("Rule created: " + output::escape(args.name));
    output::console().print(
        "  [dim]Run [bold]tavrin sync[/bold] to update your local cache.[/dim]");
}

void declare_rule(CLI::App& group) {
    auto args = std::make_shared<RuleArguments>();
    CLI::App* rule = group.add_subcommand("rule", "Add a rule to the project.");
    rule->add_option("-t,--type", args->rule_type, "Rule type (default: check)")
        ->check(CLI::IsMember({"principle", "adr", "check", "constraint", "process"}));
    rule->add_option("-n,--name", args->name, "Rule name")->required();
    rule->add_option("-d,--description", args->description, "Rule description")->required();
    rule->add_option("--rationale", args->rationale, "Why this rule exists");
    rule->add_option("--status", args->status, "Rule status (default: active)");
    rule->callback([args] { add_rule(*args); });
}

}  // namespace
}  // namespace tavrin::add_cmd

namespace tavrin::add_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("add", "Add project resources.");
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
    add_cmd::declare_rule(*group);
}

}  // namespace tavrin::add_cmd
