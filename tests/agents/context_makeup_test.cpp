/*
 * Pins how a session's cached prefix is split into token rows, and how the size of the tool
 * schemas behind one of those rows is measured and cached on disk. The Makeup cases plant
 * instruction files, skills and MCP configurations under a temporary HOME and repository, then
 * compare the rows of compute_context_makeup, where the base row takes what the measured rows
 * leave. The SchemaCache cases inject a counting lister, which tells a fresh measurement from an
 * answer read back from the cache. Python's json.dumps is the reference for the serialized text,
 * because the sizes are character counts of exactly that text.
 */
#include "tavrin/agents/context_makeup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "support/debug_log.hpp"
#include "support/guarded.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::context_makeup {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Key order is kept in the text, so comparing it with a raw literal pins the order as well as the
// values.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// The rows of a makeup as "kind:tokens[:count]" strings.
std::vector<std::string> rows_of(const std::optional<Map>& makeup) {
    std::vector<std::string> rows;
    // A missing makeup becomes an empty list, which no expectation here uses, so it shows as a
    // failed comparison and the empty optional is not dereferenced.
    if (!makeup) return rows;
    for (const Value& row : makeup->find("rows")->as_list()) {
        std::string text = row["kind"].as_string() + ":" + std::to_string(row["tokens"].as_int());
        if (const Value* count = row.get("count")) text += ":" + std::to_string(count->as_int());
        rows.push_back(text);
    }
    return rows;
}

// gtest builds a new fixture for each case, so files planted by one case are not there for the
// next.
class Makeup : public testing::Test {
  protected:
    test::TempHome home;
    test::TempDir repo;
    fs::path claude_dir() const { return home.path() / ".claude"; }
};

TEST_F(Makeup, OnlyClaudeCodeSessionsWithACachedPrefixGetOne) {
    // With this file there is something to measure, so the refusals below come from the agent name
    // or the prefix count.
    write_file(repo / "CLAUDE.md", "instructions");
    EXPECT_FALSE(compute_context_makeup(repo.path(), 1000, "codex-cli").has_value());
    EXPECT_FALSE(compute_context_makeup(repo.path(), std::nullopt, "claude-code").has_value());
    // Zero counts as no cached prefix, just like an absent count. A negative count still gets a
    // makeup, as BaseRowNeverGoesBelowZero shows.
    EXPECT_FALSE(compute_context_makeup(repo.path(), 0, "claude-code").has_value());
}

TEST_F(Makeup, NothingMeasurableLeavesTheWholePrefixToTheBaseRow) {
    const auto makeup = compute_context_makeup(repo.path(), 5000, "claude-code");
    ASSERT_TRUE(makeup.has_value());
    EXPECT_EQ(
        compact(*makeup),
        R"({"rows":[{"label":"System prompt & instructions","kind":"base","tokens":5000,"confidence":"opaque"}]})");
}

TEST_F(Makeup, InstructionFilesOfEveryAncestorAndTheUserCountOnce) {
    // Two levels below the repository root, so the walk up has to pass through a and the root to
    // find their files.
    const fs::path session = repo / "a" / "b";
    fs::create_directories(session);
    write_file(session / "CLAUDE.md", std::string(40, 'x'));
    // These are 16 bytes on disk; the \r\n pair is read as one newline, which leaves 4 + 1 + 4 + 1
    // + 4 + 1 = 15.
    write_file(repo / "a" / "CLAUDE.md", "line\r\nline\rline\n");  // 15 characters once read
    write_file(repo / "CLAUDE.md", std::string(9, 'y'));
    // Counted once, 5 characters give 1 token; counted twice, 10 / 4 would give 2. The last check
    // relies on that difference.
    write_file(claude_dir() / "CLAUDE.md", "caf\xc3\xa9!");  // 5 characters
    // Characters are summed before the division: 69 / 4 gives 17, while rounding each file
    // separately would give 10 + 3 + 2 + 1 = 16.
    EXPECT_EQ(rows_of(compute_context_makeup(session, 1000, "claude-code")),
              (std::vector<std::string>{"instructions:17", "base:983"}));  // (40 + 15 + 9 + 5) / 4

    // A session inside ~/.claude finds the user file on its walk and counts it once.
    EXPECT_EQ(rows_of(compute_context_makeup(claude_dir(), 100, "claude-code")),
              (std::vector<std::string>{"instructions:1", "base:99"}));
}

