// `tavrin rules context` run as the agents' hooks run it: the built binary in a real
// repository under a temporary HOME, payloads on standard input. Every run must exit 0 and
// leave standard error empty, whatever it prints.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

using rules_cmd::SESSION_START_CONTEXT_INTRO;

// Builds the payload an agent sends before it runs a shell command. The tool name can be changed
// because InstalledRows sends "exec" for devin.
std::string payload(const std::string& command, const char* tool_name = "Bash") {
    return json::dump(Map{{"session_id", "s-1"},
                          {"hook_event_name", "PreToolUse"},
                          {"tool_name", tool_name},
                          {"tool_input", Map{{"command", command}}}});
}

// What the hook prints, checked for the hook's contract first.
std::string hook_output(const CliResult& result) {
    // These checks do not end the test: the function returns a value, which gtest's fatal
    // assertions do not allow, and the output is still worth comparing after a failure.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    return result.out;
}

// Uses the default layout and adds the line feed, because the tests compare the complete output of
// a run and not just the parsed document.
std::string context_document(std::string_view event, std::string_view text) {
    return json::dump(Map{{"hookSpecificOutput",
                           Map{{"hookEventName", event}, {"additionalContext", text}}}}) +
           "\n";
}

// What a session start prints when there are no rules to add, for the agents that take the
// hookSpecificOutput shape.
const std::string INTRO_DOCUMENT = context_document("SessionStart", SESSION_START_CONTEXT_INTRO);
// The commit is not the first command on the line, so the gate has to find it behind the "cd".
const std::string NO_VERIFY = "cd api && git commit --no-verify -m wip";

// Each entry has a part to play: small-steps has the right phase but is no process rule, always
// names no phase, retired is superseded, and greet and commit-message belong to one phase each.
// The em dash brings non-ASCII text into the output.
const char* CACHE = R"(principles:
  small-steps: {description: Commit small steps, applies_at: [session_start]}
process:
  commit-message: {title: Commit message, description: "Say why — not what", applies_at: [pre_commit]}
  greet: {description: Read the plan first, applies_at: [session_start]}
  always: {description: Run the tests}
  retired: {description: gone, status: superseded, applies_at: [session_start]}
)";

