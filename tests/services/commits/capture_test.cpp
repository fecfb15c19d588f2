/*
 * Drives commit capture against real temporary git repositories and checks what ends up in the
 * three places it touches: the archived record of a commit, the attestation log and the pending
 * attestation. The fixture tests replace the agents with scripted adapters, so a test decides
 * which sessions are known and whether an agent seems to be running. A typical test makes a
 * commit, optionally leaves a pending attestation, calls capture_commit or record_commit, then
 * reads the archive and the log back from disk. The last two tests use OpenCode and Claude Code
 * fixtures instead, the final one through an installed hook.
 */
#include "tavrin/services/commits/capture.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/claude_code_fixture.hpp"
#include "agents/opencode_fixture.hpp"
#include "agents/scripted_adapter.hpp"
#include "hooks/hook_repo.hpp"
#include "support/at_once.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/commands/setup/setup_wiring.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using repository_files::RepositoryFiles;

using test::HookRepo;
using test::read_file;
using test::ScriptedAdapter;
using test::TempRepo;
using test::write_file;

adapter::AgentTelemetry telemetry_of(const std::string& model) {
    return {.tokens = Map{{"input", 7}}, .model = model};
}

// Two agents: claude-code knows session "cc-1", codex-cli knows "cx-1"; neither runs here
// unless a test says so.
class CommitCapture : public ::testing::Test {
  protected:
    RepositoryFiles files() const { return RepositoryFiles(repo_.path()); }
    CommitCapture() : registry_(adapters()) {
        // The pending attestation and the platform directory stay out of the commits.
        repo_.write(".gitignore", ".tavrin/\n");
        // Committed before any test body runs, so HEAD exists from the start and later commits
        // carry only the change under test.
        repo_.commit("ignore the tool's files");
    }

    // Runs while registry_ is being initialised and also sets claude_. Only claude-code is given a
    // provider, which is why a record attributed to codex-cli is expected to have no
    // agent_provider.
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters() {
        auto claude = std::make_unique<ScriptedAdapter>("claude-code", std::vector<std::string>{},
                                                        "anthropic");
        claude->telemetry_by_session["cc-1"] = telemetry_of("opus");
        // Taken before the move below, which would leave the local pointer null. Moving a
        // unique_ptr does not move the adapter itself, so claude_ still points at the object the
        // list now owns.
        claude_ = claude.get();
        auto codex = std::make_unique<ScriptedAdapter>("codex-cli");
        codex->telemetry_by_session["cx-1"] = telemetry_of("gpt");
        std::vector<std::unique_ptr<adapter::AgentAdapter>> list;
        // The list is filled with push_back because an initializer list copies its elements and a
        // unique_ptr cannot be copied.
        list.push_back(std::move(claude));
        list.push_back(std::move(codex));
        return list;
    }

    // The subject is also the new content of file.txt, so commits with different subjects have
    // different diffs. attestation_of_next_commit relies on this to predict the diff. Repeating
    // the previous subject would leave file.txt unchanged.
    std::string commit(const std::string& subject = "change") {
        repo_.write("file.txt", subject);
        return repo_.commit(subject);
    }
    Map archived(const std::string& full) {
        return yaml::load(read_file(archive_file(paths::attestations_dir(repo_.path()), full)))
            .as_map();
    }
    // Empty when the log has no entry for the hash, which lets a test assert that a commit was not
    // logged. Tests that dereference the result expect the entry to be there.
    std::optional<Map> line(const std::string& full) { return logged_entry(files(), full); }
    void write_pending(const std::string& yaml) {
        write_file(paths::commit_attestation(repo_.path()), yaml);
    }
    // `fields` with the staged-diff hash of the change `commit(subject)` makes next, as the
    // attest command writes it while that change is staged.
    std::string attestation_of_next_commit(const std::string& subject, const std::string& fields) {
        // Stages the future change just long enough to hash its diff. The diff is taken against
        // the current HEAD, so no other commit may come between this call and commit(subject).
        // `fields` must end in a newline, or the hash would be glued to its last line.
        repo_.write("file.txt", subject);
        repo_.git({"add", "file.txt"});
        const std::string hash = git_identity::diff_hash(repo_.git({"diff", "--staged"}));
        // Clears the index but keeps file.txt as written, so the change is still there for the
        // later commit to pick up.
        repo_.git({"reset", "-q"});
        return fields + "staged_diff_hash: " + hash + "\n";
    }

