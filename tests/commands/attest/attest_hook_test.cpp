// `tavrin attest add --from-hook`: the commit capture behind Claude Code's post-tool row, fed
// the payloads Claude Code sends, in real repositories, against the loopback service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/within.hpp"
#include "tavrin/commands/attest/attest_cmd.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/detached_sync.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// A fixed commit time in Unix seconds. It lets the freshness test count exact offsets, and by the
// real clock it is long past, which makes it an old HEAD for the hook.
constexpr std::int64_t COMMITTED_AT = 1'700'000'000;

// This is a coarse first filter on the command text. Both words must stand on one line, as whole
// words and in lower case, with anything allowed between them. A false match such as the --grep
// line costs little, since later checks decide.
TEST(AttestHookFilters, RecognisesAGitCommitInTheShellCommand) {
    const std::pair<const char*, bool> cases[] = {
        {"git commit -m 'x'", true},
        {"cd api && git add -A && git commit -am \"fix\"", true},
        {"git -C ../other commit --amend", true},
        {"git log --grep commit", true},  // left to the freshness test and the capture
        {"git status\ncommit", false},
        {"Git commit", false},
        {"gitcommit", false},
        {"git status", false},
        {"legit committee", false},
    };
    for (const auto& [command, expected] : cases)
        EXPECT_EQ(attest_cmd::detail::is_git_commit(command), expected) << command;
}

// Only clear signs of failure count: a non-zero integer under either spelling of the exit code, or
// interrupted being the boolean true. With exit_code 0 and exitCode 128 the call has failed, as
// one bad value is enough. Texts and booleans in the place of a number are ignored, and so is a
// response that is no object.
TEST(AttestHookFilters, TellsAFailedToolCallFromAnything) {
    const std::pair<Value, bool> cases[] = {
        {Map{}, false},
        {Map{{"tool_response", "failed"}}, false},
        {Map{{"tool_response", Map{{"exit_code", 0}}}}, false},
        {Map{{"tool_response", Map{{"exit_code", 1}}}}, true},
        {Map{{"tool_response", Map{{"exitCode", 1}}}}, true},
        {Map{{"tool_response", Map{{"exit_code", 0}, {"exitCode", 128}}}}, true},
        {Map{{"tool_response", Map{{"exit_code", "1"}}}}, false},
        {Map{{"tool_response", Map{{"exit_code", true}}}}, false},
        {Map{{"tool_response", Map{{"interrupted", true}}}}, true},
        {Map{{"tool_response", Map{{"interrupted", "true"}}}}, false},
        {Map{{"tool_response", Map{{"interrupted", false}, {"exit_code", 0}}}}, false},
    };
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(attest_cmd::detail::tool_failed(payload.as_map()), expected)
            << json::dump(payload);
}

TEST(AttestHookFilters, AHeadIsFreshForHalfAnHourAndNeverFromTheFuture) {
    const TempHome home;
    const TempRepo repo;
    {
        // The variable is set for this block only. The leading @ makes git read the number as Unix
        // seconds.
        const ScopedEnv date("GIT_COMMITTER_DATE", "@" + std::to_string(COMMITTED_AT) + " +0000");
        repo.write("a.txt", "a");
        repo.commit("dated");
    }
    // The limit of 1800 seconds is itself still fresh. The half second above it must not be
    // rounded away, so the time is compared as a fraction. One second before the commit counts as
    // the future and is refused.
    const std::pair<double, bool> cases[] = {
        {COMMITTED_AT, true},         {COMMITTED_AT + 1800, true}, {COMMITTED_AT + 1800.5, false},
        {COMMITTED_AT + 1801, false}, {COMMITTED_AT - 1, false},
    };
    for (const auto& [now, expected] : cases)
        EXPECT_EQ(attest_cmd::detail::head_is_fresh(repo.path(), now), expected) << now;
    // Without a commit there is no HEAD to date, and the answer is a plain no rather than an
    // error.
    const TempRepo empty(/*with_initial_commit=*/false);
    EXPECT_FALSE(attest_cmd::detail::head_is_fresh(empty.path(), COMMITTED_AT));
}

