/*
 * Checks what the OpenCode adapter derives from a session: facts (tokens, tool trace, written
 * files) read from the global store, and a telemetry record that may come from a repository store
 * or the global one. Without a session id, telemetry chooses a session while facts report
 * session-missing. Token meaning differs by source: the global session columns leave cached tokens
 * out of input, so both cache counts are added, whereas repository message rows already include
 * them, so they are subtracted to get the uncached part.
 */
#include "tavrin/agents/opencode_views.hpp"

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
using test::TempDir;
using test::opencode::OpenCodeHome;
using test::opencode::part_insert;
using test::opencode::quoted;
using test::opencode::session_insert;
using test::opencode::tool_part;

std::string dumped(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

const adapter::AgentAdapter& adapter() {
    return *adapter_registry::get_adapter_by_name("opencode");
}

std::string real(const fs::path& path) { return fs::canonical(path).string(); }

// ---- Session facts --------------------------------------------------------------------------

TEST(OpenCodeFacts, ToolPartsBecomeTraceWritesAndStepsOnTheRealSchema) {
    OpenCodeHome home;
    TempDir repo;
    // The last call on a file decides its change: c.cpp is written and then edited, giving
    // modified, while d.cpp is edited and then written, giving added. file_path wins over path, so
    // ignored.txt must not show up, and PATCH and Write are recognised despite their capitals.
    const std::string parts[] = {
        tool_part("read", Map{{"path", "src/a.cpp"}}),
        tool_part("PATCH", Map{{"path", "src/b.cpp"}}),
        tool_part("write", Map{{"path", "ignored.txt"}, {"file_path", "src/c.cpp"}}),
        tool_part("edit", Map{{"file_path", "src/c.cpp"}}),
        tool_part("edit", Map{{"file_path", "src/d.cpp"}}),
        tool_part("Write", Map{{"file_path", "src/d.cpp"}}),
        tool_part("todowrite", Map{{"todos", List{}}}),
        tool_part("bash", Map{{"command", "pytest -q"}}, "error"),
        tool_part("bash", Map{{"command", "git commit -m x"}}, "running"),
        // Dropped without counting: not a tool, no object state or input, no text name, not JSON.
        R"({"type":"text","text":"hello"})",
        R"({"type":"tool","tool":"read","state":"done"})",
        R"({"type":"tool","tool":"read","state":{"input":[1]}})",
        R"({"type":"tool","tool":7,"state":{"input":{}}})",
        "{not json",
    };
    // ses_2 is the newer session of the same folder, so asking for ses_1 shows that facts follow
    // the id given and not the latest update. The read part of ses_2 must not leak into the trace
    // of ses_1, whose Read count is 1.
    std::string sql = session_insert({"ses_1", real(repo.path()), 1, "t", {100, 20, 30, 10}}) +
                      session_insert({"ses_2", real(repo.path()), 2, "t", {10, 0, 30, 5}});
    for (const std::string& part : parts) sql += part_insert("ses_1", part);
    sql += part_insert("ses_2", tool_part("read", Map{{"path", "x"}}));
    home.create_global_store(sql);

    const auto facts = adapter().get_session_facts(repo.path(), "ses_1");
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->session_id, "ses_1");
    EXPECT_TRUE(facts->trace_supported);
    EXPECT_TRUE(facts->writes_in_trace);
    EXPECT_EQ(dumped(facts->context_window), R"({"used":null,"window":null})");
    // OpenCode's input leaves the cached part out: the input served adds both cache counts.
    EXPECT_EQ(
        dumped(*facts->tokens),
        R"({"input":140,"output":20,"cache_read":30,"cache_creation":10,"input_uncached":100})");
    // Each file is listed once however many calls touched it, and src/a.cpp is absent since it was
    // just read.
    EXPECT_EQ(
        dumped(facts->written_files),
        R"([{"path":"src/b.cpp","change":"modified"},{"path":"src/c.cpp","change":"modified"},)"
        R"({"path":"src/d.cpp","change":"added"}])");
    List tools;
    for (const Value& row : facts->trace)
        tools.emplace_back(Map{{row["tool"].as_string(), row["count"]}});
    EXPECT_EQ(dumped(tools), R"([{"Read":1},{"Edit":3},{"Write":2},{"Other":1},{"Bash":2}])");
    EXPECT_NE(dumped(facts->steps).find(R"("failed":true)"), std::string::npos);
    EXPECT_FALSE(facts->first_stable_tokens.has_value());
    EXPECT_FALSE(facts->context_makeup.has_value());

    const auto other = adapter().get_session_facts(repo.path(), "ses_2");
    ASSERT_TRUE(other.has_value());
    // Input is 10 + 30 + 5 = 45, and the uncached part is the column's own 10.
    EXPECT_EQ(*other->tokens->find("input"), Value(45));
    EXPECT_EQ(*other->tokens->find("input_uncached"), Value(10));
}

