/*
 * Tests how a repository is matched to its Claude Code transcript. Each fixture test builds a
 * projects store in a temporary home, writes transcripts with chosen folders, recorded directories
 * and modification times, then asks for the candidate folders or the session file. Without an id,
 * folders are picked by key, transcripts are tried from the newest, and one counts only if its
 * recorded directory fits the repository. With an explicit id the whole store is searched and that
 * proof is not asked for.
 */
#include "tavrin/agents/claude_code_discovery.hpp"

#include <gtest/gtest.h>

#include "agents/claude_code_fixture.hpp"
#include "support/temp.hpp"
#include "tools/ordinary_user.hpp"

namespace tavrin::claude_code {
namespace {

using test::TempHome;
using test::TempRepo;
using test::claude::project_folder_name;
using test::claude::session_uuid;
using test::claude::set_mtime;
using test::claude::Transcript;
using test::claude::Usage;

// A repository and the Claude Code projects store of a temporary home.
class ClaudeCodeDiscovery : public ::testing::Test {
  protected:
    fs::path projects() const { return test::claude::projects_dir(home_.path()); }
    fs::path folder_for(const fs::path& launch_dir) const {
        return projects() / project_folder_name(launch_dir);
    }
    // Folder names are built from the path with links resolved, because a folder named after an
    // unresolved path is not a candidate.
    std::string real_repo() const { return fs::canonical(repo_.path()).string(); }

    // A transcript of session `n` whose lines record `cwd`, in the folder of `launch_dir`.
    fs::path session(int n, const fs::path& launch_dir, const std::optional<fs::path>& cwd,
                     std::int64_t mtime) const {
        Transcript transcript(session_uuid(n), cwd ? cwd->string() : "");
        if (cwd) {
            transcript.user("hello").response({test::claude::text_block("hi")}, Usage{.input = 1});
        } else {
            // A summary line has no cwd field at all, whereas a user line would record an empty
            // one.
            transcript.summary("no working directory recorded");
        }
        const fs::path path = transcript.write_to(folder_for(launch_dir));
        // Has to follow the write, which sets the modification time itself.
        set_mtime(path, mtime);
        return path;
    }

    std::optional<fs::path> current() const {
        return resolve_session_file(repo_.path(), std::nullopt);
    }

    TempHome home_;
    TempRepo repo_;
};

TEST(ClaudeCodeProjectKey, FoldsEveryCharacterButAsciiLettersAndDigits) {
    EXPECT_EQ(detail::project_key("/home/dev/my_app.web"), "-home-dev-my-app-web");
    EXPECT_EQ(detail::project_key("-home-dev-my_app-web"), "-home-dev-my-app-web");
    EXPECT_EQ(detail::project_key("C:\\work\\repo"), "C--work-repo");
    // The two bytes C3 A9 are one code point and give one "-", and the space gives the second. The
    // fixture's project_folder_name works byte by byte and would give "-tmp-caf---x", so the two
    // agree on ASCII paths only.
    EXPECT_EQ(detail::project_key("/tmp/caf\xC3\xA9 x"), "-tmp-caf--x");  // one "-" per code point
    EXPECT_EQ(detail::project_key("/a/b_c"),
              detail::project_key("/a/b.c"));  // lossy: a key never proves a match
}

TEST(ClaudeCodeSessionId, UuidsInEitherCaseOnly) {
    EXPECT_TRUE(is_session_uuid("5e551011-aaaa-4bbb-8ccc-000000000001"));
    EXPECT_TRUE(is_session_uuid("5E551011-AAAA-4BBB-8CCC-000000000001"));
    EXPECT_FALSE(is_session_uuid("abc"));
    EXPECT_FALSE(is_session_uuid(""));
    // The whole string has to match, not just its first 36 characters.
    EXPECT_FALSE(is_session_uuid("5e551011-aaaa-4bbb-8ccc-000000000001x"));
    EXPECT_FALSE(is_session_uuid("agent-1"));
}

TEST_F(ClaudeCodeDiscovery, CandidatesAreTheRepositoryFolderAndFoldersExtendingItsKey) {
    const fs::path root(real_repo());
    fs::create_directories(folder_for(root));
    fs::create_directories(folder_for(root / "packages" / "foo"));
    // May equally stand for a sibling directory named with this suffix. The key cannot tell them
    // apart, so the folder is listed here and its transcripts are judged later by their recorded
    // directory.
    fs::create_directories(projects() / (project_folder_name(root) + "-wt-sessions"));
    // The parent's key is a prefix of the repository's key, not an extension of it, so this folder
    // must not be listed.
    fs::create_directories(folder_for(root.parent_path()));  // a launch in a parent directory
    fs::create_directories(projects() / "-unrelated");
    test::TempDir outside;
    // Both links extend the key, but only the one whose target stays inside the projects store is
    // expected below, and under its own name rather than its target's.
    fs::create_symlink(outside.path(), projects() / (project_folder_name(root) + "-linked-out"));
    fs::create_directory_symlink(folder_for(root),
                                 projects() / (project_folder_name(root) + "-linked-in"));

    std::vector<std::string> names;
    for (const fs::path& dir : candidate_project_dirs(repo_.path()))
        names.push_back(dir.filename().string());
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());

