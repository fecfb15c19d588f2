/*
 * Covers the Devin adapter from its fixed declarations to its queries on a SQLite session store.
 * The first tests pin hook rows, attention texts and the store's location; the next look up
 * sessions by repository directory; the last tie commits to sessions, either because a message
 * names the hash or because a "git commit" message falls within a time window before the commit.
 * One adapter object serves all tests, so what differs between them comes from the environment and
 * the rows set up before each call.
 */
#include "tavrin/agents/devin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/devin_fixture.hpp"
#include "support/hook_rows.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/devin_store.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::devin {
namespace {

using test::devin::assistant;
using test::devin::metrics;
using test::devin::Store;

// This instance is separate from the one in the registry and is built on first use.
const DevinAdapter& adapter() {
    static const DevinAdapter instance;
    return instance;
}

// Canonicalising fails on a path that does not exist, so a directory must be created before it is
// passed here.
std::string real(const fs::path& path) { return fs::canonical(path).string(); }

TEST(DevinAdapter, DeclaresItsRowsExactly) {
    // The sync row is offered only through get_session_start_config; the list checked below does
    // not contain it.
    EXPECT_EQ(
        test::devin::compact(test::hook_row_value(*adapter().get_session_start_config())),
        R"({"type":"devin-hook","event":"SessionStart","command":"tavrin sync --session-start","phase":"session_sync"})");
    // Rows are compared by index, so their order is pinned too. The three PreToolUse rows share a
    // matcher and differ in command and phase.
    const std::vector<std::string> expected{
        R"({"type":"devin-hook","event":"SessionStart","matcher":"","command":"tavrin rules context --phase session_start --event SessionStart --agent devin","phase":"session_start"})",
        R"({"type":"devin-hook","event":"PreToolUse","matcher":"^(exec|shell_command)$","command":"tavrin rules context --phase pre_commit --event PreToolUse --agent devin","phase":"pre_commit"})",
        R"({"type":"devin-hook","event":"PreToolUse","matcher":"^(exec|shell_command)$","command":"tavrin rules context --phase pre_push --event PreToolUse --agent devin","phase":"pre_push"})",
        R"({"type":"devin-hook","event":"PreToolUse","matcher":"^(exec|shell_command)$","command":"tavrin rules context --event PreToolUse --agent devin","phase":"enforcement"})",
        R"({"type":"devin-hook","event":"PostToolUse","matcher":"exit_plan_mode","command":"tavrin ledger mark spec-approved --from-hook --agent devin","phase":"auto_mark_spec_approved"})",
        R"({"type":"devin-hook","event":"PermissionRequest","matcher":"","command":"tavrin attention record --from-hook --agent devin","phase":"attention"})",
    };
    auto rows = adapter().get_hook_configs();
    // The loop indexes expected by the position in rows, so unequal sizes must stop the test here.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(test::devin::compact(test::hook_row_value(rows[i])), expected[i]);
    // The list is the caller's own copy: editing it must not show up in the rows returned by the
    // next call.
    rows[0].command = "changed";
    EXPECT_EQ(test::devin::compact(test::hook_row_value(adapter().get_hook_configs()[0])),
              expected[0]);
    EXPECT_EQ(adapter_registry::get_adapter_by_name("devin")->name(), "devin");
    EXPECT_EQ(adapter().provider(), "cognition");
}

TEST(DevinAdapter, MapsPermissionRequestsToAttention) {
    // An empty hook_event_name falls back to event, but a non-empty one decides alone, so
    // PreToolUse is not overridden by the event beside it. A tool name that is missing, empty or
    // not a string gives the general wording, and a payload that is not an object gives nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"({"hook_event_name":"PermissionRequest","tool_name":"exec"})",
         "Devin needs permission to use exec"},
        {R"({"hook_event_name":"","event":"PermissionRequest","tool_name":"edit"})",
         "Devin needs permission to use edit"},
        {R"({"hook_event_name":"PreToolUse","event":"PermissionRequest"})", std::nullopt},
        {R"({"hook_event_name":"PermissionRequest"})", "Devin needs permission to continue"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":""})",
         "Devin needs permission to continue"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":7})",
         "Devin needs permission to continue"},
        {R"(["PermissionRequest"])", std::nullopt},
        {R"("PermissionRequest")", std::nullopt},
    };
    for (const auto& [payload, text] : cases) {
        // Taking the value directly makes a payload with a JSON typo fail loudly, where it might
        // otherwise pass as an expected empty result.
        const auto item = adapter().map_attention_event(json::try_parse(payload).value());
        if (!text) {
            EXPECT_FALSE(item) << payload;
            continue;
        }
        ASSERT_TRUE(item) << payload;
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ(*item, (Map{{"kind", "permission"}, {"text", *text}})) << payload;
    }
}

