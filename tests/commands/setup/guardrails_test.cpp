/*
 * Runs agent selection and guardrail installation inside the test process, against throwaway
 * repositories and homes, and checks both what is printed and what is left on disk. ScopedInput
 * supplies the typed answer on descriptor 0 and Printed collects what the shared console writes.
 * An answer is parsed into agent names, select_agents returns them, and a choice that names agents
 * is also saved in the repository's local config, where saved_agents reads it back. Descriptor 0
 * and the shared console belong to the whole process, so these tests have to run one after another
 * within it.
 */
#include "tavrin/commands/setup/guardrails.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/console_capture.hpp"
#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer_git.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::guardrails {
namespace {

namespace fs = std::filesystem;
using test::FileConsole;
using test::read_file;
using test::SharedConsole;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;
using Agents = std::vector<std::string>;

// The order matters: an agent's place here, counted from 1, is the number typed for it. "2" is
// gemini-cli and "8" is devin, so an agent added in the middle shifts the numbers that the tests
// below type and expect.
const Agents ALL_AGENTS{"claude-code", "gemini-cli", "cursor",  "codex",
                        "opencode",    "windsurf",   "copilot", "devin"};

// Standard input (descriptor 0) reads `text`, then ends, while the object lives.
class ScopedInput {
  public:
    // The copy made by dup keeps the real standard input reachable while the pipe stands in its
    // place.
    explicit ScopedInput(const std::string& text) : saved_(::dup(0)) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        // The whole text goes in before anyone reads, so it has to fit the pipe's buffer or the
        // constructor would block. An empty text writes 0 bytes, which counts as success. Closing
        // the write end next is what lets the reader reach end of input instead of waiting for
        // more.
        const bool written =
            ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fds[1]);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        if (!written) throw std::runtime_error("write");
    }
    // Putting the saved descriptor back on 0 also closes the pipe's read end, so an answer that
    // was not read is dropped and cannot leak into the next test.
    ~ScopedInput() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

  private:
    // Owned by this object: the duplicate of the original descriptor 0, closed once it has been
    // put back.
    int saved_;
};

// What the shared console printed, line by line.
struct Printed {
    // Declared before `shared`, which is built from its console and, members being destroyed in
    // reverse, goes away first.
    FileConsole piped;
    SharedConsole shared{piped.console()};
    // Line ends are dropped and a final one adds no empty entry, so back() is the last line
    // printed.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream text(piped.text());
        for (std::string line; std::getline(text, line);) out.push_back(line);
        return out;
    }
    // Matches whole lines only. What is printed straight after a prompt shares the prompt's line,
    // as in "[none]: ⋮ No agents selected", and has to be looked for in text() instead.
    bool has(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::string text() const { return piped.text(); }
};

// Read through the loader, so tests compare values and do not depend on how the YAML is laid out.
Value saved_agents(const fs::path& root) {
    return Value(local_config::load_local_config(root))["agents"];
}

List as_list(const Agents& agents) { return List(agents.begin(), agents.end()); }

