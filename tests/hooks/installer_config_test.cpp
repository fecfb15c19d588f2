/*
 * Exercises the transaction that edits a JSON settings file in place, along with the naming of the
 * lock that guards it. A transaction reads the file, hands the parsed document to a callback, and
 * writes the result back if the callback changed it. The tests look at the outcome from outside:
 * the bytes and inode of the file, links left in place, leftover temporary files, the text on
 * standard error and the returned flag. The small helpers capture that text, make a change that is
 * sure to cause a write, and fetch the inode.
 */
#include "tavrin/hooks/installer_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sidecar_lock.hpp"

namespace tavrin::installer::detail {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Runs `work` with standard error captured (warnings reach it; DEBUG lines stay silent).
template <class Work>
std::string stderr_of(Work&& work) {
    // The capture ends in the statement after the call, so `work` must not throw; googletest
    // allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// Makes a change that forces a write when the document starts as {}. An existing "hooks" member
// must be an object; a missing one is created first, and the pointer then refers to the member
// inside the document, so the marker lands there.
void add_marker(Map& document) {
    Value* hooks = document.find("hooks");
    if (hooks == nullptr) hooks = &document.set("hooks", Map{});
    hooks->as_map().set("SessionStart", List{Value("tavrin")});
}

struct stat stat_of(const fs::path& path) {
    // Zeroed first, so a path that cannot be read gives inode 0 instead of leftover memory.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

// Comparing bytes alone would miss a file replaced by an identical copy, so the inode is compared
// as well.
TEST(ConfigTransaction, AnUnchangedDocumentIsNeverWritten) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    // Neither text is in the form the writer produces, which indents by two spaces. A needless
    // write would therefore change the bytes too.
    const std::vector<std::string> layouts = {
        R"({"b": 1,   "a": [1, 2]})",
        "{\n    \"a\": [1, 2],\n    \"b\": 1\n}\n",
    };
    for (const std::string& layout : layouts) {
        write_file(file, layout);
        // Taken after write_file, since the setup may itself give the path a new inode.
        const ino_t inode = stat_of(file).st_ino;
        config_transaction(file, [](Map&) {}, {.confine_to = std::nullopt});
        // Reordering members is no change either.
        config_transaction(
            file,
            [](Map& document) {
                // The values are copied into a new map before the assignment replaces the map they
                // were found in. For the first layout this turns b, a into a, b; the second
                // already has that order.
                Map reordered{{"a", *document.find("a")}, {"b", *document.find("b")}};
                document = reordered;
            },
            {.confine_to = std::nullopt});
        EXPECT_EQ(read_file(file), layout);
        EXPECT_EQ(stat_of(file).st_ino, inode);
    }
}

// The parent folder .claude is missing at first as well, so the second transaction has to create
// both the folder and the file.
TEST(ConfigTransaction, AMissingFileIsCreatedOnlyWhenSomethingIsAdded) {
    TempDir dir;
    const fs::path file = dir / ".claude/settings.json";
    config_transaction(file, [](Map&) {}, {.confine_to = std::nullopt});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir / ".claude/settings.json.lock")) << "locks stay in our own folders";
    config_transaction(file,
                       [](Map& document) {
                           document.set("hooks", Map{{"SessionStart", List{}}, {"Stop", Map{}}});
                           document.set("name", "café ☕");
                       },
                       {.confine_to = std::nullopt});
    EXPECT_EQ(read_file(file),
              "{\n  \"hooks\": {\n    \"SessionStart\": [],\n    \"Stop\": {}\n  },\n"
              "  \"name\": \"café ☕\"\n}\n");
    // The temporary file sits beside the target and carries the process id in its name. It must be
    // gone after a successful write.
    EXPECT_FALSE(
        fs::exists(dir / (".claude/settings.json.tavrin-tmp." + std::to_string(::getpid()))));
}

