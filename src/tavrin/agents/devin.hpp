#pragma once
// The Devin adapter, for Devin CLI and Devin Local alike: detects Devin, reads its session store
// (only ever read) for a repository's sessions, their telemetry and facts and the sessions tied
// to commits, and declares the hook rows and skill files that put the tool into Devin. Other
// modules never name it: they ask the adapter registry for "devin". The only files it writes
// are skill files under the repository's .agents/skills/.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::devin {

namespace fs = std::filesystem;

class DevinAdapter final : public adapter::AgentAdapter {
  public:
    DevinAdapter();

    // Whether the public skills installer already put the platform skills into .agents/skills,
    // which Devin reads natively.
    bool npx_covers_skills(const fs::path& repo_root) const override;
    void write_skills(const fs::path& repo_root, const List& skills) const override;
    std::optional<adapter::HookRow> get_session_start_config() const override;
    std::vector<adapter::HookRow> get_hook_configs() const override;
    // {"kind": "permission", "text"} for a PermissionRequest event, else none.
    std::optional<adapter::AttentionItem> map_attention_event(const Value& payload) const override;
    // Devin exports CHISEL_SESSION_DB to the processes its tools start.
    bool detect_session() const override;
    std::vector<std::string> list_session_ids(const fs::path& repo_root) const override;

  protected:
    std::optional<std::string> lookup_session_id(const fs::path& repo_root) const override;
};

// The factory the adapter registry creates the adapter with.
std::unique_ptr<adapter::AgentAdapter> make_devin_adapter();

}  // namespace tavrin::devin
