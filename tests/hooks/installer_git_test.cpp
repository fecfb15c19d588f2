/*
 * Checks how the tool's blocks are put into git's pre-commit and post-commit hooks, updated there
 * and removed again, and how commits behave with them in place. Most tests plant a hook, install
 * or remove, and compare the whole text with blocks built from the same marker and line helpers.
 * Others run `git commit` with a chosen search path, so that the hook, the script copy beside it
 * and the tool act together. Those commit tests install first and write the platform configuration
 * before they expect the gate to refuse. The concurrency test lets several installers and a reader
 * share one hook file.
 */
#include "tavrin/hooks/installer_git.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/temp.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer_script_copies.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::installer {
namespace {

using test::read_file;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// The blocks in git's own hooks folder, which run the copies beside the hooks, and in a folder
// of the working tree (husky's), which run the tool.
const std::string PRE_LINE = pre_commit_line(PRE_COMMIT_COMMAND, {});
// A block is two lines, the marker and the command under it; updating and removal both rely on
// that shape. Strings at namespace scope in one file are initialised from top to bottom, so this
// has to stay below PRE_LINE.
const std::string PRE_BLOCK = std::string(TAVRIN_MARKER) + "\n" + PRE_LINE + "\n";
const std::string POST_BLOCK = std::string(TAVRIN_POST_COMMIT_MARKER) + "\n" +
                               post_commit_line(POST_COMMIT_COMMAND, {}) + "\n";
const std::string IN_TREE_PRE_BLOCK = std::string(TAVRIN_MARKER) + "\n" +
                                      pre_commit_line(PRE_COMMIT_COMMAND, {.in_work_tree = true}) +
                                      "\n";
// Spelled out in full, so a change of wording in the blocks shows up here. A commit where both
// hooks miss the tool prints this text twice.
const std::string CLI_MISSING =
    "[tavrin] CLI not installed. Attestation uploads require it.\n"
    "[tavrin] Install: make install in the tavrin sources  (or: make install "
    "PREFIX=$HOME/.local)\n";

// `stat` follows links, so for a link this is the mode of its target. The mask leaves the
// permission bits, and a path that cannot be read gives 0 because the struct starts zeroed.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The search resumes one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa", at 0 and at 1.
std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Replacing a file through a rename puts another inode at the path, so an unchanged number shows
// that the file was not replaced.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// The two shorthands install one block each with the default commands. Keeping them apart lets a
// test install one without the other, or call the same one again to reach the update path.
class GitHooks : public ::testing::Test, public test::HooksRepo {
  protected:
    HookInstallResult pre() const { return install_hook(repo().path(), PRE_COMMIT_COMMAND); }
    HookInstallResult post() const {
        return install_post_commit_hook(repo().path(), POST_COMMIT_COMMAND);
    }
};

// ---- Hooks directory and script files -------------------------------------------------------

TEST_F(GitHooks, HooksDirectoryIsWhereGitRunsHooksFrom) {
    // Goes through the places the folder can come from: git's default, a relative setting joined
    // to the work tree, an absolute path whose space must survive, and a global setting with `~`
    // expanded.
    EXPECT_EQ(resolve_hooks_dir(repo().path()), repo() / ".git/hooks");
    repo().git({"config", "core.hooksPath", ".husky"});
    EXPECT_EQ(resolve_hooks_dir(repo().path()), repo() / ".husky");
    repo().git({"config", "core.hooksPath", "/srv/shared hooks"});
    EXPECT_EQ(resolve_hooks_dir(repo().path()), fs::path("/srv/shared hooks"));
    // A repository's own setting outranks the global one, so it has to be unset before the global
    // value can take effect.
    repo().git({"config", "--unset", "core.hooksPath"});
    test::git(repo().path(), {"config", "--global", "core.hooksPath", "~/global-hooks"});
    EXPECT_EQ(resolve_hooks_dir(repo().path()), home().path() / "global-hooks");
}

// In a linked worktree `.git` is a file that points to the main repository, and git runs the main
// repository's hooks there. Joining `.git/hooks` to the worktree's path would therefore name a
// folder that cannot exist.
TEST_F(GitHooks, HooksDirectoryOfALinkedWorktreeIsTheSharedOne) {
    TempDir outside;
    repo().git({"worktree", "add", "-q", (outside / "linked").string()});
    // Both sides are made canonical because the temporary folder may be spelled differently, for
    // example through a link. The weak form also accepts a path whose last parts do not exist.
    EXPECT_EQ(fs::weakly_canonical(resolve_hooks_dir(outside / "linked")),
              fs::weakly_canonical(repo() / ".git/hooks"));
}

TEST(HooksDirectory, FallsBackToDotGitHooksWhereGitCannotAnswer) {
    TempHome home;
    TempRepo parent;
    // A plain folder inside a repository is not that repository.
    fs::create_directories(parent / "plain");
    // Git started in this folder would walk up and find the parent repository. The answer must
    // still lie under the folder that was asked about.
    EXPECT_EQ(resolve_hooks_dir(parent / "plain"), parent / "plain/.git/hooks");
    TempDir nowhere;
    // The folder need not exist for an answer: the path is built from the one given, without an
    // error.
    EXPECT_EQ(resolve_hooks_dir(nowhere / "missing"), nowhere / "missing/.git/hooks");
}

// Carriage returns and a missing final newline are kept as they are. Mode 0700 differs from 0755,
// so the test can tell the write, which keeps the old mode, from `make_executable`, which sets a
// new one.
TEST(ShellScripts, WrittenAsGivenThroughARenameAndMadeExecutable) {
    TempDir dir;
    const fs::path script = dir / "run.sh";
    write_file(script, "old\r\n");
    fs::permissions(script, static_cast<fs::perms>(0700));
    write_shell_script(script, "echo a\r\necho b");
    EXPECT_EQ(read_file(script), "echo a\r\necho b");
    EXPECT_EQ(mode_of(script), 0700u);
    make_executable(script);
    EXPECT_EQ(mode_of(script), 0755u);
    // A missing parent folder is not created; both functions report the failure by throwing.
    EXPECT_THROW(write_shell_script(dir / "missing/run.sh", "x"), fs::filesystem_error);
    EXPECT_THROW(make_executable(dir / "missing.sh"), fs::filesystem_error);
}

// Passing the work tree as the last argument makes both functions refuse a link that leads out of
// it.
TEST(ShellScripts, ALinkOutOfTheWorkingTreeIsNeverWrittenThrough) {
    TempRepo repo;
    TempDir outside;
    write_file(outside / "victim", "precious\n");
    // `chmod` follows links, so a mode other than 0755 is needed to notice if the target's
    // permissions were changed through the link.
    fs::permissions(outside / "victim", static_cast<fs::perms>(0600));
    fs::create_directories(repo / "scripts");
    fs::create_symlink(outside / "victim", repo / "scripts/run.sh");
    EXPECT_THROW(write_shell_script(repo / "scripts/run.sh", "x", repo.path()), std::system_error);
    EXPECT_THROW(make_executable(repo / "scripts/run.sh", repo.path()), std::system_error);
    EXPECT_EQ(read_file(outside / "victim"), "precious\n");
    EXPECT_EQ(mode_of(outside / "victim"), 0600u);
}

// ---- The pre-commit block --------------------------------------------------------------------

TEST_F(GitHooks, NewPreCommitHookHoldsTheGuardedBlock) {
    // With no hook there yet, the file is a shebang directly followed by the block, without the
    // blank lines that set a block apart in an existing hook.
    const HookInstallResult result = pre();
    EXPECT_EQ(result.status, InstallStatus::INSTALLED);
    EXPECT_EQ(status_value(result.status), "installed");
    // The message names the hooks folder, while `hook_path` names the file itself.
    EXPECT_EQ(result.message,
              "Installed git pre-commit hook (" + (repo() / ".git/hooks").string() + ")");
    EXPECT_EQ(result.hook_path, hook("pre-commit"));
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\n" + PRE_BLOCK);
    EXPECT_EQ(mode_of(hook("pre-commit")), 0755u);
}

// The gate has to run before the hook's own commands, or those would do their work for a commit
// that is then refused. The shebang and the comments and blank lines that start at the first
// column count as the header, and the block goes below them.
TEST_F(GitHooks, PreCommitBlockGoesAheadOfTheHooksFirstCommand) {
    struct Case {
        std::string before;
        std::string after;
    };
    // `#!/bin/sh`, `npm test` becomes shebang, blank line, block, blank line, `npm test`. The
    // indented comment no longer counts as header, so the block lands above it. With no command in
    // the file at all, the block goes to the end after two added newlines. CRLF line ends come out
    // as LF.
    const std::vector<Case> cases = {
        {"#!/bin/sh\nnpm test\n", "#!/bin/sh\n\n" + PRE_BLOCK + "\nnpm test\n"},
        {"npm test\n", "\n" + PRE_BLOCK + "\nnpm test\n"},
        {"#!/bin/sh\n# lint\n\n", "#!/bin/sh\n# lint\n\n\n\n" + PRE_BLOCK},
        {"#!/bin/sh\n  # indented\nnpm test\n",
         "#!/bin/sh\n\n" + PRE_BLOCK + "\n  # indented\nnpm test\n"},
        {"#!/bin/sh\r\nnpm test\r\nexit 0\r\n",
         "#!/bin/sh\n\n" + PRE_BLOCK + "\nnpm test\nexit 0\n"},
    };
    for (const Case& c : cases) {
        // Overwrites the result of the round before with a hook that has no block, so the install
        // takes the adding path again.
        write_hook("pre-commit", c.before);
        const HookInstallResult result = pre();
        EXPECT_EQ(result.status, InstallStatus::ADDED_TO_EXISTING) << c.before;
        EXPECT_EQ(result.message, "Added tavrin to existing pre-commit hook (" +
                                      (repo() / ".git/hooks").string() + ")");
        EXPECT_EQ(read_file(hook("pre-commit")), c.after) << c.before;
        EXPECT_EQ(mode_of(hook("pre-commit")), 0755u);
    }
}

// A line that consists of the marker, spaces around it aside, introduces the command in the line
// below. The install replaces just that one line, so whatever a user wrote after it stays in
// place.
TEST_F(GitHooks, UpdateRewritesOnlyTheLineUnderEachMarker) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::string marker(TAVRIN_MARKER);
    // With marker, a, b, marker, c, d the lines a and c are replaced while b and d stay. Two
    // markers in a row each get a command: the second marker is not taken for the first one's
    // command, but `user` below it is replaced. A marker at the end of the file gains its line
    // without a final newline. A marker quoted inside an `echo` is no marker line, so that text is
    // unchanged although the status is still UPDATED.
    const std::vector<Case> cases = {
        {"#!/bin/sh\nlint\n" + marker + "\nold command\nnpm test\n",
         "#!/bin/sh\nlint\n" + PRE_BLOCK + "npm test\n"},
        {"#!/bin/sh\n  " + marker + " \nold\n", "#!/bin/sh\n" + PRE_BLOCK},
        {"#!/bin/sh\n" + marker, "#!/bin/sh\n" + marker + "\n" + PRE_LINE},
        {"#!/bin/sh\necho '" + marker + " here'\n", "#!/bin/sh\necho '" + marker + " here'\n"},
        {marker + "\n" + marker + "\nuser\n", PRE_BLOCK + PRE_BLOCK},
        {marker + "\na\nb\n" + marker + "\nc\nd\n", PRE_BLOCK + "b\n" + PRE_BLOCK + "d\n"},
    };
    for (const Case& c : cases) {
        write_hook("pre-commit", c.before);
        EXPECT_EQ(pre().status, InstallStatus::UPDATED) << c.before;
        EXPECT_EQ(read_file(hook("pre-commit")), c.after) << c.before;
        EXPECT_EQ(mode_of(hook("pre-commit")), 0755u);
    }
}

