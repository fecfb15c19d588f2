// `tavrin setup doctor` as a user runs it: the built binary on real repositories.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/sha256.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

CliResult doctor(const fs::path& cwd, const TempHome& home) {
    // Wide enough that no cell wraps.
    auto env = home.env();
    env.emplace_back("COLUMNS", "400");
    return run_tavrin_in_process({"setup", "doctor"}, {.cwd = cwd, .env = env});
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

    // husky 9: core.hooksPath on .husky/_, where every hook is a stub that sources husky's
    // runner, which runs the user's .husky/<hook> and exits. Failing until the blocks are in
    // those files (husky rewrites .husky/_ on every npm install); then a commit goes through the
    // stubs and is recorded.
    repo.repo().git({"config", "core.hooksPath", ".husky/_"});
    const fs::path husky = fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/hook-managers/husky-9";
    fs::create_directories(repo / ".husky/_");
    fs::copy_file(husky / "h", repo / ".husky/_/h");
    for (const char* hook : {"pre-commit", "post-commit"}) {
        fs::copy_file(husky / "stub", repo / ".husky/_" / hook);
        fs::permissions(repo / ".husky/_" / hook, fs::perms::owner_all, fs::perm_options::add);
    }
    result = doctor();
    EXPECT_TRUE(shows(result, "pre-commit hook missing")) << result.out;
    EXPECT_TRUE(shows(result, "\n  6/7 passed · 1 failed\n")) << result.out;
    ASSERT_EQ(repo.tavrin({"setup", "hooks"}).exit_code, 0);
    result = doctor();
    EXPECT_TRUE(shows(result, "\n  7/7 passed\n")) << result.out;
    EXPECT_NE(read_file(repo / ".husky/pre-commit").find("tavrin-precommit-hook"),
              std::string::npos);
    EXPECT_EQ(read_file(repo / ".husky/_/pre-commit"), read_file(husky / "stub"));
    repo.repo().write("work.txt", "work\n");
    ASSERT_EQ(repo.git({"add", "work.txt"}).exit_code, 0);
    const GitRun through_husky =
        repo.git({"commit", "-m", "Through husky"}, {{"SKIP_ATTESTATION", "1"}});
    ASSERT_EQ(through_husky.exit_code, 0) << through_husky.output;
    const std::string head = repo.repo().git({"rev-parse", "HEAD"}).substr(0, 40);
    EXPECT_NE(read_file(repo / ".tavrin/.platform/log.jsonl").find(head), std::string::npos);

    // simple-git-hooks set to drop the hooks it does not manage.
    fs::copy_file(
        fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/hook-managers/simple-git-hooks/package.json",
        repo / "package.json");
    result = doctor();
    EXPECT_TRUE(shows(result, "npm install deletes tavrin's post-commit hook")) << result.out;
    EXPECT_TRUE(shows(result, "\n  6/7 passed · 1 warning(s)\n")) << result.out;

    // Taking the tool out again leaves husky's own lines as they were (blank lines aside).
    const CliResult removed = repo.tavrin({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    const auto without_line_ends = [](std::string text) {
        std::erase(text, '\n');
        return text;
    };
    for (const char* hook : {"pre-commit", "post-commit"}) {
        EXPECT_EQ(without_line_ends(read_file(repo / ".husky/_" / hook)),
                  without_line_ends(read_file(husky / "stub")))
            << hook;
        EXPECT_FALSE(fs::exists(repo / ".husky" / hook)) << hook;
    }
    EXPECT_FALSE(fs::exists(repo / ".tavrin"));
}

// Every entry under `root` (links not followed) with what a write would change: its kind and
// mode, inode, modification time and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " " +
                            std::to_string(info.st_mtim.tv_sec) + "." +
                            std::to_string(info.st_mtim.tv_nsec);
        if (S_ISREG(info.st_mode)) state += " " + sha256_hex(read_file(entry.path()));
        if (S_ISLNK(info.st_mode)) state += " -> " + fs::read_symlink(entry.path()).string();
        entries[fs::relative(entry.path(), root).string()] = state;
    }
    return entries;
}

// The entries that differ between two snapshots, one per line.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [path, state] : before) {
        const auto found = after.find(path);
        if (found == after.end())
            out += "removed " + path + "\n";
        else if (found->second != state)
            out += "changed " + path + "\n";
    }
    for (const auto& [path, state] : after)
        if (!before.contains(path)) out += "added " + path + "\n";
    return out;
}

// The doctor only reads: whatever it finds, the repository and the home are as they were.
TEST(SetupDoctor, LeavesTheRepositoryAndTheHomeAsItFoundThem) {
    struct Situation {
        std::string name;
        std::function<void(const TempRepo&)> arrange;
    };
    const std::vector<Situation> situations = {
        {"a legacy config.json naming a project, no rules cache",
         [](const TempRepo& repo) {
             repo.write(".tavrin/config.json", R"({"project_id": 42, "agents": ["claude-code"]})");
         }},
        {"a legacy .tavrin file",
         [](const TempRepo& repo) { repo.write(".tavrin", R"({"project_id": 42})"); }},
        {"a damaged configuration and rules cache",
         [](const TempRepo& repo) {
             repo.write(".tavrin/.platform/config.yaml", "project_id: [\n");
             repo.write(".tavrin/.platform/tavrinrules.yaml", "rules: {\n");
         }},
        {"simple-git-hooks dropping unmanaged hooks",
         [](const TempRepo& repo) {
             repo.write("package.json", R"({"devDependencies": {"simple-git-hooks": "2"}})");
             repo.write(".simple-git-hooks.js", "module.exports = {}\n");
         }},
        {"a hooks folder set in the git configuration",
         [](const TempRepo& repo) {
             repo.git({"config", "core.hooksPath", "hooks"});
         }},
    };
    for (const Situation& situation : situations) {
        TempHome home;
        TempRepo repo;
        situation.arrange(repo);
        const auto repo_before = snapshot(repo.path());
        const auto home_before = snapshot(home.path());
        EXPECT_EQ(doctor(repo.path(), home).exit_code, 0) << situation.name;
        EXPECT_EQ(changes(repo_before, snapshot(repo.path())), "") << situation.name;
        EXPECT_EQ(changes(home_before, snapshot(home.path())), "") << situation.name;
    }
    // A repository the tool set up, with everything its checks look at in place.
    const SetUpRepo set_up;
    ASSERT_EQ(set_up.setup_run().exit_code, 0) << set_up.setup_run().err;
    const auto repo_before = snapshot(set_up.root());
    const auto home_before = snapshot(set_up.home().path());
    EXPECT_EQ(set_up.tavrin({"setup", "doctor"}).exit_code, 0);
    EXPECT_EQ(changes(repo_before, snapshot(set_up.root())), "");
    EXPECT_EQ(changes(home_before, snapshot(set_up.home().path())), "");
}

}  // namespace
}  // namespace tavrin::test
