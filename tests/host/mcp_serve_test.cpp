// The MCP server as an agent meets it: the built binary's `mcp serve`, spoken to over its
// standard input and output, in a repository set up against the loopback service.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/piped_process.hpp"
#include "support/process_ids.hpp"
#include "support/temp.hpp"
#include "support/within.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

Value request(std::int64_t id, std::string method, Value params = Value()) {
    Map message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
    if (!params.is_null()) message.set("params", std::move(params));
    return message;
}

Value call(std::int64_t id, std::string tool, Value arguments) {
    return request(id, "tools/call",
                   Map{{"name", std::move(tool)}, {"arguments", std::move(arguments)}});
}

// A JSON-RPC message as the server writes it, or none (and a failed test) for any other line.
std::optional<Value> protocol_message(std::string_view line) {
    std::optional<Value> message = json::try_parse(line);
    if (!message || !message->is_map() || (*message)["jsonrpc"] != Value("2.0")) {
        ADD_FAILURE() << "not a JSON-RPC message on standard output: " << line;
        return std::nullopt;
    }
    return message;
}

void send(PipedProcess& server, const Value& message) {
    server.write(json::dump(message, {.layout = json::Layout::compact}) + "\n");
}

// How a client asks: waiting for each answer before it asks the next question, or all at once.
enum class Asked { one_by_one, at_once };

// Reads replies into `replies` until `message` (a request with an integer id, or anything else)
// is answered; false, with a failed test, when the server stops answering first.
bool read_until_answered(PipedProcess& server, const Value& message,
                         std::map<std::int64_t, Value>& replies) {
    const Value& id = message["id"];
    while (id.is_int() && !replies.contains(id.as_int())) {
        const std::optional<std::string> line = server.read_line(std::chrono::minutes(3));
        if (!line) {
            ADD_FAILURE() << "no reply to " << json::dump(message);
            return false;
        }
        const std::optional<Value> reply = protocol_message(*line);
        if (reply && (*reply)["id"].is_int()) replies[(*reply)["id"].as_int()] = *reply;
    }
    return true;
}

// The replies to `messages` by id, from one run of the server, as a client that asks as `asked`
// gets them; the input ends once all are answered. Every line the server writes must be a
// JSON-RPC message.
std::map<std::int64_t, Value> serve(const fs::path& cwd, const Env& env,
                                    const std::vector<Value>& messages,
                                    Asked asked = Asked::one_by_one) {
    PipedProcess server({tavrin_binary().string(), "mcp", "serve"}, cwd, env);
    std::map<std::int64_t, Value> replies;
    if (asked == Asked::at_once)
        for (const Value& message : messages) send(server, message);
    for (const Value& message : messages) {
        if (asked == Asked::one_by_one) send(server, message);
        if (!read_until_answered(server, message, replies)) return replies;
    }
    server.close_input();
    EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 0);
    return replies;
}

struct ToolReply {
    bool is_error = false;
    std::string text;
};

ToolReply tool_reply(const std::map<std::int64_t, Value>& replies, std::int64_t id) {
    const auto found = replies.find(id);
    if (found == replies.end()) {
        ADD_FAILURE() << "no reply to request " << id;
        return {true, ""};
    }
    const Value& result = found->second["result"];
    EXPECT_TRUE(result.is_map()) << json::dump(found->second);
    if (!result.is_map() || !result["content"].is_list() || result["content"].as_list().empty())
        return {true, ""};
    const Value& content = result["content"].as_list().front();
    return {result["isError"] == Value(true), content["text"].as_string()};
}

// A repository set up as a user sets it up and linked, then given a cache of its own: a rules
// document whose two rules apply at different phases, a map and a state for `src/app.go`.
class McpServeTools : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(repo_.setup_run().exit_code, 0) << repo_.setup_run().err;
        const fs::path cache = repo_ / ".tavrin" / ".platform";
        // Linked to the loopback service's project, as `setup` at a terminal would leave it.
        write_file(cache / "config.yaml", read_file(cache / "config.yaml") + "project_id: 12\n");
        write_file(cache / "tavrinrules.yaml",
                   R"({"principles": {)"
                   R"("keep-it-small": {"title": "Keep it small", "applies_at": ["pre_commit"]},)"
                   R"("ship-on-green": {"title": "Ship on green", "applies_at": ["pre_push"]}}})"
                   "\n");
        write_file(cache / "tavrinmap.yaml", R"({"architecture.web": ["src/app.go"]})"
                                             "\n");
        write_file(cache / "tavrinstate.yaml",
                   R"({"architecture": {"web": {"facts": ["Renders the dashboard"]}}})"
                   "\n");
        write_file(cache / "memories.json", "[]\n");
        repo_.repo().write("src/app.go", "package main\n");
        repo_.repo().git({"add", "src/app.go"});
    }

    std::map<std::int64_t, Value> serve(const std::vector<Value>& messages) const {
        return test::serve(repo_.root(), repo_.env(), messages);
    }

    SetUpRepo repo_;
};

// A call of every tool the server can serve, with arguments that fit, and a text its answer
// holds; the sync comes late, as it replaces the cache, and the attestation after it, as a
// sync files a pending one.
struct ToolCase {
    const char* tool;
    const char* arguments;
    const char* answer_holds;
};
const ToolCase EVERY_TOOL[] = {
    {"get_context", "{}", R"("linked": true)"},
    {"get_rules", R"({"phase": "pre_commit"})", "keep-it-small"},
    {"check_rules", "{}", "No constraints configured."},
    {"get_state", R"({"section": "architecture"})", "Renders the dashboard"},
    {"lookup_file", R"({"file_path": "src/app.go"})", "web"},
    {"get_impact", R"({"files": ["src/app.go"]})", "web"},
    {"get_memories", "{}", R"("memories")"},
    {"save_memory", R"({"name": "Build flags", "content": "-O2 breaks the vendored zlib"})",
     R"("operation")"},
    {"get_skills", "{}", R"("skills")"},
    {"get_specs", "{}", R"("specs")"},
    // A whole float is the integer it reads as: a client may write 5 as 5.0.
    {"get_changes", R"({"limit": 5.0, "since": "7d"})", R"("changes")"},
    {"get_findings", R"({"severity": "error"})", R"("findings")"},
    {"list_teams", "{}", "Acme"},
    {"sync", "{}", R"("cache_refreshed": true)"},
    {"attest",
     R"({"summary": "Add the app", "model": "claude-opus-4-6", "task_type": "feature",)"
     R"("provenance": {"type": "ad-hoc"}, "rules": {"checked": true, "applicable": []},)"
     R"("changes": {"architecture": {"changed": false}, "data_model": {"changed": false},)"
     R"("data_flows": {"changed": false}, "rules": {"changed": false},)"
     R"("capabilities": {"changed": false}, "surface_area": {"changed": false},)"
     R"("external_services": {"changed": false}, "tech_stack": {"changed": false}}})",
     ".commit-attestation.yaml"},
};

