#pragma once
// The Claude Code adapter: finds a repository's Claude Code sessions, measures them for commit
// capture and the session commands, scans transcripts for commit mentions, and declares the hook
// rows, attention events and skill files that put the tool into Claude Code. Other modules never
// name it: they ask the adapter registry for "claude-code". It reads transcripts under
// ~/.claude/ and never writes there; the only files it writes are skill files under the
// repository's .claude/skills/.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/utils/host_system.hpp"

namespace tavrin::claude_code {

namespace fs = std::filesystem;

inline constexpr std::string_view COMMIT_CAPTURE_CLI =
    "tavrin attest add --from-hook --agent claude-code --user";

// The command of the user-level post-tool row that captures commits. On POSIX systems a shell
// filter starts the capture only for payloads that mention a git commit, so an ordinary Bash
// call costs one shell and no start of the tool; it always exits 0. On Windows it is the capture
// command itself, which then receives every Bash call.
std::string commit_capture_command(host_system::Family family);
// The command for the system of this build.
extern const std::string COMMIT_CAPTURE_COMMAND;

class ClaudeCodeAdapter final : public adapter::AgentAdapter {
  public:
    ClaudeCodeAdapter();

    bool npx_covers_skills(const fs::path& repo_root) const override;
    std::optional<adapter::HookRow> get_session_start_config() const override;
    std::vector<adapter::HookRow> get_hook_configs() const override;
    std::optional<adapter::AttentionItem> map_attention_event(const Value& payload) const override;
    // The variables Claude Code sets for the processes it runs, or its session-id variable.
    bool detect_session() const override;
    void write_skills(const fs::path& repo_root, const List& skills) const override;

  protected:
    std::optional<std::string> lookup_session_id(const fs::path& repo_root) const override;
};

// The factory the adapter registry creates the adapter with.
std::unique_ptr<adapter::AgentAdapter> make_claude_code_adapter();

// Exposed for tests only.
namespace detail {

// Writes the skill records as .claude/skills/tavrin-<slug>/SKILL.md, creating the folder (also
// for no records) and pruning the tool's stale skill folders. May raise; write_skills guards it.
void write_skills_impl(const fs::path& repo_root, const List& skills);

}  // namespace detail

}  // namespace tavrin::claude_code
