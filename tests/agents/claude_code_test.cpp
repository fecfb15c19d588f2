/*
 * Checks the claude-code adapter as the rest of the program reaches it, by looking it up in the
 * registry and calling its methods. Fixed expectations pin the traits and hook rows, while the
 * capture command is run in a real shell against a substitute tool. Session lookups and skill
 * handling work on temporary homes and repositories, so what a test finds depends on the files it
 * wrote there. Several tests set up a broken folder layout and expect an empty answer or a reason,
 * not an exception.
 */
#include "tavrin/agents/claude_code.hpp"

#include <gtest/gtest.h>

#include "agents/claude_code_fixture.hpp"
#include "support/hook_rows.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/hook_phases.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::claude_code {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;

// Gives one compact string, so a comparison covers the order of the keys as well as their values.
// Characters outside ASCII stay as they are.
std::string dumped(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// Throws when the adapter is not registered, so that a test fails with a clear message instead of
// dereferencing null.
const adapter::AgentAdapter& adapter() {
    const adapter::AgentAdapter* found = adapter_registry::get_adapter_by_name("claude-code");
    if (found == nullptr) throw std::runtime_error("claude-code is not registered");
    return *found;
}

TEST(ClaudeCodeAdapter, IsRegisteredUnderItsNameWithItsTraits) {
    // Compares addresses: the other name must lead to the same registered object, not to a second
    // adapter.
    EXPECT_EQ(&adapter(), adapter_registry::get_adapter_by_name("Claude"));
    EXPECT_EQ(adapter().name(), "claude-code");
    EXPECT_EQ(adapter().provider(), "anthropic");
    EXPECT_EQ(dumped(adapter().session_facts_capabilities()),
              R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":true})");
    EXPECT_EQ(adapter().session_id_env_vars(), std::vector<std::string>{"CLAUDE_CODE_SESSION_ID"});
}

TEST(ClaudeCodeAdapter, HookRowsAreExact) {
    // This row is fetched by its own method and does not appear in the list checked below.
    EXPECT_EQ(
        dumped(test::hook_row_value(*adapter().get_session_start_config())),
        R"j({"type":"claude-code-hook","event":"SessionStart","command":"tavrin sync --session-start","phase":"session_sync"})j");
    const List rows = test::hook_rows_value(adapter().get_hook_configs());
    // Spelled as it looks inside a JSON string, with a backslash before each double quote, because
    // it is pasted into the expected dump. The command itself has plain quotes there.
    const std::string capture =
        R"j(sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | )j"
        R"j(tavrin attest add --from-hook --agent claude-code --user 2>/dev/null || true;; esac')j";
    // One string for the whole list, so an added, missing or reordered row fails as surely as a
    // changed field.
    EXPECT_EQ(
        dumped(rows),
        "["
        R"j({"type":"claude-code-hook","event":"SessionStart","matcher":"","command":"tavrin rules context --phase session_start --event SessionStart","phase":"session_start"},)j"
        R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)","command":"tavrin rules context --phase pre_commit --event PreToolUse","phase":"pre_commit"},)j"
        R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)","command":"tavrin rules context --phase pre_push --event PreToolUse","phase":"pre_push"},)j"
        R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","command":"tavrin rules context --event PreToolUse --agent claude-code","phase":"enforcement"},)j"
        R"j({"type":"claude-code-hook","event":"PostToolUse","matcher":"ExitPlanMode","command":"tavrin ledger mark spec-approved --from-hook --agent claude-code","phase":"auto_mark_spec_approved"},)j"
        R"j({"type":"claude-code-hook","event":"Notification","matcher":"","command":"tavrin attention record --from-hook --agent claude-code","phase":"attention"},)j"
        R"j({"type":"claude-code-hook","event":"PostToolUse","matcher":"Bash","command":")j" +
            capture +
            R"j(","phase":"commit_capture","user_level":true})j"
            "]");
    // Guards against a row whose phase is misspelt or was never declared in hook_phases.
    for (const auto& row : adapter().get_hook_configs())
        EXPECT_TRUE(hook_phases::is_declared(Value(row.phase)));

    // Every call builds new rows.
    auto first = adapter().get_hook_configs();
    // Changes the caller's copy; the next call must still return the original command.
    first[0].command = "changed";
    EXPECT_EQ(adapter().get_hook_configs()[0].command,
              "tavrin rules context --phase session_start --event SessionStart");
}