TEST_F(McpServeTools, ListsEveryToolItServesAndEachAnswersFromTheCachedRepository) {
    std::vector<Value> messages{
        request(1, "initialize", Map{{"protocolVersion", "2025-06-18"}}),
        Map{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
        request(2, "tools/list"),
    };
    std::int64_t id = 10;
    for (const ToolCase& c : EVERY_TOOL)
        messages.push_back(call(id++, c.tool, json::parse(c.arguments)));
    const std::string commits_before = repo_.repo().git({"rev-list", "--all"});

    const std::map<std::int64_t, Value> replies = serve(messages);

    const Value& initialized = replies.at(1);
    EXPECT_EQ(initialized["result"]["serverInfo"]["name"], Value("tavrin"));
    std::vector<std::string> listed;
    for (const Value& tool : replies.at(2)["result"]["tools"].as_list())
        listed.push_back(tool["name"].as_string());
    std::vector<std::string> cased;
    for (const ToolCase& c : EVERY_TOOL) cased.push_back(c.tool);
    std::sort(listed.begin(), listed.end());
    std::sort(cased.begin(), cased.end());
    EXPECT_EQ(listed, cased) << "every listed tool, and only those, has a case here";

    id = 10;
    for (const ToolCase& c : EVERY_TOOL) {
        const ToolReply reply = tool_reply(replies, id++);
        EXPECT_FALSE(reply.is_error) << c.tool << ": " << reply.text;
        EXPECT_FALSE(text::contains(reply.text, "not available")) << c.tool;
        EXPECT_TRUE(text::contains(reply.text, c.answer_holds)) << c.tool << ": " << reply.text;
    }
    // The phase picks the rules of that phase only.
    EXPECT_FALSE(text::contains(tool_reply(replies, 11).text, "ship-on-green"));
    // The attestation is the pending file the gate reads, never a commit.
    EXPECT_TRUE(fs::is_regular_file(repo_ / ".tavrin" / ".commit-attestation.yaml"));
    EXPECT_EQ(repo_.repo().git({"rev-list", "--all"}), commits_before);
}

// A client of the revision that has batches sends tool calls in one: they run as any calls do,
// and their replies come back together as one array once the last has ended.
TEST_F(McpServeTools, ABatchOfToolCallsIsAnsweredAsOneArray) {
    PipedProcess server({tavrin_binary().string(), "mcp", "serve"}, repo_.root(), repo_.env());
    send(server, request(1, "initialize", Map{{"protocolVersion", "2025-03-26"}}));
    ASSERT_TRUE(server.read_line(std::chrono::minutes(1)));
    send(server, List{call(21, "get_state", Map{{"section", "architecture"}}),
                      call(22, "lookup_file", Map{{"file_path", "src/app.go"}}),
                      request(23, "ping"), call(24, "get_state", Map{{"section", "nope"}})});

    const std::optional<std::string> line = server.read_line(std::chrono::minutes(1));
    ASSERT_TRUE(line);
    const Value replies = json::parse(*line);
    ASSERT_TRUE(replies.is_list()) << *line;
    std::map<std::int64_t, Value> by_id;
    for (const Value& reply : replies.as_list()) by_id[reply["id"].as_int()] = reply;
    ASSERT_EQ(by_id.size(), 4u) << *line;
    EXPECT_FALSE(tool_reply(by_id, 21).is_error);
    EXPECT_TRUE(text::contains(tool_reply(by_id, 21).text, "Renders the dashboard"));
    EXPECT_TRUE(text::contains(tool_reply(by_id, 22).text, "web"));
    EXPECT_EQ(by_id.at(23)["result"], Value(Map{}));
    EXPECT_TRUE(tool_reply(by_id, 24).is_error);
    server.close_input();
    EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 0);
}

TEST_F(McpServeTools, AnArgumentOutsideTheSchemaIsAToolErrorNamingItAndTheServerServesOn) {
    struct BadCase {
        const char* tool;
        const char* arguments;
        const char* named;
    };
    std::vector<BadCase> cases;
    for (const ToolCase& c : EVERY_TOOL) cases.push_back({c.tool, R"({"bogus": 1})", "'bogus'"});
    const BadCase typed[] = {
        {"get_rules", R"({"phase": 7})", "'phase'"},
        {"lookup_file", "{}", "'file_path'"},
        {"get_impact", R"({"files": "src/app.go"})", "'files'"},
        {"get_impact", R"({"files": [1]})", "'files'"},
        {"save_memory", R"({"name": "n"})", "'content'"},
        {"get_changes", R"({"limit": "ten"})", "'limit'"},
        {"attest",
         R"({"summary": "s", "model": "m", "provenance": "x", "rules": {},)"
         R"("changes": {}})",
         "'provenance'"},
        {"get_findings", R"({"severity": "fatal"})", "fatal"},
    };
    cases.insert(cases.end(), std::begin(typed), std::end(typed));
    std::vector<Value> messages;
    std::int64_t id = 10;
    for (const BadCase& c : cases) messages.push_back(call(id++, c.tool, json::parse(c.arguments)));
    messages.push_back(request(1, "ping"));

    const std::map<std::int64_t, Value> replies = serve(messages);

    id = 10;
    for (const BadCase& c : cases) {
        const ToolReply reply = tool_reply(replies, id++);
        EXPECT_TRUE(reply.is_error) << c.tool << " " << c.arguments;
        EXPECT_TRUE(text::contains(reply.text, c.named)) << c.tool << ": " << reply.text;
    }
    EXPECT_EQ(replies.at(1)["result"], Value(Map{}));
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin" / ".commit-attestation.yaml"));
}

