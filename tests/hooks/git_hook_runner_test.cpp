// `tavrin hook`, the command git's blocks run, as git runs it: the built binary in the top of a
// work tree, with the environment git gives.

#include <gtest/gtest.h>

#include <string>

#include "support/cli_runner.hpp"
#include "support/temp.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

class GitHookCommand : public ::testing::Test {
  protected:
    GitHookCommand() {
        fs::create_symlink("/usr/bin/git", bin_ / "git");
        repo_.write(".tavrin/.platform/config.yaml", "project_id: 1\n");
    }
    CliResult hook(const std::vector<std::string>& words, Env extra = {}) const {
        std::vector<std::string> args{"hook"};
        args.insert(args.end(), words.begin(), words.end());
        Env env = home_.env();
        env.emplace_back("PATH", bin_.path().string() + ":/usr/bin:/bin");
        env.insert(env.end(), extra.begin(), extra.end());
        return run_tavrin(args, {.cwd = repo_.path(), .env = env});
    }

    TempHome home_;
    TempRepo repo_;
    TempDir bin_;
};

// The gate's text runs in the folder git runs hooks in and sees git's environment: the waiver
// leaves its marker there, and without it the gate refuses the commit with its status.
TEST_F(GitHookCommand, RunsTheGateInTheWorkTreeWithGitsEnvironment) {
    const CliResult waived = hook({"pre-commit"}, {{"SKIP_ATTESTATION", "1"}});
    EXPECT_EQ(waived.exit_code, 0) << waived.err;
    EXPECT_EQ(waived.err, "[tavrin] Attestation skipped (SKIP_ATTESTATION=1)\n");
    EXPECT_TRUE(fs::exists(repo_ / ".tavrin/.skip-marker"));

    const CliResult refused = hook({"pre-commit"});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.out.find("attestation required"), std::string::npos) << refused.out;
}

// The blocks tell an older tool's usage status from the gate's own by asking `--check`, which
// this tool answers at once and silently.
TEST_F(GitHookCommand, WordsThatNameNoHookGetTheUsageLineAndTheCheckPasses) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"pre-push"}, {"--help"}, {"--check", "pre-commit"}}) {
        const CliResult result = hook(words);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err, "Usage: tavrin hook pre-commit|post-commit [ARGS]...\n");
    }
    const CliResult check = hook({"--check"});
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.out + check.err, "");
}

// Hooks fail open: without bash to run the text, the commit goes on and one line says what did
// not run.
TEST_F(GitHookCommand, WithoutBashTheHookSaysWhatDidNotRunAndLetsGitGoOn) {
    Env env = home_.env();
    env.emplace_back("PATH", bin_.path().string());
    for (const auto& [name, what] : {std::pair{"pre-commit", "the attestation gate"},
                                     {"post-commit", "the post-commit capture"}}) {
        const CliResult result = run_tavrin({"hook", name}, {.cwd = repo_.path(), .env = env});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err,
                  std::string("[tavrin] bash was not found, so ") + what + " did not run\n");
    }
}

}  // namespace
}  // namespace tavrin::test
