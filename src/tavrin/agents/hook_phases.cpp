/*
 * Keeps the tables of current and retired hook phases with the old command texts of each, and
 * answers questions about installed rows from them. Checks on a phase scan the two phase tables,
 * while row_matches asks is_known first and turns to the old texts only when the row's phase is
 * not a known one. The tables are constant and the functions keep no state, so calls may come in
 * any order. The lookups of hook files and their shapes run over a separate table in the header.
 */
#include "tavrin/agents/hook_phases.hpp"

#include <algorithm>

#include "tavrin/utils/text.hpp"

namespace tavrin::hook_phases {

// The length is part of the type declared in the header, so both must change together. Too many
// entries fail to compile, but too few leave trailing entries with an empty phase, and an empty
// string would then pass as a declared phase.
const std::array<PhaseEntry, 8> PHASES{{
    {"session_sync",
     "Refreshes the offline context cache at session start. Destructive: it also scoops any "
     "pending .commit-attestation.yaml, which is why it is kept distinct from the read-only "
     "session_start emitter below."},
    {"session_start", "Injects rules and context at session start (read-only emitter)."},
    {"pre_commit", "Injects the pre-commit gate's rules, scoped to git commit/add."},
    {"pre_push", "Injects the pre-push gate's rules, scoped to git push."},
    {"enforcement",
     "Injects enforceable rules on every tool call. Deliberately unscoped, since enforceable "
     "rules must also see non-git commands."},
    {"auto_mark_spec_approved",
     "Records a spec-approved milestone from a plan-mode approval. The harness witnesses the "
     "ExitPlanMode tool event directly, so this is evidence rather than self-report."},
    {"attention", "Records that the human is needed, for the desktop app to surface."},
    {"commit_capture",
     "Records the commit a `git commit` tool call just made, from the harness rather than from "
     "a git hook, so capture survives a hook manager deleting post-commit. User-level only: it "
     "lives in ~/.claude/settings.json, where no repo file can remove it."},
}};

// An entry here keeps old rows recognisable by their stored phase. If "stop_gate" were dropped,
// is_known would no longer accept it and a row carrying it would be judged by its command text
// alone.
const std::array<PhaseEntry, 3> RETIRED_PHASES{{
    {"loop_status",
     "Re-injected the active change's loop state at session start. Removed with the loop "
     "workflow: collection is passive, and nothing an agent reads at session start should "
     "describe process it is expected to run."},
    {"stop_gate",
     "Blocked turn end while a change's loop criteria were unmet. Removed with the loop "
     "workflow: tavrin never blocks on process evidence."},
    {"auto_mark_tests_run",
     "Recorded a tests-run milestone by pattern-matching the shell command string. Removed "
     "because a matcher cannot tell `npx vitest run` from `rg 'vitest'`: measured across this "
     "workspace, half the harness-marked test runs were fabricated, and both commit gates "
     "credited them. Agents self-report test runs instead \xe2\x80\x94 a weaker claim, honestly "
     "labelled, rather than a stronger one that is false. Note what this does and does not "
     "buy: it removes a source of ACCIDENTAL false evidence, which is the failure that was "
     "actually observed. It does not make the ledger unforgeable, and it leaves `tests-run` "
     "with no witnessed form at all. Restoring one means having tavrin execute the command and "
     "read its real exit code, rather than guessing from its text."},
}};

namespace {

// LEGACY_COMMANDS holds spans over this and the following arrays, not copies, so they must keep
// static storage.
constexpr std::string_view SESSION_SYNC_COMMANDS[] = {"tavrin sync --session-start"};
// The last command is one text joined from two literals, and the space before the closing quote of
// the first belongs to it. It begins with the sync command yet counts only for session_start,
// because texts are compared whole and never by prefix.
constexpr std::string_view SESSION_START_COMMANDS[] = {
    "tavrin rules context --phase session_start --event SessionStart",
    "tavrin rules context --phase session_start --event SessionStart --agent codex-cli",
    "tavrin rules context --phase session_start --event SessionStart --agent devin",
    "tavrin rules context --phase session_start --event SessionStart --agent gemini-cli",
    "tavrin sync --session-start >/dev/null 2>&1; tavrin rules context --phase session_start "
    "--agent cursor",
};
constexpr std::string_view PRE_COMMIT_COMMANDS[] = {
    "tavrin rules context --phase pre_commit --event PreToolUse",
    "tavrin rules context --phase pre_commit --event PreToolUse --agent codex-cli",
    "tavrin rules context --phase pre_commit --event PreToolUse --agent devin",
};
constexpr std::string_view PRE_PUSH_COMMANDS[] = {
    "tavrin rules context --phase pre_push --event PreToolUse",
    "tavrin rules context --phase pre_push --event PreToolUse --agent codex-cli",
    "tavrin rules context --phase pre_push --event PreToolUse --agent devin",
};
// These texts name no phase of their own. Only their place in this array ties them to enforcement,
// unlike the pre_commit and pre_push texts, which carry a --phase flag.
constexpr std::string_view ENFORCEMENT_COMMANDS[] = {
    "tavrin rules context --event PreToolUse --agent claude-code",
    "tavrin rules context --event PreToolUse --agent codex-cli",
    "tavrin rules context --event PreToolUse --agent devin",
};
constexpr std::string_view LOOP_STATUS_COMMANDS[] = {
    "tavrin loop status --brief",
    "tavrin loop status --brief --from-hook --agent claude-code",
    "tavrin loop status --brief --from-hook --agent codex-cli",
    "tavrin loop status --brief --from-hook --agent devin",
    "tavrin loop status --brief --from-hook --agent gemini-cli",
};
constexpr std::string_view STOP_GATE_COMMANDS[] = {
    "tavrin loop gate --agent claude-code",
    "tavrin loop gate --agent codex-cli",
    "tavrin loop gate --agent cursor",
    "tavrin loop gate --agent devin",
};
constexpr std::string_view AUTO_MARK_SPEC_APPROVED_COMMANDS[] = {
    "tavrin ledger mark spec-approved --from-hook",
    "tavrin ledger mark spec-approved --from-hook --agent claude-code",
    "tavrin ledger mark spec-approved --from-hook --agent devin",
};

// Every three literals form one command, and the four commands differ only in the trailing --agent
// option. The shell text stores its input in a variable because both grep and the tavrin call need
// to read it, and "|| true" makes the command succeed when grep finds nothing. Quotes and spacing
// must stay as they are, since a single changed character stops an old row from matching.
constexpr std::string_view AUTO_MARK_TESTS_RUN_COMMANDS[] = {
    "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|"
    "pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | tavrin "
    "ledger mark tests-run --from-hook || true'",
    "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|"
    "pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | tavrin "
    "ledger mark tests-run --from-hook --agent claude-code || true'",
    "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|"
    "pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | tavrin "
    "ledger mark tests-run --from-hook --agent codex-cli || true'",
    "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|"
    "pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | tavrin "
    "ledger mark tests-run --from-hook --agent cursor || true'",
};

constexpr std::string_view ATTENTION_COMMANDS[] = {
    "tavrin attention record --from-hook --agent claude-code",
    "tavrin attention record --from-hook --agent devin",
};
// The last text filters in the shell before tavrin starts. Its second pattern also accepts words
// between the two, so a payload with "git -C app commit" is passed on, while one without "commit"
// ends the case with nothing run.
constexpr std::string_view COMMIT_CAPTURE_COMMANDS[] = {
    "tavrin attest add --from-hook --agent claude-code",
    "tavrin attest add --from-hook --agent claude-code --user",
    "sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | "
    "tavrin attest add --from-hook --agent claude-code --user 2>/dev/null || true;; esac'",
};

// A template because the two phase tables differ in length, 8 and 3. A value that is not a string
// names no phase, and the comparison is exact, so "Pre_Commit" does not match "pre_commit".
template <std::size_t N>
bool names_a_phase_of(const std::array<PhaseEntry, N>& table, const Value& phase) {
    if (!phase.is_string()) return false;
    return std::any_of(table.begin(), table.end(),
                       [&](const PhaseEntry& entry) { return entry.phase == phase.as_string(); });
}

}  // namespace

// The 11 sets cover the 8 current and 3 retired phases, one set for each. row_matches stops at the
// first set with the wanted phase, so a second set for the same phase would never be consulted;
// further texts belong in the phase's existing array.
const std::array<LegacyCommandSet, 11> LEGACY_COMMANDS{{
    {"session_sync", SESSION_SYNC_COMMANDS},
    {"session_start", SESSION_START_COMMANDS},
    {"pre_commit", PRE_COMMIT_COMMANDS},
    {"pre_push", PRE_PUSH_COMMANDS},
    {"enforcement", ENFORCEMENT_COMMANDS},
    {"loop_status", LOOP_STATUS_COMMANDS},
    {"stop_gate", STOP_GATE_COMMANDS},
    {"auto_mark_spec_approved", AUTO_MARK_SPEC_APPROVED_COMMANDS},
    {"auto_mark_tests_run", AUTO_MARK_TESTS_RUN_COMMANDS},
    {"attention", ATTENTION_COMMANDS},
    {"commit_capture", COMMIT_CAPTURE_COMMANDS},
}};

bool is_declared(const Value& phase) { return names_a_phase_of(PHASES, phase); }

bool is_retired(const Value& phase) { return names_a_phase_of(RETIRED_PHASES, phase); }

// A true answer also implies that the value is a string, which row_matches relies on when it reads
// the phase as one.
bool is_known(const Value& phase) { return is_declared(phase) || is_retired(phase); }

HookShape hook_shape_of(std::string_view htype) {
    for (const HookTypeFile& entry : HOOK_TYPE_FILES)
        if (entry.hook_type == htype) return entry.shape;
    return HookShape::grouped;
}

std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   const Value& htype) {
    if (!htype.is_string()) return std::nullopt;
    // The first entry with the same name gives the path: "cursor-hook" under /work/app yields
    // /work/app/.cursor/hooks.json.
    for (const HookTypeFile& entry : HOOK_TYPE_FILES)
        if (entry.hook_type == htype.as_string()) return repo_root / entry.directory / entry.file;
    return std::nullopt;
}

bool row_matches(const Value& row_phase, const Value& command, std::string_view phase) {
    // A known phase settles the matter either way. A row stored as "pre_push" is refused for
    // "pre_commit" even if its command is an old pre_commit text. A missing or unknown phase falls
    // through to the command text.
    if (is_known(row_phase)) return row_phase.as_string() == phase;
    if (!command.is_string()) return false;
    // Only the ends are trimmed. A command with a doubled space inside stays different from the
    // old text and does not match.
    const std::string_view trimmed = text::strip(command.as_string());
    for (const LegacyCommandSet& set : LEGACY_COMMANDS)
        if (set.phase == phase)
            return std::find(set.commands.begin(), set.commands.end(), trimmed) !=
                   set.commands.end();
    return false;
}

}  // namespace tavrin::hook_phases