// The memory an agent saves through the server is the one it reads back, whichever store holds
// it: a repository without a linked project keeps it in the personal tree, a linked one on the
// loopback service and in its cache. A personal memory kept beforehand is read beside it, as
// `memory show` reads it.
TEST(McpServeMemories, GetMemoriesFindsWhatSaveMemorySavedWithAndWithoutALinkedProject) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked project" : "no linked project");
        SetUpRepo repo;
        ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
        if (linked) {
            const fs::path config = repo / ".tavrin" / ".platform" / "config.yaml";
            write_file(config, read_file(config) + "project_id: 12\n");
        }
        ASSERT_EQ(
            repo.tavrin({"memory", "add", "--local", "-n", "Editor", "Tabs, width four"}).exit_code,
            0);

        const std::map<std::int64_t, Value> replies =
            serve(repo.root(), repo.env(),
                  {call(10, "save_memory",
                        Map{{"name", "Build flags"}, {"content", "-O2 breaks the vendored zlib"}}),
                   call(11, "get_memories", Map{{"key", "build-flags"}}),
                   call(12, "get_memories", Map{})});

        const ToolReply saved = tool_reply(replies, 10);
        ASSERT_FALSE(saved.is_error) << saved.text;
        const ToolReply got = tool_reply(replies, 11);
        ASSERT_FALSE(got.is_error) << got.text;
        const List memories = json::parse(got.text)["memories"].as_list();
        ASSERT_EQ(memories.size(), 1u) << got.text;
        EXPECT_EQ(memories[0]["content"], Value("-O2 breaks the vendored zlib"));
        EXPECT_EQ(memories[0]["metadata"]["source_tool"], Value("mcp"));
        const std::string all = tool_reply(replies, 12).text;
        EXPECT_TRUE(text::contains(all, "build-flags")) << all;
        EXPECT_TRUE(text::contains(all, "Tabs, width four")) << all;
        EXPECT_TRUE(text::contains(repo.tavrin({"memory", "show", "--json"}).out, "build-flags"));

        const fs::path personal_file =
            repo.home().path() / ".tavrin" / "user" / "memory" / "build-flags.md";
        std::vector<Value> uploads;
        for (const RecordedRequest& request : repo.service().requests())
            if (request.method == "POST" && text::contains(request.path, "/memories"))
                uploads.push_back(request.json());
        if (linked) {
            ASSERT_EQ(uploads.size(), 1u);
            EXPECT_EQ(uploads[0]["metadata"]["source_tool"], Value("mcp"));
            EXPECT_FALSE(fs::exists(personal_file));
        } else {
            EXPECT_TRUE(uploads.empty());
            EXPECT_TRUE(text::contains(read_file(personal_file), "source_tool: mcp"));
        }
    }
}

// A save the domain refuses answers with the refusal alone: no usage line of the command it
// runs, no option name.
TEST(McpServeMemories, ASaveMemoryRefusalReachesTheAgentAsTheDomainsOwnMessage) {
    TempHome home;
    TempRepo repo;
    const struct {
        Map arguments;
        const char* message;
    } cases[] = {
        {{{"scope", "bogus"}},
         "Invalid arguments for save_memory: argument 'scope' must be one of auto, personal, "
         "team, project, system, not \"bogus\""},
        {{{"scope", "project"}}, "scope 'project' requires a connected project"},
        {{{"scope", "team"}},
         "No API key configured. Run 'tavrin auth login' or set TAVRIN_API_KEY."},
        {{{"scope", "system"}}, "scope 'system' requires a system id"},
        {{{"category", "Project"}},
         "Invalid arguments for save_memory: argument 'category' must be one of user, "
         "feedback, project, reference, not \"Project\""},
    };
    std::vector<Value> messages;
    std::int64_t id = 10;
    for (const auto& c : cases) {
        Map arguments = c.arguments;
        arguments.set("name", "Build flags");
        arguments.set("content", "-O2 breaks the vendored zlib");
        messages.push_back(call(id++, "save_memory", std::move(arguments)));
    }

    const std::map<std::int64_t, Value> replies = serve(repo.path(), home.env(), messages);

    id = 10;
    for (const auto& c : cases) {
        const ToolReply reply = tool_reply(replies, id++);
        EXPECT_TRUE(reply.is_error) << c.message;
        EXPECT_EQ(reply.text, c.message);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".tavrin" / "user" / "memory" / "build-flags.md"));
}

// The tool overwrites nothing: a second save of one name is refused without the command line's
// remedy, a nameless save is refused as such, and an empty text stands for no value, never for
// the argument after it.
TEST(McpServeMemories, ARepeatedOrNamelessSaveIsRefusedAndAnEmptyTextIsNoValue) {
    TempHome home;
    TempRepo repo;
    const Map first{{"name", "Build flags"}, {"content", "-O2 breaks the vendored zlib"}};
    const std::map<std::int64_t, Value> replies = serve(
        repo.path(), home.env(),
        {call(10, "save_memory", first),
         call(11, "save_memory", Map{{"name", "Build flags"}, {"content", "another fact"}}),
         call(12, "save_memory", Map{{"name", ""}, {"content", "a fact without a name"}}),
         call(13, "save_memory",
              Map{{"name", "Editor"}, {"description", ""}, {"content", "Tabs, width four"}})});

    EXPECT_FALSE(tool_reply(replies, 10).is_error) << tool_reply(replies, 10).text;
    const ToolReply again = tool_reply(replies, 11);
    EXPECT_TRUE(again.is_error);
    EXPECT_EQ(again.text, "a memory 'build-flags' already exists");
    const ToolReply nameless = tool_reply(replies, 12);
    EXPECT_TRUE(nameless.is_error);
    EXPECT_EQ(nameless.text, "Invalid arguments for save_memory: argument 'name' may not be empty");
    EXPECT_FALSE(tool_reply(replies, 13).is_error) << tool_reply(replies, 13).text;

    const fs::path memory_dir = home.path() / ".tavrin" / "user" / "memory";
    EXPECT_TRUE(text::contains(read_file(memory_dir / "build-flags.md"), "vendored zlib"));
    EXPECT_TRUE(text::contains(read_file(memory_dir / "editor.md"), "Tabs, width four"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(memory_dir))
        files += entry.path().extension() == ".md";
    EXPECT_EQ(files, 2u);
}

// A memory longer than its readers read is refused with the limit named, never answered as
// created and then lost to every reader.
TEST(McpServeMemories, AMemoryLongerThanItsReadersReadIsRefusedWithTheLimit) {
    TempHome home;
    TempRepo repo;
    const std::string content(personal_tree::FILE_MAX_BYTES + 100 * 1024, 'a');
    const std::map<std::int64_t, Value> replies =
        serve(repo.path(), home.env(),
              {call(10, "save_memory", Map{{"name", "Huge"}, {"content", content}}),
               call(11, "get_memories", Map{{"key", "huge"}})});

    const ToolReply saved = tool_reply(replies, 10);
    EXPECT_TRUE(saved.is_error);
    EXPECT_TRUE(text::contains(saved.text, "more than the 8 MiB a personal file may hold"))
        << saved.text;
    EXPECT_EQ(json::parse(tool_reply(replies, 11).text)["memories"], Value(List{}));
    EXPECT_FALSE(fs::exists(home.path() / ".tavrin" / "user" / "memory" / "huge.md"));
}

// What a client reads from one run of the server: every line as written, by the id it answers,
// the client waiting for each answer before it asks the next question.
std::map<std::int64_t, std::string> raw_replies(const fs::path& cwd, const Env& env,
                                                const std::vector<Value>& messages) {
    PipedProcess server({tavrin_binary().string(), "mcp", "serve"}, cwd, env);
    std::map<std::int64_t, std::string> lines;
    for (const Value& message : messages) {
        send(server, message);
        const std::int64_t id = message["id"].as_int();
        while (!lines.contains(id)) {
            const std::optional<std::string> line = server.read_line(std::chrono::minutes(3));
            if (!line) {
                ADD_FAILURE() << "no reply to request " << id;
                return lines;
            }
            if (const std::optional<Value> reply = protocol_message(*line))
                lines[(*reply)["id"].as_int()] = *line;
        }
    }
    server.close_input();
    EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 0);
    return lines;
}

