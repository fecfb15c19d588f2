/*
 * Checks the commit helpers against throwaway repositories, mostly by asking git the same question
 * directly and comparing the answers. The git cases cover running commands, reading one commit's
 * facts and naming the checked-out branch, each with input that must yield the helper's own form
 * of "nothing". The last case feeds a scripted adapter through the telemetry builder, so no real
 * agent is needed.
 */
#include "tavrin/services/commits/commits.hpp"

#include <gtest/gtest.h>

#include "agents/scripted_adapter.hpp"
#include "support/temp.hpp"

namespace tavrin::commits {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempRepo;

TEST(GitHelpers, AnswerAboutTheGivenRepositoryOrNothing) {
    TempRepo repo;
    TempDir elsewhere;
    const std::string head = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
    {
        // As inside a git hook of another repository: the variables must not redirect git.
        TempRepo other;
        ScopedEnv dir("GIT_DIR", (other / ".git").string());
        ScopedEnv index("GIT_INDEX_FILE", (other / ".git/index").string());
        EXPECT_EQ(git_rev_parse(repo.path(), {"HEAD"}), head);
    }
    // Failure looks different per helper: "unknown" from git_rev_parse, an empty string from git,
    // and nullopt from git_output, so callers cannot swap one for another without changing their
    // check.
    EXPECT_EQ(git_rev_parse(elsewhere.path(), {"HEAD"}), "unknown");
    EXPECT_EQ(git(elsewhere / "missing", {"status"}), "");
    EXPECT_EQ(git_output(repo.path(), {"no-such-command"}), std::nullopt);
    // The format pads the subject with two spaces on each side, so equality holds only if both
    // ends are trimmed.
    EXPECT_EQ(git(repo.path(), {"log", "-1", "--format=  %s  "}), "initial commit");
}

TEST(GitHelpers, ReadCommitGivesTheFactsOfOneCommitOrNothing) {
    TempRepo repo;
    repo.write("a.txt", "a");
    const std::string full = repo.commit("fix: tabs\tand \"quotes\" stay");
    const auto details = read_commit(repo.path(), "HEAD");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->full, full);
    // A strict ISO date with a numeric offset, such as 2024-05-01T10:00:00+02:00, is 25
    // characters; the cut drops the newline git prints after it.
    EXPECT_EQ(details->author_date, repo.git({"show", "-s", "--format=%aI", full}).substr(0, 25));
    EXPECT_EQ(details->author_name, "Test User");
    EXPECT_EQ(details->author_email, "test@example.com");
    EXPECT_EQ(details->subject, "fix: tabs\tand \"quotes\" stay");
    EXPECT_EQ(read_commit(repo.path(), full.substr(0, 12))->full, full);

    TempDir elsewhere;
    const std::string tree = repo.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    // The two dashed values are valid git options and must not be taken as such; the tree id names
    // an object that exists but is no commit.
    for (const std::string& revision :
         {std::string("no-such-branch"), std::string("--all"), std::string("-p"), tree})
        EXPECT_EQ(read_commit(repo.path(), revision), std::nullopt) << revision;
    EXPECT_EQ(read_commit(elsewhere.path(), "HEAD"), std::nullopt);
}

TEST(GitHelpers, CheckedOutBranchAgreesWithGit) {
    TempRepo repo;
    TempDir holder;
    const auto git_says = [](const fs::path& root) {
        std::string answer = test::git(root, {"rev-parse", "--abbrev-ref", "HEAD"});
        answer.pop_back();
        return answer;
    };
    // The slash matters: the whole name must come back, not just its last part.
    repo.git({"checkout", "-q", "-b", "feature/x"});
    EXPECT_EQ(checked_out_branch(repo.path()), "feature/x");
    EXPECT_EQ(checked_out_branch(repo.path()), git_says(repo.path()));

    // A linked worktree keeps its HEAD where its .git file points.
    const fs::path worktree = holder / "wt";
    repo.git({"worktree", "add", "-q", "-b", "side", worktree.string()});
    EXPECT_EQ(checked_out_branch(worktree), "side");

    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(checked_out_branch(repo.path()), "HEAD");
    EXPECT_EQ(checked_out_branch(repo.path()), git_says(repo.path()));

    // A HEAD this does not read (a ref store that keeps HEAD elsewhere) is asked of git.
    repo.git({"checkout", "-q", "main"});
    // Git allows no ref name part that starts with a dot, so asking git fails too and the answer
    // is "unknown".
    test::write_file(repo / ".git" / "HEAD", "ref: refs/heads/.invalid\n");
    EXPECT_EQ(checked_out_branch(repo.path()), "unknown");
    EXPECT_EQ(checked_out_branch(holder.path()), "unknown");
}

TEST(AdapterTelemetry, IsTheUploadShapeOrNothing) {
    test::ScriptedAdapter adapter("claude-code");
    adapter.telemetry_by_session["s"] = {.tokens = Map{{"input", 1}}, .model = "m"};
    TempDir root;
    auto telemetry = adapter_telemetry(adapter, root.path(), "s", "harness");
    ASSERT_TRUE(telemetry);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *telemetry) keys.push_back(key);
    // Stepping back two from the end needs at least two keys, so a shorter list must stop the test
    // here.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
              (std::vector<std::string>{"source", "agent_runtime"}));
    EXPECT_EQ((*telemetry)["model"].as_string(), "m");
    EXPECT_EQ((*telemetry)["agent_runtime"].as_string(), "claude-code");

    EXPECT_FALSE(adapter_telemetry(adapter, root.path(), "other", "harness"));
    // Session "s" gave telemetry above, so only this flag can account for the empty result.
    adapter.telemetry_error = true;
    EXPECT_FALSE(adapter_telemetry(adapter, root.path(), "s", "harness"));
}

}  // namespace
}  // namespace tavrin::commits
