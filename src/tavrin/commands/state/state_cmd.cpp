// The `state` group and the declarations of its commands, with the help texts people and the
// hooks' authors read.

#include "tavrin/commands/state/state_cmd.hpp"

#include <CLI/CLI.hpp>
#include <memory>

#include "tavrin/commands/common/group_help.hpp"

namespace tavrin::state_cmd {
namespace {

// Builds the command-line shape of the `state` group and leaves the work to handlers defined
// elsewhere in this namespace. register_group is the way in: it adds the group to the root and
// calls one declare function per command. Each of those binds its flags to a heap-held options
// value and leaves a callback that passes that value to the handler. Registration runs no command;
// parsing fills the values first and the callback reads them afterwards. The footers are fixed
// help text that nothing checks against the flags, so the two have to be changed together.
constexpr const char* GROUP_FOOTER = R"(Examples:
    tavrin state show                               # List top-level keys
    tavrin state show -c architecture               # Architecture summary
    tavrin state show -c architecture -v            # Full details + evidence
    tavrin state show -e architecture.api-server    # Drill into a single entry
    tavrin state show --system                      # Cross-project system context
    tavrin state impact                             # Impact of uncommitted changes
    tavrin state impact --file plan.md              # Impact of a plan file
    tavrin state impact --live                      # Live file watcher
    tavrin state lookup -f <path>                   # File → elements (for hooks)
    tavrin state context -f <path>                  # File → elements + facts + rules
)";

constexpr const char* LOOKUP_FOOTER =
    R"(Brief format (default) outputs one dot-path per line — ideal for
PostToolUse hooks that need machine-readable output.
Full format shows element names, methods, and roles.

Hook example (Claude Code PostToolUse for Write/Edit):
  tavrin state lookup -f "$FILE_PATH"
)";

constexpr const char* CONTEXT_FOOTER =
    R"(Displays elements, applicable rules, and facts from the architecture
state. Designed for PreToolUse hooks that want to provide context
before an agent edits a file.

Hook example (Claude Code PreToolUse for Write/Edit):
  tavrin state context -f "$FILE_PATH"
)";

// Each mode listed here is resolved in impact(), which also refuses the combinations that make no
// sense. A new mode needs a flag in declare_impact, a branch there and a line here.
constexpr const char* IMPACT_FOOTER = R"(Modes:
  tavrin state impact                  Uncommitted changes (default)
  tavrin state impact --staged         Staged changes only
  tavrin state impact --file plan.md   Analyze a specific plan file
  tavrin state impact --plan           Analyze latest ~/.claude/plans/ file
  tavrin state impact --live           Live file watcher
  tavrin state impact --live --diff    Live watcher, seeded with uncommitted
  tavrin state impact --live -v        Live watcher with element facts

Maps changed files to architecture elements and rules using the
tavrinmap cache. Requires 'tavrin sync' to have been run.
)";

constexpr const char* SHOW_FOOTER = R"(With no flags, lists top-level keys and entry counts.
Use -c to show a category summary (slugs, types, descriptions).
Use -e for dot-notation navigation (e.g. -e architecture lists keys,
-e architecture.api-server drills into a single entry).
Add -v to show full details including facts, relationships, and file evidence.
Use --system to show cross-project system context.
)";

void declare_show(CLI::App& group) {
    // The parser keeps references to these fields and writes to them long after this function has
    // returned, so the options cannot be a plain local variable.
    auto options = std::make_shared<ShowOptions>();
    CLI::App* command = group.add_subcommand("show", "Display project state from the local cache.");
    command->footer(SHOW_FOOTER);
    // Category and entry are optional strings, so the handler can tell a flag that was not given
    // from one given with an empty value.
    command->add_option("-c,--category", options->category,
                        "Show a specific top-level category (e.g. architecture, tech_stack)");
    command->add_option("-e,--entry", options->entry,
                        "Dot-notation path into the state tree (e.g. architecture.api-server)");
    command->add_flag("-v,--verbose", options->verbose,
                      "Show full details (facts, relationships, evidence)");
    command->add_flag("-s,--system", options->system, "Show cross-project system context");
    command->add_flag("--json", options->as_json,
                      "Emit the versioned state-category contract for -c (for tooling).");
    // Capturing the shared pointer by value makes the callback a co-owner, which keeps the bound
    // fields alive as long as the command itself. Capturing by reference would leave both the
    // callback and the option bindings dangling.
    command->callback([options] { show(*options); });
}

constexpr const char* DIFF_FOOTER = R"(Examples:
    tavrin state diff                          # HEAD~1 vs HEAD
    tavrin state diff --from main --to HEAD    # branch comparison
    tavrin state diff --format json            # JSON output
)";

void declare_diff(CLI::App& group) {
    auto options = std::make_shared<DiffOptions>();
    CLI::App* command =
        group.add_subcommand("diff", "Show diff between two .tavrinstate versions.");
    command->footer(DIFF_FOOTER);
    command->add_option("--from", options->from_ref, "Git ref for the old state (default: HEAD~1)");
    command->add_option("--to", options->to_ref, "Git ref for the new state (default: HEAD)");
    // The membership check rejects other words while parsing, so diff() can treat whatever is not
    // "json" as YAML. capture_default_str copies the field's present value into the help, so the
    // default shown comes from DiffOptions and is not written twice.
    command->add_option("--format", options->format, "Output format")
        ->check(CLI::IsMember({"yaml", "json"}))
        ->capture_default_str();
    command->callback([options] { diff(*options); });
}

