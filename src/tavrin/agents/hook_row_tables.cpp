#include "tavrin/agents/hook_row_tables.hpp"

#include <array>
#include <functional>
#include <string>
#include <utility>

namespace tavrin::hook_row_tables {
namespace {

using adapter::HookRow;
using adapter::HookRowSpec;

using adapter::session_sync_row;

template <std::size_t N>
std::vector<HookRow> rows_of(std::string_view type, const std::array<HookRowSpec, N>& specs) {
    return adapter::make_hook_rows(type, specs);
}

class HookRowsStandIn : public adapter::AgentAdapter {
  public:
    HookRowsStandIn(std::string name, std::function<std::optional<HookRow>()> session_start,
                    std::function<std::vector<HookRow>()> hook_configs)
        : AgentAdapter({.name = std::move(name)}),
          session_start_(std::move(session_start)),
          hook_configs_(std::move(hook_configs)) {}

    std::optional<HookRow> get_session_start_config() const override {
        return session_start_ ? session_start_() : std::nullopt;
    }
    std::vector<HookRow> get_hook_configs() const override { return hook_configs_(); }

  private:
    std::function<std::optional<HookRow>()> session_start_;
    std::function<std::vector<HookRow>()> hook_configs_;
};

}  // namespace

std::optional<HookRow> devin_session_start_config() { return session_sync_row("devin-hook"); }

std::vector<HookRow> devin_hook_configs() {
    return rows_of<6>(
        "devin-hook",
        {{{"SessionStart", "", std::nullopt,
           "tavrin rules context --phase session_start --event SessionStart --agent devin",
           "session_start"},
          {"PreToolUse", "exec", std::nullopt,
           "tavrin rules context --phase pre_commit --event PreToolUse --agent devin",
           "pre_commit"},
          {"PreToolUse", "exec", std::nullopt,
           "tavrin rules context --phase pre_push --event PreToolUse --agent devin", "pre_push"},
          {"PreToolUse", "exec", std::nullopt,
           "tavrin rules context --event PreToolUse --agent devin", "enforcement"},
          {"PostToolUse", "exit_plan_mode", std::nullopt,
           "tavrin ledger mark spec-approved --from-hook --agent devin", "auto_mark_spec_approved"},
          {"PermissionRequest", "", std::nullopt,
           "tavrin attention record --from-hook --agent devin", "attention"}}});
}

std::vector<HookRow> gemini_cli_hook_configs() {
    return rows_of<1>(
        "gemini-hook",
        {{{"SessionStart", "", std::nullopt,
           "tavrin rules context --phase session_start --event SessionStart --agent gemini-cli",
           "session_start"}}});
}

std::unique_ptr<adapter::AgentAdapter> make_devin_stand_in() {
    return std::make_unique<HookRowsStandIn>("devin", devin_session_start_config,
                                             devin_hook_configs);
}

std::unique_ptr<adapter::AgentAdapter> make_gemini_cli_stand_in() {
    return std::make_unique<HookRowsStandIn>("gemini-cli", nullptr, gemini_cli_hook_configs);
}

}  // namespace tavrin::hook_row_tables
