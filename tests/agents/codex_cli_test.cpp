/*
 * Exercises the Codex CLI adapter through its public interface, looked up in the adapter registry
 * as the program would do it. The tests write rollout files into a temporary home and real commits
 * into a temporary repository, then compare what the adapter reports with exact JSON text or
 * values. The fixture classes hold that home and repository, and the second one adds commits and
 * rollout lines timed against them. Detection and the commit-call parser need no fixture, so they
 * use tables of cases. Sessions are told apart by small numbers turned into ids, and writing the
 * same number again replaces the earlier rollout.
 */
#include "tavrin/agents/codex_cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agents/claude_code_fixture.hpp"
#include "agents/codex_cli_fixture.hpp"
#include "guidance/guidance_test_support.hpp"
#include "support/hook_rows.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/codex_cli_discovery.hpp"
#include "tavrin/agents/codex_cli_mentions.hpp"
#include "tavrin/agents/hook_phases.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::codex_cli {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::claude::set_mtime;
using test::codex::compact;
using test::codex::RolloutWriter;
using test::codex::session_uuid;
using test::codex::Usage;

// Throws when the lookup fails, so a missing registration shows up as a failed test with a message
// instead of a null dereference.
const adapter::AgentAdapter& adapter() {
    const adapter::AgentAdapter* found = adapter_registry::get_adapter_by_name("codex-cli");
    if (found == nullptr) throw std::runtime_error("codex-cli is not registered");
    return *found;
}

TEST(CodexCliAdapter, IsRegisteredUnderItsNameWithItsTraits) {
    EXPECT_EQ(adapter().name(), "codex-cli");
    EXPECT_EQ(adapter().provider(), "openai");
    EXPECT_EQ(compact(adapter().session_facts_capabilities()),
              R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})");
    // The variable that carries the session id differs from CODEX_CLI_SESSION, which the detection
    // test sets; the two are not interchangeable.
    EXPECT_EQ(adapter().session_id_env_vars(), std::vector<std::string>{"CODEX_THREAD_ID"});
    // A dynamic_cast on a pointer yields null for an unrelated type, so this checks the concrete
    // class behind the interface.
    EXPECT_NE(dynamic_cast<const CodexCliAdapter*>(&adapter()), nullptr);
}

TEST(CodexCliAdapter, HookRowsAreExact) {
    // The sync hook is obtained through its own call and carries no matcher, unlike the rows of
    // get_hook_configs below.
    EXPECT_EQ(
        compact(test::hook_row_value(*adapter().get_session_start_config())),
        R"j({"type":"codex-hook","event":"SessionStart","command":"tavrin sync --session-start","phase":"session_sync"})j");
    // The order of the rows counts, since the list is compared as one text. The last row has the
    // phase "enforcement" although its command passes no --phase argument.
    const List rows = test::hook_rows_value(adapter().get_hook_configs());
    EXPECT_EQ(
        compact(rows),
        "["
        R"j({"type":"codex-hook","event":"SessionStart","matcher":"","command":"tavrin rules context --phase session_start --event SessionStart --agent codex-cli","phase":"session_start"},)j"
        R"j({"type":"codex-hook","event":"PreToolUse","matcher":"^Bash$","command":"tavrin rules context --phase pre_commit --event PreToolUse --agent codex-cli","phase":"pre_commit"},)j"
        R"j({"type":"codex-hook","event":"PreToolUse","matcher":"^Bash$","command":"tavrin rules context --phase pre_push --event PreToolUse --agent codex-cli","phase":"pre_push"},)j"
        R"j({"type":"codex-hook","event":"PreToolUse","matcher":"^Bash$","command":"tavrin rules context --event PreToolUse --agent codex-cli","phase":"enforcement"})j"
        "]");
    for (const auto& row : adapter().get_hook_configs())
        EXPECT_TRUE(hook_phases::is_declared(Value(row.phase)));
    // Each call must hand out an independent list: a change made to one result may not show in the
    // next.
    auto first = adapter().get_hook_configs();
    first[0].command = "changed";
    EXPECT_NE(adapter().get_hook_configs()[0].command, "changed");
}