constexpr const char* BOOTSTRAP_FOOTER =
    R"(An agent explores your codebase via tool calls proxied over WebSocket.
No local LLM key needed — you see every file accessed in real time.

Connect your GitHub repository to the project on tavrin to have the state
generated automatically on every merged pull request.

Examples:
    tavrin state bootstrap              # First-time state generation
    tavrin state bootstrap --refresh    # Re-analyze to update existing state
)";

void declare_bootstrap(CLI::App& group) {
    // A single flag needs no struct, but the bool still lives on the heap for the same reason as
    // the option structs: the parser writes through the reference after this function ends.
    auto refresh = std::make_shared<bool>(false);
    CLI::App* command = group.add_subcommand(
        "bootstrap", "Generate project state by analyzing the local codebase.");
    command->footer(BOOTSTRAP_FOOTER);
    command->add_flag("--refresh", *refresh,
                      "Re-run bootstrap on existing state to update/enrich.");
    command->callback([refresh] { bootstrap(*refresh); });
}

void declare_lookup(CLI::App& group) {
    auto options = std::make_shared<LookupOptions>();
    CLI::App* command =
        group.add_subcommand("lookup", "Look up which architecture elements a file belongs to.");
    command->footer(LOOKUP_FOOTER);
    // Being required, a missing path is a parse error and the handler is not called, so lookup()
    // does not have to tell an absent path from a given one.
    command->add_option("-f,--file", options->filepath, "File path to look up.")->required();
    command->add_option("--format", options->format, "Output format.")
        ->check(CLI::IsMember({"brief", "full"}))
        ->capture_default_str();
    command->callback([options] { lookup(*options); });
}

void declare_context(CLI::App& group) {
    // The bare string plays the part of an options struct: the flag writes into it and the
    // callback shares its ownership.
    auto filepath = std::make_shared<std::string>();
    CLI::App* command =
        group.add_subcommand("context", "Show full architecture context for a file.");
    command->footer(CONTEXT_FOOTER);
    command->add_option("-f,--file", *filepath, "File path to look up.")->required();
    command->callback([filepath] { context(*filepath); });
}

void declare_impact(CLI::App& group) {
    auto options = std::make_shared<ImpactOptions>();
    CLI::App* command =
        group.add_subcommand("impact", "Show how changes affect project architecture.");
    command->footer(IMPACT_FOOTER);
    // Here -f names a plan to analyse, while in `lookup` and `context` it names a source file. The
    // path must exist at parse time, relative to the current directory, but a directory passes
    // this check too; whether it can be read as text is settled later in read_plan.
    command
        ->add_option("-f,--file", options->plan_file,
                     "Analyze a plan/spec file instead of uncommitted changes.")
        ->check(CLI::ExistingPath);
    command->add_flag("--plan", options->plan, "Analyze the latest plan from ~/.claude/plans/.");
    command->add_flag(
        "--staged", options->staged,
        "Analyze only staged changes (git diff --staged) instead of the full working tree.");
    command->add_flag("--live", options->live, "Live file watcher mode (updates as files change).");
    command->add_flag("--diff", options->seed_diff,
                      "Pre-load uncommitted changes (use with --live).");
    command->add_flag("--brief", options->brief, "Hide element facts (show only element names).");
    command->add_flag("-v,--verbose", options->verbose,
                      "Show relevant facts per element (also works with --live).");
    // The empty group name keeps this option out of the help while it still parses. Its default of
    // 500 comes from ImpactOptions, and only the live watcher is given the value.
    command
        ->add_option("--debounce", options->debounce,
                     "Debounce interval in milliseconds for --live mode.")
        ->group("");
    command->add_flag("--json", options->as_json,
                      "Emit the versioned working-tree impact contract (for tooling).");
    // No exclusions are declared on the flags above. impact() checks the combinations itself, so
    // that each refusal can carry its own message.
    command->callback([options] { impact(*options); });
}

}  // namespace
}  // namespace tavrin::state_cmd

namespace tavrin::state_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("state", "Navigate project state.");
    group->footer(state_cmd::GROUP_FOOTER);
    // Zero is allowed so that a bare `tavrin state` parses instead of failing for want of a
    // command, which the next line relies on. The maximum of one keeps a single call from running
    // two commands of the group.
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
    // The declare functions sit in the unnamed namespace above, and the qualified name still finds
    // them from this reopened namespace. The help lists the commands in the order they are added
    // here.
    state_cmd::declare_show(*group);
    state_cmd::declare_lookup(*group);
    state_cmd::declare_context(*group);
    state_cmd::declare_impact(*group);
    state_cmd::declare_diff(*group);
    state_cmd::declare_bootstrap(*group);
}

}  // namespace tavrin::state_cmd
