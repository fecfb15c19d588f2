/*
 * Runs the `setup` command group: the bare command, `hooks` and `ensure` are handled here, while
 * the wizard, the account steps, `mcp`, `doctor` and `remove` are handed to other modules.
 * register_group builds the command tree, and its callbacks run later, once the command line is
 * parsed. The promptless paths share one route: work out a target folder, read its configuration,
 * pick agents with infer_agents, then pass both to wire_agents. A MachineAgents object made per
 * command carries the machine lookup along that route. `setup hooks` goes through
 * install_guardrails instead and refuses to start without a usable configuration.
 */
#include "tavrin/commands/setup/setup_cmd.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/commands/mcp_cmd.hpp"
#include "tavrin/commands/setup/guardrails.hpp"
#include "tavrin/commands/setup/setup_wiring.hpp"
#include "tavrin/commands/setup/setup_wizard.hpp"
#include "tavrin/commands/workspace_cmd.hpp"
#include "tavrin/core/agent_descriptors.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/display/prompt.hpp"
#include "tavrin/hooks/agent_detection.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::setup_cmd {
namespace {

// The agent names setup accepts, sorted: "claude-code, codex, copilot, ...".
std::string sorted_agent_names() {
    std::vector<std::string> names;
    for (const agent_descriptors::AgentDescriptor* agent : agent_descriptors::setup_agents())
        names.emplace_back(agent->setup_name);
    // The descriptors come in an order of their own, so sorting gives the help text and the error
    // messages the same alphabetical list.
    std::sort(names.begin(), names.end());
    return fmt::format("{}", fmt::join(names, ", "));
}

using local_config::LocalConfig;

// Passes each stored name through the same resolver as `--agent` and drops those it does not
// recognise. A list holding nothing but unknown names therefore comes back empty, and infer_agents
// moves on to the machine. Order and repeats are kept.
std::vector<std::string> saved_agents(const LocalConfig& config) {
    std::vector<std::string> agents;
    for (const std::string& stored : config.agents())
        if (auto canonical = agent_detection::resolve_file_map_agent(stored))
            agents.push_back(*canonical);
    return agents;
}

// Sorting has to come first, since std::unique removes only neighbouring repeats: {codex,
// claude-code, codex} becomes {claude-code, codex}. The argument is taken by value, so the
// caller's list keeps its order.
std::vector<std::string> sorted_distinct(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The agents found on this machine, looked up at most once per command however many
// workspaces fall back on them.
class MachineAgents {
  public:
    // The returned reference points into this object, so it must not outlive it. If detection
    // throws, nothing is stored and the next call tries again.
    const std::vector<std::string>& get() {
        if (!agents_) agents_ = agent_detection::detect_agents_global();
        return *agents_;
    }

  private:
    // Unset means not looked up yet; an empty list means the lookup found nothing. Keeping the two
    // apart stops a machine without agents from being searched again for each folder.
    std::optional<std::vector<std::string>> agents_;
};

// The first source that names an agent: instruction files, the saved list of the target's
// configuration, the machine.
std::vector<std::string> infer_agents(const fs::path& target, const LocalConfig& config,
                                      MachineAgents& machine) {
    // The sources are not merged: one agent found through the target's files is enough for the
    // saved list and the machine to be ignored. The machine comes last, so its lookup does not run
    // at all when an earlier source answers.
    std::vector<std::string> agents = agent_detection::detect_agents(target);
    if (agents.empty()) agents = saved_agents(config);
    if (agents.empty()) agents = machine.get();
    return agents;
}

// Saves the wired agents when they differ (as a set) from the stored ones, or when the
// configuration was never stamped.
void record_agents(const fs::path& repo_root, const std::vector<std::string>& agents) {
    using local_config::Key;
    const std::vector<std::string> wanted = sorted_distinct(agents);
    // The comparison is made inside the callback, on the configuration handed to it, rather than
    // on a copy the caller read earlier.
    local_config::update_local_config(repo_root, [&](const LocalConfig& stored) {
        // Both sides are compared sorted and without repeats, so a stored [codex, claude-code,
        // codex] equals a wanted [claude-code, codex]. Empty updates leave the file's settings as
        // they are. When installed_at is missing, the list is sent even if it is equal, so that
        // the configuration still goes through a save.
        if (sorted_distinct(stored.agents()) == wanted && stored.contains(Key::installed_at))
            return local_config::Updates{};
        return local_config::Updates{{Key::agents, List(wanted.begin(), wanted.end())}};
    });
}

// Prints advice and raises nothing: non_interactive_setup returns normally after it, so finding no
// agent does not make a bare `setup` fail.
void print_no_agent_hints() {
    output::info("No coding agent detected in this workspace or on this machine.");
    output::console().print(
        "  [dim]Wire one up with[/dim] [bold]tavrin setup ensure --agent <a>[/bold]  "
        "[dim](options: " +
        sorted_agent_names() + ")[/dim]");
    output::console().print(
        "  [dim]Then authenticate with[/dim] [bold]tavrin auth login[/bold] [dim]and connect "
        "via[/dim] [bold]tavrin setup[/bold][dim].[/dim]");
}

// The repository is tested before the key, because outside one there is nothing to link and the
// key makes no difference. Inside one, the key decides whether signing in is still a step to
// mention.
void print_sign_in_hint(const invocation_context::SessionContext& context) {
    const std::string& api_key = context.endpoint().key;
    if (!context.in_repo())
        output::console().print(
            "  [dim]Run [bold]tavrin sync[/bold] inside a git repo to link it to a project.[/dim]");
    else if (!api_key.empty())
        output::console().print(
            "  [dim]API key found — run[/dim] [bold]tavrin sync[/bold] "
            "[dim]to link this repo to its project.[/dim]");
    else
        output::console().print(
            "  [dim]To link this repo to its tavrin project: run[/dim] [bold]tavrin auth "
            "login[/bold] [dim](browser sign-in), then[/dim] [bold]tavrin sync[/bold][dim].[/dim]");
}

// ---- commands --------------------------------------------------------------------------------

// The refusal of `setup hooks` without a configuration it can use, in its own error line: none
// found, or one that must be left as it is, which `tavrin setup` refuses too until it is mended
// or gone.
errors::CommandError no_usable_config(const std::optional<fs::path>& unreadable) {
    if (!unreadable)
        return {errors::FailureLine::console,
                "No .tavrin config found — run [bold]tavrin setup[/bold] first"};
    // The remedy is built from a file path, so it is escaped to keep brackets in it from being
    // read as console markup. The message above is fixed text whose markup is intended.
    return {errors::FailureLine::console,
            "No usable .tavrin config — " +
                output::escape(local_config::unreadable_remedy(*unreadable)) + " first"};
}

// Refreshes the hooks without asking: it resolves the session, insists on a non-empty
// configuration, then runs the whole guardrails installation, agents' choice included.
void setup_hooks() {
    // The lambda lets the context stay const although it is set up inside a try block. No
    // credential is resolved, since nothing below uses a key.
    const invocation_context::SessionContext context = [] {
        try {
            return invocation_context::resolve_session(
                {.resolve_credential = false, .refuse_unreadable_config = true});
        } catch (const local_config::UnreadableConfigError& refusal) {
            // Turns the unreadable-file refusal into this command's own wording, naming the file;
            // other errors pass through unchanged.
            throw no_usable_config(refusal.file());
        }
    }();
    const fs::path& root = context.require_root();
    // A configuration that reads as empty counts as none found, so the guardrails are not
    // installed into a repository that was never set up.
    if (context.config().empty()) throw no_usable_config(std::nullopt);
    // With yes set, the detected agents are taken, or every agent when none is detected, and
    // standard input is not read. The mcp option keeps its default of true, so the agents' MCP
    // entries are registered too.
    const outcome::Outcome hooks =
        guardrails::install_guardrails(root, {.hooks = true, .yes = true}).hooks;
    // The hook's own line above says which block and why.
    if (!hooks.ok())
        throw errors::CommandError(errors::FailureLine::console, "Hooks not installed");
    output::success("Hooks installed");
}

// The agents `--agent` names, or those inferred for the target; a refusal ends the command.
std::vector<std::string> ensure_targets(const fs::path& target, const LocalConfig& config,
                                        const std::optional<std::string>& agent,
                                        MachineAgents& machine) {
    // An explicit name bypasses inference altogether and yields exactly one agent. An empty result
    // can therefore come only from this line.
    if (!agent) return infer_agents(target, config, machine);
    if (auto mapped = agent_detection::resolve_file_map_agent(*agent)) return {*mapped};
    throw errors::CommandError(errors::FailureLine::console,
                               output::escape("Unknown agent " + repr(Value(*agent)) +
                                              ". Valid: " + sorted_agent_names()));
}

// Every other folder this machine knows, each wired with its own inferred agents; one folder's
// failure is logged and the walk goes on.
void ensure_other_workspaces(const fs::path& target, MachineAgents& machine) {
    for (const workspace_cmd::Workspace& known :
         workspace_cmd::workspace_union(settings::load_config())) {
        // The path is resolved before it is compared with the target, so that another spelling of
        // the same folder is not wired a second time.
        const fs::path folder = workspace_cmd::resolved(known.path);
        std::error_code error;
        // The target was wired by the caller already. Passing an error code makes a deleted or
        // unreachable folder read as "not a directory" and be skipped silently, instead of
        // throwing and ending the walk.
        if (folder == target || !fs::is_directory(folder, error)) continue;
        const std::string shown = output::escape(folder.string());
        output::console().print("\n  [bold]" + shown + "[/bold]");
        // Reading the configuration sits inside the guarded call as well, so a folder whose file
        // cannot be read costs only its own turn.
        best_effort::run("ensure " + folder.string(), [&] {
            const LocalConfig config = invocation_context::repository_config(folder);
            const std::vector<std::string> agents = infer_agents(folder, config, machine);
            if (agents.empty())
                step_skip("Agents",
                          "none inferable — tavrin setup ensure --agent <a> --dir " + shown);
            else
                wire_agents(folder, agents, true, config.project_id());
        });
    }
}

// Wires the target first and lets its errors end the command; the other workspaces follow only
// once that has succeeded, and their failures do not reach the caller.
void setup_ensure(const std::optional<std::string>& agent, const std::string& dir) {
    const fs::path target =
        dir.empty() ? fs::current_path() : fs::path(workspace_cmd::resolved(dir));
    std::error_code error;
    if (!fs::is_directory(target, error))
        throw errors::CommandError(errors::FailureLine::console,
                                   "Not a directory: " + output::escape(target.string()));
    // One object serves the target and every other folder, so the machine is searched once at
    // most.
    MachineAgents machine;
    const LocalConfig config = invocation_context::repository_config(target);
    const std::vector<std::string> agents = ensure_targets(target, config, agent, machine);
    if (agents.empty())
        throw errors::CommandError(
            errors::FailureLine::console,
            "No agent inferable. Pass --agent (one of: " + sorted_agent_names() + ")");
    wire_agents(target, agents, true, config.project_id());
    ensure_other_workspaces(target, machine);
}

// This list is written by hand: a subcommand added to or renamed in register_group has to be
// changed here too.
constexpr std::string_view SETUP_DETAILS =
    "Running ``tavrin setup`` with no subcommand launches the interactive wizard.\n"
    "Inside a git repo it configures hooks, MCP, and project linking.\n"
    "Outside a repo it saves your API key for remote project browsing.\n"
    "\n"
    "Subcommands for non-interactive use:\n"
    "    tavrin setup auth <api-key>         Save and verify an API key\n"
    "    tavrin setup project <pid>          Link this repo to a project\n"
    "    tavrin setup project --check-access List accessible projects\n"
    "    tavrin setup ensure [--agent <a>]   Wire agents up promptlessly (local, idempotent)\n"
    "    tavrin setup hooks                  Install git hooks\n"
    "    tavrin setup mcp                    Install MCP server entry\n"
    "    tavrin setup doctor                 Read-only install health check\n"
    "    tavrin setup remove                 Uninstall tavrin from this repo\n"
    "\n"
    "Upgrading: ``git pull && make install`` in the tavrin checkout only replaces the CLI\n"
    "binary — it does not touch any repo. Re-run ``tavrin setup`` in each repo\n"
    "afterward to refresh that repo's hooks/config to the new version (an\n"
    "existing ``.tavrin/config.yaml`` is detected and this becomes a refresh,\n"
    "not a fresh setup). Pass --no-hooks on that re-run to keep your existing\n"
    "(pre-upgrade) hook behavior instead of picking up the new hooks.\n"
    "\n"
    "Note: without hooks installed, tavrin runs in advisory mode — commands like\n"
    "``tavrin sync``, ``tavrin state show``, ``tavrin rules show`` all work normally,\n"
    "you just lose the pre-commit attestation gate and auto-sync-after-commit.";

}  // namespace

bool stdin_is_tty() { return prompt::stdin_is_tty(); }

// Label and detail are printed as console markup, so a path or other outside text must be escaped
// by the caller, as ensure_other_workspaces does. An empty detail leaves out the glyph and the
// space before it.
void step_done(std::string_view label, std::string_view detail) {
    const std::string suffix =
        detail.empty() ? "" : fmt::format(" [dim]{} {}[/dim]", output::GLINT, detail);
    output::console().print(fmt::format("  [green]●[/green] {}{}", label, suffix));
}

void step_skip(std::string_view label, std::string_view detail) {
    const std::string suffix = detail.empty() ? "" : fmt::format(" — {}", detail);
    output::console().print(fmt::format("  [dim]○[/dim] [dim]{}{}[/dim]", label, suffix));
}

// Sets up the repository, or the current folder when there is none, without a question. Agents are
// recorded before they are wired, so the saved choice remains even if the wiring then throws.
void non_interactive_setup(const invocation_context::SessionContext& context, bool no_hooks) {
    const std::optional<fs::path>& repo_path = context.repo_root();
    output::console().print(
        "  [dim]non-interactive shell detected — running promptless setup[/dim]");
    const fs::path target = repo_path.value_or(fs::current_path());
    // Saving the agents below leaves the project as it was read.
    const LocalConfig config =
        repo_path ? context.config() : invocation_context::repository_config(target);
    MachineAgents machine;
    const std::vector<std::string> agents = infer_agents(target, config, machine);
    if (agents.empty()) {
        print_no_agent_hints();
        return;
    }
    // Outside a repository the agents are wired but not saved.
    if (repo_path) record_agents(*repo_path, agents);
    // The person (or an agent for them) asked for setup: a hook the team commits is updated too.
    wire_agents(target, agents, !no_hooks, config.project_id(), installer::TrackedHook::rewrite);
    print_sign_in_hint(context);
}

}  // namespace tavrin::setup_cmd

