/*
 * Checks what the Cursor adapter draws from a chat's SQLite store, where tool-call blocks inside
 * message blobs become telemetry, session facts and a trace. The cases lay out chats with
 * CursorHome, fill store.db from SQL text and query the adapter registered as cursor; the row
 * limit is also checked on walk_session directly. The rest covers the reasons given when there are
 * no facts, waiting on a locked store, and reading without altering the database file.
 */
#include "tavrin/agents/cursor_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "agents/cursor_fixture.hpp"
#include "support/sqlite_store.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::cursor {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::cursor::CursorHome;
using test::cursor::debug_log_of;
using test::cursor::SESSION_A;
using test::cursor::SESSION_B;
using test::cursor::store_sql;
using test::cursor::tool_calls_message;

std::string dumped(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// Dereferenced without a check, so these tests depend on the registry holding an adapter under
// this name.
const adapter::AgentAdapter& adapter() { return *adapter_registry::get_adapter_by_name("cursor"); }

std::string telemetry_of(const TempDir& repo, const std::optional<std::string>& session_id) {
    const auto telemetry = adapter().get_telemetry_for_session(repo.path(), session_id);
    // The word none cannot be mistaken for a dumped object, so absence and content can be compared
    // as plain strings.
    return telemetry ? dumped(telemetry->to_dict()) : "none";
}

std::string facts_of(const TempDir& repo, const std::optional<std::string>& session_id) {
    const auto facts = adapter().get_session_facts(repo.path(), session_id);
    return facts ? dumped(facts->to_dict()) : "none";
}

// Blobs as a chat store holds them: messages of every kind among binary index blobs.
std::vector<std::string> mixed_blobs() {
    return {
        std::string("\x0a\x20\x8f\x01{binary index", 16),
        tool_calls_message({"Read", "Shell", "Read"}),
        R"({"role":"user","content":[{"type":"tool-call","toolName":"NotFromTheAgent"}]})",
        R"({"role":"tool","content":[{"type":"tool-result","toolName":"Read","result":"x"}]})",
        R"({"role":"assistant","content":[{"type":"tool-call"},{"type":"tool-call","toolName":""},)"
        R"({"type":"tool-call","toolName":7},{"type":"tool-call","toolName":null},"tool-call"]})",
        R"({"role":"assistant","content":"tool-call as text"})",
        R"( {"content":[{"type":"tool-call","toolName":"AfterABlank"}]})",
        R"([{"type":"tool-call","toolName":"InAList"}])",
        "{\"content\":[{\"type\":\"text\",\"text\":\"bad \xff\xfe bytes\"},"
        "{\"type\":\"tool-call\",\"toolName\":\"Edit\"}]}",
        R"({"content":[{"type":"tool\u002dcall","toolName":"mcp_tavrin_rules_show"}]})",
        "{\"content\": [{\"type\": \"tool-call\", \"toolName\": \"Broken\"",
        "",
    };
}

TEST(CursorStore, ToolCallBlocksOfEveryMessageBecomeTheBreakdownAndTheTrace) {
    CursorHome home;
    TempDir repo;
    home.add_chat_in(SESSION_A, repo.path(), 5);
    // These extra rows hold text, a number and NULL instead of BLOB values. AsText is missing from
    // the expected breakdown, so the text row is not searched although its JSON is a valid
    // message.
    home.add_store(SESSION_A, store_sql(mixed_blobs()) + "INSERT INTO blobs VALUES ('text', '" +
                                  tool_calls_message({"AsText"}) +
                                  "'), ('number', 12), ('null', NULL);");

    // mcp_tavrin_rules_show appears as tavrin:mcp:rules_show in the breakdown, while the trace
    // below groups it under tavrin with rules_show as its child.
    EXPECT_EQ(telemetry_of(repo, SESSION_A),
              R"({"tokens":null,"model":null,"api_call_count":null,"completeness":"complete",)"
              R"("session_id_match":"explicit","tool_breakdown":{"Read":2,"Shell":1,)"
              R"("NotFromTheAgent":1,"Edit":1,"tavrin:mcp:rules_show":1},"tavrin_tool_usage":null,)"
              R"("skill_calls":null,"memory_reads":null,"skills_used":null,"subagent_tokens":null,)"
              R"("lorvane":null})");
    // Without an id, the chat is found through the launch directory in its meta.json, which
    // add_chat_in set to the repository.
    const auto facts = adapter().get_session_facts(repo.path(), std::nullopt);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, SESSION_A);
    EXPECT_EQ(
        dumped(facts->trace),
        R"([{"tool":"Read","count":2,"children":[{"label":"Read","count":2}]},)"
        R"({"tool":"Shell","count":1,"children":[{"label":"Shell","count":1}]},)"
        R"({"tool":"NotFromTheAgent","count":1,"children":[{"label":"NotFromTheAgent","count":1}]},)"
        R"({"tool":"Edit","count":1,"children":[{"label":"Edit","count":1}]},)"
        R"({"tool":"tavrin","count":1,"children":[{"label":"rules_show","count":1}]}])");
    EXPECT_TRUE(facts->trace_supported);
    EXPECT_TRUE(facts->written_files.empty());
    EXPECT_FALSE(facts->writes_in_trace);
    EXPECT_FALSE(facts->first_stable_tokens || facts->tokens || facts->tavrin_usage);
    EXPECT_EQ(dumped(facts->context_window), R"({"used":null,"window":null})");
    EXPECT_EQ(dumped(facts->steps),
              dumped(session_facts::derive_activity_steps(facts->trace, {}, {})));

    // The same chat, found by directory and not by id, is marked heuristic where the call above
    // gave explicit.
    const auto heuristic = adapter().get_telemetry_for_session(repo.path(), std::nullopt);
    ASSERT_TRUE(heuristic);
    EXPECT_EQ(heuristic->session_id_match, "heuristic");
}

