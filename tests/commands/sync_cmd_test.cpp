// The road of a commit, end to end: the post-commit script in the repository's git hook, the
// built tool on the search path, real commits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_code_fixture.hpp"
#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

using repository_files::RepositoryFiles;

namespace fs = std::filesystem;

// Fixture for commits that go through the real hook script and the built tool. Tests drive repo_
// to commit, then read the outcome back from the two places a record lands: a YAML archive file
// named after the commit, and an entry in the log.
class CommitRoad : public ::testing::Test {
  protected:
    CommitRoad() {
        repo_.install_capture();
        repo_.use_real_tool();
    }
    // Reads the one archive file whose name is the full commit id, so an abbreviated id would not
    // find it.
    Map archived(const std::string& commit) const {
        return yaml::load(read_file(repo_ / ".tavrin/.platform/attestations" / (commit + ".yaml")))
            .as_map();
    }
    // The commit must already be in the log: the optional is dereferenced unchecked, so ask only
    // for commits whose hook has run.
    Map line(const std::string& commit) const {
        return *commits::logged_entry(RepositoryFiles(repo_.repo().path()), commit);
    }

    HookRepo repo_;
};

TEST_F(CommitRoad, EveryKindOfCommitGetsOneRecord) {
    // No attestation: a deterministic record, no network.
    HookRun run = repo_.commit();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const std::string unattested = repo_.head();
    EXPECT_EQ(line(unattested)["event"].as_string(), "commit_unattested");
    EXPECT_EQ(archived(unattested)["agent"].as_string(), "unknown");

    // A waived commit.
    repo_.repo().write(".tavrin/.skip-marker", "");
    // There is no attestation this time either; the marker file alone turns the event from
    // commit_unattested into attestation_skipped.
    repo_.commit();
    EXPECT_EQ(line(repo_.head())["event"].as_string(), "attestation_skipped");

    // An attested commit: the pending attestation is filed under the commit it describes.
    repo_.stage("attested work\n");
    // The hash describes what is staged, so it is taken after stage() and before the commit.
    // Staging anything in between would leave the attestation describing another diff.
    repo_.attest("---\nstaged_diff_hash: " + repo_.staged_hash() +
                 "\nsummary: attested work\nagent: Claude\n---\n");
    run = repo_.commit();
    const std::string attested = repo_.head();
    // The pending file has to be gone, or the next commit would find an attestation that belongs
    // to this one.
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/.commit-attestation.yaml")) << run.output;
    EXPECT_EQ(archived(attested)["summary"].as_string(), "attested work");
    // The attestation text above names no author, so this value is added when the record is filed.
    EXPECT_EQ(archived(attested)["developer"]["git_author_name"].as_string(), "Test User");
    // An attested entry is told from the other two kinds by having no event key at all.
    EXPECT_FALSE(line(attested).contains("event"));

    EXPECT_EQ(repo_.log_lines().size(), 3u);
    const commits::AttestationLog log =
        commits::read_attestation_log(RepositoryFiles(repo_.repo().path()));
    // Three entries, of which two carry an event, so just one counts as attested.
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(log.attested, 1);
}