TEST(ConfigTransaction, AFileThatIsNotAJsonObjectIsLeftByteForByte) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    struct Case {
        std::string content;
        std::string warning;
    };
    // An empty file counts as unreadable, not as an empty object, and comments or trailing commas
    // are not accepted. Valid JSON whose top level is a list or a string gets a different warning.
    const std::vector<Case> cases = {
        {"", "could not be read, so tavrin's hooks were not installed ("},
        {"{\n  // mine\n  \"a\": 1,\n}\n",
         "could not be read, so tavrin's hooks were not installed"},
        {"[]", "is not a JSON object, so tavrin's hooks were not installed"},
        {"\"text\"", "is not a JSON object, so tavrin's hooks were not installed"},
    };
    for (const Case& c : cases) {
        write_file(file, c.content);
        // Shows that the callback does not run at all, which unchanged bytes alone would not
        // prove.
        bool edited = false;
        const std::string logged = stderr_of([&] {
            config_transaction(file, [&](Map&) { edited = true; }, {.confine_to = std::nullopt});
        });
        EXPECT_FALSE(edited) << c.content;
        EXPECT_EQ(read_file(file), c.content);
        EXPECT_NE(logged.find(file.string() + " " + c.warning), std::string::npos) << logged;
        // The warning is meant for users, so the name of the exception type must not appear in it.
        EXPECT_EQ(logged.find("ParseError"), std::string::npos) << logged;
    }
    // The byte 0xFF cannot occur in UTF-8. This case is raised to the caller as DecodeError,
    // unlike the malformed JSON above, which ends in a warning.
    write_file(file, "{\"a\": \"\xff\"}");
    EXPECT_THROW(config_transaction(file, [](Map&) {}, {.confine_to = std::nullopt}), DecodeError);
    EXPECT_EQ(read_file(file), "{\"a\": \"\xff\"}");
}

TEST(ConfigTransaction, AFailingEditWritesNothing) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    write_file(file, "{}");
    EXPECT_THROW(config_transaction(file,
                                    [](Map& document) {
                                        // The document is changed before the throw, so the test
                                        // would notice a half-finished edit reaching the disk.
                                        add_marker(document);
                                        throw std::runtime_error("boom");
                                    },
                                    {.confine_to = std::nullopt}),
                 std::runtime_error);
    EXPECT_EQ(read_file(file), "{}");
    // The lock was released: the next transaction gets it at once.
    sidecar_lock::SidecarLock lock(foreign_lock_key(file, std::nullopt),
                                   std::chrono::milliseconds(0));
    // The key is built from the same file and the same absent confinement as the transaction used,
    // so it names the same lock. With a timeout of zero, a lock still held would make this fail.
    EXPECT_TRUE(lock.acquired());
}

TEST(ForeignLocks, LiveInTheGitDirectoryOrTheUsersToolFolderNamedFromThePath) {
    const fs::path home = settings::home_directory();
    const fs::path user_locks = home / ".tavrin" / "locks";
    test::TempRepo repo;
    // The lock's name is the path relative to the repository with each slash written as %2F, which
    // keeps all locks in one flat folder.
    EXPECT_EQ(foreign_lock_key(repo / ".cursor/mcp.json", repo.path()),
              repo / ".git/tavrin-locks/.cursor%2Fmcp.json");
    // If slashes alone were escaped, both paths would become a%2Fb and two unrelated files would
    // share a lock.
    EXPECT_NE(foreign_lock_key(repo / "a%2Fb", repo.path()),
              foreign_lock_key(repo / "a/b", repo.path()));
    // A linked worktree's files lock in its own git directory.
    TempDir elsewhere;
    const fs::path worktree = elsewhere / "linked";
    repo.git({"worktree", "add", "-q", worktree.string()});
    const fs::path key = foreign_lock_key(worktree / ".mcp.json", worktree);
    // Three steps up from the lock file pass its lock folder and the linked tree's own directory,
    // ending at .git/worktrees.
    EXPECT_EQ(key.parent_path().parent_path().parent_path(), repo / ".git/worktrees");
    EXPECT_EQ(key.filename(), ".mcp.json");
    // The user's own files, a folder that is no repository and a file outside the tree.
    EXPECT_EQ(foreign_lock_key(home / ".codeium/windsurf/mcp_config.json", std::nullopt),
              user_locks / ".codeium%2Fwindsurf%2Fmcp_config.json");
    // The file lies outside the given repository, so the key falls back to the user's folder and
    // is named relative to the home directory.
    EXPECT_EQ(foreign_lock_key(home / ".claude/settings.json", repo.path()),
              user_locks / ".claude%2Fsettings.json");
    // The folder alone is compared, because the name would depend on the temporary path.
    EXPECT_EQ(foreign_lock_key(elsewhere / "opencode.json", elsewhere.path()).parent_path(),
              user_locks);
}

