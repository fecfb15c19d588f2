#pragma once
// The Codex CLI adapter: detects Codex, finds a repository's Codex sessions among the rollouts
// under CODEX_HOME, measures them for commit capture and the session commands, scans rollouts
// for commit mentions, and declares the hook rows and skill files that put the tool into Codex.
// Other modules never name it: they ask the adapter registry for "codex-cli". Rollouts are only
// read; the only files it writes are skill files under the repository's .agents/skills/.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::codex_cli {

namespace fs = std::filesystem;

class CodexCliAdapter final : public adapter::AgentAdapter {
  public:
    CodexCliAdapter();

    // Whether the public skills installer already put the platform skills into .agents/skills,
    // which Codex reads natively.
    bool npx_covers_skills(const fs::path& repo_root) const override;
    void write_skills(const fs::path& repo_root, const List& skills) const override;
    // Codex is installed (~/.codex/config.toml, whatever CODEX_HOME says) and a Codex session
    // variable is set.
    bool detect_session() const override;
    // The session signal, or as a weaker sign a rollout under ~/.codex/sessions. A .codex folder
    // in the working directory is no sign: wiring Codex writes its hooks file there.
    bool detect() const override;
    std::optional<adapter::HookRow> get_session_start_config() const override;
    // Codex runs hooks only before tools and its matcher sees the tool name alone, so the git
    // gates start for every shell call and let everything but their own git command through.
    std::vector<adapter::HookRow> get_hook_configs() const override;
};

// The factory the adapter registry creates the adapter with.
std::unique_ptr<adapter::AgentAdapter> make_codex_cli_adapter();

}  // namespace tavrin::codex_cli
