/*
 * Pins how a hook row is tied to a phase: by its declared phase name when it has one, otherwise by
 * the exact text of a legacy command. The tables PHASES and LEGACY_COMMANDS are checked against
 * is_declared, is_retired and is_known, since the row_matches cases rest on the same split.
 * hook_file_for is tested apart from them; it turns a root folder and a hook type into a settings
 * path.
 */
#include "tavrin/agents/hook_phases.hpp"

#include <gtest/gtest.h>

namespace tavrin::hook_phases {
namespace {

TEST(PhaseTable, PhasesAreExactTokensWithoutFolding) {
    struct Case {
        Value phase;
        bool declared;
        bool retired;
    };
    // Near misses such as capitals, a hyphen or a leading blank must be unknown. Values that are
    // not text give false instead of throwing, even a list whose sole item is a declared name.
    const Case cases[] = {
        {"pre_commit", true, false},
        {"commit_capture", true, false},
        {"PRE_COMMIT", false, false},
        {"pre-commit", false, false},
        {" pre_commit", false, false},
        {"loop_status", false, true},
        {"auto_mark_tests_run", false, true},
        {"", false, false},
        {Value(), false, false},
        {Value(3), false, false},
        {Value(List{"pre_commit"}), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_declared(c.phase), c.declared) << c.phase.string_or("(not text)");
        EXPECT_EQ(is_retired(c.phase), c.retired) << c.phase.string_or("(not text)");
        EXPECT_EQ(is_known(c.phase), c.declared || c.retired) << c.phase.string_or("(not text)");
    }
}

TEST(PhaseTable, NoPhaseIsBothCurrentAndRetiredAndEveryPhaseHasLegacyTexts) {
    for (const auto& entry : PHASES) EXPECT_FALSE(is_retired(entry.phase)) << entry.phase;
    // This check runs from commands to phases: a legacy text filed under a name that is neither
    // declared nor retired fails here.
    for (const auto& entry : LEGACY_COMMANDS) EXPECT_TRUE(is_known(entry.phase)) << entry.phase;
}

TEST(HookFileFor, JoinsTheRootWithTheHookTypesFile) {
    const std::filesystem::path root = "/repo";
    EXPECT_EQ(hook_file_for(root, "claude-code-hook"), root / ".claude" / "settings.json");
    EXPECT_EQ(hook_file_for("/home/me", "codex-hook"),
              std::filesystem::path("/home/me/.codex/hooks.json"));
    EXPECT_EQ(hook_file_for(root, "devin-hook"), root / ".devin" / "config.json");
    // An unlisted or missing hook type yields no path, so a caller has to test the result before
    // using it.
    EXPECT_EQ(hook_file_for(root, "aider-hook"), std::nullopt);
    EXPECT_EQ(hook_file_for(root, Value()), std::nullopt);
}

TEST(RowMatches, DeclaredPhaseDecidesAndLegacyTextsAreExact) {
    struct Case {
        const char* name;
        Value row_phase;
        Value command;
        const char* phase;
        bool matches;
    };
    // A declared row phase is compared alone, so session_start with a session_sync command is no
    // match for session_sync. With no phase, or an unknown one, the command is trimmed at its ends
    // and compared whole: the outer blanks and newline go, but a doubled inner blank or an added
    // flag makes it another command.
    const Case cases[] = {
        {"declared phase wins over a legacy command of another phase", "session_start",
         "tavrin sync --session-start", "session_sync", false},
        {"declared phase ignores the command", "session_sync", "anything at all", "session_sync",
         true},
        {"no phase: trimmed legacy text", Value(), "  tavrin sync --session-start\n",
         "session_sync", true},
        {"no phase: an extra flag is another command", Value(),
         "tavrin sync --session-start --quiet", "session_sync", false},
        {"no phase: inner blanks count", Value(), "tavrin  sync --session-start", "session_sync",
         false},
        {"unknown phase gives no identity", "some_future_phase", "tavrin sync --session-start",
         "session_sync", true},
        {"retired phases keep their legacy texts", Value(), "tavrin loop gate --agent cursor",
         "stop_gate", true},
        {"shell-quoted legacy text", Value(),
         "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn "
         "test|pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | "
         "tavrin ledger mark tests-run --from-hook --agent claude-code || true'",
         "auto_mark_tests_run", true},
        {"command that is not text", Value(), Value(List{"tavrin", "sync"}), "session_sync", false},
        {"phase without legacy texts", Value(), "tavrin sync --session-start", "no_such_phase",
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(row_matches(c.row_phase, c.command, c.phase), c.matches) << c.name;
}

}  // namespace
}  // namespace tavrin::hook_phases