// Blanks around a number and empty pieces are skipped, so " 8 ,, 4" gives devin, then codex, and a
// repeated number repeats its agent. Pieces that are not a plain number from 1 to 8 are dropped
// without failing the rest: the number too large for a 64-bit integer goes, and the 7 after it
// still selects copilot.
TEST(AgentAnswer, NumbersSelectAgentsInTheOrderTyped) {
    const struct {
        const char* answer;
        Agents selected;
    } cases[] = {
        {"2, 3", {"gemini-cli", "cursor"}},
        {"3,2", {"cursor", "gemini-cli"}},
        {"1,1", {"claude-code", "claude-code"}},
        {" 8 ,, 4", {"devin", "codex"}},
        {"0,9,-1,1.5,claude-code,+2, ,x", {}},
        {"99999999999999999999999999,7", {"copilot"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::parse_agent_answer(c.answer), c.selected) << c.answer;
}

class AgentSelection : public ::testing::Test {
  protected:
    TempHome home_;
    TempRepo repo_;
    Printed printed_;
};

TEST_F(AgentSelection, WithoutAnySignalEnterDeclinesAndYesTakesEveryAgent) {
    {
        // A bare line end takes the offered default, which is "none" when nothing was detected.
        ScopedInput input("\n");
        EXPECT_EQ(detail::select_agents(repo_.path(), false), Agents{});
    }
    // A copy of the first call's output; the console goes on collecting during the second call.
    const std::string text = printed_.text();
    EXPECT_EQ(text.find("(detected)"), std::string::npos);
    EXPECT_NE(text.find("  1. Claude Code  →  CLAUDE.md\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  8. devin  →  AGENTS.md\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(comma-separated numbers, or 'none' to skip) [none]: "),
              std::string::npos);
    // The answer's line end comes from the person typing it, so the next line follows the prompt.
    EXPECT_NE(text.find("[none]: ⋮ No agents selected — you can add them later in "
                        ".tavrin/.platform/config.yaml\n"),
              std::string::npos);
    // Declining must not even create the folder that would hold the choice.
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin"));

    // No ScopedInput is alive here: with the yes flag set, the result must not hang on a typed
    // answer.
    EXPECT_EQ(detail::select_agents(repo_.path(), true), ALL_AGENTS);
    EXPECT_EQ(saved_agents(repo_.path()), Value(as_list(ALL_AGENTS)));
    EXPECT_TRUE(printed_.has("⋮ Agent registered: Codex/OpenAI → AGENTS.md"));
    EXPECT_TRUE(fs::exists(repo_ / "CLAUDE.md"));
    EXPECT_TRUE(fs::exists(repo_ / ".github/copilot-instructions.md"));
}

// One file can mark several agents. AGENTS.md stands for codex, opencode, windsurf and devin (4,
// 5, 6, 8) and CLAUDE.md for claude-code (1), hence the default [1,4,5,6,8].
TEST_F(AgentSelection, InstructionFilesAreMarkedAndOfferedAsTheDefault) {
    repo_.write("AGENTS.md", "# Agents\n");
    repo_.write("CLAUDE.md", "# Claude\n");
    ScopedInput input("\n");
    EXPECT_EQ(detail::select_agents(repo_.path(), false),
              (Agents{"claude-code", "codex", "opencode", "windsurf", "devin"}));
    const std::string text = printed_.text();
    EXPECT_NE(text.find("  4. Codex/OpenAI (detected)  →  AGENTS.md"), std::string::npos) << text;
    EXPECT_EQ(text.find("  2. Gemini CLI (detected)"), std::string::npos);
    EXPECT_NE(text.find("[1,4,5,6,8]: "), std::string::npos);
    EXPECT_TRUE(
        printed_.has("✓ Agent guidance installed: claude-code, codex, opencode, windsurf, "
                     "devin"));
    // The file that was already there receives the marked block as well.
    EXPECT_NE(read_file(repo_ / "AGENTS.md").find("<!-- tavrin-start -->"), std::string::npos);
}

// The "(detected)" mark depends on files in the repository. A trace in the home folder only puts
// the agent's number into the default.
TEST_F(AgentSelection, AnAgentOnTheMachineAloneIsPreselectedWithoutAMark) {
    write_file(home_.path() / ".claude.json", "{}");
    ScopedInput input("\n");
    EXPECT_EQ(detail::select_agents(repo_.path(), false), Agents{"claude-code"});
    EXPECT_EQ(printed_.text().find("(detected)"), std::string::npos);
    EXPECT_NE(printed_.text().find("[1]: "), std::string::npos);
}

TEST_F(AgentSelection, DecliningLeavesTheSavedChoiceAndANewChoiceReplacesIt) {
    local_config::update_local_config(repo_.path(),
                                      Map{{"agents", List{"cursor"}}, {"project_id", 7}});
    // Two ways to choose nothing: the word "none" in any case with blanks around it, and an answer
    // in which no piece is a valid number. Each turn of the loop gets its own input, restored
    // before the next one starts.
    for (const char* answer : {" NoNe \n", "0, x,\n"}) {
        ScopedInput input(answer);
        EXPECT_EQ(detail::select_agents(repo_.path(), false), Agents{}) << answer;
    }
    EXPECT_NE(printed_.text().find("[none]: ⋮ No valid agents selected\n"), std::string::npos);
    // Neither answer may overwrite the cursor entry saved above.
    EXPECT_EQ(saved_agents(repo_.path()), Value(List{"cursor"}));

    // Duplicates are kept all the way through: returned twice, saved twice, and registered in two
    // lines that must follow each other directly.
    ScopedInput input("1,1\n");
    EXPECT_EQ(detail::select_agents(repo_.path(), false), (Agents{"claude-code", "claude-code"}));
    EXPECT_EQ(saved_agents(repo_.path()), Value(List{"claude-code", "claude-code"}));
    const std::string text = printed_.text();
    const std::string registered = "⋮ Agent registered: Claude Code → CLAUDE.md\n";
    EXPECT_NE(text.find(registered + registered), std::string::npos) << text;
    EXPECT_EQ(printed_.lines().back(),
              "⋮ Run tavrin sync to refresh rules and skills from tavrin.");
}

// Unlike "\n", which accepts the default, input with no bytes at all is an abort and not an
// answer.
TEST_F(AgentSelection, EndOfInputAbortsBeforeAnythingIsSaved) {
    ScopedInput input("");
    EXPECT_THROW(detail::select_agents(repo_.path(), false), errors::Aborted);
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin"));
}

class Guardrails : public ::testing::Test {
  protected:
    std::string hook(const std::string& name) const {
        return read_file(repo_ / ".git/hooks" / name);
    }

    TempHome home_;
    TempRepo repo_;
    Printed printed_;
};

TEST_F(Guardrails, WithoutHooksEverythingButHooksAndMcpIsWrittenAndRerunsConverge) {
    // The seed covers both kinds of leftovers: a file to be removed as obsolete, and a .gitignore
    // whose two entries must not turn up in the list of those added.
    repo_.write(".tavrin/example-attestation.md", "old\n");
    repo_.write(".gitignore", "build/\n.agents/\n");
    install_guardrails(repo_.path(), {.hooks = false, .yes = true});
    EXPECT_EQ(printed_.lines().front(), "✓ Created .tavrin/example-attestation.yaml");
    EXPECT_TRUE(printed_.has("⋮ Removed obsolete .tavrin/example-attestation.md"));
    EXPECT_TRUE(printed_.has("✓ Created scripts/tavrin-attestation-check.sh"));
    EXPECT_TRUE(printed_.has("✓ Created scripts/tavrin-post-commit-upload.sh"));
    EXPECT_TRUE(printed_.has(
        "⋮ Added to .gitignore: .tavrin/.platform/, .tavrin/changes/, .tavrin/.loop-override, "
        "/tavrin/, .entire/, /agent/, skills-lock.json, .tavrin/.commit-attestation.yaml, "
        ".tavrin/.skip-marker, .tavrin/.gate-verified, .tavrin/state/"));
    EXPECT_EQ(printed_.lines().back(), "⋮ Skipping hook installation (--no-hooks)");
    EXPECT_EQ(read_file(repo_ / ".tavrin/example-attestation.yaml"),
              hook_scripts::example_attestation());
    EXPECT_EQ(read_file(repo_ / "scripts/tavrin-post-commit-upload.sh"),
              hook_scripts::post_commit_upload_script());
    // The owner, group and others need the execute bit for the script to be run directly.
    EXPECT_EQ(fs::status(repo_ / "scripts/tavrin-attestation-check.sh").permissions(),
              static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
    EXPECT_FALSE(fs::exists(repo_ / ".mcp.json"));
    EXPECT_FALSE(fs::exists(repo_ / ".cursor/mcp.json"));

    // Output piles up over the whole test, so each later run is judged on the text past the length
    // seen so far.
    const std::string before = printed_.text();
    repo_.write("scripts/tavrin-attestation-check.sh", "edited\n");
    install_guardrails(repo_.path(), {.hooks = false, .yes = true});
    const std::string second = printed_.text().substr(before.size());
    EXPECT_EQ(second.find("Added to .gitignore"), std::string::npos);
    EXPECT_EQ(second.find("Removed obsolete"), std::string::npos);
    // The script edited by hand is put back and said to be; the one already current says
    // nothing, for nothing became of it.
    EXPECT_NE(second.find("✓ Updated scripts/tavrin-attestation-check.sh"), std::string::npos)
        << second;
    EXPECT_EQ(second.find("Created scripts/"), std::string::npos) << second;
    EXPECT_EQ(second.find("scripts/tavrin-post-commit-upload.sh"), std::string::npos) << second;
    EXPECT_EQ(read_file(repo_ / "scripts/tavrin-attestation-check.sh"),
              hook_scripts::attestation_pre_commit_script());

    // A checkout that gave the scripts CR LF line ends holds this version's text all the same.
    std::string crlf = hook_scripts::post_commit_upload_script();
    // Each "\n" becomes "\r\n", so the bytes differ from the built-in text although the lines are
    // the same. The third run must print nothing about the scripts and leave these bytes alone.
    text::replace_all(crlf, "\n", "\r\n");
    repo_.write("scripts/tavrin-post-commit-upload.sh", crlf);
    const std::string before_third = printed_.text();
    install_guardrails(repo_.path(), {.hooks = false, .yes = true});
    EXPECT_EQ(printed_.text().substr(before_third.size()).find("scripts/"), std::string::npos);
    EXPECT_EQ(read_file(repo_ / "scripts/tavrin-post-commit-upload.sh"), crlf);
}

TEST_F(Guardrails, ChosenAgentsGetHooksMcpEntriesAndTheCodexNoteAndCommitsRunThrough) {
    repo_.write("README.md", "hello\n");
    {
        // Numbers 1 and 4 are claude-code and codex; codex is what brings the closing note about
        // approving hooks.
        ScopedInput input("1,4\n");
        install_guardrails(repo_.path());
    }
    const auto lines = printed_.lines();
    const auto mcp_line =
        std::find(lines.begin(), lines.end(), "✓ MCP server registered for configured agents");
    // Has to stop the test here, since the checks below index backwards and forwards from this
    // position.
    ASSERT_NE(mcp_line, lines.end()) << printed_.text();
    EXPECT_TRUE(mcp_line[-2].starts_with("✓ Pre-commit hook: ")) << mcp_line[-2];
    EXPECT_TRUE(mcp_line[-1].starts_with("✓ Post-commit hook: ")) << mcp_line[-1];
    // The registration line, an empty line and the Codex note are the last three lines, so nothing
    // may be printed after them.
    ASSERT_EQ(lines.end() - mcp_line, 3);
    EXPECT_EQ(mcp_line[1], "");
    EXPECT_EQ(mcp_line[2],
              "⚠ Codex hooks are trust-gated: open Codex once and approve them via /hooks, or they "
              "won't fire (no session brief, no auto-marks, no gate).");
    EXPECT_NE(
        hook("pre-commit").find(installer::pre_commit_line(installer::PRE_COMMIT_COMMAND, {})),
        std::string::npos);
    EXPECT_NE(
        hook("post-commit").find(installer::post_commit_line(installer::POST_COMMIT_COMMAND, {})),
        std::string::npos);
    EXPECT_TRUE(fs::exists(repo_ / ".mcp.json"));
    EXPECT_NE(read_file(repo_ / ".codex/config.toml").find("[mcp_servers.tavrin]"),
              std::string::npos);
    EXPECT_EQ(saved_agents(repo_.path()), Value(List{"claude-code", "codex"}));

    // A commit through the installed hooks, the tool on the search path: the gate lets a waived
    // commit through and the post-commit script records it.
    const std::string path =
        test::tavrin_binary().parent_path().string() + ":" + std::getenv("PATH");
    // Stages what the installation wrote along with README.md, so the commit carries the guardrail
    // files themselves.
    repo_.git({"add", "-A"});
    const auto commit =
        subprocess::run({"git", "commit", "-q", "-m", "guarded"},
                        {.cwd = repo_.path(), .env = {{"PATH", path}, {"SKIP_ATTESTATION", "1"}}});
    ASSERT_TRUE(commit && commit->exit_code == 0) << (commit ? commit->err : "no git");
    // Cuts the line end after the 40 hex digits of the commit's name, so that it can be found
    // inside a log line.
    const std::string head = repo_.git({"rev-parse", "HEAD"}).substr(0, 40);
    EXPECT_NE(read_file(repo_ / ".tavrin/.platform/log.jsonl").find(head), std::string::npos);
}

// A missing git repository is no error: both hook steps warn, one right after the other, and the
// other files are still written.
TEST_F(Guardrails, AFolderWithoutGitGetsItsFilesAndTwoHookWarnings) {
    TempDir folder;
    install_guardrails(folder.path(), {.yes = true});
    EXPECT_TRUE(fs::exists(folder / "scripts/tavrin-post-commit-upload.sh"));
    EXPECT_TRUE(fs::exists(folder / ".gitignore"));
    const auto lines = printed_.lines();
    const auto pre = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("⚠ Pre-commit hook: ");
    });
    ASSERT_NE(pre, lines.end()) << printed_.text();
    EXPECT_TRUE(pre[1].starts_with("⚠ Post-commit hook: ")) << pre[1];
}

TEST_F(Guardrails, AScriptsFileStopsTheInstallationWhereItStands) {
    // A plain file of this name stands where the scripts folder has to be, so writing the scripts
    // fails.
    repo_.write("scripts", "not a folder\n");
    EXPECT_THROW(install_guardrails(repo_.path(), {.yes = true}), fs::filesystem_error);
    // Shows the order of the steps: the example attestation comes before the scripts and
    // .gitignore after them. What was written before the failure stays.
    EXPECT_TRUE(fs::exists(repo_ / ".tavrin/example-attestation.yaml"));
    EXPECT_FALSE(fs::exists(repo_ / ".gitignore"));
}

}  // namespace
}  // namespace tavrin::guardrails