// Detection needs two things at once: config.toml as a regular file in the home's .codex folder,
// and a sign of a session. The sign is either a non-empty session variable or a rollout somewhere
// below the home's sessions folder. The first two cases supply both signs and still fail because
// the configuration is absent or is a folder.
TEST(CodexCliAdapter, DetectsCodexOnlyWhereItsConfigurationExists) {
    enum Config { none, file, folder };
    const struct {
        const char* name;
        Config config;
        std::optional<std::string> session_variable;
        bool codex_folder_here;
        bool codex_file_here;
        bool home_rollout;
        bool codex_home_rollout;
        bool detected;
    } cases[] = {
        {"all signs but the configuration", none, "1", true, false, true, false, false},
        {"configuration that is a folder", folder, "1", true, false, true, false, false},
        {"configuration alone", file, std::nullopt, false, false, false, false, false},
        {"session variable", file, "1", false, false, false, false, true},
        {"empty session variable", file, "", false, false, false, false, false},
        // Wiring Codex writes .codex/hooks.json: the folder says nothing about a session.
        {"a .codex folder here", file, std::nullopt, true, false, false, false, false},
        {"a .codex file here", file, std::nullopt, false, true, false, false, false},
        {"a rollout deep in the home tree", file, std::nullopt, false, false, true, false, true},
        {"rollouts only under CODEX_HOME", file, std::nullopt, false, false, false, true, false},
    };
    for (const auto& c : cases) {
        // Every case gets fresh directories, so a file written for one case cannot satisfy the
        // next.
        TempHome home;
        TempDir cwd;
        TempDir codex_home;
        const fs::path codex = home.path() / ".codex";
        if (c.config == file) test::write_file(codex / "config.toml", "model = \"gpt-5\"\n");
        if (c.config == folder) fs::create_directories(codex / "config.toml");
        // Present in all cases, also those expected to fail: a .jsonl file that is not named like
        // a rollout, or a sessions folder that merely exists, is no sign of a session.
        test::write_file(codex / "sessions" / "2025" / "notes.jsonl", "{}\n");
        if (c.home_rollout)
            RolloutWriter(session_uuid(1), "/x").write_to(codex / "sessions", "2025/09/14");
        if (c.codex_home_rollout)
            RolloutWriter(session_uuid(1), "/x").write_to(codex_home / "sessions", "2025/09/14");
        if (c.codex_folder_here) fs::create_directories(cwd / ".codex");
        if (c.codex_file_here) test::write_file(cwd / ".codex", "");
        const ScopedEnv variable("CODEX_CLI_SESSION", c.session_variable);
        // Points to a separate directory on purpose. The last case puts its only rollout there and
        // expects no detection, so the search must stay with the home tree even when this variable
        // is set.
        const ScopedEnv home_variable("CODEX_HOME", codex_home.path().string());
        // Declared after the temporary directories and therefore destroyed before them, so the
        // working directory is given up before its folder goes away.
        const ScopedCwd here(cwd.path());
        EXPECT_EQ(adapter().detect(), c.detected) << c.name;
    }
}

TEST(CodexCliAdapter, SkillsGoToTheSharedAgentsFolderWithoutPruningIt) {
    TempRepo repo;
    // A skill of another owner in the same folder; it must survive the write below unchanged.
    test::write_file(repo / ".agents" / "skills" / "other-owner" / "SKILL.md", "theirs\n");
    // The record named "release-notes" lands in a folder with the prefix "tavrin-", which keeps it
    // apart from the skills of others.
    adapter().write_skills(repo.path(),
                           List{guidance::test_support::skill_record("release-notes", "Notes.\n")});
    EXPECT_NE(test::read_file(repo / ".agents/skills/tavrin-release-notes/SKILL.md").find("Notes."),
              std::string::npos);
    EXPECT_EQ(test::read_file(repo / ".agents/skills/other-owner/SKILL.md"), "theirs\n");
    // Skills it wrote itself are no installer coverage; the installer's lock file is.
    EXPECT_FALSE(adapter().npx_covers_skills(repo.path()));
    // From here on the repository also has a skill put there by the installer, which flips the
    // answer from false to true.
    guidance::test_support::install_platform_skill(repo.path(), "review");
    EXPECT_TRUE(adapter().npx_covers_skills(repo.path()));

    // With a plain file named .agents no folder can be created below it; writing an empty list
    // must still return normally.
    TempRepo blocked;
    test::write_file(blocked / ".agents", "a file where the folder should be");
    EXPECT_NO_THROW(adapter().write_skills(blocked.path(), List{}));
}

