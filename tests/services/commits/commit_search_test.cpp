#include "tavrin/services/commits/commit_search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/process_ids.hpp"
#include "support/temp.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::commits {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::TempRepo;
using test::write_file;

const auto ANY = [](const std::string&) { return true; };

// The git command a logged run's words name, past git's own options ("-c <setting>",
// "-C <root>", "--git-dir=<folder>", "--work-tree=<folder>").
std::string_view command_of(std::string_view line) {
    const auto words = text::split_whitespace(line);
    for (std::size_t n = 0; n < words.size(); ++n) {
        const std::string_view word = words[n];
        if (word == "-c" || word == "-C") {
            ++n;
        } else if (!word.starts_with("--git-dir=") && !word.starts_with("--work-tree=")) {
            return word;
        }
    }
    return {};
}

// How many of the git runs logged in `runs` (a line each) run `command`.
std::size_t runs_of(const std::string& runs, std::string_view command) {
    std::size_t count = 0;
    for (std::string_view line : text::splitlines(runs))
        if (command_of(line) == command) ++count;
    return count;
}

// A repository whose git runs go through a stand-in that logs each one's words, a line each,
// then runs git: what a search asks of git shows in the log.
class CommitSearch : public ::testing::Test {
  protected:
    CommitSearch() {
        write_file(stand_in_ / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + calls().string() +
                                          "'\nexec /usr/bin/git \"$@\"\n");
        fs::permissions(stand_in_ / "git", fs::perms::owner_all, fs::perm_options::add);
    }

    // The hash `git diff --staged` gives for `content` staged in `file`, then the commit of it.
    std::string attest_then_commit(const std::string& file, const std::string& content,
                                   std::string& commit) {
        repo_.write(file, content);
        repo_.git({"add", "--", file});
        const std::string hash = git_identity::diff_hash(repo_.git({"diff", "--staged"}));
        commit = repo_.commit("change " + file);
        return hash;
    }
    std::string head() const { return repo_.git({"rev-parse", "HEAD"}).substr(0, 40); }

    fs::path calls() const { return log_.path() / "calls"; }
    // The words of every git run of `search`, a line each.
    std::string git_runs_of(const std::function<void()>& search) {
        fs::remove(calls());
        const ScopedEnv path("PATH", stand_in_.path().string() + ":/usr/bin:/bin");
        search();
        return fs::exists(calls()) ? read_file(calls()) : "";
    }
    std::optional<std::string> find(const std::string& hash) {
        return find_commit_by_diff_hash(repo_.path(), hash, ANY);
    }

