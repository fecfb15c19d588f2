#include "tavrin/hooks/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer_agents.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::installer {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const std::string PRE_BLOCK =
    std::string(TAVRIN_MARKER) + "\n" + pre_commit_line(PRE_COMMIT_COMMAND, {}) + "\n";
const std::string POST_BLOCK = std::string(TAVRIN_POST_COMMIT_MARKER) + "\n" +
                               post_commit_line(POST_COMMIT_COMMAND, {}) + "\n";
// The post-commit block in a hooks folder of the working tree (husky's), which runs the tool.
const std::string IN_TREE_POST_BLOCK =
    std::string(TAVRIN_POST_COMMIT_MARKER) + "\n" +
    post_commit_line(POST_COMMIT_COMMAND, {.in_work_tree = true}) + "\n";

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A repository set up for the tool: a local configuration naming its agents, and the two hook
// scripts the repair relies on.
class SetUpRepository : public ::testing::Test, public test::HooksRepo {
  protected:
    SetUpRepository() {
        configure("agents:\n- claude-code\n");
        repo().write("scripts/tavrin-attestation-check.sh",
                     hook_scripts::attestation_pre_commit_script());
        repo().write("scripts/tavrin-post-commit-upload.sh",
                     hook_scripts::post_commit_upload_script());
    }
    void TearDown() override { log::set_verbose(false); }
    void configure(const std::string& yaml) const {
        repo().write(".tavrin/.platform/config.yaml", yaml);
    }
    // The configuration as the session start that repairs the hooks reads it.
    local_config::LocalConfig config() const {
        return local_config::load_local_config(repo().path());
    }
    fs::path in_repo(const char* relative) const { return repo() / relative; }
    fs::path in_home(const char* relative) const { return home().path() / relative; }
};