// A repository and the Codex sessions of a temporary home, used through the adapter.
class CodexCliSession : public ::testing::Test {
  protected:
    // Tests reuse the same session numbers in different homes, so anything remembered about
    // rollouts in one test has to be dropped before the next one starts.
    void SetUp() override { detail::forget_remembered_rollouts(); }

    fs::path sessions() const { return home_.path() / ".codex" / "sessions"; }
    // Names the test repository as the session's working directory, which ties the rollout to it.
    // Tests that need a foreign or unidentified session build a RolloutWriter themselves.
    RolloutWriter rollout(int n) const { return RolloutWriter(session_uuid(n), repo_str()); }
    std::string repo_str() const { return repo_.path().string(); }

    TempHome home_;
    TempRepo repo_;
};

// Totals are cumulative, so the last one is taken and nothing is summed: 1000 input, of which 800
// cached, leaves 200 uncached. The third count repeats the second without any change and is no new
// response, hence two API calls and not three. No id is passed, so the adapter finds the session
// from the repository.
TEST_F(CodexCliSession, TelemetryIsTheLastCumulativeTotalWithTheModelAndHistogram) {
    rollout(1)
        .turn_context("gpt-5-codex")
        .token_count(Usage{.input = 400, .cached = 100, .output = 10})
        .exec("git status", "call_1")
        .token_count(Usage{.input = 1000, .cached = 800, .output = 50})
        .token_count(Usage{.input = 1000, .cached = 800, .output = 50})
        .write_to(sessions());
    const auto telemetry = adapter().get_telemetry_for_session(repo_.path(), std::nullopt);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(
        compact(telemetry->to_dict()),
        R"({"tokens":{"input":1000,"output":50,"cache_read":800,"cache_creation":0,"input_uncached":200},)"
        R"("model":"gpt-5-codex","api_call_count":2,"completeness":"complete","session_id_match":null,)"
        R"("tool_breakdown":{"sh:git":1},"tavrin_tool_usage":null,"skill_calls":null,"memory_reads":null,)"
        R"("skills_used":null,"subagent_tokens":null,"lorvane":null})");
}

// Rollouts Codex CLI itself wrote against a stand-in model that served three responses of
// (input, cached, output) (200, 50, 9), (220, 180, 10) and (240, 200, 11), the second running
// the commit: one as it stood when the commit ran, one when the session had ended.
TEST_F(CodexCliSession, EachResponseCountsOnceTheOneRunningTheCommitIncluded) {
    // The expected figures are running sums of the three responses. After two, input is 200 + 220
    // = 420, output 9 + 10 = 19 and cached 50 + 180 = 230, leaving 190 uncached. The third brings
    // them to 660, 30, 430 and 230.
    const std::string id = "01a28489-1fbd-7690-84e5-e12d7af2e9bd";
    const struct {
        const char* fixture;
        const char* tokens;
        long long api_calls;
    } cases[] = {
        {"rollout-at-commit.jsonl",
         R"({"input":420,"output":19,"cache_read":230,"cache_creation":0,"input_uncached":190})",
         2},
        {"rollout-complete.jsonl",
         R"({"input":660,"output":30,"cache_read":430,"cache_creation":0,"input_uncached":230})",
         3},
    };
    const fs::path rollout =
        sessions() / "2026/12/17" / ("rollout-2026-12-17T15-05-00-" + id + ".jsonl");
    // copy_file does not create missing parent folders.
    fs::create_directories(rollout.parent_path());
    for (const auto& c : cases) {
        // Both fixtures go to the same path in turn, as a growing session file would, so the
        // second round fails if the adapter answers from what it read in the first.
        fs::copy_file(fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/agents/codex" / c.fixture,
                      rollout, fs::copy_options::overwrite_existing);
        const auto telemetry = adapter().get_telemetry_for_session(repo_.path(), id);
        ASSERT_TRUE(telemetry) << c.fixture;
        EXPECT_EQ(compact(*telemetry->tokens), c.tokens) << c.fixture;
        EXPECT_EQ(telemetry->api_call_count, c.api_calls) << c.fixture;
        // Telemetry and session facts are separate calls and must agree on the tokens of one
        // session.
        const auto facts = adapter().get_session_facts(repo_.path(), id);
        ASSERT_TRUE(facts) << c.fixture;
        EXPECT_EQ(compact(*facts->tokens), c.tokens) << c.fixture;
    }
}