    const std::string key = project_folder_name(root);
    EXPECT_EQ(names, (std::vector<std::string>{key, key + "-linked-in", key + "-packages-foo",
                                               key + "-wt-sessions"}));
}

TEST_F(ClaudeCodeDiscovery, NoProjectsStoreGivesNoCandidatesAndNoSession) {
    EXPECT_TRUE(candidate_project_dirs(repo_.path()).empty());
    EXPECT_EQ(current(), std::nullopt);
    fs::create_directories(projects());
    EXPECT_EQ(current(), std::nullopt);
}

TEST_F(ClaudeCodeDiscovery, CurrentSessionIsTheNewestThatProvesItBelongs) {
    const fs::path root(real_repo());
    // Must exist on disk: the "since removed" case below shows that a recorded directory that is
    // gone is not accepted.
    fs::create_directories(root / "packages" / "foo");
    // A worktree and a submodule kept inside the repository have histories of their own.
    repo_.git({"worktree", "add", "-q", (root / ".tavrin" / "worktrees" / "wt").string()});
    TempRepo library;
    // Git refuses file-protocol clones for submodules by default, so the local library needs this
    // setting.
    repo_.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q",
               library.path().string(), "vendor/lib"});
    // Puts the session one level below the submodule's own .git, so finding it takes a walk
    // upwards.
    fs::create_directories(root / "vendor" / "lib" / "src");

    struct Case {
        const char* name;
        fs::path launch_dir;
        std::optional<fs::path> cwd;
        bool attributed;
    };
    // With no recorded directory only the exact key is accepted. An extended key is ambiguous: for
    // a repository /r, "-r-packages-foo" fits both /r/packages/foo and a sibling /r-packages-foo.
    const std::vector<Case> cases{
        {"the repository root", root, root, true},
        {"a subdirectory launch", root / "packages" / "foo", root / "packages" / "foo", true},
        {"no recorded directory in the repository's own folder", root, std::nullopt, true},
        {"no recorded directory in a subdirectory folder", root / "packages" / "foo", std::nullopt,
         false},
        {"a sibling whose name extends the repository's", root.string() + "-wt-sessions",
         fs::path(root.string() + "-wt-sessions"), false},
        {"a worktree inside the repository", root / ".tavrin" / "worktrees" / "wt",
         root / ".tavrin" / "worktrees" / "wt", false},
        {"below a submodule", root / "vendor" / "lib" / "src", root / "vendor" / "lib" / "src",
         false},
        {"a subdirectory since removed", root / "gone", root / "gone", false},
        {"the repository's folder, but another directory recorded", root, root.parent_path(),
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's transcripts, whose time of 2000 would otherwise tie with this
        // case's newest.
        fs::remove_all(projects());
        session(++n, root, root, 1000);  // an older session that belongs
        const fs::path newest = session(++n, c.launch_dir, c.cwd, 2000);
        const auto found = current();
        // The older session always qualifies, so rejecting the newest must fall back to it and not
        // end the search with nothing.
        ASSERT_TRUE(found);
        EXPECT_EQ(*found == newest, c.attributed);
    }
}

