#include "tavrin/host/mcp_handlers.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/model/phases.hpp"
#include "tavrin/model/state_sections.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/full_sync.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/services/memory_reads.hpp"
#include "tavrin/utils/duration.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_handlers {
namespace {

namespace fs = std::filesystem;
using mcp_command::OptionOf;
using mcp_command::Printed;
using mcp_command::run;

Answer json_answer(Value value) { return {.document = std::move(value)}; }

// Appends "--option=value" for each of `options` whose argument was given: glued to its option,
// a value that begins with "-" can never read as an option of its own.
void add_options(std::vector<std::string>& args, const Map& arguments,
                 mcp_command::Options options) {
    for (const OptionOf& option : options) {
        const Value* value = arguments.find(option.argument);
        if (value == nullptr || value->is_null()) continue;
        const std::string given = value->is_string() ? value->as_string() : json::dump(*value);
        // An empty text is no value: "--option=" would take the next argument for its value.
        if (given.empty()) continue;
        args.push_back(std::string(option.option) + "=" + given);
    }
}

constexpr std::string_view NOT_LINKED =
    "This folder is not linked to a project: run `tavrin setup`";

// The tools of a linked project's hosted records refuse, in their own words, to run where
// there is none (outside a repository, or in one that names no project their commands can use)
// or without a key to ask for them with.
void require_linked_project_and_key() {
    const invocation_context::SessionContext session = invocation_context::resolve_session();
    session.require_root();
    if (!cached_views::local_project_id(session.config())) throw ToolError(std::string(NOT_LINKED));
    if (session.api_key().value_or("").empty()) throw ToolError(std::string(NO_API_KEY));
}

// ---- the cached context and the memory domain, read in process ---------------------------------

Answer get_context(const Map&, const fs::path&) {
    const auto session = invocation_context::resolve_session();
    return json_answer(
        Map{{"mode", invocation_context::session_mode_name(session.mode())},
            {"repo_root", session.repo_root() ? Value(session.repo_root()->string()) : Value()},
            {"repo_key", session.repo_key() ? Value(*session.repo_key()) : Value()},
            {"project_id", session.project_id()},
            {"linked", session.linked()},
            {"api_url", session.api_url()}});
}

Answer get_state(const Map& arguments, const fs::path&) {
    const fs::path root = invocation_context::require_repository_root();
    const std::string section = arguments.text_or("section", "");
    std::vector<std::string_view> names;
    for (std::string_view name : state_sections::ALL_STATE_SECTIONS)
        if (section.empty() || section == name) names.push_back(name);
    std::vector<context_cache::StateCategory> read =
        context_cache::read_state_categories(root, names);
    Map state;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (!read[index].cache_present)
            throw ToolError("No cached state. Run 'tavrin sync' to fetch it.");
        state.set(std::string(names[index]), std::move(read[index].value));
    }
    return json_answer(std::move(state));
}

Answer get_specs(const Map& arguments, const fs::path&) {
    const fs::path root = invocation_context::require_repository_root();
    const std::string domain = arguments.text_or("domain", "");
    if (domain.empty()) {
        List specs;
        for (const context_cache::SpecListing& spec : context_cache::list_cached_specs(root))
            specs.push_back(
                Map{{"domain", spec.domain},
                    {"updated_at", spec.updated_at ? Value(*spec.updated_at) : Value()}});
        return json_answer(Map{{"specs", std::move(specs)}});
    }
    const context_cache::CachedText spec = context_cache::read_cached_spec(root, domain);
    if (!spec.content) throw ToolError("No cached spec for domain " + domain);
    return json_answer(Map{{"domain", domain}, {"content", *spec.content}});
}