// Runs the hook's real shell text, so quoting, pattern matching and exit status are tested as a
// shell sees them. A substitute `tavrin` shows whether it was started, and with what.
TEST(ClaudeCodeAdapter, CommitCaptureStartsTheCaptureOnlyForCommitPayloadsAndAlwaysSucceeds) {
    TempDir bin;
    const fs::path received = bin / "received";
    // A stand-in for the tool that records its input and arguments, then fails.
    test::write_file(bin / "tavrin", "#!/bin/sh\ncat > \"" + received.string() +
                                         "\"\necho \"$*\" >> \"" + received.string() +
                                         "\"\nexit 3\n");
    // Without the execute permission the shell could not start the script by name.
    fs::permissions(bin / "tavrin", fs::perms::owner_all);
    // The temporary folder comes first so that its `tavrin` is found before an installed one. The
    // rest of the path stays because the scripts need `cat`.
    const std::string path = bin.path().string() + ":" + std::getenv("PATH");

    struct Case {
        const char* name;
        std::string payload;
        bool captured;
    };
    // The filter looks for "git" followed anywhere by "commit". The log payload has the first word
    // but not the second, while the status payload matches through its file name: the shell lets
    // too much through, not too little.
    const std::vector<Case> cases{
        {"a commit", R"({"tool_input":{"command":"git commit -m 'Fix it'"},"tool_response":{}})",
         true},
        {"the log", R"({"tool_input":{"command":"git log --oneline"}})", false},
        {"a status mentioning a file named commit",
         R"({"tool_input":{"command":"git status docs/commit.md"}})", true},
        {"no git at all", R"({"tool_input":{"command":"ls"}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A record left by the previous case would make a payload that starts nothing look
        // captured.
        fs::remove(received);
        const auto result = subprocess::run({"/bin/sh", "-c", COMMIT_CAPTURE_COMMAND},
                                            {.env = {{"PATH", path}}, .input = c.payload});
        ASSERT_TRUE(result);
        // The substitute exits with 3, so a 0 here shows that the command hides the tool's
        // failure. A payload that matches no pattern also ends in 0.
        EXPECT_EQ(result->exit_code, 0);
        EXPECT_EQ(result->out + result->err, "");
        if (c.captured) {
            // The payload arrives unchanged and without an added newline, so the recorded
            // arguments follow directly after its last brace.
            EXPECT_EQ(test::read_file(received),
                      c.payload + "attest add --from-hook --agent claude-code --user\n");
        } else {
            EXPECT_FALSE(fs::exists(received));
        }
    }
}

TEST(ClaudeCodeAdapter, UnderWindowsRulesTheCaptureRowIsTheCaptureCommandItself) {
    // The family is passed in, so both forms can be checked on any host. The Windows form has no
    // `sh` wrapper and therefore no filter on the payload.
    EXPECT_EQ(commit_capture_command(host_system::Family::windows),
              "tavrin attest add --from-hook --agent claude-code --user");
    EXPECT_EQ(commit_capture_command(host_system::Family::posix), COMMIT_CAPTURE_COMMAND);
}

TEST(ClaudeCodeAdapter, DetectsClaudeCodeByExactEnvironmentValues) {
    struct Case {
        // In the order CLAUDECODE, CLAUDE_CODE_ENTRYPOINT, CLAUDE_CODE; nullopt stands for a
        // variable that is not set.
        std::optional<std::string> claudecode, entrypoint, claude_code;
        bool detected;
    };
    // One exact value is enough, whichever variable holds it. Trailing space, other case and near
    // values do not count: "1 ", "CLI", "0", "sdk-ts" and "true" are all refused.
    const std::vector<Case> cases{
        {"1", std::nullopt, std::nullopt, true},
        {"1 ", std::nullopt, std::nullopt, false},
        {std::nullopt, "cli", std::nullopt, true},
        {std::nullopt, "CLI", std::nullopt, false},
        {std::nullopt, std::nullopt, "1", true},
        {"0", "sdk-ts", "true", false},
        {std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // All three are controlled in every round, so variables of the session that runs the tests
        // cannot decide the result. They are named objects because the settings must last until
        // detect() has run.
        ScopedEnv a("CLAUDECODE", c.claudecode), b("CLAUDE_CODE_ENTRYPOINT", c.entrypoint),
            d("CLAUDE_CODE", c.claude_code);
        EXPECT_EQ(adapter().detect(), c.detected)
            << c.claudecode.value_or("-") << " " << c.entrypoint.value_or("-") << " "
            << c.claude_code.value_or("-");
    }
}

TEST(ClaudeCodeAdapter, NotificationsBecomeAttentionItems) {
    // Returns "none" for an event that maps to nothing, so that both outcomes can be compared as
    // strings.
    const auto item = [](const std::string& payload) {
        const auto mapped = adapter().map_attention_event(json::parse(payload));
        return mapped ? dumped(*mapped) : std::string("none");
    };
    EXPECT_EQ(
        item(
            R"({"hook_event_name":"Notification","message":"Claude needs your permission to use Bash"})"),
        R"({"kind":"permission","text":"Claude needs your permission to use Bash"})");
    // The wording is matched without regard to case, and the text is passed on untrimmed, with its
    // trailing space.
    EXPECT_EQ(item(R"({"hook_event_name":"Notification","message":"Please APPROVE the plan "})"),
              R"({"kind":"permission","text":"Please APPROVE the plan "})");
    // "shallow" contains "allow": the word is found inside other words too, and the message
    // becomes a permission request.
    EXPECT_EQ(item(R"({"hook_event_name":"Notification","message":"The water is shallow"})"),
              R"({"kind":"permission","text":"The water is shallow"})");
    // An empty hook_event_name gives way to `event`. A message without permission wording becomes
    // a question.
    EXPECT_EQ(
        item(
            R"({"hook_event_name":"","event":"Notification","message":"Claude is waiting for your input"})"),
        R"({"kind":"question","text":"Claude is waiting for your input"})");
    // A non-empty hook_event_name wins over `event`, so the Stop payload is dropped. A blank,
    // numeric or absent message yields nothing, and neither does a payload that is not an object.
    for (const char* none : {R"({"hook_event_name":"Stop","event":"Notification","message":"x"})",
                             R"({"hook_event_name":"Notification","message":"   "})",
                             R"({"hook_event_name":"Notification","message":5})",
                             R"({"hook_event_name":"Notification"})", R"(["Notification"])"})
        EXPECT_EQ(item(none), "none") << none;
}

TEST(ClaudeCodeAdapter, NpxCoversSkillsOnlyThroughLiveLinksIntoItsInstallFolder) {
    TempRepo repo;
    const fs::path claude_skills = repo / ".claude" / "skills";
    const fs::path npx_skills = repo / ".agents" / "skills";
    fs::create_directories(npx_skills / "tavrin-rules");
    EXPECT_FALSE(adapter().npx_covers_skills(repo.path()));  // no Claude skills folder

    // Three entries that must not count, even together: a real folder, a link that leads outside
    // the install folder, and a link into it under a name without the tool's prefix.
    fs::create_directories(claude_skills / "tavrin-copy");  // a real folder holding a copy
    TempDir outside;
    fs::create_directory_symlink(outside.path(), claude_skills / "tavrin-outside");
    fs::create_directory_symlink(npx_skills / "tavrin-rules",
                                 claude_skills / "my-rules");  // not the tool's name
    EXPECT_FALSE(adapter().npx_covers_skills(repo.path()));

    // One link with the right name and a live target is enough, although the three entries above
    // are still there.
    fs::create_directory_symlink(npx_skills / "tavrin-rules", claude_skills / "tavrin-rules");
    EXPECT_TRUE(adapter().npx_covers_skills(repo.path()));
    fs::remove_all(npx_skills / "tavrin-rules");  // the link now dangles
    EXPECT_FALSE(adapter().npx_covers_skills(repo.path()));

    // The install folder itself may be a link; targets compare resolved.
    fs::remove_all(repo / ".agents");
    // The link made earlier in the Claude folder is reused. Its target path exists again once
    // `.agents/skills` leads to this folder, so both sides have to be resolved before they are
    // compared.
    fs::create_directories(outside / "real-skills" / "tavrin-rules");
    fs::create_directories(repo / ".agents");
    fs::create_directory_symlink(outside / "real-skills", npx_skills);
    EXPECT_TRUE(adapter().npx_covers_skills(repo.path()));
}

TEST(ClaudeCodeAdapter, OperationsNeverRaise) {
    TempHome home;
    TempRepo repo;
    // A projects root that is a file: nothing can be listed.
    test::write_file(home.path() / ".claude" / "projects", "not a folder");
    // No call here may throw. Each one reports the unusable store in its own way: no id, no
    // telemetry, no sessions, or a result with a reason.
    EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
    EXPECT_EQ(adapter().get_telemetry_for_session(repo.path(), std::nullopt), std::nullopt);
    EXPECT_TRUE(
        adapter()
            .sessions_mentioning(repo.path(), {std::string(40, 'a')}, std::nullopt, std::nullopt)
            .empty());
    const auto result = adapter().get_session_facts_result(repo.path(), std::nullopt);
    EXPECT_FALSE(result.facts);
    // A projects path that is a file is reported in the same way as a store that is not there.
    EXPECT_EQ(result.reason, "store-missing");
}

TEST(ClaudeCodeAdapter, CurrentSessionIdAndFactsThroughTheAdapter) {
    TempHome home;
    TempRepo repo;
    // The session's folder name and working directory are built from the resolved path, because a
    // temporary folder may itself be reached through a link.
    const fs::path root = fs::canonical(repo.path());
    test::claude::Transcript(test::claude::session_uuid(7), root.string())
        .response({test::claude::bash("b", "ls")}, test::claude::Usage{.input = 2})
        .write_to(test::claude::projects_dir(home.path()) /
                  test::claude::project_folder_name(root));

    // No session is named here; the one transcript recorded for this repository has to be found
    // from the path alone.
    EXPECT_EQ(adapter().get_session_id(repo.path()), test::claude::session_uuid(7));
    const auto result = adapter().get_session_facts_result(repo.path(), std::nullopt);
    ASSERT_TRUE(result.facts);
    EXPECT_EQ(result.facts->session_id, test::claude::session_uuid(7));
    // The transcript holds one response, hence one API call.
    EXPECT_EQ(adapter()
                  .get_telemetry_for_session(repo.path(), test::claude::session_uuid(7))
                  ->api_call_count,
              1);
}

}  // namespace
}  // namespace tavrin::claude_code

