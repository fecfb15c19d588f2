/*
 * Checks the MCP server at three depths: guarded_tool_result for what a tool raises, handle_line
 * for one message, and serve for a stream of messages. Most tests write a JSON-RPC line as raw
 * text, send it through reply_to and look into the Value that comes back, with tool_text reaching
 * the tool's own words. A message the protocol rejects comes back with an "error" object and a
 * code, while a tool that fails still comes back as a "result" whose isError is true. Tests that
 * depend on a repository set up a temporary home, a repository and a working directory first,
 * because handle_line takes no path to one. Batches are tested through serve, since the revision
 * agreed by initialize has to hold for the lines after it.
 */
#include "tavrin/host/mcp_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/mcp_tools.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_server {
namespace {

namespace fs = std::filesystem;
using test::ScopedCwd;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// For messages that must be answered. A missing reply is recorded as a failure but does not stop
// the test: the caller goes on with a default Value, so later expectations may fail as well.
// Messages that must stay unanswered go to handle_line directly.
Value reply_to(const std::string& line) {
    const std::optional<Value> reply = detail::handle_line(line, test::tavrin_binary());
    EXPECT_TRUE(reply.has_value()) << line;
    return reply.value_or(Value());
}

std::string tool_text(const Value& reply) {
    return reply["result"]["content"].as_list().at(0)["text"].as_string();
}

TEST(McpServer, MalformedMessagesGetJsonRpcErrorsAndNotificationsNoAnswer) {
    // The codes separate four stages: -32700 for a line that does not parse, -32600 for JSON that
    // is no valid request, -32601 for a method nobody serves and -32602 for params of the wrong
    // shape or an unknown tool. A message without "jsonrpc" gets -32600 even when it has no id, so
    // it is not passed over as a notification.
    const struct {
        const char* line;
        // The id the reply must carry, a default Value where none can be given back. In lines that
        // do not parse, an id nested in params (99) must not be taken for the message's own. A bad
        // word inside params still leaves the later id 13 readable, whereas a bad word at the top
        // level before id 14 leaves the reply without one.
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
        // An id that is none of a text and an integer, or a message of another protocol.
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Value(), -32600},
        {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", Value(), -32600},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", Value(), -32600},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Value(), -32600},
        {R"({"id":3,"method":"ping"})", Value(3), -32600},
        {R"({"jsonrpc":"1.0","id":"x","method":"ping"})", Value("x"), -32600},
        {R"({"method":"notifications/initialized"})", Value(), -32600},
        // A line that does not parse keeps the id read from its start.
        {R"({"jsonrpc":"2.0","id":11,"method":"ping","params":{)", Value(11), -32700},
        {R"({"jsonrpc":"2.0","id":12,"method":"ping","params":{"x":")"
         "\xff"
         R"("}})",
         Value(12), -32700},
        {R"({"params":{"a":[1,{"id":99}]},"id":"after","method":"ping")", Value("after"), -32700},
        {R"({"jsonrpc":"2.0","method":"ping","params":{"x": nope}, "id": 13})", Value(13), -32700},
        {R"({"jsonrpc":"2.0","method":"ping","x": nope, "id": 14})", Value(), -32700},
    };
    for (const auto& c : errors) {
        // One row holds a raw 0xff byte, which cannot occur in UTF-8, so the lines are passed as
        // plain bytes and not built from a Value first.
        const Value reply = reply_to(c.line);
        EXPECT_EQ(reply["id"], c.id) << c.line;
        EXPECT_EQ(reply["error"]["code"], Value(c.code)) << c.line;
    }
    // Nested past the parser's depth: the id still comes back.
    const Value deep = reply_to(R"({"jsonrpc":"2.0","id":"deep","method":"ping","params":{"x":)" +
                                std::string(5000, '[') + std::string(5000, ']') + "}}");
    EXPECT_EQ(deep["id"], Value("deep"));
    // The brackets balance and the line is otherwise well-formed JSON, so the parse error here
    // comes from the 5000 levels of nesting alone.
    EXPECT_EQ(deep["error"]["code"], Value(-32700));
    // An integer written as a whole float is that integer.
    EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":2.0,"method":"ping"})")["id"], Value(2));
    // Four kinds of line get no reply at all: a blank one, a known notification, a notification
    // with an unknown method, and a response, which has an id and a result but no method. The same
    // unknown method sent with an id would be answered with -32601.
    for (const char* silent :
         {"", "  \r", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","method":"no/such"})", R"({"jsonrpc":"2.0","id":9,"result":{}})"})
        EXPECT_EQ(detail::handle_line(silent, test::tavrin_binary()), std::nullopt) << silent;
}

