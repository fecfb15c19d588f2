// The `memory` group and the declarations of its commands. A bare `tavrin memory` runs `show`
// with every default, so an agent that types the group alone gets the index.

#include "tavrin/commands/memory/memory_cmd.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/core/context_target.hpp"
#include "tavrin/services/memories.hpp"

namespace tavrin::memory_cmd {
namespace {

constexpr const char* GROUP_DESCRIPTION = "View and manage Tavrin memories.";

// The JSON shape in the `--json` example is written out again in the help of that option in
// declare_show; the two have to change together.
constexpr const char* GROUP_FOOTER =
    R"(Memories are durable, non-obvious facts shared across agents. Personal
memory stays local; team, system, and project memory is hosted in Tavrin.
Check what's known before you start; save what's worth keeping.

Examples:
    tavrin memory show                      # Compact index + available filters
    tavrin memory show rfc-7807-errors      # One memory in full, by key
    tavrin memory show -q "error bodies"    # Search name/description/content
    tavrin memory show -t auth              # Only memories tagged 'auth'
    tavrin memory show --json               # {"v": 1, "data": {"memories": [...], "facets": {...}}}
    tavrin memory add "All APIs return RFC-7807 error bodies" -n "RFC-7807 errors"
)";

constexpr const char* SHOW_FOOTER =
    R"(Pass a KEY to read a single memory in full (forgiving: exact key, else a
prefix/substring match). Use -q to search by topic when you don't know the
key. Reads are cache-first, so they work offline after a `tavrin sync`.
)";

constexpr const char* ADD_FOOTER =
    R"(CONTENT is the fact itself. Save: conventions, gotchas, decisions and why,
cross-repo/cross-team rules. Skip: the current task/TODOs, anything obvious
from the code, secrets or customer data.

Provenance (which tool, which agent) is recorded automatically.

Example:
    tavrin memory add "Auth tokens refresh at the edge, not the server" -n "Token refresh"
)";

// Copies a list of texts into owned strings for CLI::IsMember. An element only has to be able to
// construct a std::string, so lists of string views work too.
std::vector<std::string> texts(auto choices) { return {choices.begin(), choices.end()}; }

// Builds the help text from the same list that `add` checks its category against, so a new
// category shows up in both. The comma goes before every item but the first, as in "a, b".
std::string joined_categories() {
    std::string joined;
    for (std::string_view category : memories::VALID_MEMORY_CATEGORIES) {
        if (!joined.empty()) joined += ", ";
        joined += category;
    }
    return joined;
}

// The parser keeps a reference to `scope` and writes to it during parsing, so the string must
// outlive this call; callers pass a member of an options object that their callback keeps alive.
// The default shown in the help is the value `scope` holds at this moment.
void add_scope_option(CLI::App& command, std::string& scope, const std::string& help = {}) {
    command.add_option("--scope", scope, help)
        ->check(CLI::IsMember(texts(context_target::SCOPES)))
        ->capture_default_str();
}

// Parsing happens long after this function has returned. The callback's copy of `args` keeps the
// options alive until then, and the parser fills that same object before the callback reads it.
void declare_show(CLI::App& group, const std::shared_ptr<ShowOptions>& args) {
    CLI::App* command = group.add_subcommand(
        "show", "Show memories — a compact index, one memory by KEY, or a search.");
    command->footer(SHOW_FOOTER);
    // Not required, so `show` can also run without a key.
    command->add_option("KEY", args->key);
    command->add_option("-q,--search", args->search,
                        "Substring search over name, description and content");
    // Unlike in `add`, the value is not checked against the list here; an unknown category reaches
    // show() as typed.
    command->add_option("-c,--category", args->category,
                        "Filter by category (" + joined_categories() + ")");
    command->add_option("-s,--source", args->source_agent,
                        "Filter by the agent that recorded the memory");
    command
        ->add_option("-t,--tag", args->tag, "Filter to memories carrying this tag")
        // Given twice, the last one counts.
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    add_scope_option(*command, args->scope,
                     "Ownership scope. auto merges personal + resolved project memory.");
    // The parser does not tie the two ID options to the matching scope; they are passed on
    // whatever `--scope` says.
    command->add_option("--team-id", args->team_id, "Team ID when --scope team.");
    command->add_option("--system-id", args->system_id, "System ID when --scope system.");
    // Records the flag only. `scope` keeps its own value, and show() receives both.
    command->add_flag("--local", args->local, "Alias for --scope personal.");
    command->add_option("--status", args->status)
        ->check(CLI::IsMember({"active", "archived"}))
        ->capture_default_str();
    command->add_flag("--owned", args->owned,
                      "Project scope: show only project-owned memories, without inheritance.");
    command->add_flag("--json", args->as_json,
                      R"(Versioned JSON: {"v": 1, "data": {"memories": [...], "facets": {...}}}.)");
    command->callback([args] { show(*args); });
}