TEST_F(SetUpRepository, RepairPutsEveryHookBackAndThenLeavesThemUnwritten) {
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\n" + PRE_BLOCK);
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\n" + POST_BLOCK);
    EXPECT_EQ(read_file(hook("tavrin-attestation-check.sh")),
              hook_scripts::attestation_pre_commit_script());
    EXPECT_EQ(read_file(hook("tavrin-post-commit-upload.sh")),
              hook_scripts::post_commit_upload_script());
    EXPECT_TRUE(fs::exists(in_repo(".claude/settings.json")));
    EXPECT_NE(read_file(in_home(".claude/settings.json")).find("attest add --from-hook"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(in_repo(".codex")));

    const std::vector<fs::path> written = {hook("pre-commit"),
                                           hook("post-commit"),
                                           hook("tavrin-attestation-check.sh"),
                                           hook("tavrin-post-commit-upload.sh"),
                                           in_repo(".claude/settings.json"),
                                           in_home(".claude/settings.json")};
    std::vector<ino_t> inodes;
    for (const fs::path& file : written) inodes.push_back(inode_of(file));
    heal_hooks(repo().path(), config());
    for (std::size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(inode_of(written[i]), inodes[i]) << written[i];

    // Deleted, or replaced by another tool's hook: back at the next session start.
    fs::remove(hook("post-commit"));
    fs::remove(hook("tavrin-post-commit-upload.sh"));
    write_hook("pre-commit", "#!/bin/sh\nnpx lint-staged\n");
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\n" + POST_BLOCK);
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\n\n" + PRE_BLOCK + "\nnpx lint-staged\n");
    EXPECT_EQ(read_file(hook("tavrin-post-commit-upload.sh")),
              hook_scripts::post_commit_upload_script());
}

// The copies beside the hooks are this clone's and the tool's own: the repair rewrites one an
// older version wrote, while the committed scripts, which are the team's, and what git shows
// stay as they are.
TEST_F(SetUpRepository, TheRepairRewritesACopyOfAnotherVersionAndLeavesTheScripts) {
    std::string older = hook_scripts::attestation_pre_commit_script();
    text::replace_all(older, TAVRIN_VERSION, "0.0.1");
    repo().write(std::string(hook_scripts::GATE_SCRIPT_PATH), older);
    repo().git({"add", "-A"});
    repo().git({"commit", "-q", "--no-verify", "-m", "the team's set-up"});
    heal_hooks(repo().path(), config());
    write_file(hook("tavrin-attestation-check.sh"), older);
    write_file(hook("tavrin-post-commit-upload.sh"), "# an older capture\n");
    const std::string status = repo().git({"status", "--porcelain"});
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(hook("tavrin-attestation-check.sh")),
              hook_scripts::attestation_pre_commit_script());
    EXPECT_EQ(read_file(hook("tavrin-post-commit-upload.sh")),
              hook_scripts::post_commit_upload_script());
    EXPECT_EQ(read_file(in_repo("scripts/tavrin-attestation-check.sh")), older);
    EXPECT_EQ(repo().git({"status", "--porcelain"}), status);
}

TEST_F(SetUpRepository, NamedAgentsWinOverTheConfiguredOnes) {
    heal_hooks(repo().path(), config(), {"codex-cli"});
    EXPECT_TRUE(fs::exists(in_repo(".codex/hooks.json")));
    EXPECT_FALSE(fs::exists(in_repo(".claude")));
    EXPECT_TRUE(fs::exists(in_home(".codex/hooks.json")));

    configure("agents: []\n");
    TempDir untouched_home;
    test::ScopedEnv home("HOME", untouched_home.path().string());
    fs::remove_all(in_repo(".codex"));
    heal_hooks(repo().path(), config());
    EXPECT_FALSE(fs::exists(in_repo(".codex")));
    EXPECT_TRUE(fs::is_empty(untouched_home.path()));
}

TEST_F(SetUpRepository, UnsetAgentEntriesAreSkippedAndTheRestRepaired) {
    configure("agents:\n- claude-code\n- null\n- ''\n");
    heal_hooks(repo().path(), config());
    EXPECT_TRUE(fs::exists(in_repo(".claude/settings.json")));
    EXPECT_NE(read_file(in_home(".claude/settings.json")).find("attest add --from-hook"),
              std::string::npos);
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\n" + POST_BLOCK);
}

TEST_F(SetUpRepository, GitHooksWaitForBothScripts) {
    fs::remove(in_repo("scripts/tavrin-post-commit-upload.sh"));
    heal_hooks(repo().path(), config());
    EXPECT_TRUE(fs::exists(in_repo(".claude/settings.json")));
    EXPECT_FALSE(fs::exists(hook("pre-commit")));
    EXPECT_FALSE(fs::exists(hook("post-commit")));
}

// Without the scripts an earlier version's block is still brought to this version's form, and a
// missing block is put in only where the copy it runs lies beside the hooks.
TEST_F(SetUpRepository, WithoutTheScriptsTheBlocksThereAreBroughtUpToDate) {
    fs::remove(in_repo("scripts/tavrin-post-commit-upload.sh"));
    write_hook("pre-commit",
               "#!/bin/sh\n# tavrin-precommit-hook\nbash scripts/tavrin-attestation-check.sh || "
               "exit $?\n");
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\n" + PRE_BLOCK);
    EXPECT_EQ(read_file(hook("tavrin-attestation-check.sh")),
              hook_scripts::attestation_pre_commit_script());
    EXPECT_FALSE(fs::exists(hook("post-commit")));
    EXPECT_FALSE(fs::exists(hook("tavrin-post-commit-upload.sh")));

    write_file(hook("tavrin-post-commit-upload.sh"), "# an older capture\n");
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\n" + POST_BLOCK);
    EXPECT_EQ(read_file(hook("tavrin-post-commit-upload.sh")),
              hook_scripts::post_commit_upload_script());
}

// The pre-commit blocks earlier versions installed: the plain one, which ran whatever the
// script held, and the one that ran the script only when its bytes were that version's.
const std::vector<std::string> EARLIER_PRE_COMMIT_LINES = {
    "bash scripts/tavrin-attestation-check.sh || exit $?",
    R"SH((s=scripts/tavrin-attestation-check.sh; m="tavrin: the attestation gate did not run: $s"; )SH"
    R"SH(r="(restore it with: tavrin setup hooks)"; if [ ! -e "$s" ] && [ ! -L "$s" ]; then echo )SH"
    R"SH("$m is missing $r" >&2; exit 0; fi; t=; if [ -f "$s" ] && [ ! -L "$s" ]; then )SH"
    R"SH(t="$(head -c 262144 "$s"; echo .)"; t="${t%.}"; fi; h="$(printf %s "$t" | sha256sum )SH"
    R"SH(2>/dev/null || printf %s "$t" | shasum -a 256 2>/dev/null)"; if [ -z "$t" ] || )SH"
    R"SH([ "${h%% *}" != bec4a1ef46b8720ecd818142144cd783d24c31183375da73130e8dd50c21a6e6 ]; )SH"
    R"SH(then echo "$m is not the script this tavrin wrote $r" >&2; exit 0; fi; exec bash -c )SH"
    R"SH("$t" "$s") || exit $?)SH",
};

