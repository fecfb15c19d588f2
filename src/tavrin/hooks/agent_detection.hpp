#pragma once
// Which coding agents a person uses, by the names setup offers them under (the agent
// descriptors' setup names): a user-supplied name resolved through the agent registry, the
// agents whose instruction file a workspace already has, and the agents installed on the
// machine (the one this process runs under and those whose home signs exist in the home
// directory). These only read; none writes or logs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::agent_detection {

namespace fs = std::filesystem;

// `raw` itself when it is a setup name; otherwise the setup name of the agent whose canonical
// name the registry folds `raw` into ("codex-cli" and "Codex CLI" give "codex"), when setup
// offers that agent; else none.
std::optional<std::string> resolve_file_map_agent(std::string_view raw);

// The agents whose instruction file exists under `repo_root`, in the descriptors' order (an
// existing AGENTS.md gives every agent whose instruction file it is).
std::vector<std::string> detect_agents(const fs::path& repo_root);

// The agent this process runs under (when setup offers it) and the agents any of whose home
// signs exists under `home` (the current user's home directory when none), sorted, without
// repeats.
std::vector<std::string> detect_agents_global(const std::optional<fs::path>& home = std::nullopt);

}  // namespace tavrin::agent_detection