// What `memory show` finds here in the caches: the personal memories merged with the
// repository's cached project memories. The service is never asked: a linked repository whose
// memories were never fetched says so.
Answer get_memories(const Map& arguments, const fs::path&) {
    const invocation_context::SessionContext session =
        invocation_context::resolve_session({.resolve_credential = false});
    const memory_reads::Read read = memory_reads::read({.repo_root = session.repo_root()},
                                                       personal_tree::load_personal_memories());
    // "personal": no cached project row was loaded.
    if (cached_views::local_project_id(session.config()) && read.source == "personal")
        throw ToolError("No cached memories. Run 'tavrin sync' to fetch them.");
    const List& items = read.memories;
    const std::string key = arguments.text_or("key", "");
    if (!key.empty())
        return json_answer(Map{{"memories", memories::resolve_key(items, key).memories}});
    memories::MemoryFilter filter;
    if (std::string search = arguments.text_or("search", ""); !search.empty())
        filter.search = std::move(search);
    if (std::string category = arguments.text_or("category", ""); !category.empty())
        filter.category = std::move(category);
    return json_answer(Map{{"memories", memories::filter_memories(items, filter)}});
}

// The impact contract `state impact --json` prints, over the files given or the staged ones.
Answer get_impact(const Map& arguments, const fs::path&) {
    const fs::path root = invocation_context::require_repository_root();
    std::vector<std::string> files;
    if (const Value& given = arguments["files"]; given.is_list() && !given.as_list().empty())
        for (const Value& file : given.as_list()) files.push_back(file.as_string());
    else
        files = state_cmd::changed_paths(root, /*staged=*/true);
    return json_answer(state_cmd::impact_contract(root, files));
}

Answer list_teams(const Map&, const fs::path&) {
    const auto session = invocation_context::resolve_session();
    if (session.api_key().value_or("").empty()) throw ToolError(std::string(NO_API_KEY));
    const std::optional<Value> teams = api_client::list_teams(session.usable_endpoint());
    if (!teams) throw ToolError("Could not list teams: the service refused or did not answer.");
    return json_answer(*teams);
}

// The network time of the sync tool: it ends by itself, and answers what it did, before the time
// limit of its process passes.
constexpr double SYNC_NETWORK_SECONDS = static_cast<double>(mcp_command::TIME_LIMIT.count()) - 5.0;

// What became of the pending attestation: null when there was none.
Value attestation_outcome(const commits::AttestationResult& filed) {
    if (!filed.found) return Value();
    if (filed.unusable || filed.unreadable) return "unreadable: " + filed.error.value_or("");
    if (filed.error) return "not filed: " + *filed.error;
    if (filed.waits_for_commit()) return "waiting for its commit";
    return "filed";
}

// Why the commit records were not uploaded; null when they were.
Value not_uploaded(const full_sync::RepositorySync& sync) {
    constexpr std::string_view STAY_LOCAL = "The commit records and the context cache stay local.";
    if (const auto& upload = sync.synced.upload)
        return upload->ok ? Value()
                          : Value(fmt::format("Upload failed: {}; the records stay pending for "
                                              "the next sync.",
                                              upload->error.value_or("")));
    if (sync.api.key.empty()) return fmt::format("{} {}", NO_API_KEY, STAY_LOCAL);
    if (sync.resolution && !sync.resolution->ok())
        return fmt::format("No project linked: {} {}", sync.resolution->reason.value_or(""),
                           STAY_LOCAL);
    return fmt::format("No project linked. {}", STAY_LOCAL);
}

// What `tavrin sync` runs: the two flags and, for a failed refresh, its stage and error type;
// what became of the pending attestation; why nothing was uploaded. An error when something
// the hand sync fails for failed: the filing, the upload or the refresh. The platform skills
// install (minutes of npx) is left to an interactive sync, as at session start: a tool call has
// a time bound.
Answer sync(const Map&, const fs::path&) {
    const invocation_context::SessionContext session = invocation_context::resolve_session();
    session.require_root();
    const api_client::NetworkBudget budget(SYNC_NETWORK_SECONDS);
    const full_sync::RepositorySync result =
        full_sync::sync_repository(full_sync::Road::MCP_TOOL, session);
    if (result.unusable_url) throw ToolError(result.unusable_url->what());
    Map answer = result.synced.answer();
    const bool upload_failed = result.synced.upload && !result.synced.upload->ok;
    const bool failed = !answer["stage"].is_null() || result.filed.error || upload_failed;
    answer.set("attestation", attestation_outcome(result.filed));
    answer.set("not_uploaded", not_uploaded(result));
    Answer reply = json_answer(std::move(answer));
    reply.is_error = failed;
    return reply;
}

