// The `findings` group: `findings list`, the check findings of the linked project in a time
// window (synthetic drift findings included), and `findings show`, one finding by its id, each
// as a view for a person or, with --json, as the service sent it. Error and warning lines go
// through the shared console on standard output, also with --json.

#include "tavrin/commands/findings/findings_cmd.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/findings/findings_views.hpp"
#include "tavrin/commands/log/change_answer.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::findings_cmd {
namespace {

constexpr std::string_view DRIFT_PREFIX = "drift:";
constexpr int SHOW_LIMIT = 100;
// How much of an answer that is no object a failure line quotes.
constexpr std::size_t QUOTED_ANSWER = 200;

constexpr const char* GROUP_FOOTER =
    "Drift findings come back automatically when no category filter is applied (or when "
    "filtering by `architecture`). They carry `synthetic: true` and "
    "`source='drift-classifier'`.\n\n"
    "Examples:\n"
    "    tavrin findings list                        # last 30d, all categories\n"
    "    tavrin findings list --severity error       # blockers only\n"
    "    tavrin findings list --source drift-classifier   # drift findings only\n"
    "    tavrin findings list --feature-slug auth    # findings for one feature\n"
    "    tavrin findings show drift:42:element:auth-service\n";
// Wire name: do not rename. `marvane` is the element-id field of the service's drift ids.
constexpr const char* SHOW_FOOTER =
    "Synthetic drift findings have id `drift:<project>:<type>:<marvane>` and come back under "
    "`category='architecture'` with `source='drift-classifier'`. This command fetches with no "
    "category filter and matches on id, so drift rows arrive alongside persisted findings.\n";

struct ListArguments {
    std::optional<std::string> category;
    std::optional<std::string> severity;
    std::optional<std::string> feature_slug;
    std::optional<std::string> source;
    std::string since = "30d";
    int limit = 50;
    bool as_json = false;
};

struct ShowArguments {
    std::string finding_id;
    bool as_json = false;
};

using Target = cached_views::LinkedEndpoint;

// The linked project and a usable key; `no_key` is the line printed when there is no key.
Target resolve_target(std::string_view no_key) {
    const invocation_context::SessionContext context = invocation_context::resolve_session({});
    context.require_root();
    return cached_views::require_linked_endpoint(
        context, {.no_key = {no_key, errors::FailureLine::console}, .trim_url = true});
}

// The findings answer, an object; any failure ends the command with its line.
Value fetch(const Target& target, const api_client::FindingsOptions& options) {
    Value answer;
    try {
        answer = api_client::get_findings(target.project_id, target.endpoint, options);
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw errors::CommandError(errors::FailureLine::console,
                                   "Failed to fetch findings: " + output::escape(error.what()));
    }
    if (!answer.is_map()) {
        const std::string text = json::dump(answer, {.layout = json::Layout::compact});
        const std::string_view quoted = text::first_code_points(text, QUOTED_ANSWER);
        throw errors::CommandError(
            errors::FailureLine::console,
            "Failed to fetch findings: expected a JSON object, got " +
                output::escape(quoted.size() < text.size() ? std::string(quoted) + "..." : text));
    }
    return answer;
}

const List& findings_of(const Value& answer) {
    static const List none;
    const List* findings = log_cmd::given_list(answer, "findings");
    return findings != nullptr ? *findings : none;
}

// The service's own count of drift findings: the camelCase member when present, whatever it
// holds, else the snake_case one, else 0.
Value drift_count(const Value& answer) {
    if (const Value* count = answer.get("syntheticDriftCount")) return *count;
    if (const Value* count = answer.get("synthetic_drift_count")) return *count;
    return Value(0);
}

void list_findings(const ListArguments& args) {
    const Target target =
        resolve_target("No API key configured. Run 'tavrin auth login' or set TAVRIN_API_KEY.");
    const Value answer = fetch(target, {.severity = args.severity,
                                        .category = args.category,
                                        .feature_slug = args.feature_slug,
                                        .source = args.source,
                                        .since = args.since,
                                        .limit = args.limit});
    if (args.as_json) return json_contract::print_answer(answer);
    render_table(findings_of(answer), drift_count(answer));
}

// The first finding whose id, as text, is `finding_id`; items that are no object or carry no
// id never match.
const Value* find_by_id(const List& findings, std::string_view finding_id) {
    for (const Value& finding : findings) {
        const Value* id = finding.is_map() ? finding.get("id") : nullptr;
        if (id != nullptr && !id->is_null() && str(*id) == finding_id) return &finding;
    }
    return nullptr;
}

void show_finding(const ShowArguments& args) {
    const Target target = resolve_target("No API key configured. Run 'tavrin auth login'.");
    api_client::FindingsOptions options{.limit = SHOW_LIMIT};
    // Drift findings are computed per request; asking for them by name keeps them among the
    // rows however many persisted findings the window holds.
    if (args.finding_id.starts_with(DRIFT_PREFIX)) options.category = "drift";
    const Value answer = fetch(target, options);
    const Value* finding = find_by_id(findings_of(answer), args.finding_id);
    if (finding == nullptr) {
        output::warning("No finding with id '" + output::escape(args.finding_id) +
                        "' in the last 30 days.");
        throw errors::Exit(1);
    }
    if (args.as_json) return json_contract::print_answer(*finding);
    render_detail(*finding);
}

// Accepts a choice in any letter case and passes it on in its listed form.
template <std::size_t N>
CLI::Validator any_case_choice(const std::array<std::string_view, N>& choices,
                               std::vector<std::string> extra = {}) {
    std::vector<std::string> values(choices.begin(), choices.end());
    values.insert(values.end(), extra.begin(), extra.end());
    return CLI::IsMember(values, CLI::ignore_case);
}

void declare_list(CLI::App& group) {
    auto args = std::make_shared<ListArguments>();
    CLI::App* list = group.add_subcommand(
        "list", "List check findings filtered by category/severity/feature/source.");
    list->add_option("--category", args->category,
                     "Filter by category. Drift findings bucket under 'architecture'; use "
                     "--source drift-classifier to filter to drift only. 'drift' is accepted "
                     "transitionally — server normalizes to architecture+drift-classifier.")
        ->transform(any_case_choice(api_client::FINDING_CATEGORIES, {"drift"}));
    list->add_option("--severity", args->severity, "error / warning / info.")
        ->transform(any_case_choice(api_client::FINDING_SEVERITIES));
    list->add_option("--feature-slug", args->feature_slug, "Scope to a specific change spec.");
    list->add_option("--source", args->source,
                     "Producer: arch-review, cap-review, drift-classifier, rule-evaluator, etc.");
    list->add_option("--since", args->since,
                     "Lookback window (e.g. 7d, 24h, 30d). Server caps at 365d.")
        ->capture_default_str();
    list->add_option("--limit", args->limit, "Max rows (server caps at 100).")
        ->capture_default_str();
    list->add_flag("--json", args->as_json, "Raw JSON for piping.");
    list->callback([args] { list_findings(*args); });
}

void declare_show(CLI::App& group) {
    auto args = std::make_shared<ShowArguments>();
    CLI::App* show = group.add_subcommand("show", "Show full detail for a single finding (by id).");
    show->footer(SHOW_FOOTER);
    show->add_option("FINDING_ID", args->finding_id)->required();
    show->add_flag("--json", args->as_json, "Raw JSON.");
    show->callback([args] { show_finding(*args); });
}

}  // namespace
}  // namespace tavrin::findings_cmd

namespace tavrin::findings_cmd {

void register_group(CLI::App& root) {
    CLI::App* group =
        root.add_subcommand("findings", "List and inspect check findings (incl. synthetic drift).");
    group->footer(findings_cmd::GROUP_FOOTER);
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
    findings_cmd::declare_list(*group);
    findings_cmd::declare_show(*group);
}

}  // namespace tavrin::findings_cmd
