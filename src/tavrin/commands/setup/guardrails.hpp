#pragma once
// Installs the attestation guardrails into one repository in a single pass: the example
// attestation, the pre-commit gate and post-commit scripts, the ignore entries, the choice of
// agents (saved as the repository's `agents` and seeded with their instruction blocks), the
// clean-up of the retired tool Entire and, with hooks, the git hook blocks, the agents' MCP
// entries and a note on Codex's hook approval. It reports through the shared console.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/outcome.hpp"

namespace tavrin::guardrails {

namespace fs = std::filesystem;

struct GuardrailOptions {
    // Whether the git hooks, the MCP entries and the Codex note are installed.
    bool hooks = true;
    // Take the detected agents (every agent when none is detected) instead of asking.
    bool yes = false;
    // With hooks, whether the agents' MCP entries are registered as well. The wizard asks
    // about the MCP server after the hooks and registers them itself only on a yes.
    bool mcp = true;
};

struct GuardrailsResult {
    // The git blocks' outcome (skipped without `hooks`), so that no caller reports hooks that
    // are not there.
    outcome::Outcome hooks;
    // The local configuration as the choice of agents saved it; none when nothing was chosen
    // (the stored list stands).
    std::optional<local_config::LocalConfig> saved_config;
};

// Runs the installation. Every step but the MCP registration lets its error reach the caller,
// leaving what was written so far; a failed git hook is a warning line, not an error, and an
// agent's MCP file that was left alone is a warning naming it. Without `yes` it asks on
// standard input; end of input raises errors::Aborted before anything about the agents is
// saved.
GuardrailsResult install_guardrails(const fs::path& repo_root,
                                    const GuardrailOptions& options = {});

// Registers the MCP entry for each of `agents`: one success line when every entry is in place,
// else a warning naming each agent left without one. Never raises.
void register_mcp(const fs::path& repo_root, const std::vector<std::string>& agents);

// Exposed for tests only.
namespace detail {

// How the choice of agents shows an agent: its descriptor's display name, else its name.
std::string_view agent_label(std::string_view agent);

// The agent names an answer selects: each comma-separated part made of decimal digits alone
// that numbers an agent setup offers (from 1, in the descriptors' order), in the order typed,
// repeats kept.
std::vector<std::string> parse_agent_answer(std::string_view answer);

// Asks which agents the user works with (or, with `yes`, takes the detected ones), saves the
// choice as the configuration's `agents`, announces each agent and seeds its guidance. An
// answer of "none", or one that names no agent, saves and seeds nothing and returns empty.
std::vector<std::string> select_agents(const fs::path& repo_root, bool yes);

}  // namespace detail
}  // namespace tavrin::guardrails
