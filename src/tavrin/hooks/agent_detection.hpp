#pragma once
// Which coding agents a person uses, in the vocabulary of AGENT_FILE_MAP: a user-supplied name
// resolved through the agent registry, the agents whose instruction file a workspace already
// has, and the agents installed on the machine (the one this process runs under and those
// whose per-user files exist in the home directory). These only read; none writes or logs.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::agent_detection {

namespace fs = std::filesystem;

// Registry names that AGENT_FILE_MAP spells differently.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1>
    REGISTRY_TO_FILE_MAP_AGENT{{{"codex-cli", "codex"}}};

// Per-user files that show an agent is installed, relative to the home directory, in the
// order they are tested; an agent counts when any one of its files exists.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> HOME_ARTIFACTS{{
    {"claude-code", ".claude.json"},
    {"claude-code", ".claude/projects"},
    {"codex", ".codex/config.toml"},
    {"cursor", ".cursor/chats"},
    {"gemini-cli", ".gemini/tmp"},
    {"opencode", ".local/share/opencode"},
}};

// `raw` itself when it is a key of AGENT_FILE_MAP; otherwise the registry's canonical name,
// mapped through REGISTRY_TO_FILE_MAP_AGENT, when that is a key; else none.
std::optional<std::string> resolve_file_map_agent(std::string_view raw);

// The agents whose instruction file exists under `repo_root`, in AGENT_FILE_MAP's order (an
// existing AGENTS.md gives "codex", "opencode", "windsurf" and "devin").
std::vector<std::string> detect_agents(const fs::path& repo_root);

// The agent this process runs under (when it has a key) and the agents whose home artifacts
// exist under `home` (the current user's home directory when none), sorted, without repeats.
std::vector<std::string> detect_agents_global(const std::optional<fs::path>& home = std::nullopt);

}  // namespace tavrin::agent_detection
