// The `rules` group and the declarations of its four commands. `rules context` is the one the
// agents' hooks run and `rules check` the one agents run before they attest; `rules show` lists
// rules for people and the desktop app, and `rules add` writes one.

#include "tavrin/commands/rules/rules_cmd.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/settings/paths.hpp"

namespace tavrin::rules_cmd {
namespace {

// The footers are raw strings, so their line breaks and indentation reach the help text exactly as
// typed. Reindenting these lines with the code would change what users see.
constexpr const char* GROUP_FOOTER = R"(Examples:
    tavrin rules show                           # List rule categories with counts
    tavrin rules show local-first-architecture  # Full body of one rule
    tavrin rules show -c adr                    # Show only ADRs
    tavrin rules check                          # Evaluate constraints against staged changes
    tavrin rules add -n "No ORM" -d "Use raw SQL queries"
)";

constexpr const char* SHOW_FOOTER = R"(With no arguments, lists rule categories with counts.
Pass a rule id to show the full body of a single rule.
Use -c to filter to a single category.

Examples:
    tavrin rules show
    tavrin rules show local-first-architecture
    tavrin rules show -c adr
)";

// The destination described here is decided by the scope resolution behind `rules add`, and has to
// be kept in step with it by hand.
constexpr const char* ADD_FOOTER =
    R"(Signed into a project → the rule is created on the platform. Otherwise (or
with --local) it's written to your personal (local) context and picked up by
every agent in any workspace.
)";

constexpr const char* CHECK_FOOTER =
    R"(Constraints are deterministic and verified automatically. Principles, ADRs,
and checks require judgment, so they are surfaced as a reminder to attest —
a clean (or empty) constraint result does not cover them.
)";

// The cache's file name comes from the path resolver, the one place that spells it.
std::string context_footer() {
    // The raw string opens with a line break, so the file name ends the first line of the help and
    // "cache and responds" starts the second. As the text is joined at run time, this footer is a
    // function and not a constant like the others.
    return "The single command agent hooks call. Reads the offline " +
           std::string(paths::RULES_FILE) + R"(
cache and responds in the agent's native shape:

- Rules with `enforcement: ask|block` + `command_pattern` are evaluated
  against the tool command from stdin and rendered in the agent's native
  enforcement shape. Codex receives advisory context for unsupported asks.
- Otherwise, phase-relevant rules are injected as context (`--phase`).
  Derived gates carry process rules only; SessionStart carries only its
  explicitly scoped process rules plus the compact Tavrin context summary.
  Omitting `--phase` makes the invocation enforcement-only.

Fail-open: any error prints nothing and exits 0, so it can never block or
break the agent. `harness.enforcement: false` disables enforcement (injection
continues). NOTE: a rename to `rules process` is planned (better semantics
now that this evaluates, not just injects) but deferred to its own release
to keep installed-hook migration risk out of this change.
)";
}

void declare_show(CLI::App& group) {
    // CLI11 writes into these fields when it parses, which happens after this function has
    // returned. The callback holds a copy of the shared pointer, and that copy keeps the options
    // alive until then. A plain local variable would leave the bound references dangling.
    auto args = std::make_shared<ShowOptions>();
    CLI::App* show = group.add_subcommand("show", "Display project rules from the local cache.");
    show->footer(SHOW_FOOTER);
    // A name without dashes makes this a positional argument. It is not marked as required, so
    // `rules show` also runs without an id and then lists the categories.
    show->add_option("rule_id", args->rule_id);
    show->add_option("-c,--category", args->category,
                     "Filter to a specific category (principle, adr, check, constraint)");
    context_scope::add_scope_options(*show, *args, "Alias for --scope personal.");
    show->add_option("--status", args->status);
    show->add_flag("--json", args->as_json);
    // The callback runs only when this subcommand was parsed. The qualified name is needed because
    // the local variable `show` hides the function of the same name; `add` and `check` below are
    // called in the same way for the same reason.
    show->callback([args] { rules_cmd::show(*args); });
}