// Whether the row appears depends on the characters read, not on the tokens: 3 characters round
// down to 0 tokens and still give a row, while an empty file gives none.
TEST_F(Makeup, TinyInstructionsGiveAZeroRowAndEmptyOnesNone) {
    write_file(repo / "CLAUDE.md", "abc");
    EXPECT_EQ(rows_of(compute_context_makeup(repo.path(), 10, "claude-code")),
              (std::vector<std::string>{"instructions:0", "base:10"}));
    write_file(repo / "CLAUDE.md", "");
    EXPECT_EQ(rows_of(compute_context_makeup(repo.path(), 10, "claude-code")),
              (std::vector<std::string>{"base:10"}));
}

TEST_F(Makeup, SkillMenuCountsFrontMatterOfEnabledSkillsInBothTrees) {
    // The count runs from the opening marker through the closing one: 3 + 1 + 7 + 1 + 19 + 1 + 3.
    // As with instructions, the skills are summed first, so 105 / 4 gives 26 where rounding each
    // would give 24.
    const std::string front = "---\nname: x\ndescription: does x\n---";  // 35 characters
    const fs::path skills = claude_dir() / "skills";
    write_file(skills / "alpha" / "SKILL.md", front + "\nThe long body is not counted.\n");
    // The word without a leading dot does not disable a skill. The closing marker is accepted with
    // text behind it, but that text is left out: its 24 characters would raise the row to 129 / 4
    // = 32.
    write_file(skills / "disabled-word" / "SKILL.md", front + "tail on the closing line\nbody");
    write_file(skills / "beta.disabled" / "SKILL.md", front);
    // The .disabled part switches a skill off in the middle of the folder name too, not just at
    // its end.
    write_file(skills / "x.disabled.y" / "SKILL.md", front);
    // Front matter has to open on the first line; a later pair of markers does not count.
    write_file(skills / "no-front" / "SKILL.md", "# Title\n---\nname: y\n---\n");
    write_file(skills / "unclosed" / "SKILL.md", "---\nname: y\n");
    // Markers with nothing between them add neither to the characters nor to the count of 3.
    write_file(skills / "two-dashes" / "SKILL.md", "---\n---\nbody\n");
    // A skill is a folder holding SKILL.md, so a file lying directly in the tree is passed over.
    write_file(skills / "loose-file.md", front);
    write_file(home.path() / ".tavrin" / "user" / "skills" / "personal" / "SKILL.md", front);
    EXPECT_EQ(rows_of(compute_context_makeup(repo.path(), 1000, "claude-code")),
              (std::vector<std::string>{"skills:26:3", "base:974"}));  // 3 x 35 / 4
}

TEST_F(Makeup, OwnMcpServerAddsTheMeasuredSchemaRow) {
    // The expected row is built from the live measurement, not from literals, so editing the tool
    // table does not break this case.
    const auto size = detail::tavrin_tool_schema_rows();
    ASSERT_TRUE(size.has_value());
    ASSERT_GT(size->tool_count, 0);
    const std::string mcp_row =
        "mcp:" + std::to_string(estimate_tokens_from_chars(size->schema_chars)) + ":" +
        std::to_string(size->tool_count);
    // Must stay larger than the schema's token estimate; otherwise base_row would be negative here
    // while the computed base is clamped to 0.
    const std::int64_t prefix = 100000;
    const std::string base_row =
        "base:" + std::to_string(prefix - estimate_tokens_from_chars(size->schema_chars));

    struct Case {
        std::string project;  // .mcp.json, or "" for none
        std::string user;     // ~/.claude.json, or "" for none
        bool has_row;
    };
    // Pasted into the JSON below without escaping, which works as long as the temporary path holds
    // no quote or backslash.
    const std::string scoped_key = repo.path().string();
    // The server's name, its command or one of its arguments can identify it, and TAVRIN[mcp]
    // shows that case does not matter. When both files define ctx, the project's definition hides
    // the user's, so a project ctx running other gives no row. An unparseable .mcp.json does not
    // keep ~/.claude.json from being used, and servers under projects count for the matching
    // directory but not for /elsewhere.
    const std::vector<Case> cases = {
        {R"({"mcpServers":{"tavrin":{"command":"node","args":["server.js"]}}})", "", true},
        {R"({"mcpServers":{"context":{"command":"uvx","args":["--from","TAVRIN[mcp]","x"]}}})", "",
         true},
        {R"({"mcpServers":{"github":{"command":"gh-mcp"}}})", "", false},
        {R"({"mcpServers":{"ctx":"tavrin"}})",
         R"({"mcpServers":{"ctx":{"command":"tavrin","args":["mcp","serve"]}}})", true},
        {R"({"mcpServers":{"ctx":{"command":"other"}}})",
         R"({"mcpServers":{"ctx":{"command":"tavrin"}}})", false},
        {"not json", R"({"mcpServers":{"t":{"command":"tavrin"}}})", true},
        {"", R"({"projects":{")" + scoped_key + R"(":{"mcpServers":{"t":{"command":"tavrin"}}}}})",
         true},
        {"", R"({"projects":{"/elsewhere":{"mcpServers":{"t":{"command":"tavrin"}}}}})", false},
        {R"({"mcpServers":false})", R"({"mcpServers":[]})", false},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // Both files go first, or a case that names none would be answered by the files of the
        // case before it.
        fs::remove(repo / ".mcp.json", ignored);
        fs::remove(home.path() / ".claude.json", ignored);
        if (!c.project.empty()) write_file(repo / ".mcp.json", c.project);
        if (!c.user.empty()) write_file(home.path() / ".claude.json", c.user);
        const auto expected = c.has_row
                                  ? std::vector<std::string>{mcp_row, base_row}
                                  : std::vector<std::string>{"base:" + std::to_string(prefix)};
        EXPECT_EQ(rows_of(compute_context_makeup(repo.path(), prefix, "claude-code")), expected)
            << c.project << " | " << c.user;
    }
}

