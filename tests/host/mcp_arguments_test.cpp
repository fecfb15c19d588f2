#include "tavrin/host/mcp_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/core/mcp_tools.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_arguments {
namespace {

// A value that fits `property`, for the required arguments every other case leaves alone.
Value fitting(const Map& property) {
    if (const List* allowed = property.find_list("enum"); allowed && !allowed->empty())
        return allowed->front();
    const Value& type = property["type"];
    if (type == Value("integer")) return 5;
    if (type == Value("boolean")) return true;
    if (type == Value("object")) return Map{};
    if (type == Value("array")) return List{"a"};
    return "x";
}

// Values of every kind a client may send, whole floats, numbers past the bounds and past 64
// bits among them.
List every_kind_of_value() {
    return {"x",
            "",
            "\u00e9",
            0,
            1,
            5,
            5.0,
            1e1,
            5.5,
            -1,
            2147483647,
            std::int64_t{2147483648},
            1e30,
            BigInt{"12345678901234567890"},
            BigInt{"-12345678901234567890"},
            true,
            Value(),
            List{},
            List{"a"},
            List{1},
            Map{},
            Map{{"type", "ad-hoc"}}};
}

// The calls to try on a tool: its required arguments filled, then each property given each kind
// of value (and each value of its vocabulary), a required one left out, an unknown one added.
std::vector<Map> calls_for(const Map& schema) {
    const Map& properties = schema.map_or_empty("properties");
    Map filled;
    for (const Value& name : schema.list_or_empty("required"))
        filled.set(name.as_string(), fitting(properties.map_or_empty(name.as_string())));
    std::vector<Map> calls{filled, Map{}};
    Map unknown = filled;
    unknown.set("bogus", 1);
    calls.push_back(unknown);
    for (const auto& [name, property] : properties) {
        List values = every_kind_of_value();
        for (const Value& allowed : property.as_map().list_or_empty("enum"))
            values.push_back(allowed);
        for (const Value& value : values) {
            Map call = filled;
            call.set(name, value);
            calls.push_back(std::move(call));
        }
        Map without = filled;
        if (without.erase(name)) calls.push_back(std::move(without));
    }
    return calls;
}

// A JSON Schema validator judges each call against its tool's schema; the server's own check
// refuses exactly the calls it rejects, so a client that follows the listing is never refused
// for the shape of its call, and nothing the listing rules out runs.
TEST(McpArguments, TheServerRefusesExactlyTheCallsEachToolsSchemaRejects) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    struct Case {
        const mcp_tools::McpTool* tool;
        Map arguments;
    };
    std::vector<Case> cases;
    std::string input;
    for (const mcp_tools::McpTool& tool : mcp_tools::tool_table())
        for (Map& call : calls_for(tool.parameters)) {
            input += json::dump(Map{{"schema", tool.parameters}, {"arguments", call}},
                                {.layout = json::Layout::compact}) +
                     "\n";
            cases.push_back({&tool, std::move(call)});
        }
    const std::vector<std::string> judged = test::output_lines(test::run_python(
        "import json, sys, jsonschema\n"
        "for line in sys.stdin:\n"
        "    case = json.loads(line)\n"
        "    valid = jsonschema.Draft202012Validator(case['schema']).is_valid(case['arguments'])\n"
        "    print('accepted' if valid else 'rejected')\n",
        input));
    ASSERT_EQ(judged.size(), cases.size());

    std::map<std::string, std::set<std::string>> outcomes;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        const std::optional<std::string> refused = fault(c.tool->parameters, c.arguments);
        EXPECT_EQ(refused ? "rejected" : "accepted", judged[index])
            << c.tool->name << " " << json::dump(Value(c.arguments)) << ": "
            << refused.value_or("accepted");
        outcomes[c.tool->name].insert(judged[index]);
    }
    for (const mcp_tools::McpTool& tool : mcp_tools::tool_table())
        EXPECT_EQ(outcomes[tool.name].size(), 2u) << tool.name << ": calls of both outcomes";
}

const Map& schema_of(std::string_view tool) {
    for (const mcp_tools::McpTool& listed : mcp_tools::tool_table())
        if (listed.name == tool) return listed.parameters;
    ADD_FAILURE() << "no tool " << tool;
    static const Map none;
    return none;
}

// A refusal names types as JSON Schema does, never as another language spells them, and quotes
// only the start of a value however long it is.
TEST(McpArguments, ARefusalNamesTypesAsJsonSchemaDoesAndQuotesOnlyTheStartOfAValue) {
    const std::string huge(11 << 20, 'x');
    const struct {
        const char* tool;
        Value arguments;
        std::string refusal;
    } cases[] = {
        {"get_skills", Map{{"slug", Value()}}, "argument 'slug' must be a string, not null"},
        {"get_skills", Map{{"slug", 7}}, "argument 'slug' must be a string, not integer"},
        {"get_skills", Map{{"slug", 7.5}}, "argument 'slug' must be a string, not number"},
        {"get_skills", Map{{"slug", true}}, "argument 'slug' must be a string, not boolean"},
        {"get_skills", Map{{"slug", List{}}}, "argument 'slug' must be a string, not array"},
        {"get_skills", Map{{"slug", Map{}}}, "argument 'slug' must be a string, not object"},
        {"get_changes", Map{{"limit", 5.5}}, "argument 'limit' must be an integer, not number"},
        {"get_changes", Map{{"limit", "5"}}, "argument 'limit' must be an integer, not string"},
        {"get_impact", Map{{"files", "a.go"}},
         "argument 'files' must be an array of strings, not string"},
        {"get_impact", Map{{"files", List{"a.go", 1}}},
         "argument 'files' must be an array of strings; item 1 is integer"},
        {"get_impact", Map{{"files", List{Value()}}},
         "argument 'files' must be an array of strings; item 0 is null"},
        {"get_rules", Map{{"phase", huge}},
         "argument 'phase' must be one of session_start, pre_commit, pre_push, not \"" +
             std::string(99, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> refused = fault(schema_of(c.tool), c.arguments.as_map());
        EXPECT_EQ(refused, std::optional<std::string>(c.refusal)) << c.tool;
    }
}

TEST(McpArguments, AWholeFloatReachesTheToolAsTheIntegerItIs) {
    const Map schema = json::parse(R"({"type": "object", "properties": {)"
                                   R"("limit": {"type": "integer", "minimum": 1},)"
                                   R"("ratio": {"type": "number"}}})")
                           .as_map();
    const Map given = json::parse(R"({"limit": 1e1, "ratio": 2.0})").as_map();
    EXPECT_EQ(fault(schema, given), std::nullopt);
    EXPECT_EQ(Value(as_declared(schema, given)), json::parse(R"({"limit": 10, "ratio": 2.0})"));
    EXPECT_EQ(fault(schema, json::parse(R"({"limit": 12345678901234567890})").as_map()),
              std::nullopt)
        << "no maximum: any integer";
}

}  // namespace
}  // namespace tavrin::mcp_arguments