// Whatever a tool's work raises is that tool's error, its text the error's own or what it
// stands for; the interrupt, the unanswerable question and the exit request pass no further.
TEST(McpServer, AnythingAToolRaisesIsItsErrorResult) {
    // Each row throws its own type from a function, which lets the table hold even a plain int
    // that no handler for std::exception would catch. Ordinary errors keep their own message,
    // while the interrupt, the abort, the exit and the time-out are put into words that start with
    // the tool's name.
    const struct {
        std::function<void()> raise;
        const char* text;
    } cases[] = {
        {[] { throw std::runtime_error("the disk is full"); }, "the disk is full"},
        {[] { throw errors::CommandError("Not in a git repository"); }, "Not in a git repository"},
        {[] { throw errors::Interrupted(); }, "get_state was interrupted"},
        {[] { throw errors::Aborted(); },
         "get_state stopped at a question, which a tool cannot ask"},
        {[] { throw errors::Exit(3); }, "get_state stopped with status 3"},
        {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {[] { throw 42; }, "get_state failed with an error of unknown kind"},
        {[] { throw mcp_command::TimedOut(); }, "get_state: did not finish within 20 s"},
    };
    for (const auto& c : cases) {
        // The return type has to be written out, because a lambda cannot deduce one from a braced
        // list. If raise returned normally, "unreached" would turn up as the tool's text and the
        // expectations below would fail.
        const Value result = detail::guarded_tool_result("get_state", [&]() -> mcp_command::Answer {
            c.raise();
            return {"unreached"};
        });
        EXPECT_EQ(result["isError"], Value(true)) << c.text;
        EXPECT_EQ(result["content"].as_list().at(0)["text"], Value(c.text));
    }
}

TEST(McpServer, ListsTheToolTableAndOffersItsNewestRevisionForAnUnknownOne) {
    const Value listed = reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    // A reference into listed, which therefore has to stay a named variable: taken from a
    // temporary reply, the list would be gone by the next line.
    const List& tools = listed["result"]["tools"].as_list();
    // Fatal on a mismatch, so that the first entry is not read from a list of the wrong size.
    // Comparing with tool_table() instead of a fixed number means that a new tool needs no change
    // here.
    ASSERT_EQ(tools.size(), mcp_tools::tool_table().size());
    EXPECT_EQ(tools[0]["name"], Value(mcp_tools::tool_table()[0].name));
    EXPECT_EQ(tools[0]["inputSchema"], Value(mcp_tools::tool_table()[0].parameters));

    // A revision the server does not know is no error: the reply offers 2025-06-18 and leaves it
    // to the client to go on or not. A revision it does know is given back as asked, which the
    // batch test shows with 2025-03-26.
    const Value init = reply_to(
        R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
    EXPECT_EQ(init["result"]["protocolVersion"], Value("2025-06-18"));
    EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":3,"method":"ping"})")["result"], Value(Map{}));
}

