/*
 * Checks how text that runs the `entire` command is recognised and taken out of git hooks and
 * agent configurations while the text around it stays. The line and condition tests are plain
 * tables of input and expected answer. The fixture tests plant hook and JSON files in a temporary
 * repository, call one strip function, then compare the bytes and, in places, the mode or write
 * time. The last test runs the whole cleanup, which takes in hooks, configuration and the
 * executable under the temporary home. Files have to be planted before the call, since the
 * functions work on what is on disk at that moment.
 */
#include "tavrin/hooks/installer_entire.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hooks/hook_repo.hpp"
#include "support/temp.hpp"
#include "tavrin/hooks/installer_git.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::installer {
namespace {

using test::read_file;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// The word has to stand alone in lower case. A slash, a quote or a space may come before it, but a
// hyphen, an underscore or a longer word spoils the match: `/usr/local/bin/entire sync` counts,
// `run_entire_suite` and `post-commit.pre-entire` do not. Lower-case mentions in shell comments
// count too, so `# entire hooks were here` goes along with the commands.
TEST(EntireLines, RecognisedByWhatTheLineRuns) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\"$HOME/.tavrin/bin/entire\" hooks git post-commit", true},
        {"~/.tavrin/bin/entire status", true},
        {"entire hooks git commit-msg \"$1\" || exit 1", true},
        {"  # entire hooks were here", true},
        {"npx entire enable --agent claude", true},
        {"entire", true},
        {"'entire' run", true},
        {"/usr/local/bin/entire sync", true},
        {"\"/opt/entire\" sync", true},
        {"# Entire used to live here", false},
        {"echo entirely fine", false},
        {"$ENTIRE_BIN run", false},
        {"sh .git/hooks/post-commit.pre-entire", false},
        {"run_entire_suite", false},
        {"", false},
    };
    // The rows share one assertion, so the line is streamed into the failure to tell which row
    // broke.
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(detail::line_invokes_entire(line), expected) << line;
}

// A true answer lets the strip drop the block down to its `fi`, so the condition must run the
// command or look for it with `command -v`, `which` or `-x`. Comparing a variable with the word
// "entire" is the user's own logic and must not match.
TEST(EntireLines, IfBlockBelongsToEntireOnlyWhenItsConditionRunsIt) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"if command -v entire >/dev/null 2>&1; then", true},
        {"  if ! which entire >/dev/null; then", true},
        {"if [ -x \"$HOME/.tavrin/bin/entire\" ]; then", true},
        {"if test -x /usr/local/bin/entire; then", true},
        {"if entire status >/dev/null; then", true},
        {"if [ \"$mode\" = \"entire\" ]; then", false},
        {"if command -v entirely; then", false},
        {"if [ -n \"$CI\" ]; then", false},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(detail::condition_invokes_entire(line), expected) << line;
}

// Joins GoogleTest's fixture with the helpers of HooksRepo, such as `repo()` and `write_hook()`.
// GoogleTest constructs a new fixture object for each test, so a test has to plant the hooks it
// needs itself.
class EntireGitHooks : public ::testing::Test, public test::HooksRepo {};