// ---- the tools that run their command ------------------------------------------------------

// The rules of `data` (a rules listing) that apply at `phase`, by the rule the hooks use.
Value rules_at_phase(const Value& data, const std::string& phase) {
    if (!data["rules"].is_list()) return data;
    const List& rules = data["rules"].as_list();
    List views;
    for (std::size_t index = 0; index < rules.size(); ++index)
        views.push_back(Map{{"applies_at", rules[index]["appliesAt"]},
                            {"index", static_cast<std::int64_t>(index)}});
    List kept;
    for (const Value& view : phases::filter_by_phase(views, Value(phase)))
        kept.push_back(rules[static_cast<std::size_t>(view["index"].as_int())]);
    Map shaped = data.as_map();
    shaped.set("rules", std::move(kept));
    return shaped;
}

constexpr std::array<OptionOf, 1> RULES_OPTIONS{{{"scope", "--scope"}}};

Answer get_rules(const Map& arguments, const fs::path& program) {
    std::vector<std::string> args{"rules", "show", "--json"};
    add_options(args, arguments, RULES_OPTIONS);
    const std::string phase = arguments.text_or("phase", "");
    mcp_command::Shape at_phase;
    if (!phase.empty())
        at_phase = [phase](const Value& data) { return rules_at_phase(data, phase); };
    return run(program, {.args = std::move(args),
                         .printed = Printed::contract,
                         .options = RULES_OPTIONS,
                         .shape = std::move(at_phase)});
}

// A constraint found broken is what the check answers, not a failure of the call.
Answer check_rules(const Map&, const fs::path& program) {
    return run(program, {.args = {"rules", "check"},
                         .printed = Printed::text,
                         .answers_on_failure = rules_cmd::reports_broken_constraint});
}

constexpr std::array<OptionOf, 1> LOOKUP_OPTIONS{{{"file_path", "--file"}}};

// `state context`: the elements with their facts and the rules of one file.
Answer lookup_file(const Map& arguments, const fs::path& program) {
    std::vector<std::string> args{"state", "context"};
    add_options(args, arguments, LOOKUP_OPTIONS);
    return run(program,
               {.args = std::move(args), .printed = Printed::text, .options = LOOKUP_OPTIONS});
}

constexpr std::array<OptionOf, 4> SAVE_MEMORY_OPTIONS{{{"name", "--name"},
                                                       {"category", "--category"},
                                                       {"description", "--description"},
                                                       {"scope", "--scope"}}};

Answer save_memory(const Map& arguments, const fs::path& program) {
    std::vector<std::string> args{"memory", "add", "--json",
                                  "--source-tool=" + std::string(memories::MCP_SOURCE_TOOL)};
    add_options(args, arguments, SAVE_MEMORY_OPTIONS);
    if (const Value& tags = arguments["tags"]; tags.is_list())
        for (const Value& tag : tags.as_list()) args.push_back("--tag=" + tag.as_string());
    args.insert(args.end(), {"--", arguments.text_or("content", "")});
    Answer answer = run(
        program,
        {.args = std::move(args), .printed = Printed::contract, .options = SAVE_MEMORY_OPTIONS});
    // The tool overwrites nothing, so the command line's remedy would only mislead the agent.
    if (answer.is_error && answer.text.ends_with(personal_tree::OVERWRITE_REMEDY))
        answer.text.resize(answer.text.size() - personal_tree::OVERWRITE_REMEDY.size());
    return answer;
}

Answer get_skills(const Map& arguments, const fs::path& program) {
    std::vector<std::string> args{"skills", "show", "--json"};
    if (std::string slug = arguments.text_or("slug", ""); !slug.empty())
        args.insert(args.end(), {"--", std::move(slug)});
    return run(program, {.args = std::move(args), .printed = Printed::contract});
}

constexpr std::array<OptionOf, 2> CHANGES_OPTIONS{{{"limit", "--limit"}, {"since", "--since"}}};