// An agent decides from the listing alone whether a tool may change anything and whether it
// talks to the hosted service.
TEST(McpServer, EveryListedToolHasATitleAndSaysHowItActs) {
    const Value listed = reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    // Names are gathered in the order of the listing, then compared once the loop has seen all
    // tools.
    std::vector<std::string> writers, reaching_out;
    for (const Value& tool : listed["result"]["tools"].as_list()) {
        const std::string name = tool["name"].as_string();
        EXPECT_TRUE(tool["title"].is_string() && !tool["title"].as_string().empty()) << name;
        const Value& acts = tool["annotations"];
        // All four hints must be present as booleans, even where the value might seem obvious. The
        // check is not fatal, so one run reports each hint that is absent from each tool.
        for (const char* hint :
             {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
            EXPECT_TRUE(acts[hint].is_bool()) << name << " " << hint;
        // A tool counts as a writer when readOnlyHint is exactly false. The rest are treated as
        // reads and must say that they are not destructive, so the two hints cannot contradict
        // each other.
        if (acts["readOnlyHint"] == Value(false))
            writers.push_back(name);
        else
            EXPECT_EQ(acts["destructiveHint"], Value(false)) << name << ": a read destroys nothing";
        if (acts["openWorldHint"] == Value(true)) reaching_out.push_back(name);
    }
    // An exact comparison, order included: adding a tool that writes, or moving one of these in
    // the table, has to be matched here.
    EXPECT_EQ(writers, (std::vector<std::string>{"save_memory", "attest", "sync"}));
    // Unlike the writers, these are checked by membership. The first list must be marked as
    // reaching out and the second must not; a tool in neither, such as save_memory or get_rules,
    // is left open by this test.
    for (const char* remote : {"get_changes", "get_findings", "list_teams", "sync"})
        EXPECT_NE(std::ranges::find(reaching_out, remote), reaching_out.end()) << remote;
    for (const char* local :
         {"get_context", "check_rules", "get_state", "get_specs", "get_memories", "attest"})
        EXPECT_EQ(std::ranges::find(reaching_out, local), reaching_out.end()) << local;
}

// A value outside a closed vocabulary or a bound is refused by the server itself, naming the
// argument and what it allows: the program given to run the commands does not even exist.
TEST(McpServer, AValueOutsideTheSchemaIsRefusedNamingTheArgumentBeforeAnyCommandRuns) {
    // Several rows share these two answers. The upper bound is the largest signed 32-bit integer,
    // so 2147483648 in the table is the first value past it.
    constexpr const char* LIMIT_AT_LEAST =
        "Invalid arguments for get_changes: argument 'limit' must be at least 1";
    constexpr const char* LIMIT_AT_MOST =
        "Invalid arguments for get_changes: argument 'limit' must be at most 2147483647";
    TempHome home;
    TempRepo repo;
    // Declared after repo and so destroyed before it: the working directory is let go while the
    // repository's directory still exists.
    ScopedCwd cwd(repo.path());
    // Arguments are kept as JSON text so that the spelling of a number reaches the parser
    // unchanged. 0.0 is a whole number and is judged by the bound, giving "at least 1", while 5.5
    // is not whole and is refused for its type. 12345678901234567890 does not fit a signed 64-bit
    // integer, yet it still has to be reported as too large and not as malformed.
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
        // A limit past its bounds however it is written: 0.0, past 64 bits, 1e30.
        {"get_changes", R"({"limit":0})", LIMIT_AT_LEAST},
        {"get_changes", R"({"limit":0.0})", LIMIT_AT_LEAST},
        {"get_changes", R"({"limit":2147483648})", LIMIT_AT_MOST},
        {"get_changes", R"({"limit":12345678901234567890})", LIMIT_AT_MOST},
        {"get_changes", R"({"limit":1e30})", LIMIT_AT_MOST},
        {"get_changes", R"({"limit":5.5})",
         "Invalid arguments for get_changes: argument 'limit' must be an integer, not number"},
        {"get_changes", R"({"since":"yesterday-ish"})",
         R"(Invalid arguments for get_changes: argument 'since' must be a span back from now, a whole number and one of s, m, h, )"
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
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE(reply.has_value());
        // A bad value inside the arguments is a tool error, which arrives as a result with isError
        // true. Arguments that are not an object at all, as in the first test, are a protocol
        // error with -32602 and give no result.
        EXPECT_EQ((*reply)["result"]["isError"], Value(true)) << c.tool << " " << c.arguments;
        EXPECT_EQ(tool_text(*reply), c.answer) << c.tool << " " << c.arguments;
    }
}

TEST(McpServer, ToolsReadTheCacheAndReportWhatTheyCannotDoAsToolErrors) {
    TempHome home;
    TempRepo repo;
    ScopedCwd cwd(repo.path());
    // The name and arguments are pasted into the line without escaping, so arguments must already
    // be valid JSON and the name must hold no quote or backslash.
    const auto call = [](const std::string& name, const std::string& arguments = "{}") {
        return reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                        name + R"(","arguments":)" + arguments + "}}");
    };

    // Has to run before the cache file is written below: with no file, the tool answers with the
    // command that would fetch one.
    Value state = call("get_state", R"({"section":"tech_stack"})");
    EXPECT_EQ(state["result"]["isError"], Value(true));
    EXPECT_EQ(tool_text(state), "No cached state. Run 'tavrin sync' to fetch it.");

    repo.write(".tavrin/.platform/tavrinstate.yaml", "tech_stack:\n  languages: [C++]\n");
    // The same call as before now succeeds, so the earlier failure is not remembered once the file
    // is there.
    state = call("get_state", R"({"section":"tech_stack"})");
    EXPECT_EQ(state["result"]["isError"], Value(false));
    // Both sides are parsed before they are compared, so spacing and key order in the tool's text
    // do not matter. The YAML list [C++] must come back as a JSON array with one string.
    EXPECT_EQ(json::parse(tool_text(state)),
              json::parse(R"({"tech_stack":{"languages":["C++"]}})"));
    EXPECT_EQ(call("get_state", R"({"section":7})")["result"]["isError"], Value(true));

    repo.write(".tavrin/specs/billing/spec.md", "# Billing\n");
    EXPECT_EQ(json::parse(tool_text(call("get_specs", R"({"domain":"billing"})")))["content"],
              Value("# Billing\n"));
    // A domain that climbs out of the specs folder gets the same answer as one that was never
    // cached, and the answer repeats the name as given.
    EXPECT_EQ(tool_text(call("get_specs", R"({"domain":"../x"})")),
              "No cached spec for domain ../x");
    // Of the 10000 letters, the answer may repeat the first 100, followed by a single ellipsis
    // character.
    const std::string long_domain(10000, 'd');
    EXPECT_EQ(tool_text(call("get_specs", R"({"domain":")" + long_domain + "\"}")),
              "No cached spec for domain " + std::string(100, 'd') + "\u2026")
        << "a refusal quotes only the start of a value";
}