TEST_F(Makeup, ProjectScopedServersAreFoundThroughALinkedSessionDirectory) {
    const fs::path link = home.path() / "linked-repo";
    fs::create_directory_symlink(repo.path(), link);
    // The key is the repository's own path while the session is given as the link, so comparing
    // the two as plain text would find no match.
    write_file(home.path() / ".claude.json",
               R"({"projects":{")" + repo.path().string() +
                   R"(":{"mcpServers":{"t":{"command":"tavrin"}}}}})");
    const auto rows = rows_of(compute_context_makeup(link, 100000, "claude-code"));
    // Stops the test here when the row is absent, since the next line indexes the list.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 4), "mcp:");
}

TEST_F(Makeup, AFailingStepCostsOnlyItsRow) {
    write_file(repo / "CLAUDE.md", std::string(400, 'x'));
    // A non-empty list where an object of servers belongs makes the MCP step fail, while the
    // instruction row is still measured.
    write_file(repo / ".mcp.json", R"({"mcpServers":["tavrin"]})");
    std::optional<Map> makeup;
    const std::string err = test::debug_log_of(
        [&] { makeup = compute_context_makeup(repo.path(), 1000, "claude-code"); });
    // The failed step takes nothing from the prefix, so base is 1000 - 100 = 900.
    EXPECT_EQ(rows_of(makeup), (std::vector<std::string>{"instructions:100", "base:900"}));
    EXPECT_NE(err.find("lorvane: mcp rows failed"), std::string::npos) << err;
}

TEST_F(Makeup, BaseRowNeverGoesBelowZero) {
    write_file(repo / "CLAUDE.md", std::string(400, 'x'));
    // Here 100 - 100 is exactly 0, which is no overshoot and must not log one.
    const std::string exact = test::debug_log_of([&] {
        EXPECT_EQ(rows_of(compute_context_makeup(repo.path(), 100, "claude-code")),
                  (std::vector<std::string>{"instructions:100", "base:0"}));
    });
    EXPECT_EQ(exact.find("overshoot"), std::string::npos);
    // 60 - 100 would be -40. Base is clamped to 0 while the measured row keeps its 100 tokens, so
    // the rows then add up to more than the prefix.
    const std::string over = test::debug_log_of([&] {
        EXPECT_EQ(rows_of(compute_context_makeup(repo.path(), 60, "claude-code")),
                  (std::vector<std::string>{"instructions:100", "base:0"}));
    });
    EXPECT_NE(over.find("lorvane: measured rows (100 tokens) overshoot first_stable_tokens (60); "
                        "clamping base to 0"),
              std::string::npos)
        << over;
    // A transcript's count at the end of the range does not overflow the subtraction.
    EXPECT_EQ(rows_of(compute_context_makeup(repo.path(), std::numeric_limits<std::int64_t>::min(),
                                             "claude-code")),
              (std::vector<std::string>{"instructions:100", "base:0"}));
}

TEST(EstimateTokensFromChars, RoundsDown) {
    EXPECT_EQ(estimate_tokens_from_chars(0), 0);
    EXPECT_EQ(estimate_tokens_from_chars(3), 0);
    EXPECT_EQ(estimate_tokens_from_chars(4), 1);
    EXPECT_EQ(estimate_tokens_from_chars(4003), 1000);
}