// A hook left with nothing but its shebang and comments about Entire is deleted. In other hooks
// the user's lines stay in order, and a block guarded by a check for Entire goes whole, including
// lines in it that do not mention Entire.
TEST_F(EntireGitHooks, StripsOnlyWhatRunsEntire) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;  // "" when the hook goes
    };
    // The tool's own block stands next to an Entire line in the post-commit case and has to come
    // through byte for byte.
    const std::string block =
        "# tavrin-post-commit-hook\nbash scripts/tavrin-post-commit-upload.sh\n";
    // In the pre-push case `echo also-dropped` goes because the condition above it belongs to
    // Entire. In the prepare-commit-msg case the condition is the user's, so the `if` stays and
    // just the command inside is taken out.
    const std::vector<Case> cases = {
        {"commit-msg",
         "#!/bin/sh\n# Entire CLI hooks\nentire hooks git commit-msg \"$1\" || exit 1\n", ""},
        {"post-commit",
         "#!/bin/sh\n" + block + "entire hooks git post-commit 2>/dev/null || true\n",
         "#!/bin/sh\n" + block},
        {"pre-push",
         "#!/bin/sh\nbefore\nif command -v entire >/dev/null 2>&1; then\n  entire hooks git "
         "pre-push\n  echo also-dropped\nfi\nafter\n",
         "#!/bin/sh\nbefore\nafter\n"},
        // The block ends at its own fi, not at the first one inside it.
        {"post-rewrite",
         "#!/bin/sh\nif command -v entire >/dev/null 2>&1; then\n  if [ -n \"$1\" ]; then\n    "
         "entire hooks git post-rewrite \"$1\"\n  fi\nfi\nnotify\n",
         "#!/bin/sh\nnotify\n"},
        // A body left without commands keeps the hook valid shell.
        {"prepare-commit-msg",
         "#!/bin/sh\nif [ -z \"$2\" ]; then\n  entire hooks git prepare-commit-msg \"$1\"\nelse\n  "
         "template \"$1\"\nfi\n",
         "#!/bin/sh\nif [ -z \"$2\" ]; then\n  :\nelse\n  template \"$1\"\nfi\n"},
        // Without its fi the start line is the user's; Entire's own lines still go.
        {"pre-commit",
         "#!/bin/sh\nif command -v entire >/dev/null 2>&1; then\nentire hooks git "
         "pre-commit\nlint\n",
         "#!/bin/sh\nif command -v entire >/dev/null 2>&1; then\nlint\n"},
    };
    // The cases use different hook names, so they can lie side by side and one sweep handles them
    // together.
    for (const Case& c : cases) write_hook(c.name, c.before);
    strip_entire_git_hooks(repo().path());
    for (const Case& c : cases) {
        // An empty expectation means that the file is gone, not that it is empty, so there is no
        // text or mode left to compare.
        if (c.after.empty()) {
            EXPECT_FALSE(fs::exists(hook(c.name))) << c.name;
            continue;
        }
        EXPECT_EQ(read_file(hook(c.name)), c.after) << c.name;
        // Zero-initialised, so a failed `stat` leaves mode 0 and fails the comparison below
        // instead of comparing garbage.
        struct stat info {};
        ::stat(hook(c.name).c_str(), &info);
        // The mask drops the file type bits and keeps the permissions. Git skips a hook that lacks
        // the execute bit, so a rewritten hook has to end up executable.
        EXPECT_EQ(info.st_mode & 07777, 0755u) << c.name;
    }
}

// The hooks stay for different reasons: pre-push has the word in capitals alone, post-merge and
// the `.pre-entire` file are not among the names swept, and commit-msg is not valid text. The
// post-commit hook is the counterpart that does change, which shows that the sweep ran.
TEST_F(EntireGitHooks, LeavesEverythingElseUntouched) {
    const std::string capitals = "#!/bin/sh\n# ENTIRE was removed\nrun\n";
    write_hook("pre-push", capitals);
    // Equal bytes alone would not show a needless rewrite, so the write time is kept for
    // comparison as well.
    const auto written = fs::last_write_time(hook("pre-push"));
    write_hook("post-merge", "#!/bin/sh\nentire hooks git post-merge\n");
    write_hook("post-commit.pre-entire", "#!/bin/sh\nentire hooks git post-commit\n");
    // The byte 0xff cannot occur in UTF-8, so this hook does not decode and keeps even its Entire
    // line.
    write_hook("commit-msg", "#!/bin/sh\necho \xff\nentire hooks git commit-msg\n");
    write_hook("post-commit", "#!/bin/sh\nentire hooks git post-commit\nnotify\n");
    strip_entire_git_hooks(repo().path());
    EXPECT_EQ(read_file(hook("pre-push")), capitals);
    EXPECT_EQ(fs::last_write_time(hook("pre-push")), written);
    EXPECT_EQ(read_file(hook("post-merge")), "#!/bin/sh\nentire hooks git post-merge\n");
    EXPECT_EQ(read_file(hook("post-commit.pre-entire")),
              "#!/bin/sh\nentire hooks git post-commit\n");
    EXPECT_EQ(read_file(hook("commit-msg")), "#!/bin/sh\necho \xff\nentire hooks git commit-msg\n");
    // A hook that cannot be read as text does not stop the sweep of the others.
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\nnotify\n");
}

