#include "tavrin/host/mcp_handlers.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/commands/skills/skills_cmd.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/host/mcp_arguments.hpp"
#include "tavrin/model/phases.hpp"
#include "tavrin/model/state_sections.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/full_sync.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/services/memory_reads.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/duration.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::mcp_handlers {
namespace {

namespace fs = std::filesystem;
using mcp_answer_fit::Narrowing;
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

// The session here, found as a command finds it, without the git call of the repository key.
invocation_context::SessionContext session_here() {
    return invocation_context::resolve_session(invocation_context::InvocationOptions{});
}

bool links_a_project(const invocation_context::SessionContext& session) {
    return session.in_repo() && cached_views::local_project_id(session.config());
}

// The tools of a linked project's hosted records refuse, in their own words, to run where
// there is none (outside a repository, or in one that names no project their commands can use)
// or without a key to ask for them with.
void require_linked_project_and_key() {
    const invocation_context::SessionContext session = session_here();
    session.require_root();
    if (!links_a_project(session)) throw ToolError(std::string(NOT_LINKED));
    if (!session.api_key()) throw ToolError(std::string(NO_API_KEY));
}

// ---- whether a call waits on the service ---------------------------------------------------

bool reaches_linked_project(const Map&) {
    const invocation_context::SessionContext session = session_here();
    return links_a_project(session) && session.api_key();
}

bool has_key(const Map&) { return session_here().api_key().has_value(); }

// Whether `scope` means a hosted scope here; a scope refused here is answered here.
bool hosted(std::string_view scope) {
    try {
        return context_target::decide_in_working_directory(scope).hosted();
    } catch (const std::exception&) {
        return false;
    }
}

// The rules of "auto" are the cached ones, merged with the personal ones.
bool rules_need_service(const Map& arguments) {
    const std::string scope = arguments.text_or("scope", "auto");
    return scope != "auto" && hosted(scope);
}

bool memory_needs_service(const Map& arguments) {
    return hosted(arguments.text_or("scope", "auto"));
}

// The skills command fetches a linked project's skills only when the cache holds none.
bool skills_need_service(const Map&) {
    const invocation_context::SessionContext session = session_here();
    if (!session.linked() || !session.api_key() || !session.in_repo()) return false;
    return !skills_cmd::read_skills_from_cache(paths::platform_dir(*session.repo_root()));
}

// A hosted scope that a missing key alone keeps out is refused in the one wording of a missing
// key; the scope decision words every other refusal.
void require_key_for(std::string_view scope) {
    if (scope != "team" && scope != "project") return;
    const invocation_context::SessionContext session = session_here();
    if (!session.api_key() && (scope == "team" || session.linked()))
        throw ToolError(std::string(NO_API_KEY));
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
        context_cache::read_state_categories(repository_files::RepositoryFiles(root), names);
    Map state;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (!read[index].cache_present)
            throw ToolError("No cached state. Run 'tavrin sync' to fetch it.");
        state.set(std::string(names[index]), std::move(read[index].value));
    }
    return json_answer(std::move(state));
}