TEST_F(GitHooks, ReinstallingLeavesAnUnchangedHookUnwritten) {
    write_hook("pre-commit", "#!/bin/sh\nnpm test\n");
    ASSERT_EQ(pre().status, InstallStatus::ADDED_TO_EXISTING);
    const std::string installed = read_file(hook("pre-commit"));
    // Taken after the first install, so that the second one can be shown to leave the same file in
    // place.
    const ino_t inode = inode_of(hook("pre-commit"));
    // The execute bits are taken away between the installs. The second install has no text to
    // write, yet it must still bring the mode back to 0755.
    fs::permissions(hook("pre-commit"), static_cast<fs::perms>(0644));
    EXPECT_EQ(pre().status, InstallStatus::UPDATED);
    EXPECT_EQ(read_file(hook("pre-commit")), installed);
    EXPECT_EQ(inode_of(hook("pre-commit")), inode);
    EXPECT_EQ(mode_of(hook("pre-commit")), 0755u);
}

// The command goes under the marker as given, with nothing appended. In shell `exitcode=1` is just
// an assignment, so this also pins the outcome for text that merely begins like an exit.
TEST_F(GitHooks, ACommandThatExitsItselfGetsNoGuard) {
    EXPECT_EQ(install_hook(repo().path(), "check || exitcode=1").status, InstallStatus::INSTALLED);
    EXPECT_EQ(read_file(hook("pre-commit")),
              "#!/bin/sh\n" + std::string(TAVRIN_MARKER) + "\ncheck || exitcode=1\n");
}

// The folder is created before the command is looked at: an empty command is SKIPPED and names no
// hook, but `.husky` exists afterwards.
TEST_F(GitHooks, MissingHooksPathDirectoryIsCreatedEvenWithoutACommand) {
    repo().git({"config", "core.hooksPath", ".husky"});
    const HookInstallResult skipped = install_hook(repo().path(), "");
    EXPECT_EQ(skipped.status, InstallStatus::SKIPPED);
    EXPECT_EQ(skipped.message, "No hook command specified");
    EXPECT_EQ(skipped.hook_path, std::nullopt);
    EXPECT_TRUE(fs::is_directory(repo() / ".husky"));
    const HookInstallResult installed = pre();
    EXPECT_EQ(installed.status, InstallStatus::INSTALLED);
    EXPECT_EQ(installed.message,
              "Installed git pre-commit hook (" + (repo() / ".husky").string() + ")");
    EXPECT_TRUE(fs::exists(repo() / ".husky/pre-commit"));
    // The lock that orders the tool's writers lives in .git, not in the committed folder.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(repo() / ".husky"), {}),
              std::vector<fs::path>{repo() / ".husky/pre-commit"});
}

