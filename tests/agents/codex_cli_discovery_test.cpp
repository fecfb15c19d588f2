/*
 * Checks how Codex sessions are located on disk: which folder is searched, which files count as
 * rollouts, in what order they are tried, and how a session id or a repository path picks one of
 * them. The fixture supplies a temporary home and repository, and its rollout() helper writes real
 * files whose launch directory and modification time decide the outcome. The lookups can answer
 * from a remembered listing, so that memory is cleared before each fixture test. LaunchDirectory
 * is tested on plain strings, without files.
 */
#include "tavrin/agents/codex_cli_discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_code_fixture.hpp"
#include "agents/codex_cli_fixture.hpp"
#include "support/temp.hpp"
#include "tools/ordinary_user.hpp"

namespace tavrin::codex_cli {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::claude::set_mtime;
using test::codex::RolloutWriter;
using test::codex::session_uuid;

// A repository and the Codex sessions directory of a temporary home.
class CodexDiscovery : public ::testing::Test {
  protected:
    // A listing remembered from an earlier test describes that test's temporary home, so it must
    // be dropped before this one looks anything up.
    void SetUp() override { detail::forget_remembered_rollouts(); }

    fs::path sessions() const { return home_.path() / ".codex" / "sessions"; }
    std::string repo() const { return repo_.path().string(); }

    // Rollout `n` launched in `cwd`, last modified at `mtime`.
    fs::path rollout(int n, const std::string& cwd, std::int64_t mtime,
                     const std::string& day = "2025/09/14") const {
        // The modification time is set after writing, because writing the file sets it to the
        // current time. The file name holds the id and not the launch directory, so a second call
        // with the same n and day overwrites the first file.
        const fs::path path =
            RolloutWriter(session_uuid(n), cwd).turn_context("gpt-5").write_to(sessions(), day);
        set_mtime(path, mtime);
        return path;
    }