    // Each patch is hashed once: a second search asks git for no diff, and one after a new
    // commit for that commit's alone. `diff_runs` is the git run that hashes a patch: the
    // stream's, or the scratch index's read of a tree where a diff setting plumbing ignores is
    // set. Nothing of the repository changes.
    void expect_each_patch_hashed_once(std::string_view diff_runs, std::size_t first_reads) {
        std::string commit;
        for (int n = 0; n < 3; ++n) attest_then_commit("f" + std::to_string(n), "x\n", commit);
        const auto before = test::snapshot_files(repo_.path());

        const std::string first = git_runs_of([&] { EXPECT_FALSE(find(std::string(64, '0'))); });
        EXPECT_EQ(runs_of(first, "diff-tree"), 1u) << first;
        EXPECT_EQ(runs_of(first, "read-tree"), first_reads) << first;
        const std::string again = git_runs_of([&] { EXPECT_FALSE(find(std::string(64, '0'))); });
        EXPECT_EQ(runs_of(again, "diff-tree") + runs_of(again, "read-tree"), 0u) << again;
        EXPECT_EQ(test::snapshot_files(repo_.path()), before);

        const std::string hash = attest_then_commit("new", "new\n", commit);
        const std::string after_commit = git_runs_of([&] { EXPECT_EQ(find(hash), commit); });
        EXPECT_EQ(runs_of(after_commit, diff_runs), 1u) << after_commit;
        EXPECT_EQ(fs::status(paths::diff_hash_cache()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }

    test::TempHome home_;
    TempRepo repo_;
    TempDir stand_in_;
    TempDir log_;
};

// The newest commit whose patch is the staged diff, whatever the change: a merge commit's is
// taken against its first parent, as `git diff --staged` showed it while the merge was made.
TEST_F(CommitSearch, FindsTheCommitWhosePatchIsTheStagedDiff) {
    std::string renamed, merged;
    repo_.write("list.txt", "a\nb\nc\n");
    repo_.commit("list");
    repo_.git({"mv", "list.txt", "letters.txt"});
    const std::string rename_hash = git_identity::diff_hash(repo_.git({"diff", "--staged"}));
    renamed = repo_.commit("rename");
    repo_.git({"checkout", "-q", "-b", "side"});
    repo_.write("side.txt", "side\n");
    repo_.commit("side");
    repo_.git({"checkout", "-q", "-"});
    repo_.write("main.txt", "main\n");
    repo_.commit("main");
    repo_.git({"merge", "-q", "--no-ff", "--no-commit", "side"});
    const std::string merge_hash = git_identity::diff_hash(repo_.git({"diff", "--staged"}));
    repo_.git({"commit", "-q", "-m", "merge"});
    merged = head();
    std::string empty;
    const std::string empty_hash = git_identity::diff_hash("");
    repo_.git({"commit", "-q", "--allow-empty", "-m", "nothing"});
    empty = head();

    EXPECT_EQ(find(rename_hash), renamed);
    EXPECT_EQ(find(merge_hash), merged);
    EXPECT_EQ(find(empty_hash), empty);
    EXPECT_EQ(find(std::string(64, '0')), std::nullopt);
    // A commit `accept` refuses is passed over for the next one that matches.
    EXPECT_EQ(find_commit_by_diff_hash(repo_.path(), empty_hash,
                                       [&](const std::string& commit) { return commit != empty; }),
              std::nullopt);
}

// The user's cache keeps each patch's hash, whichever way it was computed: with no diff
// setting of the repository's own the stream's, under one that plumbing ignores the scratch
// index's (one read of each commit's tree).
TEST_F(CommitSearch, EveryPatchIsHashedOnceAndKeptInTheUsersCache) {
    expect_each_patch_hashed_once("diff-tree", 0);
}
TEST_F(CommitSearch, EveryPatchIsHashedOnceUnderADiffSettingPlumbingIgnores) {
    repo_.git({"config", "diff.noprefix", "true"});
    expect_each_patch_hashed_once("read-tree", 4);
}

// A hash kept under one set of diff settings says nothing of the patch under another: the
// commit attested under diff.noprefix is found once that setting is back, after a search without
// it kept the plain patch's hash.
TEST_F(CommitSearch, AHashKeptUnderOtherDiffSettingsIsNotTrusted) {
    repo_.git({"config", "diff.noprefix", "true"});
    std::string commit;
    const std::string hash = attest_then_commit("a.txt", "a\n", commit);
    repo_.git({"config", "--unset", "diff.noprefix"});
    EXPECT_EQ(find(hash), std::nullopt);
    repo_.git({"config", "diff.noprefix", "true"});
    EXPECT_EQ(find(hash), commit);
}

// The gate's record settles a commit holding the tree it verified on the head it recorded,
// without a diff: even one whose staged diff took a setting given on git's command line, which
// no later diff can give again. A record of another tree or head settles nothing.
TEST_F(CommitSearch, TheGatesRecordSettlesTheCommitOfTheTreeItVerified) {
    const std::string parent = head();
    repo_.write("a.txt", "a\n");
    repo_.git({"add", "a.txt"});
    const std::string hash =
        git_identity::diff_hash(repo_.git({"-c", "diff.noprefix=true", "diff", "--staged"}));
    const std::string made = repo_.commit("change a.txt");
    const std::string tree = repo_.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    EXPECT_EQ(find(hash), std::nullopt);

    const GateRecord verified{.diff_hash = hash, .tree = tree, .head = parent, .time = 1};
    std::optional<std::string> found;
    const std::string runs =
        git_runs_of([&] { found = find_commit_by_diff_hash(repo_.path(), hash, ANY, verified); });
    EXPECT_EQ(found, made);
    EXPECT_EQ(runs_of(runs, "diff-tree") + runs_of(runs, "read-tree"), 0u) << runs;
    for (const GateRecord& other : {GateRecord{.diff_hash = hash, .tree = tree, .head = made},
                                    GateRecord{.diff_hash = hash, .tree = parent, .head = parent}})
        EXPECT_EQ(find_commit_by_diff_hash(repo_.path(), hash, ANY, other), std::nullopt);
}

// An amend made with git's hooks off: its staged diff was taken against the commit it replaced,
// so HEAD takes the attestation when its newest reflog entry is that amend and its change
// against the replaced commit is the staged diff; never otherwise.
TEST_F(CommitSearch, AnAmendOfTheCommitTheStagedDiffWasTakenAgainstIsFoundUnderHead) {
    const struct {
        const char* what;
        std::function<void(const TempRepo&)> after_staging;
        bool found;
    } cases[] = {
        {"an amend",
         [](const TempRepo& repo) {
             repo.git({"commit", "-q", "--amend", "-m", "amended"});
         },
         true},
        {"an amend of more than was staged",
         [](const TempRepo& repo) {
             repo.write("more.txt", "more\n");
             repo.git({"add", "more.txt"});
             repo.git({"commit", "-q", "--amend", "-m", "amended"});
         },
         false},
        {"a commit in place of the one it was taken against",
         [](const TempRepo& repo) {
             repo.git({"reset", "-q", "--soft", "HEAD~1"});
             repo.git({"commit", "-q", "-m", "again"});
         },
         false},
        {"an amend HEAD has since moved away from and back to",
         [](const TempRepo& repo) {
             repo.git({"commit", "-q", "--amend", "-m", "amended"});
             repo.git({"checkout", "-q", "--detach"});
             repo.git({"checkout", "-q", "-"});
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        repo_.write("base" + std::to_string(++n), "base\n");
        repo_.commit("base");
        repo_.write("z" + std::to_string(n), "z\n");
        repo_.git({"add", "-A"});
        const std::string hash = git_identity::diff_hash(repo_.git({"diff", "--staged"}));
        c.after_staging(repo_);
        EXPECT_EQ(find(hash), c.found ? std::optional(head()) : std::nullopt);
    }
}

// A scratch index a killed run left (named for a process that no longer runs) is removed by the
// next search; one of a running process, a link of that name and anything else stay.
TEST_F(CommitSearch, ASearchRemovesTheScratchIndexesOfEndedRuns) {
    const TempDir tmpdir;
    const ScopedEnv temporary("TMPDIR", tmpdir.path().string());
    const fs::path abandoned =
        tmpdir / ("tavrin-index-" + std::to_string(test::ended_process_id()) + "-a1b2c3");
    const fs::path running = tmpdir / ("tavrin-index-" + std::to_string(::getppid()) + "-d4e5f6");
    const fs::path link =
        tmpdir / ("tavrin-index-" + std::to_string(test::ended_process_id()) + "-link");
    const fs::path other = tmpdir / "tavrin-index-notes";
    for (const fs::path& folder : {abandoned, running, other}) write_file(folder / "index", "x");
    fs::create_directory_symlink(other, link);

    std::string commit;
    const std::string hash = attest_then_commit("a.txt", "a\n", commit);
    EXPECT_EQ(find(hash), commit);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(running / "index"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(other / "index"));
}

}  // namespace
}  // namespace tavrin::commits