TEST_F(ClaudeCodeDiscovery, RepositoryReachedThroughALinkIsMatchedByItsResolvedPath) {
    test::TempDir links;
    const fs::path link = links / "repo-link";
    fs::create_directory_symlink(real_repo(), link);
    session(1, link, link, 1000);  // named after the unresolved path: no candidate
    EXPECT_EQ(resolve_session_file(link, std::nullopt), std::nullopt);
    // The folder carries the resolved name while the transcript records the link's path, and the
    // session still matches.
    const fs::path real = session(2, fs::path(real_repo()), link, 2000);
    EXPECT_EQ(resolve_session_file(link, std::nullopt), real);
}

TEST_F(ClaudeCodeDiscovery, OnlyTheTwentyFiveNewestAreVerified) {
    const fs::path root(real_repo());
    const fs::path elsewhere = root.parent_path();
    // Times run from 1001 to 1030. Sessions 6 to 30 are the 25 newest and record the parent
    // directory, so all of them fail verification, and session 5 at 1005 is the only one that
    // would pass.
    for (int n = 1; n <= 30; ++n) session(n, root, n == 5 ? root : elsewhere, 1000 + n);
    // Session 5 is the 26th newest.
    EXPECT_EQ(current(), std::nullopt);
    // At 1020 only sessions 21 to 30 are newer and session 20 ties, which puts session 5 at 11th
    // or 12th, inside the limit.
    set_mtime(folder_for(root) / (session_uuid(5) + ".jsonl"), 1020);  // now among the newest
    EXPECT_EQ(current(), folder_for(root) / (session_uuid(5) + ".jsonl"));
}

TEST_F(ClaudeCodeDiscovery, OnlyUuidNamedTranscriptsAtTheTopOfAFolderAreCandidates) {
    const fs::path root(real_repo());
    session(1, root, root, 5000);
    // Both files record the right directory and are newer than the real session, so nothing but
    // their names can rule them out.
    for (const char* name : {"agent-1.jsonl", "notes.jsonl"}) {
        test::write_file(folder_for(root) / name, R"({"cwd":")" + root.string() + "\"}\n");
        set_mtime(folder_for(root) / name, 9000);
    }
    // A directory named after the session sits beside its transcript, and what lies inside must
    // not be taken for a session.
    fs::create_directories(folder_for(root) / session_uuid(1) / "subagents");
    test::write_file(folder_for(root) / session_uuid(1) / "subagents" / "agent-a.jsonl", "{}\n");
    EXPECT_EQ(current(), folder_for(root) / (session_uuid(1) + ".jsonl"));
}

TEST_F(ClaudeCodeDiscovery, AnExplicitIdIsTrustedWhereverItLivesButMustBeAUuid) {
    const fs::path root(real_repo());
    test::TempDir other_repo;
    const fs::path own = session(1, root, root, 1000);
    const fs::path foreign = session(2, other_repo.path(), other_repo.path(), 1000);
    test::TempDir outside;
    Transcript(session_uuid(3), "/x").user("x").write_to(outside / "store");
    // An explicit id is found through a link that leaves the store, although such a link is no
    // candidate folder when no id is given.
    fs::create_directory_symlink(outside / "store", projects() / "-linked-elsewhere");

    EXPECT_EQ(resolve_session_file(repo_.path(), session_uuid(1)), own);
    EXPECT_EQ(resolve_session_file(repo_.path(), session_uuid(2)), foreign);
    EXPECT_EQ(resolve_session_file(repo_.path(), session_uuid(3)),
              projects() / "-linked-elsewhere" / (session_uuid(3) + ".jsonl"));
    // A well-formed id with no file gives the same empty result as a malformed one.
    EXPECT_EQ(resolve_session_file(repo_.path(), session_uuid(4)), std::nullopt);
    for (const std::string& rejected :
         {std::string("abc"), std::string(), std::string("../") + session_uuid(1)})
        EXPECT_EQ(resolve_session_file(repo_.path(), rejected), std::nullopt) << rejected;

    // An upper-case id is looked up as written.
    std::string upper = session_uuid(1);
    // The id contains hexadecimal letters, so upper case gives a different file name. The next
    // check relies on a case-sensitive file system.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(resolve_session_file(repo_.path(), upper), std::nullopt);
    fs::copy_file(own, own.parent_path() / (upper + ".jsonl"));
    EXPECT_EQ(resolve_session_file(repo_.path(), upper), own.parent_path() / (upper + ".jsonl"));
}