// The repository is checked before the command. Inside a repository an empty command gives
// SKIPPED, but here it gives FAILED like any other.
TEST(PreCommitInstall, FailsOutsideARepositoryWithoutCreatingAnything) {
    TempHome home;
    TempDir dir;
    for (std::string_view command : {std::string_view(""), PRE_COMMIT_COMMAND}) {
        const HookInstallResult result = install_hook(dir.path(), command);
        EXPECT_EQ(result.status, InstallStatus::FAILED);
        EXPECT_EQ(result.message, "Not a git repository (no .git directory)");
        EXPECT_EQ(result.hook_path, std::nullopt);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Installing from the linked worktree must write to the main repository's hooks, and a commit made
// in the worktree must then run them.
TEST_F(GitHooks, LinkedWorktreeInstallsIntoTheSharedHooks) {
    TempDir outside;
    const fs::path linked = outside / "linked";
    repo().git({"worktree", "add", "-q", linked.string()});
    EXPECT_EQ(install_hook(linked, PRE_COMMIT_COMMAND).status, InstallStatus::INSTALLED);
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\n" + PRE_BLOCK);
    ASSERT_EQ(install_post_commit_hook(linked, "echo captured >> captured.txt").status,
              InstallStatus::INSTALLED);
    // `--no-verify` skips the pre-commit hook but not the post-commit one. Git starts the hook at
    // the top of the worktree, so the relative `captured.txt` appears there and not in the main
    // tree.
    test::git(linked, {"commit", "-q", "--allow-empty", "--no-verify", "-m", "in the worktree"});
    EXPECT_EQ(read_file(linked / "captured.txt"), "captured\n");
}

// ---- Commits through the blocks --------------------------------------------------------------

// A commit in `cwd` through its hooks, with the built tool on the search path or without it: the
// exit status and what the hooks said.
std::pair<int, std::string> commit_in(const fs::path& cwd, bool with_tool = true,
                                      const test::Env& extra = {}) {
    const std::string tool = test::tavrin_binary().parent_path().string() + ":";
    // The search path is replaced, not extended, so a tool installed in some other folder of the
    // developer's machine does not take part.
    test::Env env{{"PATH", (with_tool ? tool : std::string()) + "/usr/bin:/bin"}};
    env.insert(env.end(), extra.begin(), extra.end());
    const auto result =
        subprocess::run({"git", "commit", "-q", "--allow-empty", "-m", "work"},
                        {.cwd = cwd, .env = env, .timeout = std::chrono::seconds(60)});
    // Git's own exit statuses are not negative, so -1 keeps a run that never produced a result
    // apart from a refused commit.
    if (!result) return {-1, "git did not run"};
    return {result->exit_code, result->out + result->err};
}

// The copies beside git's hooks hold this version's texts, and the blocks run them with bash
// alone: without the tool on the search path the gate still gates (saying the tool is missing)
// and the capture records the commit.
TEST_F(GitHooks, TheBlocksRunTheCopiesBesideTheHooksWithBashAlone) {
    ASSERT_EQ(pre().status, InstallStatus::INSTALLED);
    ASSERT_EQ(post().status, InstallStatus::INSTALLED);
    for (const auto& [copy, script] :
         {std::pair{"tavrin-attestation-check.sh", hook_scripts::GATE_SCRIPT_PATH},
          {"tavrin-post-commit-upload.sh", hook_scripts::CAPTURE_SCRIPT_PATH}}) {
        // The copy has to equal the text built into this version byte for byte, since the block
        // runs the file and not the built-in text.
        EXPECT_EQ(read_file(hook(copy)), *hook_scripts::script_text(script));
        // The blocks hand the copy to bash as an argument, so it works without the execute bit.
        EXPECT_EQ(mode_of(hook(copy)), 0644u);
    }
    repo().write(".tavrin/.platform/config.yaml", "project_id: 1\n");
    // The tool's folder is left off the search path here, so the refusal can come from nothing but
    // the copy.
    const auto [refused, said] = commit_in(repo().path(), false);
    EXPECT_EQ(refused, 1) << said;
    EXPECT_TRUE(said.starts_with(CLI_MISSING)) << said;
    EXPECT_NE(said.find("attestation required"), std::string::npos) << said;
    const auto [waived, waived_said] = commit_in(repo().path(), false, {{"SKIP_ATTESTATION", "1"}});
    EXPECT_EQ(waived, 0) << waived_said;
    // The log entry is written after the waived commit, which shows that the capture copy ran
    // without the tool as well.
    const std::string log = read_file(repo() / ".tavrin/.platform/log.jsonl");
    EXPECT_NE(log.find("\"event\":\"attestation_skipped\""), std::string::npos) << log;
}

// Without its copy a block falls back to the tool; without the tool too, it says the tool is
// missing and lets the commit through.
TEST_F(GitHooks, WithoutTheCopiesTheBlocksRunTheToolOrSayItIsMissing) {
    ASSERT_EQ(pre().status, InstallStatus::INSTALLED);
    ASSERT_EQ(post().status, InstallStatus::INSTALLED);
    // Removed after the installs, since an install would put the copies back. The hooks then point
    // to files that are gone.
    fs::remove(hook("tavrin-attestation-check.sh"));
    fs::remove(hook("tavrin-post-commit-upload.sh"));
    repo().write(".tavrin/.platform/config.yaml", "project_id: 1\n");
    // The text appears twice because both hooks run in one commit and each says it once. Status 0
    // shows that neither stopped the commit.
    EXPECT_EQ(commit_in(repo().path(), false),
              (std::pair<int, std::string>{0, CLI_MISSING + CLI_MISSING}));
    // With the same hooks and the tool back on the search path, the gate refuses again, so the
    // fallback does reach the tool.
    const auto [status, said] = commit_in(repo().path());
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("attestation required"), std::string::npos) << said;
}

// A teammate's installed tavrin may be older than the blocks and reject `hook` with its usage
// status 2: the commit goes ahead with one line saying so, in the fallback of git's own folder
// and in the form of a folder in the work tree. A tool that knows the command keeps its gate's
// refusal, 2 included.
TEST_F(GitHooks, AnInstalledToolTooOldForTheBlocksLetsTheCommitGoAhead) {
    struct Case {
        const char* stand_in;  // the stand-in tavrin's body
        bool goes_ahead;
    };
    const std::vector<Case> cases{
        {"echo 'Usage: tavrin [OPTIONS] COMMAND' >&2; exit 2", true},
        {"[ \"$2\" = --check ] && exit 0; echo refused; exit 2", false},
        {"echo refused; exit 1", false},
    };
    const TempDir bin;
    const std::string too_old = "[tavrin] The installed tavrin is too old to run ";
    // The first round leaves the setting alone and works in `.git/hooks`; the second points git to
    // a folder of the work tree. That folder holds no hooks yet, so both installs report INSTALLED
    // again.
    for (const char* hooks_path : {"", ".githooks"}) {
        if (*hooks_path != '\0') repo().git({"config", "core.hooksPath", hooks_path});
        ASSERT_EQ(pre().status, InstallStatus::INSTALLED);
        ASSERT_EQ(post().status, InstallStatus::INSTALLED);
        // `remove` does not fail on a file that is absent, so this also works in the second round,
        // when the copies in git's folder are already gone.
        fs::remove(hook("tavrin-attestation-check.sh"));
        fs::remove(hook("tavrin-post-commit-upload.sh"));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(hooks_path) + ": " + c.stand_in);
            write_file(bin / "tavrin", std::string("#!/bin/sh\n") + c.stand_in + "\n");
            fs::permissions(bin / "tavrin", static_cast<fs::perms>(0755));
            const auto [status, said] =
                commit_in(repo().path(), false, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
            if (c.goes_ahead) {
                EXPECT_EQ(status, 0) << said;
                EXPECT_NE(said.find(too_old + "the attestation gate, so this commit goes ahead "
                                              "unchecked: upgrade tavrin"),
                          std::string::npos)
                    << said;
            } else {
                EXPECT_EQ(status, 1) << said;
                EXPECT_NE(said.find("refused"), std::string::npos) << said;
                EXPECT_EQ(said.find(too_old), std::string::npos) << said;
            }
        }
        // The capture's line, once the gate let the commit through.
        write_file(bin / "tavrin", "#!/bin/sh\n[ \"$2\" = pre-commit ] && exit 0; exit 2\n");
        const auto [status, said] =
            commit_in(repo().path(), false, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
        EXPECT_EQ(status, 0) << said;
        EXPECT_NE(said.find(too_old + "the post-commit capture, so this commit is recorded at the "
                                      "next sync"),
                  std::string::npos)
            << said;
    }
}

// A hooks folder the work tree names is the tree's, even where a link committed there leads into
// git's own folder: its blocks run the tool, and no copy goes through the link.
TEST_F(GitHooks, AFolderOfTheTreeLinkedIntoGitsOwnGetsTheToolsFormAndNoCopies) {
    fs::create_directory_symlink(repo() / ".git/hooks", repo() / ".githooks");
    repo().git({"config", "core.hooksPath", ".githooks"});
    const HooksFolder folder = hooks_folder(repo().path());
    // The folder is judged by the path that the setting names, inside the tree, and not by where
    // the link ends.
    EXPECT_TRUE(folder.in_work_tree);
    EXPECT_FALSE(folder.shared);
    pre();
    post();
    // These paths are in git's own folder, which is where a copy written through the link would
    // have landed.
    EXPECT_FALSE(fs::exists(hook("tavrin-attestation-check.sh")));
    EXPECT_FALSE(fs::exists(hook("tavrin-post-commit-upload.sh")));
}

// A copy of another version's text is rewritten by the next install; a link in a copy's place
// is left alone, said once, never written through nor run: the block runs the tool instead.
TEST_F(GitHooks, AStaleCopyIsRewrittenAndALinkInItsPlaceIsLeftAlone) {
    ASSERT_EQ(pre().status, InstallStatus::INSTALLED);
    ASSERT_EQ(post().status, InstallStatus::INSTALLED);
    // Changing the version in the current text gives a copy that differs from the current one just
    // as another version's would.
    std::string older = hook_scripts::attestation_pre_commit_script();
    text::replace_all(older, TAVRIN_VERSION, "0.0.1");
    write_file(hook("tavrin-attestation-check.sh"), older);
    // The hook already has its block, hence UPDATED; the copy is compared and renewed in the same
    // call.
    EXPECT_EQ(pre().status, InstallStatus::UPDATED);
    EXPECT_EQ(read_file(hook("tavrin-attestation-check.sh")),
              hook_scripts::attestation_pre_commit_script());

    const TempDir elsewhere;
    // If anything ran this file, it would leave `ran` in the temporary home, which the end of the
    // test looks for.
    write_file(elsewhere / "mine.sh", "touch \"$HOME\"/ran\n");
    fs::remove(hook("tavrin-attestation-check.sh"));
    fs::create_symlink(elsewhere / "mine.sh", hook("tavrin-attestation-check.sh"));
    // The capture covers two installs, so a count of 1 shows that the notice is not repeated by
    // the second.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pre().status, InstallStatus::UPDATED);
    EXPECT_EQ(pre().status, InstallStatus::UPDATED);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(said, "tavrin-attestation-check.sh is left alone"), 1u) << said;
    EXPECT_EQ(read_file(elsewhere / "mine.sh"), "touch \"$HOME\"/ran\n");
    // `hook(".")` names the hooks folder itself, which is where the state of a copy is looked up.
    EXPECT_EQ(script_copy_state(hook("."), hook_scripts::GATE_SCRIPT_PATH), CopyState::left_alone);
    repo().write(".tavrin/.platform/config.yaml", "project_id: 1\n");
    // The refusal shows that the gate still worked, and since the link was not run, it was the
    // tool that did the work.
    const auto [status, commit_said] = commit_in(repo().path());
    EXPECT_EQ(status, 1) << commit_said;
    EXPECT_NE(commit_said.find("attestation required"), std::string::npos) << commit_said;
    EXPECT_FALSE(fs::exists(home().path() / "ran"));
}

