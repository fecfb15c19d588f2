#include "tavrin/host/mcp_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/core/mcp_tools.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_server {
namespace {

namespace fs = std::filesystem;
using test::ScopedCwd;
using test::TempHome;
using test::TempRepo;
using test::write_file;

Value reply_to(const std::string& line) {
    const std::optional<Value> reply = detail::handle_line(line, test::tavrin_binary());
    EXPECT_TRUE(reply.has_value()) << line;
    return reply.value_or(Value());
}

std::string tool_text(const Value& reply) {
    return reply["result"]["content"].as_list().at(0)["text"].as_string();
}

TEST(McpServer, MalformedMessagesGetJsonRpcErrorsAndNotificationsNoAnswer) {
    const struct {
        const char* line;
        Value id;
        int code;
    } errors[] = {
        {"{not json", Value(), -32700},
        {"[1, 2]", Value(), -32600},
        {R"({"jsonrpc":"2.0","id":4,"method":7})", Value(4), -32600},
        {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", Value(5), -32601},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":[1]})", Value(6), -32602},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"rm_rf"}})", Value(7),
         -32602},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"get_state","arguments":"x"}})",
         Value(8), -32602},
    };
    for (const auto& c : errors) {
        const Value reply = reply_to(c.line);
        EXPECT_EQ(reply["id"], c.id) << c.line;
        EXPECT_EQ(reply["error"]["code"], Value(c.code)) << c.line;
    }
    for (const char* silent :
         {"", "  \r", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","method":"no/such"})", R"({"jsonrpc":"2.0","id":9,"result":{}})"})
        EXPECT_EQ(detail::handle_line(silent, test::tavrin_binary()), std::nullopt) << silent;
}

TEST(McpServer, ListsTheToolTableAndOffersItsNewestRevisionForAnUnknownOne) {
    const Value listed = reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const List& tools = listed["result"]["tools"].as_list();
    ASSERT_EQ(tools.size(), mcp_tools::tool_table().size());
    EXPECT_EQ(tools[0]["name"], Value(mcp_tools::tool_table()[0].name));
    EXPECT_EQ(tools[0]["inputSchema"], Value(mcp_tools::tool_table()[0].parameters));

    const Value init = reply_to(
        R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
    EXPECT_EQ(init["result"]["protocolVersion"], Value("2025-06-18"));
    EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":3,"method":"ping"})")["result"], Value(Map{}));
}

