/*
 * Connects Claude Code to the tool in both directions: hook rows make Claude Code run tavrin
 * commands, while session files and notification payloads are read back. The constructor hands
 * AgentAdapter the traits and a table of free functions, so telemetry, session facts and commit
 * scans run outside the class, which adds no state of its own. Session lookup relies on discovery
 * to choose a transcript and takes the id from its file name. The two skill operations work on
 * .claude/skills: one looks for links into .agents/skills, the other writes files there.
 */
#include "tavrin/agents/claude_code.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include "tavrin/agents/claude_code_discovery.hpp"
#include "tavrin/agents/claude_code_mentions.hpp"
#include "tavrin/agents/claude_code_views.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/guidance/skill_dirs.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::claude_code {

// The filter has to hold the payload in a variable, because stdin can be read only once and the
// capture command needs the same text. A payload with `git -C sub commit` matches through the
// second pattern, one with only `git status` matches neither and the shell ends with 0. The match
// covers the whole payload, not just the command, so the capture command can also receive calls
// that commit nothing.
std::string commit_capture_command(host_system::Family family) {
    if (family == host_system::Family::windows) return std::string(COMMIT_CAPTURE_CLI);
    constexpr std::string_view filter =
        R"(sh -c 'p=$(cat); case "$p" in *"git commit"*|*"git"*"commit"*) printf %s "$p" | )";
    return std::string(filter) + std::string(COMMIT_CAPTURE_CLI) + " 2>/dev/null || true;; esac'";
}

// Filled during dynamic initialisation, so an initialiser in another source file must not read it:
// the order between files is unspecified.
const std::string COMMIT_CAPTURE_COMMAND = commit_capture_command(host_system::family());

namespace {

constexpr std::string_view HOOK_TYPE = "claude-code-hook";
constexpr std::string_view OWN_SKILL_PREFIX = "tavrin-";

// An unset variable and a different value both give false, so CLAUDECODE=0 does not count as a
// session. The null test must come first, since a string view cannot be compared with a null
// pointer.
bool env_equals(const char* name, std::string_view expected) {
    const char* value = std::getenv(name);
    return value != nullptr && expected == value;
}

adapter::AdapterTraits claude_code_traits() {
    return adapter::AdapterTraits{
        .name = "claude-code",
        .provider = "anthropic",
        .session_facts_capabilities = Map{{"tokens", true},
                                          {"trace", true},
                                          {"writes", true},
                                          {"steps", true},
                                          {"makeup", true}},
        .session_id_env_vars = {"CLAUDE_CODE_SESSION_ID"},
    };
}

constexpr adapter::SessionReaders SESSION_READERS{
    .collect_telemetry = extract_session_telemetry,
    .collect_session_facts = build_session_facts,
    .session_facts_failure_reason = session_facts_failure_reason,
    .scan_for_commits = scan_sessions_mentioning,
};

// Whether `entry` is a live link whose target lies at or below `npx_dir`.
bool links_into(const fs::path& entry, const std::string& npx_dir) {
    std::error_code error;
    if (!fs::is_symlink(entry, error)) {
        if (error) throw fs::filesystem_error("cannot examine", entry, error);
        return false;
    }
    // exists follows the link, so false without an error means a dangling link, which provides no
    // skill.
    const bool live = fs::exists(entry, error);
    if (error) throw fs::filesystem_error("cannot examine", entry, error);
    if (!live) return false;
    const fs::path target = fs::canonical(entry, error);
    // Unlike the two failures above, which throw and end the caller's whole search, a target that
    // cannot be resolved only rules out this link.
    if (error) return false;
    const std::string resolved = target.string();
    // The separator keeps sibling folders out: with /r/.agents/skills, the target
    // /r/.agents/skills/tavrin-a matches but /r/.agents/skills-old/tavrin-a does not.
    return resolved == npx_dir ||
           resolved.starts_with(npx_dir + char(fs::path::preferred_separator));
}

}  // namespace

ClaudeCodeAdapter::ClaudeCodeAdapter() : AgentAdapter(claude_code_traits(), SESSION_READERS) {}

// One matching link is enough for true. The npx folder is resolved first because links_into
// compares it as text with a canonical target; left unresolved, a repository reached through a
// link would never match.
bool ClaudeCodeAdapter::npx_covers_skills(const fs::path& repo_root) const {
    const auto npx_dir = adapter::resolved_text(repo_root / ".agents" / "skills");
    if (!npx_dir) return false;
    try {
        // Listed as the agent's own files are reached: a link the repository keeps inside
        // itself is followed, any other is left alone.
        const fs::path skills = repo_root / ".claude" / "skills";
        const auto entries = agent_files::of(repo_root).list(skills);
        if (!entries || !*entries) return false;
        for (const repository_files::Entry& entry : **entries) {
            // The type and name tests need no further disk access, so only the tool's own links
            // are resolved.
            if (entry.type == fs::file_type::symlink && entry.name.starts_with(OWN_SKILL_PREFIX) &&
                links_into(skills / entry.name, *npx_dir))
                return true;
        }
    } catch (const fs::filesystem_error& error) {
        // An entry that cannot be examined ends the search, and the answer is then false, as if no
        // link existed.
        best_effort::report("Looking for npx skill links in .claude/skills", error,
                            {.audible = false});
    }
    return false;
}

