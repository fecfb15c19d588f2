// A new user's first commits, end to end with the built binary: `tavrin setup` in a fresh
// repository, the gate refusing a plain commit, an attested commit recorded and uploaded to the
// loopback service, and `setup ensure` run again changing nothing.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

using tavrin::text::contains;

class FirstRun : public ::testing::Test {
  protected:
    // The service also receives other requests on the way, such as those that link the repository,
    // so only POSTs to an attestations path are picked out, in the order they were recorded.
    std::vector<RecordedRequest> uploads() const {
        std::vector<RecordedRequest> found;
        for (const auto& request : repo_.service().requests())
            if (request.method == "POST" && request.path.ends_with("/attestations"))
                found.push_back(request);
        return found;
    }
    // Every file of the repository (`.git` included) and of HOME.
    std::map<fs::path, std::string> every_file() const {
        auto files = snapshot_files(repo_.root());
        files.merge(snapshot_files(repo_.home().path()));
        return files;
    }

    SetUpRepo repo_;
};

TEST_F(FirstRun, SetupWiresClaudeCodeAndTheGateLetsOnlyAnAttestedCommitThrough) {
    const CliResult& setup = repo_.setup_run();
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    EXPECT_TRUE(contains(setup.out, "non-interactive shell detected — running promptless setup"));
    EXPECT_TRUE(contains(setup.out,
                         "✓ claude-code: instructions (no project yet), "
                         "session-start hook, git hooks, mcp\n"))
        << setup.out;
    EXPECT_TRUE(contains(setup.out, "API key found — run tavrin sync to link this repo"));
    // Setup records the agent it wired up in the repository's config, as a list even for a single
    // one.
    EXPECT_EQ(yaml::load(read_file(paths::config_yaml(repo_.root())))["agents"],
              Value(List{"claude-code"}));

    repo_.repo().write("work.txt", "first piece of work\n");
    ASSERT_EQ(repo_.git({"add", "work.txt"}).exit_code, 0);
    const GitRun refused = repo_.git({"commit", "-m", "Add work"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_TRUE(contains(refused.output, "attestation required")) << refused.output;
    EXPECT_TRUE(contains(refused.output, "tavrin attest")) << refused.output;
    // The repository has no commit before this one, so HEAD still fails to resolve if the gate
    // really stopped it. The exit code of `git commit` alone would not show that.
    EXPECT_NE(repo_.git({"rev-parse", "--verify", "-q", "HEAD"}).exit_code, 0);
    EXPECT_TRUE(uploads().empty());

    // The refused commit left work.txt staged, so after attesting the same commit command is
    // enough, with no second `git add`.
    const CliResult attested = repo_.attest("Add the first piece of work");
    ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
    EXPECT_TRUE(contains(attested.out, "Created .tavrin/.commit-attestation.yaml"));
    const GitRun committed = repo_.git({"commit", "-m", "Add work"});
    ASSERT_EQ(committed.exit_code, 0) << committed.output;
    EXPECT_TRUE(contains(committed.output, "[tavrin] Attestation verified")) << committed.output;
    EXPECT_TRUE(contains(committed.output, "[tavrin] Attestation saved and uploaded."))
        << committed.output;
    // Git ends its output with a newline. Taking 40 characters, the length of a SHA-1 in hex,
    // leaves the bare hash for the comparisons with the log and the upload.
    const std::string head = repo_.repo().git({"rev-parse", "HEAD"}).substr(0, 40);

    // Recorded in the log, marked as sent, and the service received exactly that record.
    const std::string log = read_file(paths::log_jsonl(repo_.root()));
    EXPECT_TRUE(contains(log, "\"commit\": \"" + head + "\"")) << log;
    const auto recorded =
        commits::read_attestation_log(repository_files::RepositoryFiles(repo_.root()));
    // The record counts as uploaded and is no longer among the entries that size() reports, so
    // nothing is left waiting to be sent.
    EXPECT_EQ(recorded.uploaded, 1);
    EXPECT_EQ(recorded.size(), 0u);
    const auto sent = uploads();
    // Must stop the test on failure, since sent[0] is read next. Exactly one is expected because
    // the refused commit uploaded nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/agent/projects/12/attestations");
    EXPECT_EQ(sent[0].header("x-api-key"), SetUpRepo::API_KEY);
    const Value record = sent[0].json()["attestations"].as_list().at(0);
    EXPECT_EQ(record["commit"].as_string(), head);
    EXPECT_EQ(record["attestation"]["summary"].as_string(), "Add the first piece of work");
    // The repository was linked through its origin remote on the way, and its cache filled.
    EXPECT_EQ(yaml::load(read_file(paths::config_yaml(repo_.root())))["project_id"], Value(12));
    // Doctor runs last, when the project is linked and the commit recorded. 6 passed and 1 warning
    // account for all 7 checks, so none failed; a check that only warns is not counted as passed.
    const CliResult doctor = repo_.tavrin({"setup", "doctor"});
    EXPECT_TRUE(contains(doctor.out, "project_id=12")) << doctor.out;
    EXPECT_TRUE(contains(doctor.out, "git add .claude/settings.json .mcp.json")) << doctor.out;
    EXPECT_TRUE(contains(doctor.out, "\n  6/7 passed · 1 warning(s)\n")) << doctor.out;
}

TEST_F(FirstRun, EnsureOnASetUpRepositoryRewritesNothing) {
    ASSERT_EQ(repo_.setup_run().exit_code, 0) << repo_.setup_run().err;
    // Taken after setup and before either `ensure`, so the one comparison at the end covers both
    // runs. It includes HOME and .git, where a rewritten hook or user setting would show.
    const auto set_up = every_file();
    const CliResult first = repo_.tavrin({"setup", "ensure"});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "claude-code")) << first.out;
    // Run a second time because the first could differ from setup in what it reports; from then on
    // the output must be the same as well as the files.
    const CliResult second = repo_.tavrin({"setup", "ensure"});
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(every_file(), set_up);
}

}  // namespace
}  // namespace tavrin::test
