/*
 * Plugs Codex CLI into the shared agent adapter: a table of traits and a table of session reader
 * functions go to the base class, and the overrides add what is particular to Codex. Detection
 * reads the .codex folder in the home directory and requires its config.toml before any other sign
 * counts. Skill writing and both detections run inside debug_guarded, so a failure there falls
 * back to false. The hook methods just build rows and touch no files.
 */
#include "tavrin/agents/codex_cli.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include "tavrin/agents/codex_cli_discovery.hpp"
#include "tavrin/agents/codex_cli_mentions.hpp"
#include "tavrin/agents/codex_cli_views.hpp"
#include "tavrin/guidance/npx_skills.hpp"
#include "tavrin/guidance/skill_dirs.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/fnmatch.hpp"

namespace tavrin::codex_cli {
namespace {

// Shared by the session start row and the other hook rows, so that both carry the same type.
constexpr std::string_view HOOK_TYPE = "codex-hook";

adapter::AdapterTraits codex_cli_traits() {
    return adapter::AdapterTraits{
        .name = "codex-cli",
        .provider = "openai",
        .session_facts_capabilities = Map{{"tokens", true},
                                          {"trace", true},
                                          {"writes", true},
                                          {"steps", true},
                                          {"makeup", false}},
        .session_id_env_vars = {"CODEX_THREAD_ID"},
    };
}

// The failure reason raises what locating the sessions raises; the adapter base guards it.
constexpr adapter::SessionReaders SESSION_READERS{
    .lookup_session_id = current_session_id,
    .collect_telemetry = extract_codex_telemetry,
    .collect_session_facts = build_session_facts,
    .session_facts_failure_reason = session_facts_failure_reason,
    .scan_for_commits = scan_sessions_mentioning,
};

// Whether any rollout lies in the tree, at any depth; links to folders are not entered. Stops
// at the first one; a folder that cannot be searched ends the search with no.
bool holds_a_rollout(const fs::path& sessions) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable folder a plain no instead of an
    // exception.
    if (!fs::is_directory(sessions, error)) return false;
    const fnmatch::Pattern rollout(ROLLOUT_PATTERN);
    fs::recursive_directory_iterator it(sessions, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // The name alone decides; the entry is not opened or parsed.
        if (rollout.matches(it->path().filename().string())) return true;
    }
    return false;
}

// Called just from code inside debug_guarded, which also covers a failure to find the home
// directory.
fs::path codex_home_dir() { return settings::home_directory() / ".codex"; }

// Without Codex's own configuration no other sign counts.
bool codex_configured() {
    std::error_code error;
    // The error is dropped on purpose: a file that cannot be probed counts as not configured.
    return fs::is_regular_file(codex_home_dir() / "config.toml", error);
}

}  // namespace

CodexCliAdapter::CodexCliAdapter() : AgentAdapter(codex_cli_traits(), SESSION_READERS) {}

bool CodexCliAdapter::npx_covers_skills(const fs::path& repo_root) const {
    return guidance::npx_covers_agents_skills(repo_root);
}

void CodexCliAdapter::write_skills(const fs::path& repo_root, const List& skills) const {
    adapter::debug_guarded("Skill distribution to Codex CLI failed (best-effort)", false, [&] {
        // Replaces nothing in the control flow of the caller: the returned true exists because
        // debug_guarded yields a value, and it is discarded.
        guidance::write_agents_skills(repo_root, skills);
        return true;
    });
}

bool CodexCliAdapter::detect_session() const {
    return adapter::debug_guarded("Codex CLI session detection failed", false, [this] {
        // The configuration is tested first, so a session variable alone is not enough. After that
        // either CODEX_CLI_SESSION or the base class's own detection suffices.
        return codex_configured() &&
               (adapter::env_is_set("CODEX_CLI_SESSION") || AgentAdapter::detect_session());
    });
}

bool CodexCliAdapter::detect() const {
    // The tree search is the costly part and runs only when no session was detected. It has its
    // own guard, so its failure is logged separately from that of the session check.
    return detect_session() ||
           adapter::debug_guarded("Codex CLI rollout detection failed", false, [] {
               return codex_configured() && holds_a_rollout(codex_home_dir() / "sessions");
           });
}

std::optional<adapter::HookRow> CodexCliAdapter::get_session_start_config() const {
    // Codex has no post-tool row: this sync's catch-up is what records Codex's commits.
    return adapter::session_sync_row(HOOK_TYPE);
}

// One Bash call matches three of these rows, so three commands start: pre_commit, pre_push and
// enforcement, the last without a --phase. The agent name in each command is the one given in the
// traits. The array size is written out and has to change with the number of rows.
std::vector<adapter::HookRow> CodexCliAdapter::get_hook_configs() const {
    // Codex names every shell tool "Bash" in its PreToolUse payload.
    static constexpr std::array<adapter::HookRowSpec, 4> rows{{
        {"SessionStart", "", std::nullopt,
         "tavrin rules context --phase session_start --event SessionStart --agent codex-cli",
         "session_start"},
        {"PreToolUse", "^Bash$", std::nullopt,
         "tavrin rules context --phase pre_commit --event PreToolUse --agent codex-cli",
         "pre_commit"},
        {"PreToolUse", "^Bash$", std::nullopt,
         "tavrin rules context --phase pre_push --event PreToolUse --agent codex-cli", "pre_push"},
        {"PreToolUse", "^Bash$", std::nullopt,
         "tavrin rules context --event PreToolUse --agent codex-cli", "enforcement"},
    }};
    return adapter::make_hook_rows(HOOK_TYPE, rows);
}

std::unique_ptr<adapter::AgentAdapter> make_codex_cli_adapter() {
    return std::make_unique<CodexCliAdapter>();
}

}  // namespace tavrin::codex_cli