    test::TempHome home_;
    TempRepo repo_;
    // Not owned. Must be declared before registry_: members are initialised in declaration order,
    // and the nullptr initialiser would otherwise wipe out the pointer that adapters() stores.
    ScriptedAdapter* claude_ = nullptr;

  private:
    adapter_registry::ScopedAdapterRegistry registry_;
};

TEST_F(CommitCapture, ARevisionThatNamesNoCommitIsRefused) {
    // The output of rev-parse ends in a newline; the first 40 characters are the hash alone.
    const std::string tree = repo_.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    // A tag that resolves to a real object which is not a commit, so checking that the name exists
    // is not enough to accept it.
    repo_.git({"tag", "tree-tag", tree});
    // The last two look like git options and must be treated as names that match nothing, not be
    // passed on as flags.
    for (const char* revision : {"no-such-branch", "tree-tag", "--all", "-h"}) {
        EXPECT_EQ(capture_commit(files(), revision),
                  (BackfillResult{.commit = revision, .reason = "no such commit in this repo"}))
            << revision;
    }
    // A refusal leaves the repository untouched: not even the platform directory is created.
    EXPECT_FALSE(fs::exists(paths::platform_dir(repo_.path())));
}

TEST_F(CommitCapture, RecordsACommitOnceWhicheverTriggerSeesIt) {
    const std::string full = commit();
    const BackfillResult first = capture_commit(files(), "HEAD");
    EXPECT_EQ(first, (BackfillResult{.commit = full, .written = true}));
    // An abbreviated hash must resolve to the full one, since the result and the duplicate check
    // both use the full hash.
    EXPECT_EQ(capture_commit(files(), full.substr(0, 10), {.source = "catch_up"}),
              (BackfillResult{.commit = full, .reason = "already recorded"}));
    // The hash is returned although nothing new is written. The event given here must not replace
    // the logged one, which the last check of this test still expects to be commit_unattested.
    EXPECT_EQ(record_commit(files(), "attestation_skipped"), full);
    EXPECT_EQ(read_attestation_log(files()).size(), 1u);
    // No agent runs here: nobody is named, the configured identity is the developer.
    const Map record = archived(full);
    EXPECT_EQ(record.find("agent")->as_string(), "unknown");
    EXPECT_FALSE(record.contains("agent_session_id"));
    // Compared as text, so the order of the keys and the absence of further keys are checked too.
    EXPECT_EQ(json::dump((*record.find("developer"))),
              R"({"git_author_name": "Test User", "git_author_email": "test@example.com"})");
    EXPECT_EQ((*line(full))["event"].as_string(), "commit_unattested");
}

TEST_F(CommitCapture, AnArchivedRecordWithoutItsLogLineGetsTheLine) {
    const std::string full = commit("feat: x");
    capture_commit(files(), "HEAD");
    // Only the log goes; the archived record stays. That is the state left when the archive was
    // written but its log line was not.
    fs::remove(paths::log_jsonl(repo_.path()));
    // Adding just the missing line counts as written, and the line takes the event of this call
    // rather than that of the first capture.
    EXPECT_EQ(capture_commit(files(), "HEAD", {.event = "attestation_skipped"}),
              (BackfillResult{.commit = full, .written = true}));
    EXPECT_EQ((*line(full))["event"].as_string(), "attestation_skipped");
    EXPECT_EQ((*line(full))["summary"].as_string(), "feat: x");
}