namespace tavrin::claude_code {
namespace {

TEST(ClaudeCodeAdapter, SkillsAreWrittenIntoTheRepositorysClaudeSkillFolder) {
    TempRepo repo;
    // Even with no skills to write, the folder is created.
    adapter().write_skills(repo.path(), {});
    EXPECT_TRUE(fs::is_directory(repo / ".claude" / "skills"));

    // Has no "tavrin-" prefix, so it stands for a skill that distribution must leave alone.
    test::write_file(repo / ".claude" / "skills" / "mine" / "SKILL.md", "the user's own\n");
    const Value skill =
        Map{{"contextType", "skill:release-notes"},
            {"content", "Write release notes from the change log."},
            {"source", "project"},
            {"metadata", Map{{"name", "Release notes"}, {"description", "Drafts notes"}}}};
    // Joined to the skills folder, this name would lead to `.claude/escape`, one level above it.
    // The last check of the test makes sure nothing is created there.
    const Value unsafe =
        Map{{"contextType", "skill:../escape"}, {"content", "x"}, {"source", "project"}};
    // Both go in one call, so the refused name must not keep the valid skill from being written.
    adapter().write_skills(repo.path(), List{skill, unsafe});

    // "skill:release-notes" ends up in the folder "tavrin-release-notes": the part after the
    // colon, with the tool's prefix in front.
    const std::string written =
        test::read_file(repo / ".claude" / "skills" / "tavrin-release-notes" / "SKILL.md");
    EXPECT_NE(written.find("Write release notes from the change log."), std::string::npos)
        << written;
    EXPECT_EQ(test::read_file(repo / ".claude" / "skills" / "mine" / "SKILL.md"),
              "the user's own\n");
    EXPECT_FALSE(fs::exists(repo / ".claude" / "escape"));
}

TEST(ClaudeCodeAdapter, SkillDistributionFailsQuietly) {
    TempRepo repo;
    // With a file in its place, the folder `.claude/skills` cannot be created.
    test::write_file(repo / ".claude", "a file where the folder should be");
    EXPECT_NO_THROW(adapter().write_skills(repo.path(), {}));
    // The same call below the adapter does throw, which shows that the line above passed because
    // the adapter caught a real failure.
    EXPECT_THROW(detail::write_skills_impl(repo.path(), {}), std::exception);
}

}  // namespace
}  // namespace tavrin::claude_code
