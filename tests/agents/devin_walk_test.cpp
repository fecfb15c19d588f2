/*
 * Checks how a stored Devin session is replayed into token counts, tool counts, milestones and
 * written files, and what the adapter then reports from them. The walk and view cases put rows
 * into a Store and look them up by session id or repository; the observation cases skip storage
 * and feed tool calls straight to observe_tool_call on a bare walk. Results depend on the order of
 * the rows, on the folder recorded for the session and on the repository path passed in. The Store
 * must exist before a lookup, since no lookup is handed one.
 */
#include "tavrin/agents/devin_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/devin_fixture.hpp"
#include "tavrin/agents/devin.hpp"

namespace tavrin::devin {
namespace {

using test::devin::assistant;
using test::devin::call;
using test::devin::metrics;
using test::devin::Store;
using test::devin::tool_result;

// Session rows hold the resolved path, while the lookups get the path as the temporary directory
// gives it; the two can differ where that directory is reached through a link. canonical throws
// for a path that does not exist, so the folder has to be there first.
std::string real(const fs::path& path) { return fs::canonical(path).string(); }

TEST(DevinWalk, KeepsTheLastRowOfEachMessageAndCountsEachRequestOnce) {
    Store store;
    test::TempDir repo;
    store.session("s", real(repo.path()), 1);
    // The chain is stored again for every request: m1 three times, its last row finished.
    store.message("s", assistant("m1", "r1", metrics(1, 1, 1, 1)));
    store.message(
        "s",
        R"({"message_id":"u1","role":"user","content":"go","tool_calls":[{"id":"x","name":"exec","arguments":{"command":"make"}}]})");
    // Replaces the first m1 row and is itself replaced by the m1 row at the end. The call c1 comes
    // back in m2 under the same id and so stands for one call.
    store.message("s", assistant("m1", "r1", metrics(10, 100, 5, 7),
                                 {call("c1", "exec", Map{{"command", "npm test"}})}));
    store.message("s", assistant("m2", "r2", metrics(20, 200, 0, 3),
                                 {call("c1", "exec", Map{{"command", "npm test"}}),
                                  call("", "read", Map{{"file_path", "a.txt"}})}));
    // m3 shares request r2 with m2, so its 30 in and 4 out replace m2's 20, 200, 0 and 3 instead
    // of being added. It has no cache counts, which leaves r1 as their only source in the totals.
    store.message("s", assistant("m3", "r2", Map{{"input_tokens", 30}, {"output_tokens", 4}},
                                 {call("", "read", Map{{"file_path", "a.txt"}})}));
    // The walk has to step over unusable rows and carry on: m1's final row comes after them, and
    // stopping here would leave its output at 7 instead of 8.
    store.message("s", "[1, 2]");
    store.message("s", "{not json");
    store.message("s", R"({"role":"assistant","tool_calls":[]})");  // no message id
    store.message("s", assistant("m1", "r1", metrics(10, 100, 5, 8),
                                 {call("c1", "exec", Map{{"command", "npm test"}})}));

    const auto walk = walk_session("s", std::nullopt, repo.path());
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->model, "claude-sonnet-4-5");
    // r1 from m1's last row; r2 from m3, the later message of that request.
    EXPECT_EQ(walk->token_summary(), (Map{{"input", 10 + 30 + 100 + 5},
                                          {"output", 8 + 4},
                                          {"cache_read", 100},
                                          {"cache_creation", 5},
                                          {"input_uncached", 10 + 30}}));
    // This is m3's prompt. Storing m1 again after m3 does not make r1 the last request, or the
    // total would be 10 + 100 + 5 = 115.
    EXPECT_EQ(walk->last_request_prompt_total(), 30);
    // c1 once although two messages carry it; the read without an id in both messages.
    const auto [breakdown, usage] = walk->histogram.result();
    EXPECT_EQ(*breakdown->find("read"), Value(2));
    EXPECT_EQ(walk->request_metrics.size(), 2u);
    EXPECT_TRUE(walk->saw_tool_event);

    // An unknown session gives no walk, while a known one without messages gives a walk with empty
    // token results. A walk being present therefore does not mean there is anything to report.
    EXPECT_FALSE(walk_session("unknown", std::nullopt, repo.path()));
    store.session("quiet", real(repo.path()), 2);
    const auto quiet = walk_session("quiet", std::nullopt, repo.path());
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->saw_tool_event);
    EXPECT_FALSE(quiet->token_summary());
    EXPECT_FALSE(quiet->last_request_prompt_total());
}