TEST_F(CommitRoad, ACommitInsideAClaudeCodeSessionCarriesItsTelemetry) {
    TempDir home;
    const std::string session = claude::session_uuid(7);
    // The transcript must match the commit on several counts: its working directory is this
    // repository, its folder name derives from the same path, and its shell call is a git commit.
    claude::Transcript(session, repo_.repo().path().string())
        .user("commit the change")
        .response({claude::bash("b1", "git commit -m change")},
                  {.input = 12, .cache_creation = 300, .cache_read = 4000, .output = 50})
        .write_to(claude::projects_dir(home.path()) /
                  claude::project_folder_name(repo_.repo().path()));

    // HOME leads the hook to the transcript planted above instead of the real user's sessions, and
    // CLAUDECODE marks the commit as made inside a session.
    const HookRun run = repo_.commit({{"HOME", home.path().string()}, {"CLAUDECODE", "1"}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const Map record = archived(repo_.head());
    EXPECT_EQ(record.find("agent")->as_string(), "claude-code");
    EXPECT_EQ(record.find("agent_model")->as_string(), claude::SONNET);
    EXPECT_EQ(record.find("agent_session_id")->as_string(), session);
    const Value& telemetry = *record.find("telemetry");
    EXPECT_EQ(telemetry["source"].as_string(), "post_commit");
    EXPECT_EQ(telemetry["agent_runtime"].as_string(), "claude-code");
    // The 50 is the .output count given to the transcript's single response.
    EXPECT_EQ(telemetry["tokens"]["output"].as_int(), 50);
    EXPECT_EQ(line(repo_.head())["agent_session_id"].as_string(), session);
}

TEST(SyncCommand, RecordCommitSaysWhetherTheCommitHasItsRecord) {
    TempHome home;
    TempRepo repo;
    const CliOptions options{.cwd = repo.path(), .env = home.env()};
    CliResult result = run_tavrin_in_process({"sync", "--record-commit", "unattested"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // HEAD already has its record from the call before, and the answer is still 0: the exit code
    // tells whether the commit has a record, not whether this call wrote it.
    EXPECT_EQ(run_tavrin_in_process({"sync", "--record-commit", "skipped"}, options).exit_code, 0);
    // An unknown kind is a usage error with its own code, 2, even though HEAD is recorded; 1 is
    // kept for a commit left without a record.
    EXPECT_EQ(run_tavrin_in_process({"sync", "--record-commit", "bogus"}, options).exit_code, 2);

    TempRepo empty(/*with_initial_commit=*/false);  // HEAD names no commit: the script falls back
    result = run_tavrin_in_process({"sync", "--record-commit", "unattested"},
                                   {.cwd = empty.path(), .env = home.env()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
}

// A cloned repository can carry its tool folder, or the platform folder in it, as a link to any
// folder of the user. Nothing of the commit road, the syncs or the removal may write there.
TEST(SyncCommand, ToolFoldersThatAreLinksAreNeverWrittenThrough) {
    // Two depths: the whole tool folder as a link, then a real tool folder with only the platform
    // folder linked.
    for (const char* linked : {".tavrin", ".tavrin/.platform"}) {
        HookRepo repo;
        repo.install_capture();
        repo.use_real_tool();
        TempDir canary;
        // The canary's files bear the names the tool itself uses, so a write, filing or deletion
        // through the link would show up as a change to one of them.
        write_file(canary / "config.yaml", "# mine\nproject_id: 7\n");
        write_file(canary / "log.jsonl", "{\"commit\": \"mine\"}\n");
        write_file(canary / ".commit-attestation.yaml", "staged_diff_hash: abc\n");
        write_file(canary / "attestations/keep.yaml", "kept: true\n");
        // For the nested case this makes the real .tavrin that the link sits in; for the other the
        // parent is the repository root, which exists already.
        fs::create_directories((repo / linked).parent_path());
        fs::create_directory_symlink(canary.path(), repo / linked);
        const auto before = snapshot_files(canary.path());

        const HookRun commit = repo.commit();
        EXPECT_EQ(commit.exit_code, 0) << linked << commit.output;
        const TempHome home;
        const CliOptions options{.cwd = repo.repo().path(), .env = home.env()};
        for (const std::vector<std::string>& hook :
             {std::vector<std::string>{"sync", "--record-commit", "unattested"},
              {"sync", "--hook"},
              {"sync", "--session-start"}}) {
            const CliResult result = run_tavrin_in_process(hook, options);
            EXPECT_EQ(result.exit_code, 0) << linked << " " << hook[1] << result.err;
            // Hook roads stay silent as well as successful, since their output would land in
            // someone's commit or session.
            EXPECT_EQ(result.out + result.err, "") << linked << " " << hook[1];
        }
        // Run by hand, the same refusal is reported: exit code 1 and a message.
        const CliResult by_hand = run_tavrin_in_process({"sync"}, options);
        EXPECT_EQ(by_hand.exit_code, 1) << linked;
        EXPECT_TRUE((by_hand.out + by_hand.err).find("is left alone") != std::string::npos)
            << by_hand.out << by_hand.err;
        // Compared here and again after the removal, so a failure shows which of the two touched
        // the canary.
        EXPECT_EQ(snapshot_files(canary.path()), before) << linked;

        run_tavrin_in_process({"setup", "remove", "--yes"}, options);
        EXPECT_EQ(snapshot_files(canary.path()), before) << linked;
    }
}

// Gemini CLI gives the commands it runs an empty core.hooksPath: git runs no hook, and the commit
// waits for the catch-up, which a sync by hand runs too. The chat recorded from Gemini CLI, with
// this commit in place of its own, ties the commit to its session.
TEST(SyncCommand, ACommitMadeWithHooksSwitchedOffIsRecordedByTheNextSyncWithItsGeminiSession) {
    const TempHome home;
    HookRepo repo;
    repo.install_capture();
    repo.use_real_tool();
    repo.write_config();
    repo.stage("notes\n");
    // These variables set core.hooksPath for this one git process; the repository's own
    // configuration keeps its hooks.
    const HookRun run = repo.commit({{"GIT_CONFIG_COUNT", "1"},
                                     {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                                     {"GIT_CONFIG_VALUE_0", ""}});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string made = repo.head();
    // Guards the premise: had a hook run, the sync below would have nothing to catch up on.
    ASSERT_FALSE(commits::logged_entry(RepositoryFiles(repo.repo().path()), made));

    std::string chat = read_file(fs::path(TAVRIN_SOURCE_DIR) /
                                 "tests/fixtures/agents/gemini/"
                                 "session-2026-12-18T02-50-a96523d6.jsonl");
    // Puts the new commit's first seven characters wherever the recorded chat shows its own short
    // id; both are seven long, so the rest of the text is unchanged.
    for (std::size_t at = chat.find("874dbb4"); at != std::string::npos;
         at = chat.find("874dbb4", at))
        chat.replace(at, 7, made.substr(0, 7));
    // The folder name "repo" does not identify the repository; this file holds the path that does.
    write_file(home.path() / ".gemini/tmp/repo/.project_root", repo.repo().path().string());
    write_file(home.path() / ".gemini/tmp/repo/chats/session-2026-12-18T02-50-a96523d6.jsonl",
               chat);

    const CliResult sync =
        run_tavrin({"sync"}, {.cwd = repo.repo().path(), .env = home.env(), .timeout_seconds = 60});
    // Fatal on failure, because the archive read next exists only for a recorded commit.
    ASSERT_TRUE(commits::logged_entry(RepositoryFiles(repo.repo().path()), made))
        << sync.out << sync.err;
    const Map record =
        yaml::load(read_file(repo / ".tavrin/.platform/attestations" / (made + ".yaml"))).as_map();
    ASSERT_EQ(record.find("agent")->as_string(), "gemini-cli");
    EXPECT_EQ(record.find("agent_session_id")->as_string(), "a96523d6-17ec-4257-95f3-a088c684ca41");
}

}  // namespace
}  // namespace tavrin::test