TEST_F(ClaudeCodeDiscovery, AnEntryThatCannotBeExaminedHidesNoOtherTranscript) {
    const fs::path root(real_repo());
    const fs::path own = session(1, root, root, 1000);
    test::TempDir other_repo;
    const fs::path foreign = session(2, other_repo.path(), other_repo.path(), 1000);
    // Following these links fails with "file name too long", even for a privileged user.
    const std::string unexaminable(300, 'n');
    // The first link extends the repository's key and so concerns the candidate search. The second
    // does not, and matters only when an explicit id is looked up across the store.
    fs::create_symlink(unexaminable, projects() / (project_folder_name(root) + "-broken"));
    fs::create_symlink(unexaminable, projects() / "-another-broken-entry");

    EXPECT_EQ(current(), own);
    EXPECT_EQ(resolve_session_file(repo_.path(), session_uuid(2)), foreign);
}

TEST_F(ClaudeCodeDiscovery, AFolderThatCannotBeSearchedHidesNoOtherTranscript) {
    test::TempDir other_repo;
    const fs::path foreign = session(2, other_repo.path(), other_repo.path(), 1000);
    // A candidate folder of this repository, so it is searched before any other.
    const fs::path locked = projects() / (project_folder_name(fs::path(real_repo())) + "-locked");
    fs::create_directories(locked);
    // With no permission bits, an ordinary user can neither list the folder nor look up a file in
    // it.
    fs::permissions(locked, fs::perms::none);
    for (const fs::path& dir : {home_.path(), repo_.path(), other_repo.path()})
        test::open_to_others(dir);
    // Permission bits do not hold back a privileged user, so run as root the lookup would never
    // meet the error under test. EXPECT, unlike ASSERT, lets a failure still reach the line that
    // restores the permissions.
    EXPECT_TRUE(test::as_ordinary_user(
        [&] { return resolve_session_file(repo_.path(), session_uuid(2)) == foreign; }));
    // Recursive removal of the temporary home has to open this folder.
    fs::permissions(locked, fs::perms::owner_all);
}

TEST(ClaudeCodeNestedCheckout, ProbesFromTheSessionDirectoryUpToButNotIncludingTheRoot) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / ".git");
    fs::create_directories(root / "a" / "b");
    // The root has its own .git, yet the answer is false, since the repository itself is not a
    // nested checkout.
    EXPECT_FALSE(detail::crosses_nested_checkout((root / "a" / "b").string(), root.string()));
    // Here .git is a regular file, so a probe for directories alone would miss it.
    test::write_file(root / "a" / ".git", "gitdir: elsewhere\n");  // a worktree or submodule
    EXPECT_TRUE(detail::crosses_nested_checkout((root / "a" / "b").string(), root.string()));
    fs::remove(root / "a" / ".git");
    fs::create_symlink(root / "missing", root / "a" / "b" / ".git");  // dangling: absent
    EXPECT_FALSE(detail::crosses_nested_checkout((root / "a" / "b").string(), root.string()));
}

}  // namespace
}  // namespace tavrin::claude_code