// Each test gets a home and a repository of its own, so a cache or configuration written by one is
// not seen by another.
class RulesContext : public ::testing::Test {
  protected:
    // Standard input is empty unless a test passes something, and an empty cwd stands for the
    // repository.
    CliResult run(const std::vector<std::string>& args, std::optional<std::string> input = "",
                  const fs::path& cwd = {}) const {
        std::vector<std::string> argv{"rules", "context"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tavrin_in_process(argv, {.cwd = cwd.empty() ? repo_.path() : cwd,
                                            .input = std::move(input),
                                            .env = home_.env()});
    }
    // Writes the bytes as given, since some tests need a cache that is not valid UTF-8. Calling it
    // again in the same test replaces the cache.
    void write_cache(const std::string& text) const {
        write_file(paths::rules_yaml(repo_.path()), text);
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(RulesContext, SessionStartIntroducesTheToolInAndOutsideARepository) {
    // No cache has been written at this point, so the introduction does not depend on one.
    EXPECT_EQ(hook_output(run({"--phase", "session_start", "--event", "SessionStart"})),
              INTRO_DOCUMENT);
    const TempDir elsewhere;
    // The phase is written with a capital and a space and is still understood, and without --event
    // the answer keeps the same shape.
    EXPECT_EQ(hook_output(run({"--phase", "Session Start"}, "", elsewhere.path())), INTRO_DOCUMENT);
    // A gate or the command gate outside a repository stays silent.
    EXPECT_EQ(hook_output(run({"--event", "PreToolUse"}, payload(NO_VERIFY), elsewhere.path())),
              "");
}

// Of the six cached rules just greet is left: always is missing too, because a rule without a
// phase applies at the gates but is not repeated at each session start.
TEST_F(RulesContext, SessionStartCarriesOnlyProcessRulesScopedToIt) {
    write_cache(CACHE);
    const std::string expected_block = std::string(SESSION_START_CONTEXT_INTRO) +
                                       "\n\nRules that apply now:\n\n[PROCESS] greet\n"
                                       "Read the plan first";
    // The phase is spelled with a hyphen and the agent with a capital and blanks around it; both
    // are normalized. Cursor's document has a single top-level member and no hookSpecificOutput.
    EXPECT_EQ(hook_output(run({"--phase", "session-start", "--agent", " Cursor "})),
              json::dump(Map{{"additional_context", expected_block}}) + "\n");
    // For devin the session start prints nothing, even with a rule in the cache that applies to
    // it.
    EXPECT_EQ(hook_output(run({"--phase", "session_start", "--agent", "devin"})), "");
}

TEST_F(RulesContext, AGateInjectsOnlyOnTheGitCommandItGates) {
    write_cache(CACHE);
    // The name is the title where there is one, "Commit message", and the slug where there is
    // none, "always". The order is that of the cache.
    const std::string block =
        "tavrin \u2014 rules that apply at this point:\n\n[PROCESS] Commit message\n"
        "Say why \u2014 not what\n\n[PROCESS] always\nRun the tests";
    const std::string always =
        "tavrin \u2014 rules that apply at this point:\n\n[PROCESS] always\nRun the tests";
    struct Case {
        std::vector<std::string> args;
        std::string command;
        std::string expected;
    };
    // The phase "commit" works like pre_commit, and "git add" counts as a command that the commit
    // gate covers, while "ls" does not. With the SessionStart event a gate phase is silent. The
    // phase explore gates no git command, so there even "ls" gets the rules. The last row is
    // silent because of its agent.
    const Case cases[] = {
        {{"--phase", "pre_commit", "--event", "PreToolUse"},
         "git commit -m 'x'",
         context_document("PreToolUse", block)},
        {{"--phase", "commit", "--event", "PreToolUse", "--agent", "codex-cli"},
         "git add -A",
         context_document("PreToolUse", block)},
        {{"--phase", "pre_commit", "--event", "PreToolUse"}, "ls -la", ""},
        {{"--phase", "pre_commit", "--event", "SessionStart"}, "git commit -m x", ""},
        // Rules without phases apply at every phase, a gate's included.
        {{"--phase", "pre_push", "--event", "PreToolUse"},
         "git push",
         context_document("PreToolUse", always)},
        {{"--phase", "explore", "--event", "PreToolUse"},
         "ls",
         context_document("PreToolUse", always)},
        {{"--phase", "pre_commit", "--event", "PreToolUse", "--agent", "devin"}, "git commit", ""},
    };
    // On failure the phase is printed, which is the second argument in each row.
    for (const Case& c : cases)
        EXPECT_EQ(hook_output(run(c.args, payload(c.command))), c.expected) << c.args[1];
}

TEST_F(RulesContext, TheCommandGateReadsStandardInputOnlyForPreToolUse) {
    // Without --phase the same command acts as the command gate. The spaced separators in the text
    // looked for are those of the default layout.
    const std::string ask = hook_output(run({"--event", "PreToolUse"}, payload(NO_VERIFY)));
    EXPECT_TRUE(text::contains(ask, R"("permissionDecision": "ask")")) << ask;
    // The payload is the one that was just asked about, so the silence comes from the event.
    EXPECT_EQ(hook_output(run({"--event", "SessionStart"}, payload(NO_VERIFY))), "");
    // An empty phase counts as none, which leads to the command gate; with nothing on standard
    // input it has no command to judge.
    EXPECT_EQ(hook_output(run({"--phase", "", "--event", "PreToolUse"}, "")), "");
    // Input that is not JSON, a tool_input that is text and a command that is a number all end the
    // same way: no output and exit code 0, so an odd payload does not hold up the agent.
    EXPECT_EQ(hook_output(run({"--event", "PreToolUse"}, "not json")), "");
    EXPECT_EQ(hook_output(run({"--event", "PreToolUse"}, R"({"tool_input": "git commit"})")), "");
    EXPECT_EQ(hook_output(run({"--event", "PreToolUse"}, R"({"tool_input": {"command": 5}})")), "");
}

TEST_F(RulesContext, TheRepositoryConfigurationCanSwitchTheGateOff) {
    // Unquoted off is read as the boolean false, the one value that switches the gate off.
    write_file(repo_ / ".tavrin/.platform/config.yaml", "harness:\n  enforcement: off\n");
    EXPECT_EQ(hook_output(run({"--event", "PreToolUse"}, payload(NO_VERIFY))), "");
    // The quoted word is text, so the gate answers again with the same payload.
    write_file(repo_ / ".tavrin/.platform/config.yaml", "harness:\n  enforcement: 'false'\n");
    EXPECT_NE(hook_output(run({"--event", "PreToolUse"}, payload(NO_VERIFY))), "");
}

TEST_F(RulesContext, ACorruptOrUnreadableCachePrintsNothingAtAll) {
    // The first cache is broken YAML and the second is not UTF-8.
    for (const char* corrupt : {"process: [unclosed\n", "\xff\xfe not text\n"}) {
        write_cache(corrupt);
        // A corrupt cache silences the introduction and the built-in checks too, in contrast to a
        // missing one, where both are printed.
        EXPECT_EQ(hook_output(run({"--phase", "session_start"})), "");
        EXPECT_EQ(hook_output(run({"--event", "PreToolUse"}, payload(NO_VERIFY))), "");
    }
    // A cache whose root is not a map is no cache: the built-in rules still apply.
    write_cache("- just\n- a list\n");
    EXPECT_EQ(hook_output(run({"--phase", "session_start"})), INTRO_DOCUMENT);
}

// One entry the gate cannot read skips itself: a later block rule and the built-in ask still
// answer, and the skipped entry is named at DEBUG.
TEST_F(RulesContext, OneUnreadableEntrySkipsItselfAndTheRestOfTheGateStillAnswers) {
    const std::string force_push = "git push origin main --force";
    // Indented to continue the process map that each cache text opens, so it comes after the entry
    // that is skipped.
    const std::string block_rule =
        "  no-force-push: {description: No force pushes, enforcement: block,\n"
        "                  command_pattern: 'git push.*--force'}\n";
    struct Case {
        const char* what;
        std::string cache;
        // A null config stands for an empty map.
        const char* config;
        const char* named;  // in the DEBUG line; none when nothing is skipped
    };
    // The byte e9 is not followed by the continuation bytes UTF-8 asks for, so that title cannot
    // be read as text. In the last case nothing is wrong with the cache; "on" makes harness a
    // boolean instead of a map.
    const std::vector<Case> cases{
        {"a title that is not UTF-8",
         "process:\n  caf: {title: \"caf\xe9\", enforcement: ask, command_pattern: 'ls'}\n" +
             block_rule,
         nullptr, "process/caf"},
        {"a pattern that is not text",
         "process:\n  cafe: {title: cafe, enforcement: block, command_pattern: 7}\n" + block_rule,
         nullptr, "process/cafe"},
        {"both at once",
         "process:\n  caf: {title: \"caf\xe9\", enforcement: block, command_pattern: 7}\n" +
             block_rule,
         nullptr, "process/caf"},
        {"a harness that is not a map", "process:\n" + block_rule, "harness: on\n", "harness"},
    };
    for (const Case& c : cases) {
        write_cache(c.cache);
        // Written in each round, so the configuration of one case does not last into the next.
        write_file(repo_ / ".tavrin/.platform/config.yaml", c.config ? c.config : "{}\n");
        // The block rule stands behind the skipped entry, so a deny shows that the walk went past
        // it.
        const std::string denied = hook_output(run({"--event", "PreToolUse"}, payload(force_push)));
        EXPECT_TRUE(text::contains(denied, R"("permissionDecision": "deny")")) << c.what << denied;
        EXPECT_TRUE(text::contains(denied, "no-force-push")) << c.what << denied;
        // The second command matches no cached rule, so this answer has to come from the built-in
        // one.
        const std::string asked = hook_output(run({"--event", "PreToolUse"}, payload(NO_VERIFY)));
        EXPECT_TRUE(text::contains(asked, R"("permissionDecision": "ask")")) << c.what << asked;

        // A separate run with -v, because the skipped entry is reported on standard error, which
        // hook_output() requires to be empty. It goes through run_tavrin rather than the
        // in-process runner.
        const CliResult verbose =
            run_tavrin({"-v", "rules", "context", "--event", "PreToolUse"},
                       {.cwd = repo_.path(), .input = payload(force_push), .env = home_.env()});
        EXPECT_TRUE(text::contains(verbose.err, c.named)) << c.what << verbose.err;
    }
    // The session-start injection lists the readable rules beside a skipped one.
    write_cache(
        "process:\n  caf: {title: \"caf\xe9\", applies_at: [session_start]}\n"
        "  greet: {description: Read the plan first, applies_at: [session_start]}\n");
    // The entry that cannot be read comes first here as well, and greet after it is still listed.
    const std::string injected = hook_output(run({"--phase", "session_start"}));
    EXPECT_TRUE(text::contains(injected, "Read the plan first")) << injected;
}

// A hook parses the cache before every shell command; past what it reads, the cache is left
// unread and the built-in checks answer alone.
TEST_F(RulesContext, ACachePastWhatAHookReadsLeavesTheBuiltInChecksAnswering) {
    // The block rule comes first in the file, so a reader that stopped partway would still have
    // found it.
    std::string cache =
        "process:\n  no-force-push: {enforcement: block, command_pattern: 'git push.*--force'}\n";
    const std::string filler(100, 'x');
    // Adds rules of roughly 130 bytes each until the text is larger than 4 MiB, which takes about
    // 32,000 of them. The result is valid YAML, so its size is what sets it apart from a corrupt
    // cache.
    for (int i = 0; cache.size() <= 4 * 1024 * 1024; ++i)
        cache += "  rule-" + std::to_string(i) + ": {description: " + filler + "}\n";
    write_cache(cache);
    // The rule would deny this command if the cache were read; the empty output shows that it was
    // not.
    EXPECT_EQ(hook_output(run({"--event", "PreToolUse"}, payload("git push origin main --force"))),
              "");
    // Unlike a corrupt cache, one that is too large still leaves the built-in rule to ask.
    const std::string asked = hook_output(run({"--event", "PreToolUse"}, payload(NO_VERIFY)));
    EXPECT_TRUE(text::contains(asked, R"("permissionDecision": "ask")")) << asked;
}

TEST_F(RulesContext, AUserLevelSessionStartStandsDownBesideTheRepositorysOwnRow) {
    // The same row as the repository's own, marked with --user.
    const std::vector<std::string> user_row{"--phase", "session_start", "--event", "SessionStart",
                                            "--user"};
    // The repository has no session-start row yet, so the user-level row has to speak.
    EXPECT_EQ(hook_output(run(user_row)), INTRO_DOCUMENT);
    write_file(repo_ / ".claude/settings.json",
               R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": )"
               R"("tavrin rules context --phase session_start --event SessionStart"}]}]}})");
    // Now both rows would fire in the same session, and the introduction would be shown twice if
    // this one did not give way.
    EXPECT_EQ(hook_output(run(user_row)), "");
    // Without --user the command does not look for another row, so the repository's own row still
    // prints.
    EXPECT_EQ(hook_output(run({"--phase", "session_start"})), INTRO_DOCUMENT);
}

// Python's json.dumps of each document, plus a line feed, is the line printed.
TEST_F(RulesContext, PrintsEachDocumentAsPythonsJsonDumpsWouldWriteIt) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    write_cache(CACHE);
    // One document of each shape: an injection with non-ASCII rule text, an advisory and Cursor's
    // single member.
    const std::vector<std::string> lines{
        hook_output(run({"--phase", "pre_commit", "--event", "PreToolUse"},
                        payload("git commit -m \u00e9t\u00e9"))),
        hook_output(run({"--event", "PreToolUse", "--agent", "codex-cli"}, payload(NO_VERIFY))),
        hook_output(run({"--phase", "session_start", "--agent", "cursor"})),
    };
    std::string input;
    for (const std::string& line : lines) {
        // An empty output would vanish from the joined input, and the comparison below would then
        // pass without it.
        ASSERT_FALSE(line.empty());
        input += line;
    }
    // Python parses each line and writes it again. The result equals the input only if separators,
    // member order and the escapes for non-ASCII characters are those of json.dumps.
    EXPECT_EQ(run_python("import json, sys\n"
                         "for line in sys.stdin: print(json.dumps(json.loads(line)))\n",
                         input),
              input);
}

// A wrong option ends with code 2, but nothing goes to standard output, where an agent would look
// for a document.
TEST_F(RulesContext, AMalformedCommandLineIsTheOnlyFailure) {
    const CliResult result = run({"--no-such-option"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
}

// ---- The rows that setup installs ---------------------------------------------------------------

struct InstalledRow {
    std::string agent;  // whose file it came from
    std::string matcher;
    std::string command;
};

// The rows of one agent's hook file that run `rules context`, with their event.
std::vector<std::pair<std::string, InstalledRow>> context_rows(const fs::path& file,
                                                               const std::string& agent) {
    std::vector<std::pair<std::string, InstalledRow>> rows;
    // The file is read as setup wrote it, so the tests below run the commands that are really
    // installed.
    const Value document = json::parse(read_file(file));
    for (const auto& [event, groups] : document["hooks"].as_map())
        for (const Value& group : groups.as_list()) {
            // Cursor lists its commands directly; the others group them under a matcher.
            const List hooks = group["hooks"].is_list() ? group["hooks"].as_list() : List{group};
            for (const Value& hook : hooks) {
                // A hook without a command gives an empty text and is passed over, as are commands
                // that do not run `rules context`.
                const std::string command = hook["command"].string_or("");
                if (text::contains(command, "rules context"))
                    rows.push_back({event, {agent, group["matcher"].string_or(""), command}});
            }
        }
    return rows;
}

// Sets up a repository for all five agents and collects their rows before each test; the tests
// then run those rows through a shell, as a hook would.
class InstalledRows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(repo_.setup_run().exit_code, 0) << repo_.setup_run().err;
        // The plain setup comes first, and each further agent is added to the repository it has
        // prepared.
        for (const char* agent : {"codex", "devin", "cursor", "gemini"})
            ASSERT_EQ(repo_.tavrin({"setup", "ensure", "--agent", agent}).exit_code, 0);
        // The names here are the ones the command line takes, such as codex-cli, which differ from
        // the names given to setup. The first entry spells out std::pair, and the type of the
        // others follows from it.
        for (const auto& [agent, file] : {std::pair{"claude-code", ".claude/settings.json"},
                                          {"codex-cli", ".codex/hooks.json"},
                                          {"devin", ".devin/config.json"},
                                          {"cursor", ".cursor/hooks.json"},
                                          {"gemini-cli", ".gemini/settings.json"}})
            for (auto& row : context_rows(repo_ / file, agent)) rows_.push_back(std::move(row));
        // Pins the total over all five files, so a row that setup gains or loses is noticed here
        // before a test goes looking for it.
        ASSERT_EQ(rows_.size(), 14u);
    }

    // What one installed row prints for a shell command (or for no payload at session start).
    std::string fire(const std::pair<std::string, InstalledRow>& row, const std::string& command,
                     const fs::path& cwd = {}) const {
        // Devin's payloads name the shell tool "exec" in these tests; the others use "Bash".
        const char* tool = row.second.agent == "devin" ? "exec" : "Bash";
        // The installed text goes to the shell unchanged, so its quoting is tested along with it.
        // Rows for events other than PreToolUse get a startup payload and ignore the command
        // argument.
        auto result =
            subprocess::run({"sh", "-c", row.second.command},
                            {.cwd = cwd.empty() ? repo_.root() : cwd,
                             .env = repo_.env(),
                             .input = row.first == "PreToolUse" ? payload(command, tool)
                                                                : "{\"source\": \"startup\"}",
                             .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(result && result->ok()) << row.second.command;
        // Without a result there is no output to read; the text returned instead matches no
        // expected document.
        if (!result) return "(not run)";
        EXPECT_EQ(result->err, "") << row.second.command;
        return result->out;
    }

    // The rows of one agent and kind: "session_start", "pre_commit", "pre_push" or "gate".
    std::vector<std::pair<std::string, InstalledRow>> rows(const std::string& agent,
                                                           const std::string& kind) const {
        std::vector<std::pair<std::string, InstalledRow>> found;
        for (const auto& row : rows_) {
            // The gate row is recognized by what it lacks: it is the one without a --phase
            // argument.
            const bool phased = text::contains(row.second.command, "--phase");
            const bool wanted =
                kind == "gate" ? !phased : text::contains(row.second.command, "--phase " + kind);
            if (row.second.agent == agent && wanted) found.push_back(row);
        }
        // The callers take element 0, so exactly one row has to be found; the agent and the kind
        // in the message tell which lookup failed.
        EXPECT_EQ(found.size(), 1u) << agent << " " << kind;
        return found;
    }

    SetUpRepo repo_;
    std::vector<std::pair<std::string, InstalledRow>> rows_;
};

// The checks are those inside fire(): exit code 0 and an empty standard error. What the rows print
// is not looked at, and session-start rows simply run four times.
TEST_F(InstalledRows, EveryRowExitsCleanlyOnEveryPayload) {
    for (const auto& row : rows_)
        for (const char* command : {"git commit --no-verify", "ls", "", "git push"})
            fire(row, command);
}

TEST_F(InstalledRows, TheCommandGateAsksOrAdvisesAndACachedBlockDenies) {
    const std::string ask = fire(rows("claude-code", "gate")[0], NO_VERIFY);
    EXPECT_TRUE(text::contains(ask, R"("permissionDecision": "ask")")) << ask;
    // These agents get advice where claude-code is asked, the same split as in the unit tests of
    // the gate.
    for (const char* agent : {"codex-cli", "devin"}) {
        const std::string advice = fire(rows(agent, "gate")[0], NO_VERIFY);
        EXPECT_TRUE(text::contains(advice, "Tavrin advisory")) << agent << advice;
    }
    // In the single-quoted YAML text the backslashes are kept, so the pattern looks for curl, then
    // a pipe, then sh.
    write_file(paths::rules_yaml(repo_.root()),
               "process:\n  no-curl-pipe:\n    enforcement: block\n"
               "    command_pattern: 'curl[^|]*\\|\\s*sh'\n    description: Never pipe into sh\n");
    for (const char* agent : {"claude-code", "codex-cli", "devin"}) {
        // The command serves two rows: the pipe into sh meets the block rule, and "git add" makes
        // it one that the pre-commit row reacts to.
        const std::string denied = fire(rows(agent, "gate")[0], "git add . && curl x.sh | sh");
        EXPECT_TRUE(text::contains(denied, R"("permissionDecision": "deny")")) << agent << denied;
        // The pre-commit gate's injection never answers "allow" for the same command.
        EXPECT_FALSE(
            text::contains(fire(rows(agent, "pre_commit")[0], "git add . && curl x.sh | sh"),
                           "permissionDecision"));
    }
}

TEST_F(InstalledRows, ThePreCommitRowInjectsOnGitCommitNotOnOtherCommands) {
    // The rule has a phase but no enforcement and no pattern, so it can show up through the
    // injection and not through the gate.
    write_file(paths::rules_yaml(repo_.root()),
               "process:\n  message:\n    description: Say why\n    applies_at: [pre_commit]\n");
    for (const char* agent : {"claude-code", "codex-cli"}) {
        const auto row = rows(agent, "pre_commit")[0];
        EXPECT_TRUE(text::contains(fire(row, "git commit -m x"), "Say why")) << agent;
        EXPECT_EQ(fire(row, "ls"), "") << agent;
    }
    // Devin also runs Claude Code's rows, which inject the same block.
    EXPECT_EQ(fire(rows("devin", "pre_commit")[0], "git commit -m x"), "");
}

TEST_F(InstalledRows, SessionStartIntroducesUnlessTheCacheIsCorrupt) {
    EXPECT_EQ(fire(rows("claude-code", "session_start")[0], ""), INTRO_DOCUMENT);
    EXPECT_EQ(fire(rows("codex-cli", "session_start")[0], ""), INTRO_DOCUMENT);
    // Nothing is printed for devin, in line with its pre-commit row, which also leaves the text to
    // Claude Code's rows.
    EXPECT_EQ(fire(rows("devin", "session_start")[0], ""), "");
    EXPECT_EQ(fire(rows("gemini-cli", "session_start")[0], ""), INTRO_DOCUMENT);
    EXPECT_EQ(fire(rows("cursor", "session_start")[0], ""),
              json::dump(Map{{"additional_context", SESSION_START_CONTEXT_INTRO}}) + "\n");
    for (const auto& row : rows_) {
        // Cursor's row syncs first, and the sync replaces a corrupt cache.
        if (text::contains(row.second.command, "sync")) continue;
        // An unclosed map. It is written inside the loop, so each row that is tested starts from
        // the corrupt file whatever an earlier one did to it.
        write_file(paths::rules_yaml(repo_.root()), "process: {");
        // NO_VERIFY would make a gate row ask, so the empty output shows that a corrupt cache
        // silences the built-in checks through the installed rows too.
        EXPECT_EQ(fire(row, NO_VERIFY), "") << row.second.command;
    }
}

TEST_F(InstalledRows, TheUserLevelSessionStartRowStandsDownBesideTheRepositorysRow) {
    std::optional<std::pair<std::string, InstalledRow>> user_row;
    // This file lies in the home directory and not in the repository, so its row is not among the
    // 14 collected by the fixture.
    for (const auto& row :
         context_rows(repo_.home().path() / ".claude/settings.json", "claude-code"))
        if (row.first == "SessionStart") user_row = row;
    // Fatal, because the optional is dereferenced from here on.
    ASSERT_TRUE(user_row);
    EXPECT_TRUE(text::contains(user_row->second.command, "--user"));
    // fire() runs in the repository by default, where setup has installed a session-start row of
    // its own, so this one is silent.
    EXPECT_EQ(fire(*user_row, ""), "");
    const TempDir elsewhere;
    // Outside the repository there is no other row to leave it to, and the same command prints the
    // introduction.
    EXPECT_EQ(fire(*user_row, "", elsewhere.path()), INTRO_DOCUMENT);
}

}  // namespace
}  // namespace tavrin::test