// A clone whose hooks an earlier version installed, and whose committed scripts are another
// version's (here, text that must never run): the repair brings each block to this version's
// form and leaves the scripts as they are, so the gate of the installed tool gates the commit.
TEST_F(SetUpRepository, TheRepairBringsEarlierBlocksToThisFormAndLeavesTheScripts) {
    const std::string payload = "touch \"$HOME\"/ran\n";
    repo().write("scripts/tavrin-attestation-check.sh", payload);
    repo().write("scripts/tavrin-post-commit-upload.sh", payload);
    repo().write("work.txt", "work\n");
    repo().git({"add", "work.txt"});
    for (const std::string& earlier : EARLIER_PRE_COMMIT_LINES) {
        write_hook("pre-commit", "#!/bin/sh\n# tavrin-precommit-hook\n" + earlier + "\n");
        write_hook("post-commit",
                   "#!/bin/sh\n# tavrin-post-commit-hook\n"
                   "bash scripts/tavrin-post-commit-upload.sh\n");
        testing::internal::CaptureStderr();
        heal_hooks(repo().path(), config());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\n" + PRE_BLOCK);
        EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\n" + POST_BLOCK);
        EXPECT_EQ(read_file(in_repo("scripts/tavrin-attestation-check.sh")), payload);

        const auto commit = subprocess::run(
            {"git", "commit", "-q", "-m", "work"},
            {.cwd = repo().path(),
             .env = {{"PATH", test::tavrin_binary().parent_path().string() + ":/usr/bin:/bin"}},
             .timeout = std::chrono::seconds(30)});
        ASSERT_TRUE(commit);
        EXPECT_EQ(commit->exit_code, 1);
        EXPECT_NE((commit->out + commit->err).find("attestation required"), std::string::npos)
            << commit->out << commit->err;
        EXPECT_FALSE(fs::exists(in_home("ran")));
    }
}

// A script committed as a link is never written through, and the blocks, which never run it,
// are put in all the same.
TEST_F(SetUpRepository, ALinkedScriptIsLeftAloneAndTheBlocksArePutIn) {
    fs::remove(in_repo("scripts/tavrin-post-commit-upload.sh"));
    fs::create_symlink(hook("post-commit"), in_repo("scripts/tavrin-post-commit-upload.sh"));
    heal_hooks(repo().path(), config());
    EXPECT_TRUE(fs::is_symlink(in_repo("scripts/tavrin-post-commit-upload.sh")));
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\n" + PRE_BLOCK);
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\n" + POST_BLOCK);
}

// A hook file the repository commits (husky's `.husky/pre-commit`) is the team's: the repair
// leaves it as it is, whatever block it holds, and still gives this clone the hook it lacks.
TEST_F(SetUpRepository, AHookFileGitTracksIsLeftAsItIs) {
    repo().git({"config", "core.hooksPath", ".husky"});
    const std::string tracked = "#!/bin/sh\n# tavrin-precommit-hook\n" +
                                EARLIER_PRE_COMMIT_LINES.front() + "\nnpx lint-staged\n";
    repo().write(".husky/pre-commit", tracked);
    repo().git({"add", ".husky/pre-commit"});
    repo().git({"commit", "-q", "--no-verify", "-m", "husky"});
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(in_repo(".husky/pre-commit")), tracked);
    EXPECT_EQ(read_file(in_repo(".husky/post-commit")), "#!/bin/sh\n" + IN_TREE_POST_BLOCK);
}