    std::vector<fs::path> newest_first() const {
        std::vector<fs::path> paths;
        for (const Rollout& found : rollouts_newest_first()) paths.push_back(found.path);
        return paths;
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(CodexDiscovery, TheSessionsDirectoryFollowsCodexHomeUnlessItIsEmpty) {
    EXPECT_EQ(sessions_dir(), sessions());
    {
        const ScopedEnv codex_home("CODEX_HOME", "/opt/codex");
        EXPECT_EQ(sessions_dir(), fs::path("/opt/codex/sessions"));
    }
    const ScopedEnv blank("CODEX_HOME", "");
    EXPECT_EQ(sessions_dir(), sessions());
}

TEST_F(CodexDiscovery, RolloutsAreFoundAtAnyDepthInsideTheTreeOnly) {
    const fs::path dated = rollout(1, repo(), 1000, "2025/09/14");
    const fs::path flat = rollout(2, repo(), 2000, "");
    // A directory with a matching name and a file without the "rollout-" prefix both lie inside
    // the tree, yet neither is a rollout.
    fs::create_directories(sessions() / "2025" / "09" / "15" / "rollout-folder.jsonl");
    test::write_file(sessions() / "2025" / "notes.jsonl", "{}\n");
    // Links: to a rollout inside the tree (kept under its own name), to one outside, into a
    // neighbouring folder that shares the name's start, dangling, and a linked folder.
    TempDir outside;
    const fs::path foreign = RolloutWriter(session_uuid(3), repo()).write_to(outside.path(), "");
    // The folder becomes .codex/sessions-old, whose path begins with the same text as
    // .codex/sessions. A containment test that compared strings instead of path components would
    // accept it.
    const fs::path neighbour =
        RolloutWriter(session_uuid(4), repo()).write_to(sessions().string() + "-old", "");
    fs::create_symlink(dated, sessions() / "rollout-link-inside.jsonl");
    fs::create_symlink(foreign, sessions() / "rollout-link-outside.jsonl");
    fs::create_symlink(neighbour, sessions() / "rollout-link-neighbour.jsonl");
    fs::create_symlink(sessions() / "gone.jsonl", sessions() / "rollout-dangling.jsonl");
    fs::create_directory_symlink(outside.path(), sessions() / "linked-folder");
    set_mtime(sessions() / "rollout-link-inside.jsonl", 1000);

    std::vector<fs::path> walked;
    for_each_rollout(ROLLOUT_PATTERN, [&](const fs::path& path) {
        walked.push_back(path);
        return true;
    });
    // Directory iteration has no specified order, so both lists are sorted before they are
    // compared.
    std::sort(walked.begin(), walked.end());
    std::vector<fs::path> expected{dated, sessions() / "rollout-link-inside.jsonl", flat};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(walked, expected);
}

TEST_F(CodexDiscovery, NewestModificationComesFirstAndTiesKeepWalkOrder) {
    // The older name of rollout 1 does not matter: it was written to last.
    const fs::path last_written = rollout(1, "/elsewhere", 3000, "2025/01/01");
    const fs::path a = rollout(2, repo(), 2000);
    const fs::path b = rollout(3, repo(), 2000, "2025/09/15");
    const std::vector<fs::path> order = newest_first();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], last_written);
    // Equal times: a folder's walk order decides, and the repository's pick follows it.
    EXPECT_EQ(find_most_recent_session_file(repo_.path()), order[1]);
    EXPECT_TRUE((order[1] == a && order[2] == b) || (order[1] == b && order[2] == a));
}

TEST_F(CodexDiscovery, OnlyARolloutLaunchedInTheRepositoryNamesItsSession) {
    // Rollout 1 is the oldest of the three, so its launch directory is what gets it picked: a
    // newer one would win if subdirectories or unrelated directories were accepted.
    rollout(1, repo(), 1000);
    rollout(2, repo() + "/packages/app", 3000);  // a subdirectory is another launch directory
    rollout(3, "/somewhere/else", 4000);
    EXPECT_EQ(current_session_id(repo_.path()), session_uuid(1));
    // Rollout 2 was launched in packages/app, which is below packages but not equal to it, so a
    // parent directory does not match either.
    EXPECT_FALSE(current_session_id(repo_.path() / "packages"));
    EXPECT_FALSE(current_session_id("/nowhere"));
}

TEST_F(CodexDiscovery, ARepositoryReachedThroughALinkMatchesEitherSpelling) {
    TempDir links;
    const fs::path linked_repo = links / "repo-link";
    fs::create_directory_symlink(repo_.path(), linked_repo);
    const std::string real = fs::canonical(repo_.path()).string();

    rollout(1, linked_repo.string(), 1000);  // launched through the link
    EXPECT_EQ(current_session_id(real), session_uuid(1));
    rollout(2, real, 2000);  // launched in the real directory
    EXPECT_EQ(current_session_id(linked_repo), session_uuid(2));
    // Resolving also settles a trailing separator on either side.
    EXPECT_EQ(current_session_id(real + "/"), session_uuid(2));
    rollout(3, real + "/", 3000);
    EXPECT_EQ(current_session_id(real), session_uuid(3));
    // Another letter case is another directory here.
    std::string upper = real;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    rollout(4, upper, 4000);
    EXPECT_EQ(current_session_id(real), session_uuid(3));
}

TEST(CodexLaunchDirectory, WindowsRulesIgnoreTheDriveLetterCaseAndTheSeparatorKind) {
    struct Case {
        const char* recorded;
        bool under_windows;
    };
    // Under Windows rules the first two rows match, as "c:" equals "C:" and both kinds of slash
    // are the same. The third fails because "work" and "Work" differ beyond the drive letter, and
    // the last is a subdirectory.
    const Case cases[] = {
        {"C:\\Work\\repo", true},
        {"c:/Work/repo", true},
        {"C:\\work\\repo", false},  // only the drive letter's case is free
        {"C:\\Work\\repo\\sub", false},
    };
    const fs::path root("C:\\Work\\repo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        EXPECT_EQ(LaunchDirectory(root, host_system::Family::windows).matches(c.recorded),
                  c.under_windows);
        EXPECT_EQ(LaunchDirectory(root, host_system::Family::posix).matches(c.recorded),
                  c.recorded == root.string());
    }
}

