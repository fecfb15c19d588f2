#include "tavrin/host/mcp_handlers.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/model/phases.hpp"
#include "tavrin/model/state_sections.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/full_sync.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/services/memory_reads.hpp"
#include "tavrin/utils/duration.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_handlers {
namespace {

namespace fs = std::filesystem;
using mcp_command::Printed;

using mcp_command::OptionOf;

Answer json_answer(const Value& value) {
    return {json::dump(value, {.layout = json::Layout::indented}), false};
}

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
// there is none: outside a repository, or in one that names no project their commands can use.
void require_linked_project() {
    const invocation_context::SessionContext session =
        invocation_context::resolve_session({.resolve_credential = false});
    session.require_root();
    if (!cached_views::local_project_id(session.config())) throw ToolError(std::string(NOT_LINKED));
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
    Map state;
    for (std::string_view name : state_sections::ALL_STATE_SECTIONS) {
        if (!section.empty() && section != name) continue;
        const context_cache::StateCategory category =
            context_cache::read_state_category(root, name);
        if (!category.cache_present)
            throw ToolError("No cached state. Run 'tavrin sync' to fetch it.");
        state.set(std::string(name), category.value);
    }
    return json_answer(state);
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

// What `memory show` finds here: the personal memories merged with the repository's project
// memories.
Answer get_memories(const Map& arguments, const fs::path&) {
    const memory_reads::Read read =
        memory_reads::read(memory_reads::automatic(invocation_context::resolve_session()),
                           personal_tree::load_personal_memories());
    if (read.project_failure) throw ToolError(*read.project_failure);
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
    if (!session.api_key() || session.api_key()->empty())
        throw ToolError("No API key configured. Run 'tavrin auth login' or set TAVRIN_API_KEY.");
    const std::optional<Value> teams = api_client::list_teams(session.usable_endpoint());
    if (!teams) throw ToolError("Could not list teams: the service refused or did not answer.");
    return json_answer(*teams);
}

// What `tavrin sync` runs: the two flags and, for a failed refresh, its stage and error type.
// The platform skills install (minutes of npx) is left to an interactive sync, as at session
// start: a tool call has a time bound.
Answer sync(const Map&, const fs::path&) {
    const invocation_context::SessionContext session = invocation_context::resolve_session();
    session.require_root();
    const full_sync::RepositorySync result =
        full_sync::sync_repository(full_sync::Road::MCP_TOOL, session);
    if (result.unusable_url) throw ToolError(result.unusable_url->what());
    const Map answer = result.synced.answer();
    Answer reply = json_answer(answer);
    reply.is_error = !answer["stage"].is_null();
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
    if (phase.empty()) return mcp_command::run(program, args, Printed::contract, RULES_OPTIONS);
    return mcp_command::run(program, args, Printed::contract, RULES_OPTIONS,
                            [&](const Value& data) { return rules_at_phase(data, phase); });
}

Answer check_rules(const Map&, const fs::path& program) {
    return mcp_command::run(program, {"rules", "check"}, Printed::text);
}

constexpr std::array<OptionOf, 1> LOOKUP_OPTIONS{{{"file_path", "--file"}}};

// `state context`: the elements with their facts and the rules of one file.
Answer lookup_file(const Map& arguments, const fs::path& program) {
    std::vector<std::string> args{"state", "context"};
    add_options(args, arguments, LOOKUP_OPTIONS);
    return mcp_command::run(program, args, Printed::text, LOOKUP_OPTIONS);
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
    Answer answer = mcp_command::run(program, args, Printed::contract, SAVE_MEMORY_OPTIONS);
    // The tool overwrites nothing, so the command line's remedy would only mislead the agent.
    if (answer.is_error && answer.text.ends_with(personal_tree::OVERWRITE_REMEDY))
        answer.text.resize(answer.text.size() - personal_tree::OVERWRITE_REMEDY.size());
    return answer;
}

Answer get_skills(const Map& arguments, const fs::path& program) {
    std::vector<std::string> args{"skills", "show", "--json"};
    if (std::string slug = arguments.text_or("slug", ""); !slug.empty())
        args.insert(args.end(), {"--", std::move(slug)});
    return mcp_command::run(program, args, Printed::contract);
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
    require_linked_project();
    std::vector<std::string> args{"log", "--json"};
    add_options(args, arguments, CHANGES_OPTIONS);
    return mcp_command::run(program, args, Printed::answer, CHANGES_OPTIONS);
}

constexpr std::array<OptionOf, 2> FINDINGS_OPTIONS{
    {{"severity", "--severity"}, {"category", "--category"}}};

Answer get_findings(const Map& arguments, const fs::path& program) {
    require_linked_project();
    std::vector<std::string> args{"findings", "list", "--json"};
    add_options(args, arguments, FINDINGS_OPTIONS);
    return mcp_command::run(program, args, Printed::answer, FINDINGS_OPTIONS);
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
    return mcp_command::run(program, args, Printed::text, ATTEST_OPTIONS);
}

constexpr std::array<std::pair<std::string_view, Handler>, 15> HANDLERS{{
    {"get_context", get_context},
    {"get_rules", get_rules},
    {"check_rules", check_rules},
    {"get_state", get_state},
    {"lookup_file", lookup_file},
    {"get_impact", get_impact},
    {"get_memories", get_memories},
    {"save_memory", save_memory},
    {"get_skills", get_skills},
    {"get_specs", get_specs},
    {"get_changes", get_changes},
    {"get_findings", get_findings},
    {"list_teams", list_teams},
    {"attest", attest},
    {"sync", sync},
}};

}  // namespace

Handler handler_of(std::string_view name) {
    for (const auto& [tool, handler] : HANDLERS)
        if (tool == name) return handler;
    return nullptr;
}

}  // namespace tavrin::mcp_handlers
