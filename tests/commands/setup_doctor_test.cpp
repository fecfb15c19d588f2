// `tavrin setup doctor` as a user runs it: the built binary on real repositories.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/temp.hpp"
#include "tavrin/hooks/installer.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

CliResult doctor(const fs::path& cwd, const TempHome& home) {
    // Wide enough that no cell wraps.
    auto env = home.env();
    env.emplace_back("COLUMNS", "400");
    return run_tavrin({"setup", "doctor"}, {.cwd = cwd, .env = env});
}

bool shows(const CliResult& result, const std::string& text) {
    return result.out.find(text) != std::string::npos;
}

TEST(SetupDoctor, ChecksTheRootOfTheRepositoryItRunsIn) {
    TempHome home;
    TempRepo repo;
    repo.git({"config", "core.hooksPath", "[red]hooks"});
    fs::create_directories(repo / "src/deep");
    const CliResult result = doctor(repo / "src/deep", home);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // Piped: no header rule; markup in a value prints as written.
    EXPECT_FALSE(result.out.starts_with("─"));
    EXPECT_TRUE(shows(result, "core.hooksPath='[red]hooks'")) << result.out;
    EXPECT_TRUE(shows(result, (repo / "[red]hooks").string() + ": pre-commit hook missing"))
        << result.out;
    EXPECT_TRUE(shows(result, "\n  3/7 passed · 2 warning(s) · 2 failed\n")) << result.out;
}

TEST(SetupDoctor, OutsideARepositoryReportsWithoutAnError) {
    TempHome home;
    TempDir plain;
    const CliResult result = doctor(plain.path(), home);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(shows(result, "not a git repository — hook checks may not apply")) << result.out;
    EXPECT_TRUE(shows(result, "\n  3/7 passed · 4 warning(s)\n")) << result.out;
}

TEST(SetupDoctor, ASetUpRepositoryPassesOnceItsHarnessIsCommitted) {
    TempHome home;
    TempRepo repo;
    installer::install_hooks(repo.path(), installer::PRE_COMMIT_COMMAND,
                             installer::POST_COMMIT_COMMAND, {"claude-code"});
    repo.write(".tavrin/.platform/config.yaml", "agents:\n- claude-code\n");
    repo.write(".gitignore", ".tavrin/.platform/\n");

    CliResult result = doctor(repo.path(), home);
    EXPECT_TRUE(shows(result, "git add .claude/settings.json")) << result.out;
    EXPECT_TRUE(shows(result, "\n  6/7 passed · 1 warning(s)\n")) << result.out;

    // The hooks would run the tool's scripts, which this repository does not hold.
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "--no-verify", "-m", "harness"});
    result = doctor(repo.path(), home);
    EXPECT_TRUE(shows(result, "\n  7/7 passed\n")) << result.out;

    // A removed post-commit block fails with its remedy, and passes once it is back.
    fs::remove(repo / ".git/hooks/post-commit");
    result = doctor(repo.path(), home);
    EXPECT_TRUE(shows(result, "post-commit hook missing → tavrin setup hooks")) << result.out;
    EXPECT_TRUE(shows(result, "\n  6/7 passed · 1 failed\n")) << result.out;
    installer::install_post_commit_hook(repo.path(), installer::POST_COMMIT_COMMAND);
    EXPECT_TRUE(shows(doctor(repo.path(), home), "\n  7/7 passed\n"));
}

}  // namespace
}  // namespace tavrin::test