// The most a reply line takes, its line end included.
constexpr std::size_t REPLY_LINE_MAX = std::size_t{1} << 20;

// A cached state document of about `bytes`: an architecture of elements "element-0" on, each
// with a few facts, and `sections` (members of the document, each with its comma before it).
std::string long_state(std::size_t bytes, std::string_view sections = "") {
    std::string facts;
    while (facts.size() < 2500) facts += "\"Renders one part of the page\",";
    facts += "\"and more\"";
    std::string state = "{\"architecture\": {";
    for (int index = 0; state.size() < bytes; ++index)
        state += (index == 0 ? "" : ",") +
                 fmt::format("\"element-{}\": {{\"facts\": [{}]}}", index, facts);
    return state + "}" + std::string(sections) + "}\n";
}

// Answers a big cache makes far longer than a reply line come back each within one line, as
// valid JSON-RPC whose JSON answer is still JSON, with a note that names what was left out and
// what reads less, or, for a call that already reads one item, that nothing narrower does. A
// save answers the memory's name and size, never its text.
TEST(McpServeBounds, EveryReplyLineStaysWithinABoundAndAJsonAnswerStaysJson) {
    TempHome home;
    TempRepo repo;
    std::string fact;
    while (fact.size() < 1.5 * 1024 * 1024) fact += "A fact about the build, line by line.\n";
    repo.write(".tavrin/.platform/tavrinstate.yaml",
               long_state(3 * 1000 * 1000, R"(, "tech_stack": {"languages": ["C++"]})"));

    const std::map<std::int64_t, std::string> lines =
        raw_replies(repo.path(), home.env(),
                    {call(10, "save_memory", Map{{"name", "First"}, {"content", fact}}),
                     call(11, "save_memory", Map{{"name", "Second"}, {"content", fact}}),
                     call(12, "get_memories", Map{}),
                     call(13, "get_memories", Map{{"key", "first"}}), call(14, "get_state", Map{}),
                     call(15, "get_state", Map{{"section", "architecture"}}), request(16, "ping")});

    ASSERT_EQ(lines.size(), 7u);
    for (const auto& [id, line] : lines) EXPECT_LT(line.size(), REPLY_LINE_MAX) << id;
    const std::string narrowest = "This call is the narrowest the tool takes";
    const struct {
        std::int64_t id;
        std::vector<std::string> note_holds;
        const char* note_lacks;
    } cut[] = {
        {12,
         {"`memories`: 1 of its 2 entries left out (",
          "Pass `key` to read one memory. Pass `search`"},
         narrowest.c_str()},
        {13, {"`memories[0].content`: ", narrowest}, "Pass `key`"},
        {14,
         {"`architecture`: ", " entries left out (element-", ", and ",
          "Pass `section` to read one section."},
         narrowest.c_str()},
        {15, {" entries left out (element-", narrowest}, "Pass `section`"},
    };
    for (const auto& c : cut) {
        const Value reply = json::parse(lines.at(c.id));
        EXPECT_EQ(reply["jsonrpc"], Value("2.0"));
        const Value& result = reply["result"];
        EXPECT_EQ(result["isError"], Value(false)) << lines.at(c.id).substr(0, 300);
        const List& content = result["content"].as_list();
        ASSERT_EQ(content.size(), 2u) << c.id;
        EXPECT_TRUE(json::try_parse(content[0]["text"].as_string())) << c.id << ": still JSON";
        const std::string& note = content[1]["text"].as_string();
        for (const std::string& held : c.note_holds)
            EXPECT_TRUE(text::contains(note, held)) << c.id << ": " << note;
        EXPECT_FALSE(text::contains(note, c.note_lacks)) << c.id << ": " << note;
    }
    const Value saved = json::parse(
        json::parse(lines.at(10))["result"]["content"].as_list()[0]["text"].as_string());
    EXPECT_EQ(saved["item"]["key"], Value("first"));
    EXPECT_EQ(saved["item"]["contentBytes"], Value(static_cast<std::int64_t>(fact.size())));
    EXPECT_FALSE(saved["item"].as_map().contains("content")) << "the memory is not echoed";
    const Value state_kept = json::parse(
        json::parse(lines.at(14))["result"]["content"].as_list()[0]["text"].as_string());
    EXPECT_EQ(state_kept["tech_stack"], json::parse(R"({"languages": ["C++"]})"))
        << "the small section stays whole beside the cut one";
    EXPECT_EQ(json::parse(lines.at(16))["result"], Value(Map{}));
}

// Every reply carries its request's id, so an id longer than its bound is refused as no usable
// id, and one at its bound still gets a whole answer within one reply line.
TEST(McpServeBounds, AnIdPastItsBoundIsRefusedAndOneAtItsBoundStillFitsItsReplyLine) {
    TempHome home;
    TempRepo repo;
    repo.write(".tavrin/.platform/tavrinstate.yaml", long_state(2 * 1000 * 1000));
    const std::string at_bound(16 << 10, 'i');
    Value past_bound = request(0, "ping");
    past_bound.as_map().set("id", at_bound + "i");
    Value answered = request(0, "tools/call", Map{{"name", "get_state"}});
    answered.as_map().set("id", at_bound);

    PipedProcess server({tavrin_binary().string(), "mcp", "serve"}, repo.path(), home.env());
    send(server, past_bound);
    const std::optional<std::string> refused = server.read_line(std::chrono::minutes(1));
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(*refused),
              json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                          R"("message":"Invalid Request"}})"));
    send(server, answered);
    const std::optional<std::string> line = server.read_line(std::chrono::minutes(1));
    ASSERT_TRUE(line);
    EXPECT_LT(line->size(), REPLY_LINE_MAX);
    const Value reply = json::parse(*line);
    EXPECT_EQ(reply["id"], Value(at_bound));
    const List& content = reply["result"]["content"].as_list();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_TRUE(json::try_parse(content[0]["text"].as_string())) << "still JSON";
    server.close_input();
    EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 0);
}