// A repository set up for the tool whose HEAD was just committed.
class AttestHook : public ::testing::Test {
  protected:
    // The configuration has a project name but no project id: the repository is set up but not
    // linked, so tests that upload write another one. The commit is made at the present time and
    // is therefore fresh for the hook.
    AttestHook() {
        repo_.write(".gitignore", ".tavrin/\n");
        repo_.write(".tavrin/.platform/config.yaml", "project_name: demo\n");
        fs::create_directories(repo_ / "src");
        repo_.write("src/a.txt", "a");
        head_ = repo_.commit("made by the agent");
    }
    // Builds a successful Bash call, without a cwd. Extra keys replace the defaults whole: a
    // tool_response of {"exitCode": 1} leaves no exit_code 0 beside it.
    static std::string payload(const std::string& command, Map extra = {}) {
        Map payload{{"session_id", "s-1"},
                    {"tool_name", "Bash"},
                    {"tool_input", Map{{"command", command}}},
                    {"tool_response", Map{{"exit_code", 0}, {"interrupted", false}}}};
        for (auto& [key, value] : extra) payload.set(key, value);
        return json::dump(Value(payload), {.layout = json::Layout::compact});
    }
    std::string commit_payload(Map extra = {}) const {
        // A subfolder, so the hook has to find the repository's root from it.
        extra.set("cwd", (repo_ / "src").string());
        return payload("git commit -m 'made by the agent'", std::move(extra));
    }
    // Runs the command in the home folder, outside the repository, so the cwd of the payload is
    // the only way to the right repository. The timeout bounds the whole process, which the test
    // with the slow service makes use of.
    CliResult hook(const std::string& input, Env extra = {}, int timeout_seconds = 60) const {
        Env env = home_.env();
        env.insert(env.end(), extra.begin(), extra.end());
        return run_tavrin(
            {"attest", "add", "--from-hook", "--agent", "claude-code", "--user"},
            {.cwd = home_.path(), .input = input, .env = env, .timeout_seconds = timeout_seconds});
    }
    // Signing in is not enough for an upload: the repository's configuration must name a project
    // id as well.
    Env signed_in(const std::string& url) const {
        return {{"TAVRIN_API_KEY", "key-1"}, {"TAVRIN_API_URL", url}};
    }
    // Returns only the records still waiting for a sync, so an empty list can mean that nothing
    // was recorded or that all of it was uploaded. Tests that need to tell the two apart check
    // something else besides.
    std::vector<Value> log_lines() const {
        const fs::path log = paths::log_jsonl(repo_.path());
        return fs::exists(log)
                   ? commits::read_attestation_log(repository_files::RepositoryFiles(repo_.path()))
                         .pending
                   : std::vector<Value>{};
    }
    // The exact line expected on standard output, spacing and final newline included. It takes the
    // id from head_ at the time of the call, so a test that commits again must update head_ first.
    std::string nudge() const {
        const std::string id = head_.substr(0, 7);
        return R"({"hookSpecificOutput": {"hookEventName": "PostToolUse", "additionalContext": )"
               R"("tavrin recorded commit )" +
               id +
               " without an attestation. Write .tavrin/.commit-attestation.yaml for it (format: "
               "`tavrin attest --example`), then run `tavrin attest add --commit " +
               id + "` to attach it. Skip if this commit was intentionally unattested.\"}}\n";
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
    // Full hash of the commit the hook is expected to record.
    std::string head_;
};