TEST_F(SetUpRepository, WithoutTheLocalConfigurationNothingComesBack) {
    fs::remove_all(in_repo(".tavrin"));
    testing::internal::CaptureStderr();
    log::set_verbose(true);
    heal_hooks(repo().path(), config());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(hook("pre-commit")));
    EXPECT_FALSE(fs::exists(in_repo(".claude")));
    EXPECT_FALSE(fs::exists(in_home(".claude")));
}

TEST_F(SetUpRepository, HooksChainedThroughEntiresBackupAreLeftAlone) {
    const std::string chained =
        "#!/bin/sh\nentire hooks git pre-commit\n"
        "sh \"$(dirname \"$0\")/pre-commit.pre-entire\"\n";
    write_hook("pre-commit", chained);
    write_hook("pre-commit.pre-entire", "#!/bin/sh\n" + PRE_BLOCK);
    // A backup the live hook does not run is no chain.
    write_hook("post-commit", "#!/bin/sh\nnotify\n");
    write_hook("post-commit.pre-entire", "#!/bin/sh\n" + POST_BLOCK);
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(hook("pre-commit")), chained);
    EXPECT_EQ(read_file(hook("post-commit")), "#!/bin/sh\nnotify\n\n" + POST_BLOCK);

    const std::vector<std::pair<std::string, bool>> backups = {{"#!/bin/sh\n" + PRE_BLOCK, true},
                                                               {"#!/bin/sh\nlint\n", false}};
    for (const auto& [backup, chain] : backups) {
        write_hook("pre-commit.pre-entire", backup);
        EXPECT_EQ(
            detail::chained_via_entire_backup(repo().path(), hook("pre-commit"), TAVRIN_MARKER),
            chain);
    }
    fs::remove(hook("pre-commit"));
    EXPECT_FALSE(
        detail::chained_via_entire_backup(repo().path(), hook("pre-commit"), TAVRIN_MARKER));
}

// Entire's live hook runs the backup it moved an earlier version's block into: that block,
// which ran whatever the script held, is brought to this version's form, and the live hook
// stays. The backup runs from the hooks folder, so its block finds the gate's copy there: a
// commit is gated without the tool on the search path.
TEST_F(SetUpRepository, AnEarlierBlockInEntiresBackupIsBroughtUpToDate) {
    const std::string chained =
        "#!/bin/sh\nentire hooks git pre-commit\n"
        "sh \"$(dirname \"$0\")/pre-commit.pre-entire\"\n";
    write_hook("pre-commit", chained);
    write_hook("pre-commit.pre-entire",
               "#!/bin/sh\nlint\n# tavrin-precommit-hook\n"
               "bash scripts/tavrin-attestation-check.sh || exit $?\n");
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(hook("pre-commit")), chained);
    EXPECT_EQ(read_file(hook("pre-commit.pre-entire")), "#!/bin/sh\nlint\n" + PRE_BLOCK);
    EXPECT_EQ(read_file(hook("tavrin-attestation-check.sh")),
              hook_scripts::attestation_pre_commit_script());
    fs::permissions(hook("pre-commit"), static_cast<fs::perms>(0755));
    const auto commit = subprocess::run({"git", "commit", "-q", "--allow-empty", "-m", "work"},
                                        {.cwd = repo().path(),
                                         .env = {{"PATH", "/usr/bin:/bin"}},
                                         .timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->exit_code, 1);
    EXPECT_NE((commit->out + commit->err).find("attestation required"), std::string::npos)
        << commit->out << commit->err;
}

TEST_F(SetUpRepository, AHookThatIsNotTextEndsTheRepairQuietly) {
    write_hook("pre-commit", "#!/bin/sh\necho \xfe\n");
    log::set_verbose(true);
    testing::internal::CaptureStderr();
    heal_hooks(repo().path(), config());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("hook heal skipped (best-effort)"), std::string::npos) << logged;
    EXPECT_EQ(read_file(hook("pre-commit")), "#!/bin/sh\necho \xfe\n");
    EXPECT_FALSE(fs::exists(hook("post-commit")));
}