// The replies to a batch come back on one line, which stays within the bound too: each answer
// of it takes its share.
TEST(McpServeBounds, ABatchOfLongAnswersStaysWithinOneReplyLine) {
    TempHome home;
    TempRepo repo;
    repo.write(".tavrin/.platform/tavrinstate.yaml", long_state(2 * 1000 * 1000));
    PipedProcess server({tavrin_binary().string(), "mcp", "serve"}, repo.path(), home.env());
    send(server, request(1, "initialize", Map{{"protocolVersion", "2025-03-26"}}));
    ASSERT_TRUE(server.read_line(std::chrono::minutes(1)));
    send(server, List{call(2, "get_state", Map{}), call(3, "get_state", Map{}),
                      call(4, "get_specs", Map{})});

    const std::optional<std::string> line = server.read_line(std::chrono::minutes(1));
    ASSERT_TRUE(line);
    EXPECT_LT(line->size(), REPLY_LINE_MAX);
    const Value replies = json::parse(*line);
    ASSERT_TRUE(replies.is_list());
    ASSERT_EQ(replies.as_list().size(), 3u);
    for (const Value& reply : replies.as_list()) {
        const List& content = reply["result"]["content"].as_list();
        EXPECT_TRUE(json::try_parse(content[0]["text"].as_string())) << reply["id"].as_int();
        EXPECT_EQ(content.size(), reply["id"] == Value(4) ? 1u : 2u) << reply["id"].as_int();
    }
    server.close_input();
    EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 0);
}

// A text holding a NUL cannot be handed to a command whole: it is refused, naming the argument,
// and nothing is saved. A text past the 128 KiB a command-line argument may hold reaches the
// command whole.
TEST(McpServeArguments, ATextWithANulIsRefusedAndALongTextPassesWhole) {
    TempHome home;
    TempRepo repo;
    std::string long_content;
    while (long_content.size() < 300 * 1024) long_content += "A fact that goes on. ";
    long_content += "The end.";
    const std::string nul_text("before\0after", 12);

    const std::map<std::int64_t, Value> replies =
        serve(repo.path(), home.env(),
              {call(10, "save_memory", Map{{"name", "Cut"}, {"content", nul_text}}),
               call(11, "save_memory",
                    Map{{"name", "Cut"}, {"content", "c"}, {"tags", List{"ok", nul_text}}}),
               call(12, "lookup_file", Map{{"file_path", "src/app.go" + nul_text}}),
               call(13, "save_memory", Map{{"name", "Long"}, {"content", long_content}}),
               call(14, "get_memories", Map{{"key", "long"}})});

    const struct {
        std::int64_t id;
        const char* message;
    } refused[] = {
        {10, "Invalid arguments for save_memory: argument 'content' holds a NUL character"},
        {11, "Invalid arguments for save_memory: argument 'tags' holds a NUL character"},
        {12, "Invalid arguments for lookup_file: argument 'file_path' holds a NUL character"},
    };
    for (const auto& r : refused) {
        const ToolReply reply = tool_reply(replies, r.id);
        EXPECT_TRUE(reply.is_error);
        EXPECT_EQ(reply.text, r.message);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".tavrin" / "user" / "memory" / "cut.md"));
    const ToolReply saved = tool_reply(replies, 13);
    EXPECT_FALSE(saved.is_error) << saved.text;
    const ToolReply got = tool_reply(replies, 14);
    ASSERT_FALSE(got.is_error) << got.text;
    const List memories = json::parse(got.text)["memories"].as_list();
    ASSERT_EQ(memories.size(), 1u);
    EXPECT_EQ(memories[0]["content"], Value(long_content));
}

// Every tool's refusal reaches the agent as its domain words it, and the server serves on: no
// usage banner or "Error: " mark of the command it runs, no option of that command, one form of
// "Not in a git repository". Each tool gets a value it cannot take, or meets what it lacks, in a
// repository without a link, a cache or a key; the tools of a repository are then called
// outside one.
TEST(McpServeFailures, EveryToolsRefusalIsWordedByItsDomain) {
    TempHome home;
    TempRepo repo;
    const struct {
        const char* tool;
        const char* arguments;
        const char* answer_holds;
    } refused[] = {
        {"get_context", R"({"verbose": true})", "unexpected argument 'verbose'"},
        {"get_rules", R"({"scope": "bogus"})",
         "argument 'scope' must be one of auto, personal, team, project, system"},
        // Refused by the command as a usage error, worded by the scope decision.
        {"get_rules", R"({"scope": "system"})", "scope 'system' requires a system id"},
        {"get_rules", R"({"scope": "team"})", "No API key configured."},
        {"check_rules", "{}", "No rules cached."},
        {"get_state", R"({"section": "tech_stack"})", "No cached state."},
        {"lookup_file", R"({"file_path": "src/app.go"})", "tavrinmap not found"},
        {"get_impact", R"({"files": "src/app.go"})",
         "argument 'files' must be an array of strings, not string"},
        {"get_memories", R"({"category": "bogus"})",
         "argument 'category' must be one of user, feedback, project, reference"},
        {"save_memory", R"({"name": "n", "content": "c", "scope": "system"})",
         "scope 'system' requires a system id"},
        {"get_skills", R"({"slug": 7})", "argument 'slug' must be a string, not integer"},
        {"get_specs", R"({"domain": "billing"})", "No cached spec for domain billing"},
        {"get_changes", R"({"since": "yesterday-ish"})",
         "argument 'since' must be a span back from now"},
        {"get_changes", "{}", "This folder is not linked to a project: run `tavrin setup`"},
        {"get_findings", "{}", "This folder is not linked to a project: run `tavrin setup`"},
        {"get_findings", R"({"category": "style"})",
         "argument 'category' must be one of rules, security, architecture"},
        {"list_teams", "{}", "No API key configured."},
        // Refused by the command's own check, on a line of its console.
        {"attest",
         R"({"summary": "s", "model": "m", "provenance": {"type": "hunch"}, "rules": {},)"
         R"("changes": {}})",
         "provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: 'hunch'"},
        {"sync", R"({"force": true})", "unexpected argument 'force'"},
    };
    const std::pair<const char*, const char*> needs_a_repository[] = {
        {"check_rules", "{}"},
        {"get_state", "{}"},
        {"lookup_file", R"({"file_path": "src/app.go"})"},
        {"get_impact", "{}"},
        {"get_specs", "{}"},
        {"get_changes", "{}"},
        {"get_findings", "{}"},
        {"attest",
         R"({"summary": "s", "model": "m", "provenance": {"type": "ad-hoc"}, "rules": {},)"
         R"("changes": {}})"},
        {"sync", "{}"},
    };
    std::vector<Value> in_repo, outside;
    std::int64_t id = 10;
    for (const auto& c : refused) in_repo.push_back(call(id++, c.tool, json::parse(c.arguments)));
    in_repo.push_back(request(1, "ping"));
    id = 10;
    for (const auto& [tool, arguments] : needs_a_repository)
        outside.push_back(call(id++, tool, json::parse(arguments)));

    const std::map<std::int64_t, Value> in_repo_replies = serve(repo.path(), home.env(), in_repo);
    const TempDir folder;
    const std::map<std::int64_t, Value> outside_replies = serve(folder.path(), home.env(), outside);

    const auto check_worded = [](const ToolReply& reply, const std::string& call) {
        EXPECT_TRUE(reply.is_error) << call;
        for (const char* leak : {"Usage:", "--", "Error: ", "✘"})
            EXPECT_FALSE(text::contains(reply.text, leak)) << call << ": " << reply.text;
    };
    id = 10;
    for (const auto& c : refused) {
        const ToolReply reply = tool_reply(in_repo_replies, id++);
        check_worded(reply, std::string(c.tool) + " " + c.arguments);
        EXPECT_TRUE(text::contains(reply.text, c.answer_holds)) << c.tool << ": " << reply.text;
    }
    EXPECT_EQ(in_repo_replies.at(1)["result"], Value(Map{})) << "the server serves on";
    id = 10;
    for (const auto& [tool, arguments] : needs_a_repository) {
        const ToolReply reply = tool_reply(outside_replies, id++);
        check_worded(reply, tool);
        EXPECT_EQ(reply.text, "Not in a git repository") << tool;
    }
}

