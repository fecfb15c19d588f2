#pragma once
// The agent descriptors: one row of plain data per coding agent the tool knows (its names, how
// setup shows it, its instruction file, the home files that show it is installed, where and in
// which shape its MCP entry goes), read by the agent registry, agent detection, the MCP
// registration, the instruction blocks and setup. What an agent does (reading its sessions,
// its hook rows) is code in its adapter, which carries the row's canonical name.

#include <array>
#include <string_view>
#include <vector>

namespace tavrin::agent_descriptors {

// How the managed block stands in an agent's instruction file.
enum class InstructionFormat {
    markdown,     // merged into the file's own text, which stays as it is around the block
    cursor_rule,  // a rule file of the tool's own, replaced whole: front matter, then the block
};

struct InstructionFile {
    std::string_view path;  // relative to the workspace root, "/" separated; empty: none
    InstructionFormat format = InstructionFormat::markdown;
    // Whether the block lists the available skills; an agent that loads them from its own
    // skill folder does without the list.
    bool lists_skills = true;
};

enum class McpRoot { repository, home };

// The shape of the tool's entry in an agent's MCP configuration.
enum class McpShape {
    none,                // the agent has no MCP configuration
    shared_mcp_json,     // the repository's .mcp.json, through the shared entry writer
    toml_table,          // the TOML table [mcp_servers.tavrin]
    command_args,        // {command, args}
    typed_stdio,         // {type "stdio", command, args}
    local_command_list,  // {type "local", command [command, args...], enabled true}
    command_args_env,    // {command, args, env {}}
};

struct McpEntry {
    McpShape shape = McpShape::none;
    McpRoot root = McpRoot::repository;
    std::string_view file;  // below the root
    std::string_view key;   // the member holding the servers (JSON files)
};

struct AgentDescriptor {
    // The canonical name: the registry's, the `--agent` value's, the MCP registration's.
    std::string_view name;
    // Other spellings of `name`, already folded (lower case, "-" for blanks and underscores).
    std::array<std::string_view, 2> aliases{};
    // The name setup offers the agent by and saves in the configuration's `agents`, in which
    // detection answers and the instruction blocks are asked for; empty for an agent that setup
    // does not offer. Stored configurations carry it, so it never changes.
    std::string_view setup_name;
    // How setup's choice of agents shows it; empty: by its setup name.
    std::string_view display_name;
    InstructionFile instruction;
    // Per-user files, relative to the home directory, any one of which shows that the agent is
    // installed on the machine.
    std::array<std::string_view, 2> home_signs{};
    McpEntry mcp;
};

// Every agent, in the order of setup's choices, of instruction-file detection and of the
// read-back of a declared project; the agents setup does not offer come last. The registry asks
// the adapters in an order of its own (agents/adapter_registry.cpp). Four agents share
// AGENTS.md; the block that stands there is the one written last.
inline constexpr std::array<AgentDescriptor, 10> AGENTS{{
    {.name = "claude-code",
     .aliases = {"claude", "claudecode"},
     .setup_name = "claude-code",
     .display_name = "Claude Code",
     .instruction = {.path = "CLAUDE.md", .lists_skills = false},
     .home_signs = {".claude.json", ".claude/projects"},
     .mcp = {McpShape::shared_mcp_json, McpRoot::repository, ".mcp.json", "mcpServers"}},
    {.name = "gemini-cli",
     .aliases = {"gemini"},
     .setup_name = "gemini-cli",
     .display_name = "Gemini CLI",
     .instruction = {.path = "GEMINI.md"},
     .home_signs = {".gemini/tmp"},
     .mcp = {McpShape::command_args, McpRoot::repository, ".gemini/settings.json", "mcpServers"}},
    {.name = "cursor",
     .aliases = {"cursor-agent"},
     .setup_name = "cursor",
     .display_name = "Cursor",
     .instruction = {.path = ".cursor/rules/tavrin.mdc", .format = InstructionFormat::cursor_rule},
     .home_signs = {".cursor/chats"},
     .mcp = {McpShape::typed_stdio, McpRoot::repository, ".cursor/mcp.json", "mcpServers"}},
    {.name = "codex-cli",
     .aliases = {"codex", "codexcli"},
     .setup_name = "codex",
     .display_name = "Codex/OpenAI",
     .instruction = {.path = "AGENTS.md"},
     .home_signs = {".codex/config.toml"},
     .mcp = {McpShape::toml_table, McpRoot::repository, ".codex/config.toml", ""}},
    {.name = "opencode",
     .aliases = {"open-code"},
     .setup_name = "opencode",
     .display_name = "OpenCode",
     .instruction = {.path = "AGENTS.md", .lists_skills = false},
     .home_signs = {".local/share/opencode"},
     .mcp = {McpShape::local_command_list, McpRoot::repository, "opencode.json", "mcp"}},
    {.name = "windsurf",
     .setup_name = "windsurf",
     .display_name = "Windsurf",
     .instruction = {.path = "AGENTS.md"},
     .mcp = {McpShape::command_args, McpRoot::home, ".codeium/windsurf/mcp_config.json",
             "mcpServers"}},
    {.name = "copilot",
     .setup_name = "copilot",
     .display_name = "GitHub Copilot",
     .instruction = {.path = ".github/copilot-instructions.md"}},
    {.name = "devin",
     .setup_name = "devin",
     .instruction = {.path = "AGENTS.md"},
     .mcp = {McpShape::command_args, McpRoot::repository, ".devin/mcp_config.json", "mcpServers"}},
    {.name = "aider"},
    {.name = "zed",
     .mcp = {McpShape::command_args_env, McpRoot::home, ".config/zed/settings.json",
             "context_servers"}},
}};

// The row whose canonical name is `name`, or null.
const AgentDescriptor* by_name(std::string_view name);
// The row that setup offers under `setup_name`, or null.
const AgentDescriptor* by_setup_name(std::string_view setup_name);
// The rows that setup offers, in table order.
std::vector<const AgentDescriptor*> setup_agents();

}  // namespace tavrin::agent_descriptors