TEST_F(CommitCapture, ASessionIsAttributedToTheAdapterThatKnowsIt) {
    // The adapter that knows the session wins over the declared agent: "cx-1" declared as
    // claude-code is recorded as codex-cli. If no adapter knows it, a declared agent that is
    // registered keeps the session but gets no telemetry, as with "zz-9". With no agent, or an
    // unregistered one such as "vim", the session is dropped as well. The first case also shows
    // "claude" resolving to claude-code, and the last that empty strings count as absent.
    const struct {
        const char* name;
        std::optional<std::string> session, agent;
        std::string record_agent;
        bool has_provider, has_session, has_telemetry;
    } cases[] = {
        {"declared agent knows it", "cc-1", "claude", "claude-code", true, true, true},
        {"another agent knows it", "cx-1", "claude-code", "codex-cli", false, true, true},
        {"nobody knows it, declared", "zz-9", "claude-code", "claude-code", true, true, false},
        {"nobody knows it, undeclared", "zz-9", std::nullopt, "unknown", false, false, false},
        {"nobody knows it, unknown agent", "zz-9", "vim", "unknown", false, false, false},
        {"empty session and agent", "", "", "unknown", false, false, false},
    };
    for (const auto& c : cases) {
        // Every case gets a commit of its own; reusing one would return "already recorded" and
        // leave the first case's record in place.
        const std::string full = commit(c.name);
        const BackfillResult result =
            capture_commit(files(), "HEAD", {.session_id = c.session, .agent = c.agent});
        EXPECT_EQ(result.tokens, c.has_telemetry) << c.name;
        const Map record = archived(full);
        EXPECT_EQ(record.find("agent")->as_string(), c.record_agent) << c.name;
        EXPECT_EQ(record.contains("agent_provider"), c.has_provider) << c.name;
        EXPECT_EQ(record.contains("agent_session_id"), c.has_session) << c.name;
        EXPECT_EQ(record.contains("telemetry"), c.has_telemetry) << c.name;
        if (c.has_telemetry) {
            EXPECT_EQ((*record.find("telemetry"))["agent_runtime"].as_string(), c.record_agent);
        }
    }
}

TEST_F(CommitCapture, TheRunningAgentAnswersForACommitJustMadeButNeverForTheCatchUp) {
    // Set through the raw pointer on the adapter already registered: claude-code now reports
    // itself as running in session cc-1, although the capture options name neither agent nor
    // session.
    claude_->detects = true;
    claude_->session = "cc-1";
    const std::string full = commit("docs: readme");
    EXPECT_TRUE(capture_commit(files(), "HEAD").tokens);
    Map record = archived(full);
    EXPECT_EQ(record.find("agent_session_id")->as_string(), "cc-1");
    EXPECT_EQ((*record.find("telemetry"))["source"].as_string(), "harness");
    EXPECT_EQ(record.find("task_type")->as_string(), "docs");

    // The branch name suggests a task type while the next subject has none, so a task_type in that
    // record could only have come from the checked-out branch.
    repo_.git({"checkout", "-q", "-b", "fix/other"});
    const std::string old = commit("a change made by someone else");
    // Amending normally keeps the original author; --reset-author is needed for the new name to
    // take effect. The amended commit has a new hash, which is why HEAD is read again below.
    repo_.git(
        {"-c", "user.name=Someone Else", "commit", "-q", "--amend", "--no-edit", "--reset-author"});
    const std::string amended = repo_.git({"rev-parse", "HEAD"}).substr(0, 40);
    // The scripted agent still reports itself as running. Turning off attribute_ambient is what
    // keeps session cc-1 out of a commit that somebody else made earlier.
    capture_commit(files(), amended,
                   {.source = "catch_up", .consume_pending = false, .attribute_ambient = false});
    record = archived(amended);
    EXPECT_EQ(record.find("agent")->as_string(), "unknown");
    EXPECT_EQ((*record.find("developer"))["git_author_name"].as_string(), "Someone Else");
    EXPECT_FALSE(record.contains("task_type"));  // the checked-out branch says nothing here
    // The commit replaced by the amend was not captured under its old hash, so it has no line.
    EXPECT_FALSE(line(old));
}

TEST_F(CommitCapture, APendingAttestationIsFiledOnlyWhenTheTriggerMayConsumeIt) {
    const std::string first = commit();
    // Made while `first` is HEAD, so the hash fits the diff of the commit "second" that follows,
    // not that of `first`.
    write_pending(
        attestation_of_next_commit("second", "summary: the change\nagent: claude-code\n"));
    EXPECT_EQ(capture_commit(files(), "HEAD", {.consume_pending = false}).attested, false);
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo_.path())));

    const std::string second = commit("second");
    // The hash now matches HEAD, so the attestation becomes the record: its summary is archived,
    // the pending file is removed, and the log line carries no event, unlike that of an unattested
    // commit.
    EXPECT_EQ(capture_commit(files(), "HEAD"),
              (BackfillResult{.commit = second, .written = true, .attested = true}));
    EXPECT_FALSE(fs::exists(paths::commit_attestation(repo_.path())));
    EXPECT_EQ(archived(second).find("summary")->as_string(), "the change");
    EXPECT_FALSE(line(second)->contains("event"));
    EXPECT_TRUE(line(first));
}

