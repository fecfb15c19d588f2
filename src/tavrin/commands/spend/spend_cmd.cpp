// The `spend` group: what the agent sessions of the linked project cost and what they bought,
// from the hosted service's statistics, as the report or as one contract line with the
// statistics exactly as received. One request, no file written, no cache kept.

#include "tavrin/commands/spend/spend_cmd.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/spend/spend_summary.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::spend_cmd {
namespace {

namespace fs = std::filesystem;

constexpr int DEFAULT_DAYS = 30;
constexpr int MAX_DAYS = 365;

constexpr const char* GROUP_FOOTER = R"(Examples:
    tavrin spend                    # same as `spend show`
    tavrin spend show --days 7
    tavrin spend show --json        # the stats endpoint payload, verbatim
)";

struct ShowArguments {
    int days = DEFAULT_DAYS;
    bool as_json = false;
};

// Every failure of the request, a value the client refuses included, ends as the command's
// error line rather than a trace.
Value fetch_stats(const api_client::Endpoint& api, std::int64_t project_id, int days) {
    try {
        return api_client::fetch_attestation_stats(api, project_id, {.days = days});
    } catch (const std::exception& error) {
        throw errors::CommandError(error.what());
    }
}

void print_contract_line(const Value& stats) {
    const Map envelope{{"v", Value(json_contract::CONTRACT_VERSION)}, {"data", stats}};
    std::cout << json::dump(envelope, {.layout = json::Layout::compact, .ensure_ascii = true})
              << "\n"
              << std::flush;
}

void show(const ShowArguments& args) {
    const invocation_context::SessionContext context = invocation_context::resolve_session({});
    context.require_root();
    // The project comes first: without one, a missing key is not what the user must fix.
    const cached_views::LinkedEndpoint linked = cached_views::require_linked_endpoint(
        context, {.no_key = {"Not signed in — run tavrin auth login", errors::FailureLine::error}});
    const Value stats = fetch_stats(linked.endpoint, linked.project_id, args.days);
    if (args.as_json) return print_contract_line(stats);
    for (const std::string& line : spend_cmd::render_spend_summary(stats))
        output::console().print(line);
}

}  // namespace

void register_group(CLI::App& root) {
    CLI::App* group =
        root.add_subcommand("spend", "Spend by task type, most expensive session, totals.");
    group->footer(GROUP_FOOTER);
    group->require_subcommand(0, 1);
    group->callback([group] {
        if (group->get_subcommands().empty()) show({});
    });

    auto args = std::make_shared<ShowArguments>();
    CLI::App* show_command = group->add_subcommand(
        "show", "Estimated cost by task type, the most expensive session, and totals.");
    show_command->add_option("--days", args->days, "Window ending now.")
        ->check(CLI::Range(1, MAX_DAYS))
        ->capture_default_str();
    show_command->add_flag("--json", args->as_json,
                           "Machine-readable; same shape as GET .../attestations/stats.");
    show_command->callback([args] { show(*args); });
}

}  // namespace tavrin::spend_cmd