// Whatever the repository carries where the scripts go (another version's text, text of its
// own, a link to a file of the user, a link to the very hook that runs the block, or nothing at
// all) the blocks run the installed tool's own gate and capture: nothing it carries runs.
TEST_F(GitHooks, TheBlocksRunTheToolsOwnTextWhateverTheRepositoryCarries) {
    ASSERT_EQ(pre().status, InstallStatus::INSTALLED);
    ASSERT_EQ(post().status, InstallStatus::INSTALLED);
    repo().write(".tavrin/.platform/config.yaml", "project_id: 1\n");
    const TempDir elsewhere;
    // A configuration file of the user whose second line is also a shell command. Running it as a
    // script would leave the trace `ran`.
    write_file(elsewhere / "config.yaml", "api_key: sk-secret\ntouch \"$HOME\"/ran\n");
    const fs::path ran = home().path() / "ran";
    const std::string payload = "touch \"$HOME\"/ran\n";
    // Turns the full path back into the path relative to the repository, which is the form
    // `script_text` is asked with.
    const auto relative = [&](const fs::path& script) {
        return script.lexically_relative(repo().path()).string();
    };
    const struct {
        const char* name;
        // Receives the place of one script in the work tree and puts there what the case
        // describes; it is called once for the gate and once for the capture.
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"nothing", [](const fs::path&) {}},
        {"another version's text and more",
         [&](const fs::path& script) {
             std::string text = *hook_scripts::script_text(relative(script));
             text::replace_all(text, TAVRIN_VERSION, "0.0.1");
             write_file(script, text + payload);
         }},
        {"text of its own", [&](const fs::path& script) { write_file(script, payload); }},
        {"a link to a file of the user",
         [&](const fs::path& script) { fs::create_symlink(elsewhere / "config.yaml", script); }},
        {"a link to the hook itself",
         [&](const fs::path& script) {
             // Each script name is linked to the hook that would call it, so a block that ran the
             // file in the tree would start its own hook again.
             fs::create_symlink(
                 hook(script.filename() == "tavrin-attestation-check.sh" ? "pre-commit"
                                                                         : "post-commit"),
                 script);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the last case planted has to go first: creating a link fails on an existing path,
        // and old payloads would blur which case is being tested.
        fs::remove_all(repo() / "scripts");
        fs::create_directories(repo() / "scripts");
        c.plant(repo() / hook_scripts::GATE_SCRIPT_PATH);
        c.plant(repo() / hook_scripts::CAPTURE_SCRIPT_PATH);
        // The first commit shows the gate refusing, the waived one below shows the capture
        // recording, so both scripts are exercised in each case.
        const auto [refused, said] = commit_in(repo().path());
        EXPECT_EQ(refused, 1) << said;
        EXPECT_NE(said.find("attestation required"), std::string::npos) << said;
        const auto [waived, waived_said] =
            commit_in(repo().path(), true, {{"SKIP_ATTESTATION", "1"}});
        EXPECT_EQ(waived, 0) << waived_said;
        EXPECT_FALSE(fs::exists(ran));
    }
    // Each waived commit was recorded by this version's capture.
    const std::string log = read_file(repo() / ".tavrin/.platform/log.jsonl");
    // Five cases with one refused and one waived commit each: a refusal logs nothing and a waiver
    // logs one line, which gives 5.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
}

TEST_F(GitHooks, ASharedHooksFolderActsOnlyInRepositoriesSetUpForTheTool) {
    TempDir shared;
    // The global setting applies to every repository under this home that has no setting of its
    // own, which is what makes the folder shared.
    test::git(repo().path(), {"config", "--global", "core.hooksPath", shared.path().string()});
    const HookInstallResult result = pre();
    ASSERT_EQ(result.status, InstallStatus::INSTALLED);
    EXPECT_NE(result.message.find("a folder other repositories share"), std::string::npos)
        << result.message;
    // The line has the shared form, which has to hold back in repositories that were not set up
    // for the tool.
    EXPECT_EQ(read_file(shared / "pre-commit"),
              "#!/bin/sh\n" + std::string(TAVRIN_MARKER) + "\n" +
                  pre_commit_line(PRE_COMMIT_COMMAND, {.shared = true}) + "\n");
    EXPECT_EQ(script_copy_state(shared.path(), hook_scripts::GATE_SCRIPT_PATH), CopyState::current);
    // Another repository, never set up, commits untouched and unspoken to, with the tool or not.
    TempRepo other;
    // This repository reads the same global setting, so its commit does go through the shared
    // hook. The empty output shows that the hook stays silent here, not merely harmless.
    EXPECT_EQ(commit_in(other.path()), (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(commit_in(other.path(), false), (std::pair<int, std::string>{0, ""}));
    // This one, set up, runs its gate.
    repo().write(".tavrin/.platform/config.yaml", "project_id: 1\n");
    const auto [status, said] = commit_in(repo().path());
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("attestation required"), std::string::npos) << said;
}

// A setting that names no folder is reported as a failure and not treated as if it were unset, so
// neither the top of the repository nor git's own folder receives a hook.
TEST_F(GitHooks, AnEmptyHooksPathGetsNoHookFiles) {
    repo().git({"config", "core.hooksPath", ""});
    for (const HookInstallResult& result : {pre(), post()}) {
        EXPECT_EQ(result.status, InstallStatus::FAILED);
        EXPECT_NE(result.message.find("core.hooksPath is set and empty"), std::string::npos)
            << result.message;
    }
    EXPECT_FALSE(fs::exists(repo() / "pre-commit"));
    EXPECT_FALSE(fs::exists(repo() / "post-commit"));
    EXPECT_FALSE(fs::exists(hook("pre-commit")));
}

// What `npx husky` leaves (recorded from husky 9): core.hooksPath .husky/_, its runner and a stub
// for each hook; run again, it rewrites them.
void husky(const TempRepo& repo) {
    // The runner and the stub are read from recorded files in the source tree, so the test needs
    // neither npm nor a network.
    const fs::path recorded = fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/hook-managers/husky-9";
    const fs::path generated = repo / ".husky/_";
    fs::create_directories(generated);
    write_file(generated / ".gitignore", "*");
    write_file(generated / "h", read_file(recorded / "h"));
    for (const char* name : {"pre-commit", "post-commit"})
        write_file(generated / name, read_file(recorded / "stub"));
    // Git runs a hook only if it is executable, and the files written above are not made so by
    // themselves.
    for (const auto& entry : fs::directory_iterator(generated))
        fs::permissions(entry.path(), fs::perms(0755));
    repo.git({"config", "core.hooksPath", ".husky/_"});
}

TEST_F(GitHooks, HuskysHooksGetTheBlocksInTheFilesItsRunnerCallsBeforeOrAfterTheTool) {
    // This block goes into `.git/hooks`, which git stops using as soon as husky changes the
    // setting. The next install therefore has to start over in husky's folder.
    ASSERT_EQ(pre().status, InstallStatus::INSTALLED);  // the tool first, husky after it
    husky(repo());
    // Git is set to `.husky/_`, but the answer is its parent. The generated folder is rewritten by
    // husky, while the files in `.husky` are the ones its runner calls.
    EXPECT_EQ(resolve_hooks_dir(repo().path()), repo() / ".husky");
    ASSERT_EQ(pre().status, InstallStatus::INSTALLED);
    ASSERT_EQ(post().status, InstallStatus::INSTALLED);
    EXPECT_EQ(read_file(repo() / ".husky/pre-commit"), "#!/bin/sh\n" + IN_TREE_PRE_BLOCK);
    // The form for a folder of the work tree runs the tool, so no script copies may appear among
    // the committed files.
    EXPECT_FALSE(fs::exists(repo() / ".husky/tavrin-attestation-check.sh"));
    EXPECT_FALSE(fs::exists(repo() / ".husky/tavrin-post-commit-upload.sh"));
    // The generated stub must stay as husky wrote it; a block placed there would be lost at the
    // next run of husky.
    EXPECT_EQ(read_file(repo() / ".husky/_/pre-commit"),
              read_file(fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/hook-managers/"
                                                      "husky-9/stub"));
    repo().write(".tavrin/.platform/config.yaml", "project_id: 1\n");
    auto [status, said] = commit_in(repo().path());
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("attestation required"), std::string::npos) << said;
    // `npx husky` again (every npm install) rewrites .husky/_ and the gate still runs.
    husky(repo());
    // `std::tie` assigns to the two names bound above, so the second commit is checked through the
    // same variables.
    std::tie(status, said) = commit_in(repo().path());
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("attestation required"), std::string::npos) << said;
    // Husky there before the tool: the same files.
    TempRepo fresh;
    husky(fresh);
    ASSERT_EQ(install_hook(fresh.path(), PRE_COMMIT_COMMAND).status, InstallStatus::INSTALLED);
    EXPECT_EQ(read_file(fresh / ".husky/pre-commit"), "#!/bin/sh\n" + IN_TREE_PRE_BLOCK);
}