TEST_F(CommitCapture, AnAttestationOfAnotherCommitLeavesThisOneToItsOwnRecord) {
    // The CRLF ending puts a carriage return into the staged diff, so the expected hash depends on
    // how line endings are normalised.
    repo_.write("first.txt", "first change\r\nsecond line\n");
    repo_.git({"add", "first.txt"});
    const std::string staged = repo_.git({"diff", "--staged"});
    std::string normalized;
    // Drops a carriage return only when a newline follows: "first change\r\n" becomes "first
    // change\n", while a lone "\r" would stay. The hash in the attestation is taken over this
    // text.
    for (std::size_t i = 0; i < staged.size(); ++i)
        if (!(staged[i] == '\r' && i + 1 < staged.size() && staged[i + 1] == '\n'))
            normalized += staged[i];
    const std::string first = repo_.commit("first");
    const std::string second = commit("second");
    write_pending("staged_diff_hash: " + sha256_hex(normalized) + "\n");
    // The pending attestation matches the parent commit, so it is filed under `first` even though
    // `second` was asked for. `second` gets a record of its own, and its result does not report
    // attested.
    EXPECT_EQ(capture_commit(files(), second), (BackfillResult{.commit = second, .written = true}));
    EXPECT_TRUE(fs::exists(archive_file(paths::attestations_dir(repo_.path()), first)));
    EXPECT_TRUE(archived(first).contains("staged_diff_hash"));
    EXPECT_EQ(archived(second).find("source")->as_string(), "harness");
}

// The gate was waived for the commit: the attestation pending describes another change.
TEST_F(CommitCapture, AWaivedCommitLeavesThePendingAttestationForTheNextCommit) {
    const std::string waived = commit("y");
    // Written after the waived commit because the helper hashes against HEAD, and "x" is committed
    // on top of "y".
    write_pending(
        attestation_of_next_commit("x", "summary: attestation for X\nagent: claude-code\n"));
    EXPECT_EQ(record_commit(files(), EVENT_SKIPPED), waived);
    EXPECT_EQ((*line(waived))["event"].as_string(), "attestation_skipped");
    EXPECT_EQ(archived(waived).find("agent")->as_string(), "unknown");
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo_.path())));

    const std::string next = commit("x");
    // The attestation that survived the waived commit is now consumed by the commit whose diff it
    // describes.
    EXPECT_EQ(record_commit(files()), next);
    EXPECT_EQ(archived(next).find("summary")->as_string(), "attestation for X");
    EXPECT_FALSE(line(next)->contains("event"));
    EXPECT_FALSE(fs::exists(paths::commit_attestation(repo_.path())));
}

// An attestation no one can read waits for the user; the commit does not wait for it. Nor does
// an archived record that does not parse stand for a commit's record.
TEST_F(CommitCapture, AnAttestationThatCannotBeUsedLeavesTheCommitItsOwnRecord) {
    // The first text is not valid YAML, as its bracket is never closed. The second parses, but to
    // a list rather than a map. Both must give the same outcome, with the pending file left byte
    // for byte as it was.
    for (const char* content : {"not: [valid\n", "- a list\n- is no attestation\n"}) {
        const std::string full = commit(content);
        write_pending(content);
        EXPECT_EQ(capture_commit(files(), "HEAD"),
                  (BackfillResult{.commit = full, .written = true}))
            << content;
        EXPECT_EQ((*line(full))["event"].as_string(), "commit_unattested") << content;
        EXPECT_EQ(archived(full).find("source")->as_string(), "harness") << content;
        EXPECT_EQ(read_file(paths::commit_attestation(repo_.path())), content);
    }
    // Without this the second half would also meet a pending attestation, and the broken archive
    // would not be tested alone.
    fs::remove(paths::commit_attestation(repo_.path()));

    const std::string full = commit("feat: z");
    // A file already sits where the record belongs. If its existence alone counted as recorded,
    // the commit would be left with an unreadable record; instead it is replaced and logged.
    write_file(archive_file(paths::attestations_dir(repo_.path()), full), "not: [valid\n");
    EXPECT_EQ(capture_commit(files(), "HEAD"), (BackfillResult{.commit = full, .written = true}));
    EXPECT_EQ((*line(full))["summary"].as_string(), "feat: z");
    EXPECT_EQ(archived(full).find("source")->as_string(), "harness");
}