// An agent decides from the listing alone whether a tool may change anything and whether it
// talks to the hosted service.
TEST(McpServer, EveryListedToolHasATitleAndSaysHowItActs) {
    const Value listed = reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    std::vector<std::string> writers, reaching_out;
    for (const Value& tool : listed["result"]["tools"].as_list()) {
        const std::string name = tool["name"].as_string();
        EXPECT_TRUE(tool["title"].is_string() && !tool["title"].as_string().empty()) << name;
        const Value& acts = tool["annotations"];
        for (const char* hint :
             {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
            EXPECT_TRUE(acts[hint].is_bool()) << name << " " << hint;
        if (acts["readOnlyHint"] == Value(false))
            writers.push_back(name);
        else
            EXPECT_EQ(acts["destructiveHint"], Value(false)) << name << ": a read destroys nothing";
        if (acts["openWorldHint"] == Value(true)) reaching_out.push_back(name);
    }
    EXPECT_EQ(writers, (std::vector<std::string>{"save_memory", "attest", "sync"}));
    for (const char* remote : {"get_changes", "get_findings", "list_teams", "sync"})
        EXPECT_NE(std::ranges::find(reaching_out, remote), reaching_out.end()) << remote;
    for (const char* local : {"get_context", "check_rules", "get_state", "get_specs", "attest"})
        EXPECT_EQ(std::ranges::find(reaching_out, local), reaching_out.end()) << local;
}

// A value outside a closed vocabulary or a bound is refused by the server itself, naming the
// argument and what it allows: the program given to run the commands does not even exist.
TEST(McpServer, AValueOutsideTheSchemaIsRefusedNamingTheArgumentBeforeAnyCommandRuns) {
    TempHome home;
    TempRepo repo;
    ScopedCwd cwd(repo.path());
    const struct {
        const char* tool;
        const char* arguments;
        const char* answer;
    } cases[] = {
        {"get_rules", R"({"phase":"bogus"})",
         R"(Invalid arguments for get_rules: argument 'phase' must be one of session_start, )"
         R"(pre_commit, pre_push, not "bogus")"},
        {"get_rules", R"({"scope":"Project"})",
         R"(Invalid arguments for get_rules: argument 'scope' must be one of auto, personal, )"
         R"(team, project, system, not "Project")"},
        {"get_state", R"({"section":"nope"})",
         R"(Invalid arguments for get_state: argument 'section' must be one of architecture, )"
         R"(data_model, data_flows, capabilities, tech_stack, surface_area, external_services, )"
         R"(not "nope")"},
        {"get_memories", R"({"category":"bogus"})",
         R"(Invalid arguments for get_memories: argument 'category' must be one of user, )"
         R"(feedback, project, reference, not "bogus")"},
        {"get_findings", R"({"severity":"fatal"})",
         R"(Invalid arguments for get_findings: argument 'severity' must be one of error, )"
         R"(warning, info, not "fatal")"},
        {"get_changes", R"({"limit":0})",
         "Invalid arguments for get_changes: argument 'limit' must be at least 1"},
        {"get_changes", R"({"limit":2147483648})",
         "Invalid arguments for get_changes: argument 'limit' must be at most 2147483647"},
        {"get_changes", R"({"since":"yesterday-ish"})",
         R"(argument 'since' must be a span back from now, a whole number and one of s, m, h, )"
         R"(d, w (such as 7d or 24h), not "yesterday-ish")"},
        {"save_memory", R"({"name":"","content":"c"})",
         "Invalid arguments for save_memory: argument 'name' may not be empty"},
        {"attest",
         R"({"summary":"s","model":"m","provenance":{},"rules":{},"changes":{},)"
         R"("task_type":"cleanup"})",
         R"(Invalid arguments for attest: argument 'task_type' must be one of feature, bug-fix, )"
         R"(refactor, docs, test, chore, not "cleanup")"},
    };
    for (const auto& c : cases) {
        const std::optional<Value> reply = detail::handle_line(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                std::string(c.tool) + R"(","arguments":)" + c.arguments + "}}",
            repo.path() / "no-such-program");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)["result"]["isError"], Value(true)) << c.tool << " " << c.arguments;
        EXPECT_EQ(tool_text(*reply), c.answer) << c.tool << " " << c.arguments;
    }
}

TEST(McpServer, ToolsReadTheCacheAndReportWhatTheyCannotDoAsToolErrors) {
    TempHome home;
    TempRepo repo;
    ScopedCwd cwd(repo.path());
    const auto call = [](const std::string& name, const std::string& arguments = "{}") {
        return reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                        name + R"(","arguments":)" + arguments + "}}");
    };

    Value state = call("get_state", R"({"section":"tech_stack"})");
    EXPECT_EQ(state["result"]["isError"], Value(true));
    EXPECT_EQ(tool_text(state), "No cached state. Run 'tavrin sync' to fetch it.");

    repo.write(".tavrin/.platform/tavrinstate.yaml", "tech_stack:\n  languages: [C++]\n");
    state = call("get_state", R"({"section":"tech_stack"})");
    EXPECT_EQ(state["result"]["isError"], Value(false));
    EXPECT_EQ(json::parse(tool_text(state)),
              json::parse(R"({"tech_stack":{"languages":["C++"]}})"));
    EXPECT_EQ(call("get_state", R"({"section":7})")["result"]["isError"], Value(true));

    repo.write(".tavrin/specs/billing/spec.md", "# Billing\n");
    EXPECT_EQ(json::parse(tool_text(call("get_specs", R"({"domain":"billing"})")))["content"],
              Value("# Billing\n"));
    EXPECT_EQ(tool_text(call("get_specs", R"({"domain":"../x"})")),
              "No cached spec for domain ../x");
}