TEST(CursorStore, AChatWithoutToolCallsHasFactsButNoTelemetry) {
    CursorHome home;
    TempDir repo;
    home.add_chat_in(SESSION_A, repo.path(), 5);
    // A BLOB column in SQLite does not convert text, so this message is stored as TEXT and its
    // Read call is not counted. The store itself is readable, which is why there are still facts,
    // with an empty trace.
    home.add_store(SESSION_A,
                   "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);"
                   "INSERT INTO blobs VALUES ('t', '" +
                       tool_calls_message({"Read"}) + "');");
    EXPECT_EQ(telemetry_of(repo, SESSION_A), "none");
    const auto facts = adapter().get_session_facts(repo.path(), SESSION_A);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->trace.empty());
    EXPECT_FALSE(facts->trace_supported);
}

TEST(CursorStore, AWalkExaminesAtMostTwentyThousandRows) {
    // Index blobs up to the last row examined, which holds a tool call; then one more.
    const std::string message = tool_calls_message({"Read"});
    // Rows below 20000 hold a small index blob and the later ones the message, cast to BLOB
    // because text values are skipped. The literal 20000 has to match MAX_BLOB_ROWS.
    const auto rows_sql = [&](int rows) {
        return "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(rows) +
               ") INSERT INTO blobs SELECT i, CASE WHEN i < 20000 THEN X'0a2001' ELSE CAST('" +
               message + "' AS BLOB) END FROM n;";
    };
    CursorHome home;
    // With 20001 rows, both 20000 and 20001 hold a call. A count of 1 therefore shows that the
    // walk stopped after row 20000.
    const fs::path capped =
        home.add_store(SESSION_A, rows_sql(static_cast<int>(MAX_BLOB_ROWS) + 1));
    std::optional<CursorSessionWalk> walk;
    std::string log = debug_log_of([&] { walk = walk_session(capped); });
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->tool_call_count, 1);
    EXPECT_EQ(log, "Cursor store.db blob scan truncated at 20000 rows\n");
    // This chat has no meta.json and /r is not its directory, so an explicit id is enough to find
    // the store. The truncated walk still reports complete.
    const auto telemetry = adapter().get_telemetry_for_session(fs::path("/r"), SESSION_A);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->completeness, "complete");

    // Exactly 20000 rows fit the limit: the last one is still examined and nothing is logged.
    const fs::path exact = home.add_store(SESSION_B, rows_sql(static_cast<int>(MAX_BLOB_ROWS)));
    log = debug_log_of([&] { walk = walk_session(exact); });
    EXPECT_EQ(walk->tool_call_count, 1);
    EXPECT_EQ(log, "");
}