TEST_F(CommitCapture, FailuresBecomeResults) {
    const std::string full = commit();
    // The byte 0xff cannot occur in UTF-8. Unlike malformed YAML, this stops the capture: nothing
    // is written, the reason says why, and the pending file is kept.
    write_pending("summary: \xff\n");
    BackfillResult result = capture_commit(files(), "HEAD");
    EXPECT_EQ(result.commit, full);
    EXPECT_FALSE(result.written);
    EXPECT_NE(result.reason.find("is not UTF-8 text"), std::string::npos) << result.reason;
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo_.path())));
    fs::remove(paths::commit_attestation(repo_.path()));

    // A log line that is not UTF-8 stops nothing: the commit gets its own line beside it.
    write_file(paths::log_jsonl(repo_.path()), "{\"commit\":\"\xff\"}\n");
    // The failed attempt must not have marked the commit as recorded, or this call would report
    // "already recorded" instead of writing.
    result = capture_commit(files(), "HEAD");
    EXPECT_TRUE(result.written) << result.reason;
    EXPECT_EQ(record_commit(files()), full);
    // The unreadable line is still first and unchanged, so the new line was added after it and the
    // log was not rewritten without it.
    EXPECT_TRUE(read_file(paths::log_jsonl(repo_.path())).starts_with("{\"commit\":\"\xff\"}\n"));
}

// Many post-commit hooks at once, while uploads mark lines synced: every commit keeps its line.
TEST_F(CommitCapture, ConcurrentCapturesAndRewritesLoseNoLine) {
    constexpr int COMMITS = 32;
    std::vector<std::string> commits;
    // All commits exist before the first fork, so the children compete only for the log and the
    // archive and not for git's index.
    for (int i = 0; i < COMMITS; ++i) commits.push_back(commit("change " + std::to_string(i)));
    std::vector<pid_t> children;
    for (int i = 0; i < COMMITS; ++i) {
        const pid_t child = ::fork();
        // _exit skips destructors and the test framework's shutdown. A normal return would let a
        // child delete the temporary repository the others still use. The exit status is the
        // child's only report to the parent.
        if (child == 0)
            ::_exit(capture_commit(files(), commits[i], {.source = "post_commit"}).written ? 0 : 1);
        children.push_back(child);
    }
    // Four processes each mark the first ten commits as synced, overlapping with one another and
    // with the captures. A commit may be marked before its line exists, so each pass has to cope
    // with a log that is still growing.
    for (int i = 0; i < 4; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int round = 0; round < 10; ++round)
                mark_synced(files(), List{Map{{"commit", commits[round]}}});
            ::_exit(0);
        }
        children.push_back(child);
    }
    // Every child is reaped before the log is read, so the counts below are taken once all writers
    // have finished.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const AttestationLog log = read_attestation_log(files());
    EXPECT_EQ(log.corrupt, 0);
    // How many lines end up synced depends on timing, so neither number is fixed, but together
    // they must account for all 32 commits.
    EXPECT_EQ(log.size() + static_cast<std::size_t>(log.uploaded),
              static_cast<std::size_t>(COMMITS));
    for (const std::string& full : commits) EXPECT_TRUE(line(full)) << full;
}