TEST_F(CodexDiscovery, OnlyTheNewestThreeHundredRolloutsAreSearched) {
    rollout(0, repo(), 1000);
    // These get the times 2001 to 2300, which puts rollout 0 with its 1000 in place 301, one past
    // the limit.
    for (int n = 1; n <= 300; ++n) rollout(n, "/elsewhere", 2000 + n);
    EXPECT_FALSE(current_session_id(repo_.path()));
    // At 2100 rollout 0 is older than the 200 rollouts numbered 101 to 300 and level with number
    // 100, so it moves to place 201 or 202 and is searched. The second lookup has to notice the
    // new time although nothing was cleared in between.
    set_mtime(
        sessions() / "2025/09/14" / ("rollout-2025-09-14T10-00-00-" + session_uuid(0) + ".jsonl"),
        2100);
    EXPECT_EQ(current_session_id(repo_.path()), session_uuid(0));
}

TEST_F(CodexDiscovery, TheIdentityRecordIsReadAsCodexWritesIt) {
    const std::string id = session_uuid(7);
    const std::string meta = test::codex::compact(
        Map{{"type", "session_meta"}, {"payload", Map{{"id", id}, {"cwd", repo()}}}});
    auto meta_with = [&](Value payload) {
        return test::codex::compact(Map{{"type", "session_meta"}, {"payload", std::move(payload)}});
    };
    std::string undecodable = meta_with(Map{{"id", id}, {"cwd", "/cafX"}}) + "\n";
    // The byte is put in after encoding, so the file holds invalid UTF-8. The reader must turn it
    // into U+FFFD, which is the three bytes EF BF BD, and still return the rest.
    undecodable[undecodable.find("X")] = '\xFF';
    // The two readers stop at different places. Both skip broken lines, blank lines and arrays,
    // but the launch directory is judged on the first JSON object, while the id is still looked
    // for in later records. So a turn_context line in front gives no directory and yet an id. The
    // numeric id 42 is returned as text, an empty id counts as none, and an empty cwd is returned
    // as an empty string.
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> cwd;
        std::optional<std::string> id;
    } cases[] = {
        {"identity first", meta + "\n", repo(), id},
        {"after a broken line", "{\"type\":\"sess\n\n" + meta + "\n", repo(), id},
        {"after another record", "{\"type\":\"turn_context\",\"payload\":{}}\n" + meta + "\n",
         std::nullopt, id},
        {"after an array", "[1]\n" + meta + "\n", repo(), id},
        {"cwd not text", meta_with(Map{{"id", id}, {"cwd", 5}}) + "\n", std::nullopt, id},
        {"empty cwd", meta_with(Map{{"id", id}, {"cwd", ""}}) + "\n", "", id},
        {"payload not an object", meta_with("x") + "\n" + meta + "\n", std::nullopt, id},
        {"empty id, then none", meta_with(Map{{"id", ""}, {"cwd", repo()}}) + "\n", repo(),
         std::nullopt},
        {"numeric id", meta_with(Map{{"id", 42}}) + "\n", std::nullopt, "42"},
        {"no identity", "not json\n", std::nullopt, std::nullopt},
        {"undecodable bytes", undecodable, "/caf\xEF\xBF\xBD", id},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path path = dir / "rollout.jsonl";
        test::write_file(path, c.text);
        EXPECT_EQ(rollout_cwd(path), c.cwd) << c.name;
        EXPECT_EQ(extract_session_id_from_file(path), c.id) << c.name;
    }
    EXPECT_FALSE(rollout_cwd(dir / "missing.jsonl"));
    EXPECT_FALSE(extract_session_id_from_file(dir.path()));
}

