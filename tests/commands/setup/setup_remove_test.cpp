// `setup remove` in real repositories with a temporary HOME: what setup put in goes, what the
// user wrote stays, and nothing goes before somebody has said yes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::setup_cmd {
namespace {

namespace fs = std::filesystem;
using test::CliResult;
using test::read_file;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::TerminalSession;
using test::write_file;

// Both user hooks hold no blank line, so a cleaned hook run through non_blank_lines can be
// compared with the constant itself. Each one appends a word to `ran` in the HOME, which later
// shows which hooks ran and in what order.
const std::string USER_PRE_COMMIT = "#!/bin/sh\necho pre >> \"$HOME/ran\"\n";
const std::string USER_POST_COMMIT = "#!/bin/sh\n# the user's own\necho post >> \"$HOME/ran\"\n";
const std::string CLOSING =
    "\n  tavrin removed from this repo. The CLI package itself is still installed —\n"
    "  uninstall it separately (`xargs rm < build/release/install_manifest.txt` in the tavrin "
    "checkout) if desired.\n\n";

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so two listings of the same folder compare equal
    // only once sorted.
    std::ranges::sort(names);
    return names;
}

// The hook's lines without the blank ones, which the block's removal may leave around it.
std::string non_blank_lines(const std::string& text) {
    std::string lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // With no newline left, find gives npos and the minimum becomes the text's length, so an
        // unterminated last line still counts. For "a\n\nb" the ends are 1, 2 and 4: "a" is kept,
        // the empty line at 2 is dropped, "b" is kept and gains a newline, and start becomes 5,
        // which ends the loop.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) lines += text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return lines;
}