TEST_F(CommitCapture, CapturesOfOneCommitAtOnceLogItOnce) {
    constexpr int CAPTURES = 16;
    const std::string full = commit();
    // All of them check the log at the same moment.
    const std::vector<int> statuses = test::fork_at_once(CAPTURES, [&](int capture) {
        // Which process wins is left open. Both writing the line and finding it already there are
        // success; any other reason makes the child return 1.
        const BackfillResult result =
            capture_commit(files(), full, {.source = capture % 2 ? "post_commit" : "catch_up"});
        return result.written || result.reason == "already recorded" ? 0 : 1;
    });
    EXPECT_EQ(statuses, std::vector<int>(CAPTURES, 0));
    const std::string log = read_file(paths::log_jsonl(repo_.path()));
    // Counts raw newlines in the file instead of parsed entries, so a duplicate line cannot be
    // hidden by the reader.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(line(full));
}

// A commit made inside OpenCode, in a repository wired for every agent, with the rows OpenCode's
// global store held while its commit ran: OpenCode's variables name the agent, the store the
// session, model and tokens. The files the wiring wrote name nobody.
TEST(CommitCaptureOfAgents, OpenCodesVariablesNameItInARepositoryWiredForEveryAgent) {
    // The third case adds a Gemini key, which must not turn the commit into a Gemini one. The last
    // has no variables although the store and the wiring are both present, which shows that
    // neither of them names an agent by itself.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string agent;
    } cases[] = {
        {"OPENCODE", {{"OPENCODE", "1"}}, "opencode"},
        {"OPENCODE_PID", {{"OPENCODE_PID", "4242"}}, "opencode"},
        {"both, and a Gemini key exported in the shell",
         {{"OPENCODE", "1"}, {"OPENCODE_PID", "4242"}, {"GEMINI_API_KEY", "key"}},
         "opencode"},
        {"no agent's variables", {}, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::opencode::OpenCodeHome home;
        TempRepo repo;
        repo.write(".gitignore", ".tavrin/\n");
        repo.commit("ignore the tool's files");
        for (const std::string agent :
             {"claude-code", "codex", "cursor", "devin", "gemini-cli", "opencode", "windsurf"})
            setup_cmd::ensure_agent(repo.path(), agent, false);
        // The rows are tied to the repository's path. It is made canonical because a temporary
        // directory may be reached through a symbolic link, and the two spellings would not
        // compare equal.
        home.create_global_store(
            test::opencode::recorded_rows("at-commit.sql", fs::canonical(repo.path()).string()));
        // Declared outside the inner loop so that the variables are still set when the commit and
        // the capture run, and go away at the end of each case.
        std::vector<std::unique_ptr<test::ScopedEnv>> variables;
        for (const auto& [name, value] : c.variables)
            variables.push_back(std::make_unique<test::ScopedEnv>(name, value));
        const test::ScopedCwd cwd(repo.path());
        repo.write("notes.txt", "hello\n");
        const std::string full = repo.commit("Add notes");

        EXPECT_EQ(capture_commit(RepositoryFiles(repo.path()), "HEAD").tokens,
                  c.agent == "opencode");
        const Map record =
            yaml::load(read_file(archive_file(paths::attestations_dir(repo.path()), full)))
                .as_map();
        // An assertion rather than an expectation, because the checks after it dereference fields
        // that a record of another agent may not have.
        ASSERT_EQ(record.find("agent")->as_string(), c.agent);
        if (c.agent != "opencode") continue;
        EXPECT_EQ(record.find("agent_session_id")->as_string(),
                  test::opencode::RECORDED_AT_COMMIT_SESSION);
        EXPECT_EQ(record.find("agent_model")->as_string(), "standin-model");
        const Value& tokens = (*record.find("telemetry"))["tokens"];
        // The two counts differ by 16, so a record that swapped them or filled both from one
        // number would fail.
        EXPECT_EQ(tokens["input"], Value(700));
        EXPECT_EQ(tokens["input_uncached"], Value(684));
    }
}