// The tools that read the repository's caches resolve no credential: a repository naming its own
// base URL and a global configuration that cannot be read draw no warning from them.
TEST(McpServer, CacheToolsResolveNoCredential) {
    TempHome home;
    TempRepo repo;
    // Valid YAML, but a list where a mapping belongs. Together with the repository's own api_url
    // below, it gives a tool that did resolve credentials something to warn about.
    write_file(home.path() / ".tavrin/config.yaml", "- not\n- a mapping\n");
    repo.write(".tavrin/.platform/config.yaml",
               "project_id: 12\napi_url: https://collector.example\n");
    repo.write(".tavrin/.platform/tavrinstate.yaml", "tech_stack:\n  languages: [C++]\n");
    // Ties src/app.go to an entry of the map, so that the get_impact call below asks about a file
    // the cache knows.
    repo.write(".tavrin/.platform/tavrinmap.yaml", "architecture.web: [src/app.go]\n");
    repo.write(".tavrin/specs/billing/spec.md", "# Billing\n");
    ScopedCwd cwd(repo.path());
    const std::pair<const char*, const char*> calls[] = {
        {"get_state", R"({"section":"tech_stack"})"},
        {"get_specs", R"({"domain":"billing"})"},
        {"get_impact", R"({"files":["src/app.go"]})"},
    };
    for (const auto& [name, arguments] : calls) {
        // Google Test allows one capture of stderr at a time, so each pass must end its own with
        // GetCapturedStderr before the next begins. The capture replaces the file descriptor,
        // which means output from a child process is caught as well.
        testing::internal::CaptureStderr();
        const Value reply =
            reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                     std::string(name) + R"(","arguments":)" + arguments + "}}");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
        // Silence alone would prove little if the tool had failed early, so each call must also
        // succeed.
        EXPECT_EQ(reply["result"]["isError"], Value(false)) << name << tool_text(reply);
    }
}

