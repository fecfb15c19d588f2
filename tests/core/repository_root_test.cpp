#include "tavrin/core/repository_root.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::repository_root {
namespace {

using test::ScopedCwd;
using test::TempDir;
using test::TempRepo;
using test::write_file;

// ---- repository root ----------------------------------------------------------------------------

TEST(RepoRoot, IsFoundFromDeepInsideTheRepository) {
    TempRepo repo;
    fs::create_directories(repo / "a/b/c");
    ScopedCwd cwd(repo / "a/b/c");
    EXPECT_EQ(find_repo_root(), repo.path());
    EXPECT_EQ(get_repo_root(), repo.path());
}

TEST(RepoRoot, AGitFileCountsAndTheInnermostRepositoryWins) {
    TempRepo outer;
    write_file(outer / "linked/.git", "gitdir: /elsewhere/.git/worktrees/linked\n");
    fs::create_directories(outer / "linked/src");
    ScopedCwd cwd(outer / "linked/src");
    EXPECT_EQ(find_repo_root(), outer / "linked");
}

TEST(RepoRoot, OutsideEveryRepositoryThereIsNone) {
    TempDir folder;
    ScopedCwd cwd(folder.path());
    EXPECT_EQ(find_repo_root(), std::nullopt);
    try {
        get_repo_root();
        FAIL() << "expected an error";
    } catch (const errors::CommandError& error) {
        EXPECT_STREQ(error.what(), "Not in a git repository");
        EXPECT_EQ(error.exit_code(), 1);
    }
}

}  // namespace
}  // namespace tavrin::repository_root