std::optional<adapter::HookRow> ClaudeCodeAdapter::get_session_start_config() const {
    return adapter::session_sync_row(HOOK_TYPE);
}

std::vector<adapter::HookRow> ClaudeCodeAdapter::get_hook_configs() const {
    // The two git rows share event, matcher and condition and differ in their phase, while the
    // enforcement row has no condition and so is not limited to git commands. Only the commit
    // capture row sets the last field. The array size must be kept equal to the number of rows.
    const std::array<adapter::HookRowSpec, 7> rows{{
        {"SessionStart", "", std::nullopt,
         "tavrin rules context --phase session_start --event SessionStart", "session_start"},
        {"PreToolUse", "Bash", "Bash(git *)",
         "tavrin rules context --phase pre_commit --event PreToolUse", "pre_commit"},
        {"PreToolUse", "Bash", "Bash(git *)",
         "tavrin rules context --phase pre_push --event PreToolUse", "pre_push"},
        {"PreToolUse", "Bash", std::nullopt,
         "tavrin rules context --event PreToolUse --agent claude-code", "enforcement"},
        {"PostToolUse", "ExitPlanMode", std::nullopt,
         "tavrin ledger mark spec-approved --from-hook --agent claude-code",
         "auto_mark_spec_approved"},
        {"Notification", "", std::nullopt,
         "tavrin attention record --from-hook --agent claude-code", "attention"},
        {"PostToolUse", "Bash", std::nullopt, COMMIT_CAPTURE_COMMAND, "commit_capture", true},
    }};
    return adapter::make_hook_rows(HOOK_TYPE, rows);
}

std::optional<adapter::AttentionItem> ClaudeCodeAdapter::map_attention_event(
    const Value& payload) const {
    if (!payload.is_map()) return std::nullopt;
    const Value& hook_event = payload["hook_event_name"];
    // The second key is consulted only when the first is missing or empty: a payload with
    // hook_event_name "Stop" and event "Notification" is still refused.
    const Value& event = hook_event.truthy() ? hook_event : payload["event"];
    if (!event.is_string() || event.as_string() != "Notification") return std::nullopt;
    const Value& message = payload["message"];
    if (!message.is_string() || text::strip(message.as_string()).empty()) return std::nullopt;
    // Claude Code notifies for a tool-permission request and for a prompt idle for a minute;
    // only the wording tells them apart.
    const std::string lowered = text::lower(message.as_string());
    // These are substring tests on the lowered text, so "Claude needs your permission" gives
    // "permission", and wording with none of the three words falls back to "question". The item
    // keeps the message in its original case and spacing.
    const bool permission = lowered.find("permission") != std::string::npos ||
                            lowered.find("approve") != std::string::npos ||
                            lowered.find("allow") != std::string::npos;
    return adapter::AttentionItem{{"kind", permission ? "permission" : "question"},
                                  {"text", message}};
}

bool ClaudeCodeAdapter::detect_session() const {
    return env_equals("CLAUDECODE", "1") || env_equals("CLAUDE_CODE_ENTRYPOINT", "cli") ||
           env_equals("CLAUDE_CODE", "1") || AgentAdapter::detect_session();
}

// Passing no id makes discovery pick the newest transcript it can verify as this repository's, so
// the result is a session found on disk, not one read from the environment. Exceptions from
// discovery pass through.
std::optional<std::string> ClaudeCodeAdapter::lookup_session_id(const fs::path& repo_root) const {
    const auto path = resolve_session_file(repo_root, std::nullopt);
    if (!path) return std::nullopt;
    return path->stem().string();
}

void ClaudeCodeAdapter::write_skills(const fs::path& repo_root, const List& skills) const {
    // The lambda returns true only to match the type of the fallback value; the result is dropped,
    // so callers cannot tell whether writing succeeded.
    adapter::debug_guarded("Skill distribution to Claude Code failed (best-effort)", false, [&] {
        detail::write_skills_impl(repo_root, skills);
        return true;
    });
}

void detail::write_skills_impl(const fs::path& repo_root, const List& skills) {
    const fs::path target = guidance::ensure_skill_dir(repo_root, fs::path(".claude") / "skills");
    guidance::write_skill_files_to_dir(target, skills, {.fmt = "skill_md", .use_subdirs = true});
}

std::unique_ptr<adapter::AgentAdapter> make_claude_code_adapter() {
    return std::make_unique<ClaudeCodeAdapter>();
}

}  // namespace tavrin::claude_code