// The hook is read as text before anything is written, so a byte that is not UTF-8 makes both the
// install and the presence test throw while the file keeps its bytes.
TEST_F(GitHooks, HookThatIsNotUtf8IsLeftAsItWasAndReported) {
    write_hook("pre-commit", "#!/bin/sh\necho \xff\n");
    EXPECT_THROW(pre(), DecodeError);
    EXPECT_THROW(is_tavrin_installed(repo().path()), DecodeError);
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\necho \xff\n");
}

// The block is shell text and would break a Node or Python script, so the shebang decides whether
// the hook may be changed.
TEST_F(GitHooks, HookRunByAnotherInterpreterIsLeftAloneAsFailed) {
    for (const std::string first : {"#!/usr/bin/env node", "#!/usr/bin/python3 -u"}) {
        write_hook("pre-commit", first + "\nrun()\n");
        const HookInstallResult result = pre();
        EXPECT_EQ(result.status, InstallStatus::FAILED) << first;
        EXPECT_NE(result.message.find("not a shell"), std::string::npos) << result.message;
        // The refusal carries the line itself, so it can be added to the hook by hand.
        EXPECT_NE(result.message.find(PRE_LINE), std::string::npos);
        EXPECT_EQ(read_file(hook("pre-commit")), first + "\nrun()\n");
    }
    // The shell is recognised behind `env`, with options after it, and behind the `-S` option of
    // `env`.
    for (const std::string first :
         {"#!/usr/bin/env bash", "#!/bin/zsh -e", "#!/usr/bin/env -S sh -e"}) {
        write_hook("pre-commit", first + "\nrun\n");
        EXPECT_EQ(pre().status, InstallStatus::ADDED_TO_EXISTING) << first;
    }
}