TEST(DevinAdapter, DetectsTheStoreVariableAndLocatesTheStore) {
    test::TempHome home;
    {
        test::ScopedEnv unset("CHISEL_SESSION_DB", std::nullopt);
        EXPECT_FALSE(adapter().detect());
        EXPECT_EQ(session_db_path(), home.path() / ".local/share/devin/cli/sessions.db");
    }
    {
        // A value of only spaces and tabs counts as unset, both for detection and for the path.
        test::ScopedEnv blank("CHISEL_SESSION_DB", "  \t");
        EXPECT_FALSE(adapter().detect());
        EXPECT_EQ(session_db_path(), home.path() / ".local/share/devin/cli/sessions.db");
    }
    // Surrounding spaces are trimmed before the value becomes a path. Detection looks at the
    // variable alone, so it succeeds although no such file exists, and the lookups then come back
    // empty.
    test::ScopedEnv named("CHISEL_SESSION_DB", " /nowhere/sessions.db ");
    EXPECT_TRUE(adapter().detect());
    EXPECT_EQ(session_db_path(), fs::path("/nowhere/sessions.db"));
    EXPECT_EQ(adapter().get_session_id(home.path()), std::nullopt);
    EXPECT_TRUE(adapter().list_session_ids(home.path()).empty());
}

TEST(DevinAdapter, UnderWindowsRulesTheStoreLiesUnderAppData) {
    test::TempHome home;
    test::ScopedEnv unset("CHISEL_SESSION_DB", std::nullopt);
    {
        test::ScopedEnv appdata("APPDATA", "/roaming");
        // The family is passed as an argument, so the Windows rules can be checked on any host.
        // The same APPDATA value has no effect under the posix rules.
        EXPECT_EQ(session_db_path(host_system::Family::windows),
                  fs::path("/roaming/devin/cli/sessions.db"));
        EXPECT_EQ(session_db_path(host_system::Family::posix),
                  home.path() / ".local/share/devin/cli/sessions.db");
    }
    test::ScopedEnv no_appdata("APPDATA", std::nullopt);
    // Without APPDATA there is no default location under Windows rules, so the result is empty and
    // not a relative path.
    EXPECT_EQ(session_db_path(host_system::Family::windows), std::nullopt);
    // An explicitly named store takes precedence and does not need APPDATA.
    test::ScopedEnv named("CHISEL_SESSION_DB", "/named/sessions.db");
    EXPECT_EQ(session_db_path(host_system::Family::windows), fs::path("/named/sessions.db"));
}

TEST(DevinStore, FindsTheRepositorysSessionsNewestFirstByExactDirectory) {
    Store store;
    test::TempDir base;
    const fs::path repo = base / "repo";
    fs::create_directories(repo / "sub");
    fs::create_directory_symlink(repo, base / "link");
    store.session("older", real(repo), 10);
    store.session("newer", base / "link", 20);  // recorded under the link
    store.session("sub", real(repo / "sub"), 30);
    // Directories are compared as exact text, so the trailing slash excludes this session even
    // though its activity of 40 is later than that of both matches.
    store.session("slash", real(repo) + "/", 40);
    // SQLite allows NULL in a TEXT primary key. With activity 50 this row would come first if it
    // counted, so it shows that sessions without an id are skipped. The fixture always quotes the
    // id, hence the raw SQL.
    test::execute_sql(store.db(), "INSERT INTO sessions VALUES (NULL, " +
                                      test::devin::quoted(real(repo)) + ", 'm', 1, 50);");
    const std::vector<std::string> expected{"newer", "older"};
    EXPECT_EQ(adapter().list_session_ids(base / "link"), expected);
    EXPECT_EQ(adapter().list_session_ids(repo), (std::vector<std::string>{"older"}))
        << "a session under the link's path is found only through the link";
    EXPECT_EQ(adapter().get_session_id(base / "link"), "newer");
    // The path as given comes first and its resolved form second; sessions recorded under either
    // one match.
    EXPECT_EQ(repo_keys(base / "link"),
              (std::vector<std::string>{(base / "link").string(), real(repo)}));
}