// ---- Tool-schema size cache ----------------------------------------------------------------

std::vector<mcp_tools::McpTool> sample_tools() {
    // The dash, the accented letter and the emoji exercise the escaping; the second tool adds an
    // empty properties object.
    return {
        {"get_memories", "Reads memories \u2014 caf\u00e9 \U0001F600",
         Map{{"type", "object"},
             {"properties", Map{{"key", Map{{"type", "string"}}}}},
             {"required", List{"key"}}}},
        {"sync", "Syncs.", Map{{"type", "object"}, {"properties", Map{}}}},
    };
}

// What Python's json.dumps (default separators, ASCII escapes) makes of each tool's schema.
std::vector<std::string> python_dumps(const std::vector<mcp_tools::McpTool>& tools) {
    // Python keeps the key order it parsed, so building name, description, parameters in this
    // order fixes the order of the reference text.
    List objects;
    for (const auto& tool : tools)
        objects.push_back(Map{{"name", tool.name},
                              {"description", tool.description},
                              {"parameters", tool.parameters}});
    // json.dumps escapes newlines inside strings, so each object prints as exactly one line and
    // line i belongs to tool i.
    return test::output_lines(test::run_python(
        "import json,sys\nfor o in json.loads(sys.stdin.read()): print(json.dumps(o))",
        json::dump(Value(objects), {.ensure_ascii = false})));
}

TEST(SerializeToolSchema, MatchesPythonsJsonDumpsForEveryOwnTool) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    std::vector<mcp_tools::McpTool> tools = mcp_tools::tool_table();
    const auto samples = sample_tools();
    tools.insert(tools.end(), samples.begin(), samples.end());
    const auto expected = python_dumps(tools);
    // The loop indexes expected by tool, so a short answer from Python has to stop the test here.
    ASSERT_EQ(expected.size(), tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i)
        EXPECT_EQ(serialize_tool_schema(tools[i]), expected[i]);
    // The emoji outside the Basic Multilingual Plane is one surrogate pair: twelve characters.
    EXPECT_NE(serialize_tool_schema(samples[0]).find(R"(\ud83d\ude00)"), std::string::npos);
}

class SchemaCache : public testing::Test {
  protected:
    test::TempDir dir;
    // The cache folder does not exist at first, so the first measurement has to create it as well.
    fs::path cache() const { return dir / "cache" / "mcp-schema.json"; }
    int listings = 0;
    ToolLister lister(std::vector<mcp_tools::McpTool> tools) {
        // The tools are copied into the closure, so a temporary list may be passed. The captured
        // this ties the lister to the fixture's lifetime.
        return [this, tools] {
            ++listings;
            return tools;
        };
    }
};

TEST_F(SchemaCache, FirstMeasurementCreatesTheCacheInPythonsLayout) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const auto tools = sample_tools();
    const auto size = measure_tool_schemas(lister(tools), cache(), "1.2.3");
    std::int64_t chars = 0;
    // size() counts bytes, which equals characters here because json.dumps escapes everything
    // outside ASCII.
    for (const auto& line : python_dumps(tools)) chars += static_cast<std::int64_t>(line.size());
    EXPECT_EQ(size, (SchemaSize{2, chars}));
    EXPECT_EQ(read_file(cache()), R"({"version": "1.2.3", "tool_count": 2, "schema_chars": )" +
                                      std::to_string(chars) + "}");

    EXPECT_EQ(measure_tool_schemas(lister(tools), cache(), "1.2.3"), size);
    EXPECT_EQ(listings, 1);  // the second call was answered by the cache
}

TEST_F(SchemaCache, AnotherVersionOrAnUnusableFileIsMeasuredAgainAndRewritten) {
    // Another version, a list, an empty file, a matching version beside an invalid UTF-8 byte, a
    // missing count and a count that is no number: each must lead to a new measurement.
    const std::vector<std::string> stale = {
        R"({"version": "0.9.0", "tool_count": 1, "schema_chars": 1})",
        R"([1, 2])",
        "",
        "{\"version\": \"1.2.3\", \"tool_count\": 1, \"schema_chars\": 1, \"x\": \"\xff\"}",
        R"({"version": "1.2.3", "tool_count": 1})",
        R"({"version": "1.2.3", "tool_count": "many", "schema_chars": 1})",
    };
    for (const auto& content : stale) {
        write_file(cache(), content);
        listings = 0;
        // An empty tool list measures as {0, 0}, a valid size and not a failure. The stored counts
        // here are 1, so using them would show.
        EXPECT_EQ(measure_tool_schemas(lister({}), cache(), "1.2.3"), (SchemaSize{0, 0}))
            << content;
        EXPECT_EQ(listings, 1) << content;
        EXPECT_EQ(read_file(cache()),
                  R"({"version": "1.2.3", "tool_count": 0, "schema_chars": 0})");
    }
}