TEST(DevinWalk, PairsShellCommandsWithTheirResults) {
    Store store;
    test::TempDir repo;
    store.session("s", real(repo.path()), 1);
    store.message("s", tool_result("early", "c2", "Exit code: 1"));  // before its call: no effect
    store.message("s", assistant("m1", "r1", metrics(1, 0, 0, 1),
                                 {call("c1", "exec", Map{{"command", " npm test "}}),
                                  call("c2", "shell_command", Map{{"command", "git push"}})}));
    store.message("s", tool_result("t1", "c1", "Exit code: 2"));
    store.message("s", tool_result("t2", "c2", List{"Exit code: 0"}));
    const auto walk = walk_session("s", std::nullopt, repo.path());
    ASSERT_TRUE(walk);
    const Map& summary = walk->milestones.summary();
    ASSERT_TRUE(summary.contains("test"));
    // Exit code 2 marks the run as failed, and the blanks around the command do not keep it from
    // being recognised as a test.
    EXPECT_EQ(summary.find("test")->as_map().find("last_failed")->as_bool(), true);
    ASSERT_TRUE(summary.contains("push"));
    // Null stands for an unknown outcome: neither the result stored before the call nor the one
    // whose content is a list has set it. Had the early exit code 1 counted, this would be true.
    EXPECT_TRUE(summary.find("push")->as_map().find("last_failed")->is_null());
}

TEST(DevinObservation, ClassifiesDevinsToolsAsTheirRolesSay) {
    test::TempDir repo;
    DevinSessionWalk walk;
    // The histogram is given the memory key that call 1 asks for, which is what lets that call
    // show up in memory_reads below.
    walk.histogram = tool_histogram::ToolHistogram(std::set<std::string>{"team-style"});
    const std::vector<Map> calls{
        call("1", "mcp_call_tool",
             Map{{"server_name", "tavrin"},
                 {"tool_name", "get_memories"},
                 {"arguments", Map{{"key", "team-style"}}}})
            .as_map(),
        call("2", "mcp_call_tool", Map{{"server_name", "github"}, {"tool_name", "create_issue"}})
            .as_map(),
        call("3", "mcp_call_tool", Map{{"server_name", "github"}, {"tool_name", ""}}).as_map(),
        call("4", "skill", Map{{"skill", "review"}}).as_map(),
        call("5", "skill", Map{{"command", "list"}, {"skill", "review"}}).as_map(),
        call("6", "skill", Map{{"command", "invoke"}, {"skill", ""}}).as_map(),
        call("7", "web_search", Map{{"query", "sqlite wal"}}).as_map(),
        Map{{"id", "8"}, {"name", ""}},
        Map{{"id", "9"}, {"name", "exec"}, {"arguments", "{\"command\":\"git push\"}"}},
    };
    for (const Map& one : calls) observe_tool_call(walk, one, repo.path());
    const auto [breakdown, usage] = walk.histogram.result();
    // The counts add up to eight for nine calls, because the call with an empty name is not
    // counted. An MCP call without a tool name keeps its raw name, and so do the skill calls that
    // list skills or name none; only call 4 becomes "Skill".
    EXPECT_EQ(*breakdown, (Map{{"tavrin:mcp:get_memories", 1},
                               {"mcp__github__create_issue", 1},
                               {"mcp_call_tool", 1},
                               {"Skill", 1},
                               {"skill", 2},
                               {"web_search", 1},
                               {"exec", 1}}))
        << test::devin::compact(*breakdown);
    EXPECT_EQ(walk.histogram.skill_calls(), (Map{{"review", 1}}));
    EXPECT_EQ(walk.histogram.memory_reads(), (Map{{"team-style", 1}}));
    const List trace = walk.trace_agg.finalize();
    std::vector<std::string> rows;
    for (const Value& row : trace) rows.push_back(row["tool"].as_string());
    // Eight counted calls leave four rows: calls 2 to 6 lie between the tavrin call and the web
    // search and end up in a single "Other" row.
    EXPECT_EQ(rows, (std::vector<std::string>{"tavrin", "Other", "web_search", "exec"}));
    EXPECT_TRUE(walk.milestones.summary().empty()) << "arguments as JSON text carry no command";
}

TEST(DevinObservation, RecordsWrittenFilesUnderTheRepositoryWhereverItRuns) {
    test::TempDir repo;
    test::TempDir elsewhere;
    // The file exists in the repository but not in the working directory, so a relative path
    // looked up from the working directory would miss it.
    test::write_file(repo / "kept.txt", "x");
    test::ScopedCwd cwd(elsewhere.path());  // a run from another folder
    DevinSessionWalk walk;
    const auto write = [&](const std::string& name, Map arguments) {
        observe_tool_call(walk, call("", name, std::move(arguments)).as_map(), repo.path());
    };
    // With both paths given, file_path decides and other.ipynb is not recorded.
    write("write", Map{{"file_path", "kept.txt"}, {"notebook_path", "other.ipynb"}});
    write("write", Map{{"file_path", "gone.txt"}});
    write("edit", Map{{"file_path", "gone.txt"}});
    write("notebook_edit", Map{{"notebook_path", "n.ipynb"}});
    const List entries{Map{{"path", "kept.txt"}, {"change", "added"}},
                       Map{{"path", "gone.txt"}, {"change", "modified"}},
                       Map{{"path", "n.ipynb"}, {"change", "modified"}}};
    // Entries come out in the order of first writing: kept.txt stands before gone.txt, which
    // sorting by name would reverse. The two calls on gone.txt share one entry.
    List written;
    for (const auto& [path, entry] : walk.written) written.push_back(entry);
    EXPECT_EQ(written, entries);

    // Starts at the three entries already present, so n matches the size on each round and every
    // name is new (f3, f4 and so on) until the limit is reached.
    for (std::size_t n = walk.written.size(); n < session_facts::MAX_WRITTEN_FILES; ++n)
        write("edit", Map{{"file_path", "f" + std::to_string(n)}});
    // At the limit a new path is dropped and no older entry is pushed out. Writing a known path
    // again neither adds an entry nor moves it from its place.
    write("edit", Map{{"file_path", "one-too-many"}});
    write("write", Map{{"file_path", "kept.txt"}});
    EXPECT_EQ(walk.written.size(), session_facts::MAX_WRITTEN_FILES);
    EXPECT_FALSE(walk.written.contains("one-too-many"));
    EXPECT_EQ(walk.written.begin()->first, "kept.txt");
}