// A rules cache entry that cannot be read skips itself: get_rules lists the rules beside it, at
// every phase.
TEST(McpServer, GetRulesListsTheRulesBesideAnUnreadableCacheEntry) {
    TempHome home;
    TempRepo repo;
    repo.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    // The two entries differ in the form of applies_at: a bare word in "bad", a list in "good".
    // That alone decides which of them is listed.
    repo.write(".tavrin/.platform/tavrinrules.yaml",
               "checks:\n"
               "  bad: {description: Broken, applies_at: pre_commit}\n"
               "  good: {description: Good, applies_at: [pre_commit]}\n");
    ScopedCwd cwd(repo.path());
    // Without a phase no filter applies, and with pre_commit both entries name the phase asked
    // for. The broken one must be absent either way, so it is not the filter that drops it.
    for (const char* arguments : {"{}", R"({"phase":"pre_commit"})"}) {
        const Value reply = reply_to(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_rules",)"
            R"("arguments":)" +
            std::string(arguments) + "}}");
        // Fatal, since the text of a failed call is a plain message and not the JSON that the next
        // line parses.
        ASSERT_EQ(reply["result"]["isError"], Value(false)) << arguments << tool_text(reply);
        const Value rules = json::parse(tool_text(reply))["rules"];
        ASSERT_EQ(rules.as_list().size(), 1u) << arguments << tool_text(reply);
        EXPECT_EQ(rules.as_list()[0]["metadata"]["slug"], Value("good")) << arguments;
    }
}

// The sync tool answers what the hand sync says in lines: the flags, a failed refresh's stage,
// what became of the pending attestation and why nothing was uploaded; it is an error where the
// hand sync exits 1.
TEST(McpServer, TheSyncToolAnswersWhatBecameOfEachStepAndFailsWhereTheHandSyncFails) {
    TempHome home;
    TempRepo repo;
    test::FakeService service;
    test::ScopedEnv url("TAVRIN_API_URL", service.url());
    repo.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    // Keeps everything below .tavrin/ out of the `git add -A` in commit_attested, so the
    // configuration, the cache and the attestation do not enter the staged diff that is hashed.
    repo.write(".gitignore", ".tavrin/\n");
    ScopedCwd cwd(repo.path());
    const fs::path pending = repo.path() / ".tavrin" / ".commit-attestation.yaml";
    // Makes a commit whose attestation matches it. The order matters: the work is staged, the
    // staged diff is hashed into the pending file, and then the commit is made. After the commit
    // the staged diff would be empty and its hash would no longer describe the work.
    const auto commit_attested = [&] {
        repo.write("work.txt", "work\n");
        repo.git({"add", "-A"});
        write_file(pending, "summary: Work\nstaged_diff_hash: " +
                                git_identity::diff_hash(repo.git({"diff", "--staged"})) + "\n");
        repo.commit("Work");
    };
    // The rows share one repository and one service and run in this order. Each arrange starts
    // from what the row before left behind: "no API key" removes the unreadable file written just
    // above it, and the failing refresh comes last because it changes how the service answers.
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* key;
        // Not every step left undone is an error. An attestation still waiting for its commit and
        // a missing key both give false, while an unreadable attestation gives true even though
        // the upload and the refresh succeeded.
        bool is_error;
        // The whole answer, with null for each part that has nothing to say. The last row needs
        // the R"x( form because its text contains a closing parenthesis followed by a quote, which
        // would end a plain raw string.
        const char* answer;
    } cases[] = {
        {"all is well", [] {}, "key", false,
         R"({"attestations_uploaded":true,"cache_refreshed":true,"stage":null,"error":null,)"
         R"("attestation":null,"not_uploaded":null})"},
        {"an attestation filed under its commit", commit_attested, "key", false,
         R"({"attestations_uploaded":true,"cache_refreshed":true,"stage":null,"error":null,)"
         R"("attestation":"filed","not_uploaded":null})"},
        {"an attestation for a commit still to come",
         [&] { write_file(pending, "summary: Later\nstaged_diff_hash: 0123\n"); }, "key", false,
         R"({"attestations_uploaded":true,"cache_refreshed":true,"stage":null,"error":null,)"
         R"("attestation":"waiting for its commit","not_uploaded":null})"},
        {"an attestation that cannot be read", [&] { write_file(pending, "- a\n- list\n"); }, "key",
         true,
         R"({"attestations_uploaded":true,"cache_refreshed":true,"stage":null,"error":null,)"
         R"("attestation":"unreadable: .tavrin/.commit-attestation.yaml is not a mapping; it )"
         R"(stays for you to mend or remove","not_uploaded":null})"},
        {"no API key", [&] { fs::remove(pending); }, "", false,
         R"({"attestations_uploaded":false,"cache_refreshed":false,"stage":null,"error":null,)"
         R"("attestation":null,"not_uploaded":"No API key configured. Run 'tavrin auth login' or )"
         R"(set TAVRIN_API_KEY. The commit records and the context cache stay local."})"},
        {"a refresh that fails",
         [&] {
             // Breaks just the fetch of the context. The answer must still report the upload as
             // done, name fetch_context as the stage that failed and give the HTTP status.
             service.on("GET", "/api/agent/projects/:id/context/full", test::Reply::text(500, "x"));
         },
         "key", true,
         R"({"attestations_uploaded":true,"cache_refreshed":false,"stage":"fetch_context",)"
         R"x("error":"the service failed (HTTP 500)","attestation":null,"not_uploaded":null})x"},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Set inside the loop so that the key of one row is not carried over into the next.
        test::ScopedEnv key("TAVRIN_API_KEY", c.key);
        const Value reply =
            reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sync"}})");
        EXPECT_EQ(reply["result"]["isError"], Value(c.is_error)) << c.name;
        EXPECT_EQ(json::parse(tool_text(reply)), json::parse(c.answer))
            << c.name << ": " << tool_text(reply);
    }
    // Bytes that are no text cannot be read at all: named as unreadable too.
    write_file(pending, std::string("summary: \xff\xfe\n"));
    test::ScopedEnv key("TAVRIN_API_KEY", "key");
    const Value reply =
        reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sync"}})");
    EXPECT_EQ(reply["result"]["isError"], Value(true));
    // Only the start is compared, as the reason that follows is not fixed by this test.
    EXPECT_TRUE(
        json::parse(tool_text(reply))["attestation"].as_string().starts_with("unreadable: "))
        << tool_text(reply);
}

