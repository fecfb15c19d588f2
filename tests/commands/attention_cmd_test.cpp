/*
 * Drives the attention commands from argument list to exit code, output streams and the attention
 * file in the repository. The fixture gives each test its own home and repository; record() builds
 * on run(), and records() reads back what was stored. One contrast runs through the tests: in hook
 * mode a payload that is no cue, or a file that cannot be written, still ends with exit code 0 and
 * no output, while use by hand reports its errors. Three tests start the real binary because they
 * need a shell, a terminal or parallel processes; the others run in process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "tavrin/services/attention_file.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

using tavrin::text::contains;

// Claude Code's Notification payload as its hook documentation gives it.
std::string claude_notification(const std::string& message,
                                const std::string& session_field = R"("sess-1")") {
    // Both arguments are pasted in unescaped. session_field must be complete JSON, quotes
    // included, which lets a case pass 42 or an empty string; message must hold no quote or
    // backslash. notification_type is the same for all messages, so the differing kinds expected
    // below cannot come from it.
    return R"({"session_id":)" + session_field +
           R"(,"transcript_path":"/home/u/.claude/projects/-repo/sess-1.jsonl","cwd":"/repo",)"
           R"("permission_mode":"default","hook_event_name":"Notification","message":")" +
           message + R"(","notification_type":"permission_prompt"})";
}
// This payload has no message, so the stored text has to be built from tool_name: "Devin needs
// permission to use exec".
constexpr const char* DEVIN_PERMISSION =
    R"({"session_id":"devin-7","cwd":"/repo","hook_event_name":"PermissionRequest",)"
    R"("tool_name":"exec","tool_input":{"command":"rm -rf build"}})";
// It names a tool as the Devin payload does, but its event is no cue for claude-code, so nothing
// may be stored.
constexpr const char* CLAUDE_PRE_TOOL_USE =
    R"({"session_id":"sess-1","hook_event_name":"PreToolUse","tool_name":"Bash",)"
    R"("tool_input":{"command":"ls"}})";

// GoogleTest builds a new fixture object for each test, so home and repository are never shared
// between tests. Commands run inside one test do share them, and their records add up in one file.
class AttentionCommand : public ::testing::Test {
  protected:
    // An empty cwd stands for the repository root. A missing input and an empty string are
    // different values here: the "empty input" case passes the second.
    CliResult run(const std::vector<std::string>& args, std::optional<std::string> input = {},
                  Env extra = {}, const fs::path& cwd = {}) const {
        Env env = home_.env();
        // The extra variables go behind those of the home, in a copy, so home_ stays unchanged for
        // the next call.
        env.insert(env.end(), extra.begin(), extra.end());
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? repo_.path() : cwd,
                                            .input = std::move(input),
                                            .env = std::move(env)});
    }
    // options is taken by value because the subcommand words are inserted in front of it; the
    // caller's list, such as a row of the case table, is left as it was.
    CliResult record(std::vector<std::string> options, std::optional<std::string> input = {},
                     Env extra = {}) const {
        options.insert(options.begin(), {"attention", "record"});
        return run(options, std::move(input), std::move(extra));
    }
    // The file is read again at each call, so a result kept from earlier does not show records
    // appended since.
    std::vector<attention_file::AttentionRecord> records() const {
        return attention_file::read(repository_files::RepositoryFiles(repo_.path()));
    }
    // The method shares its name with the namespace. Both work inside the class because the lookup
    // of a name before "::" passes over functions.
    fs::path attention_file() const { return paths::attention_jsonl(repo_.path()); }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(AttentionCommand, HookPayloadsBecomeRecordsOnlyWhenTheyAreCues) {
    // The agent that was detected from the environment only selects how the payload is read; the
    // stored agent stays null unless --agent names one. A session id of "" is kept because it is a
    // string, whereas 42 is not one and ends as null. --kind replaces the derived kind, but --text
    // does not replace the message.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::optional<std::string> input;
        Env env;
        // none: nothing is written
        std::optional<Map> stored;  // session_id, agent, kind, text
    } cases[] = {
        {"claude permission",
         {"--from-hook", "--agent", "claude-code"},
         claude_notification("Claude needs your permission to use Bash"),
         {},
         Map{{"session_id", "sess-1"},
             {"agent", "claude-code"},
             {"kind", "permission"},
             {"text", "Claude needs your permission to use Bash"}}},
        {"claude idle prompt",
         {"--from-hook", "--agent", "claude-code"},
         claude_notification("Claude is waiting for your input"),
         {},
         Map{{"session_id", "sess-1"},
             {"agent", "claude-code"},
             {"kind", "question"},
             {"text", "Claude is waiting for your input"}}},
        {"--kind overrides, --text does not",
         {"--from-hook", "--agent", "claude-code", "--kind", "review", "--text", "ignored"},
         claude_notification("Claude is waiting for your input"),
         {},
         Map{{"session_id", "sess-1"},
             {"agent", "claude-code"},
             {"kind", "review"},
             {"text", "Claude is waiting for your input"}}},
        {"devin permission",
         {"--from-hook", "--agent", "devin"},
         DEVIN_PERMISSION,
         {},
         Map{{"session_id", "devin-7"},
             {"agent", "devin"},
             {"kind", "permission"},
             {"text", "Devin needs permission to use exec"}}},
        {"detected agent, agent stays null",
         {"--from-hook"},
         claude_notification("Claude is waiting for your input"),
         {{"CLAUDECODE", "1"}},
         Map{{"session_id", "sess-1"},
             {"agent", Value()},
             {"kind", "question"},
             {"text", "Claude is waiting for your input"}}},
        {"empty session id is kept, not guessed",
         {"--from-hook", "--agent", "claude-code"},
         claude_notification("Claude is waiting for your input", R"("")"),
         {},
         Map{{"session_id", ""},
             {"agent", "claude-code"},
             {"kind", "question"},
             {"text", "Claude is waiting for your input"}}},
        {"numeric session id falls back to the guess (none here)",
         {"--from-hook", "--agent", "claude-code"},
         claude_notification("Claude is waiting for your input", "42"),
         {},
         Map{{"session_id", Value()},
             {"agent", "claude-code"},
             {"kind", "question"},
             {"text", "Claude is waiting for your input"}}},
        {"not a cue for claude",
         {"--from-hook", "--agent", "claude-code"},
         CLAUDE_PRE_TOOL_USE,
         {},
         std::nullopt},
        {"devin event for claude",
         {"--from-hook", "--agent", "claude-code"},
         DEVIN_PERMISSION,
         {},
         std::nullopt},
        {"blank message",
         {"--from-hook", "--agent", "claude-code"},
         claude_notification("  "),
         {},
         std::nullopt},
        {"unknown agent",
         {"--from-hook", "--agent", "nobody"},
         claude_notification("Claude needs your permission to use Bash"),
         {},
         std::nullopt},
        {"no agent detected",
         {"--from-hook"},
         claude_notification("Claude needs your permission to use Bash"),
         {},
         std::nullopt},
        {"not JSON", {"--from-hook", "--agent", "claude-code"}, "Notification!", {}, std::nullopt},
        {"JSON array",
         {"--from-hook", "--agent", "claude-code"},
         R"(["Notification"])",
         {},
         std::nullopt},
        {"empty input", {"--from-hook", "--agent", "claude-code"}, "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole folder goes before each case. A record left by the case before would break
        // both the count of one and the check that no file exists.
        fs::remove_all(paths::repo_dir(repo_.path()));
        const CliResult result = record(c.options, c.input, c.env);
        EXPECT_EQ(result.exit_code, 0);
        // Silence is demanded of the cases that store a record too, not only of those that are
        // passed over.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        if (!c.stored) {
            // Nothing stored means that the file was not even created; an empty file would fail
            // here.
            EXPECT_FALSE(fs::exists(attention_file()));
            continue;
        }
        const auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        // Only the keys listed in the case are compared. The id and the creation time differ from
        // run to run and are left out.
        for (const auto& [key, value] : *c.stored) EXPECT_EQ(*stored[0].find(key), value) << key;
    }
}

// The row `setup` installs, run as Claude Code runs it: through the shell, payload on stdin.
TEST_F(AttentionCommand, TheInstalledClaudeCodeRowRecordsANotificationSilently) {
    TempDir bin;
    // The link gives the binary the plain name tavrin in a folder of its own, which comes first on
    // the PATH below, so a bare `tavrin` in the installed command finds this build.
    fs::create_symlink(tavrin_binary(), bin / "tavrin");
    Env env = home_.env();
    env.emplace_back("PATH", bin.path().string() + ":/usr/bin:/bin");
    // Setup has to succeed first, as it writes the settings file that the next step parses.
    ASSERT_EQ(run_tavrin_in_process({"setup", "ensure", "--agent", "claude-code"},
                                    {.cwd = repo_.path(), .env = env})
                  .exit_code,
              0);
    const Value settings = json::parse(read_file(repo_ / ".claude/settings.json"));
    // row refers into settings, which must therefore live as long as row is used. The command sits
    // two lists deep: the first Notification entry, then the first of its own hooks.
    const Value& row = settings["hooks"]["Notification"].as_list().at(0);
    const std::string command = row["hooks"].as_list().at(0)["command"].as_string();
    const auto run_row = [&](const std::string& payload) {
        auto result = subprocess::run({"/bin/sh", "-c", command},
                                      {.cwd = repo_.path(), .env = env, .input = payload});
        EXPECT_TRUE(result && result->exit_code == 0);
        EXPECT_EQ(result->out + result->err, "");
    };
    run_row(claude_notification("Claude needs your permission to use Bash"));
    // The same command gets an event that is no cue. It must also exit with 0 and say nothing, and
    // the count of one below shows that it stored nothing.
    run_row(CLAUDE_PRE_TOOL_USE);
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(*stored[0].find("agent"), Value("claude-code"));
    EXPECT_EQ(*stored[0].find("kind"), Value("permission"));
}

TEST_F(AttentionCommand, JsonPrintsTheAppendedRecordSpacedOnBothPaths) {
    const CliResult hook = record({"--from-hook", "--agent", "devin", "--json"}, DEVIN_PERMISSION);
    const CliResult by_hand = record({"--text", "caf\u00e9 [b]", "--kind", "task", "--json"});
    for (const CliResult* result : {&hook, &by_hand}) {
        EXPECT_EQ(result->exit_code, 0) << result->err;
        EXPECT_EQ(result->err, "");
    }
    const auto stored = records();
    ASSERT_EQ(stored.size(), 2u);
    // The records lie in the order of the calls, so the hook's is the first. Each printed line
    // must equal the stored record as display_line writes it.
    EXPECT_EQ(hook.out, attention_file::display_line(stored[0]) + "\n");
    EXPECT_EQ(by_hand.out, attention_file::display_line(stored[1]) + "\n");
    EXPECT_TRUE(contains(by_hand.out, R"("kind": "task", "text": "caf\u00e9 [b]")")) << by_hand.out;
}

TEST_F(AttentionCommand, ByHandRecordsTheTextOrSaysWhatIsMissing) {
    // Three spaces count as text when given by hand and are stored untrimmed. A hook message of
    // blanks is no cue, and an empty --text counts as missing.
    const CliResult plain = record({"--text", "   ", "--kind", "review"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out + plain.err, "");
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    // The id and the creation time are copied from the record itself because they cannot be
    // foreseen. The other four fields are fixed, and comparing whole maps also rules out extra
    // keys.
    EXPECT_EQ(stored[0], (Map{{"id", *stored[0].find("id")},
                              {"session_id", Value()},
                              {"agent", Value()},
                              {"kind", "review"},
                              {"text", "   "},
                              {"created_at", *stored[0].find("created_at")}}));

    // An empty --kind is accepted and falls back to "question".
    EXPECT_EQ(record({"--text", "x", "--kind", ""}).exit_code, 0);
    EXPECT_EQ(*records().back().find("kind"), Value("question"));

    for (const auto& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--text", ""}}) {
        const CliResult missing = record(options);
        EXPECT_EQ(missing.exit_code, 1);
        EXPECT_EQ(missing.err, "Error: --text is required (non-hook use)\n");
    }
    // The two refused calls appended nothing: the count is still the one plain record and the one
    // with the empty kind.
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(AttentionCommand, OutsideARepositoryOnlyTheHookStaysSilent) {
    TempDir outside;
    const std::string payload = claude_notification("Claude needs your permission to use Bash");
    // run() is called directly because record() cannot set another working directory.
    const CliResult hook = run({"attention", "record", "--from-hook", "--agent", "claude-code"},
                               payload, {}, outside.path());
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out + hook.err, "");
    // "record" lacks its --text here as well, yet the message is about the repository, so that
    // check comes first.
    for (const auto& args : {std::vector<std::string>{"attention", "record"},
                             std::vector<std::string>{"attention", "show"}}) {
        const CliResult result = run(args, {}, {}, outside.path());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "Error: Not in a git repository\n");
    }
    // Neither the hook nor the failed commands may leave a .tavrin folder behind in a directory
    // that is no repository.
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A cloned repository may carry the attention file as a link to any file of the user.
TEST_F(AttentionCommand, ALinkedAttentionFileIsLeftUntouched) {
    TempDir outside;
    write_file(outside / "victim", "keep\n");
    // The parent folders are real, so only the last part of the path is a link.
    fs::create_directories(attention_file().parent_path());
    fs::create_symlink(outside / "victim", attention_file());

    const CliResult hook = record({"--from-hook", "--agent", "claude-code"},
                                  claude_notification("Claude needs your permission to use Bash"));
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out + hook.err, "");

    const CliResult by_hand = record({"--text", "x"});
    EXPECT_EQ(by_hand.exit_code, 1);
    // The failure is told twice: a short line on standard output, and on standard error the reason
    // with the target of the link.
    EXPECT_EQ(by_hand.out,
              "✘ attention record failed: " + attention_file().string() + ": left alone\n");
    EXPECT_EQ(by_hand.err, attention_file().string() +
                               " is left alone: .tavrin/state/attention.jsonl"
                               " is a link to " +
                               (outside / "victim").string() + "\n");
    // Had either call appended through the link, its record would follow "keep" here.
    EXPECT_EQ(read_file(outside / "victim"), "keep\n");
}

TEST_F(AttentionCommand, MalformedCommandLinesStayUsageErrorsInHookMode) {
    // --agent lacks its value, so the command line itself is wrong. Hook mode hushes unusable
    // payloads, not this, and exit code 2 stays.
    const CliResult result = record({"--from-hook", "--agent"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_FALSE(fs::exists(attention_file()));
}

TEST_F(AttentionCommand, AHookWithATerminalOnStandardInputWritesNothing) {
    Env env = home_.env();
    env.emplace_back("PATH", tavrin_binary().parent_path().string() + ":/usr/bin:/bin");
    // Standard input is the terminal and no payload is ever typed. A command that waited for the
    // end of input would hang, and "exit=0" would never appear. The sleep keeps the shell alive
    // after the echo.
    TerminalSession session({"/bin/sh", "-c",
                             "cd '" + repo_.path().string() +
                                 "' && tavrin attention record --from-hook --agent claude-code; "
                                 "echo exit=$?; sleep 30"},
                            env);
    // Waiting comes first: before the exit code is printed, the missing file would prove nothing.
    session.wait_for("exit=0");
    EXPECT_FALSE(fs::exists(attention_file()));
}

// The desktop app appends from many agents at once; the sidecar lock keeps every line whole.
TEST_F(AttentionCommand, ParallelAppendersLeaveOneWholeLineEach) {
    // xargs starts one process per number, up to 16 at a time, and puts the number in place of {}.
    // The 300 extra characters make the lines long, so that overlapping writes would show.
    const std::string command = "seq 16 | xargs -P 16 -I{} '" + tavrin_binary().string() +
                                "' attention record --kind task --text 'cue {} " +
                                std::string(300, 'x') + "'";
    Env env = home_.env();
    const auto result =
        subprocess::run({"/bin/sh", "-c", command}, {.cwd = repo_.path(), .env = env});
    ASSERT_TRUE(result);
    // The shell returns the status of xargs, the last command in the pipe, and xargs reports
    // failure if one of its commands fails. This one check thus covers all 16.
    ASSERT_EQ(result->exit_code, 0) << result->err;
    const std::string content = read_file(attention_file());
    const auto lines = text::splitlines(content);
    ASSERT_EQ(lines.size(), 16u);
    // Count and parsing belong together: merged lines lower the count, and torn ones no longer
    // parse.
    for (std::string_view line : lines) EXPECT_TRUE(json::try_parse(line)) << line;
    EXPECT_EQ(records().size(), 16u);
}

TEST_F(AttentionCommand, ShowListsOldestFirstWithDataPrintedLiterally) {
    const CliResult empty = run({"attention", "show"});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "  (no attention records)\n");
    EXPECT_EQ(run({"attention", "show", "--json"}).out, "");
    // Showing an empty list must not create the folder; only recording does.
    EXPECT_FALSE(fs::exists(paths::repo_dir(repo_.path())));

    // The rows are irregular on purpose. A missing kind or time prints as "?", a missing text as
    // nothing, a null text as "None" and the number 7 as "7". Square brackets are data and must
    // come out unchanged, even an unmatched "[/red]".
    const std::string lines[] = {
        R"({"id":"1","kind":"permission","text":"Allow [bold]rm[/bold]?","created_at":"2026-01-02T03:04:05Z"})",
        R"({"id":"2","text":"stray [/red] tag","created_at":"2026-01-02T03:04:06Z"})",
        R"({"id":"3","kind":"question"})",
        R"({"id":"4","kind":7,"text":null,"created_at":"2026-01-02T03:04:07Z"})",
    };
    std::string content;
    for (const auto& line : lines) content += std::string(line) + "\n";
    // The file is written directly because these rows lack fields that a recorded entry has.
    write_file(attention_file(), content);

    const CliResult shown = run({"attention", "show"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "  · 2026-01-02T03:04:05Z  permission  Allow [bold]rm[/bold]?\n"
              "  · 2026-01-02T03:04:06Z  ?  stray [/red] tag\n"
              "  · ?  question  \n"
              "  · 2026-01-02T03:04:07Z  7  None\n");

    const CliResult as_json = run({"attention", "show", "--json"});
    // The input lines have no spaces after colons and commas. The expected lines pass through
    // display_line, so --json prints the records in that form and does not copy the file's bytes.
    std::string expected;
    for (const auto& line : lines)
        expected += attention_file::display_line(json::parse(line).as_map()) + "\n";
    EXPECT_EQ(as_json.out, expected);
}

TEST_F(AttentionCommand, ShowOfAnUnreadableFileSaysSoAndListsNothing) {
    // The first line is a good record and the second is not UTF-8. One bad byte makes the whole
    // file unreadable, so the good record is not listed either.
    write_file(attention_file(), "{\"id\":\"1\",\"kind\":\"task\",\"text\":\"ok\"}\n\xff\n");
    for (const auto& args : {std::vector<std::string>{"attention", "show"},
                             std::vector<std::string>{"attention", "show", "--json"}}) {
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "✘ Cannot read the attention file: not UTF-8 text: " +
                                  attention_file().string() + "\n");
    }
}

TEST_F(AttentionCommand, BareGroupPrintsItsHelp) {
    // Without a subcommand the group prints its help and counts as a success, and it leaves the
    // repository untouched.
    const CliResult result = run({"attention"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.out,
                         "Examples:\n    tavrin attention record --from-hook --agent "
                         "claude-code\n    tavrin attention show\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "record")) << result.out;
    EXPECT_FALSE(fs::exists(paths::repo_dir(repo_.path())));
}

}  // namespace
}  // namespace tavrin::test