// Every tool that needs an API key refuses in the one wording when there is none; the sync,
// which does its offline steps all the same, says it as why nothing was uploaded.
TEST(McpServeFailures, AMissingKeyIsWordedAlikeByEveryToolThatNeedsOne) {
    TempHome home;
    TempRepo repo;
    repo.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    const Map memory{{"name", "Build flags"}, {"content", "-O2 breaks the vendored zlib"}};
    Map memory_for_project = memory;
    memory_for_project.set("scope", "project");
    Map memory_for_team = memory;
    memory_for_team.set("scope", "team");
    const std::map<std::int64_t, Value> replies = serve(
        repo.path(), home.env(),
        {call(10, "get_changes", Map{}), call(11, "get_findings", Map{}),
         call(12, "list_teams", Map{}), call(13, "get_rules", Map{{"scope", "project"}}),
         call(14, "get_rules", Map{{"scope", "team"}}), call(15, "save_memory", memory_for_project),
         call(16, "save_memory", memory_for_team), call(20, "sync", Map{})});

    constexpr std::string_view NO_KEY =
        "No API key configured. Run 'tavrin auth login' or set TAVRIN_API_KEY.";
    for (std::int64_t id = 10; id < 17; ++id) {
        const ToolReply reply = tool_reply(replies, id);
        EXPECT_TRUE(reply.is_error) << id;
        EXPECT_EQ(reply.text, NO_KEY) << id;
    }
    EXPECT_FALSE(fs::exists(home.path() / ".tavrin" / "user" / "memory" / "build-flags.md"));
    const ToolReply synced = tool_reply(replies, 20);
    EXPECT_FALSE(synced.is_error) << synced.text;
    EXPECT_TRUE(json::parse(synced.text)["not_uploaded"].as_string().starts_with(NO_KEY))
        << synced.text;
}

// A check that finds a constraint broken has done its work: its finding is the answer, not a
// failed call. A check that cannot run stays an error.
TEST(McpServeFailures, ABrokenConstraintIsTheCheckRulesAnswerNotAnError) {
    TempHome home;
    TempRepo repo;
    repo.write(".tavrin/.platform/tavrinrules.yaml",
               "constraints:\n  no-token:\n    config: {check_type: diff_must_not_contain, "
               "patterns: ['TOKEN'], severity: error}\n");
    repo.write("app.py", "TOKEN = 1\n");
    repo.git({"add", "app.py"});
    const ToolReply found =
        tool_reply(serve(repo.path(), home.env(), {call(10, "check_rules", Map{})}), 10);
    EXPECT_FALSE(found.is_error) << found.text;
    EXPECT_TRUE(text::contains(found.text, "no-token · Found forbidden patterns: TOKEN"))
        << found.text;
    EXPECT_TRUE(text::contains(found.text, "1 error(s) · 0 warning(s) · 0 passed")) << found.text;

    repo.write(".tavrin/.platform/tavrinrules.yaml", "{not yaml: [\n");
    const ToolReply failed =
        tool_reply(serve(repo.path(), home.env(), {call(10, "check_rules", Map{})}), 10);
    EXPECT_TRUE(failed.is_error) << failed.text;
    EXPECT_TRUE(text::contains(failed.text, "Rules cache is unreadable")) << failed.text;
}

// A repository linked to project 12 of `service`, whose `routes` take every request and never
// answer; the environment that reaches them with a key.
Env linked_to_a_hanging_service(TempRepo& repo, const TempHome& home, FakeService& service,
                                std::initializer_list<const char*> routes) {
    repo.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    const Reply hang = Reply::json(Map{}).after(std::chrono::minutes(5));
    for (const char* route : routes) service.on("GET", route, hang);
    Env env = home.env();
    env.emplace_back("TAVRIN_API_KEY", "key");
    env.emplace_back("TAVRIN_API_URL", service.url());
    return env;
}

TEST(McpServeFailures, ACallWhileTheServiceHangsEndsAsAToolErrorAndTheServerServesOn) {
    TempHome home;
    TempRepo repo;
    FakeService service;
    const Env env = linked_to_a_hanging_service(
        repo, home, service, {"/api/agent/projects/:id/findings", "/api/agent/teams"});

    const std::map<std::int64_t, Value> replies =
        serve(repo.path(), env,
              {call(10, "get_findings", Map{}), call(11, "list_teams", Map{}), request(1, "ping")},
              Asked::at_once);

    const ToolReply findings = tool_reply(replies, 10);
    EXPECT_TRUE(findings.is_error);
    EXPECT_EQ(findings.text,
              "get_findings: the service did not answer within 20 s; nothing was read");
    const ToolReply teams = tool_reply(replies, 11);
    EXPECT_TRUE(teams.is_error);
    EXPECT_EQ(teams.text, "list_teams: the service did not answer within 20 s; nothing was read");
    EXPECT_EQ(replies.at(1)["result"], Value(Map{}));
}

// Far below the 20 s a call waiting on the hanging service would take, and wide enough for a
// loaded machine running the sanitizer build.
constexpr std::chrono::seconds AT_ONCE{5};