// list_teams says which it was when it got no teams: the key refused (sign in again), the
// service failing, or no connection at all; a service that never answers is the time-out's.
TEST(McpServer, ListTeamsSaysWhyItGotNoTeams) {
    TempHome home;
    TempRepo repo;
    ScopedCwd cwd(repo.path());
    test::FakeService service;
    test::ScopedEnv key("TAVRIN_API_KEY", "key");
    const struct {
        const char* name;
        // Without a reply there is no service to ask: the loop then points the tool at an
        // unreachable address instead of registering an answer.
        std::optional<test::Reply> reply;
        const char* answer;
    } cases[] = {
        {"a key the service refuses", test::Reply::text(401, "{}"),
         "Could not list teams: API key was rejected (HTTP 401). Run `tavrin auth login` to "
         "re-authenticate, or check your API key in Settings > Agent API."},
        {"a failing service", test::Reply::text(503, R"({"message": "down for maintenance"})"),
         "Could not list teams: Server error (HTTP 503): down for maintenance"},
        {"no connection", std::nullopt, "Could not list teams: no connection to "},
    };
    for (const auto& c : cases) {
        // The second row registers the same route again, and its 503 has to take the place of the
        // 401 before it.
        if (c.reply) service.on("GET", "/api/agent/teams", *c.reply);
        test::ScopedEnv url("TAVRIN_API_URL", c.reply ? service.url() : test::unreachable_url());
        const Value reply = reply_to(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_teams"}})");
        EXPECT_EQ(reply["result"]["isError"], Value(true)) << c.name;
        // A prefix is enough because the last answer goes on with the address that was tried. The
        // 503 row also shows that the service's own "message" is passed on, whereas a refused key
        // gets advice on signing in.
        EXPECT_TRUE(tool_text(reply).starts_with(c.answer)) << c.name << ": " << tool_text(reply);
    }
}