TEST(ConfigTransaction, ALinkedConfigurationKeepsItsLink) {
    TempDir dir;
    write_file(dir / "dotfiles/settings.json", "{}");
    fs::create_directories(dir / "home/.claude");
    fs::create_symlink(dir / "dotfiles/settings.json", dir / "home/.claude/settings.json");
    config_transaction(dir / "home/.claude/settings.json", add_marker,
                       {.confine_to = std::nullopt});
    // is_symlink looks at the link itself. Renaming a new file over this path would have turned it
    // into a regular file and left the target without the change.
    EXPECT_TRUE(fs::is_symlink(dir / "home/.claude/settings.json"));
    EXPECT_NE(read_file(dir / "dotfiles/settings.json").find("tavrin"), std::string::npos);
}

// A repository's file that is a link out of the work tree, or into git's own files, is neither
// read nor written; one the repository keeps inside itself is followed and stays a link.
TEST(ConfigTransaction, ARepositorysLinkIsFollowedOnlyInsideTheWorkTree) {
    TempDir outside;
    TempDir repo;
    write_file(outside / "victim.json", "{}");
    write_file(repo / ".git/config.json", "{}");
    write_file(repo / "shared/settings.json", "{}");
    fs::create_directories(repo / ".claude");
    // A relative target is resolved from the folder holding the link, so this one leads to
    // shared/settings.json inside the repository.
    fs::create_symlink("../shared/settings.json", repo / ".claude/settings.json");
    EXPECT_TRUE(config_transaction(repo / ".claude/settings.json", add_marker,
                                   {.confine_to = repo.path()}));
    EXPECT_TRUE(fs::is_symlink(repo / ".claude/settings.json"));
    EXPECT_NE(read_file(repo / "shared/settings.json").find("tavrin"), std::string::npos);
    for (const fs::path& target : {outside / "victim.json", repo / ".git/config.json"}) {
        // Removes the link and not its target, so the path is free for the next link.
        fs::remove(repo / ".claude/settings.json");
        fs::create_symlink(target, repo / ".claude/settings.json");
        // Starts as true so that the refusal has to come from the returned value.
        bool usable = true;
        const std::string logged = stderr_of([&] {
            usable = config_transaction(repo / ".claude/settings.json", add_marker,
                                        {.confine_to = repo.path()});
        });
        EXPECT_FALSE(usable);
        EXPECT_EQ(read_file(target), "{}");
        EXPECT_TRUE(fs::is_symlink(repo / ".claude/settings.json"));
        // Compared in full, so nothing else may be logged. The message gives the absolute path
        // first, then the link relative to the work tree, then its target.
        EXPECT_EQ(logged, (repo / ".claude/settings.json").string() +
                              " is left alone: .claude/settings.json is a link to " +
                              target.string() + "\n");
    }
}

TEST(ConfigTransaction, AWriteThatFailsKeepsTheFileAndTheCallerGoesOn) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    write_file(file, "{}");
    // Something in the way of the temporary file makes the write fail, for any user.
    const fs::path in_the_way = dir / ("settings.json.tavrin-tmp." + std::to_string(::getpid()));
    // A folder that is not empty can be neither opened for writing nor unlinked as a file.
    // Permission bits would not do here, since root ignores them.
    fs::create_directories(in_the_way / "x");
    const std::string logged =
        stderr_of([&] { config_transaction(file, add_marker, {.confine_to = std::nullopt}); });
    EXPECT_EQ(read_file(file), "{}");
    // Stops at the opening bracket, so the test does not depend on the wording of the reason.
    EXPECT_NE(logged.find("Could not write " + file.string() + " ("), std::string::npos) << logged;
    EXPECT_TRUE(fs::exists(in_the_way / "x"));
}

// Each transaction must hold the lock from reading to writing. Otherwise two processes could start
// from the same content, and the later write would drop the earlier one's member.
TEST(ConfigTransaction, ConcurrentWritersKeepEachOthersChanges) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    write_file(file, "{}");
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 10;
    std::vector<pid_t> children;
    for (int writer = 0; writer < WRITERS; ++writer) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int round = 0; round < ROUNDS; ++round) {
                config_transaction(
                    file,
                    [&](Map& document) {
                        // Each name is used once, such as w2r7 for the third writer's eighth
                        // round, so no writer can hide another's loss by setting the same member.
                        document.set("w" + std::to_string(writer) + "r" + std::to_string(round),
                                     true);
                    },
                    {.confine_to = std::nullopt});
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    // All writers must be finished before the file is read. Their exit status is not looked at; a
    // child that died early shows up as missing members.
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    const Value written = json::parse(read_file(file));
    // 4 writers times 10 rounds make 40 members, and one lost update would make it fewer.
    EXPECT_EQ(written.as_map().size(), static_cast<std::size_t>(WRITERS * ROUNDS));
}

}  // namespace
}  // namespace tavrin::installer::detail