// ---- Views -----------------------------------------------------------------------------------

TEST(DevinViews, TelemetryAndFactsOfOneSession) {
    Store store;
    test::TempDir repo;
    test::TempDir other;
    store.session("old", real(repo.path()), 1);
    store.session("tools-only", real(repo.path()), 2);
    store.session("newest", real(repo.path()), 3, "claude-haiku-4-5-20251001");
    // The highest time stamp belongs to another folder, so choosing by time alone would pick the
    // wrong session when no id is given.
    store.session("foreign", real(other.path()), 4);
    store.message("newest", assistant("m1", "r1", metrics(10, 100, 5, 7),
                                      {call("c1", "edit", Map{{"file_path", "a.cpp"}})}));
    store.message("newest", assistant("m2", "r2", metrics(20, 200, 0, 3)));
    store.message(
        "tools-only",
        R"({"message_id":"m","role":"assistant","tool_calls":[{"id":"c","name":"read","arguments":{"file_path":"x"}}]})");
    store.message("foreign", assistant("m1", "r1", metrics(1, 1, 1, 1)));
    const DevinAdapter devin;

    const auto heuristic = devin.get_telemetry_for_session(repo.path(), std::nullopt);
    ASSERT_TRUE(heuristic);
    EXPECT_EQ(heuristic->session_id_match, "heuristic");
    EXPECT_EQ(heuristic->api_call_count, 2);
    EXPECT_EQ(heuristic->completeness, "complete");
    EXPECT_EQ(heuristic->model, "claude-haiku-4-5-20251001");
    // Both requests with their cache counts: (10 + 100 + 5) + (20 + 200 + 0) = 335.
    EXPECT_EQ(*heuristic->tokens->find("input"), Value(335));
    EXPECT_EQ(heuristic->skill_calls, Map{});
    EXPECT_EQ(heuristic->memory_reads, Map{});

    // A session with tool calls but no metrics still gives telemetry, marked partial, with tokens
    // and call count absent rather than zero.
    const auto partial = devin.get_telemetry_for_session(repo.path(), "tools-only");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->session_id_match, "explicit");
    EXPECT_EQ(partial->completeness, "partial");
    EXPECT_FALSE(partial->tokens);
    EXPECT_FALSE(partial->api_call_count);
    // "old" belongs to this repository but has no messages, and "foreign" has messages but belongs
    // elsewhere. Naming the id explicitly does not lift the folder check.
    EXPECT_FALSE(devin.get_telemetry_for_session(repo.path(), "old"));
    EXPECT_FALSE(devin.get_telemetry_for_session(repo.path(), "foreign"));

    const auto facts = devin.get_session_facts(repo.path(), std::nullopt);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, "newest");
    // The used part is the prompt of the last request alone, 20 + 200 + 0, not the session's sum
    // of 335.
    EXPECT_EQ(facts->context_window, (Map{{"used", 220}, {"window", 200000}}));
    EXPECT_EQ(facts->written_files, (List{Map{{"path", "a.cpp"}, {"change", "modified"}}}));
    EXPECT_TRUE(facts->writes_in_trace);
    EXPECT_TRUE(facts->trace_supported);
    EXPECT_FALSE(facts->first_stable_tokens);
    EXPECT_EQ(facts->tokens, heuristic->tokens);

    EXPECT_FALSE(devin.get_session_facts(repo.path(), "foreign"));
    EXPECT_EQ(devin.session_facts_failure_reason(repo.path(), "foreign"), "session-missing");
    // The reason is meant for a lookup that came back empty. "newest" gives facts above, yet being
    // found is enough for the answer here to be parse-error.
    EXPECT_EQ(devin.session_facts_failure_reason(repo.path(), "newest"), "parse-error");
    test::TempDir empty;
    EXPECT_EQ(devin.session_facts_failure_reason(empty.path(), std::nullopt), "session-missing");
    // Points the lookup at a database file that does not exist. It stays in force to the end of
    // the scope, so checks that need the Store have to come before it.
    test::ScopedEnv missing("CHISEL_SESSION_DB", (empty / "none.db").string());
    EXPECT_EQ(devin.session_facts_failure_reason(repo.path(), std::nullopt), "store-missing");
}

}  // namespace
}  // namespace tavrin::devin