TEST(McpServer, ServeAnswersLineByLineUntilTheEndOfInput) {
    // Four lines and two answers: the blank line and the notification give no output, not even an
    // empty line. The last message has no newline after it and must be answered all the same.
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

// A line past the bound a message may take is refused unread but for the id at its start, and
// the next message is answered.
TEST(McpServer, AMessageLongerThanTheBoundIsRefusedWithItsIdAndTheServerServesOn) {
    // 64 << 20 is 67108864 bytes, or 64 MiB, so the content by itself is one byte over the bound
    // before the rest of the line is counted. The id comes ahead of the long part, where it can
    // still be read.
    std::istringstream input(
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"save_memory",)"
        R"("arguments":{"name":"n","content":")" +
        std::string((std::size_t{64} << 20) + 1, 'a') + "\"}}}\n" +
        R"({"jsonrpc":"2.0","id":6,"method":"ping"})" + "\n");
    std::ostringstream output;
    serve(input, output, test::tavrin_binary());
    // Exactly two lines are expected. The server has to skip the long message up to its newline;
    // if it did not, the leftover letters would be read as a further message and bring a third
    // reply.
    EXPECT_EQ(output.str(),
              R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"The message is )"
              R"(longer than the 64 MiB a message may take"}})"
              "\n"
              R"({"jsonrpc":"2.0","id":6,"result":{}})"
              "\n");
}

// A batch is answered as one array under the revision that has batches, and refused under the
// others; initialize is never part of one.
TEST(McpServer, ABatchIsAnsweredAsOneArrayOnlyUnderTheRevisionThatHasThem) {
    // Five elements that must give four replies: a ping, a notification that gets none, an unknown
    // method with a text id, a bare number that is no request, and an initialize.
    const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                              R"({"jsonrpc":"2.0","id":"two","method":"no/such"},7,)"
                              R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}}])";
    // Sends initialize, the batch and an empty batch through a single serve call, so that the
    // revision agreed on the first line governs the other two. Each reply takes one output line,
    // which is why a batch answered piece by piece would show up as more than three entries.
    const auto served = [&](const std::string& revision) {
        std::istringstream input(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
            revision + "\"}}\n" + batch + "\n[]\n");
        std::ostringstream output;
        serve(input, output, test::tavrin_binary());
        std::vector<Value> replies;
        std::istringstream lines(output.str());
        for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line));
        return replies;
    };

    const std::vector<Value> with_batches = served("2025-03-26");
    ASSERT_EQ(with_batches.size(), 3u);
    EXPECT_EQ(with_batches[0]["result"]["protocolVersion"], Value("2025-03-26"));
    // The replies keep the order of their requests, and a bad element spoils only its own entry.
    // The bare 7 has no id to give back, so its error carries null.
    EXPECT_EQ(with_batches[1],
              json::parse(R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                          R"({"jsonrpc":"2.0","id":"two","error":{"code":-32601,)"
                          R"("message":"Method not found: no/such"}},)"
                          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                          R"("message":"Invalid Request"}},)"
                          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,)"
                          R"("message":"initialize cannot be part of a batch"}}])"));
    // Even where batches exist, an empty one is answered with a single error object and not with
    // an empty array.
    EXPECT_EQ(with_batches[2]["error"]["code"], Value(-32600)) << "an empty batch";

    // One revision is later than 2025-03-26 and one is earlier, so accepting batches must be tied
    // to that revision itself and not to a range.
    for (const char* revision : {"2025-06-18", "2024-11-05"}) {
        const std::vector<Value> without = served(revision);
        ASSERT_EQ(without.size(), 3u) << revision;
        // The refusal is one error with a null id for the whole line; none of the requests inside
        // is answered.
        EXPECT_EQ(without[1], json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                                          R"("message":"Invalid Request"}})"))
            << revision;
    }
}

// A refusal quotes what the client named, never megabytes of it.
TEST(McpServer, ARefusalQuotesOnlyTheStartOfALongName) {
    // 1 << 20 is 1048576 letters, well under the 64 MiB bound, so the message is read in full and
    // refused for its name and not for its length.
    const std::string name(1 << 20, 'n');
    const Value method = reply_to(R"({"jsonrpc":"2.0","id":1,"method":")" + name + "\"}");
    EXPECT_EQ(method["error"]["message"],
              Value("Method not found: " + std::string(100, 'n') + "\u2026"));
    // An unknown tool is refused through the error object, like an unknown method, and its name is
    // cut in the same way: 100 letters and an ellipsis.
    const Value tool = reply_to(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + name + "\"}}");
    EXPECT_EQ(tool["error"]["message"], Value("Unknown tool: " + std::string(100, 'n') + "\u2026"));
}

}  // namespace
}  // namespace tavrin::mcp_server
