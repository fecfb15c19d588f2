/*
 * Checks which session the OpenCode adapter reports for a folder, and that looking leaves the
 * stores as they were. The tests build SQLite stores under a temporary HOME and in a repository's
 * .opencode folder, then ask the adapter taken from the registry. A global store that exists as a
 * file decides alone; without one, the session id falls back to a database in the repository,
 * while list_sessions stays empty. Stores that are locked, damaged or linked in from elsewhere
 * give empty answers, not exceptions. Detection by marker files and the writing of skills are
 * covered too.
 */
#include "tavrin/agents/opencode.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "agents/opencode_fixture.hpp"
#include "support/sqlite_store.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::opencode {
namespace {

using namespace std::chrono_literals;
using test::ScopedCwd;
using test::TempDir;
using test::TempRepo;
using test::opencode::OpenCodeHome;
using test::opencode::session_insert;
using test::opencode::SessionRow;

// Comparing compact text lets one expectation pin the keys, their order, nulls and number types of
// a whole result.
std::string dumped(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// Throws when the lookup finds nothing, so that a failed registration shows as a clear test error
// instead of a null dereference.
const adapter::AgentAdapter& adapter() {
    const adapter::AgentAdapter* found = adapter_registry::get_adapter_by_name("opencode");
    if (found == nullptr) throw std::runtime_error("opencode is not registered");
    return *found;
}

// Sessions are matched on the resolved folder, so the rows must hold the canonical path in case
// the temporary folder itself lies behind a link. The path has to exist, since canonical throws
// otherwise.
std::string real(const fs::path& path) { return fs::canonical(path).string(); }

TEST(OpenCodeAdapter, IsRegisteredAfterDevinWithItsTraitsAndNoHookRows) {
    // Addresses are compared, so the alias open_code has to give the very same adapter object, not
    // an equal one.
    EXPECT_EQ(&adapter(), adapter_registry::get_adapter_by_name("open_code"));
    EXPECT_EQ(adapter().provider(), "opencode");
    EXPECT_EQ(dumped(adapter().session_facts_capabilities()),
              R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})");
    EXPECT_TRUE(adapter().session_id_env_vars().empty());
    EXPECT_TRUE(adapter().get_hook_configs().empty());
    EXPECT_FALSE(adapter().get_session_start_config().has_value());
    std::vector<std::string> order;
    for (const auto* registered : adapter_registry::iter_adapters())
        order.push_back(registered->name());
    const auto at = std::find(order.begin(), order.end(), "opencode");
    ASSERT_NE(at, order.end());
    EXPECT_EQ(*(at - 1), "devin");
    EXPECT_EQ(*(at + 1), "gemini-cli");
}

TEST(OpenCodeAdapter, DetectsOnlyAMarkerInTheWorkingDirectoryItself) {
    struct Case {
        const char* name;
        void (*lay_out)(const fs::path& parent, const fs::path& cwd);
        bool detected;
    };
    const Case cases[] = {
        {"config file",
         [](const fs::path&, const fs::path& cwd) {
             test::write_file(cwd / ".opencode.json", "{}");
         },
         true},
        {"config folder",
         [](const fs::path&, const fs::path& cwd) { fs::create_directory(cwd / ".opencode"); },
         true},
        {"config name as a folder",
         [](const fs::path&, const fs::path& cwd) { fs::create_directory(cwd / ".opencode.json"); },
         false},
        {"marker in the parent only",
         [](const fs::path& parent, const fs::path&) {
             // Both markers sit one level up, so a search that climbed through parent folders
             // would detect them and fail the case.
             fs::create_directory(parent / ".opencode");
             test::write_file(parent / ".opencode.json", "{}");
         },
         false},
        {"nothing", [](const fs::path&, const fs::path&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir parent;
        fs::create_directory(parent / "cwd");
        c.lay_out(parent.path(), parent / "cwd");
        ScopedCwd cwd(parent / "cwd");
        EXPECT_EQ(adapter().detect(), c.detected);
    }
}

TEST(OpenCodeAdapter, NamesAndListsTheRepositorysSessionsNewestFirst) {
    OpenCodeHome home;
    TempDir repo;
    const std::string dir = real(repo.path());
    // The rows go in as 100, 300, 200, so insertion order cannot pass for newest first. The last
    // three have the latest times but directories that differ by a suffix, a trailing slash or one
    // letter; a prefix or loose comparison would put one of them on top.
    home.create_global_store(session_insert({"ses_old", dir, 100, "first"}) +
                             session_insert({"ses_new", dir, 300, "third"}) +
                             session_insert({"ses_mid", dir, 200, ""}) +
                             session_insert({"ses_other", dir + "-sibling", 900}) +
                             session_insert({"ses_slash", dir + "/", 901}) +
                             session_insert({"ses_case", dir + "X", 902}));

    EXPECT_EQ(adapter().get_session_id(repo.path()), "ses_new");
    EXPECT_EQ(
        dumped(adapter().list_sessions(repo.path())),
        R"([{"id":"ses_new","title":"third","updated_at":300},)"
        R"({"id":"ses_mid","title":"","updated_at":200},{"id":"ses_old","title":"first","updated_at":100}])");
    EXPECT_EQ(adapter().list_session_ids(repo.path()),
              (std::vector<std::string>{"ses_new", "ses_mid", "ses_old"}));
}

TEST(OpenCodeAdapter, ARepositoryReachedThroughALinkMatchesItsResolvedFolder) {
    OpenCodeHome home;
    TempDir repo;
    TempDir links;
    fs::create_directory_symlink(repo.path(), links / "linked");
    // The row stored under the link's own path is the newer one (2 against 1), so it would win if
    // the folder were compared before being resolved.
    home.create_global_store(session_insert({"ses_real", real(repo.path()), 1}) +
                             session_insert({"ses_link", (links / "linked").string(), 2}));
    EXPECT_EQ(adapter().get_session_id(links / "linked"), "ses_real");
    EXPECT_EQ(adapter().list_session_ids(links / "linked"), std::vector<std::string>{"ses_real"});
}

TEST(OpenCodeAdapter, OlderGlobalSchemasAnswerWhatTheirColumnsAllow) {
    TempDir repo;
    const std::string dir = real(repo.path());
    // The INSERT names no columns, so the values go in by position and each schema below needs
    // exactly four columns. The blocks differ in what the third and fourth are called.
    const std::string rows = "INSERT INTO session VALUES ('ses_a', " + test::opencode::quoted(dir) +
                             ", NULL, 9), ('', " + test::opencode::quoted(dir) +
                             ", 't', 5), (NULL, " + test::opencode::quoted(dir) + ", 't', 8);";
    {
        SCOPED_TRACE("no time_updated");
        OpenCodeHome home;
        home.create_global_store_from(
            "CREATE TABLE session (id TEXT, directory TEXT, title TEXT, time_created INT);" + rows);
        // Without time_updated there is nothing to order by, so even the id lookup gives up;
        // time_created is not used in its place.
        EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
        EXPECT_TRUE(adapter().list_sessions(repo.path()).empty());
    }
    {
        SCOPED_TRACE("no title");
        OpenCodeHome home;
        home.create_global_store_from(
            "CREATE TABLE session (id TEXT, directory TEXT, x TEXT, time_updated INT);" + rows);
        // The id lookup needs no title, so it still answers, while the listing, which reports
        // titles, comes back empty.
        EXPECT_EQ(adapter().get_session_id(repo.path()), "ses_a");
        EXPECT_TRUE(adapter().list_sessions(repo.path()).empty());
    }
    {
        SCOPED_TRACE("null title, null and empty ids");
        OpenCodeHome home;
        home.create_global_store_from(
            "CREATE TABLE session (id TEXT, directory TEXT, title TEXT, time_updated);" + rows);
        // Of the three rows, ses_a stays with its null title turned into an empty string, and the
        // rows with an empty or null id are dropped.
        EXPECT_EQ(dumped(adapter().list_sessions(repo.path())),
                  R"([{"id":"ses_a","title":"","updated_at":9}])");
    }
}

// The per-repository store's `sessions` table as older OpenCode versions kept it.
void repository_store(const fs::path& db, const std::string& newest_id) {
    test::execute_sql(db,
                      "CREATE TABLE sessions (id TEXT, created_at INTEGER);"
                      "INSERT INTO sessions VALUES ('older', 1), (" +
                          test::opencode::quoted(newest_id) + ", 2);");
}

TEST(OpenCodeAdapter, TheGlobalStoreAloneDecidesWhenItExists) {
    OpenCodeHome home;
    TempDir repo;
    fs::create_directory(repo / ".opencode");
    repository_store(repo / ".opencode/opencode.db", "ses_local");

    EXPECT_EQ(adapter().get_session_id(repo.path()), "ses_local");  // no global store yet
    // The new global store holds no session for this folder, and the answer turns from ses_local
    // to none: an empty result there does not reopen the fallback.
    home.create_global_store(session_insert({"ses_elsewhere", "/elsewhere", 1}));
    EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
    EXPECT_TRUE(adapter().list_sessions(repo.path()).empty());
}

TEST(OpenCodeAdapter, AFolderWhereTheGlobalStoreBelongsCountsAsNoStore) {
    OpenCodeHome home;
    TempDir repo;
    // Makes a directory at the database path itself, so a bare existence check would take it for a
    // store.
    fs::create_directories(home.global_store());
    fs::create_directory(repo / ".opencode");
    repository_store(repo / ".opencode/local.db", "ses_local");
    EXPECT_EQ(adapter().get_session_id(repo.path()), "ses_local");
    EXPECT_TRUE(adapter().list_sessions(repo.path()).empty());
}

TEST(OpenCodeAdapter, TheSessionFallbackReadsTheFirstDatabaseFileListed) {
    OpenCodeHome home;
    TempDir repo;
    fs::create_directory(repo / ".opencode");
    // The .sqlite file is written first and holds a valid store, so from_db shows that .db files
    // are tried before it.
    repository_store(repo / ".opencode/b.sqlite", "from_sqlite");
    repository_store(repo / ".opencode/a.db", "from_db");
    EXPECT_EQ(adapter().get_session_id(repo.path()), "from_db");

    repository_store(repo / ".opencode/opencode.db", "from_opencode_db");
    std::string first_listed;
    // With two .db files the answer depends on the order directory_iterator gives, which the
    // standard leaves unspecified, so the test finds the first one in the same way. The name
    // opencode.db earns no preference here, unlike in the telemetry lookup.
    for (const auto& entry : fs::directory_iterator(repo / ".opencode")) {
        if (entry.path().extension() == ".db") {
            first_listed = entry.path().filename() == "a.db" ? "from_db" : "from_opencode_db";
            break;
        }
    }
    EXPECT_EQ(adapter().get_session_id(repo.path()), first_listed);
}

TEST(OpenCodeAdapter, AnUnreadableRepositoryStoreGivesNoSession) {
    OpenCodeHome home;
    const char* layouts[] = {"no sessions table", "not a database", "a folder"};
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        TempDir repo;
        fs::create_directory(repo / ".opencode");
        const fs::path db = repo / ".opencode/opencode.db";
        if (std::string(layout) == "no sessions table")
            test::execute_sql(db, "CREATE TABLE other (id TEXT);");
        else if (std::string(layout) == "not a database")
            test::write_file(db, std::string(200, 'x'));
        else
            fs::create_directory(db);
        EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
    }
}

// A clone may carry its store, or the folder holding it, as a link to a store of the user's:
// its sessions would feed the uploaded telemetry, so a linked store is never opened.
TEST(OpenCodeAdapter, ARepositoryStoreReachedThroughALinkIsNeverOpened) {
    // No global store is created, so the id could only come from the repository, and ses_foreign
    // would appear if either link were followed.
    OpenCodeHome home;
    TempDir elsewhere;
    fs::create_directory(elsewhere / ".opencode");
    repository_store(elsewhere / ".opencode/opencode.db", "ses_foreign");
    const char* layouts[] = {"the store a link", "its folder a link"};
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        TempDir repo;
        if (std::string(layout) == "the store a link") {
            fs::create_directory(repo / ".opencode");
            fs::create_symlink(elsewhere / ".opencode/opencode.db", repo / ".opencode/opencode.db");
        } else {
            fs::create_directory_symlink(elsewhere / ".opencode", repo / ".opencode");
        }
        EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
        EXPECT_TRUE(adapter().list_session_ids(repo.path()).empty());
    }
}

TEST(OpenCodeAdapter, NothingToReadGivesNothing) {
    OpenCodeHome home;
    TempDir repo;
    EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
    EXPECT_TRUE(adapter().list_sessions(repo.path()).empty());
    EXPECT_TRUE(adapter().list_session_ids(repo.path()).empty());
}

TEST(OpenCodeAdapter, StoresAreReadWithoutAChangeOrAFileLeftBehind) {
    OpenCodeHome home;
    TempRepo repo;
    const std::string dir = real(repo.path());
    home.create_global_store(session_insert({"ses_1", dir, 1, "t", {10, 1, 2, 3}}));
    fs::create_directory(repo / ".opencode");
    const fs::path local = repo / ".opencode/opencode.db";
    // WAL mode is the demanding case, because an ordinary SQLite reader may create -wal and -shm
    // files next to the database. The messages row gives the telemetry call something to read for
    // ses_1.
    test::execute_sql(local,
                      "PRAGMA journal_mode=WAL;"
                      "CREATE TABLE sessions (id TEXT, created_at INTEGER);"
                      "CREATE TABLE messages (session_id TEXT, tokens TEXT);"
                      "INSERT INTO messages VALUES ('ses_1', '{\"input\": 4}');");
    const std::string global_before = test::file_digest(home.global_store());
    const std::string local_before = test::file_digest(local);

    EXPECT_EQ(adapter().get_session_id(repo.path()), "ses_1");
    EXPECT_EQ(adapter().list_session_ids(repo.path()).size(), 1u);
    EXPECT_TRUE(adapter().get_session_facts(repo.path(), "ses_1").has_value());
    EXPECT_TRUE(adapter().get_telemetry_for_session(repo.path(), std::nullopt).has_value());

    EXPECT_EQ(test::file_digest(home.global_store()), global_before);
    EXPECT_EQ(test::file_digest(local), local_before);
    // The digests cannot show new files, so git lists them: with --untracked-files=all it names
    // each file instead of the folder, and a leftover -wal or -shm would add a line.
    EXPECT_EQ(test::git(repo.path(), {"status", "--porcelain", "--untracked-files=all"}),
              "?? .opencode/opencode.db\n");
}

TEST(OpenCodeAdapter, AHomeWithUriCharactersStillFindsTheStore) {
    TempDir base;
    // In an SQLite URI a ? starts the parameters, a # the fragment, and %41 decodes to A, so a
    // path put into a URI unescaped would name another file.
    const fs::path home = base / "a?b#c%41d";
    fs::create_directories(home / ".local/share/opencode");
    test::ScopedEnv env("HOME", home.string());
    TempDir repo;
    test::execute_sql(
        home / ".local/share/opencode/opencode.db",
        test::opencode::real_schema() + session_insert({"ses_uri", real(repo.path()), 1}));
    EXPECT_EQ(adapter().get_session_id(repo.path()), "ses_uri");
}

TEST(OpenCodeAdapter, ALockedGlobalStoreIsWaitedForAtMostOneSecond) {
    OpenCodeHome home;
    TempDir repo;
    // A rollback-journal store: there a writer's lock keeps readers out.
    home.create_global_store("PRAGMA journal_mode=DELETE;" +
                             session_insert({"ses_1", real(repo.path()), 1}));
    {
        // While the lock is held the lookups give up with empty answers, and the facts report
        // parse-error rather than store-missing because the store does exist.
        test::WriteLockHolder lock(home.global_store());
        EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
        EXPECT_TRUE(adapter().list_sessions(repo.path()).empty());
        EXPECT_EQ(adapter().session_facts_failure_reason(repo.path(), "ses_1"), "parse-error");
    }
    // A lock of 100 ms is shorter than the wait, so the same lookup now succeeds; an adapter that
    // gave up at once would fail here.
    test::WriteLockHolder brief_lock(home.global_store(), 100ms);
    EXPECT_EQ(adapter().get_session_id(repo.path()), "ses_1");
}

TEST(OpenCodeAdapter, SkillsGoOnlyIntoAnExistingOpenCodeFolder) {
    const List skills{Map{{"contextType", "skill:review"},
                          {"content", "Review carefully."},
                          {"metadata", Map{{"name", "Review"}, {"slug", "review"}}}}};
    TempDir bare;
    adapter().write_skills(bare.path(), skills);
    EXPECT_FALSE(fs::exists(bare / ".opencode"));

    TempDir repo;
    fs::create_directory(repo / ".opencode");
    adapter().write_skills(repo.path(), skills);
    EXPECT_NE(
        test::read_file(repo / ".opencode/skills/tavrin-review/SKILL.md").find("Review carefully."),
        std::string::npos);

    TempDir blocked;
    fs::create_directory(blocked / ".opencode");
    // A regular file stands where the skills folder would go. The failure must stay inside
    // write_skills, and the file must keep its content.
    test::write_file(blocked / ".opencode/skills", "a file");
    EXPECT_NO_THROW(adapter().write_skills(blocked.path(), skills));
    EXPECT_EQ(test::read_file(blocked / ".opencode/skills"), "a file");
}

}  // namespace
}  // namespace tavrin::opencode