// `add` and its second name `save` are the one command: each name gets the same declaration.
void declare_add(CLI::App& group, const std::string& name) {
    // Made anew on each call, so `add` and `save` do not share option values.
    auto args = std::make_shared<AddOptions>();
    CLI::App* command =
        group.add_subcommand(name, "Add a single durable, non-obvious fact to shared memory.");
    command->footer(ADD_FOOTER);
    // Without CONTENT or `--name` parsing fails, and add() is not called.
    command->add_option("CONTENT", args->content)->required();
    command->add_option("-n,--name", args->name, "Short name for the memory")->required();
    // The default named in the help is typed by hand, not captured from the option, so it has to
    // be kept in step with the real one.
    command->add_option("-c,--category", args->category, "Memory category (default: project)")
        ->check(CLI::IsMember(texts(memories::VALID_MEMORY_CATEGORIES)));
    command->add_option("--description", args->description,
                        "Optional one-line summary shown in the memory index");
    // An option bound to a list would otherwise go on taking the words after it, and `-t auth
    // "some fact"` would swallow CONTENT as a second tag. This way each `-t` takes one value, and
    // `-t a -t b` gives two tags.
    command->add_option("-t,--tag", args->tags, "Freeform tag (repeatable)")
        ->allow_extra_args(false);
    command->add_option("--key", args->key, "Stable key (derived from name if omitted)");
    command->add_flag("--local", args->local,
                      "Force a write to your personal (local) context, even if signed in.");
    add_scope_option(*command, args->scope,
                     "Ownership scope. auto uses project when connected, personal otherwise.");
    command->add_option("--team-id", args->team_id, "Team ID when --scope team.");
    command->add_option("--system-id", args->system_id, "System ID when --scope system.");
    command->add_flag("--force", args->force, "Update an existing owned memory with the same key.");
    // Hidden: set only by the MCP server, whose save tool runs this command.
    command->add_option("--source-tool", args->source_tool)
        ->check(
            CLI::IsMember(texts(std::array{memories::CLI_SOURCE_TOOL, memories::MCP_SOURCE_TOOL})))
        ->group("");
    command->add_flag(
        "--json", args->as_json,
        R"(Versioned JSON: {"v": 1, "data": {"primitive": "memory", "operation": "...", "item": {...}}}.)");
    command->callback([args] { add(*args); });
}

// One declaration serves both directions: `archived` picks the description, the operation word in
// the JSON help and the argument of change_archive_state.
void declare_archive_state(CLI::App& group, const std::string& name, bool archived) {
    auto args = std::make_shared<ArchiveOptions>();
    CLI::App* command = group.add_subcommand(
        name, archived
                  ? "Archive a memory. Hosted scopes require owner/admin authority."
                  : "Restore an archived memory. Hosted scopes require owner/admin authority.");
    command->add_option("KEY", args->key)->required();
    add_scope_option(*command, args->scope);
    command->add_option("--team-id", args->team_id);
    command->add_option("--system-id", args->system_id);
    // The text is joined from pieces around the one word that varies: with `archived` true it
    // reads "operation": "archived", otherwise "restored". The first piece is made a std::string
    // because two string literals cannot be added.
    command->add_flag("--json", args->as_json,
                      std::string(R"(Versioned JSON: {"v": 1, "data": {"primitive": "memory", )") +
                          R"("operation": ")" + (archived ? "archived" : "restored") +
                          R"(", "item": {...}}}.)");
    // `archived` is captured by value, since the callback runs after this function has returned.
    command->callback([args, archived] { change_archive_state(*args, archived); });
}

}  // namespace
}  // namespace tavrin::memory_cmd

namespace tavrin::memory_cmd {

// The subcommand pointers are owned by `root`, so the callbacks may hold them as long as the
// command line exists.
void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("memory", memory_cmd::GROUP_DESCRIPTION);
    group->footer(memory_cmd::GROUP_FOOTER);
    // The lower bound of zero lets a bare `tavrin memory` through to the group's callback; the
    // upper bound keeps one command line from running two of the commands.
    group->require_subcommand(0, 1);
    auto show_args = std::make_shared<memory_cmd::ShowOptions>();
    memory_cmd::declare_show(*group, show_args);
    memory_cmd::declare_add(*group, "add");
    memory_cmd::declare_add(*group, "save");
    memory_cmd::declare_archive_state(*group, "archive", true);
    memory_cmd::declare_archive_state(*group, "restore", false);
    // Alone, the group is `show` with every default.
    group->callback([group] {
        // CLI11 runs the group's callback after a subcommand's as well, so without this check
        // `tavrin memory add` would also print the index. The options are fresh defaults, not the
        // object bound to the `show` subcommand.
        if (group->get_subcommands().empty()) memory_cmd::show(memory_cmd::ShowOptions{});
    });
}

}  // namespace tavrin::memory_cmd