TEST_F(CodexCliSession, TelemetryFormsFollowWhatTheSessionRecorded) {
    const fs::path over_cached = rollout(1)
                                     .token_count(Usage{.input = 100, .cached = 300, .output = 1})
                                     .write_to(sessions());
    auto telemetry = adapter().get_telemetry_for_session(repo_.path(), session_uuid(1));
    // 100 input with 300 cached would give -200 uncached; the result stops at zero.
    EXPECT_EQ((*telemetry->tokens)["input_uncached"], Value(0));
    EXPECT_EQ(telemetry->api_call_count, 1);

    // Crafted totals saturate instead of overflowing.
    rollout(3)
        .token_count(Usage{.input = std::numeric_limits<std::int64_t>::max(), .cached = -1})
        .write_to(sessions());
    telemetry = adapter().get_telemetry_for_session(repo_.path(), session_uuid(3));
    // Subtracting a cached count of -1 from the largest 64-bit value would need one more than the
    // type can hold, so the expected result is that largest value itself.
    EXPECT_EQ((*telemetry->tokens)["input_uncached"],
              Value(static_cast<long long>(std::numeric_limits<std::int64_t>::max())));

    // A tool call without any token count still yields telemetry, marked partial: the token fields
    // stay empty and are not reported as zero.
    rollout(2).exec("ls", "call_1").write_to(sessions());
    telemetry = adapter().get_telemetry_for_session(repo_.path(), session_uuid(2));
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->completeness, "partial");
    EXPECT_FALSE(telemetry->tokens);
    EXPECT_FALSE(telemetry->api_call_count);
    EXPECT_EQ(compact(*telemetry->tool_breakdown), R"({"sh:ls":1})");

    // Replaces the rollout with the huge totals by one that only names a model. Without tokens or
    // tool calls there is nothing to report, so there is no telemetry at all.
    rollout(3).turn_context("gpt-5").write_to(sessions());
    EXPECT_FALSE(adapter().get_telemetry_for_session(repo_.path(), session_uuid(3)));
    // An explicit id without a rollout gives nothing, though the repository has sessions.
    EXPECT_FALSE(adapter().get_telemetry_for_session(repo_.path(), session_uuid(9)));
    // So does a rollout that cannot be read.
    fs::remove(over_cached);
    // A folder under the rollout's name makes the reading fail while the name still matches.
    fs::create_directory(over_cached);
    EXPECT_FALSE(adapter().get_telemetry_for_session(repo_.path(), session_uuid(1)));
}

