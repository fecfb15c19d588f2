// `tavrin setup doctor` as a user runs it: the built binary on real repositories.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/temp.hpp"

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

// A repository set up by `tavrin setup </dev/null` as a new user sets it up.
TEST(SetupDoctor, ARepositorySetUpByTheToolPassesOnceItsHarnessIsCommitted) {
    const SetUpRepo repo;
    ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    const auto doctor = [&] {
        const CliResult result = repo.tavrin({"setup", "doctor"});
        EXPECT_EQ(result.exit_code, 0);
        return result;
    };

    CliResult result = doctor();
    EXPECT_TRUE(shows(result,
                      "not committed: .claude/settings.json, .mcp.json — a fresh clone or "
                      "cloud container gets no tavrin harness → git add "
                      ".claude/settings.json .mcp.json"))
        << result.out;
    EXPECT_TRUE(shows(result, "verified for claude-code")) << result.out;
    EXPECT_TRUE(shows(result, "\n  6/7 passed · 1 warning(s)\n")) << result.out;

    ASSERT_EQ(repo.git({"add", ".claude/settings.json", ".mcp.json"}).exit_code, 0);
    const GitRun committed =
        repo.git({"commit", "-m", "Share the harness"}, {{"SKIP_ATTESTATION", "1"}});
    ASSERT_EQ(committed.exit_code, 0) << committed.output;
    EXPECT_TRUE(shows(doctor(), "\n  7/7 passed\n"));

    // The user's own post-commit hook without the tool's block fails with its remedy; the
    // remedy puts the block back and keeps the user's line.
    write_file(repo / ".git/hooks/post-commit", "#!/bin/sh\necho my own step\n");
    result = doctor();
    EXPECT_TRUE(shows(result, "post-commit missing tavrin marker → tavrin setup hooks"))
        << result.out;
    EXPECT_TRUE(shows(result, "\n  6/7 passed · 1 failed\n")) << result.out;
    ASSERT_EQ(repo.tavrin({"setup", "hooks"}).exit_code, 0);
    EXPECT_TRUE(shows(doctor(), "\n  7/7 passed\n"));
    EXPECT_TRUE(
        read_file(repo / ".git/hooks/post-commit").starts_with("#!/bin/sh\necho my own step\n"));

    // A husky-style hooks folder: failing until the hooks are installed where git runs them.
    repo.repo().git({"config", "core.hooksPath", ".husky/_"});
    result = doctor();
    EXPECT_TRUE(shows(result, "\n  5/7 passed · 2 failed\n")) << result.out;
    ASSERT_EQ(repo.tavrin({"setup", "hooks"}).exit_code, 0);
    result = doctor();
    EXPECT_TRUE(shows(result, (repo / ".husky/_").string())) << result.out;
    EXPECT_TRUE(shows(result, "\n  7/7 passed\n")) << result.out;
}

}  // namespace
}  // namespace tavrin::test