// The span is checked here, in the tool's words: the command would refuse it as a usage error.
void check_since(const Map& arguments) {
    const Value& since = arguments["since"];
    if (!since.is_string() || since.as_string().empty() || duration::is_duration_string(since))
        return;
    throw ToolError(fmt::format(
        "argument 'since' must be a span back from now, a whole number and one of s, m, h, d, w "
        "(such as 7d or 24h), not {}",
        json::dump(since)));
}

Answer get_changes(const Map& arguments, const fs::path& program) {
    check_since(arguments);
    require_linked_project_and_key();
    std::vector<std::string> args{"log", "--json"};
    add_options(args, arguments, CHANGES_OPTIONS);
    return run(program,
               {.args = std::move(args), .printed = Printed::answer, .options = CHANGES_OPTIONS});
}

constexpr std::array<OptionOf, 2> FINDINGS_OPTIONS{
    {{"severity", "--severity"}, {"category", "--category"}}};

Answer get_findings(const Map& arguments, const fs::path& program) {
    require_linked_project_and_key();
    std::vector<std::string> args{"findings", "list", "--json"};
    add_options(args, arguments, FINDINGS_OPTIONS);
    return run(program,
               {.args = std::move(args), .printed = Printed::answer, .options = FINDINGS_OPTIONS});
}

// The pending attestation of what is staged now, written and checked by `tavrin attest`; the
// diff hash is taken here, as the command's own check takes it.
constexpr std::array<OptionOf, 6> ATTEST_OPTIONS{{{"summary", "--summary"},
                                                  {"model", "--model"},
                                                  {"task_type", "--task-type"},
                                                  {"provenance", "--provenance"},
                                                  {"rules", "--rules"},
                                                  {"changes", "--arch-changes"}}};

Answer attest(const Map& arguments, const fs::path& program) {
    std::vector<std::string> args{"attest",
                                  "--staged-diff-hash=" + git_identity::get_staged_diff_hash()};
    add_options(args, arguments, ATTEST_OPTIONS);
    return run(program,
               {.args = std::move(args), .printed = Printed::text, .options = ATTEST_OPTIONS});
}

// What a time-out leaves of a tool that only reads.
constexpr std::string_view NOTHING_READ =
    "the service did not answer within {} s; nothing was read";

using enum Runs;
constexpr std::array<ServedTool, 15> TOOLS{{
    {"get_context", get_context, in_process, "", ""},
    {"get_rules", get_rules, command, NOTHING_READ, "Pass `phase` or `scope` to read fewer."},
    {"check_rules", check_rules, command, "did not finish within {} s; nothing was checked", ""},
    {"get_state", get_state, in_process, "", "Pass `section` to read one section."},
    {"lookup_file", lookup_file, command, "did not finish within {} s", ""},
    {"get_impact", get_impact, in_process, "", "Pass fewer `files` to read less."},
    {"get_memories", get_memories, in_process, "",
     "Pass `key` to read one memory, or `search` or `category` to read fewer."},
    {"save_memory", save_memory, command,
     "the service did not answer within {} s, so whether it kept the memory is not known: "
     "after the next sync, get_memories shows it if it did",
     ""},
    {"get_skills", get_skills, command, NOTHING_READ, "Pass `slug` to read one skill."},
    {"get_specs", get_specs, in_process, "", "Pass `domain` to read one spec."},
    {"get_changes", get_changes, command, NOTHING_READ,
     "Pass a smaller `limit`, or `since`, to read fewer."},
    {"get_findings", get_findings, command, NOTHING_READ,
     "Pass `severity` or `category` to read fewer."},
    {"list_teams", list_teams, own_process, NOTHING_READ, ""},
    {"attest", attest, command,
     "did not finish within {} s, so whether the pending attestation was written is not known", ""},
    {"sync", sync, own_process,
     "the service did not answer within {} s and the sync was stopped: what it filed and "
     "uploaded stays so, and the rest waits for the next sync",
     ""},
}};

}  // namespace

const ServedTool* served(std::string_view name) {
    for (const ServedTool& tool : TOOLS)
        if (tool.name == name) return &tool;
    return nullptr;
}

}  // namespace tavrin::mcp_handlers