// Two Claude Code sessions live in one repository, each with its own model and token counts. A
// commit made inside one of them, through the installed post-commit hook, is recorded under that
// session, whether the hook records it or files its attestation: the id the harness bound, else
// Claude Code's own variable; with neither, the adapter's guess (the newest transcript). `session
// show` in the same environment names the same session.
TEST(CommitCaptureOfAgents, EachOfTwoClaudeCodeSessionsRecordsItsOwnCommits) {
    HookRepo repo;
    repo.install_capture();
    repo.use_real_tool();
    const test::TempHome home;
    const fs::path root = repo.repo().path();
    // Claude Code keeps transcripts under the home directory, in a folder named after the project
    // path. The same home is handed to the hook through HOME below, otherwise these transcripts
    // would not be found.
    const fs::path folder =
        test::claude::projects_dir(home.path()) / test::claude::project_folder_name(root);
    const std::string older = test::claude::session_uuid(1);
    const std::string newer = test::claude::session_uuid(2);
    const auto write_session = [&](const std::string& id, const std::string& model,
                                   std::int64_t output, std::int64_t modified) {
        const fs::path transcript = test::claude::Transcript(id, root.string())
                                        .user("commit it")
                                        .response({test::claude::text_block("done")},
                                                  {.input = 10, .output = output}, model)
                                        .write_to(folder);
        // Set after writing, since writing stamps the current time. "Newest" is judged by this
        // value, and the 100,000 seconds between the two sessions leave no doubt about the order.
        test::claude::set_mtime(transcript, modified);
    };
    write_session(older, "claude-opus-4-20250514", 111, 1'700'000'000);
    write_session(newer, test::claude::SONNET, 222, 1'700'100'000);
    // Expected model and output tokens by session. Both differ between the sessions, so a record
    // that names one session but measures the other is caught.
    const std::map<std::string, std::pair<std::string, int>> measured{
        {older, {"claude-opus-4-20250514", 111}}, {newer, {test::claude::SONNET, 222}}};

    // `source` is what `session show` reports for the way the session was found: bound, agent-env
    // or detected, in falling precedence. The cases that expect the older session matter most,
    // since guessing by the newest transcript would give the wrong answer there.
    const struct {
        const char* name;
        test::Env variables;
        std::string session;
        std::string source;
        bool attested;
    } cases[] = {
        {"the older session's own variable",
         {{"CLAUDE_CODE_SESSION_ID", older}},
         older,
         "agent-env",
         false},
        {"the newer session's own variable",
         {{"CLAUDE_CODE_SESSION_ID", newer}},
         newer,
         "agent-env",
         false},
        {"bound by the harness, over the agent's own variable",
         {{"TAVRIN_SESSION_ID", older}, {"CLAUDE_CODE_SESSION_ID", newer}},
         older,
         "bound",
         false},
        {"no variable: the newest transcript", {}, newer, "detected", false},
        {"an attestation filed in the older session",
         {{"CLAUDE_CODE_SESSION_ID", older}},
         older,
         "agent-env",
         true},
        {"an attestation filed with no variable", {}, newer, "detected", true},
    };
    // Numbers the attested changes, so each has new content to stage.
    int change = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // CLAUDECODE is set in every case, so the agent can be recognised even where no variable
        // gives a session id.
        test::Env env{{"HOME", home.path().string()}, {"CLAUDECODE", "1"}};
        env.insert(env.end(), c.variables.begin(), c.variables.end());
        if (c.attested) {
            // Staging comes first because the attestation must carry the hash of exactly what the
            // commit below will contain.
            repo.stage("change " + std::to_string(++change) + "\n");
            repo.attest("staged_diff_hash: " + repo.staged_hash() + "\nsummary: attested work\n");
        }
        const test::HookRun run = repo.commit(env);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const Map record =
            yaml::load(read_file(archive_file(paths::attestations_dir(root), repo.head())))
                .as_map();
        EXPECT_EQ(record.contains("source"), !c.attested) << "a filed attestation names no trigger";
        EXPECT_EQ(record.find("agent_session_id")->as_string(), c.session);
        const Value& telemetry = *record.find("telemetry");
        EXPECT_EQ(telemetry["model"].as_string(), measured.at(c.session).first);
        EXPECT_EQ(telemetry["tokens"]["output"].as_int(), measured.at(c.session).second);

        // Given the same environment and directory as the hook, so a difference in the session can
        // only come from how the two look it up.
        const test::CliResult shown =
            test::run_tavrin_in_process({"session", "show", "--json"}, {.cwd = root, .env = env});
        const Map data = json::parse(shown.out)["data"].as_map();
        EXPECT_EQ(data["session_id"].as_string(), c.session) << shown.out;
        EXPECT_EQ(data["session_source"].as_string(), c.source);
    }
}

}  // namespace
}  // namespace tavrin::commits