void declare_add(CLI::App& group) {
    auto args = std::make_shared<AddOptions>();
    CLI::App* add = group.add_subcommand("add", "Add a rule.");
    add->footer(ADD_FOOTER);
    // A type outside this list fails during parsing, before the callback runs, so nothing gets
    // written. The same holds for an unlisted enforcement value and for a missing name or
    // description.
    add->add_option("-t,--type", args->rule_type, "Rule type (default: check)")
        ->check(CLI::IsMember({"principle", "adr", "check", "constraint", "process"}));
    add->add_option("-n,--name", args->name, "Rule name")->required();
    add->add_option("-d,--description", args->description, "Rule description")->required();
    add->add_option("--rationale", args->rationale, "Why this rule exists");
    add->add_option("--status", args->status, "Rule status (default: active)");
    add->add_option("--command-pattern", args->command_pattern, "Process-rule command regex.");
    add->add_option("--enforcement", args->enforcement)
        ->check(CLI::IsMember({"inject", "ask", "block"}));
    // Each use of the option takes exactly one value, so two phases need the option twice, as in
    // `--applies-at session_start --applies-at pre_commit`. Otherwise this list option would go on
    // to take the plain words after it as further phases.
    add->add_option("--applies-at", args->applies_at, "Lifecycle phase where the rule applies.")
        ->allow_extra_args(false);
    add->add_flag("--force", args->force,
                  "Overwrite an existing personal rule with the same slug.");
    // This is the helper that `show` uses as well, but the help text for the local flag differs:
    // there it selects what is read, here it forces where the rule is written.
    context_scope::add_scope_options(
        *add, *args, "Force a write to your personal (local) context, even if signed in.");
    add->add_flag("--json", args->as_json);
    add->callback([args] { rules_cmd::add(*args); });
}

// There are no options to keep alive, so the callback captures nothing. A broken constraint leaves
// `check` as a thrown `errors::Exit`, which passes out through the parse call and has to be caught
// around it.
void declare_check(CLI::App& group) {
    CLI::App* check =
        group.add_subcommand("check", "Evaluate rules against staged changes (local, no network).");
    check->footer(CHECK_FOOTER);
    check->callback([] { rules_cmd::check(); });
}

void declare_context(CLI::App& group) {
    // Shared with the callback for the same reason as in `declare_show`: parsing fills these
    // fields after this function has returned.
    auto options = std::make_shared<ContextOptions>();
    CLI::App* command = group.add_subcommand(
        "context", "Evaluate the project's rules at a hook moment (read-only).");
    command->footer(context_footer());
    // Any text parses, the empty text of `--phase=` included: a usage error would read as
    // "block" to the agent whose hook runs this. Without the empty value allowed, `--agent=`
    // would also take the next option as its value.
    command
        ->add_option("--phase", options->phase,
                     "SDLC phase to inject rules for (e.g. session_start, pre_commit). Omit "
                     "for enforcement-only evaluation.")
        ->expected(0, 1);
    command->add_option("--event", options->event, "Agent hook event name for the payload.");
    command
        ->add_option("--agent", options->agent,
                     "Agent whose native payload shape to emit (claude-code, codex-cli, "
                     "gemini-cli, cursor).")
        ->expected(0, 1);
    command->add_flag("--user", options->user_level,
                      "Installed at user level: emit nothing when the repo carries its own "
                      "tavrin session-start row.");
    // No local variable is named `context` here, since the subcommand pointer is called `command`,
    // so the unqualified call finds the function.
    command->callback([options] { context(*options); });
}

}  // namespace
}  // namespace tavrin::rules_cmd

namespace tavrin::rules_cmd {

// The group belongs to `root`, which must outlive the pointer used here. The help lists the
// commands in the order of the declare calls below.
void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("rules", "View and manage project rules.");
    group->footer(rules_cmd::GROUP_FOOTER);
    // The minimum of zero lets a bare `tavrin rules` parse, which `print_when_bare` relies on to
    // show the help; a minimum of one would turn it into a usage error. The maximum of one stops
    // the group from matching a second command name, so the last word of `tavrin rules show check`
    // can reach `show` as a rule id.
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
    rules_cmd::declare_show(*group);
    rules_cmd::declare_add(*group);
    rules_cmd::declare_check(*group);
    rules_cmd::declare_context(*group);
}

}  // namespace tavrin::rules_cmd