TEST(CursorStore, WhyThereAreNoFacts) {
    TempDir repo;
    {
        SCOPED_TRACE("no chats folder");
        // Lives in its own block, so this empty HOME is gone before the populated one is set up.
        CursorHome home;
        EXPECT_EQ(adapter().get_session_facts_result(repo.path(), SESSION_A).reason,
                  "store-missing");
        EXPECT_EQ(telemetry_of(repo, SESSION_A), "none");
    }
    CursorHome home;
    home.add_chat_in(SESSION_A, repo.path(), 5);
    home.add_store(SESSION_A, store_sql({tool_calls_message({"Read"})}));
    struct Case {
        const char* name;
        std::optional<std::string> session_id;
        std::string reason;
    };
    // This is a valid database that lacks the blobs table, whereas the next store is 4096 bytes
    // that form no database. Both must end as parse-error, apart from session-missing, where no
    // store was found.
    home.add_store("f0000000-0000-4000-8000-00000000000a", "CREATE TABLE meta (key, value);");
    fs::create_directories(home.chat_dir("f0000000-0000-4000-8000-00000000000b"));
    test::write_file(home.chat_dir("f0000000-0000-4000-8000-00000000000b") / "store.db",
                     std::string(4096, 'x'));
    const Case cases[] = {
        {"an id that is no UUID", "abc", "session-missing"},
        {"a chat without a store", SESSION_B, "session-missing"},
        {"no blobs table", "f0000000-0000-4000-8000-00000000000a", "parse-error"},
        {"no database", "f0000000-0000-4000-8000-00000000000b", "parse-error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        const std::string log = debug_log_of([&] {
            const auto result = adapter().get_session_facts_result(repo.path(), c.session_id);
            EXPECT_FALSE(result.facts);
            reason = result.reason.value_or("none");
            EXPECT_EQ(telemetry_of(repo, c.session_id), "none");
        });
        EXPECT_EQ(reason, c.reason);
        // These outcomes are reported through the reason alone and must not log a failed
        // extraction.
        EXPECT_EQ(log.find("extraction failed"), std::string::npos) << log;
    }
    TempDir elsewhere;
    // The populated chat was launched in another directory, and without an id it must not be
    // picked up for this one.
    EXPECT_EQ(adapter().get_session_facts_result(elsewhere.path(), std::nullopt).reason,
              "session-missing");
}

TEST(CursorStore, ALockedStoreIsWaitedForAtMostOneSecond) {
    CursorHome home;
    TempDir repo;
    const fs::path db = home.add_store(SESSION_A, store_sql({tool_calls_message({"Read"})}));
    {
        // The lock is held to the end of the block, so both reads give up: telemetry is absent and
        // the facts name parse-error.
        test::WriteLockHolder lock(db);
        EXPECT_EQ(telemetry_of(repo, SESSION_A), "none");
        EXPECT_EQ(adapter().get_session_facts_result(repo.path(), SESSION_A).reason, "parse-error");
    }
    // This lock lasts 100 ms, well within the wait, so the same read now succeeds.
    test::WriteLockHolder brief_lock(db, 100ms);
    EXPECT_NE(telemetry_of(repo, SESSION_A), "none");
}

TEST(CursorStore, StoresAreReadWithoutAChange) {
    CursorHome home;
    TempDir repo;
    // WAL mode is the demanding case, since an ordinary connection may checkpoint the log into the
    // database file when it closes. The digest is taken before and after both kinds of read.
    const fs::path db = home.add_store(
        SESSION_A, "PRAGMA journal_mode=WAL;" + store_sql({tool_calls_message({"Read"})}));
    const std::string before = test::file_digest(db);
    EXPECT_NE(telemetry_of(repo, SESSION_A), "none");
    EXPECT_NE(facts_of(repo, SESSION_A), "none");
    EXPECT_EQ(test::file_digest(db), before);
}

}  // namespace
}  // namespace tavrin::cursor