// Each test gets a repository and a HOME of its own. The usual path is to write the user's files,
// call set_up, check that setup really left something, run the removal and compare what remains in
// both places.
class SetupRemove : public ::testing::Test {
  protected:
    CliResult run(const std::vector<std::string>& args) const {
        // Input is empty and there is no terminal, so a command that needs an answer can't get one
        // here; the test of the question uses a TerminalSession instead.
        return test::run_tavrin_in_process(args,
                                           {.cwd = repo_.path(), .input = "", .env = home_.env()});
    }
    // A repository set up by the promptless setup for the agents of its instruction files.
    void set_up(const TempRepo& repo) const {
        const CliResult setup = test::run_tavrin_in_process(
            {"setup"}, {.cwd = repo.path(), .input = "", .env = home_.env()});
        // The ASSERT macros return from the enclosing function, which is why this helper returns
        // void. A failure here ends set_up, not the test that called it.
        ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    }
    std::string user_file(const fs::path& relative) const {
        const fs::path path = home_.path() / relative;
        // A missing file reads as empty text, so a check that something is absent holds both for a
        // file that was deleted and for one that was cleaned, while a check that something is
        // present fails.
        return fs::exists(path) ? read_file(path) : "";
    }
    void register_workspaces(const std::vector<fs::path>& folders) const {
        std::string config = "workspaces:\n";
        // Folders /a and /b give "workspaces:\n- /a\n- /b\n", a plain YAML list in the user's own
        // configuration.
        for (const fs::path& folder : folders) config += "- " + folder.string() + "\n";
        write_file(home_.path() / ".tavrin/config.yaml", config);
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(SetupRemove, TakesOutWhatSetupPutInAndKeepsTheUsersOwnLines) {
    repo_.write(".git/hooks/pre-commit", USER_PRE_COMMIT);
    repo_.write(".git/hooks/post-commit", USER_POST_COMMIT);
    repo_.write(".mcp.json", R"({"mcpServers": {"mine": {"command": "my-server"}}})");
    repo_.write("CLAUDE.md", "# Project\n");
    // Taken before setup, so that a helper script setup adds to the folder and the removal forgets
    // would show up as an extra name.
    const std::vector<std::string> hooks_before = names_in(repo_ / ".git/hooks");
    set_up(repo_);
    // These preconditions give the test its meaning: if setup had installed nothing, the checks
    // after the removal would hold without any removal.
    ASSERT_NE(read_file(repo_ / ".git/hooks/pre-commit").find("# tavrin-precommit-hook"),
              std::string::npos);
    ASSERT_TRUE(fs::exists(repo_ / ".git/hooks/tavrin-attestation-check.sh"));
    ASSERT_NE(user_file(".claude/settings.json").find("--user"), std::string::npos);

    const CliResult removed = run({"setup", "remove", "--yes"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    // The command prints the resolved path, which differs from the temporary path where that goes
    // through a link. Only the repository folder is resolved, because canonical throws for a
    // missing path and `.tavrin` is already gone.
    const std::string tool_dir = (fs::canonical(repo_.path()) / ".tavrin").string();
    // The whole output is compared, so the order of the steps is fixed along with their wording.
    EXPECT_EQ(removed.out,
              "\n"
              "  ● Git hooks removed\n"
              "  ● Leftover Entire install cleaned up\n"
              "  ● Agent session-start hooks removed\n"
              "  ● User-level agent hooks removed\n"
              "  ● MCP entries removed\n"
              "  ● .tavrin/ removed · " +
                  tool_dir + "\n" + CLOSING);
    EXPECT_EQ(non_blank_lines(read_file(repo_ / ".git/hooks/pre-commit")), USER_PRE_COMMIT);
    EXPECT_EQ(non_blank_lines(read_file(repo_ / ".git/hooks/post-commit")), USER_POST_COMMIT);
    EXPECT_EQ(names_in(repo_ / ".git/hooks"), hooks_before);
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin"));
    const Value servers = json::parse(read_file(repo_ / ".mcp.json"))["mcpServers"];
    // Comparing the whole map shows two things at once: the tool's entry is gone and the user's
    // server kept its content.
    EXPECT_EQ(servers, Value(Map{{"mine", Map{{"command", "my-server"}}}}));
    for (const fs::path& agent_file :
         {repo_ / ".claude/settings.json", home_.path() / ".claude/settings.json"})
        EXPECT_EQ(read_file(agent_file).find("tavrin"), std::string::npos) << agent_file;

    // No gate any more, and the user's own hooks still run.
    repo_.write("change.txt", "x\n");
    repo_.commit("a plain commit");
    // Git runs pre-commit before it creates the commit and post-commit after it, hence this order.
    // One line of each also shows that neither setup nor the removal ran the user's hooks.
    EXPECT_EQ(read_file(home_.path() / "ran"), "pre\npost\n");

    // A second removal is no error: a step with nothing left to do still succeeds, and the missing
    // folder gets a hollow row instead of a failure.
    const CliResult again = run({"setup", "remove", "--yes"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_NE(again.out.find("  ● MCP entries removed\n  ○ .tavrin/ — not found\n"),
              std::string::npos)
        << again.out;
}

TEST_F(SetupRemove, UserLevelRowsStayForAgentsAnotherWorkspaceStillNames) {
    TempRepo other;
    // The other workspace names only codex-cli. The repository under test gets both agents from
    // its two instruction files, so one user-level entry is shared and the other is not.
    other.write(".tavrin/.platform/config.yaml", "agents:\n- codex-cli\n");
    repo_.write("CLAUDE.md", "# Project\n");
    repo_.write("AGENTS.md", "# Agents\n");
    register_workspaces({repo_.path(), other.path()});
    set_up(repo_);
    // Without the codex entry in place first, finding it after the removal could not show that it
    // had been kept.
    ASSERT_NE(user_file(".codex/hooks.json").find("--user"), std::string::npos);

    const CliResult removed = run({"setup", "remove", "--yes"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_NE(removed.out.find("  ● User-level agent hooks removed · kept for codex (named by "
                               "another workspace)\n"),
              std::string::npos)
        << removed.out;
    EXPECT_NE(user_file(".codex/hooks.json").find("--user"), std::string::npos);
    // Claude Code is named by no other workspace, so its user-level entry goes in the same run
    // that keeps the one for codex.
    EXPECT_EQ(user_file(".claude/settings.json").find("tavrin"), std::string::npos);
}

TEST_F(SetupRemove, ALinkedToolDirectoryGoesAsALinkAndMarkupInPathsIsShownAsText) {
    TempDir outside;
    write_file(outside / "keep.txt", "theirs\n");
    TempDir parent;
    const fs::path folder = parent / "[bold]repo";
    fs::create_directory(folder);
    // The repository is made by hand because the folder's name matters: "[bold]" would vanish from
    // the printed path if the console read it as markup.
    test::git(folder, {"init", "-q"});
    fs::create_directory_symlink(outside.path(), folder / ".tavrin");

    const CliResult removed = test::run_tavrin_in_process({"setup", "remove", "--yes"},
                                                          {.cwd = folder, .env = home_.env()});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_NE(removed.out.find("  ● .tavrin/ removed · " +
                               (fs::canonical(folder) / ".tavrin").string() + "\n"),
              std::string::npos)
        << removed.out;
    // symlink_status looks at the link itself. Plain exists follows it, and would also answer
    // false for a link that is still there but points nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".tavrin")));
    // Had the removal followed the link, the file in the target folder would be gone.
    EXPECT_EQ(read_file(outside / "keep.txt"), "theirs\n");
}

TEST_F(SetupRemove, AFailingStepIsReportedAndTheOthersStillRun) {
    repo_.write("CLAUDE.md", "# Project\n");
    set_up(repo_);
    // The byte 0xFF occurs in no valid UTF-8 text. It is written after setup, so only the removal
    // meets the unreadable hook.
    write_file(repo_ / ".git/hooks/pre-commit", "#!/bin/sh\necho \xff\n");  // not UTF-8

    const CliResult removed = run({"setup", "remove", "--yes"});
    // One failed step does not change the exit status; the error row at the top of the output is
    // what reports it.
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_TRUE(removed.out.starts_with("\n  ○ Git hooks — error: ")) << removed.out;
    EXPECT_NE(removed.out.find("  ● MCP entries removed\n  ● .tavrin/ removed"), std::string::npos)
        << removed.out;
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin"));
}

TEST_F(SetupRemove, WithoutATerminalOrYesNothingIsRemoved) {
    repo_.write("CLAUDE.md", "# Project\n");
    set_up(repo_);
    const std::string hook = read_file(repo_ / ".git/hooks/pre-commit");

    const CliResult refused = run({"setup", "remove"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out,
              "✘ No terminal to confirm the removal — pass --yes to remove tavrin from this repo "
              "without the question\n");
    // The refusal comes before the first step, so the hook is the same byte for byte and the
    // configuration is still there.
    EXPECT_EQ(read_file(repo_ / ".git/hooks/pre-commit"), hook);
    EXPECT_TRUE(fs::exists(repo_ / ".tavrin/.platform/config.yaml"));

    TempDir nowhere;
    // Passing --yes answers the question but does not replace the repository: in a plain folder
    // the command still ends with status 1.
    const CliResult outside = test::run_tavrin_in_process(
        {"setup", "remove", "--yes"}, {.cwd = nowhere.path(), .env = home_.env()});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_NE(outside.err.find("Not in a git repository"), std::string::npos) << outside.err;
}

TEST_F(SetupRemove, AtATerminalOnlyAYesRemoves) {
    repo_.write("CLAUDE.md", "# Project\n");
    set_up(repo_);
    auto env = home_.env();
    env.emplace_back("PATH", std::string(std::getenv("PATH")));
    // Answers the question at a real terminal; the screen once the command has ended.
    const auto answer = [&](std::string_view reply) {
        // After `sh -c` the first argument is $0 and the second $1, so both paths reach the shell
        // without being quoted into the script. With exec the tool replaces the shell, and the
        // exit status seen below is the tool's own.
        TerminalSession terminal({"sh", "-c", "cd \"$0\" && exec \"$1\" setup remove",
                                  repo_.path().string(), test::tavrin_binary().string()},
                                 env);
        terminal.wait_for("irreversible). Continue? [y/N]:");
        terminal.type(std::string(reply) + "\n");
        // Declining is a normal end, so both answers expect 0. EXPECT is used because ASSERT can't
        // stand in a lambda that returns a value.
        EXPECT_EQ(terminal.wait_for_exit(), 0);
        return terminal.screen();
    };

    // The refusal must come first: it leaves the repository set up, which the second answer needs
    // in order to have something to remove.
    const std::string declined = answer("n");
    EXPECT_NE(declined.find("Cancelled."), std::string::npos) << declined;
    EXPECT_TRUE(fs::exists(repo_ / ".tavrin/.platform/config.yaml"));
    EXPECT_TRUE(fs::exists(repo_ / ".git/hooks/pre-commit"));

    const std::string accepted = answer("y");
    EXPECT_NE(accepted.find(".tavrin/ removed"), std::string::npos) << accepted;
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin"));
    // No user hook existed before setup, so the whole file goes, not just the tool's block.
    EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
}

}  // namespace
}  // namespace tavrin::setup_cmd