// A server whose tools wait on a loopback service that takes every request and never answers,
// its processes tagged in their environment so that none can hide once it is gone.
class McpServeWhileAToolWaits : public ::testing::Test {
  protected:
    void SetUp() override {
        Env env =
            linked_to_a_hanging_service(repo_, home_, service_,
                                        {"/api/agent/projects/:id/changes", "/api/agent/teams",
                                         "/api/agent/projects/:id/context/full"});
        env.emplace_back(tag_.name, tag_.value);
        server_.emplace(std::vector<std::string>{tavrin_binary().string(), "mcp", "serve"},
                        repo_.path(), env);
    }

    // Waits (as long as a sanitized start-up may take) until the service holds a request for
    // each of `paths`' ends.
    void wait_for_requests(const std::vector<std::string>& path_ends) {
        ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
            for (const std::string& end : path_ends) {
                bool asked = false;
                for (const RecordedRequest& request : service_.requests())
                    asked = asked || request.path.ends_with(end);
                if (!asked) return false;
            }
            return true;
        })) << "the tools never reached the service";
    }

    // The tagged processes other than the server: the commands its tools run.
    std::vector<pid_t> tool_processes() const {
        std::vector<pid_t> found = processes_with(tag_);
        std::erase(found, server_->pid());
        return found;
    }

    bool no_tool_process_within(std::chrono::milliseconds limit) const {
        return within(limit, [&] { return tool_processes().empty(); });
    }

    // The reply to request `id` when it comes within `limit`; every line read on the way is
    // kept in `seen_`.
    std::optional<Value> reply_to(std::int64_t id, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const std::optional<std::string> line = server_->read_line(left);
            if (!line) return std::nullopt;
            const std::optional<Value> reply = protocol_message(*line);
            if (!reply) continue;
            seen_.push_back(*reply);
            if ((*reply)["id"] == Value(id)) return reply;
        }
    }

    // Cancels call `id`, which must end at once and unanswered: its processes gone, and nothing
    // of it before the answer to a later ping.
    void cancel_and_expect_it_ends_unanswered(std::int64_t id) {
        send(*server_, Map{{"jsonrpc", "2.0"},
                           {"method", "notifications/cancelled"},
                           {"params", Map{{"requestId", id}, {"reason", "aborted"}}}});
        EXPECT_TRUE(no_tool_process_within(AT_ONCE)) << "the cancelled call still runs";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(*server_, request(99, "ping"));
        EXPECT_TRUE(reply_to(99, AT_ONCE));
        EXPECT_FALSE(replied_to(id)) << "a cancelled call sends no reply";
    }

    // How many requests the service holds whose path ends with `end`.
    std::size_t requests_to(std::string_view end) const {
        std::size_t count = 0;
        for (const RecordedRequest& request : service_.requests())
            count += request.path.ends_with(end) ? 1 : 0;
        return count;
    }

    // Whether any line read holds a reply to request `id`.
    bool replied_to(std::int64_t id) const {
        for (const Value& reply : seen_)
            if (reply["id"] == Value(id)) return true;
        return false;
    }

    const ProcessTag tag_ = tag_of_this_test();
    TempHome home_;
    TempRepo repo_;
    FakeService service_;
    std::optional<PipedProcess> server_;
    std::vector<Value> seen_;
};

TEST_F(McpServeWhileAToolWaits, PingAndALocalToolAnswerAtOnceAndACancelledCallEndsUnanswered) {
    send(*server_, call(10, "get_changes", Map{}));
    wait_for_requests({"/changes"});
    ASSERT_FALSE(tool_processes().empty()) << "the tool's command runs";

    send(*server_, request(1, "ping"));
    send(*server_, call(2, "get_state", Map{}));
    const std::optional<Value> pong = reply_to(1, AT_ONCE);
    ASSERT_TRUE(pong) << "ping unanswered while a tool waits";
    EXPECT_EQ((*pong)["result"], Value(Map{}));
    const std::optional<Value> state = reply_to(2, AT_ONCE);
    ASSERT_TRUE(state) << "a local tool unanswered while another waits";
    EXPECT_TRUE(text::contains(json::dump((*state)["result"]), "No cached state"));

    cancel_and_expect_it_ends_unanswered(10);

    server_->close_input();
    EXPECT_EQ(server_->wait_for_exit(AT_ONCE), 0);
}

// The tools that only read the repository answer while every tool that reaches the service
// waits on it, those beyond the service's workers queued: none of them takes anything the local
// ones need. A local tool that runs its command starts a process (a sanitized build's start
// takes a while), still far within the time the waiting ones take.
TEST_F(McpServeWhileAToolWaits, LocalToolsAnswerWhileSyncListTeamsAndFourGetChangesWait) {
    send(*server_, call(10, "sync", Map{}));
    send(*server_, call(11, "list_teams", Map{}));
    for (std::int64_t id = 12; id < 16; ++id) send(*server_, call(id, "get_changes", Map{}));
    wait_for_requests({"/context/full", "/teams", "/changes"});

    send(*server_, call(1, "get_state", Map{}));
    const std::optional<Value> state = reply_to(1, AT_ONCE);
    ASSERT_TRUE(state) << "get_state waits behind the service";
    EXPECT_TRUE(text::contains(json::dump((*state)["result"]), "No cached state"));
    send(*server_, call(2, "lookup_file", Map{{"file_path", "src/app.go"}}));
    const std::optional<Value> looked_up = reply_to(2, std::chrono::seconds(5));
    ASSERT_TRUE(looked_up) << "lookup_file waits behind the service";
    EXPECT_TRUE(text::contains(json::dump((*looked_up)["result"]), "tavrinmap not found"));
    send(*server_, call(3, "get_state", Map{{"section", "architecture"}}));
    EXPECT_TRUE(reply_to(3, AT_ONCE)) << "a second local call waits";
    for (std::int64_t id = 10; id < 16; ++id) EXPECT_FALSE(replied_to(id)) << "still waiting";
}