// Two usages are given to one count and serve different facts. The cumulative one (9000, 7000, 90)
// becomes the session's tokens, with 2000 uncached. The last response (5000, 4000, 30) describes
// the current window, split into 4000 cached and 1000 new.
TEST_F(CodexCliSession, FactsDescribeTheWindowTheTraceAndTheWrittenFiles) {
    const std::string patch = "*** Begin Patch\n*** Add File: notes.md\n+x\n*** End Patch\n";
    rollout(1)
        .world_state(true, Map{{"host_skills", Map{{"includeInstructions", true},
                                                   {"body", std::string(400, 's')}}}})
        .token_count(Usage{.input = 9000, .cached = 7000, .output = 90},
                     Usage{.input = 5000, .cached = 4000, .output = 30}, 272000)
        .custom_call("apply_patch", patch, "p1")
        .custom_output("p1", "Exit code: 0\nOutput:\nSuccess.")
        .exec("git commit -m 'add notes'", "call_1")
        .write_to(sessions());
    const auto result = adapter().get_session_facts_result(repo_.path(), std::nullopt);
    ASSERT_TRUE(result.facts);
    const session_facts::SessionFacts& facts = *result.facts;
    EXPECT_EQ(facts.session_id, session_uuid(1));
    EXPECT_EQ(
        compact(facts.context_window),
        R"({"used":5000,"window":272000,"segments":[{"kind":"cache-read","label":"Cache read","tokens":4000},)"
        R"({"kind":"uncached","label":"New input","tokens":1000}]})");
    // The 400 characters of the skills body count as 100 tokens, four characters to a token, which
    // is why the row is marked approximate.
    EXPECT_EQ(
        compact(*facts.context_sources),
        R"({"rows":[{"kind":"skills","label":"Skills instructions & menu","tokens":100,"confidence":"approx"}]})");
    // The path and the kind of change come from the patch text: its "Add File" line gives notes.md
    // as added.
    EXPECT_EQ(compact(facts.written_files), R"([{"path":"notes.md","change":"added"}])");
    EXPECT_TRUE(facts.trace_supported);
    EXPECT_FALSE(facts.writes_in_trace);
    EXPECT_EQ(
        compact(*facts.tokens),
        R"({"input":9000,"output":90,"cache_read":7000,"cache_creation":0,"input_uncached":2000})");
    EXPECT_FALSE(facts.steps.empty());
    // Agrees with the capabilities of the adapter, which declare "makeup" as false.
    EXPECT_FALSE(facts.context_makeup);
}

