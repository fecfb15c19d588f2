#include "tavrin/utils/git_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp.hpp"

namespace tavrin::git_runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::TempRepo;

TEST(GitRunner, AnswersAboutTheRootAndNotWhereGitVariablesPoint) {
    TempRepo repo;
    TempRepo other;
    other.commit("only in the other repository");
    // git exports these to the hooks it runs; a run about `repo` must still be about `repo`.
    ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
    ScopedEnv work_tree("GIT_WORK_TREE", other.path().string());
    const auto log = output({.root = repo.path(), .args = {"log", "--format=%s"}, .limit = 10s});
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, "initial commit\n");
}

TEST(GitRunner, WithoutARootGitRunsWhereTheCallerStandsWithItsEnvironment) {
    TempRepo repo;
    TempRepo other;
    other.commit("only in the other repository");
    ScopedCwd inside(repo.path());
    EXPECT_EQ(output({.args = {"log", "-1", "--format=%s"}, .limit = 10s}), "initial commit\n");
    ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
    EXPECT_EQ(output({.args = {"log", "-1", "--format=%s"}, .limit = 10s}),
              "only in the other repository\n");
}

// A repository may commit files that make one of its folders look like a git folder. Git is
// never asked from that folder about it: a run about a root names the root's own git folder,
// and a folder that merely looks like one is refused wherever git would find it by searching.
TEST(GitRunner, AFolderDressedAsAGitFolderNeverAnswersForTheRepository) {
    TempRepo repo;
    repo.write(".tavrin/HEAD", "ref: refs/heads/main\n");
    repo.write(".tavrin/objects/k", "");
    repo.write(".tavrin/refs/k", "");
    const fs::path planted = repo / ".tavrin";
    const std::vector<std::string> ask{"rev-parse", "--absolute-git-dir"};

    const auto named = run({.root = planted, .args = ask, .limit = 10s});
    ASSERT_TRUE(named);
    EXPECT_FALSE(named->ok()) << named->out;
    const auto searched = run({.root = planted, .search_upwards = true, .args = ask, .limit = 10s});
    ASSERT_TRUE(searched);
    EXPECT_FALSE(searched->ok()) << searched->out;
    EXPECT_NE(searched->err.find("safe.bareRepository"), std::string::npos) << searched->err;
    {
        ScopedCwd inside(planted);
        EXPECT_EQ(output({.args = ask, .limit = 10s}), std::nullopt);
    }
    EXPECT_EQ(output({.root = repo.path(), .args = ask, .limit = 10s}),
              fs::canonical(repo / ".git").string() + "\n");
}

// A linked worktree's .git is a file naming its git folder: named as the git folder, it still
// answers for the worktree.
TEST(GitRunner, ALinkedWorktreeIsAskedAboutThroughItsGitFile) {
    TempRepo repo;
    TempDir outside;
    const fs::path linked = outside / "linked";
    repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
    EXPECT_EQ(output({.root = linked, .args = {"symbolic-ref", "--short", "HEAD"}, .limit = 10s}),
              "side\n");
}

TEST(GitRunner, OutcomesTellAnExitStatusFromATimeOutAndFeedStandardInput) {
    TempRepo repo;
    TempDir plain;
    const auto refused = run({.root = plain.path(), .args = {"rev-parse", "HEAD"}, .limit = 10s});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok());
    EXPECT_EQ(refused->exit_code, 128);
    EXPECT_FALSE(refused->timed_out);
    EXPECT_EQ(output({.root = plain.path(), .args = {"rev-parse", "HEAD"}, .limit = 10s}),
              std::nullopt);

    // An alias that outlives the limit: git's whole process group is killed at the limit.
    const auto stuck = run(
        {.root = repo.path(), .args = {"-c", "alias.stall=!sleep 30", "stall"}, .limit = 200ms});
    ASSERT_TRUE(stuck);
    EXPECT_TRUE(stuck->timed_out);
    EXPECT_FALSE(stuck->ok());

    const auto checked = output({.root = repo.path(),
                                 .args = {"cat-file", "--batch-check=%(objecttype)"},
                                 .limit = 10s,
                                 .input = "HEAD\n"});
    EXPECT_EQ(checked, "commit\n");
}

TEST(GitRunner, CommandLineNamesTheArguments) {
    EXPECT_EQ(command_line({"diff", "--end-of-options", "a", "b"}),
              "git diff --end-of-options a b");
}

}  // namespace
}  // namespace tavrin::git_runner
