#include "tavrin/agents/devin.hpp"

#include <array>
#include <cstdlib>

#include "tavrin/agents/devin_store.hpp"
#include "tavrin/agents/devin_views.hpp"
#include "tavrin/guidance/npx_skills.hpp"
#include "tavrin/guidance/skill_dirs.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::devin {
namespace {

constexpr std::string_view HOOK_TYPE = "devin-hook";

adapter::AdapterTraits devin_traits() {
    return adapter::AdapterTraits{
        .name = "devin",
        .provider = "cognition",
        .session_facts_capabilities = Map{{"tokens", true},
                                          {"trace", true},
                                          {"writes", true},
                                          {"steps", true},
                                          {"makeup", false}},
        // Devin names no current session in the environment.
        .session_id_env_vars = {},
    };
}

// The reads but the session lookup raise what locating the store or resolving the session
// raises; the adapter base guards them.
constexpr adapter::SessionReaders SESSION_READERS{
    .collect_telemetry = extract_telemetry,
    .collect_session_facts = build_session_facts,
    .session_facts_failure_reason = session_facts_failure_reason,
    .scan_for_commits = scan_sessions_mentioning,
};

// Empty in the JSON sense: null, false, zero, or an empty text, list or object.
bool is_blank(const Value* value) {
    if (value == nullptr || value->is_null()) return true;
    if (value->is_bool()) return !value->as_bool();
    if (value->is_int()) return value->as_int() == 0;
    if (value->is_float()) return value->as_float() == 0.0;
    if (value->is_string()) return value->as_string().empty();
    if (value->is_list()) return value->as_list().empty();
    if (value->is_map()) return value->as_map().empty();
    return false;
}

}  // namespace

DevinAdapter::DevinAdapter() : AgentAdapter(devin_traits(), SESSION_READERS) {}

bool DevinAdapter::npx_covers_skills(const fs::path& repo_root) const {
    return guidance::npx_covers_agents_skills(repo_root);
}

void DevinAdapter::write_skills(const fs::path& repo_root, const List& skills) const {
    adapter::debug_guarded("Skill distribution to Devin failed (best-effort)", false, [&] {
        guidance::write_agents_skills(repo_root, skills);
        return true;
    });
}

std::optional<adapter::HookRow> DevinAdapter::get_session_start_config() const {
    return adapter::session_sync_row(HOOK_TYPE);
}

std::vector<adapter::HookRow> DevinAdapter::get_hook_configs() const {
    // Devin matches a row's matcher as a pattern against the tool name, and its shell calls
    // reach the hooks as "exec" or "shell_command": the git gates and the enforcement row match
    // both, so no commit passes a gate unseen. Every command names "--agent devin", since Devin
    // also runs Claude Code's rows from .claude/settings.json.
    static constexpr std::string_view SHELL = "^(exec|shell_command)$";
    static constexpr std::array<adapter::HookRowSpec, 6> rows{{
        {"SessionStart", "", std::nullopt,
         "tavrin rules context --phase session_start --event SessionStart --agent devin",
         "session_start"},
        {"PreToolUse", SHELL, std::nullopt,
         "tavrin rules context --phase pre_commit --event PreToolUse --agent devin", "pre_commit"},
        {"PreToolUse", SHELL, std::nullopt,
         "tavrin rules context --phase pre_push --event PreToolUse --agent devin", "pre_push"},
        {"PreToolUse", SHELL, std::nullopt, "tavrin rules context --event PreToolUse --agent devin",
         "enforcement"},
        {"PostToolUse", "exit_plan_mode", std::nullopt,
         "tavrin ledger mark spec-approved --from-hook --agent devin", "auto_mark_spec_approved"},
        {"PermissionRequest", "", std::nullopt, "tavrin attention record --from-hook --agent devin",
         "attention"},
    }};
    return adapter::make_hook_rows(HOOK_TYPE, rows);
}

std::optional<adapter::AttentionItem> DevinAdapter::map_attention_event(
    const Value& payload) const {
    if (!payload.is_map()) return std::nullopt;
    const Map& fields = payload.as_map();
    const Value* event = fields.find("hook_event_name");
    if (is_blank(event)) event = fields.find("event");
    if (event == nullptr || !event->is_string() || event->as_string() != "PermissionRequest")
        return std::nullopt;
    const Value* tool = fields.find("tool_name");
    const bool named = tool != nullptr && tool->is_string() && !tool->as_string().empty();
    return Map{{"kind", "permission"},
               {"text", named ? "Devin needs permission to use " + tool->as_string()
                              : std::string("Devin needs permission to continue")}};
}

bool DevinAdapter::detect_session() const {
    const char* store = std::getenv(SESSION_DB_ENV.data());
    return store != nullptr && !text::strip(store).empty();
}

std::optional<std::string> DevinAdapter::lookup_session_id(const fs::path& repo_root) const {
    auto sessions = query_repo_sessions(repo_root);
    if (sessions.empty()) return std::nullopt;
    return std::move(sessions.front());
}

std::vector<std::string> DevinAdapter::list_session_ids(const fs::path& repo_root) const {
    return adapter::debug_guarded("Devin session listing failed", std::vector<std::string>{},
                                  [&] { return query_repo_sessions(repo_root); });
}

std::unique_ptr<adapter::AgentAdapter> make_devin_adapter() {
    return std::make_unique<DevinAdapter>();
}

}  // namespace tavrin::devin