Answer get_specs(const Map& arguments, const fs::path&) {
    const repository_files::RepositoryFiles files(invocation_context::require_repository_root());
    const std::string domain = arguments.text_or("domain", "");
    if (domain.empty()) {
        List specs;
        for (const context_cache::SpecListing& spec : context_cache::list_cached_specs(files))
            specs.push_back(
                Map{{"domain", spec.domain},
                    {"updated_at", spec.updated_at ? Value(*spec.updated_at) : Value()}});
        return json_answer(Map{{"specs", std::move(specs)}});
    }
    const context_cache::CachedText spec = context_cache::read_cached_spec(files, domain);
    if (!spec.content) throw ToolError("No cached spec for domain " + mcp_arguments::shown(domain));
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

// Why the teams could not be listed, when the request did not reach an answer: no answer in
// time, or no connection.
std::string unreached(const std::runtime_error& failed, std::string_view url) {
    try {
        std::rethrow_if_nested(failed);
    } catch (const api_client::TransportError& cause) {
        if (cause.kind == api_client::TransportError::Kind::timeout)
            return "Could not list teams: the service did not answer in time.";
        if (cause.kind == api_client::TransportError::Kind::connection)
            return fmt::format("Could not list teams: no connection to {} ({}).", url,
                               cause.what());
    } catch (...) {
    }
    return fmt::format("Could not list teams: {}", failed.what());
}

// The teams the key belongs to. A refusal says which it was, in the service's curated words (a
// key refused: sign in again; the service failing), and so does a request that got no answer.
Answer list_teams(const Map&, const fs::path&) {
    const auto session = session_here();
    if (!session.api_key()) throw ToolError(std::string(NO_API_KEY));
    const api_client::Endpoint endpoint = session.usable_endpoint();
    Value answer;
    try {
        answer = api_client::get_json(endpoint.url + "/api/agent/teams", endpoint.key);
    } catch (const api_client::AgentApiError& refused) {
        throw ToolError(fmt::format("Could not list teams: {}", refused.what()));
    } catch (const std::runtime_error& failed) {
        throw ToolError(unreached(failed, endpoint.url));
    }
    if (!answer.is_map()) throw ToolError("Could not list teams: the service answered no object.");
    const Value* teams = answer.as_map().find("teams");
    return json_answer(teams != nullptr ? *teams : Value(List{}));
}

// What the sync tool leaves of its call's time for what it does after the network: it ends by
// itself, and answers what it did, before the time of its call passes.
constexpr std::chrono::seconds SYNC_AFTER_NETWORK{5};
// The least network time a sync gets, however late it starts.
constexpr std::chrono::seconds SYNC_NETWORK_LEAST{1};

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
    const std::chrono::duration<double> network = std::max<std::chrono::duration<double>>(
        mcp_command::time_left() - SYNC_AFTER_NETWORK, SYNC_NETWORK_LEAST);
    const api_client::NetworkBudget budget(network.count());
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
    require_key_for(arguments.text_or("scope", "auto"));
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

// What save_memory answers of what it saved: the memory's record with the size of its content
// in place of the content, which the agent already holds.
Value saved_not_echoed(const Value& data) {
    const Value& item = data["item"];
    if (!data.is_map() || !item.is_map() || !item["content"].is_string()) return data;
    Map record = item.as_map();
    const auto size = static_cast<std::int64_t>(record["content"].as_string().size());
    record.erase("content");
    record.set("contentBytes", size);
    Map shaped = data.as_map();
    shaped.set("item", std::move(record));
    return shaped;
}

Answer save_memory(const Map& arguments, const fs::path& program) {
    require_key_for(arguments.text_or("scope", "auto"));
    std::vector<std::string> args{"memory", "add", "--json",
                                  "--source-tool=" + std::string(memories::MCP_SOURCE_TOOL)};
    add_options(args, arguments, SAVE_MEMORY_OPTIONS);
    if (const Value& tags = arguments["tags"]; tags.is_list())
        for (const Value& tag : tags.as_list()) args.push_back("--tag=" + tag.as_string());
    args.insert(args.end(), {"--", arguments.text_or("content", "")});
    Answer answer = run(program, {.args = std::move(args),
                                  .printed = Printed::contract,
                                  .options = SAVE_MEMORY_OPTIONS,
                                  .shape = saved_not_echoed});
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

// The span is checked before the call waits, in the tool's words: the command would refuse it
// as a usage error.
std::optional<std::string> since_refusal(const Map& arguments) {
    const Value& since = arguments["since"];
    if (!since.is_string() || since.as_string().empty() || duration::is_duration_string(since))
        return std::nullopt;
    return fmt::format(
        "argument 'since' must be a span back from now, a whole number and one of s, m, h, d, w "
        "(such as 7d or 24h), not {}",
        mcp_arguments::shown_value(since));
}

Answer get_changes(const Map& arguments, const fs::path& program) {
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
// What a time-out leaves of a tool that reads the repository here.
constexpr std::string_view NOT_READ_IN_TIME = "did not finish within {} s; nothing was read";

constexpr std::array<Narrowing, 2> RULES_NARROWING{{
    {"phase", "Pass `phase` to read the rules of one phase."},
    {"scope", "Pass `scope` to read the rules of one scope."},
}};
constexpr std::array<Narrowing, 1> STATE_NARROWING{
    {{"section", "Pass `section` to read one section.", true}}};
constexpr std::array<Narrowing, 1> IMPACT_NARROWING{
    {{"files", "Pass `files` to read the impact of some files only."}}};
constexpr std::array<Narrowing, 3> MEMORIES_NARROWING{{
    {"key", "Pass `key` to read one memory.", true},
    {"search", "Pass `search` to read the memories that hold a text."},
    {"category", "Pass `category` to read the memories of one category."},
}};
constexpr std::array<Narrowing, 1> SKILLS_NARROWING{
    {{"slug", "Pass `slug` to read one skill.", true}}};
constexpr std::array<Narrowing, 1> SPECS_NARROWING{
    {{"domain", "Pass `domain` to read one spec.", true}}};
constexpr std::array<Narrowing, 2> CHANGES_NARROWING{{
    {"limit", "Pass `limit` to read fewer."},
    {"since", "Pass `since` to read the changes of a shorter span."},
}};
constexpr std::array<Narrowing, 2> FINDINGS_NARROWING{{
    {"severity", "Pass `severity` to read the findings of one severity."},
    {"category", "Pass `category` to read the findings of one category."},
}};

using enum Runs;
constexpr std::array<ServedTool, 15> TOOLS{{
    {.name = "get_context",
     .handler = get_context,
     .runs = in_process,
     .timed_out = NOT_READ_IN_TIME},
    {.name = "get_rules",
     .handler = get_rules,
     .runs = command,
     .timed_out = NOTHING_READ,
     .narrowed_by = RULES_NARROWING,
     .needs_service = rules_need_service},
    {.name = "check_rules",
     .handler = check_rules,
     .runs = command,
     .timed_out = "did not finish within {} s; nothing was checked"},
    {.name = "get_state",
     .handler = get_state,
     .runs = in_process,
     .timed_out = NOT_READ_IN_TIME,
     .narrowed_by = STATE_NARROWING},
    {.name = "lookup_file",
     .handler = lookup_file,
     .runs = command,
     .timed_out = "did not finish within {} s"},
    {.name = "get_impact",
     .handler = get_impact,
     .runs = in_process,
     .timed_out = NOT_READ_IN_TIME,
     .narrowed_by = IMPACT_NARROWING},
    {.name = "get_memories",
     .handler = get_memories,
     .runs = in_process,
     .timed_out = NOT_READ_IN_TIME,
     .narrowed_by = MEMORIES_NARROWING},
    {.name = "save_memory",
     .handler = save_memory,
     .runs = command,
     .timed_out = "the service did not answer within {} s, so whether it kept the memory is not "
                  "known: after the next sync, get_memories shows it if it did",
     .needs_service = memory_needs_service},
    {.name = "get_skills",
     .handler = get_skills,
     .runs = command,
     .timed_out = NOTHING_READ,
     .narrowed_by = SKILLS_NARROWING,
     .needs_service = skills_need_service},
    {.name = "get_specs",
     .handler = get_specs,
     .runs = in_process,
     .timed_out = NOT_READ_IN_TIME,
     .narrowed_by = SPECS_NARROWING},
    {.name = "get_changes",
     .handler = get_changes,
     .runs = command,
     .timed_out = NOTHING_READ,
     .narrowed_by = CHANGES_NARROWING,
     .needs_service = reaches_linked_project,
     .refusal = since_refusal},
    {.name = "get_findings",
     .handler = get_findings,
     .runs = command,
     .timed_out = NOTHING_READ,
     .narrowed_by = FINDINGS_NARROWING,
     .needs_service = reaches_linked_project},
    {.name = "list_teams",
     .handler = list_teams,
     .runs = own_process,
     .timed_out = NOTHING_READ,
     .needs_service = has_key},
    {.name = "attest",
     .handler = attest,
     .runs = command,
     .timed_out =
         "did not finish within {} s, so whether the pending attestation was written is not known"},
    {.name = "sync",
     .handler = sync,
     .runs = own_process,
     .timed_out = "the service did not answer within {} s and the sync was stopped: what it filed "
                  "and uploaded stays so, and the rest waits for the next sync",
     .needs_service = has_key},
}};

}  // namespace

const ServedTool* served(std::string_view name) {
    for (const ServedTool& tool : TOOLS)
        if (tool.name == name) return &tool;
    return nullptr;
}

}  // namespace tavrin::mcp_handlers
