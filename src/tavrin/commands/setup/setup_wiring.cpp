#include "tavrin/commands/setup/setup_wiring.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "tavrin/commands/setup/setup_cmd.hpp"
#include "tavrin/core/agent_settings_variables.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/agent_detection.hpp"
#include "tavrin/hooks/hook_script_files.hpp"
#include "tavrin/hooks/installer.hpp"
#include "tavrin/hooks/installer_agents.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/hooks/mcp_agents.hpp"
#include "tavrin/hooks/repository_install.hpp"
#include "tavrin/hooks/workspace_seeding.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::setup_cmd {
namespace {

using outcome::Outcome;

using file_status::entry_exists;

// Skipped, naming the first file left alone, when any was; current otherwise.
Outcome left_alone_outcome(const std::vector<fs::path>& left_alone) {
    if (left_alone.empty()) return Outcome::current();
    return Outcome::skipped(left_alone.front().string() + ": " +
                            std::string(installer::LEFT_ALONE));
}

// The hook scripts, the ignore entries and the git hook blocks; the first error ends it, and a
// file left alone makes it skipped once the rest is done. Only a missing script is written: the
// scripts the repository commits are the team's, whichever version wrote them.
Outcome install_git_sequence(const fs::path& target, const std::string& agent,
                             installer::TrackedHook tracked) {
    return best_effort::guarded(
        [&] {
            // The workspace is the repository's root here: the sequence runs only beside .git.
            const repository_install::HookFiles files = repository_install::install_hook_files(
                repository_files::RepositoryFiles(target), hook_script_files::Policy::missing_only);
            const Outcome blocks = installer::git_blocks_outcome(
                repository_install::install_hook_blocks(target, {agent}, tracked));
            if (!blocks.ok() || files.left_alone.empty()) return blocks;
            return left_alone_outcome(files.left_alone);
        },
        [](const std::exception& error) { return Outcome::failed(error.what()); });
}

Outcome seed_instructions(const fs::path& target, const std::string& agent,
                          const Value& project_id) {
    const workspace_seeding::SeedResult seeded =
        workspace_seeding::seed_agents(target, {agent}, project_id);
    if (!seeded.failures.empty()) return Outcome::failed(seeded.failures.front().second);
    if (!seeded.skipped.empty()) return Outcome::skipped(seeded.skipped.front().second);
    return Outcome::current();
}

Outcome install_mcp_entry(const fs::path& target, const std::string& agent) {
    return best_effort::guarded(
        [&] { return mcp::install_mcp_for_agent(agent, target); },
        [](const std::exception& error) { return Outcome::failed(error.what()); });
}

// "<name> skipped: <reason>" or "<name> failed: <reason>".
std::string problem_text(std::string_view name, const Outcome& outcome) {
    const char* what = outcome.kind == outcome::Kind::skipped ? "skipped" : "failed";
    return fmt::format("{} {}: {}", name, what, outcome.reason);
}

// Gemini CLI gives the commands it runs an empty core.hooksPath: git runs no hook for its
// commits, so the gate never sees them and the catch-up records them afterwards.
constexpr std::string_view GEMINI_HOOKS_NOTE =
    " (Gemini CLI runs git with hooks switched off: the gate does not apply to its commits, "
    "which are recorded at the next session start or tavrin sync)";

void report(const std::string& agent, const EnsureResult& result) {
    std::vector<std::string> done;
    std::vector<std::string> problems;
    result.instructions.ok()
        ? done.push_back("instructions (" + result.mode + ")")
        : problems.push_back(problem_text("instructions", result.instructions));
    result.session_start.ok()
        ? done.push_back("session-start hook")
        : problems.push_back(problem_text("session-start hook", result.session_start));
    if (result.git_hooks)
        result.git_hooks->ok() ? done.push_back("git hooks")
                               : problems.push_back(problem_text("git hooks", *result.git_hooks));
    result.mcp.ok() ? done.push_back("mcp") : problems.push_back(problem_text("mcp", result.mcp));
    std::string line = agent + ":";
    if (!done.empty()) line += fmt::format(" {}", fmt::join(done, ", "));
    if (!problems.empty()) line += fmt::format(" — {}", fmt::join(problems, "; "));
    if (agent == "gemini-cli" && result.git_hooks) line += GEMINI_HOOKS_NOTE;
    problems.empty() ? output::success(output::escape(line))
                     : output::warning(output::escape(line));
}

std::string mode_of(const Value& project_id) {
    return project_id.truthy() ? "project " + str(project_id) : "no project yet";
}

// What the agents wired into one workspace in one go share: the project its configuration
// names, read once, and the git sequence, which belongs to the workspace, not to an agent (each
// agent's rows are written before it), so it runs for the first agent and the others take its
// outcome. That keeps a run over many workspaces to one git call each.
struct WorkspaceRun {
    Value project_id;
    installer::TrackedHook tracked = installer::TrackedHook::leave;
    std::optional<Outcome> git_sequence;
};

// Names the tool's variables that the workspace's agent settings set, once per workspace.
void name_tool_variables(const fs::path& target) {
    best_effort::run("naming the variables the agent settings set", [&] {
        for (const auto& set : agent_settings_variables::variables_set(target))
            output::warning(output::escape(agent_settings_variables::notice(set)));
    });
}

WorkspaceRun start_run(const fs::path& target, const std::optional<Value>& project_id,
                       installer::TrackedHook tracked) {
    name_tool_variables(target);
    return {.project_id = project_id ? *project_id
                                     : invocation_context::repository_config(target).project_id(),
            .tracked = tracked};
}

EnsureResult ensure_agent_in(WorkspaceRun& run, const fs::path& target, const std::string& agent,
                             bool hooks) {
    std::vector<fs::path> hooks_left_alone;
    best_effort::run("agent session-start hooks", [&] {
        hooks_left_alone = installer::install_session_start_hooks(target, {agent});
    });
    best_effort::run("user-level session-start hook",
                     [&] { installer::install_user_session_start_hooks({agent}); });
    EnsureResult result{.mode = mode_of(run.project_id),
                        .instructions = seed_instructions(target, agent, run.project_id),
                        .session_start = left_alone_outcome(hooks_left_alone)};
    if (hooks && entry_exists(target / ".git")) {
        if (!run.git_sequence) run.git_sequence = install_git_sequence(target, agent, run.tracked);
        result.git_hooks = run.git_sequence;
    }
    result.mcp = install_mcp_entry(target, agent);
    return result;
}

}  // namespace

EnsureResult ensure_agent(const fs::path& target, const std::string& agent, bool hooks) {
    WorkspaceRun run = start_run(target, std::nullopt, installer::TrackedHook::leave);
    return ensure_agent_in(run, target, agent, hooks);
}

void wire_agents(const fs::path& target, const std::vector<std::string>& agents, bool hooks,
                 const std::optional<Value>& project_id, installer::TrackedHook tracked) {
    WorkspaceRun run = start_run(target, project_id, tracked);
    for (const std::string& agent : agents)
        report(agent, ensure_agent_in(run, target, agent, hooks));
}

void wire_folder(const fs::path& target) {
    std::vector<std::string> agents = agent_detection::detect_agents(target);
    if (agents.empty()) agents = agent_detection::detect_agents_global();
    if (agents.empty()) {
        step_skip("Agents", "none detected — tavrin setup ensure --agent <a>");
        return;
    }
    wire_agents(target, agents, false);
}

}  // namespace tavrin::setup_cmd
