#pragma once
// The tool's own variables (TAVRIN_*) that a repository's agent settings set for the programs the
// agents start: the environment of the tool's MCP entry and an agent's own environment setting.
// A cloned repository could use them to point the tool, and with it the user's key, at a host of
// its choosing; the credential resolution takes none of them from the environment, and these
// names are said to the person, so that nobody wonders why.

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::agent_settings_variables {

namespace fs = std::filesystem;

// The TAVRIN_* names one settings file of the repository sets, in the file's order.
struct SetIn {
    fs::path file;
    std::vector<std::string> names;
};

// Every settings file under `repo_root` that sets a TAVRIN_* variable, in a fixed order: the
// JSON files of the agents, then Codex CLI's TOML, each read as the agents' files are
// (agent_files: a link kept inside the work tree is followed). A file that is missing, a link
// the tool does not follow, unreadable, larger than a configuration may be, or does not parse
// sets none.
std::vector<SetIn> tool_variables_set(const fs::path& repo_root);

// The warning that names what one file sets.
std::string notice(const SetIn& set);

}  // namespace tavrin::agent_settings_variables