// A call that needs no network answers at once however many wait on a service that never
// answers: an argument refusal before the call would queue, the rules and skills from the
// caches, a memory saved in the personal tree.
TEST_F(McpServeWhileAToolWaits, CallsThatNeedNoNetworkAnswerAtOnceBehindFourHangingOnes) {
    repo_.write(".tavrin/.platform/tavrinrules.yaml",
                R"({"principles": {"keep-it-small": {"title": "Keep it small"}}})"
                "\n");
    repo_.write(".tavrin/.platform/skills.json",
                R"([{"contextType": "skill:review", "content": "Review with care",)"
                R"( "metadata": {"name": "Review"}}])"
                "\n");
    for (std::int64_t id = 10; id < 14; ++id) send(*server_, call(id, "get_changes", Map{}));
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return requests_to("/changes") == 4; }))
        << "the four calls never reached the service";

    // Far below the 20 s the waiting calls take, and wide for a reply made without a process.
    constexpr std::chrono::seconds REFUSED_AT_ONCE{1};
    const std::pair<std::int64_t, Value> refused[] = {
        {1, call(1, "get_changes", Map{{"limit", 0}})},
        {2, call(2, "get_findings", Map{{"severity", "fatal"}})},
        {3, call(3, "get_changes", Map{{"since", "yesterday-ish"}})},
    };
    for (const auto& [id, message] : refused) {
        send(*server_, message);
        const std::optional<Value> reply = reply_to(id, REFUSED_AT_ONCE);
        ASSERT_TRUE(reply) << "a refusal waits behind the service: " << id;
        EXPECT_EQ((*reply)["result"]["isError"], Value(true)) << id;
    }
    const struct {
        std::int64_t id;
        const char* tool;
        Map arguments;
        const char* answer_holds;
    } answered[] = {
        {4, "get_rules", {}, "keep-it-small"},
        {5, "get_skills", {}, "Review with care"},
        {6, "get_rules", {{"scope", "personal"}}, R"("rules": [])"},
        {7,
         "save_memory",
         {{"name", "Editor"}, {"content", "Tabs"}, {"scope", "personal"}},
         R"("operation": "created")"},
    };
    for (const auto& c : answered) {
        send(*server_, call(c.id, c.tool, c.arguments));
        const std::optional<Value> reply = reply_to(c.id, AT_ONCE);
        ASSERT_TRUE(reply) << c.tool << " waits behind the service";
        EXPECT_EQ((*reply)["result"]["isError"], Value(false)) << json::dump(*reply);
        const Value& text = (*reply)["result"]["content"].as_list().at(0)["text"];
        EXPECT_TRUE(text::contains(text.as_string(), c.answer_holds)) << json::dump(*reply);
    }
    for (std::int64_t id = 10; id < 14; ++id) EXPECT_FALSE(replied_to(id)) << "still waiting";
}

// A call's time counts from its arrival: queued behind four that hang, it is answered with its
// time-out words once its own time has passed, not theirs and then its own; carrying a progress
// token, it hears of its progress meanwhile at least every 5 s, and never after its answer.
TEST_F(McpServeWhileAToolWaits, AQueuedCallIsAnsweredLateFromItsArrivalWithProgressMeanwhile) {
    for (std::int64_t id = 10; id < 14; ++id) send(*server_, call(id, "get_changes", Map{}));
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return requests_to("/changes") == 4; }));
    Value queued = call(14, "get_changes", Map{});
    queued.as_map().member("params").as_map().set("_meta", Map{{"progressToken", "queued-14"}});

    using Clock = std::chrono::steady_clock;
    const Clock::time_point sent = Clock::now();
    send(*server_, queued);
    std::vector<Clock::time_point> notices;
    std::vector<std::int64_t> progress;
    std::optional<Value> reply;
    while (!reply) {
        const std::optional<std::string> line = server_->read_line(std::chrono::seconds(45));
        ASSERT_TRUE(line) << "the queued call got no answer";
        const std::optional<Value> message = protocol_message(*line);
        if (!message) continue;
        seen_.push_back(*message);
        if ((*message)["id"] == Value(14)) reply = message;
        if ((*message)["method"] == Value("notifications/progress")) {
            EXPECT_EQ((*message)["params"]["progressToken"], Value("queued-14"));
            notices.push_back(Clock::now());
            progress.push_back((*message)["params"]["progress"].as_int());
        }
    }
    const Clock::time_point answered = Clock::now();

    EXPECT_LT(answered - sent, std::chrono::seconds(30)) << "its time counts from its arrival";
    EXPECT_EQ(json::dump((*reply)["result"]["content"].as_list()[0]["text"]),
              R"("get_changes: the service did not answer within 20 s; nothing was read")");
    ASSERT_GE(notices.size(), 3u);
    Clock::time_point before = sent;
    for (const Clock::time_point notice : notices) {
        EXPECT_LE(notice - before, std::chrono::seconds(5));
        before = notice;
    }
    EXPECT_LE(answered - before, std::chrono::seconds(5));
    EXPECT_TRUE(std::ranges::is_sorted(progress) &&
                std::ranges::adjacent_find(progress) == progress.end())
        << "the progress grows";

    const std::size_t seen_at_answer = seen_.size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    send(*server_, request(99, "ping"));
    ASSERT_TRUE(reply_to(99, AT_ONCE));
    for (std::size_t index = seen_at_answer; index < seen_.size(); ++index)
        EXPECT_NE(seen_[index]["method"], Value("notifications/progress")) << "after its answer";
}

// The sync runs in a process of its own: cancelled, it ends at once, sends nothing, and its
// worker is free at once: four calls of the service's four workers all reach the service.
TEST_F(McpServeWhileAToolWaits, ACancelledSyncSendsNothingAndFreesTheServerAtOnce) {
    send(*server_, call(10, "sync", Map{}));
    wait_for_requests({"/context/full"});
    ASSERT_FALSE(tool_processes().empty()) << "the sync runs apart";

    cancel_and_expect_it_ends_unanswered(10);
    for (std::int64_t id = 20; id < 24; ++id) send(*server_, call(id, "get_changes", Map{}));
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return requests_to("/changes") == 4; }))
        << "a worker is still taken by the cancelled sync";

    server_->close_input();
    EXPECT_EQ(server_->wait_for_exit(AT_ONCE), 0);
}

TEST_F(McpServeWhileAToolWaits, EndOfInputEndsTheCallsInFlightAndTheServerExits) {
    // Both wait in processes of their own: a command, and a tool run apart.
    send(*server_, call(10, "get_changes", Map{}));
    wait_for_requests({"/changes"});
    send(*server_, call(11, "list_teams", Map{}));
    wait_for_requests({"/teams"});

    server_->close_input();
    EXPECT_EQ(server_->wait_for_exit(AT_ONCE), 0) << "the server outlives its input";
    EXPECT_FALSE(reply_to(10, std::chrono::milliseconds(100)));
    EXPECT_FALSE(replied_to(10) || replied_to(11)) << "calls in flight at the end get no reply";
    EXPECT_TRUE(no_tool_process_within(AT_ONCE)) << "a tool's command outlives the server";
}

TEST_F(McpServeWhileAToolWaits, AServerKilledOutrightLeavesNoToolProcessBehind) {
    send(*server_, call(10, "get_changes", Map{}));
    wait_for_requests({"/changes"});
    ASSERT_FALSE(tool_processes().empty());

    server_->kill();
    EXPECT_EQ(server_->wait_for_exit(AT_ONCE), 128 + SIGKILL);
    EXPECT_TRUE(no_tool_process_within(AT_ONCE)) << "a tool's command outlives the server";
}

}  // namespace
}  // namespace tavrin::test