TEST(DevinStore, ResolvesOnlyWellFormedIdsOfTheRepository) {
    Store store;
    test::TempDir repo;
    test::TempDir other;
    // One letter and 127 hyphens make 128 characters, the longest id accepted here. Hyphens are
    // allowed after the first character but not as the first.
    const std::string longest = "a" + std::string(127, '-');
    store.session("ses_old", real(repo.path()), 1);
    store.session(longest, real(repo.path()), 2);
    store.session("ses_other", real(other.path()), 3);
    // With no id given, the newest session of this repository is chosen: activity 2 beats 1. The
    // session with activity 3 belongs to another directory, so it is neither chosen nor found by
    // its own id.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
        {std::nullopt, longest},       {"ses_old", "ses_old"},        {longest, longest},
        {longest + "x", std::nullopt}, {"-ses_old", std::nullopt},    {"", std::nullopt},
        {"ses_other", std::nullopt},   {"ses_unknown", std::nullopt},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(resolve_session(real(repo.path()), given), expected) << given.value_or("none");
}

TEST(DevinStore, ReadsWithoutTouchingTheStore) {
    test::TempHome home;
    test::TempDir repo;
    // A path holding the characters a URI filename must escape.
    const fs::path db = home.path() / "a?b#c%41d" / "sessions.db";
    // In a SQLite URI, ? starts the query, # starts the fragment and %41 decodes to A, so an
    // unescaped name would point to a different file. With the folder in place, only the database
    // itself is missing.
    fs::create_directories(db.parent_path());
    test::ScopedEnv env("CHISEL_SESSION_DB", db.string());
    EXPECT_TRUE(adapter().list_session_ids(repo.path()).empty());
    EXPECT_FALSE(fs::exists(db)) << "a missing store is never created";

    test::execute_sql(db, test::devin::SCHEMA + "INSERT INTO sessions VALUES ('s1', " +
                              test::devin::quoted(real(repo.path())) + ", 'm', 1, 1);");
    // Devin is not running: its store has no write-ahead log beside it.
    fs::remove(fs::path(db.string() + "-wal"));
    fs::remove(fs::path(db.string() + "-shm"));
    // The digest is taken after the side files are gone, so it describes the exact state the
    // reader starts from.
    const std::string digest = test::file_digest(db);
    EXPECT_EQ(adapter().list_session_ids(repo.path()), (std::vector<std::string>{"s1"}));
    // The file is still marked for write-ahead logging, and an ordinary open would create these
    // two side files in order to read it. The lookup must find s1 without leaving either behind.
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));
    EXPECT_EQ(test::file_digest(db), digest);

    test::write_file(db, "not a database");
    // An unreadable store is reported like one without a matching session, not as an exception.
    EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
    EXPECT_EQ(adapter().session_facts_failure_reason(repo.path(), std::nullopt), "session-missing");
}

TEST(DevinStore, ReadsWhileDevinHoldsAWriteTransaction) {
    Store store;
    test::TempDir repo;
    store.session("s1", real(repo.path()), 1);
    // The session is inserted before the lock is taken, since a second writer would have to wait.
    // In write-ahead-log mode readers are not blocked by a writer, so the lookup still sees the
    // committed row.
    test::WriteLockHolder writer(store.db());
    EXPECT_EQ(adapter().get_session_id(repo.path()), "s1");
}

// ---- Commit attribution ----------------------------------------------------------------------

struct Commit {
    std::string sha;
    // Seconds since the epoch, kept as a double so that the window arithmetic needs no conversion.
    double time;
};

Commit commit_in(const test::TempRepo& repo, const std::string& name) {
    repo.write(name, name);
    const std::string sha = repo.commit("add " + name);
    // %ct is the committer time in whole seconds, so two commits made in quick succession can have
    // equal times.
    return {sha, std::stod(repo.git({"log", "-1", "--format=%ct", sha}))};
}

