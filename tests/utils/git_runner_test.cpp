#include "tavrin/utils/git_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
