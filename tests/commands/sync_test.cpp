// The road of a commit, end to end: the post-commit script in the repository's git hook, the
// built tool on the search path, real commits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_code_fixture.hpp"
#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "tavrin/services/orvane_log.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Drives real commits through a temporary repository, then reads back the two things each one
// leaves: a line in log.jsonl and a YAML file named after the commit. The fixture installs the
// capture hook and switches it to the built tool before a test commits, and both lookups take the
// hash that head() gives after the commit. The last test uses no hook: it calls `sync
// --record-commit` directly and pins its exit codes.
class CommitRoad : public ::testing::Test {
  protected:
    CommitRoad() {
        repo_.install_capture();
        repo_.use_real_tool();
    }
    Map archived(const std::string& commit) const {
        return yaml::load(read_file(repo_ / ".tavrin/.platform/attestations" / (commit + ".yaml")))
            .as_map();
    }
    Map line(const std::string& commit) const {
        return *orvane::logged_entry(repo_ / ".tavrin/.platform/log.jsonl", commit);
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
    repo_.commit();
    EXPECT_EQ(line(repo_.head())["event"].as_string(), "attestation_skipped");

    // An attested commit: the pending attestation is filed under the commit it describes.
    repo_.stage("attested work\n");
    // The hash covers what is staged, so stage() has to come before it and nothing may be staged
    // between here and the commit.
    repo_.attest("---\nstaged_diff_hash: " + repo_.staged_hash() +
                 "\nsummary: attested work\nagent: Claude\n---\n");
    run = repo_.commit();
    const std::string attested = repo_.head();
    // Filing must also clear the pending file, or it would still be lying there at the next
    // commit, which it does not describe.
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/.commit-attestation.yaml")) << run.output;
    EXPECT_EQ(archived(attested)["summary"].as_string(), "attested work");
    // The attestation written above has no developer block; recording adds it from git's author.
    EXPECT_EQ(archived(attested)["developer"]["git_author_name"].as_string(), "Test User");
    // Only the unattested and waived lines carry an event, so its absence marks an attested
    // commit.
    EXPECT_FALSE(line(attested).contains("event"));

    EXPECT_EQ(repo_.log_lines().size(), 3u);
    const orvane::AttestationLog log =
        orvane::read_attestation_log(repo_ / ".tavrin/.platform/log.jsonl");
    EXPECT_EQ(log.size(), 3u);
    // size() counts all three lines, while attested counts only the last commit: 3 against 1.
    EXPECT_EQ(log.attested, 1);
}

TEST_F(CommitRoad, ACommitInsideAClaudeCodeSessionCarriesItsTelemetry) {
    TempDir home;
    const std::string session = claude::session_uuid(7);
    claude::Transcript(session, repo_.repo().path().string())
        .user("commit the change")
        .response({claude::bash("b1", "git commit -m change")},
                  {.input = 12, .cache_creation = 300, .cache_read = 4000, .output = 50})
        .write_to(claude::projects_dir(home.path()) /
                  claude::project_folder_name(repo_.repo().path()));

    // HOME leads the hook to the transcript written above. No attestation is pending, so the
    // agent, model and session below must come from the session; without one, the same kind of
    // commit is filed as "unknown".
    const HookRun run = repo_.commit({{"HOME", home.path().string()}, {"CLAUDECODE", "1"}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const Map record = archived(repo_.head());
    EXPECT_EQ(record.find("agent")->as_string(), "claude-code");
    EXPECT_EQ(record.find("agent_model")->as_string(), claude::SONNET);
    EXPECT_EQ(record.find("agent_session_id")->as_string(), session);
    const Value& telemetry = *record.find("telemetry");
    EXPECT_EQ(telemetry["source"].as_string(), "post_commit");
    EXPECT_EQ(telemetry["agent_runtime"].as_string(), "claude-code");
    EXPECT_EQ(telemetry["tokens"]["output"].as_int(), 50);
    EXPECT_EQ(line(repo_.head())["agent_session_id"].as_string(), session);
}

TEST(SyncCommand, RecordCommitSaysWhetherTheCommitHasItsRecord) {
    TempHome home;
    TempRepo repo;
    const CliOptions options{.cwd = repo.path(), .env = home.env()};
    CliResult result = run_tavrin({"sync", "--record-commit", "unattested"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // HEAD was already recorded by the call above, and asking again with another kind still
    // succeeds.
    EXPECT_EQ(run_tavrin({"sync", "--record-commit", "skipped"}, options).exit_code, 0);
    EXPECT_EQ(run_tavrin({"sync", "--record-commit", "bogus"}, options).exit_code, 2);

    TempRepo empty(/*with_initial_commit=*/false);  // HEAD names no commit: the script falls back
    result = run_tavrin({"sync", "--record-commit", "unattested"},
                        {.cwd = empty.path(), .env = home.env()});
    // 1 means no record could be made, distinct from the 2 given for an unknown kind.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace tavrin::test
