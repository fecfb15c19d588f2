// `setup remove`: takes the tool out of the current repository — the git hook blocks, Entire's
// leftovers, the agents' hook rows, the MCP entries and the repository's .tavrin/ — one guarded
// step at a time, so that one failure shows on its own line and the rest still runs. Nothing
// is removed before a person at a terminal says yes, or `--yes` says it for them.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tavrin/commands/setup/setup_cmd.hpp"
#include "tavrin/commands/workspace_cmd.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/display/prompt.hpp"
#include "tavrin/hooks/agent_detection.hpp"
#include "tavrin/hooks/installer_agents.hpp"
#include "tavrin/hooks/installer_entire.hpp"
#include "tavrin/hooks/installer_git.hpp"
#include "tavrin/hooks/mcp_agents.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/remove_tree.hpp"

namespace tavrin::setup_cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view REMOVE_SUMMARY =
    "Remove tavrin from this repo — git hooks, MCP entries, and .tavrin/.";
constexpr std::string_view REMOVE_DETAILS =
    "Undoes what setup installs: strips tavrin's marked blocks from the git pre-commit\n"
    "and post-commit hooks (any other content of those files stays), removes the agents'\n"
    "session-start hooks and the MCP server entries, and deletes the local .tavrin/\n"
    "configuration and cache directory. It does not uninstall the tavrin CLI itself: remove\n"
    "the files listed in build/release/install_manifest.txt of the tavrin checkout for that.\n"
    "\n"
    "To reinstall in advisory mode only (no git hooks), run afterward:\n"
    "    tavrin setup --no-hooks";
constexpr std::string_view QUESTION =
    "  This removes tavrin's hooks, MCP entries, and .tavrin/ config/cache from this repo "
    "(including any local memory/state — irreversible). Continue?";

// Runs one removal; its done line carries the detail `removal` answers, and an ordinary error
// turns into the step's skip line with the error's message.
void guarded_step(std::string_view done_label, std::string_view failure_label,
                  const std::function<std::string()>& removal) {
    best_effort::guarded([&] { setup_cmd::step_done(done_label, output::escape(removal())); },
                         [&](const std::exception& error) {
                             setup_cmd::step_skip(failure_label,
                                                  "error: " + output::escape(error.what()));
                         });
}

std::string canonical_agent(const std::string& name) {
    return agent_detection::resolve_file_map_agent(name).value_or(name);
}

// The agents that another workspace of this machine still names in its saved list: their
// user-level rows serve that workspace too.
std::set<std::string> agents_named_elsewhere(const fs::path& root) {
    const std::string here = workspace_cmd::resolved(root.string());
    std::set<std::string> named;
    for (const workspace_cmd::Workspace& known :
         workspace_cmd::workspace_union(settings::load_config())) {
        const std::string folder = workspace_cmd::resolved(known.path);
        if (folder == here) continue;
        for (const std::string& agent : invocation_context::repository_config(folder).agents())
            named.insert(canonical_agent(agent));
    }
    return named;
}

// Removes the user-level rows of the saved agents that no other workspace names; the detail
// names the agents kept.
std::string remove_user_level_rows(const fs::path& root, const std::vector<std::string>& saved) {
    if (saved.empty()) return "";
    const std::set<std::string> elsewhere = agents_named_elsewhere(root);
    std::vector<std::string> removed;
    std::set<std::string> kept;
    for (const std::string& agent : saved) {
        if (elsewhere.contains(canonical_agent(agent)))
            kept.insert(canonical_agent(agent));
        else
            removed.push_back(agent);
    }
    installer::remove_user_level_hooks(removed);
    if (kept.empty()) return "";
    return fmt::format("kept for {} (named by another workspace)", fmt::join(kept, ", "));
}

// Deletes .tavrin/; a link there goes as a link, and no link below it is followed.
void remove_tool_directory(const fs::path& root) {
    const fs::path directory = paths::repo_dir(root);
    if (!file_status::entry_exists(directory)) {
        setup_cmd::step_skip(".tavrin/", "not found");
        return;
    }
    try {
        remove_tree::remove_tree(directory);
    } catch (const std::system_error& error) {
        setup_cmd::step_skip(".tavrin/", "error: " + output::escape(error.what()));
        return;
    }
    setup_cmd::step_done(".tavrin/ removed", output::escape(directory.string()));
}

void remove(bool yes) {
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.resolve_credential = false});
    const fs::path& root = context.require_root();
    // Read before anything goes: the last step deletes the file that holds the list.
    const std::vector<std::string> saved = context.config().agents();
    if (!yes) {
        if (!setup_cmd::stdin_is_tty())
            throw errors::CommandError(
                errors::FailureLine::console,
                "No terminal to confirm the removal — pass --yes to remove tavrin "
                "from this repo without the question");
        if (!prompt::confirm(QUESTION)) {
            output::console().print("  [dim]Cancelled.[/dim]");
            return;
        }
    }
    output::Console& console = output::console();
    console.print();
    output::command_header("setup remove");
    guarded_step("Git hooks removed", "Git hooks", [&] {
        installer::remove_hooks(root);
        return "";
    });
    guarded_step("Leftover Entire install cleaned up", "Leftover Entire install", [&] {
        installer::cleanup_entire(root);
        return "";
    });
    guarded_step("Agent session-start hooks removed", "Agent session-start hooks", [&] {
        installer::remove_session_start_hooks(root, saved);
        return "";
    });
    guarded_step("User-level agent hooks removed", "User-level agent hooks",
                 [&] { return remove_user_level_rows(root, saved); });
    guarded_step("MCP entries removed", "MCP entries", [&] {
        mcp::remove_mcp_for_agents(root, List(saved.begin(), saved.end()));
        return "";
    });
    remove_tool_directory(root);
    console.print();
    console.print(
        "  [dim]tavrin removed from this repo. The CLI package itself is still installed —[/dim]");
    console.print(
        "  [dim]uninstall it separately (`xargs rm < build/release/install_manifest.txt` in the "
        "tavrin checkout) if desired.[/dim]");
    console.print();
}

}  // namespace

void register_setup_remove(CLI::App& setup) {
    auto yes = std::make_shared<bool>(false);
    CLI::App* command = setup.add_subcommand("remove", std::string(REMOVE_SUMMARY));
    command->footer(std::string(REMOVE_DETAILS));
    command->add_flag("--yes", *yes, "Skip the confirmation prompt.");
    // The group's options go before the subcommand's name, never after it.
    command->fallthrough(false);
    command->callback([yes] { remove(*yes); });
}

}  // namespace tavrin::setup_cmd