// Once core.hooksPath is set, git runs hooks from that folder and no longer from `.git/hooks`. The
// sweep follows the setting and leaves the default folder's hook as it was.
TEST_F(EntireGitHooks, SweepsTheHooksPathDirectoryOnly) {
    repo().git({"config", "core.hooksPath", ".husky"});
    write_file(repo() / ".husky/commit-msg", "#!/bin/sh\nlint\nentire hooks git commit-msg\n");
    write_hook("commit-msg", "#!/bin/sh\nentire hooks git commit-msg\n");
    strip_entire_git_hooks(repo().path());
    EXPECT_EQ(read_file(repo() / ".husky/commit-msg"), "#!/bin/sh\nlint\n");
    EXPECT_EQ(read_file(hook("commit-msg")), "#!/bin/sh\nentire hooks git commit-msg\n");
}

// The emptiness check would catch a hooks folder or lock file created on the way to finding that
// there is no repository.
TEST(EntireGitHookSweep, OutsideARepositoryDoesNothing) {
    TempHome home;
    TempDir plain;
    EXPECT_NO_THROW(strip_entire_git_hooks(plain.path()));
    EXPECT_TRUE(fs::is_empty(plain.path()));
}

// ---- Agent configurations and the managed executable -----------------------------------------

std::string compact_file(const fs::path& path) {
    // Parsing and dumping again takes the layout out of the comparison, so a test can expect a
    // one-line literal, key order included. With `ensure_ascii` off, `ü` stays a plain character
    // as in the literals.
    return json::dump(json::parse(read_file(path)),
                      {.layout = json::Layout::compact, .ensure_ascii = false});
}

// A row goes when its command starts with `entire hooks ` and something follows. Bare `entire
// hooks`, a leading space or a path before the name keeps the row. A group whose last row went is
// dropped, then an event whose last group went, as with Stop. PreCompact and Notification were
// empty beforehand and stay.
TEST_F(EntireGitHooks, ConfigurationEntriesOfEntireGoAndNothingElse) {
    const fs::path claude = repo() / ".claude/settings.json";
    write_file(
        claude,
        R"({"model":"opus","hooks":{"SessionStart":[{"matcher":"startup","hooks":[{"type":"command","command":"entire hooks claude-code session-start"},{"type":"command","command":"mine ü"}]}],"Stop":[{"matcher":"","hooks":[{"type":"command","command":"entire hooks claude-code stop"}]}],"UserPromptSubmit":[{"matcher":"","hooks":[{"type":"command","command":"entire hooks"},{"type":"command","command":" entire hooks x"},{"type":"command","command":"/usr/bin/entire hooks x"},{"type":"command","command":"tavrin sync --session-start"}]}],"PreCompact":[],"Notification":[{"matcher":"","hooks":[]}]}})");
    // Cursor's rows carry the command directly, without the inner `hooks` list of the Claude file,
    // so this covers the second shape.
    const fs::path cursor = repo() / ".cursor/hooks.json";
    write_file(
        cursor,
        R"({"version":1,"hooks":{"sessionStart":[{"command":"entire hooks cursor session-start"},{"command":"tavrin sync --session-start","tavrinPhase":"session_start"}]}})");
    strip_entire_hooks(repo().path());
    EXPECT_EQ(
        compact_file(claude),
        R"({"model":"opus","hooks":{"SessionStart":[{"matcher":"startup","hooks":[{"type":"command","command":"mine ü"}]}],"UserPromptSubmit":[{"matcher":"","hooks":[{"type":"command","command":"entire hooks"},{"type":"command","command":" entire hooks x"},{"type":"command","command":"/usr/bin/entire hooks x"},{"type":"command","command":"tavrin sync --session-start"}]}],"PreCompact":[],"Notification":[{"matcher":"","hooks":[]}]}})");
    // A rewritten file is indented, with the closing brace on its own line and a final newline.
    EXPECT_TRUE(read_file(claude).ends_with("\n}\n"));
    EXPECT_NE(read_file(claude).find("mine ü"), std::string::npos);
    EXPECT_EQ(
        compact_file(cursor),
        R"({"version":1,"hooks":{"sessionStart":[{"command":"tavrin sync --session-start","tavrinPhase":"session_start"}]}})");

    // With no matching row left, a second strip must not write the file at all, which the time
    // shows even where the bytes agree.
    const auto written = fs::last_write_time(claude);
    const std::string before = read_file(claude);
    strip_entire_hooks(repo().path());
    EXPECT_EQ(read_file(claude), before);
    EXPECT_EQ(fs::last_write_time(claude), written);
}

