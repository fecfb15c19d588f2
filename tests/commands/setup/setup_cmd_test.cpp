// The `setup` group as a person, an agent or a script runs it: the built binary in real
// repositories with a temporary HOME, and the wiring of one agent called directly.

#include "tavrin/commands/setup/setup_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/console_capture.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/commands/setup/setup_wiring.hpp"
#include "tavrin/guidance/instruction_block.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::setup_cmd {
namespace {

using test::CliResult;
using test::FileConsole;
using test::read_file;
using test::SharedConsole;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// The detail argument is optional. With one, a done step joins it by " · " and a skipped step by "
// — "; without one, the line stops after the label and leaves no dangling separator. The whole
// text is compared, so the order of the calls counts too.
TEST(StepLines, DoneAndSkippedStepsReadAsOneLineEach) {
    FileConsole piped;
    // The shared console is built on the piped one, so the piped one has to be declared first and
    // outlive it. step_done and step_skip take no console argument, and their lines are read back
    // from piped.
    SharedConsole shared(piped.console());
    step_done("API key", "from config");
    step_done("Git repository");
    step_done("Projects", "3");
    step_skip("Hooks", "run tavrin setup hooks later");
    step_skip("API key");
    EXPECT_EQ(piped.text(),
              "  ● API key · from config\n"
              "  ● Git repository\n"
              "  ● Projects · 3\n"
              "  ○ Hooks — run tavrin setup hooks later\n"
              "  ○ API key\n");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home and
// repository. Within one test both persist across calls to run, which is how a second run meets
// what the first one left.
class SetupCommand : public ::testing::Test {
  protected:
    // Runs one tavrin command with empty input and returns its exit code and both streams. Without
    // a cwd it starts at the root of repo_; the extra variables are appended after those that
    // home_ supplies.
    CliResult run(
        const std::vector<std::string>& args, std::optional<fs::path> cwd = {},
        std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) const {
        auto env = home_.env();
        env.insert(env.end(), extra.begin(), extra.end());
        return test::run_tavrin_in_process(
            args, {.cwd = cwd.value_or(repo_.path()), .input = "", .env = env});
    }
    // Reads the file from disk on each call, so what a test sees is what the last run saved, or
    // what the test itself wrote there.
    Value config() const { return yaml::load(read_file(repo_ / ".tavrin/.platform/config.yaml")); }

    TempHome home_;
    TempRepo repo_;
};

// CLAUDE.md is the one sign of an agent planted here, and it is enough to infer claude-code. The
// first run must wire and save it; the second must find nothing to change.
TEST_F(SetupCommand, PromptlessSetupWiresTheDetectedAgentAndSavesItOnce) {
    repo_.write("CLAUDE.md", "# Project\n");
    // Starting from a subfolder shows that setup works on the repository's root: the
    // configuration, hook, script and .mcp.json are all looked for there, not under src.
    fs::create_directories(repo_ / "src");
    CliResult first = run({"setup"}, repo_ / "src");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("non-interactive shell detected — running promptless setup"),
              std::string::npos);
    EXPECT_NE(first.out.find("✓ claude-code: instructions (no project yet), session-start hook, "
                             "git hooks, mcp\n"),
              std::string::npos)
        << first.out;
    // No API key was passed to this run, so the closing hint is to log in. The second run below
    // gets a key and is pointed to tavrin sync instead.
    EXPECT_NE(first.out.find("tavrin auth login"), std::string::npos);
    EXPECT_EQ(config()["agents"], Value(List{"claude-code"}));
    // The value differs from run to run, so just its type is checked.
    EXPECT_TRUE(config()["installed_at"].is_string());
    EXPECT_TRUE(fs::exists(repo_ / ".git/hooks/pre-commit"));
    EXPECT_EQ(read_file(repo_ / "scripts/tavrin-attestation-check.sh"),
              hook_scripts::attestation_pre_commit_script());
    EXPECT_TRUE(fs::exists(repo_ / ".mcp.json"));

    // A run that changes nothing leaves the file as it is: a comment written by hand stays, and
    // so does the file itself.
    const fs::path config_file = repo_ / ".tavrin/.platform/config.yaml";
    // The hand-written comment is the probe: loading the YAML and writing it out again would drop
    // it, even if every value stayed the same.
    const std::string saved = "# kept by hand\n" + read_file(config_file);
    write_file(config_file, saved);
    // Replacing a file through a temporary one and a rename gives the path another inode even when
    // the bytes are equal, which comparing the text alone would not notice. A failed stat gives 0.
    const auto inode = [&] {
        // The struct keyword is needed because stat is also the name of a function, which hides
        // the type.
        struct stat info {};
        return ::stat(config_file.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const auto inode_before = inode();
    CliResult second = run({"setup"}, {}, {{"TAVRIN_API_KEY", "tvn_test"}});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_NE(second.out.find("API key found — run tavrin sync"), std::string::npos);
    EXPECT_EQ(read_file(config_file), saved);
    EXPECT_EQ(inode(), inode_before);
}

// Two sources disagree: the home holds a sign of claude-code while the repository's configuration
// lists codex-cli. The saved list decides, and its alias is written back as codex, so later
// readers meet one spelling.
TEST_F(SetupCommand, TheSavedListWinsOverTheMachineAndIsStoredCanonically) {
    write_file(home_.path() / ".claude.json", "{}");
    repo_.write(".tavrin/.platform/config.yaml", "agents:\n- codex-cli\n");
    // The --no-hooks option drops the git hooks alone: the expected line still reports the
    // session-start hook, and no pre-commit file may appear.
    CliResult result = run({"setup", "--no-hooks"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("✓ codex: instructions (no project yet), session-start hook, mcp\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(config()["agents"], Value(List{"codex"}));
    EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
}

// Finding no agent is not an error for plain setup: it exits with 0, prints the ways forward and
// does not even create .tavrin. Compare ensure, which exits with 1 when it can infer nothing.
TEST_F(SetupCommand, NothingToInferWritesNothingAndOutsideARepositoryNothingIsSaved) {
    CliResult none = run({"setup"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_NE(none.out.find("⋮ No coding agent detected in this workspace or on this machine.\n"
                            "  Wire one up with tavrin setup ensure --agent <a>  (options: "
                            "claude-code, codex, copilot, cursor, devin, gemini-cli, opencode, "
                            "windsurf)\n"),
              std::string::npos)
        << none.out;
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin"));

    // This file in the home makes claude-code detectable from any folder, so the next run has
    // something to wire although the folder itself is empty.
    write_file(home_.path() / ".claude.json", "{}");
    // A plain folder, not a repository. The agent's own files are still written, but git hooks are
    // missing from the report and no configuration is saved.
    TempDir folder;
    CliResult outside = run({"setup"}, folder.path(), {{"TAVRIN_API_KEY", "tvn_test"}});
    EXPECT_EQ(outside.exit_code, 0) << outside.err;
    EXPECT_NE(outside.out.find("✓ claude-code: instructions (no project yet), session-start hook, "
                               "mcp\n"),
              std::string::npos)
        << outside.out;
    EXPECT_NE(outside.out.find("Run tavrin sync inside a git repo"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "CLAUDE.md"));
    EXPECT_FALSE(fs::exists(folder / ".tavrin/.platform/config.yaml"));
}

// The hooks command depends on an existing .tavrin configuration, while mcp depends on being
// inside a repository. Both refuse with exit code 1 and leave no files behind.
TEST_F(SetupCommand, HooksNeedsASetUpRepositoryAndMcpWritesOnce) {
    CliResult refused = run({"setup", "hooks"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "✘ No .tavrin config found — run tavrin setup first\n");
    EXPECT_FALSE(fs::exists(repo_ / "scripts"));

    // A project id is enough to count as set up; no agents list is needed. The run from docs again
    // has to find the configuration at the root.
    repo_.write(".tavrin/.platform/config.yaml", "project_id: 42\n");
    fs::create_directories(repo_ / "docs");
    CliResult hooks = run({"setup", "hooks"}, repo_ / "docs");
    EXPECT_EQ(hooks.exit_code, 0) << hooks.err;
    EXPECT_TRUE(hooks.out.ends_with("✓ Hooks installed\n")) << hooks.out;
    EXPECT_TRUE(fs::exists(repo_ / ".git/hooks/post-commit"));
    // Asking for hooks and for no hooks in one command is rejected with 2, distinct from the 1
    // given when the repository is not ready.
    EXPECT_EQ(run({"setup", "hooks", "--no-hooks"}).exit_code, 2);

    CliResult first = run({"setup", "mcp"});
    EXPECT_EQ(first.out, "⚠ MCP server already configured in .mcp.json\n");  // hooks wrote it
    // With the file gone the same command installs it, which shows that the warning above came
    // from the file's presence and not from some saved state.
    fs::remove(repo_ / ".mcp.json");
    EXPECT_EQ(run({"setup", "mcp"}).out, "✓ MCP server installed in .mcp.json\n");
    TempDir outside;
    CliResult nowhere = run({"setup", "mcp"}, outside.path());
    EXPECT_EQ(nowhere.exit_code, 1);
    EXPECT_FALSE(fs::exists(outside / ".mcp.json"));
}

// Each refusal is compared as a whole message on standard output, so the agent names and their
// order are part of what is fixed here. None of the refusals may create .tavrin.
TEST_F(SetupCommand, EnsureRefusesWhatItCannotWire) {
    const std::string names =
        "claude-code, codex, copilot, cursor, devin, gemini-cli, opencode, windsurf";
    repo_.write("notes.txt", "x\n");
    // Both arguments are wrong on purpose. The message is about the directory, so --dir is checked
    // before --agent.
    CliResult file = run({"setup", "ensure", "--agent", "vim", "--dir", "notes.txt"});
    EXPECT_EQ(file.exit_code, 1);
    // The temporary folder may itself be reached through a link, so the expected path is built
    // from its canonical form.
    EXPECT_EQ(file.out,
              "✘ Not a directory: " + (fs::canonical(repo_.path()) / "notes.txt").string() + "\n");
    CliResult unknown = run({"setup", "ensure", "--agent", "vim"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "✘ Unknown agent 'vim'. Valid: " + names + "\n");
    // An empty name counts as a given but unknown agent. Treating it as absent would lead to the
    // "No agent inferable" message below instead.
    EXPECT_EQ(run({"setup", "ensure", "--agent", ""}).out,
              "✘ Unknown agent ''. Valid: " + names + "\n");
    CliResult none = run({"setup", "ensure"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "✘ No agent inferable. Pass --agent (one of: " + names + ")\n");
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin"));
}

// The home's list names four workspaces: the target, a repository with a CLAUDE.md, a path that
// does not exist and an empty folder. One ensure must wire the first two, give a hint for the last
// and pass over the missing one in silence.
TEST_F(SetupCommand, EnsureWiresTheTargetThenEveryOtherKnownFolderAndRepeatsNothing) {
    TempRepo other;
    TempDir bare;
    TempDir gone;
    // The child folder is never created, so it stands for a deleted workspace. It is left out of
    // the fs::canonical calls below because that function throws on a path that does not exist.
    const std::string gone_path = (gone / "deleted").string();
    write_file(home_.path() / ".tavrin/config.yaml",
               "workspaces:\n- " + fs::canonical(repo_.path()).string() + "\n- " +
                   fs::canonical(other.path()).string() + "\n- " + gone_path + "\n- " +
                   fs::canonical(bare.path()).string() + "\n");
    other.write("CLAUDE.md", "# other\n");
    // The --agent choice applies to the target alone: the other repository gets claude-code,
    // inferred from its own CLAUDE.md.
    CliResult first = run({"setup", "ensure", "--agent", "codex-cli"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with(
        "✓ codex: instructions (no project yet), session-start hook, git hooks, mcp\n"))
        << first.out;
    EXPECT_NE(first.out.find("\n  " + fs::canonical(other.path()).string() +
                             "\n✓ claude-code: instructions (no project yet), session-start hook, "
                             "git hooks, mcp\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(
        first.out.find("  ○ Agents — none inferable — tavrin setup ensure --agent <a> --dir " +
                       fs::canonical(bare.path()).string()),
        std::string::npos)
        << first.out;
    EXPECT_EQ(first.out.find(gone_path), std::string::npos);
    EXPECT_TRUE(fs::exists(other / ".mcp.json"));

    const std::string toml = read_file(repo_ / ".codex/config.toml");
    const std::string hook = read_file(repo_ / ".git/hooks/pre-commit");
    // The second run uses the canonical name where the first used the alias. Equal output and
    // equal files show that the two mean the same agent and that a repeat adds nothing, such as a
    // second block in the hook.
    CliResult second = run({"setup", "ensure", "--agent", "codex"});
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(read_file(repo_ / ".codex/config.toml"), toml);
    EXPECT_EQ(read_file(repo_ / ".git/hooks/pre-commit"), hook);
}

// The project each workspace's own configuration names reaches every agent's line and block,
// whether setup read the configuration at its start or ensure reads it per workspace.
TEST_F(SetupCommand, EveryWiredAgentGetsTheProjectItsOwnWorkspaceNames) {
    // YAML reads 42 as a number, yet the report and declared_project_id must both give it as text.
    // The other workspace uses p-7, an id that is not a number.
    repo_.write(".tavrin/.platform/config.yaml", "project_id: 42\n");
    repo_.write("CLAUDE.md", "# Project\n");
    CliResult setup = run({"setup"});
    EXPECT_EQ(setup.exit_code, 0) << setup.err;
    EXPECT_NE(setup.out.find("✓ claude-code: instructions (project 42)"), std::string::npos)
        << setup.out;
    EXPECT_EQ(guidance::declared_project_id(repo_.path(), "claude-code"), "42");

    TempRepo other;
    other.write(".tavrin/.platform/config.yaml", "project_id: p-7\n");
    other.write("CLAUDE.md", "# other\n");
    write_file(home_.path() / ".tavrin/config.yaml",
               "workspaces:\n- " + fs::canonical(repo_.path()).string() + "\n- " +
                   fs::canonical(other.path()).string() + "\n");
    // The target is 42 and the other workspace p-7, so an id read once and reused for every folder
    // would show up as a wrong line or a wrong block below.
    CliResult ensure = run({"setup", "ensure", "--agent", "copilot"});
    EXPECT_EQ(ensure.exit_code, 0) << ensure.err;
    EXPECT_TRUE(ensure.out.starts_with("✓ copilot: instructions (project 42)")) << ensure.out;
    EXPECT_NE(ensure.out.find("✓ claude-code: instructions (project p-7)"), std::string::npos)
        << ensure.out;
    EXPECT_EQ(guidance::declared_project_id(repo_.path(), "copilot"), "42");
    EXPECT_EQ(guidance::declared_project_id(other.path(), "claude-code"), "p-7");
}

// Every file the step did not mean to write: locks and temporary files, listed by git (ignored
// files too) or found in the home, outside the tool's own folders (.tavrin/ keeps its own locks).
std::vector<std::string> stray_files(const TempRepo& repo, const fs::path& home) {
    std::vector<std::string> stray;
    // The -uall option lists files one by one, ignored ones too. Without it git would show a new
    // folder as a single entry and hide a lock inside it.
    const std::string status = repo.git({"status", "--porcelain", "--ignored", "-uall"});
    for (const std::string_view line : text::splitlines(status))
        if (!line.substr(3).starts_with(".tavrin/") &&
            (line.ends_with(".lock") || line.find(".tavrin-tmp.") != std::string_view::npos))
            stray.emplace_back(line);
    // Git does not report on the home, so it is walked directly. The first component of the
    // relative path decides: .codeium/x.lock is stray, .tavrin/x.lock is not.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        const fs::path relative = entry.path().lexically_relative(home);
        if (*relative.begin() != ".tavrin" && entry.path().extension() == ".lock")
            stray.push_back(relative.string());
    }
    return stray;
}

TEST_F(SetupCommand, SetupEnsureAndRemoveLeaveNoLockInTheRepositoryOrTheHome) {
    repo_.write("CLAUDE.md", "# Project\n");
    CliResult setup = run({"setup"});
    // A failed setup would leave little to inspect and the checks below would pass for the wrong
    // reason, so the test stops here.
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    for (const std::string agent :
         {"claude-code", "codex", "cursor", "devin", "gemini-cli", "opencode", "windsurf"}) {
        CliResult ensure = run({"setup", "ensure", "--agent", agent});
        EXPECT_EQ(ensure.exit_code, 0) << agent << ensure.out << ensure.err;
    }
    // Windsurf's file lives in the home, not in the repository. Its presence proves that the home
    // was written to, so the search there has something to cover.
    EXPECT_TRUE(fs::exists(home_.path() / ".codeium/windsurf/mcp_config.json"));
    EXPECT_EQ(stray_files(repo_, home_.path()), std::vector<std::string>{});
    CliResult remove = run({"setup", "remove", "--yes"});
    EXPECT_EQ(remove.exit_code, 0) << remove.out << remove.err;
    EXPECT_EQ(stray_files(repo_, home_.path()), std::vector<std::string>{});
}

// Each case spoils one step and expects the others to go through. The line must list what was done
// and name the spoiled step apart, as skipped or as failed, with the reason.
TEST_F(SetupCommand, EnsureNamesWhatItSkippedAndWhyAndNeverClaimsIt) {
    // The arrange function plants the obstacle just before the run, and line is the beginning of
    // the expected output, not all of it.
    struct Case {
        std::string agent;
        std::function<void()> arrange;
        std::string line;
    };
    // The expected lines are built here, but the files are not: each lambda waits until the loop
    // calls it, so one case's obstacle is not yet there when an earlier case runs.
    const std::vector<Case> cases = {
        {"cursor", [&] { repo_.write(".cursor/mcp.json", "[1]"); },
         "⚠ cursor: instructions (no project yet), session-start hook, git hooks — mcp skipped: " +
             (repo_ / ".cursor/mcp.json").string() + " is not a JSON object\n"},
        {"cursor", [&] { repo_.write(".cursor/rules", "a file where a folder belongs"); },
         "⚠ cursor: session-start hook, git hooks, mcp — instructions failed: "},
        {"gemini-cli",
         [&] { repo_.write(".gemini/settings.json", "{\n  // mine\n  \"theme\": \"x\"\n}\n"); },
         "⚠ gemini-cli: instructions (no project yet), session-start hook, git hooks — mcp "
         "skipped: " +
             (repo_ / ".gemini/settings.json").string() +
             ": not valid JSON (Gemini CLI runs git with hooks switched off: the gate does not "
             "apply to its commits, which are recorded at the next session start or tavrin "
             "sync)\n"},
        {"codex",
         [&] {
             repo_.write(".git/hooks/pre-commit", "#!/usr/bin/env node\nconsole.log('mine')\n");
             // Git ignores a hook that is not executable, so the mode makes this a hook that is
             // really in use.
             fs::permissions(repo_ / ".git/hooks/pre-commit", fs::perms(0755));
         },
         "⚠ codex: instructions (no project yet), session-start hook, mcp — git hooks failed: The "
         "pre-commit hook runs under node, not a shell"},
    };
    for (const Case& c : cases) {
        c.arrange();
        const CliResult result = run({"setup", "ensure", "--agent", c.agent});
        // A partly wired agent still exits with 0; the warning sign and the text carry the news.
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with(c.line)) << c.line << "\n" << result.out;
        // All cases share one repository, so the obstacles are cleared after each. A leftover
        // .cursor/rules file or node hook would spoil a later case; remove_all does nothing for a
        // path that is absent.
        for (const std::string stale : {".cursor", ".gemini", ".git/hooks/pre-commit"})
            fs::remove_all(repo_ / stale);
    }
}

// Unlike ensure, which warns and exits with 0, the command whose whole purpose is the hooks must
// exit with 1 when the pre-commit hook belongs to another interpreter.
TEST_F(SetupCommand, SetupHooksNeverSaysInstalledWhenTheGateWasRefused) {
    repo_.write("CLAUDE.md", "# Project\n");
    ASSERT_EQ(run({"setup"}).exit_code, 0);
    // This replaces the hook that the setup above installed, so the repository is fully set up
    // except for the gate.
    repo_.write(".git/hooks/pre-commit", "#!/usr/bin/env python3\nprint('mine')\n");
    const CliResult hooks = run({"setup", "hooks"});
    EXPECT_EQ(hooks.exit_code, 1);
    // The two messages cannot be confused: "Hooks not installed" does not contain "Hooks
    // installed".
    EXPECT_EQ(hooks.out.find("Hooks installed"), std::string::npos) << hooks.out;
    EXPECT_NE(hooks.out.find("runs under python3, not a shell"), std::string::npos) << hooks.out;
    EXPECT_NE(hooks.out.find("Hooks not installed"), std::string::npos) << hooks.out;
}

// These tests call the wiring functions directly and read the lines they print from piped_. Its
// text adds up over the whole test. It must stay declared before shared_, because members are
// initialised in that order.
class Wiring : public ::testing::Test {
  protected:
    TempHome home_;
    TempRepo repo_;
    FileConsole piped_;
    SharedConsole shared_{piped_.console()};
};

// A script holding other text (another version's) is the team's and stays as it is; a linked
// one is left alone; and a failed step ends the git sequence.
TEST_F(Wiring, ScriptsThereAreLeftAsTheyAreAndAFailedStepEndsTheGitSequence) {
    repo_.write(".tavrin/.platform/config.yaml", "project_id: 42\n");
    repo_.write("scripts/tavrin-attestation-check.sh", "# ours\n");
    // The link's target does not exist, so a check that follows links would report the script as
    // missing. The test needs the link itself to be noticed and kept.
    fs::create_symlink("missing-target", repo_ / "scripts/tavrin-post-commit-upload.sh");
    repo_.write(".gitignore", "caf\xe9/\n");  // not UTF-8: ensure_gitignore cannot read it
    const EnsureResult result = ensure_agent(repo_.path(), "copilot");
    EXPECT_EQ(result.mode, "project 42");
    // The result is dereferenced on the next line, so an empty one has to stop the test here.
    ASSERT_TRUE(result.git_hooks);
    EXPECT_EQ(result.git_hooks->kind, outcome::Kind::failed);
    EXPECT_TRUE(result.mcp.ok());  // copilot has no MCP file: done all the same
    EXPECT_EQ(read_file(repo_ / "scripts/tavrin-attestation-check.sh"), "# ours\n");
    EXPECT_TRUE(fs::is_symlink(repo_ / "scripts/tavrin-post-commit-upload.sh"));
    // The hook would have been installed after the .gitignore step. Its absence shows that the
    // sequence really stopped and did not merely report the failure.
    EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
}

// Writing to scripts/ here would land in a folder outside the workspace. The git hooks step must
// give up instead, and the folder behind the link must stay empty.
TEST_F(Wiring, AScriptsFolderLinkingOutOfTheWorkspaceIsNotWrittenThrough) {
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), repo_ / "scripts");
    const EnsureResult result = ensure_agent(repo_.path(), "claude-code");
    ASSERT_TRUE(result.git_hooks);
    EXPECT_FALSE(result.git_hooks->ok());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Git hooks belong to the repository and not to an agent, so both lines report them although there
// is one hook file.
TEST_F(Wiring, EveryAgentOfARepositoryReportsTheGitHooksInstalledOnce) {
    wire_agents(repo_.path(), {"codex", "opencode"}, true);
    EXPECT_EQ(piped_.text(),
              "✓ codex: instructions (no project yet), session-start hook, git hooks, mcp\n"
              "✓ opencode: instructions (no project yet), session-start hook, git hooks, mcp\n");
    const std::string hook = read_file(repo_ / ".git/hooks/pre-commit");
    // The first and last positions of the marker agree when there is one block; a second block
    // added for opencode would make them differ.
    EXPECT_EQ(hook.find("# tavrin-precommit-hook"), hook.rfind("# tavrin-precommit-hook"));
}

// A hook the team commits (husky's) holding an earlier version's block: `setup ensure`, which
// runs before every launch, leaves it and says so; the promptless setup brings it up to date.
TEST_F(Wiring, AHookGitTracksIsUpdatedOnlyWhenSetupIsAskedFor) {
    // With this setting git takes its hooks from .husky instead of .git/hooks, so that is the file
    // the wiring has to judge.
    repo_.git({"config", "core.hooksPath", ".husky"});
    const std::string tracked =
        "#!/bin/sh\n# tavrin-precommit-hook\nbash scripts/tavrin-attestation-check.sh || exit $?\n";
    repo_.write(".husky/pre-commit", tracked);
    repo_.git({"add", ".husky/pre-commit"});
    // The --no-verify option keeps this commit from running the pre-commit hook just added, whose
    // script does not exist in the repository yet.
    repo_.git({"commit", "-q", "--no-verify", "-m", "husky"});
    wire_agents(repo_.path(), {"codex"}, true);
    EXPECT_NE(piped_.text().find("git hooks skipped: " + (repo_ / ".husky/pre-commit").string() +
                                 " is left as it is: git tracks it"),
              std::string::npos)
        << piped_.text();
    EXPECT_EQ(read_file(repo_ / ".husky/pre-commit"), tracked);
    // The first call relied on the default for tracked hooks, which leaves them alone; this one
    // asks for a rewrite. The new block is recognised by its call to tavrin hook pre-commit, where
    // the old one ran the script.
    wire_agents(repo_.path(), {"codex"}, true, std::nullopt, installer::TrackedHook::rewrite);
    EXPECT_NE(read_file(repo_ / ".husky/pre-commit").find("tavrin hook pre-commit"),
              std::string::npos);
}

// Nothing was skipped or failed, so the line keeps its check mark; the limit on the gate is added
// in brackets after the list of steps.
TEST_F(Wiring, GeminiCliIsToldThatTheGateDoesNotApplyToItsCommits) {
    wire_agents(repo_.path(), {"gemini-cli"}, true);
    EXPECT_EQ(piped_.text(),
              "✓ gemini-cli: instructions (no project yet), session-start hook, git hooks, mcp "
              "(Gemini CLI runs git with hooks switched off: the gate does not apply to its "
              "commits, which are recorded at the next session start or tavrin sync)\n");
}

TEST_F(Wiring, AFolderWithoutGitNeverGetsGitHooks) {
    TempDir folder;
    // One AGENTS.md is a sign shared by four agents, so a single file leads to the four lines
    // below, in this order.
    write_file(folder / "AGENTS.md", "# Agents\n");
    fs::create_directories(folder / ".git");  // even with a .git, a folder is wired without hooks
    wire_folder(folder.path());
    EXPECT_EQ(piped_.text(),
              "✓ codex: instructions (no project yet), session-start hook, mcp\n"
              "✓ opencode: instructions (no project yet), session-start hook, mcp\n"
              "✓ windsurf: instructions (no project yet), session-start hook, mcp\n"
              "✓ devin: instructions (no project yet), session-start hook, mcp\n");
    EXPECT_FALSE(fs::exists(folder / "scripts"));

    TempDir empty;
    // The console still holds the four lines from the first folder, so just the end of the text is
    // compared.
    wire_folder(empty.path());
    EXPECT_TRUE(
        piped_.text().ends_with("  ○ Agents — none detected — tavrin setup ensure --agent <a>\n"));
}

}  // namespace
}  // namespace tavrin::setup_cmd
