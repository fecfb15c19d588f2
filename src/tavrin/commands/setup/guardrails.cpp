/*
 * Prepares a repository for coding agents: it writes the example attestation and the hook scripts,
 * settles which agents are used, then installs git hook blocks and registers the MCP server. The
 * agents come from a numbered prompt or from detection, and the choice is saved to the local
 * configuration before hooks are touched, so it is kept when hooks are turned off. The chosen list
 * then drives guidance seeding, hook installation and MCP registration. Failures to write the
 * repository's own files are thrown and end the setup, while MCP problems become warnings.
 */
#include "tavrin/commands/setup/guardrails.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "tavrin/core/agent_descriptors.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/display/prompt.hpp"
#include "tavrin/guidance/instruction_block.hpp"
#include "tavrin/hooks/agent_detection.hpp"
#include "tavrin/hooks/hook_script_files.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer.hpp"
#include "tavrin/hooks/installer_entire.hpp"
#include "tavrin/hooks/mcp_agents.hpp"
#include "tavrin/hooks/repository_install.hpp"
#include "tavrin/hooks/workspace_seeding.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::guardrails {
namespace {

constexpr std::string_view NO_AGENTS_HINT =
    "No agents selected — you can add them later in .tavrin/.platform/config.yaml";
// Codex runs repository hooks only after the user approves them once in its /hooks view.
constexpr std::string_view CODEX_TRUST_NOTE =
    "Codex hooks are trust-gated: open Codex once and approve them via [bold]/hooks[/bold], or "
    "they won't fire (no session brief, no auto-marks, no gate).";

// The position in this list is the number the user types. show_choices, default_answer and
// parse_agent_answer all rely on the same order, so it must not change between showing the menu
// and reading the answer.
std::vector<std::string> all_agents() {
    std::vector<std::string> agents;
    for (const agent_descriptors::AgentDescriptor* agent : agent_descriptors::setup_agents())
        agents.emplace_back(agent->setup_name);
    return agents;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Compares the paths as text without touching the disk, so it also works for a file that has just
// been removed. Both paths need the same form, as symbolic links are not resolved.
std::string relative_text(const fs::path& path, const fs::path& repo_root) {
    return path.lexically_relative(repo_root).string();
}

// An agent without an instruction file gives an empty text rather than an error.
std::string instruction_file(std::string_view agent) {
    return std::string(guidance::agent_instruction_file(agent).value_or(""));
}

// "1,4": the numbers of the default agents in the list, ascending; "none" when there are none.
std::string default_answer(const std::vector<std::string>& agents,
                           const std::vector<std::string>& defaults) {
    // The loop runs over the full list and not over the defaults, which gives ascending numbers
    // whatever order detection returned. With agents a, b, c and defaults c, a the answer is
    // "1,3". The word "none" is one that `ask` understands as declining.
    std::vector<std::string> numbers;
    for (std::size_t i = 0; i < agents.size(); ++i)
        if (contains(defaults, agents[i])) numbers.push_back(std::to_string(i + 1));
    return numbers.empty() ? "none" : fmt::format("{}", fmt::join(numbers, ","));
}

void show_choices(const std::vector<std::string>& agents,
                  const std::vector<std::string>& detected) {
    output::Console& console = output::console();
    console.print();
    console.print("[bold]Agent instruction files[/bold]");
    console.print("Select which coding agents you use — guidance will be installed on next sync.");
    console.print();
    // Numbers shown to the user start at 1, and parse_agent_answer subtracts that 1 again.
    for (std::size_t i = 0; i < agents.size(); ++i) {
        console.print(fmt::format("  {}. {}{}  →  {}", i + 1, detail::agent_label(agents[i]),
                                  contains(detected, agents[i]) ? " [dim](detected)[/dim]" : "",
                                  instruction_file(agents[i])));
    }
    console.print();
}

// The chosen agents, or none when the user declined ("none" or no valid number).
std::optional<std::vector<std::string>> ask(const std::vector<std::string>& agents,
                                            const std::vector<std::string>& detected,
                                            const std::vector<std::string>& defaults) {
    // The menu is printed first, because the prompt asks for numbers that mean nothing without it.
    show_choices(agents, detected);
    const std::string answer =
        prompt::prompt("Which agents? (comma-separated numbers, or 'none' to skip)",
                       default_answer(agents, defaults));
    // Trimming and lowering the answer lets " None " decline as well. This test precedes the
    // parsing, which would otherwise drop the word as an invalid number and report that no valid
    // agent was selected.
    if (text::lower(text::strip(answer)) == "none") {
        output::info(NO_AGENTS_HINT);
        return std::nullopt;
    }
    std::vector<std::string> selected = detail::parse_agent_answer(answer);
    // An answer such as "x,99" ends here when the list is shorter than 99. Valid numbers among
    // invalid ones are enough to go on.
    if (selected.empty()) {
        output::info("No valid agents selected");
        return std::nullopt;
    }
    return selected;
}

// Saves the choice, announces it and seeds the agents' guidance from the local disk; the
// configuration as saved.
local_config::LocalConfig record_selection(const fs::path& repo_root,
                                           const std::vector<std::string>& selected) {
    // Saving comes first, since seeding needs the project id and the closing hint needs the linked
    // state, and both are read from the configuration this call returns. The agents key is set to
    // the new selection.
    const local_config::LocalConfig config = local_config::update_local_config(
        repo_root,
        local_config::Updates{{local_config::Key::agents, List(selected.begin(), selected.end())}});
    for (const std::string& agent : selected)
        output::info(fmt::format("Agent registered: {} → {}", detail::agent_label(agent),
                                 instruction_file(agent)));
    // Only what the seeding reports as seeded is announced; an empty result prints no line.
    const std::vector<std::string> written =
        workspace_seeding::seed_agents(repo_root, selected, config.project_id()).seeded;
    if (!written.empty())
        output::success(
            output::escape(fmt::format("Agent guidance installed: {}", fmt::join(written, ", "))));
    if (config.linked())
        output::info("Run [bold]tavrin sync[/bold] to refresh rules and skills from tavrin.");
    return config;
}

// Carries the choice together with the configuration that recorded it. After a declined prompt
// both members keep their empty defaults, and the setup continues with no agents.
struct Selection {
    std::vector<std::string> agents;
    std::optional<local_config::LocalConfig> saved_config;  // none when nothing was chosen
};

// Asks for (or with `yes` takes) the agents and records a choice that names any.
Selection choose_agents(const fs::path& repo_root, bool yes) {
    const std::vector<std::string> agents = all_agents();
    const std::vector<std::string> detected = agent_detection::detect_agents(repo_root);
    // Agents detected in the repository take precedence; the global detection is consulted only
    // when the repository shows none. The result serves as the prompt's default answer or, with
    // `yes`, as the choice itself.
    const std::vector<std::string> defaults =
        detected.empty() ? agent_detection::detect_agents_global() : detected;
    Selection selection;
    if (yes) {
        // Without a prompt there is nobody to decline, so when nothing was detected the full list
        // is taken.
        selection.agents = defaults.empty() ? agents : defaults;
    } else {
        std::optional<std::vector<std::string>> chosen = ask(agents, detected, defaults);
        // Returning before record_selection leaves the saved agents as they were when the user
        // declines.
        if (!chosen) return selection;
        selection.agents = std::move(*chosen);
    }
    selection.saved_config = record_selection(repo_root, selection.agents);
    return selection;
}

// Runs on each setup and announces the file as created each time. A failed write throws and stops
// the setup before the hook scripts are installed.
void write_example_attestation(const fs::path& repo_root) {
    const fs::path path = paths::example_attestation(repo_root);
    repository_files::RepositoryFiles(repo_root).write_or_throw(
        path, hook_scripts::example_attestation(), {}, "cannot write the example attestation");
    output::success("Created " + output::escape(relative_text(path, repo_root)));
}

void remove_obsolete_example(const fs::path& repo_root) {
    const fs::path obsolete = paths::repo_dir(repo_root) / "example-attestation.md";
    // A missing file is the normal case and ends quietly. An existing one that cannot be removed
    // throws, so the message below is printed only after a successful removal.
    if (!file_status::entry_exists_or_throw(obsolete)) return;
    if (auto removed = repository_files::RepositoryFiles(repo_root).remove(obsolete); !removed)
        throw fs::filesystem_error("Cannot remove", obsolete, removed.error());
    output::info("Removed obsolete " + output::escape(relative_text(obsolete, repo_root)));
}

// A script that was missing is created; one that held other text (another version's, or an
// edit) is updated, which the team sees as a change to commit, so the line says why. One that
// already held this version's text has nothing to say.
void report_scripts(const fs::path& repo_root, const repository_install::HookFiles& files) {
    for (const fs::path& script : files.written) {
        const std::string shown = output::escape(relative_text(script, repo_root));
        // The line depends on whether the written script is also listed as created. Scripts that
        // are not in `written` get no line.
        if (std::ranges::find(files.created, script) != files.created.end())
            output::success("Created " + shown);
        else
            output::success("Updated " + shown +
                            " [dim](it held another version's text, or an edit)[/dim]");
    }
}

// The three statuses listed count as success; every other one is shown as a warning, including a
// status added later. The message is escaped because it may hold characters the console reads as
// markup, whereas the prefix is passed through and must be plain text or intended markup.
void report_hook(std::string_view prefix, const installer::HookInstallResult& result) {
    const std::string line = std::string(prefix) + output::escape(result.message);
    const bool succeeded = result.status == installer::InstallStatus::INSTALLED ||
                           result.status == installer::InstallStatus::UPDATED ||
                           result.status == installer::InstallStatus::ADDED_TO_EXISTING;
    succeeded ? output::success(line) : output::warning(line);
}

outcome::Outcome install_hooks_and_mcp(const fs::path& repo_root,
                                       const std::vector<std::string>& selected, bool with_mcp) {
    // The hook blocks are installed and reported before MCP registration begins.
    const installer::HooksInstallResult hooks = repository_install::install_hook_blocks(
        repo_root, selected, installer::TrackedHook::rewrite);
    report_hook("Pre-commit hook: ", hooks.pre_commit);
    report_hook("Post-commit hook: ", hooks.post_commit);
    if (with_mcp) register_mcp(repo_root, selected);
    // The note comes after the hook and MCP results, set apart by an empty line, because it asks
    // the user to act.
    if (contains(selected, "codex")) {
        output::console().print();
        output::warning(CODEX_TRUST_NOTE);
    }
    // The outcome is derived from the hook results alone, so a failed MCP registration does not
    // alter it.
    return installer::git_blocks_outcome(hooks);
}

}  // namespace

// Returns the outcome of the hook step together with the configuration saved by the agent choice,
// which is empty when the user chose nothing. File errors leave as exceptions, and the steps
// already done stay in place.
GuardrailsResult install_guardrails(const fs::path& repo_root, const GuardrailOptions& options) {
    const repository_files::RepositoryFiles tree(repo_root);
    tree.require_folder(paths::platform_dir(repo_root));
    // The platform folder is made before any other step, and a failure here ends the setup before
    // the prompt appears.
    if (auto made = tree.make_folder(paths::platform_dir(repo_root)); !made)
        throw fs::filesystem_error("Cannot create", paths::platform_dir(repo_root), made.error());
    write_example_attestation(repo_root);
    remove_obsolete_example(repo_root);
    // Setup puts this version's scripts in, for the teammates whose tools still run them.
    const repository_install::HookFiles files =
        repository_install::install_hook_files(tree, hook_script_files::Policy::missing_or_changed);
    report_scripts(repo_root, files);
    const std::vector<std::string>& added = files.ignore_entries_added;
    if (!added.empty())
        output::info(
            output::escape(fmt::format("Added to .gitignore: {}", fmt::join(added, ", "))));
    // The choice is made before the hooks option is looked at, so `--no-hooks` still records the
    // agents and seeds their guidance.
    Selection selection = choose_agents(repo_root, options.yes);
    // This cleanup runs with or without hooks, and before new hook blocks are written.
    installer::cleanup_entire(repo_root);
    // Leaving here also skips MCP registration, which belongs to the hook step; the MCP option has
    // no effect when hooks are off.
    if (!options.hooks) {
        output::info("Skipping hook installation (--no-hooks)");
        return {outcome::Outcome::skipped("--no-hooks"), std::move(selection.saved_config)};
    }
    return {install_hooks_and_mcp(repo_root, selection.agents, options.mcp),
            std::move(selection.saved_config)};
}

// Best effort: an exception becomes a warning and does not reach the caller, so setup can finish
// without MCP. The exception's own text is not shown.
void register_mcp(const fs::path& repo_root, const std::vector<std::string>& agents) {
    best_effort::guarded(
        [&] {
            bool all_ok = true;
            for (const auto& [agent, outcome] :
                 mcp::install_mcp_for_agents(repo_root, List(agents.begin(), agents.end()))) {
                // A failed agent gets its own warning and the loop goes on to the next one. A
                // single failure is enough to suppress the general success line.
                if (outcome.ok()) continue;
                all_ok = false;
                output::warning(output::escape(
                    fmt::format("MCP server not registered for {}: {}", agent, outcome.reason)));
            }
            if (all_ok) output::success("MCP server registered for configured agents");
        },
        [](const std::exception&) { output::warning("MCP registration skipped (best-effort)"); });
}

namespace detail {

// The setup name stands in when the agent has no descriptor or no display name. In that case the
// returned view refers to the argument's text, so it must not be kept longer than the argument.
std::string_view agent_label(std::string_view agent) {
    const agent_descriptors::AgentDescriptor* descriptor = agent_descriptors::by_setup_name(agent);
    if (descriptor == nullptr || descriptor->display_name.empty()) return agent;
    return descriptor->display_name;
}

// Reads the answer leniently: parts that are not a number from the list are dropped without a
// message. With four agents, "3, x, 1, 99" gives the third and then the first, in the order typed.
// A repeated number adds its agent again.
std::vector<std::string> parse_agent_answer(std::string_view answer) {
    const std::vector<std::string> agents = all_agents();
    std::vector<std::string> selected;
    std::size_t start = 0;
    while (start <= answer.size()) {
        // When no comma is left, find returns npos and the minimum turns it into the end of the
        // text. For "1,4" the parts are [0,1) and [2,3); then `start` becomes 4, past the size of
        // 3, and the loop ends.
        const std::size_t comma = std::min(answer.find(',', start), answer.size());
        const std::string_view part = text::strip(answer.substr(start, comma - start));
        start = comma + 1;
        // Requiring digits throughout rejects signs and mixed parts such as "2a", of which
        // from_chars would accept the leading 2.
        if (part.empty() ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::size_t number = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        // A number too large for the type is beyond the list as well.
        if (error == std::errc() && number >= 1 && number <= agents.size())
            selected.push_back(agents[number - 1]);
    }
    return selected;
}

// Not a mere query: choosing agents also saves them and seeds their guidance. The list is empty
// when the user declined.
std::vector<std::string> select_agents(const fs::path& repo_root, bool yes) {
    return choose_agents(repo_root, yes).agents;
}

}  // namespace detail
}  // namespace tavrin::guardrails
