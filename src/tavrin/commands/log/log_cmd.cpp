// The `log` command: the semantic change history of the linked project, or of a whole system,
// for a window that ends now, read from the hosted service and printed as the timeline for a
// person or, with --json, as the service's answer indented for a pipe. With --fail-on it also
// gates a CI step: after the complete output it exits 1 when findings reach the threshold.

#include "tavrin/commands/log/log_cmd.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/commands/common/accounts.hpp"
#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/log/change_answer.hpp"
#include "tavrin/commands/log/findings_block.hpp"
#include "tavrin/commands/log/timeline.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/duration.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::log_cmd {
namespace {

namespace fs = std::filesystem;

// Serves both as the value a bare --system stands for and as the id sent to the service when it
// should resolve the system itself.
constexpr std::string_view AUTO_SYSTEM = "auto";
constexpr const char* NO_PROJECT =
    "No project linked. Pass --project-id or run `tavrin setup` in the repo.";

constexpr const char* SUMMARY = "Show semantic change history for the current project.";
constexpr const char* FOOTER =
    "Reads from ``primitive_change_log`` via the tavrin API. Findings are always fetched so the "
    "compact stream can show per-commit counters; scope flags (``--findings``, ``--changes``, "
    "``--attestations``) control render detail only, not what the server returns.\n\n"
    "Pass ``--system`` to see changes across all projects in a system.\n";

// The options write straight into these fields while the command line is parsed, so the object
// must outlive the parser's use of it; register_group sees to that. The initial values are the
// defaults of the options.
struct LogArguments {
    std::string since = "7d";
    std::vector<std::string> primitive_type;
    std::optional<std::string> element;
    std::vector<std::string> source;
    std::optional<std::string> commit;
    std::optional<std::int64_t> pr;
    int limit = 50;
    bool json_output = false;
    ScopeFlags scopes;
    bool verbose = false;
    std::vector<std::string> category;
    std::optional<std::string> severity;
    std::optional<std::string> fail_on;
    std::optional<std::int64_t> project_id_flag;
    std::optional<std::string> system_id;  // "auto" for a bare --system
    bool interop = false;
};

// What every request needs once the checks have passed.
struct Request {
    api_client::Endpoint endpoint;  // its URL without trailing "/"
    std::string since;              // the window's lower bound
    std::optional<fs::path> repo_root;
    local_config::LocalConfig config;  // the repository's; empty outside one
};

// The name is missing when the id came from --project-id or the configuration holds no name.
struct LinkedProject {
    std::int64_t id;
    std::optional<std::string> name;
};

// An empty list leaves its parameter out of the query.
std::optional<api_client::StringList> unless_empty(const std::vector<std::string>& values) {
    if (values.empty()) return std::nullopt;
    return values;
}

// Rejects an empty text, signs and spaces. The explicit range keeps the test independent of the
// locale.
bool all_ascii_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The system the request names: "auto", or an id of ASCII digits that fits an integer.
std::variant<std::string, std::int64_t> parse_system_id(const std::string& value) {
    // Compared exactly, so "Auto" is no keyword and ends in the usage error below.
    if (value == AUTO_SYSTEM) return value;
    // Two steps are needed: the digit test refuses forms such as "+5", and the conversion refuses
    // a run of digits too long for the integer. Both cases fall through to the same error.
    if (all_ascii_digits(value))
        if (const auto id = accounts::numeric_project_id(Value(value))) return *id;
    throw errors::UsageError("--system expects an integer id or no value (auto-resolve); got " +
                             repr(Value(value)) + ".");
}

// Runs before the session is resolved, so a wrong combination of options is reported as such and
// not hidden behind a missing login.
void check_system_options(const LogArguments& args) {
    if (!args.system_id) return;
    if (args.project_id_flag)
        throw errors::UsageError("--system and --project-id are mutually exclusive.");
    if (args.fail_on)
        throw errors::UsageError(
            "--fail-on is not supported with --system (findings are not fetched in system "
            "mode).");
    // Called only for its error; run_system_mode parses the value again when it needs the result.
    parse_system_id(*args.system_id);
}

// The window's lower bound: now minus the span, no earlier than the first instant of year 1
// (a span reaching further back asks for the whole history).
std::string window_start(std::chrono::seconds span) {
    const time::TimePoint now = time::now();
    const time::TimePoint earliest = time::to_time_point(DateTime{.date = {1, 1, 1}});
    // The span is compared with the distance to year 1 before anything is subtracted, because now
    // minus a huge span could leave the range of the time type. A span of 3000 years exceeds the
    // roughly 2000 available, so the earliest instant is used.
    const auto reach = std::chrono::duration_cast<std::chrono::seconds>(now - earliest);
    return time::iso_utc(span >= reach ? earliest : now - span);
}

// Gathers the endpoint, repository and configuration from one resolved session, so that they
// belong together. The endpoint is required first, so a missing login is reported ahead of a
// --since that cannot be parsed.
Request prepare_request(const LogArguments& args) {
    const invocation_context::SessionContext context = invocation_context::resolve_session({});
    Request request{.endpoint = cached_views::require_endpoint(
                        context,
                        {"This command requires authentication. Run `tavrin auth login`.",
                         errors::FailureLine::error},
                        /*trim_url=*/true),
                    .repo_root = context.repo_root(),
                    .config = context.config()};
    // Turned into a fixed instant once here, so the request carries a point in time and not a
    // relative span.
    request.since = window_start(duration::parse_duration(Value(args.since)));
    return request;
}

// Looks at the flag first, then at the configuration of the repository, and ends with an error
// when neither gives an id.
LinkedProject resolve_project_id(std::optional<std::int64_t> project_id_flag,
                                 const Request& request) {
    // The configured name is not used here, since it describes the linked project and the flag may
    // name another.
    if (project_id_flag) return {*project_id_flag, std::nullopt};
    if (request.repo_root) {
        const local_config::LocalConfig& config = request.config;
        if (const auto id = cached_views::local_project_id(config)) {
            const Value* name = config.find(local_config::Key::project_name);
            // A null name counts as none; otherwise its text form would appear as the project's
            // name.
            if (name == nullptr || name->is_null()) return {*id, std::nullopt};
            return {*id, str(*name)};
        }
    }
    throw errors::CommandError(NO_PROJECT);
}

// Runs a request; every failure of the API client becomes the command's error, with its text.
template <typename Call>
Value fetch(Call&& call) {
    try {
        return call();
    } catch (const errors::Interrupted&) {
        // These two pass through unchanged and must stand before the general handler. Turned into
        // a CommandError, an ambiguity would lose the candidate list that report_ambiguity prints.
        throw;
    } catch (const api_client::SystemAmbiguityError&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw errors::CommandError(error.what());
    }
}

// Fetches the changes of one project, prints them and then applies the --fail-on gate. The scopes
// are taken by value because the options below widen them for this run only.
void run_project_mode(const LogArguments& args, const Request& request, ScopeFlags scopes) {
    const LinkedProject project = resolve_project_id(args.project_id_flag, request);
    // Asking for one commit or pull request opens every scope, as the reader wants its full detail
    // and not a stream.
    if (args.pr || text::given(args.commit)) scopes = {true, true, true};
    // A findings filter or gate would be puzzling without the findings it acts on, so each of them
    // turns their display on.
    if (!args.category.empty() || args.severity || args.fail_on) scopes.show_findings = true;
    // Findings are requested whatever the scopes say, because the counters and the gate read them.
    // Attestations are requested only when they will be shown.
    const Value answer = fetch([&] {
        return api_client::get_changes(project.id, request.endpoint,
                                       {.since = request.since,
                                        .primitive_type = unless_empty(args.primitive_type),
                                        .element = args.element,
                                        .source = unless_empty(args.source),
                                        .commit = args.commit,
                                        .limit = args.limit,
                                        .include_findings = true,
                                        .include_attestations = scopes.show_attestations,
                                        .category = unless_empty(args.category),
                                        .severity = args.severity});
    });
    if (args.json_output)
        json_contract::print_answer(answer);
    else
        render(answer, project.id, project.name, scopes);
    // Comes after the output so that a pipe or a build log has the complete answer even when the
    // step fails. It applies with and without --json.
    if (args.fail_on && has_blocking_finding(answer, *args.fail_on)) throw errors::Exit(1);
}

// Lists the candidates on standard error, which leaves standard output free for a pipe, and always
// ends by throwing the exit with code 1.
[[noreturn]] void report_ambiguity(const api_client::SystemAmbiguityError& error) {
    // Flushed first so that text already written to standard output appears ahead of this message
    // when both go to the same terminal.
    std::cout.flush();
    std::cerr << error.what() << "\nCandidates:\n";
    for (const Value& candidate : error.candidate_systems) {
        const Value* id = candidate.get("id");
        std::cerr << "  " << str(id != nullptr ? *id : Value()) << ": "
                  << text_or(candidate, "name", "?");
        if (const Value* description = given(candidate, "description"))
            std::cerr << " — " << str(*description);
        std::cerr << "\n";
    }
    std::cerr << "Pass --system <id> to disambiguate.\n";
    throw errors::Exit(1);
}

// An explicit --type wins over the pair that --interop stands for; without either, no type filter
// is sent.
std::optional<api_client::StringList> system_type_filter(const LogArguments& args) {
    if (!args.primitive_type.empty()) return args.primitive_type;
    if (args.interop) return api_client::StringList{"surface_entry", "external_service"};
    return std::nullopt;
}

// The id the timeline shows: the one asked for, else the one the service resolved, else 0.
std::int64_t effective_system_id(const api_client::Id& requested, const Value* resolved) {
    if (const auto* id = std::get_if<std::int64_t>(&requested)) return *id;
    const Value* resolved_id = resolved != nullptr ? resolved->get("id") : nullptr;
    if (resolved_id == nullptr) return 0;
    if (const auto id = accounts::numeric_project_id(*resolved_id)) return *id;
    throw errors::CommandError("The service resolved a system whose id " + repr(*resolved_id) +
                               " is not a whole number.");
}

// Project id to title for the commit headers; an entry without a title shows "?".
ProjectMap project_map_of(const Value& answer) {
    ProjectMap titles;
    const List* projects = given_list(answer, "projects");
    if (projects == nullptr) return titles;
    // Counted by index because the error names the entry's position, starting at 1: a bad entry at
    // index 0 is reported as "Project entry 1".
    for (std::size_t index = 0; index < projects->size(); ++index) {
        const Value& project = (*projects)[index];
        const Value* id = project.get("project_id");
        const auto number = id != nullptr ? accounts::numeric_project_id(*id) : std::nullopt;
        if (!number)
            throw errors::CommandError("Project entry " + std::to_string(index + 1) +
                                       " of the system answer has no whole-number project_id.");
        // When an id appears twice, the later entry's title replaces the earlier one.
        titles[*number] = text_or(project, "title", "?");
    }
    return titles;
}

// Written to standard error, so the timeline on standard output stays free of this notice when it
// is redirected.
void print_resolved_system(const Value& resolved) {
    const Value* name = resolved.get("name");
    const Value* id = resolved.get("id");
    std::cerr << "Showing changes for system: " << (name != nullptr ? str(*name) : "?")
              << " (id=" << str(id != nullptr ? *id : Value()) << ")\n";
}

// Fetches the changes of a whole system and prints them with project titles in the headers. There
// is no gate here, as check_system_options refuses --fail-on together with --system.
void run_system_mode(const LogArguments& args, const Request& request, const ScopeFlags& scopes) {
    const auto system = parse_system_id(*args.system_id);
    api_client::Id requested;
    std::optional<api_client::Id> project_id;
    if (std::holds_alternative<std::int64_t>(system)) {
        requested = std::get<std::int64_t>(system);
    } else {
        requested = std::string(AUTO_SYSTEM);
        // Automatic resolution starts from a project, so one must be linked in the repository. The
        // flag is passed as none because it cannot be combined with --system. With an explicit id
        // this step is skipped and the command works without a linked project.
        project_id = resolve_project_id(std::nullopt, request).id;
    }
    Value answer;
    try {
        answer = fetch([&] {
            return api_client::get_system_changes(requested, request.endpoint,
                                                  {.since = request.since,
                                                   .primitive_type = system_type_filter(args),
                                                   .element = args.element,
                                                   .source = unless_empty(args.source),
                                                   .commit = args.commit,
                                                   .limit = args.limit,
                                                   .include_surface = args.interop,
                                                   .project_id = project_id});
        });
    } catch (const api_client::SystemAmbiguityError& error) {
        // Never returns, so the code below runs only with an answer that was fetched.
        report_ambiguity(error);
    }
    const Value* resolved = answer.is_map() ? answer.get("resolved_system") : nullptr;
    // A resolved system that is not a mapping counts as absent, so the lookups that follow need no
    // further check of its shape.
    if (resolved != nullptr && !resolved->is_map()) resolved = nullptr;
    // Determined before the output form is chosen, so an unusable resolved id fails the command
    // with --json too, before anything is printed.
    const std::int64_t system_id = effective_system_id(requested, resolved);
    // Leaves before the titles are read: a project entry without a usable id stops the timeline
    // but not the JSON output.
    if (args.json_output) return json_contract::print_answer(answer);
    const ProjectMap titles = project_map_of(answer);
    // An empty mapping gives no notice, which would otherwise name the system "?".
    if (resolved != nullptr && !resolved->as_map().empty()) print_resolved_system(*resolved);
    // Passing the map, even an empty one, is what marks system mode for the commit headers. It is
    // borrowed and lives until the call ends.
    render(answer, system_id, std::nullopt, scopes, &titles);
}

// Option checks come first, then the session, then the mode, so wrong usage is found before any
// request is made.
void show_log(const LogArguments& args) {
    check_system_options(args);
    const Request request = prepare_request(args);
    ScopeFlags scopes = args.scopes;
    // Replaces the single scope flags, so --verbose gives the same result whether or not some of
    // them are also set.
    if (args.verbose) scopes = {true, true, true};
    if (args.system_id)
        run_system_mode(args, request, scopes);
    else
        run_project_mode(args, request, scopes);
}

// Copies the views into strings for the option check. Using the same arrays as the findings block
// keeps the accepted values in step with what it can order and rank.
std::vector<std::string> choices(auto const& values) { return {values.begin(), values.end()}; }

// Binds the options by reference to `args`, which must therefore stay at the same address until
// parsing and the command have finished.
void declare_options(CLI::App& command, LogArguments& args) {
    command
        .add_option("--since", args.since,
                    "How far back to look (e.g. 7d, 24h, 2w). Upper bound is always now.")
        ->capture_default_str();
    command.add_option("--type", args.primitive_type,
                       "Filter by primitive type (repeatable). Values: element, connection, "
                       "capability, data_flow, data_entity, surface_entry, external_service, "
                       "tech_stack_entry, rule.");
    command.add_option("--element", args.element,
                       "Filter by primitive id (e.g. 'rule.no-source-code-in-db').");
    // The membership check refuses other values during parsing, so show_log never sees them.
    command.add_option("--source", args.source, "Filter by source (repeatable).")
        ->check(CLI::IsMember({"live", "attestation"}));
    command.add_option("--commit", args.commit, "Filter by commit SHA.");
    command.add_option("--pr", args.pr, "Filter to a single PR (auto-implies all scopes).");
    command.add_option("--limit", args.limit)->capture_default_str();
    command.add_flag("--json", args.json_output, "Machine-readable JSON output.");
    command.add_flag("--findings", args.scopes.show_findings,
                     "Include per-run finding detail grouped by category.");
    command.add_flag("--changes", args.scopes.show_changes,
                     "Include primitive-change detail (legacy -v behavior).");
    command.add_flag("--attestations", args.scopes.show_attestations,
                     "Include per-run attestation detail.");
    command.add_flag("-v,--verbose", args.verbose,
                     "Shorthand for --findings --changes --attestations (everything).");
    command
        .add_option("--category", args.category,
                    "Filter findings by category (repeatable). Implies --findings.")
        ->check(CLI::IsMember(choices(FINDING_CATEGORIES)));
    command
        .add_option("--severity", args.severity, "Filter findings by severity. Implies --findings.")
        ->check(CLI::IsMember(choices(SEVERITY_ORDER)));
    // Narrower than --severity: "info" is refused, so the gate's limit is always rank 0 or 1.
    command
        .add_option("--fail-on", args.fail_on,
                    "Exit 1 when findings of this severity (or worse) are present. Implies "
                    "--findings filter semantics.")
        ->check(CLI::IsMember({"error", "warning"}));
    command.add_option("--project-id", args.project_id_flag, "Override repo-detected project id.");
    // A function stores the value because the field must stay unset when the option is left out:
    // show_log picks the mode by whether it is set. Accepting zero or one value lets --system
    // stand alone or take an id.
    command
        .add_option_function<std::string>(
            "--system", [&args](const std::string& value) { args.system_id = value; },
            "System id to filter by, or omit the value to auto-resolve from this project's "
            "system membership. Bare `--system` resolves the system when the project belongs to "
            "exactly one; if it belongs to several, the CLI lists them so you can pass the "
            "explicit id.")
        ->expected(0, 1)
        ->default_str(std::string(AUTO_SYSTEM))  // what a bare --system stands for
        // Shown without that value: leaving --system out is project mode, not "auto".
        ->option_text("[TEXT]");
    command.add_flag("--interop", args.interop,
                     "With --system: filter to surface_entry+external_service and embed each "
                     "project's current surface area. Explicit --type overrides the type filter "
                     "but surface snapshot is still included.");
}

}  // namespace
}  // namespace tavrin::log_cmd

namespace tavrin::log_cmd {

// Adds the command to the parser; nothing is resolved or fetched until its callback runs.
void register_group(CLI::App& root) {
    // Shared ownership is needed because this function returns before the command line is parsed,
    // while the options keep references into the object.
    auto args = std::make_shared<log_cmd::LogArguments>();
    CLI::App* command = root.add_subcommand("log", log_cmd::SUMMARY);
    command->footer(log_cmd::FOOTER);
    log_cmd::declare_options(*command, *args);
    // The callback holds its own copy of the pointer, which keeps the arguments alive for as long
    // as the command exists. It must not capture by reference, as the local pointer is gone by the
    // time it runs.
    command->callback([args] { log_cmd::show_log(*args); });
}

}  // namespace tavrin::log_cmd