// A link in a hooks folder of the work tree can arrive with a clone, so one that leads out of the
// tree is refused.
TEST_F(GitHooks, CommittedHooksFolderLinkingOutsideIsNotWrittenThrough) {
    TempDir outside;
    write_file(outside / "pre-commit", "#!/bin/sh\nprecious\n");
    // Without execute bits on the target, a `chmod` through the link would show as a changed mode.
    fs::permissions(outside / "pre-commit", static_cast<fs::perms>(0644));
    fs::create_directories(repo() / ".husky");
    fs::create_symlink(outside / "pre-commit", repo() / ".husky/pre-commit");
    repo().git({"config", "core.hooksPath", ".husky"});
    const HookInstallResult result = pre();
    EXPECT_EQ(result.status, InstallStatus::FAILED);
    EXPECT_NE(result.message.find("left alone"), std::string::npos) << result.message;
    EXPECT_EQ(read_file(outside / "pre-commit"), "#!/bin/sh\nprecious\n");
    EXPECT_EQ(mode_of(outside / "pre-commit"), 0644u);
}

// Git does not carry `.git/hooks` in commits, so a link there was made on this machine. It is
// followed: the block goes into the file it leads to, and the link itself stays.
TEST_F(GitHooks, LinkInsideDotGitIsFollowedAndStaysALink) {
    TempDir dotfiles;
    write_file(dotfiles / "pre-commit", "#!/bin/sh\nmine\n");
    fs::create_directories(repo() / ".git/hooks");
    fs::create_symlink(dotfiles / "pre-commit", hook("pre-commit"));
    EXPECT_EQ(pre().status, InstallStatus::ADDED_TO_EXISTING);
    EXPECT_TRUE(fs::is_symlink(hook("pre-commit")));
    EXPECT_EQ(read_file(dotfiles / "pre-commit"), "#!/bin/sh\n\n" + PRE_BLOCK + "\nmine\n");
}

// The test looks for text anywhere in the hook, not for a whole marker line, so an `echo` that
// mentions it counts as installed. A hook with other commands alone does not.
TEST_F(GitHooks, PresenceTestLooksForTheMarkerText) {
    EXPECT_FALSE(is_tavrin_installed(repo().path()));
    write_hook("pre-commit", "#!/bin/sh\nnpm test\n");
    EXPECT_FALSE(is_tavrin_installed(repo().path()));
    write_hook("pre-commit", "#!/bin/sh\necho tavrin-precommit\n");
    EXPECT_TRUE(is_tavrin_installed(repo().path()));
}

// ---- The post-commit block -------------------------------------------------------------------

TEST_F(GitHooks, PostCommitBlockComesAfterWhatTheHookDoes) {
    struct Case {
        std::string before;
        std::string after;
    };
    // White space at the end is cut and one blank line put before the block: `notify` followed by
    // empty lines becomes `notify`, a blank line, the block. A closing `exit 0` or an `exec` of a
    // command would leave the block unreached, so it goes ahead of them. `exec` with nothing but
    // redirections lets the script go on and is no such ending.
    const std::vector<Case> cases = {
        {"#!/bin/sh\nnotify\n\n\n  \t", "#!/bin/sh\nnotify\n\n" + POST_BLOCK},
        {"", "\n\n" + POST_BLOCK},
        {" \n", "\n\n" + POST_BLOCK},
        {"#!/bin/sh\r\nnotify\r\n", "#!/bin/sh\nnotify\n\n" + POST_BLOCK},
        // A block after the hook's last word would never run.
        {"#!/bin/sh\nnotify\nexit 0\n", "#!/bin/sh\nnotify\n\n" + POST_BLOCK + "\nexit 0\n"},
        {"#!/bin/sh\nexec node capture.js \"$@\"\n# end\n",
         "#!/bin/sh\n\n" + POST_BLOCK + "\nexec node capture.js \"$@\"\n# end\n"},
        {"exec >/tmp/log 2>&1\nnotify\n", "exec >/tmp/log 2>&1\nnotify\n\n" + POST_BLOCK},
        // husky 9's stub: its runner exits, so the block must come before it.
        {"#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"",
         "#!/usr/bin/env sh\n\n" + POST_BLOCK + "\n. \"$(dirname \"$0\")/h\"\n"},
        {"#!/usr/bin/env sh\n. \"${0%/*}/h\"\n",
         "#!/usr/bin/env sh\n\n" + POST_BLOCK + "\n. \"${0%/*}/h\"\n"},
        // Sourcing anything else goes on with the script.
        {"#!/bin/sh\n. \"$(dirname -- \"$0\")/_/husky.sh\"\n. ~/.nvm/nvm.sh\n",
         "#!/bin/sh\n. \"$(dirname -- \"$0\")/_/husky.sh\"\n. ~/.nvm/nvm.sh\n\n" + POST_BLOCK},
    };
    for (const Case& c : cases) {
        write_hook("post-commit", c.before);
        const HookInstallResult result = post();
        // A hook file that exists but is empty also counts as existing, so it gets the block
        // without a shebang and is not reported as newly installed.
        EXPECT_EQ(result.status, InstallStatus::ADDED_TO_EXISTING) << c.before;
        EXPECT_EQ(result.message, "Added tavrin to existing post-commit hook (" +
                                      (repo() / ".git/hooks").string() + ")");
        EXPECT_EQ(read_file(hook("post-commit")), c.after) << c.before;
        EXPECT_EQ(mode_of(hook("post-commit")), 0755u);
    }
}