// A cached count is usable when it is a whole number no larger than the input. Zero qualifies and
// still gives two segments, 0 and 5000. With 6000 of 5000, a boolean, a fraction or null, the
// window falls back to one segment with the full 5000.
TEST_F(CodexCliSession, TheWindowSplitsOnlyOnAUsableCachedCount) {
    const struct {
        Value cached;
        const char* segments;
    } cases[] = {
        {0,
         R"([{"kind":"cache-read","label":"Cache read","tokens":0},{"kind":"uncached","label":"New input","tokens":5000}])"},
        {6000, R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
        {true, R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
        {4000.5, R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
        {Value(), R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Map last = Usage{.input = 5000}.to_value().as_map();
        // Set after the conversion to a map, so that values of a wrong type can stand where the
        // count belongs.
        last.set("cached_input_tokens", c.cached);
        // A new number per case gives each its own session, so no case reads the rollout of
        // another.
        rollout(++n)
            .token_info(Map{{"total_token_usage", Usage{.input = 5000}.to_value()},
                            {"last_token_usage", last}})
            .write_to(sessions());
        const auto facts = adapter().get_session_facts(repo_.path(), session_uuid(n));
        ASSERT_TRUE(facts);
        EXPECT_EQ(compact(*facts->context_window.find("segments")), c.segments)
            << compact(c.cached);
        EXPECT_EQ(*facts->context_window.find("window"), Value()) << "no window reported";
    }
}

TEST_F(CodexCliSession, FactsWithoutUsageStillCarryTheRest) {
    const std::string id = session_uuid(1);
    // The first line is a turn context where the identity record would be, so the file itself does
    // not say whose session it is.
    RolloutWriter::without_identity(id, R"({"type":"turn_context","payload":{}})")
        .exec("ls", "call_1")
        .write_to(sessions());
    const auto facts = adapter().get_session_facts(repo_.path(), id);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, id);  // the id asked for
    // Missing usage leaves the window's keys in place with null values, while tokens and context
    // sources are absent altogether.
    EXPECT_EQ(compact(facts->context_window), R"({"used":null,"window":null,"segments":null})");
    EXPECT_FALSE(facts->tokens);
    EXPECT_FALSE(facts->context_sources);
    EXPECT_EQ(facts->trace.size(), 1u);
}

// Walks through the states in order: no sessions folder, an empty one, an entry of the wrong kind
// under the right name, and finally a readable rollout. The reason is "store-missing" only while
// the folder itself is absent.
TEST_F(CodexCliSession, FailureReasonsTellAMissingStoreFromAMissingOrUnreadableSession) {
    auto reason = [&](const std::optional<std::string>& id) {
        return adapter().get_session_facts_result(repo_.path(), id).reason;
    };
    EXPECT_EQ(reason(session_uuid(1)), "store-missing");
    fs::create_directories(sessions());
    EXPECT_EQ(reason(std::nullopt), "session-missing");
    EXPECT_EQ(reason(session_uuid(1)), "session-missing");
    // Written once to learn the exact path, then removed so that other kinds of entries can take
    // its name.
    const fs::path path = rollout(1).write_to(sessions());
    fs::remove(path);
    fs::create_directory(path);  // a folder under a rollout's name is no rollout
    EXPECT_EQ(reason(session_uuid(1)), "session-missing");
    fs::remove(path);
    fs::create_symlink("/dev/null", path);  // no regular file either
    EXPECT_EQ(reason(session_uuid(1)), "session-missing");
    fs::remove(path);
    rollout(1).write_to(sessions());
    EXPECT_TRUE(adapter().get_session_facts_result(repo_.path(), session_uuid(1)).facts);
    // Asked anyway, a session whose rollout is there failed in its reading.
    EXPECT_EQ(adapter().session_facts_failure_reason(repo_.path(), session_uuid(1)), "parse-error");
}

TEST_F(CodexCliSession, OperationsNeverRaise) {
    // The sessions path exists but is no folder. Lookups then come back empty, and the reason is
    // the same as for a store that does not exist.
    test::write_file(sessions(), "a file where the folder should be");
    EXPECT_FALSE(adapter().get_session_id(repo_.path()));
    EXPECT_FALSE(adapter().get_telemetry_for_session(repo_.path(), std::nullopt));
    EXPECT_TRUE(
        adapter()
            .sessions_mentioning(repo_.path(), {std::string(40, 'a')}, std::nullopt, std::nullopt)
            .empty());
    EXPECT_EQ(adapter().get_session_facts_result(repo_.path(), std::nullopt).reason,
              "store-missing");
}

// ---- Commit mentions, on real commits ----------------------------------------------------------

class CodexCliMentions : public CodexCliSession {
  protected:
    // A real commit and its committer time.
    std::pair<std::string, double> commit(const std::string& message) {
        // A new file name each time guarantees that there is something to commit, even if a
        // message repeats.
        repo_.write("f" + std::to_string(++files_), message);
        const std::string sha = repo_.commit(message);
        // %ct prints the committer date as seconds since the epoch, the same scale as the rollout
        // times built below.
        const double time = std::stod(repo_.git({"show", "-s", "--format=%ct", sha}));
        return {sha, time};
    }

    static std::string iso(double seconds) {
        return time::utc_stamp(time::TimePoint(std::chrono::seconds(std::llround(seconds))));
    }

    // A rollout line of a "git commit" function call at `seconds`.
    static std::string commit_call(double seconds, const std::string& payload_type) {
        // The text "git commit" stands in both the arguments and the output, so only the payload
        // type decides whether the line counts as a call. The arguments are JSON text inside the
        // JSON record, not a nested object.
        return compact(Map{{"timestamp", iso(seconds)},
                           {"type", "response_item"},
                           {"payload", Map{{"type", payload_type},
                                           {"name", "exec_command"},
                                           {"arguments", compact(Map{{"cmd", "git commit -m x"}})},
                                           {"output", "git commit -m x"},
                                           {"call_id", "call_1"}}}});
    }

    adapter::ShaSessions mentioning(const std::vector<std::string>& shas,
                                    std::optional<double> since = std::nullopt,
                                    std::optional<adapter::CommitTimes> times = std::nullopt) {
        return adapter().sessions_mentioning(repo_.path(), shas, since, times);
    }

    int files_ = 0;
};

TEST_F(CodexCliMentions, RolloutsOfThisRepositoryLendTheirSessionToCommitsTheyMention) {
    const auto [sha, time] = commit("feat: one");
    const auto [other_sha, other_time] = commit("feat: two");
    // The modification times are set by hand because they fix the expected order, newest first:
    // session 2 at 3000 comes before session 1 at 2000. This message carries only nine characters
    // of the id, which is enough for a mention.
    set_mtime(rollout(1).agent_message("Committed " + sha.substr(0, 9) + ".").write_to(sessions()),
              2000);
    set_mtime(rollout(2).agent_message("see " + sha).write_to(sessions()), 3000);
    // Another project's session mentioning the same commit lends nothing.
    set_mtime(RolloutWriter(session_uuid(3), "/another/project")
                  .agent_message("cherry-picked " + sha)
                  .write_to(sessions()),
              4000);
    // A rollout without an identity record lends nothing either.
    set_mtime(RolloutWriter::without_identity(session_uuid(4), "{}")
                  .agent_message(sha)
                  .write_to(sessions()),
              5000);
    const auto found = mentioning({sha, other_sha});
    // The second commit is mentioned nowhere and gets no entry, not an empty list.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(sha), (std::vector<std::string>{session_uuid(2), session_uuid(1)}));
    EXPECT_TRUE(mentioning({}).empty());
    // A rollout modified before `since` is not read.
    EXPECT_EQ(mentioning({sha}, 2500.0).at(sha), std::vector<std::string>{session_uuid(2)});
    // The limit is inclusive: session 1, modified at exactly 2000, still counts.
    EXPECT_EQ(mentioning({sha}, 2000.0).at(sha).size(), 2u);
}

// A session that merely runs while a commit sits at HEAD (its metadata names that commit) or
// whose user pastes a commit id is not tied to the commit; the agent's own calls and words are.
TEST_F(CodexCliMentions, OnlyTheAgentsOwnRecordsMentionACommit) {
    const auto [sha, time] = commit("feat: made before the session");
    const std::string short_sha = sha.substr(0, 9);
    // Each of the three sessions names the commit in its metadata, so a scan of the whole file
    // text would wrongly find them all.
    const auto meta_with_head = [&](int n) {
        return compact(
            Map{{"timestamp", "2025-09-14T10:00:00.000Z"},
                {"type", "session_meta"},
                {"payload", Map{{"id", session_uuid(n)},
                                {"cwd", repo_str()},
                                {"git", Map{{"commit_hash", sha}, {"branch", "main"}}}}}});
    };
    // Holds the id only in the metadata and in the user's words, so this session must be missing
    // from the result.
    RolloutWriter::without_identity(session_uuid(1), meta_with_head(1))
        .turn_context("gpt-5")
        .user_message("what changed in " + short_sha + "?")
        .write_to(sessions());
    RolloutWriter::without_identity(session_uuid(2), meta_with_head(2))
        .exec("git show " + short_sha, "call_1")
        .write_to(sessions());
    RolloutWriter::without_identity(session_uuid(3), meta_with_head(3))
        .function_output("call_1", "[main " + short_sha + "] feat: made\n")
        .write_to(sessions());
    const auto found = mentioning({sha});
    ASSERT_EQ(found.count(sha), 1u);
    std::vector<std::string> sessions_found = found.at(sha);
    // These rollouts get no set modification times, so their order is not fixed; sorting makes the
    // comparison independent of it.
    std::sort(sessions_found.begin(), sessions_found.end());
    EXPECT_EQ(sessions_found, (std::vector<std::string>{session_uuid(2), session_uuid(3)}));
}

TEST_F(CodexCliMentions, AGitCommitCallShortlyBeforeTheCommitMakesItsProducer) {
    // Three rollouts differ in one respect each from a match: the first is a call 30 seconds
    // before the commit, the second is the output of a call, and the third is a call a full hour
    // earlier. Only the first is the producer.
    const auto [sha, time] = commit("feat: produced");
    rollout(1).raw(commit_call(time - 30, "function_call")).write_to(sessions());
    rollout(2).raw(commit_call(time - 30, "function_call_output")).write_to(sessions());
    rollout(3).raw(commit_call(time - 3600, "function_call")).write_to(sessions());
    const auto found = mentioning({sha}, std::nullopt, adapter::CommitTimes{{sha, time}});
    EXPECT_EQ(found.at(sha), std::vector<std::string>{session_uuid(1)});
    // None of the lines contains the commit id, so there is no mention to fall back on.
    EXPECT_TRUE(mentioning({sha}).empty());  // without commit times only mentions count
}

TEST_F(CodexCliMentions, OnlyTheNewestThreeHundredRolloutsAreScanned) {
    const auto [sha, time] = commit("feat: busy machine");
    // Writes 301 rollouts with rising modification times, one more than the limit. Session 0, at
    // 1000, is the oldest and the one that must drop out.
    for (int n = 0; n <= 300; ++n)
        set_mtime(rollout(n).agent_message(sha).write_to(sessions()), 1000 + n);
    const auto found = mentioning({sha});
    EXPECT_EQ(found.at(sha).size(), 300u);
    EXPECT_EQ(std::count(found.at(sha).begin(), found.at(sha).end(), session_uuid(0)), 0);
}

TEST(CodexCommitCallTime, OnlyAFunctionCallCarryingGitCommitInItsArgumentsText) {
    // A null timestamp leaves the key out of the record, which gives the case without any time.
    auto line = [](Value payload, Value timestamp = "2025-09-14T10:00:00Z") {
        Map record{{"type", "response_item"}, {"payload", std::move(payload)}};
        if (!timestamp.is_null()) record.set("timestamp", std::move(timestamp));
        return compact(record);
    };
    // Arguments may be passed as text or as a map, since only the text form is accepted by the
    // parser.
    auto call = [](Value arguments, const char* type = "function_call") {
        return Map{{"type", type}, {"name", "shell"}, {"arguments", std::move(arguments)}};
    };
    // 2025-09-14T10:00:00Z, the default timestamp above, in seconds since the epoch.
    const double at = 1757844000.0;
    // The match is on the literal text "git commit" with one space. That lets "git commit-tree"
    // through, while "git -C dir commit" and a double space are not found. The remaining cases
    // fail on arguments that are an object, on another payload type, on a missing or unreadable
    // timestamp, or on a line that is no valid JSON although it contains both key words.
    const struct {
        std::string line;
        std::optional<double> time;
    } cases[] = {
        {line(call(R"({"command":["bash","-lc","git commit -m x"]})")), at},
        {line(call(R"({"cmd":"git commit-tree HEAD^{tree}"})")), at},
        {line(call(R"({"cmd":"git -C dir commit -m x"})")), std::nullopt},
        {line(call(R"({"cmd":"git  commit -m x"})")), std::nullopt},
        {line(call(Map{{"cmd", "git commit -m x"}})), std::nullopt},
        {line(call(R"({"cmd":"git commit"})", "function_call_output")), std::nullopt},
        {line(call(R"({"cmd":"git commit"})", "custom_tool_call")), std::nullopt},
        {line(call(R"({"cmd":"git commit"})"), Value()), std::nullopt},
        {line(call(R"({"cmd":"git commit"})"), "yesterday"), std::nullopt},
        {"{\"type\":\"function_call\" git commit", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(commit_call_time(c.line), c.time) << c.line;
}

}  // namespace
}  // namespace tavrin::codex_cli
