#include "tavrin/tools/git_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/temp.hpp"

namespace tavrin::git_tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempRepo;

std::string text_of(const ToolResult& result) { return std::get<std::string>(result.data); }

std::string chomp(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void expect_failure(const ToolResult& result, const std::string& message) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, message);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result.data));
}

TEST(GitTools, StatusRunsAtTheTopLevelEvenFromASubdirectory) {
    TempRepo repo;
    repo.write("sub/new.txt", "x\n");
    repo.write("other.txt", "y\n");
    auto result = git_status(repo / "sub");
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_FALSE(result.error);
    EXPECT_EQ(text_of(result), chomp(repo.git({"status"})));
    EXPECT_NE(text_of(result).find("\tsub/"), std::string::npos);
    EXPECT_NE(text_of(result).find("\tother.txt"), std::string::npos);
}

TEST(GitTools, StatusLeavesTheIndexAlone) {
    TempRepo repo;
    // Same content, newer time: git would record the new time in the index if it could.
    fs::last_write_time(repo / "README.md",
                        fs::last_write_time(repo / "README.md") + std::chrono::seconds(5));
    const auto index = repo / ".git" / "index";
    const auto before = fs::last_write_time(index);
    ASSERT_TRUE(git_status(repo.path()).success);
    EXPECT_EQ(fs::last_write_time(index), before);
}

TEST(GitTools, LogShowsTheLastCommitsNewestFirst) {
    TempRepo repo;
    for (int i = 2; i <= 7; ++i) repo.commit("commit " + std::to_string(i));
    auto result = git_log(repo.path());
    ASSERT_TRUE(result.success);
    const std::string log = text_of(result);
    EXPECT_EQ(log, chomp(repo.git({"log", "-5", "--oneline"})));
    EXPECT_NE(log.find("commit 7"), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);

    auto none = git_log(repo.path(), 0);
    ASSERT_TRUE(none.success);
    EXPECT_EQ(text_of(none), "");
}

TEST(GitTools, EmptyRepositoryHasAStatusButNoLog) {
    TempRepo repo(false);
    auto status = git_status(repo.path());
    ASSERT_TRUE(status.success);
    EXPECT_NE(text_of(status).find("No commits yet"), std::string::npos);

    auto result = git_log(repo.path());
    ASSERT_FALSE(result.success);
    const std::string& message = *result.error;
    EXPECT_NE(message.find("git log -5 --oneline"), std::string::npos) << message;
    EXPECT_NE(message.find("128"), std::string::npos) << message;
    EXPECT_NE(message.find("does not have any commits yet"), std::string::npos) << message;
}

TEST(GitTools, DiffBetweenRevisions) {
    TempRepo repo;
    repo.write("README.md", "changed\n");
    repo.commit("change");
    auto result = get_diff(repo.path(), "HEAD~1", "HEAD");
    ASSERT_TRUE(result.success);
    EXPECT_EQ(text_of(result), chomp(repo.git({"diff", "HEAD~1", "HEAD"})));
    EXPECT_NE(text_of(result).find("+changed"), std::string::npos);

    auto same = get_diff(repo.path(), "HEAD", "HEAD");
    ASSERT_TRUE(same.success);
    EXPECT_EQ(text_of(same), "");

    auto missing = get_diff(repo.path(), "no-such-branch", "HEAD");
    EXPECT_FALSE(missing.success);
    EXPECT_NE(missing.error->find("no-such-branch"), std::string::npos);
}

TEST(GitTools, RevisionsThatLookLikeOptionsNeverReachGitAsOptions) {
    TempRepo repo;
    TempDir elsewhere;
    const fs::path written = elsewhere / "written.patch";
    for (const std::string& base : {"--output=" + written.string(), std::string("-p")}) {
        auto result = get_diff(repo.path(), base, "HEAD");
        EXPECT_FALSE(result.success) << base;
        EXPECT_NE(result.error->find(base), std::string::npos) << *result.error;
    }
    auto in_head = get_diff(repo.path(), "HEAD", "--output=" + written.string());
    EXPECT_FALSE(in_head.success);
    EXPECT_FALSE(fs::exists(written));
}

TEST(GitTools, OutsideARepositoryAndOnAMissingPath) {
    TempDir plain;
    expect_failure(git_status(plain.path()), "Not a git repository");
    expect_failure(git_log(plain.path()), "Not a git repository");
    expect_failure(get_diff(plain.path(), "a", "b"), "Not a git repository");
    EXPECT_FALSE(is_git_repo(plain.path()));
    EXPECT_EQ(get_remote_url(plain.path()), std::nullopt);
    EXPECT_EQ(get_current_branch(plain.path()), std::nullopt);

    const fs::path missing = plain / "missing";
    auto result = git_status(missing);
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.error, "Not a git repository");
    EXPECT_NE(result.error->find(missing.string()), std::string::npos) << *result.error;
    EXPECT_FALSE(is_git_repo(missing));
    EXPECT_EQ(get_current_branch(missing), std::nullopt);
}

TEST(GitTools, RemoteUrlIsReadExactlyAsConfigured) {
    TempRepo repo;
    EXPECT_EQ(get_remote_url(repo.path()), std::nullopt);
    repo.git({"remote", "add", "upstream", "https://example.com/up.git"});
    EXPECT_EQ(get_remote_url(repo.path()), std::nullopt);

    const std::string url = "https://user:secret@example.com/team/app.git";
    repo.git({"remote", "add", "origin", url});
    // A rewrite rule changes what git fetches from, not what the configuration says.
    repo.git({"config", "url.https://mirror.example.org/.insteadOf",
              "https://user:secret@example.com/"});
    EXPECT_EQ(get_remote_url(repo.path()), url);
    EXPECT_EQ(get_remote_url(repo / "missing-subdirectory"), std::nullopt);
}

TEST(GitTools, CurrentBranchFreshRenamedAndDetached) {
    TempRepo fresh(false);
    EXPECT_EQ(get_current_branch(fresh.path()), "main");

    TempRepo repo;
    repo.git({"checkout", "-q", "-b", "feature/x"});
    EXPECT_EQ(get_current_branch(repo.path()), "feature/x");
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(get_current_branch(repo.path()), std::nullopt);
    EXPECT_TRUE(is_git_repo(repo.path()));
}

TEST(GitTools, WorktreeWhoseGitIsAFileAndNestedRepositories) {
    TempRepo repo;
    TempDir holder;
    const fs::path worktree = holder / "wt";
    repo.git({"worktree", "add", "-q", "-b", "side", worktree.string()});
    ASSERT_TRUE(fs::is_regular_file(worktree / ".git"));
    EXPECT_EQ(get_current_branch(worktree), "side");
    auto status = git_status(worktree);
    ASSERT_TRUE(status.success);
    EXPECT_NE(text_of(status).find("On branch side"), std::string::npos);

    test::git(repo.path(), {"init", "-q", "-b", "inner-main", "inner"});
    EXPECT_EQ(get_current_branch(repo / "inner"), "inner-main");
    EXPECT_EQ(get_current_branch(repo.path()), "main");
}

TEST(GitTools, InheritedRepositoryVariablesDoNotRedirectGit) {
    TempRepo repo;
    TempRepo other;
    other.commit("only in the other repository");
    test::ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
    auto result = git_log(repo.path());
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(text_of(result).find("only in the other repository"), std::string::npos);
    EXPECT_NE(text_of(result).find("initial commit"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::git_tools