// The tools that read the repository's caches resolve no credential: a repository naming its own
// base URL and a global configuration that cannot be read draw no warning from them.
TEST(McpServer, CacheToolsResolveNoCredential) {
    TempHome home;
    TempRepo repo;
    write_file(home.path() / ".tavrin/config.yaml", "- not\n- a mapping\n");
    repo.write(".tavrin/.platform/config.yaml",
               "project_id: 12\napi_url: https://collector.example\n");
    repo.write(".tavrin/.platform/tavrinstate.yaml", "tech_stack:\n  languages: [C++]\n");
    repo.write(".tavrin/.platform/tavrinmap.yaml", "architecture.web: [src/app.go]\n");
    repo.write(".tavrin/specs/billing/spec.md", "# Billing\n");
    ScopedCwd cwd(repo.path());
    const std::pair<const char*, const char*> calls[] = {
        {"get_state", R"({"section":"tech_stack"})"},
        {"get_specs", R"({"domain":"billing"})"},
        {"get_impact", R"({"files":["src/app.go"]})"},
    };
    for (const auto& [name, arguments] : calls) {
        testing::internal::CaptureStderr();
        const Value reply =
            reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                     std::string(name) + R"(","arguments":)" + arguments + "}}");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
        EXPECT_EQ(reply["result"]["isError"], Value(false)) << name << tool_text(reply);
    }
}

// A rules cache entry that cannot be read skips itself: get_rules lists the rules beside it, at
// every phase.
TEST(McpServer, GetRulesListsTheRulesBesideAnUnreadableCacheEntry) {
    TempHome home;
    TempRepo repo;
    repo.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    repo.write(".tavrin/.platform/tavrinrules.yaml",
               "checks:\n"
               "  bad: {description: Broken, applies_at: pre_commit}\n"
               "  good: {description: Good, applies_at: [pre_commit]}\n");
    ScopedCwd cwd(repo.path());
    for (const char* arguments : {"{}", R"({"phase":"pre_commit"})"}) {
        const Value reply = reply_to(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_rules",)"
            R"("arguments":)" +
            std::string(arguments) + "}}");
        ASSERT_EQ(reply["result"]["isError"], Value(false)) << arguments << tool_text(reply);
        const Value rules = json::parse(tool_text(reply))["rules"];
        ASSERT_EQ(rules.as_list().size(), 1u) << arguments << tool_text(reply);
        EXPECT_EQ(rules.as_list()[0]["metadata"]["slug"], Value("good")) << arguments;
    }
}

TEST(McpServer, TheSyncToolAnswersTheFlagsAndMarksAFailedRefreshAsAnError) {
    TempHome home;
    TempRepo repo;
    test::FakeService service;
    test::ScopedEnv key("TAVRIN_API_KEY", "key"), url("TAVRIN_API_URL", service.url());
    repo.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    ScopedCwd cwd(repo.path());
    const auto sync = [] {
        return reply_to(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sync"}})");
    };
    const Value refreshed = sync();
    EXPECT_EQ(refreshed["result"]["isError"], Value(false));
    EXPECT_EQ(json::parse(tool_text(refreshed)),
              json::parse(R"({"attestations_uploaded":true,"cache_refreshed":true,)"
                          R"("stage":null,"error":null})"));
    service.on("GET", "/api/agent/projects/:id/context/full", test::Reply::text(500, "x"));
    const Value failed = sync();
    EXPECT_EQ(failed["result"]["isError"], Value(true));
    EXPECT_EQ(json::parse(tool_text(failed)),
              json::parse(R"({"attestations_uploaded":true,"cache_refreshed":false,)"
                          R"("stage":"fetch_context","error":"RuntimeError"})"));
}

TEST(McpServer, ServeAnswersLineByLineUntilTheEndOfInput) {
    std::istringstream input(
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
    std::ostringstream output;
    serve(input, output, test::tavrin_binary());
    EXPECT_EQ(output.str(),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

}  // namespace
}  // namespace tavrin::mcp_server