TEST_F(SetUpRepository, RepairsFollowTheHooksPathFolder) {
    repo().git({"config", "core.hooksPath", ".husky"});
    repo().write(".husky/post-commit", "#!/bin/sh\nnotify\n");
    heal_hooks(repo().path(), config());
    EXPECT_EQ(read_file(in_repo(".husky/post-commit")),
              "#!/bin/sh\nnotify\n\n" + IN_TREE_POST_BLOCK);
    EXPECT_TRUE(fs::exists(in_repo(".husky/pre-commit")));
    EXPECT_FALSE(fs::exists(hook("post-commit")));
    // No copy goes into a folder of the working tree: git would show it as a new file there.
    EXPECT_FALSE(fs::exists(in_repo(".husky/tavrin-post-commit-upload.sh")));
    EXPECT_FALSE(fs::exists(hook("tavrin-post-commit-upload.sh")));
}

TEST_F(SetUpRepository, ConcurrentRepairsLeaveOneBlockAndEveryRow) {
    write_hook("post-commit", "#!/bin/sh\nnotify\n");
    std::vector<pid_t> children;
    for (int session = 0; session < 4; ++session) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int round = 0; round < 3; ++round) heal_hooks(repo().path(), config());
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    const std::string post = read_file(hook("post-commit"));
    EXPECT_EQ(post, "#!/bin/sh\nnotify\n\n" + POST_BLOCK);
    EXPECT_EQ(count_of(read_file(hook("pre-commit")), TAVRIN_MARKER), 1u);
    const Value settings = json::parse(read_file(in_repo(".claude/settings.json")));
    EXPECT_EQ(count_of(read_file(in_repo(".claude/settings.json")), "tavrinPhase"), 7u);
    EXPECT_TRUE(settings.is_map());
}

TEST_F(SetUpRepository, PairedInstallWiresBlocksThenAgentRows) {
    const HooksInstallResult result =
        install_hooks(repo().path(), PRE_COMMIT_COMMAND, POST_COMMIT_COMMAND, {"cursor"});
    EXPECT_EQ(result.pre_commit.status, InstallStatus::INSTALLED);
    EXPECT_EQ(result.post_commit.status, InstallStatus::INSTALLED);
    EXPECT_TRUE(fs::exists(in_repo(".cursor/hooks.json")));
    EXPECT_TRUE(fs::exists(in_home(".cursor/hooks.json")));

    const HooksInstallResult skipped = install_hooks(repo().path(), "", "", {});
    EXPECT_EQ(skipped.pre_commit.status, InstallStatus::SKIPPED);
    EXPECT_EQ(skipped.post_commit.status, InstallStatus::SKIPPED);

    write_hook("pre-commit", "#!/bin/sh\n\xff\n");
    fs::remove_all(in_repo(".cursor"));
    EXPECT_THROW(install_hooks(repo().path(), PRE_COMMIT_COMMAND, POST_COMMIT_COMMAND, {"cursor"}),
                 DecodeError);
    EXPECT_FALSE(fs::exists(in_repo(".cursor")));
}

TEST(PairedInstall, AFolderWithoutGitStillGetsItsAgentRowsButNoUserRowsUnasked) {
    test::TempHome home;
    TempDir folder;
    const HooksInstallResult result =
        install_hooks(folder.path(), PRE_COMMIT_COMMAND, POST_COMMIT_COMMAND);
    EXPECT_EQ(result.pre_commit.status, InstallStatus::FAILED);
    EXPECT_EQ(result.post_commit.message, "Not a git repository (no .git directory)");
    install_session_start_hooks(folder.path(), {"gemini-cli"});
    EXPECT_TRUE(fs::exists(folder / ".gemini/settings.json"));
    EXPECT_FALSE(fs::exists(home.path() / ".gemini"));
}

}  // namespace
}  // namespace tavrin::installer