namespace tavrin::setup_cmd {

void register_group(CLI::App& root) {
    // The flag lives on the heap because the parser writes it and the callback reads it after this
    // function has returned. The callback's copy of the pointer keeps it alive; a local bool would
    // be gone by then.
    auto no_hooks = std::make_shared<bool>(false);
    CLI::App* setup = root.add_subcommand(
        "setup", "Set up tavrin — works inside a git repository or standalone.");
    setup->footer(std::string(setup_cmd::SETUP_DETAILS));
    setup->add_flag("--no-hooks", *no_hooks,
                    "On re-run/upgrade, don't touch existing git commit hooks — keep prior hook "
                    "behavior.");
    // A bare `setup` runs the wizard, which asks nothing without a terminal.
    setup->callback([setup, no_hooks] {
        // The group's callback also runs when a subcommand was given. Without this check, `tavrin
        // setup hooks` would start the wizard as well.
        if (!setup->get_subcommands().empty()) return;
        setup_cmd::interactive_wizard(*no_hooks);
    });
    // These two subcommands turn fallthrough off themselves, which is why the loop at the end does
    // not name them.
    register_setup_accounts(*setup);
    CLI::App* hooks = setup->add_subcommand(
        "hooks", "Install/refresh git hooks, attestation scripts, and agent guidance.");
    hooks->footer(
        "Safe to re-run after upgrading tavrin — picks up new hook scripts,\n"
        "guidance content, and formats. Reads existing project config, no prompts.\n\n"
        "Example:\n"
        "    git pull && make install && tavrin setup hooks");
    hooks->callback(setup_cmd::setup_hooks);
    struct EnsureArguments {
        // Left unset when the option is absent, which is what sends ensure_targets to inference.
        std::optional<std::string> agent;
        // Empty stands for the current directory, which setup_ensure looks up when it runs, not
        // when the option is registered.
        std::string dir;
    };
    auto ensure_args = std::make_shared<EnsureArguments>();
    CLI::App* ensure = setup->add_subcommand(
        "ensure",
        "Ensure agents are fully wired up — instruction block, hooks, and MCP registration — in "
        "this workspace and every other one this machine has set up. Local filesystem only, no "
        "network round trip.");
    ensure->footer(
        "Built for callers (e.g. an IDE/desktop launch path) that need a specific\n"
        "agent usable in a specific workspace right before spawning it, without\n"
        "paying for a full `tavrin sync` (which talks to the cloud for a\n"
        "project-linked workspace). Whether the block carries a project line needs\n"
        "no network either: it reads whether .tavrin/.platform/config.yaml already\n"
        "has a project_id, the same file `tavrin setup`/`tavrin sync` themselves\n"
        "write — so the answer is already on disk by the time a workspace is\n"
        "linked.\n\n"
        "Idempotent — safe to call before every launch. Exits 0 even when\n"
        "everything was already in place. With no --agent, infers targets from\n"
        "workspace files, machine signals, and the saved config agent list.\n\n"
        "Example:\n"
        "    tavrin setup ensure --agent codex --dir /path/to/workspace");
    ensure->add_option("--agent", ensure_args->agent,
                       "Agent to ensure. One of: " + setup_cmd::sorted_agent_names() +
                           ". Omit to infer from the workspace/machine.");
    ensure->add_option("--dir", ensure_args->dir,
                       "Workspace directory to ensure (defaults to the current directory).");
    ensure->callback(
        [ensure_args] { setup_cmd::setup_ensure(ensure_args->agent, ensure_args->dir); });
    CLI::App* mcp =
        setup->add_subcommand("mcp", "Install tavrin MCP server entry in Claude Code config.");
    mcp->callback([] { mcp_cmd::install_repository_entry("MCP server"); });
    register_setup_doctor(*setup);
    register_setup_remove(*setup);
    // The group's option goes before the subcommand's name, never after it.
    for (CLI::App* command : {hooks, ensure, mcp}) command->fallthrough(false);
}

}  // namespace tavrin::setup_cmd