TEST(DevinMentions, FindsMentionsAndProducersOfTheRepositorysSessions) {
    Store store;
    test::TempRepo repo;
    test::TempDir other;
    const Commit first = commit_in(repo, "a.txt");
    const Commit second = commit_in(repo, "b.txt");
    const std::string root = real(repo.path());
    store.session("mentions", root, 1);
    store.session("producer", root, 2);
    store.session("elsewhere", real(other.path()), 3);
    // Seven characters of the hash are enough when it stands as a word of its own. The next
    // message names the same commit in full, yet the session is listed once.
    store.message("mentions", "{\"content\":\"[main " + first.sha.substr(0, 7) + "] done\"}");
    store.message("mentions", "{\"content\":\"again " + first.sha + "\"}");
    store.message("mentions", "{\"content\":\"x" + second.sha.substr(0, 9) + "\"}");  // glued
    store.message("elsewhere", "{\"content\":\"" + second.sha + "\"}");
    const double window = adapter::PRODUCER_WINDOW_SECONDS;
    // This message sits exactly on the early edge of the second commit's window. The next one
    // differs in letter case but comes a second too late to count.
    store.message("producer", "{\"command\":\"git commit -m b\"}", second.time - window);
    store.message("producer", "{\"command\":\"GIT COMMIT -m late\"}", second.time + 1);
    const adapter::CommitTimes times{{first.sha, first.time}, {second.sha, second.time}};

    // The first nullopt sets no horizon, so messages stamped 1.0 by the fixture's default are
    // searched as well.
    auto found =
        adapter().sessions_mentioning(repo.path(), {first.sha, second.sha}, std::nullopt, times);
    // The earlier "git commit" lies in both commits' windows, the late one after both; a
    // producer comes before a session that only mentions the commit.
    EXPECT_EQ(found[first.sha], (std::vector<std::string>{"producer", "mentions"}));
    EXPECT_EQ(found[second.sha], (std::vector<std::string>{"producer"}));
    // Without commit times there is no window to test, so only sessions that name the hash are
    // found.
    EXPECT_EQ(adapter().sessions_mentioning(repo.path(), {first.sha}, std::nullopt, std::nullopt),
              (adapter::ShaSessions{{first.sha, {"mentions"}}}));
    // Rows older than the catch-up's horizon are not searched.
    EXPECT_TRUE(
        adapter().sessions_mentioning(repo.path(), {first.sha}, 1e10, std::nullopt).empty());
    EXPECT_TRUE(
        adapter().sessions_mentioning(repo.path(), {"nothex"}, std::nullopt, times).empty());
}

TEST(DevinMentions, ProducerWindowEndsAreInclusive) {
    Store store;
    test::TempDir repo;
    store.session("s", real(repo.path()), 1);
    const double time = 1700000000;
    const double window = adapter::PRODUCER_WINDOW_SECONDS;
    // Both ends of the window count; one second outside either end does not.
    const std::vector<std::pair<double, bool>> cases{
        {time - window, true}, {time, true}, {time - window - 1, false}, {time + 1, false}};
    const fs::path db = store.db();
    for (const auto& [created, counts] : cases) {
        // Clearing the table leaves each case to be judged on its own single message.
        test::execute_sql(db, "DELETE FROM message_nodes;");
        store.message("s", "git commit -m x", created);
        const auto connection = connect(db);
        const auto found = detail::producers(*connection, {"s"}, adapter::CommitTimes{{"c", time}});
        EXPECT_EQ(found.contains("c"), counts) << created;
    }
    // A REAL column keeps text that cannot be converted to a number. A message dated 'soon'
    // therefore has no usable time and must not make its session a producer.
    test::execute_sql(db,
                      "DELETE FROM message_nodes; INSERT INTO message_nodes (session_id,"
                      " chat_message, created_at) VALUES ('s', 'git commit', 'soon');");
    EXPECT_TRUE(detail::producers(*connect(db), {"s"}, adapter::CommitTimes{{"c", time}}).empty());
}

TEST(DevinMentions, ManySessionsAreSearchedInChunks) {
    Store store;
    test::TempDir repo;
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    // A single transaction spares a separate commit for each of the 1200 inserts.
    std::string sql = "BEGIN;";
    for (int n = 0; n < 1200; ++n)
        sql += "INSERT INTO sessions VALUES ('s" + std::to_string(n) + "', " +
               test::devin::quoted(real(repo.path())) + ", 'm', 1, " + std::to_string(n) + ");";
    test::execute_sql(store.db(), sql + "COMMIT;");
    // SQLite limits how many parameters one statement may bind, so a long list of ids has to be
    // split. The three messages belong to sessions far apart in the list, so results from separate
    // chunks must be merged without losing the order.
    store.message("s3", "{\"content\":\"" + sha + "\"}", 100);
    store.message("s1100", "{\"content\":\"" + sha + "\"}", 100);
    // This message has no hash, so its session qualifies only by time: 100 lies within the window
    // before the commit at 150.
    store.message("s700", "git commit", 100);
    const auto found = adapter().sessions_mentioning(repo.path(), {sha}, std::nullopt,
                                                     adapter::CommitTimes{{sha, 150}});
    // Newest sessions first: s1100 before s3; the producer first of all.
    EXPECT_EQ(found.at(sha), (std::vector<std::string>{"s700", "s1100", "s3"}));
}

}  // namespace
}  // namespace tavrin::devin
