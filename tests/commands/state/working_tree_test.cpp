/*
 * Checks how git's view of a working tree becomes lists of changed files, status letters and diff
 * text, and how a path is brought into the repository's form. Most tests change a small temporary
 * repository with real git commands and then query what is staged or uncommitted. The parsing of
 * status lines is also fed directly, by a script that takes git's place on the PATH. Whatever git
 * reports, the letters expected here are A, M or D.
 */
#include "tavrin/commands/state/working_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::working_tree {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::TempHome;
using test::TempRepo;

// Comparing JSON text checks names, letters and their order in one step, and a failure prints both
// sides readably.
std::string statuses_json(const StatusMap& statuses) { return json::dump(Value(statuses)); }

// A repository with one commit holding the files the status cases start from.
struct ChangedRepo {
    // Members are built in the order they are declared, so the temporary home is in place before
    // the repository is created.
    TempHome home;
    TempRepo repo;
    ChangedRepo() {
        repo.write("keep.txt", "keep\n");
        repo.write("old name.txt", "a file long enough to be seen as renamed\n");
        repo.write("source.txt", "a file long enough to be seen as copied\n");
        repo.write("gone.txt", "gone\n");
        repo.write("link", "a file that becomes a link\n");
        repo.commit("base");
    }
};

TEST(WorkingTreeQueries, StatusLettersCoverRenamesCopiesTypeChangesAndUntrackedFiles) {
    ChangedRepo fixture;
    const TempRepo& repo = fixture.repo;
    // Makes git look for copies as well as renames. It considers only files changed in the same
    // diff as sources, which is why source.txt is modified below.
    repo.git({"config", "diff.renames", "copies"});
    repo.git({"mv", "old name.txt", "new name.txt"});
    repo.write("copy.txt", "a file long enough to be seen as copied\n");
    repo.write("source.txt", "a file long enough to be seen as copied\nand changed\n");
    repo.git({"add", "copy.txt", "source.txt"});
    repo.git({"rm", "-q", "gone.txt"});
    // A regular file replaced by a symbolic link is what git reports as a type change, T.
    fs::remove(repo / "link");
    fs::create_symlink("keep.txt", repo / "link");
    repo.git({"add", "link"});
    // By default git prints such a name quoted, with octal escapes. The queries must give back the
    // plain name.
    repo.write("ünïcode.txt", "staged\n");
    repo.git({"add", "ünïcode.txt"});
    repo.write("keep.txt", "changed, not staged\n");
    repo.write("untracked.txt", "new\n");

    // The rename, the copy and the type change all come out as M, and the old name is not listed.
    // The unstaged edit and the untracked file are absent.
    EXPECT_EQ(statuses_json(get_staged_files_with_status(repo.path())),
              json::dump(json::parse(R"({"copy.txt": "M", "gone.txt": "D", "link": "M",
                 "new name.txt": "M", "source.txt": "M", "\u00fcn\u00efcode.txt": "A"})")));
    // Untracked files are added after the entries of the diff, so untracked.txt comes last here,
    // while the plain list below is sorted and puts it before ünïcode.txt.
    EXPECT_EQ(statuses_json(get_uncommitted_files_with_status(repo.path())),
              json::dump(json::parse(R"({"copy.txt": "M", "gone.txt": "D", "keep.txt": "M",
                 "link": "M", "new name.txt": "M", "source.txt": "M", "\u00fcn\u00efcode.txt": "A",
                 "untracked.txt": "A"})")));
    // A rename is listed on its new path only, as git's name-only diff shows it.
    EXPECT_EQ(get_uncommitted_files(repo.path()),
              (std::vector<std::string>{"copy.txt", "gone.txt", "keep.txt", "link", "new name.txt",
                                        "source.txt", "untracked.txt", "ünïcode.txt"}));
}

TEST(WorkingTreeQueries, AnUntrackedFileOverridesItsDiffEntry) {
    ChangedRepo fixture;
    const TempRepo& repo = fixture.repo;
    // Deleted from the index but still on disk: the diff says D, the file is untracked.
    repo.git({"rm", "-q", "--cached", "keep.txt"});
    const Value statuses(get_uncommitted_files_with_status(repo.path()));
    // The untracked files are applied after the diff, so A replaces the D for the same path.
    EXPECT_EQ(statuses["keep.txt"], Value("A"));
    EXPECT_FALSE(get_staged_files_with_status(repo.path()).empty());
}

TEST(WorkingTreeQueries, AConflictCountsAsModified) {
    ChangedRepo fixture;
    const TempRepo& repo = fixture.repo;
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("keep.txt", "theirs\n");
    repo.commit("theirs");
    // The dash returns to the branch left before, so the test does not depend on the name of the
    // first branch.
    repo.git({"checkout", "-q", "-"});
    repo.write("keep.txt", "ours\n");
    repo.commit("ours");
    // Git ends a conflicting merge with a failure, which the helper turns into an exception. The
    // conflict stays in the index, and the two queries below need it there.
    EXPECT_THROW(repo.git({"merge", "-q", "other"}), std::exception);
    EXPECT_EQ(Value(get_uncommitted_files_with_status(repo.path()))["keep.txt"], Value("M"));
    EXPECT_EQ(Value(get_staged_files_with_status(repo.path()))["keep.txt"], Value("M"));
}

TEST(WorkingTreeQueries, DiffTextIsTrimmedWithCrLfReadAsLf) {
    ChangedRepo fixture;
    const TempRepo& repo = fixture.repo;
    // The first and last line end in CR LF, and a lone CR sits in the middle. Only the pairs
    // become LF, so the lone CR has to survive.
    repo.write("keep.txt", "one\r\ntwo\rthree\r\n");
    const auto diff = get_uncommitted_diff(repo.path());
    ASSERT_TRUE(diff);
    EXPECT_NE(diff->find("+one\n+two\rthree"), std::string::npos);
    EXPECT_EQ(diff->find("\r\n"), std::string::npos);
    EXPECT_FALSE(diff->ends_with('\n'));
    // Nothing staged gives no value at all, not an empty text.
    EXPECT_FALSE(get_staged_diff(repo.path()));
    repo.git({"add", "keep.txt"});
    // Uncommitted changes are measured against HEAD, so staging the whole edit makes both diffs
    // the same.
    EXPECT_EQ(get_staged_diff(repo.path()), diff);
}

TEST(WorkingTreeQueries, ARepositoryWithoutCommitsReportsUntrackedAndStagedFiles) {
    TempHome home;
    // Passing false leaves the repository without a first commit.
    TempRepo repo(false);
    repo.write("staged.txt", "s\n");
    repo.git({"add", "staged.txt"});
    repo.write("loose.txt", "l\n");
    EXPECT_EQ(get_uncommitted_files(repo.path()),
              (std::vector<std::string>{"loose.txt"}));  // no HEAD to compare against
    EXPECT_EQ(statuses_json(get_staged_files_with_status(repo.path())), R"({"staged.txt": "A"})");
    // This diff needs HEAD and so has no value, while the staged one works before the first
    // commit.
    EXPECT_FALSE(get_uncommitted_diff(repo.path()));
    EXPECT_TRUE(get_staged_diff(repo.path()));
}

TEST(WorkingTreeQueries, OutsideARepositoryEveryAnswerIsEmpty) {
    TempHome home;
    TempDir plain;
    EXPECT_TRUE(get_uncommitted_files(plain.path()).empty());
    EXPECT_TRUE(get_uncommitted_files_with_status(plain.path()).empty());
    EXPECT_TRUE(get_staged_files_with_status(plain.path()).empty());
    EXPECT_FALSE(get_uncommitted_diff(plain.path()));
    EXPECT_FALSE(get_staged_diff(plain.path()));
    // Even a directory that does not exist gives an empty list and no exception.
    EXPECT_TRUE(get_uncommitted_files(plain / "missing").empty());
}

TEST(WorkingTreeQueries, StatusLinesOfEveryShape) {
    // The parsing rules on lines git prints, fed through a fake git that prints them.
    TempHome home;
    TempDir bin;
    // The last field is the path: R100 with old and new gives new. A line without a tab is
    // skipped, and the unknown letter X counts as M. The four backslashes are two in the script
    // and one after printf, so the query sees a\b and turns it into a/b.
    test::write_file(bin / "git",
                     "#!/bin/sh\nprintf 'R100\\told\\tnew\\nC075\\tsrc\\tdst\\nT\\tlink\\n"
                     "U\\tboth\\nno-tab\\nM\\ta\\\\b\\nX\\tfirst\\tlast\\n'\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    // With only this folder on the PATH the real git can't be picked up by mistake. The script
    // still runs, as it names /bin/sh in full.
    test::ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(statuses_json(detail::files_with_status(bin.path(), {"--staged"}, false)),
              R"({"new": "M", "dst": "M", "link": "M", "both": "M", "a/b": "M", "last": "M"})");
}

TEST(NormalizeFilepath, GivesTheRepositoryFormOfAPath) {
    // The root is /repo. The root itself and an empty path give a dot, and a path outside keeps
    // its absolute form. In a/../../b the first pair cancels out and one step up remains, giving
    // ../b.
    const std::pair<const char*, const char*> cases[] = {
        {"/repo/src/./app", "src/app"},
        {"/repo", "."},
        {"/repo/", "."},
        {"/other/app", "/other/app"},
        {"src\\app", "src/app"},
        {"a/../../b", "../b"},
        {"src/dir/", "src/dir"},
        {"", "."},
        {"src//x", "src/x"},
        {"/repository/x", "/repository/x"},  // a prefix of the name is no parent
        {"/repo/../other", "../other"},      // compared as written, never resolved
    };
    for (const auto& [path, normal] : cases)
        EXPECT_EQ(normalize_filepath(path, "/repo"), normal) << path;
}

}  // namespace
}  // namespace tavrin::working_tree