TEST_F(SchemaCache, StoredCountsAreTrustedInAnyLayout) {
    // Key order and whitespace do not matter, a numeric string is accepted with its blanks, and
    // 7.9 is cut to 7. The lister holds two tools, so a 7 can come from nowhere but the file.
    write_file(
        cache(),
        "{\n  \"schema_chars\": \" 1200 \",\n  \"tool_count\": 7.9,\n  \"version\": \"1.2.3\"\n}");
    EXPECT_EQ(measure_tool_schemas(lister(sample_tools()), cache(), "1.2.3"),
              (SchemaSize{7, 1200}));
    EXPECT_EQ(listings, 0);
}

// The exception becomes an empty result and a debug line. As no file is written, the failure is
// not remembered and a later call has to list again.
TEST_F(SchemaCache, AFailedListingGivesNoneAndWritesNothing) {
    const std::string err = test::debug_log_of([&] {
        EXPECT_EQ(
            measure_tool_schemas(
                []() -> std::vector<mcp_tools::McpTool> { throw std::runtime_error("no server"); },
                cache(), "1.2.3"),
            std::nullopt);
    });
    EXPECT_NE(err.find("tavrin MCP tool schema introspection failed"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(cache()));
}

// The cache is replaced whole through a temporary file, never written through what sits at its
// path, and what is no regular file there is not waited on or read.
TEST_F(SchemaCache, WhatSitsAtTheCachePathIsReplacedNotReadOrWrittenThrough) {
    for (const test::HostileEntry& entry : test::hostile_entries()) {
        // remove_all, because the previous entry may have been a directory.
        fs::remove_all(dir / "cache");
        fs::create_directories(dir / "cache");
        entry.make(cache());
        const std::string outcome = test::run_guarded([&] {
            return measure_tool_schemas(lister({}), cache(), "1.2.3") == SchemaSize{0, 0};
        });
        EXPECT_EQ(outcome, "passed") << entry.kind;
        // The measurement itself must still succeed for a directory, which the check above covers;
        // just the replacement checks are skipped.
        if (entry.kind == "a directory") continue;  // a rename cannot replace it
        // is_symlink looks at the path itself without following it. Writing through a link would
        // have left the link in place.
        EXPECT_FALSE(fs::is_symlink(cache())) << entry.kind;
        EXPECT_EQ(read_file(cache()), R"({"version": "1.2.3", "tool_count": 0, "schema_chars": 0})")
            << entry.kind;
    }
}

TEST_F(SchemaCache, AnUnwritableCacheStillAnswersEveryCall) {
    // A regular file takes the place of the parent folder, so the cache can be neither created nor
    // read.
    write_file(dir / "cache", "a file where the directory should be");
    EXPECT_EQ(measure_tool_schemas(lister({}), cache(), "1.2.3"), (SchemaSize{0, 0}));
    EXPECT_EQ(measure_tool_schemas(lister({}), cache(), "1.2.3"), (SchemaSize{0, 0}));
    // With nothing stored, the second call had to list again. Passing no path at all gives the
    // same answer.
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(measure_tool_schemas(lister({}), std::nullopt, "1.2.3"), (SchemaSize{0, 0}));
}

TEST(OwnToolSchemaRows, AreCachedUnderTheConfigurationDirectory) {
    // Puts the configuration directory under a temporary HOME, so the user's own cache is neither
    // read nor replaced.
    test::TempHome home;
    const auto size = detail::tavrin_tool_schema_rows();
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->tool_count, static_cast<std::int64_t>(mcp_tools::tool_table().size()));
    const auto cached =
        json::parse(read_file(home.path() / ".tavrin" / "cache" / "mcp-schema.json"));
    // Storing the build's version is what causes a new measurement once the program's version
    // changes.
    EXPECT_EQ(cached["version"], Value(TAVRIN_VERSION));
    EXPECT_EQ(cached["schema_chars"], Value(size->schema_chars));
}

}  // namespace
}  // namespace tavrin::context_makeup