TEST_F(CodexDiscovery, AnExplicitIdNamesItsOwnRolloutOrNothing) {
    const fs::path own = rollout(1, "/elsewhere", 1000);
    rollout(2, repo(), 2000);
    EXPECT_EQ(resolve_session_file(repo_.path(), session_uuid(1)), own);
    // A well-formed id without a rollout never falls back to the repository's newest.
    EXPECT_FALSE(resolve_session_file(repo_.path(), session_uuid(9)));
    // An empty id does.
    EXPECT_EQ(extract_session_id_from_file(*resolve_session_file(repo_.path(), "")),
              session_uuid(2));
    // Upper case passes the check but names only a file of the same case.
    std::string upper = session_uuid(1);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(find_session_file_by_id(upper));
}

TEST_F(CodexDiscovery, IdsThatAreNoUuidNeverReachAFileNamePattern) {
    // A rollout whose name would match each pattern if it were built.
    rollout(1, repo(), 1000);
    fs::create_directories(sessions() / "x");
    test::write_file(sessions() / "x" / "rollout-a-..-b.jsonl", "{}\n");
    // The list covers a wildcard, path separators, a parent folder, a trailing line break and a
    // first letter that is no hex digit. The last two differ from rollout 1's id by a single
    // character, at its end and at its start.
    for (const std::string id :
         {"*", "../x", "0199a213-81c0-7800-8aa1-00000000000*",
          "0199a213/81c0-7800-8aa1-000000000001", "..", "0199a213-81c0-7800-8aa1-000000000001\n",
          "g199a213-81c0-7800-"
          "8aa1-000000000001"})
        EXPECT_FALSE(find_session_file_by_id(id)) << id;
}

TEST_F(CodexDiscovery, TheSessionIdAndItsTelemetryShareOneListing) {
    const fs::path own = rollout(1, repo(), 1000);
    ASSERT_EQ(current_session_id(repo_.path()), session_uuid(1));
    // The lookup by id now answers from what the resolution found, while the file is there.
    const fs::path moved = sessions() / "2025" / "moved.jsonl";
    fs::create_directories(moved.parent_path());
    // The new name lacks the "rollout-" prefix, so neither the remembered path nor a new walk can
    // find the file until it is moved back.
    fs::rename(own, moved);
    EXPECT_FALSE(find_session_file_by_id(session_uuid(1)));
    fs::rename(moved, own);
    EXPECT_EQ(find_session_file_by_id(session_uuid(1)), own);
}

TEST_F(CodexDiscovery, MissingTreesAndUnlistableFoldersHideNothingElse) {
    EXPECT_TRUE(newest_first().empty());
    EXPECT_FALSE(current_session_id(repo_.path()));
    EXPECT_FALSE(find_session_file_by_id(session_uuid(1)));

    const fs::path readable = rollout(1, repo(), 1000, "2025/09/14");
    rollout(2, repo(), 2000, "2025/09/15");
    fs::permissions(sessions() / "2025" / "09" / "15", fs::perms::owner_all,
                    fs::perm_options::replace);
    // The folders from the home down to day 14 must be open to the other user, or the readable
    // rollout would be hidden as well.
    test::open_to_others(home_.path());
    for (const fs::path& dir : {home_.path() / ".codex", sessions(), sessions() / "2025",
                                sessions() / "2025" / "09", sessions() / "2025" / "09" / "14"})
        test::open_to_others(dir);
    test::open_to_others(readable);
    fs::permissions(readable, fs::perms::others_read, fs::perm_options::add);
    // Root can list a folder whatever its permission bits say, so the check runs as an ordinary
    // user. Exactly one rollout must remain: the closed folder costs its own contents and nothing
    // beside it.
    EXPECT_TRUE(test::as_ordinary_user([&] {
        const auto found = rollouts_newest_first();
        return found.size() == 1 && found.front().path == readable;
    }));
}

}  // namespace
}  // namespace tavrin::codex_cli