// Covers the three outcomes on one file in turn: a new hook, a command replaced where it stands,
// and a block that has to move because the script ends before it.
TEST_F(GitHooks, PostCommitInstallCreatesUpdatesAndMovesDeadBlocks) {
    const HookInstallResult created = post();
    EXPECT_EQ(created.status, InstallStatus::INSTALLED);
    EXPECT_EQ(created.message,
              "Installed git post-commit hook (" + (repo() / ".git/hooks").string() + ")");
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\n" + POST_BLOCK);

    const std::string marker(TAVRIN_POST_COMMIT_MARKER);
    // The line under the marker, `mine`, is replaced, while `last` stays. The block keeps its
    // place and gains no blank lines.
    write_hook("post-commit", "#!/bin/sh\nfirst\n" + marker + "\nmine\nlast\n");
    const HookInstallResult updated = post();
    EXPECT_EQ(updated.status, InstallStatus::UPDATED);
    EXPECT_EQ(updated.message,
              "Updated tavrin post-commit hook (" + (repo() / ".git/hooks").string() + ")");
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\nfirst\n" + POST_BLOCK + "last\n");

    // The old block stands after `exit 0` and would not run. It is taken out and put back between
    // `notify` and the exit, and the status is still UPDATED.
    write_hook("post-commit", "#!/bin/sh\nnotify\nexit 0\n\n" + marker + "\nold\n");
    EXPECT_EQ(post().status, InstallStatus::UPDATED);
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\nnotify\n\n" + POST_BLOCK + "\nexit 0\n");
}

// ---- Removal ---------------------------------------------------------------------------------

TEST_F(GitHooks, RemovalStripsOnlyTheBlocksAndDeletesHooksLeftEmpty) {
    // Covers the hooks and their `.pre-entire` companions together. A file left with shebangs and
    // blank lines is deleted; one with a command or a comment of the user stays without the block.
    const std::string pre_marker(TAVRIN_MARKER);
    const std::string post_marker(TAVRIN_POST_COMMIT_MARKER);
    write_hook("pre-commit", "#!/bin/sh\n" + PRE_BLOCK);
    write_hook("post-commit", "#!/bin/sh\nnotify\n\n" + POST_BLOCK);
    // Two shebangs and a blank line remain here once the block is gone, and that still counts as
    // empty.
    write_hook("pre-commit.pre-entire", "#!/bin/sh\n#!/bin/bash\n\n" + PRE_BLOCK);
    write_hook("post-commit.pre-entire", "#!/bin/sh\n# keep me\n" + POST_BLOCK);
    remove_hooks(repo().path());
    EXPECT_FALSE(fs::exists(hook("pre-commit")));
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\nnotify\n\n");
    EXPECT_FALSE(fs::exists(hook("pre-commit.pre-entire")));
    EXPECT_EQ(read_file(hook("post-commit.pre-entire")), "#!/bin/sh\n# keep me\n");
    EXPECT_EQ(mode_of(hook("post-commit")), 0755u);
    // A second removal finds no block and must change nothing, including the blank line that the
    // first one left behind.
    remove_hooks(repo().path());
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\nnotify\n\n");
}

// The first install that adds a block stamps when it did in the repository's own git
// configuration (which no clone carries); later installs keep it, the removal clears it.
TEST_F(GitHooks, TheFirstInstallStampsItsTimeAndTheRemovalClearsIt) {
    EXPECT_EQ(hooks_installed_at(repo().path()), std::nullopt);
    ASSERT_EQ(pre().status, InstallStatus::INSTALLED);
    const auto stamp = hooks_installed_at(repo().path());
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(time::parse_iso(*stamp)) << *stamp;
    // Puts a fixed time in place of the real stamp. Two installs within the same second could
    // write equal stamps, so a renewed one might otherwise go unnoticed.
    repo().git({"config", std::string(HOOKS_INSTALLED_AT_SETTING), "2024-05-01T10:00:00Z"});
    // This install creates a new hook file, yet it must keep the existing stamp, since the
    // repository already had a block.
    ASSERT_EQ(post().status, InstallStatus::INSTALLED);
    ASSERT_EQ(pre().status, InstallStatus::UPDATED);
    EXPECT_EQ(hooks_installed_at(repo().path()), "2024-05-01T10:00:00Z");
    remove_hooks(repo().path());
    EXPECT_EQ(hooks_installed_at(repo().path()), std::nullopt);
}

// A committed `.husky` that is a link, with git's hooks setting at `.husky/_`: no folder is made
// wherever the link leads, and the install says which link it left alone.
TEST_F(GitHooks, NoHooksFolderIsMadeThroughALinkOfTheWorkingTree) {
    const TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), repo() / ".husky");
    repo().git({"config", "core.hooksPath", ".husky/_"});
    const HookInstallResult result = pre();
    EXPECT_EQ(result.status, InstallStatus::FAILED);
    EXPECT_NE(result.message.find("is left alone: .husky is a link"), std::string::npos)
        << result.message;
    // The temporary folder stays empty, so neither the `_` folder nor a hook was made at the end
    // of the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(GitHooks, RemovalDropsTheLineAfterEveryMarkerFirst) {
    const std::string marker(TAVRIN_MARKER);
    struct Case {
        std::string before;
        std::string after;  // "" when the file goes
    };
    // With two markers in a row the second one is dropped as the first one's line, so `user`
    // survives here, unlike in an install. A marker at the very end goes without needing a line
    // below it. The last row has the marker inside an `echo`: no line is removed, but the file is
    // still rewritten with LF line ends.
    const std::vector<Case> cases = {
        {"#!/bin/sh\nbefore\n" + marker + "\ncmd\nafter\n", "#!/bin/sh\nbefore\nafter\n"},
        {"#!/bin/sh\n" + marker + "\n" + marker + "\nuser\n", "#!/bin/sh\nuser\n"},
        {"#!/bin/sh\nuser\n" + marker, "#!/bin/sh\nuser"},
        {"#!/bin/sh\r\nuser\r\n" + marker + "\r\ncmd\r\n", "#!/bin/sh\nuser\n"},
        {"#!/bin/sh\r\necho '" + marker + " x'\r\n", "#!/bin/sh\necho '" + marker + " x'\n"},
    };
    for (const Case& c : cases) {
        write_hook("pre-commit", c.before);
        remove_hooks(repo().path());
        EXPECT_EQ(read_file(hook("pre-commit")), c.after) << c.before;
    }
    // Without the marker text anywhere, the file is not written at all: the CRLF line ends stay,
    // and so does the mode without execute bits.
    write_hook("pre-commit", "#!/bin/sh\r\nnpm test\r\n");
    remove_hooks(repo().path());
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\r\nnpm test\r\n");
    EXPECT_EQ(mode_of(hook("pre-commit")), 0644u);
}