TEST_F(AttestHook, RecordsTheCommitJustMadeOnceAndNudgesTheAgentOnce) {
    const CliResult first = hook(commit_payload());
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, nudge());
    // Without a pending attestation the commit is still logged, with the agent from the command
    // line and the session from the payload.
    const std::vector<Value> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["commit"].as_string(), head_);
    EXPECT_EQ(lines[0]["agent"].as_string(), "claude-code");
    EXPECT_EQ(lines[0]["agent_session_id"].as_string(), "s-1");
    EXPECT_EQ(lines[0]["event"].as_string(), "commit_unattested");

    // Whichever trigger came first recorded it: no second line, no second nudge.
    const CliResult second = hook(commit_payload());
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(AttestHook, IgnoresAnythingButASuccessfulCommitInARepositorySetUpHere) {
    const std::string in_repo = (repo_ / "src").string();
    // HEAD is fresh and the repository set up, so each input that names the repository fails by
    // its one flaw alone. The tool name is matched exactly, which is why "bash" is ignored.
    const std::vector<std::string> inputs = {
        "",
        "not json",
        "[1, 2]",
        payload("git commit -m x", Map{{"cwd", in_repo}, {"tool_name", "bash"}}),
        payload("git commit -m x", Map{{"cwd", in_repo}, {"tool_name", "Edit"}}),
        payload("git status\ncommit", Map{{"cwd", in_repo}}),
        payload("git commit -m x", Map{{"cwd", in_repo}, {"tool_response", Map{{"exitCode", 1}}}}),
        payload("git commit -m x",
                Map{{"cwd", in_repo}, {"tool_response", Map{{"interrupted", true}}}}),
        payload("git commit -m x", Map{{"cwd", home_.path().string()}}),  // no repository
    };
    for (const std::string& input : inputs) {
        const CliResult result = hook(input);
        EXPECT_EQ(result.exit_code, 0) << input;
        EXPECT_EQ(result.out, "") << input;
        // Standard error has to stay empty too: a hook that does not apply is no failure.
        EXPECT_EQ(result.err, "") << input;
        EXPECT_TRUE(log_lines().empty()) << input;
    }
    // An empty list from log_lines() could also come from an empty log. This makes sure that the
    // file was never created.
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/.platform/log.jsonl"));

    // A repository without the local configuration, and one whose HEAD is old.
    fs::remove(repo_ / ".tavrin/.platform/config.yaml");
    EXPECT_EQ(hook(commit_payload()).out, "");
    // Put back, so that the age of HEAD is the only reason left for the last silence.
    repo_.write(".tavrin/.platform/config.yaml", "project_name: demo\n");
    {
        const ScopedEnv date("GIT_COMMITTER_DATE", "@" + std::to_string(COMMITTED_AT) + " +0000");
        repo_.write("old.txt", "old");
        repo_.commit("old");
    }
    EXPECT_EQ(hook(commit_payload()).out, "");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(AttestHook, ACaptureThatBreaksLeavesTheShellCallAloneButSaysSoOnStandardError) {
    // A file under this name keeps the folder from being created, so the capture fails while it is
    // at work.
    repo_.write(".tavrin/.platform/attestations", "a file where the records' folder belongs");
    const CliResult result = hook(commit_payload());
    // The commit has already been made, so a broken capture must not turn the agent's call into a
    // failure. There is no nudge either, as nothing was recorded that an attestation could be
    // attached to.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("the record of commit HEAD did not complete"), std::string::npos)
        << result.err;
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(AttestHook, FilesThePendingAttestationAndUploadsWhenConnected) {
    // Replaces the fixture's configuration with one that has a project id, which is what links the
    // repository to the service.
    repo_.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    // Written for the change the agent then committed: the staged diff's hash is its patch's.
    const std::string hash = git_identity::diff_hash(repo_.git({"diff", "HEAD~1", "HEAD"}));
    repo_.write(".tavrin/.commit-attestation.yaml",
                "summary: written by the agent\nstaged_diff_hash: " + hash + "\n");
    service_.on("POST", "/api/agent/projects/12/attestations", Reply::json(Map{{"inserted", 1}}));

    const CliResult result = hook(commit_payload(), signed_in(service_.url()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");  // attested: nothing to nudge about
    // The attestation was filed under the commit, so the pending file is gone.
    EXPECT_FALSE(fs::exists(paths::commit_attestation(repo_.path())));
    // One commit means one request. The hook must not send the record twice.
    ASSERT_EQ(service_.requests().size(), 1u);
    const Value sent = service_.last().json()["attestations"].as_list().at(0);
    EXPECT_EQ(sent["commit"].as_string(), head_);
    EXPECT_EQ(sent["attestation"]["summary"].as_string(), "written by the agent");
    EXPECT_TRUE(log_lines().empty());  // marked synced
}

TEST_F(AttestHook, AnUnlinkedRepositoryOrADeadServiceNeverCostsTheNudge) {
    // Unlinked: no request at all, the record waits for a sync. A session id that is not text
    // names no session.
    CliResult result = hook(commit_payload(Map{{"session_id", 42}}), signed_in(service_.url()));
    EXPECT_EQ(result.out, nudge());
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(log_lines().at(0).as_map().contains("agent_session_id"));

    // Linked, but the service answers long after the budget: the hook gives up in time, says
    // nothing of it on standard output, and the record stays pending.
    repo_.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    // A new commit is needed because the first is already recorded and would give no nudge. head_
    // follows it, so that nudge() names the new one.
    repo_.write("b.txt", "b");
    head_ = repo_.commit("second");
    // The answer comes after 30 seconds but the hook's process gets only 20, so a hook that waited
    // for it would fail the test.
    service_.on("POST", "/api/agent/projects/12/attestations",
                Reply::json(Map{{"inserted", 2}}).after(std::chrono::seconds(30)));
    result = hook(commit_payload(), signed_in(service_.url()), /*timeout_seconds=*/20);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, nudge());
    EXPECT_EQ(service_.requests().size(), 1u);
    // Both records wait: the one made while unlinked and the one whose upload was given up.
    EXPECT_EQ(log_lines().size(), 2u);
}

// An upload answer past the hook's bound: the hook answers (and nudges) at once, the record
// waits, and the sync the hook leaves running in the background sends it again and takes the
// answer. The service holds that second answer until the hook has answered.
TEST_F(AttestHook, AnUploadAnswerPastTheHookBoundIsTakenByTheSyncTheHookLeavesRunning) {
    repo_.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    // Shared with the handler, which runs while the test goes on, so both values are atomic.
    // Captured by value, the pointers keep them alive for as long as the service holds the
    // handler.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto released = std::make_shared<std::atomic<bool>>(false);
    service_.on("POST", "/api/agent/projects/12/attestations", [=](const RecordedRequest&) {
        // The first request sees 0 and gets the large answer. The padding alone fills the hook's
        // bound, so with the JSON around it the answer is over the limit.
        if ((*asked)++ == 0)
            return Reply::json(Map{
                {"inserted", 1}, {"padding", std::string(api_client::HOOK_ANSWER_MAX_BYTES, 'x')}});
        // Holds the second answer until the test lets go. The wait ends after a minute at the
        // latest, so a failed test does not block the service for good.
        within(std::chrono::minutes(1), [&] { return released->load(); });
        return Reply::json(Map{{"inserted", 1}});
    });

    const CliResult result = hook(commit_payload(), signed_in(service_.url()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, nudge());
    // Not a race with the background sync, whose answer is still held back at this point.
    ASSERT_EQ(log_lines().size(), 1u) << "the record waits";

    *released = true;
    EXPECT_TRUE(within(std::chrono::minutes(1), [&] { return log_lines().empty(); }))
        << "uploaded and marked synced by the background sync";
    // Waits for the background process to end, so that it no longer works in the repository when
    // the fixture removes it.
    EXPECT_TRUE(within(std::chrono::minutes(1),
                       [&] { return !detached_sync::background_running(repo_.path()); }));
    // One request from the hook and one from the sync: the record was sent again once and no more.
    EXPECT_EQ(asked->load(), 2);
}

}  // namespace
}  // namespace tavrin::test
