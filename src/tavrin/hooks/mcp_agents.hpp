#pragma once
// The MCP server entry in each coding agent's own configuration: where each agent keeps its MCP
// servers, which shape the entry takes there, and its registration and removal, one agent at a
// time or for a list of agents with each agent best-effort. Registration runs again and again
// (setup, the guardrail installation, every sync) and writes only what changed.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/outcome.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::mcp {

namespace fs = std::filesystem;

// Registers the entry for one agent (its name normalised by the adapter registry, so "codex"
// reaches Codex CLI): Claude Code through the repository's .mcp.json (a current entry stays),
// Codex CLI through its TOML table (a present table stays), the others through their JSON file,
// whose entry is replaced whenever it differs. Windsurf's and Zed's files are the user's own,
// in the home directory; the rest lie under `repo_root`. Installed when a file was written;
// current when everything was current or the agent has no MCP configuration; skipped, with the
// file's name and why, when the file was of no use or holds an entry running another command;
// failed when the write failed. Errors: a home directory that cannot be determined, a file that
// is not UTF-8, and what install_tavrin_entry raises.
outcome::Outcome install_mcp_for_agent(std::string_view agent, const fs::path& repo_root);

// Takes the entry out of the agent's configuration, whatever it runs; a file left empty is
// deleted. An agent without an MCP configuration is passed over. Errors as above.
void remove_mcp_for_agent(std::string_view agent, const fs::path& repo_root);

// The single-agent operations over a list of agent names in order, each agent's ordinary error
// logged at DEBUG (a failed outcome for the install). A null element is passed over; any other
// element that is not text ends the call with std::invalid_argument (the agents before it were
// handled). The install answers each agent's outcome, in order.
std::vector<std::pair<std::string, outcome::Outcome>> install_mcp_for_agents(
    const fs::path& repo_root, const List& agents);
void remove_mcp_for_agents(const fs::path& repo_root, const List& agents);

}  // namespace tavrin::mcp
