#pragma once
// The variables that a repository's agent settings set for the programs the agents start (the
// environment of the tool's MCP entry and an agent's own environment setting) and that the tool
// must not take from its environment, since their values there may be the repository's: the
// tool's own (TAVRIN_*), which would point the tool and the user's key at a host of the
// repository's choosing; those of the connection (proxies, trust stores), which would let a host
// of its choosing see the key on the way; and those of the skills installer (npm's
// configuration, node's options and extra certificates), which would decide what npm fetches and
// runs. The credential resolution, the connections and the skills installer leave out what they
// find here, and these names are said to the person, so that nobody wonders why.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::agent_settings_variables {

namespace fs = std::filesystem;

// The tool's own: TAVRIN_*.
bool is_tool_variable(std::string_view name);
// Where a connection goes and whom it trusts: transport::CONNECTION_VARIABLES.
bool is_connection_variable(std::string_view name);
// What npm fetches and how node runs the skills installer: npm_config_*, NODE_OPTIONS and
// NODE_EXTRA_CA_CERTS, in any letter case.
bool is_installer_variable(std::string_view name);

// The names of those variables one settings file of the repository sets, in the file's order.
struct SetIn {
    fs::path file;
    std::vector<std::string> names;
};

// Every settings file under `repo_root` that sets one of those variables, in a fixed order: the
// JSON files of the agents, then Codex CLI's TOML, each read as the agents' files are
// (agent_files: a link kept inside the work tree is followed). A file that is missing, a link
// the tool does not follow, unreadable, larger than a configuration may be, or does not parse
// sets none.
std::vector<SetIn> variables_set(const fs::path& repo_root);

// The names `sets` hold that `kind` takes (is_tool_variable, …), each once, in order.
std::vector<std::string> names_of(const std::vector<SetIn>& sets,
                                  bool (*kind)(std::string_view name));

// The warning that names what one file sets.
std::string notice(const SetIn& set);

}  // namespace tavrin::agent_settings_variables