// A configuration linked out of the work tree is never read or written through and is only
// named; one linked inside the tree is stripped where the link leads; a file that does not
// parse is passed over silently.
TEST_F(EntireGitHooks, ConfigurationStripLeavesLinksOutAloneAndPassesOverUnusableFilesSilently) {
    // A single matching row: whether it survives tells if the strip reached the file that holds
    // it.
    const std::string entire_row = R"({"hooks":{"stop":[{"command":"entire hooks cursor stop"}]}})";
    TempDir dotfiles;
    write_file(dotfiles / "hooks.json", entire_row);
    write_file(repo() / "shared/hooks.json", entire_row);
    write_file(repo() / ".claude/settings.json", "{ not json");
    fs::create_directories(repo() / ".cursor");
    // A relative link target is resolved from the folder of the link, so from `.cursor` this leads
    // to `shared/hooks.json` in the same work tree.
    fs::create_symlink("../shared/hooks.json", repo() / ".cursor/hooks.json");
    strip_entire_hooks(repo().path());
    // Renaming a new file over the link's own path would have turned it into a regular file. It is
    // still a link, so the write went to the file it leads to.
    EXPECT_TRUE(fs::is_symlink(repo() / ".cursor/hooks.json"));
    EXPECT_EQ(read_file(repo() / "shared/hooks.json").find("entire"), std::string::npos);
    for (const fs::path& target : {dotfiles / "hooks.json"}) {
        // `create_symlink` fails on an existing path, so the link into the tree has to go before
        // the one leading out takes its place.
        fs::remove(repo() / ".cursor/hooks.json");
        fs::create_symlink(target, repo() / ".cursor/hooks.json");
        // The capture spans this one call. The malformed Claude settings are still there, so
        // comparing the whole output also shows that nothing is said about them.
        testing::internal::CaptureStderr();
        strip_entire_hooks(repo().path());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  (repo() / ".cursor/hooks.json").string() +
                      " is left alone: .cursor/hooks.json is a link to " + target.string() + "\n");
        EXPECT_TRUE(fs::is_symlink(repo() / ".cursor/hooks.json"));
        EXPECT_EQ(read_file(target), entire_row);
    }
    EXPECT_EQ(read_file(repo() / ".claude/settings.json"), "{ not json");
    EXPECT_FALSE(fs::exists(repo() / ".claude/settings.json.lock") &&
                 !fs::exists(repo() / ".claude/settings.json"));
}

// Hook, configuration and executable are handled by one call, and the neighbour in the same `bin`
// folder has to survive it.
TEST_F(EntireGitHooks, CleanupRemovesTheExecutableLastAndOnlyItsEntry) {
    const fs::path bin = home().path() / ".tavrin/bin";
    write_file(bin / "entire", "#!/bin/sh\n");
    write_file(bin / "other", "keep\n");
    write_hook("commit-msg", "#!/bin/sh\nentire hooks git commit-msg \"$1\" || exit 1\n");
    write_file(
        repo() / ".claude/settings.json",
        R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"entire hooks x"}]}]}})");
    cleanup_entire(repo().path());
    EXPECT_FALSE(fs::exists(bin / "entire"));
    EXPECT_TRUE(fs::exists(bin / "other"));
    EXPECT_FALSE(fs::exists(hook("commit-msg")));
    // The Stop event goes with its last row, but the `hooks` object itself stays, empty.
    EXPECT_EQ(compact_file(repo() / ".claude/settings.json"), R"({"hooks":{}})");

    // The link's target does not exist. Cleanup has to remove such a dangling link too.
    TempDir elsewhere;
    fs::create_symlink(elsewhere / "gone", bin / "entire");
    cleanup_entire(repo().path());
    // `exists` on the path alone follows the link and would report false even with the link in
    // place, so the status of the link itself is asked for.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "entire")));
    // A directory of that name is not the executable and has to be left standing.
    fs::create_directories(bin / "entire");
    cleanup_entire(repo().path());
    EXPECT_TRUE(fs::is_directory(bin / "entire"));

    TempDir plain;
    EXPECT_NO_THROW(cleanup_entire(plain.path()));
    EXPECT_TRUE(fs::is_empty(plain.path()));
}

}  // namespace
}  // namespace tavrin::installer