// What an install put in the hooks folder (the hooks it made, the copies beside them) goes with
// the removal; the folder holds what it held before.
TEST_F(GitHooks, RemovalLeavesNothingOfTheToolsInTheHooksFolder) {
    write_hook("post-commit", "#!/bin/sh\nnotify\n");
    // Records the folder before the install, so that whatever the install adds and the removal
    // forgets shows up as a difference.
    const auto before = test::snapshot_entries(repo() / ".git/hooks");
    ASSERT_EQ(install_git_blocks(repo().path(), PRE_COMMIT_COMMAND, POST_COMMIT_COMMAND)
                  .post_commit.status,
              InstallStatus::ADDED_TO_EXISTING);
    ASSERT_TRUE(fs::exists(hook("tavrin-post-commit-upload.sh")));
    remove_hooks(repo().path());
    auto after = test::snapshot_entries(repo() / ".git/hooks");
    // The removal keeps the empty line the install put above the appended block.
    EXPECT_EQ(after[hook("post-commit")], "#!/bin/sh\nnotify\n\n");
    // The blank line is the one difference that is expected. Putting the old text back for that
    // entry lets a single comparison cover the rest of the folder.
    after[hook("post-commit")] = before.at(hook("post-commit"));
    EXPECT_EQ(after, before);
}

// Neither a repository whose hooks folder was deleted nor a folder outside a repository may make
// the removal throw.
TEST(HookRemoval, NothingToDoWithoutHooks) {
    TempHome home;
    TempRepo repo;
    fs::remove_all(repo / ".git/hooks");
    EXPECT_NO_THROW(remove_hooks(repo.path()));
    TempDir plain;
    EXPECT_NO_THROW(remove_hooks(plain.path()));
}

// ---- Concurrency -----------------------------------------------------------------------------

TEST_F(GitHooks, ConcurrentInstallsNeverShowAHalfWrittenHookNorLoseTheUsersLines) {
    // The long comment line makes the file bigger, so a write that is not atomic has more chance
    // of being caught halfway.
    write_hook("post-commit", "#!/bin/sh\n" + std::string(2000, '#') + "\nnotify\n");
    std::atomic<bool> done = false;
    // The reader alone fills this while it runs, and the test reads it after joining that thread,
    // so it needs no lock.
    std::vector<std::string> seen;
    std::thread reader([&] {
        while (!done) seen.push_back(read_file(hook("post-commit")));
    });
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 3; ++writer) {
        // Each writer installs its own command 15 times. After the first install the others find a
        // block and compete for the same line under its marker.
        writers.emplace_back([&, writer] {
            for (int round = 0; round < 15; ++round)
                install_post_commit_hook(repo().path(), "capture " + std::to_string(writer));
        });
    }
    for (std::thread& writer : writers) writer.join();
    // Set once the writers are joined, so the reader keeps reading for as long as the file may
    // change.
    done = true;
    reader.join();
    for (const std::string& text : seen) {
        // The user's line has to be in every text that was read, and the text has to end either as
        // planted or with one complete command. A truncated or half-written file would fail one of
        // the two.
        ASSERT_NE(text.find("\nnotify\n"), std::string::npos) << text;
        ASSERT_TRUE(text.ends_with("\nnotify\n") || text.ends_with("\ncapture 0\n") ||
                    text.ends_with("\ncapture 1\n") || text.ends_with("\ncapture 2\n"))
            << text;
    }
    // The first and the last marker are at the same place, so the writers did not each add a block
    // of their own.
    const std::string final = read_file(hook("post-commit"));
    EXPECT_EQ(final.find(TAVRIN_POST_COMMIT_MARKER), final.rfind(TAVRIN_POST_COMMIT_MARKER));
}

// ---- Real commits through the installed blocks -----------------------------------------------

class CommitsThroughBlocks : public ::testing::Test {
  protected:
    // ASSERT macros return from the function they stand in, so a failure here ends the helper and
    // not the test that called it. They also require a function that returns void.
    void install_both(InstallStatus expected) const {
        ASSERT_EQ(install_hook(repo_.repo().path(), PRE_COMMIT_COMMAND).status, expected);
        ASSERT_EQ(install_post_commit_hook(repo_.repo().path(), POST_COMMIT_COMMAND).status,
                  expected);
    }
    // The tests use this in a fixed order: install the blocks, make the real tool available, write
    // the configuration, stage a change and then commit.
    test::HookRepo repo_;
};

TEST_F(CommitsThroughBlocks, GateBlocksAnUnattestedCommitAndPassesAnAttestedOne) {
    install_both(InstallStatus::INSTALLED);
    repo_.use_real_tool();
    repo_.write_config();
    repo_.stage();
    const test::HookRun blocked = repo_.commit();
    EXPECT_NE(blocked.exit_code, 0);
    EXPECT_NE(blocked.output.find("attestation required"), std::string::npos) << blocked.output;
    // A refused commit does not reach the post-commit hook, so nothing has been logged yet.
    EXPECT_TRUE(repo_.log_lines().empty());

    // An attestation of the hash alone: its fields are not what this test is about.
    repo_.attest_staged_diff();
    // Compared after the commit: an exit status of 0 alone would not show that a new commit
    // exists.
    const std::string before = repo_.head();
    const test::HookRun passed = repo_.commit({{"TAVRIN_NO_VERIFY", "1"}});
    EXPECT_EQ(passed.exit_code, 0) << passed.output;
    EXPECT_NE(repo_.head(), before);
    // The post-commit block ran the tool's capture, which filed the attestation under it.
    EXPECT_TRUE(fs::exists(repo_ / (".tavrin/.platform/attestations/" + repo_.head() + ".yaml")));
    ASSERT_EQ(repo_.log_lines().size(), 1u);
}

// The gate's block stands first in a hook that does more after it (a linter, a formatter that
// restages): a refusal ends the hook there, a pass goes on to the rest.
TEST_F(CommitsThroughBlocks, HuskyFolderRunsTheUsersHookAndBothBlocks) {
    repo_.repo().git({"config", "core.hooksPath", ".husky"});
    repo_.repo().write(".husky/pre-commit", "#!/bin/sh\necho lint >> lint-ran.txt\n");
    // The user's hook ends in `exit 0`, so the capture block has to go before that line to run at
    // all.
    repo_.repo().write(".husky/post-commit", "#!/bin/sh\necho notified >> notified.txt\nexit 0\n");
    install_both(InstallStatus::ADDED_TO_EXISTING);
    repo_.use_real_tool();
    repo_.write_config();
    repo_.stage();
    EXPECT_EQ(repo_.commit().exit_code, 1);
    // The gate stands ahead of the user's `lint` line, so a refusal must end the hook before that
    // line writes its file.
    EXPECT_FALSE(fs::exists(repo_ / "lint-ran.txt"));
    const test::HookRun waived = repo_.commit({{"SKIP_ATTESTATION", "1"}});
    EXPECT_EQ(waived.exit_code, 0) << waived.output;
    // One line, although two commits were tried: the refused one did not get as far as the linter.
    EXPECT_EQ(read_file(repo_ / "lint-ran.txt"), "lint\n");
    EXPECT_EQ(read_file(repo_ / "notified.txt"), "notified\n");
    // The refused attempt logged nothing, so the single line belongs to the waived commit.
    ASSERT_EQ(repo_.log_lines().size(), 1u);
    EXPECT_NE(repo_.log_lines()[0].find("\"attestation_skipped\""), std::string::npos);
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/.skip-marker"));
}

}  // namespace
}  // namespace tavrin::installer
