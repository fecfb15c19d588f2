#pragma once
// Puts the tool into one workspace for named coding agents, from the local disk alone (no
// network, project or key), safe to repeat: each agent's hook rows, instruction block and skill
// files, in a git repository the two hook scripts (only when missing), the ignore entries and
// the git hook blocks, and last its MCP entry. One line per agent says what was done, and what
// was skipped or failed and why. The scripts and hooks a repository commits are the team's: the
// wiring never rewrites a script, and a hook file git tracks only when asked.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/hooks/installer_git.hpp"
#include "tavrin/utils/outcome.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::setup_cmd {

namespace fs = std::filesystem;

// What wiring one agent managed.
struct EnsureResult {
    std::string mode;  // "project <id>" or "no project yet"
    outcome::Outcome instructions;
    outcome::Outcome session_start;             // skipped when a hook file was left alone
    std::optional<outcome::Outcome> git_hooks;  // none when the git sequence did not run
    outcome::Outcome mcp;
};

// Wires `agent` (a setup name) into `target`. The git sequence runs only with
// `hooks` and a `.git` entry; its first error ends it, as its failed outcome (a script path
// that resolves outside the workspace is such an error), and a block git would not run (a hook
// under another interpreter) fails it too. An existing entry at a script's path, a dangling
// link included, is left as it is, and so is a hook file git tracks. The project comes from the
// workspace's local configuration.
EnsureResult ensure_agent(const fs::path& target, const std::string& agent, bool hooks = true);

// ensure_agent for each agent in order, printing "<agent>: instructions (<mode>), session-start
// hook[, git hooks][, mcp]" for what was done: a success line when nothing else happened, else a
// warning line that goes on with " — " and each step that was skipped or failed, with its reason
// ("mcp skipped: <file>: not valid JSON"). `project_id` is the `project_id` of the workspace's
// local configuration when the caller holds it; without it the configuration is read once here.
// A hook file git tracks is brought up to date only with TrackedHook::rewrite, which the
// promptless `tavrin setup` asks for; `setup ensure`, run before every agent's launch, leaves it.
void wire_agents(const fs::path& target, const std::vector<std::string>& agents, bool hooks,
                 const std::optional<Value>& project_id = std::nullopt,
                 installer::TrackedHook tracked = installer::TrackedHook::leave);

// Wires a folder that is no repository: the agents of its instruction files, else those on the
// machine, never with git hooks; with none, one skipped step.
void wire_folder(const fs::path& target);

}  // namespace tavrin::setup_cmd