TEST(OpenCodeFacts, WhyThereAreNoFacts) {
    TempDir repo;
    const std::string dir = quoted(real(repo.path()));
    struct Case {
        const char* name;
        std::optional<std::string> store_sql;  // none: no global store
        std::optional<std::string> session_id;
        std::string reason;
    };
    // ses_away is in the store but belongs to another folder, so its id must be answered like an
    // unknown one.
    const std::string real_store = test::opencode::real_schema() +
                                   session_insert({"ses_1", real(repo.path()), 1}) +
                                   session_insert({"ses_away", "/somewhere/else", 2});
    // The order of checks shows in the second case: with neither store nor id the reason is
    // store-missing. A store that lacks the session table or its token columns counts as
    // parse-error, not as a missing session.
    const Case cases[] = {
        {"no store", std::nullopt, "ses_1", "store-missing"},
        {"no store, no id", std::nullopt, std::nullopt, "store-missing"},
        {"no id", real_store, std::nullopt, "session-missing"},
        {"empty id", real_store, "", "session-missing"},
        {"unknown id", real_store, "ses_404", "session-missing"},
        {"another folder's session", real_store, "ses_away", "session-missing"},
        {"no session table", "CREATE TABLE other (x);", "ses_1", "parse-error"},
        {"no token columns",
         "CREATE TABLE session (id TEXT, directory TEXT); INSERT INTO session VALUES ('ses_1', " +
             dir + ");",
         "ses_1", "parse-error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenCodeHome home;
        if (c.store_sql) home.create_global_store_from(*c.store_sql);
        EXPECT_FALSE(adapter().get_session_facts(repo.path(), c.session_id).has_value());
        EXPECT_EQ(adapter().session_facts_failure_reason(repo.path(), c.session_id), c.reason);
        const auto result = adapter().get_session_facts_result(repo.path(), c.session_id);
        EXPECT_EQ(result.reason, c.reason);
    }
}

TEST(OpenCodeFacts, ASessionWithoutUsablePartsStillHasItsTokens) {
    TempDir repo;
    const std::string dir = quoted(real(repo.path()));
    // The token columns have no declared type, so SQLite keeps the text values as text. '7' is
    // read as 7, NULL and 'lots' count as 0, and input becomes 7 + 0 + 1 = 8.
    const std::string session =
        "CREATE TABLE session (id TEXT, directory TEXT, tokens_input, tokens_output, "
        "tokens_cache_read, tokens_cache_write); INSERT INTO session VALUES ('ses_1', " +
        dir + ", '7', NULL, 'lots', 1);";
    // Three ways to have no usable part: no table, a table without the data column, and rows whose
    // data is a number, NULL or a JSON array. None of them may cost the session its tokens.
    for (const std::string part_table :
         {"", "CREATE TABLE part (session_id TEXT, body TEXT);",
          "CREATE TABLE part (session_id TEXT, data); INSERT INTO part VALUES ('ses_1', 5), "
          "('ses_1', NULL), ('ses_1', '[1]');"}) {
        SCOPED_TRACE(part_table);
        OpenCodeHome home;
        home.create_global_store_from(session + part_table);
        const auto facts = adapter().get_session_facts(repo.path(), "ses_1");
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(dumped(*facts->tokens),
                  R"({"input":8,"output":0,"cache_read":0,"cache_creation":1,"input_uncached":7})");
        EXPECT_TRUE(facts->trace.empty());
        // The flag speaks for this session's data: it is false here although the adapter's
        // capabilities list trace as true.
        EXPECT_FALSE(facts->trace_supported);
        EXPECT_TRUE(facts->written_files.empty());
    }
}

// ---- Telemetry --------------------------------------------------------------------------------

// A per-repository store in the repository's .opencode folder.
fs::path repository_store(const TempDir& repo, const std::string& sql,
                          const std::string& name = "opencode.db") {
    fs::create_directories(repo / ".opencode");
    test::execute_sql(repo / ".opencode" / name, sql);
    return repo / ".opencode" / name;
}

std::string telemetry_of(const TempDir& repo, const std::optional<std::string>& session_id) {
    const auto telemetry = adapter().get_telemetry_for_session(repo.path(), session_id);
    return telemetry ? dumped(telemetry->to_dict()) : "none";
}

// The tokens come first, so tests compare the first 10 characters, which reach exactly to a
// one-digit input; the inputs in those tests must stay below 10.
std::string summary_of(const TempDir& repo, const std::optional<std::string>& session_id) {
    const auto telemetry = adapter().get_telemetry_for_session(repo.path(), session_id);
    if (!telemetry) return "none";
    return dumped(*telemetry->tokens) + " x" + std::to_string(*telemetry->api_call_count);
}

TEST(OpenCodeTelemetry, SumsTheSessionsTokenRowsNestedAndFlat) {
    OpenCodeHome home;
    TempDir repo;
    // Input is 10 + 7 + 1 + 1 = 19, cache reads 3 + 4 + 1 + 1 = 9 and cache writes 2 + 0 + 2 + 0 =
    // 4, leaving 19 - 9 - 4 = 6 uncached. A cache object hides the flat keys, so the two 100s do
    // not count; a cache that is not an object leaves them in force. The empty object still counts
    // as a call, making 5, but NULL, broken JSON, an array and a bare number do not.
    repository_store(
        repo,
        "CREATE TABLE messages (session_id TEXT, tokens TEXT);"
        "INSERT INTO messages VALUES "
        R"(('s1', '{"input":10,"output":5,"cache":{"read":3,"write":2}}'),)"
        R"(('s1', '{"input":7,"cache.read":4}'),)"
        R"(('s1', '{"input":1,"cache":5,"cache.read":1,"cache.write":"2"}'),)"
        R"(('s1', '{"input":1,"cache":{"read":1},"cache.read":100,"cache.write":100}'),)"
        R"(('s1', '{}'), ('s1', NULL), ('s1', 'not json'), ('s1', '[1,2]'), ('s1', 12),)"
        R"(('s2', '{"input":1000}'))");
    EXPECT_EQ(telemetry_of(repo, "s1"),
              R"({"tokens":{"input":19,"output":5,"cache_read":9,"cache_creation":4,)"
              R"("input_uncached":6},"model":null,"api_call_count":5,"completeness":"complete",)"
              R"("session_id_match":null,"tool_breakdown":null,"tavrin_tool_usage":null,)"
              R"("skill_calls":null,"memory_reads":null,"skills_used":null,)"
              R"("subagent_tokens":null,"lorvane":null})");
}

TEST(OpenCodeTelemetry, TheMessageTableAndItsColumnsAreFoundAmongTheCandidates) {
    struct Case {
        const char* name;
        std::string sql;
        std::optional<std::string> session_id;
        std::string expected;
    };
    // The two amounts differ, so the input in the record tells which table, column or session was
    // read.
    const std::string row10 = R"('{"input":10}')";
    const std::string row20 = R"('{"input":20}')";
    const Case cases[] = {
        {"messages before message",
         "CREATE TABLE messages (session_id, tokens); CREATE TABLE message (session_id, tokens);"
         "INSERT INTO messages VALUES ('s1', " +
             row10 + "); INSERT INTO message VALUES ('s1', " + row20 + ");",
         "s1", "10"},
        {"message alone",
         "CREATE TABLE message (session_id, tokens); INSERT INTO message VALUES ('s1', " + row20 +
             ");",
         "s1", "20"},
        {"usage before token_usage",
         "CREATE TABLE message (session_id, usage, token_usage); INSERT INTO message VALUES "
         "('s1', " +
             row10 + ", " + row20 + ");",
         "s1", "10"},
        {"sessionID column",
         "CREATE TABLE message (sessionID, tokens); INSERT INTO message VALUES ('s1', " + row10 +
             "), ('s2', " + row20 + ");",
         "s2", "20"},
        {"no session column: nothing rather than every session's rows",
         "CREATE TABLE message (tokens); INSERT INTO message VALUES (" + row10 + ");", "s1",
         "none"},
        {"no token column",
         "CREATE TABLE message (session_id, body); INSERT INTO message VALUES ('s1', " + row10 +
             ");",
         "s1", "none"},
        {"no message table", "CREATE TABLE sessions (id, created_at);", "s1", "none"},
        {"the session has no rows here",
         "CREATE TABLE message (session_id, tokens); INSERT INTO message VALUES ('s1', " + row10 +
             ");",
         "s9", "none"},
        {"cache above input",
         "CREATE TABLE message (session_id, tokens); INSERT INTO message VALUES "
         R"(('s1', '{"input":3,"cache":{"read":2,"write":2}}');)",
         "s1", "3 uncached 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenCodeHome home;
        TempDir repo;
        repository_store(repo, c.sql);
        const auto telemetry = adapter().get_telemetry_for_session(repo.path(), c.session_id);
        std::string got = "none";
        if (telemetry) {
            got = std::to_string(telemetry->tokens->find("input")->as_int());
            // Just the last case gets this suffix: its caches exceed the input, 3 - 2 - 2 = -1,
            // and the uncached part is held at 0 instead of going negative.
            if (*telemetry->tokens->find("input_uncached") == Value(0)) got += " uncached 0";
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(OpenCodeTelemetry, WithoutASessionIdTheSessionIsChosenForTheCaller) {
    // Each session has its own input, 1, 2, 4 or 8, so the first digits of the summary show which
    // one was chosen.
    const std::string messages =
        "CREATE TABLE sessions (id TEXT, created_at INTEGER);"
        "CREATE TABLE messages (session_id TEXT, tokens TEXT);"
        R"(INSERT INTO messages VALUES ('old', '{"input":1}'), )"
        R"(('newest', '{"input":2}'), ('global', '{"input":4}'), )"
        R"(('last_row', '{"input":8}');)";
    {
        SCOPED_TRACE("the newest session of the repository store");
        OpenCodeHome home;
        TempDir repo;
        repository_store(repo, messages + "INSERT INTO sessions VALUES ('old', 1), ('newest', 2);");
        EXPECT_EQ(summary_of(repo, std::nullopt).substr(0, 10), R"({"input":2)");
    }
    {
        SCOPED_TRACE("the global store's session");
        OpenCodeHome home;
        TempDir repo;
        home.create_global_store(session_insert({"global", real(repo.path()), 1}));
        // The repository names newest as its own session, yet the global store's choice comes
        // first. An empty id is treated like none.
        repository_store(repo, messages + "INSERT INTO sessions VALUES ('newest', 2);");
        EXPECT_EQ(summary_of(repo, std::nullopt).substr(0, 10), R"({"input":4)");
        EXPECT_EQ(summary_of(repo, ""), summary_of(repo, std::nullopt));
    }
    {
        SCOPED_TRACE("the global store's session has no rows here");
        OpenCodeHome home;
        TempDir repo;
        home.create_global_store(session_insert({"elsewhere", real(repo.path()), 1}));
        // The session elsewhere belongs to this folder but has no message rows. The answer is
        // none, since falling back to the last row would credit another session's tokens to it.
        repository_store(repo, messages);
        EXPECT_EQ(summary_of(repo, std::nullopt), "none");
    }
    {
        SCOPED_TRACE("no session known: the table's last row");
        OpenCodeHome home;
        TempDir repo;
        // With no global store and an empty sessions table, the session of the last message row is
        // taken, which gives 8.
        repository_store(repo, messages);
        EXPECT_EQ(summary_of(repo, std::nullopt).substr(0, 10), R"({"input":8)");
    }
}

TEST(OpenCodeTelemetry, PrefersOpencodeDbAndGivesNothingWithoutAStore) {
    OpenCodeHome home;
    TempDir repo;
    EXPECT_EQ(summary_of(repo, "s1"), "none");
    const std::string table = "CREATE TABLE messages (session_id TEXT, tokens TEXT);";
    // Both names are fallbacks: a.db is read before b.sqlite, and adding opencode.db then replaces
    // a.db as the source, turning the input from 1 to 3. The stores are not summed.
    repository_store(repo, table + R"(INSERT INTO messages VALUES ('s1', '{"input":1}');)", "a.db");
    repository_store(repo, table + R"(INSERT INTO messages VALUES ('s1', '{"input":2}');)",
                     "b.sqlite");
    EXPECT_EQ(summary_of(repo, "s1").substr(0, 10), R"({"input":1)");
    repository_store(repo, table + R"(INSERT INTO messages VALUES ('s1', '{"input":3}');)");
    EXPECT_EQ(summary_of(repo, "s1").substr(0, 10), R"({"input":3)");
}

TEST(OpenCodeTelemetry, ALockedOrDamagedStoreGivesNoRecord) {
    OpenCodeHome home;
    TempDir repo;
    const fs::path db = repository_store(repo,
                                         "CREATE TABLE messages (session_id TEXT, tokens TEXT);"
                                         R"(INSERT INTO messages VALUES ('s1', '{"input":1}');)");
    {
        // The SQL above sets no journal mode, so the store has SQLite's default rollback journal,
        // where a writer's lock can shut readers out; in WAL mode they could read past it.
        test::WriteLockHolder lock(db);
        EXPECT_EQ(summary_of(repo, "s1"), "none");
    }
    {
        test::WriteLockHolder brief_lock(db, 100ms);
        EXPECT_NE(summary_of(repo, "s1"), "none");
    }
    // Replaces the database with bytes that SQLite cannot read; the result is the same as for no
    // store.
    test::write_file(db, std::string(4096, 'x'));
    EXPECT_EQ(summary_of(repo, "s1"), "none");
}

// ---- Recorded sessions ------------------------------------------------------------------------

// The rows OpenCode wrote for a session that ran a shell command, wrote notes.txt and committed;
// the stand-in model served prompts of 340, 360, 380 and 400 tokens, 0, 16, 32 and 48 of them
// cached, and 10 to 13 completion tokens.
TEST(OpenCodeRecorded, TelemetryFactsAndSplitAddUpToWhatTheModelServed) {
    OpenCodeHome home;
    TempDir repo;
    // Puts this repository's resolved path into the recorded rows, since sessions are found by
    // folder. No repository store exists, so the telemetry has to come from the global one.
    home.create_global_store(
        test::opencode::recorded_rows("commit-session.sql", real(repo.path())));
    // Input is 340 + 360 + 380 + 400 = 1480, cached 0 + 16 + 32 + 48 = 96, uncached 1480 - 96 =
    // 1384, and output 10 + 11 + 12 + 13 = 46. One string serves both telemetry and facts, which
    // must agree.
    const std::string served =
        R"({"input":1480,"output":46,"cache_read":96,"cache_creation":0,"input_uncached":1384})";

    const auto telemetry = adapter().get_telemetry_for_session(repo.path(), std::nullopt);
    ASSERT_TRUE(telemetry.has_value());
    EXPECT_EQ(dumped(*telemetry->tokens), served);
    EXPECT_EQ(telemetry->model, "standin-model");
    EXPECT_EQ(telemetry->api_call_count, 4);
    EXPECT_EQ(telemetry->completeness, "complete");

    EXPECT_EQ(adapter().get_session_id(repo.path()), test::opencode::RECORDED_SESSION);
    const auto facts = adapter().get_session_facts(repo.path(), test::opencode::RECORDED_SESSION);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(dumped(*facts->tokens), served);
    EXPECT_EQ(dumped(facts->written_files),
              R"([{"path":")" + real(repo.path()) + R"(/notes.txt","change":"added"}])");

    // The same session seen from another folder is not that folder's.
    TempDir elsewhere;
    // The store knows this id, but the folder is checked as well, so naming the id is not enough
    // to get the record.
    EXPECT_FALSE(
        adapter().get_telemetry_for_session(elsewhere.path(), test::opencode::RECORDED_SESSION));
}

TEST(OpenCodeRecorded, AtTheCommitTheStepsThatEndedAreCountedAndTheRecordIsPartial) {
    OpenCodeHome home;
    TempDir repo;
    home.create_global_store(test::opencode::recorded_rows("at-commit.sql", real(repo.path())));
    // Served by then: two steps in full (prompts 340 and 360, 16 cached; completions 10 and 11)
    // and the committing step, whose tokens OpenCode writes only when the step ends.
    const auto telemetry = adapter().get_telemetry_for_session(repo.path(), std::nullopt);
    ASSERT_TRUE(telemetry.has_value());
    // Input is 340 + 360 = 700 and output 10 + 11 = 21; with 16 cached, 684 are uncached.
    EXPECT_EQ(dumped(*telemetry->tokens),
              R"({"input":700,"output":21,"cache_read":16,"cache_creation":0,)"
              R"("input_uncached":684})");
    // The committing step counts as the third call although its tokens are not there yet, and
    // partial tells the reader of that gap.
    EXPECT_EQ(telemetry->api_call_count, 3);
    EXPECT_EQ(telemetry->completeness, "partial");
}

}  // namespace
}  // namespace tavrin::opencode
