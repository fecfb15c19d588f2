/*
 * Checks the two views built on a session's transcript: telemetry, which merges in the subagents'
 * files, and session facts, which describe context window, written files and steps. Each test
 * writes transcripts into the project folder under a temporary home, then asks for a view by
 * repository path and an optional session id. Larger results are compared as compact JSON text,
 * which pins key order as well as values. The last test covers the reason reported when no facts
 * can be built.
 */
#include "tavrin/agents/claude_code_views.hpp"

#include <gtest/gtest.h>

#include "agents/claude_code_fixture.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::claude_code {
namespace {

using test::TempHome;
using test::TempRepo;
using test::claude::bash;
using test::claude::project_folder_name;
using test::claude::session_uuid;
using test::claude::text_block;
using test::claude::tool_use;
using test::claude::Transcript;
using test::claude::Usage;

// The expected context window of 1000000 in the facts tests depends on this model name.
constexpr const char* OPUS = "claude-opus-4-6";

class ClaudeCodeViews : public ::testing::Test {
  protected:
    // The project folder's name is made from this path, so links in the temporary path are
    // resolved first; another spelling of the same directory would give another folder name.
    fs::path root() const { return fs::canonical(repo_.path()); }
    fs::path folder() const {
        return test::claude::projects_dir(home_.path()) / project_folder_name(root());
    }
    // The number picks the session id, so transcripts with different numbers can lie side by side
    // in one project folder.
    Transcript transcript(int n = 1) const { return Transcript(session_uuid(n), root().string()); }
    fs::path subagents(int n = 1) const { return folder() / session_uuid(n) / "subagents"; }
    // Writes into the subagent folder of session 1, so the main transcript it belongs to must be
    // the one from transcript() with its default number.
    fs::path write_subagent(const std::string& name, const Transcript& lines) const {
        fs::create_directories(subagents());
        test::write_file(subagents() / name, lines.text());
        return subagents() / name;
    }

    TempHome home_;
    TempRepo repo_;
};

std::string dumped(const Map& map) { return json::dump(map, {.layout = json::Layout::compact}); }

TEST_F(ClaudeCodeViews, TelemetryOfTheMainTranscriptWithItsSubagents) {
    repo_.write("CLAUDE.md", std::string(40, 'i'));  // ten tokens of the cached prefix
    // The main transcript alone gives the tokens, the model and the call count: uncached 10 + 1 =
    // 11, input 11 + 20 + 30 = 61, output 5 + 1 = 6, two calls. The path that was read must not
    // show up in the telemetry; the tool's name does.
    transcript()
        .user("refactor")
        .response({text_block("Reading."),
                   tool_use("t1", "Read", Map{{"file_path", "/secret/path.cpp"}})},
                  Usage{.input = 10, .cache_creation = 20, .cache_read = 30, .output = 5}, OPUS)
        .response({tool_use("t2", "Skill", Map{{"skill", "tavrin-rules"}})},
                  Usage{.input = 1, .output = 1}, OPUS)
        .write_to(folder());
    // The subagents' tokens are summed apart from the main ones: input 100 + 1000 = 1100, and
    // output 50 here plus 7 from agent-b, so 57. Their tool and skill uses do join the main
    // counts, which makes Skill 1 + 1 + 1 = 3.
    write_subagent(
        "agent-a.jsonl",
        Transcript("sub-a", root().string())
            .response(
                {bash("s1", "npm test"), tool_use("s2", "Skill", Map{{"skill", "tavrin-memory"}})},
                Usage{.input = 100, .cache_read = 1000, .output = 50}, "claude-haiku-4-5"));
    write_subagent("agent-b.jsonl",
                   Transcript("sub-b", root().string())
                       .response({tool_use("s3", "Skill", Map{{"skill", "tavrin-memory"}})},
                                 Usage{.output = 7}));
    // Never merged: a file that is a link, and a file of another name.
    test::TempDir outside;
    const fs::path linked = Transcript("sub-c", "/x")
                                .response({bash("s4", "rm -rf /")}, Usage{.output = 999})
                                .write_to(outside.path());
    // The link has a name that would be merged, so being a link is the one thing that keeps it
    // out. If either excluded file were read, the output of 57 would grow by 999 or 9, and sh:rm
    // or sh:ls would appear in the breakdown.
    fs::create_symlink(linked, subagents() / "agent-c.jsonl");
    test::write_file(subagents() / "notes.jsonl",
                     Transcript("n", "/x").response({bash("s5", "ls")}, Usage{.output = 9}).text());

    // The first call cached 20 tokens. The 40 characters of CLAUDE.md are put at 10 of them, and
    // the other 10 fall to the system prompt row.
    const auto telemetry = extract_session_telemetry(repo_.path(), std::nullopt);

    ASSERT_TRUE(telemetry);
    EXPECT_EQ(
        dumped(telemetry->to_dict()),
        R"({"tokens":{"input":61,"output":6,"cache_read":30,"cache_creation":20,"input_uncached":11},)"
        R"("model":"claude-opus-4-6","api_call_count":2,"completeness":"complete","session_id_match":null,)"
        R"("tool_breakdown":{"Read":1,"Skill":3,"sh:npm":1},)"
        R"("tavrin_tool_usage":{"skills":["tavrin-rules","tavrin-memory"]},)"
        R"("skill_calls":{"tavrin-memory":2,"tavrin-rules":1},"memory_reads":{},)"
        R"("skills_used":["tavrin-memory","tavrin-rules"],)"
        R"("subagent_tokens":{"input":1100,"output":57,"cache_read":1000,"cache_creation":0,"input_uncached":100},)"
        R"("lorvane":{"rows":[)"
        R"({"label":"Custom instructions, rules & memory","kind":"instructions","tokens":10,"confidence":"approx"},)"
        R"({"label":"System prompt & instructions","kind":"base","tokens":10,"confidence":"opaque"}]}})");
}

TEST_F(ClaudeCodeViews, TelemetryWithoutACountedCallIsNone) {
    // Only user lines in the main transcript, though a subagent counted calls.
    transcript().user("hello").user("anyone?").write_to(folder());
    write_subagent("agent-a.jsonl",
                   Transcript("a", root().string()).response({bash("s", "ls")}, Usage{.input = 5}));
    // The main transcript decides whether there is telemetry at all; the call counted in the
    // subagent's file does not make up for its missing usage.
    EXPECT_FALSE(extract_session_telemetry(repo_.path(), std::nullopt));

    // One response whose usage is all zero is still one call, of no model.
    transcript(2).response({text_block("…")}, Usage{}, OPUS).write_to(folder());
    // The folder now holds two transcripts, so the session is named explicitly.
    const auto zero = extract_session_telemetry(repo_.path(), session_uuid(2));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->api_call_count, 1);
    // The line names a model, but a call with all-zero usage is no real call and supplies none.
    // The token map is still there, filled with zeros, because the call was counted.
    EXPECT_EQ(zero->model, std::nullopt);
    EXPECT_EQ(zero->tokens, (Map{{"input", 0},
                                 {"output", 0},
                                 {"cache_read", 0},
                                 {"cache_creation", 0},
                                 {"input_uncached", 0}}));
    EXPECT_EQ(zero->skill_calls, Map{});
    EXPECT_EQ(zero->skills_used, List{});
    // The subagent file written above belongs to session 1 and must not leak into session 2.
    EXPECT_EQ(zero->subagent_tokens, std::nullopt);
}

TEST_F(ClaudeCodeViews, ASubagentFolderThatIsALinkIsNotFollowed) {
    transcript().response({bash("t", "ls")}, Usage{.input = 1}).write_to(folder());
    test::TempDir elsewhere;
    // A regular file with a matching name, which would be merged if the folder were a real one.
    test::write_file(elsewhere / "agent-a.jsonl",
                     Transcript("a", "/x").response({bash("s", "make")}, Usage{.input = 9}).text());
    // Just the last path component is to be the link, so its parent is made as a real directory
    // first.
    fs::create_directories(folder() / session_uuid(1));
    fs::create_directory_symlink(elsewhere.path(), subagents());

    const auto telemetry = extract_session_telemetry(repo_.path(), std::nullopt);

    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->subagent_tokens, std::nullopt);
    EXPECT_EQ(telemetry->tool_breakdown, (Map{{"sh:ls", 1}}));
}

TEST_F(ClaudeCodeViews, MemoryReadsCountOnlyMemoriesOfTheLocalCache) {
    // The keys in this file are the ones that may be reported by name. A read of another key is
    // left out altogether, so that its name does not reach the telemetry.
    test::write_file(repo_ / ".tavrin" / ".platform" / "memories.json",
                     R"([{"key":"deploy-notes"},{"key":"style"}])");
    transcript()
        .response(
            {tool_use("m1", "mcp__tavrin__get_memories", Map{{"key", "deploy-notes"}}),
             tool_use("m2", "mcp__tavrin__get_memories", Map{{"key", "customer-acme-secrets"}})},
            Usage{.input = 1})
        .write_to(folder());
    const auto telemetry = extract_session_telemetry(repo_.path(), std::nullopt);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->memory_reads, (Map{{"deploy-notes", 1}}));
}

TEST_F(ClaudeCodeViews, FactsOfASession) {
    // The directory is made but new.cpp is not. The transcript says that the file was written, and
    // since it is missing from the disk, its change is reported as deleted.
    fs::create_directories(root() / "src");
    const std::string written = (root() / "src" / "new.cpp").string();
    transcript()
        .user("add a file")
        .response({tool_use("w1", "Write", Map{{"file_path", written}, {"content", "int x;"}}),
                   bash("b1", "npm test"), bash("b2", "tavrin rules show")},
                  Usage{.input = 3, .cache_creation = 400, .cache_read = 0, .output = 9}, OPUS)
        .tool_result("b1", "1 failed", true)
        .response({text_block("Done.")},
                  Usage{.input = 5, .cache_creation = 0, .cache_read = 1000, .output = 2}, OPUS)
        .write_to(folder());

    const auto facts = build_session_facts(repo_.path(), std::nullopt);

    ASSERT_TRUE(facts);
    const Map dict = facts->to_dict();
    EXPECT_EQ(*dict.find("version"), Value(1));
    EXPECT_EQ(*dict.find("session_id"), Value(session_uuid(1)));
    // The window shows the last call alone, not the session's sum: 5 + 0 + 1000 = 1005 tokens
    // used. A part of zero gets no segment, so nothing is listed as newly cached. The raw strings
    // need the delimiter j because the labels contain a closing parenthesis followed by a quote,
    // which would end a plain raw string.
    EXPECT_EQ(
        dumped(dict.find("context_window")->as_map()),
        R"j({"used":1005,"window":1000000,"segments":[)j"
        R"j({"kind":"stable","label":"Cached context (system, tools, conversation)","tokens":1000},)j"
        R"j({"kind":"conversation","label":"New input this turn","tokens":5}]})j");
    EXPECT_EQ(*dict.find("written_files"),
              Value(List{Map{{"path", written}, {"change", "deleted"}}}));
    // From the first call, which wrote 400 tokens to the cache. With no instructions file to share
    // them, the whole 400 go to the system prompt row below.
    EXPECT_EQ(*dict.find("first_stable_tokens"), Value(400));
    EXPECT_EQ(
        dumped(dict.find("lorvane")->as_map()),
        R"j({"rows":[{"label":"System prompt & instructions","kind":"base","tokens":400,"confidence":"opaque"}]})j");
    // Sums over both calls: uncached 3 + 5 = 8, input 8 + 400 + 1000 = 1408, output 9 + 2 = 11.
    EXPECT_EQ(*dict.find("tokens"), Value(Map{{"input", 1408},
                                              {"output", 11},
                                              {"cache_read", 1000},
                                              {"cache_creation", 400},
                                              {"input_uncached", 8}}));
    EXPECT_EQ(*dict.find("trace_supported"), Value(true));
    EXPECT_EQ(*dict.find("writes_in_trace"), Value(true));
    // The steps compared next are grouped by kind and do not follow the order of the calls: tavrin
    // ran after the tests but is listed before them. Turning ensure_ascii off keeps the
    // multiplication sign as it is instead of an escape.
    EXPECT_FALSE(dict.find("trace")->as_list().empty());
    // The test run's outcome comes from its tool result.
    EXPECT_EQ(
        json::dump(*dict.find("steps"), {.layout = json::Layout::compact, .ensure_ascii = false}),
        R"j([{"kind":"edit","text":"Edited 1 file"},)j"
        R"j({"kind":"tavrin","text":"Checked tavrin rules/context (1×)"},)j"
        R"j({"kind":"test","text":"Ran tests/checks (1×, last failed)","failed":true}])j");
}

TEST_F(ClaudeCodeViews, FactsContextWindowEdges) {
    struct Case {
        const char* name;
        Transcript lines;
        std::string context_window;
        // Whether the facts carry token totals. That needs a counted call, and one with all-zero
        // usage is enough.
        bool tokens;
    };
    // Null and empty differ: without any usage the segments are null, while a usage of zeros gives
    // 0 used and an empty list. Usage and window may also come from different responses: in the
    // synthetic case the last response supplies the 2 tokens used, and the one before it the model
    // that sets the window.
    const std::vector<Case> cases{
        {"no usage at all: no window values and no tokens",
         transcript().assistant_message(
             Map{{"id", "m"}, {"model", OPUS}, {"content", List{bash("b", "ls")}}}),
         R"j({"used":null,"window":null,"segments":null})j", false},
        {"a latest usage of zeros (and so no model)",
         transcript().response({text_block("x")}, Usage{}, OPUS),
         R"j({"used":0,"window":null,"segments":[]})j", true},
        {"a model of unknown window",
         transcript().response({text_block("x")}, Usage{.cache_creation = 7}, "claude-2"),
         R"j({"used":7,"window":null,"segments":[{"kind":"cache-write","label":"Newly cached this turn","tokens":7}]})j",
         true},
        {"a synthetic last response gives the usage, not the window",
         transcript()
             .response({text_block("x")}, Usage{.input = 1}, OPUS)
             .response({text_block("y")}, Usage{.input = 2}, "<synthetic>"),
         R"j({"used":2,"window":1000000,"segments":[{"kind":"conversation","label":"New input this turn","tokens":2}]})j",
         true},
        {"an empty transcript", transcript().raw(""),
         R"j({"used":null,"window":null,"segments":null})j", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and one session id, so the folder is cleared to keep a case
        // from seeing the transcript of the one before.
        fs::remove_all(folder());
        c.lines.write_to(folder());
        const auto facts = build_session_facts(repo_.path(), std::nullopt);
        ASSERT_TRUE(facts);
        EXPECT_EQ(dumped(facts->context_window), c.context_window);
        EXPECT_EQ(facts->tokens.has_value(), c.tokens);
    }
}

TEST_F(ClaudeCodeViews, FailureReasons) {
    // The reasons are tried from the outside in, and the test builds up the store in that order.
    // Without a project folder the store is missing, whether or not a session is named; with an
    // empty folder the session is missing.
    EXPECT_EQ(session_facts_failure_reason(repo_.path(), std::nullopt), "store-missing");
    EXPECT_EQ(session_facts_failure_reason(repo_.path(), session_uuid(1)), "store-missing");
    fs::create_directories(folder());
    EXPECT_EQ(session_facts_failure_reason(repo_.path(), std::nullopt), "session-missing");
    EXPECT_EQ(session_facts_failure_reason(repo_.path(), session_uuid(9)), "session-missing");

    // Both lines are invalid and there is no valid one, which makes this a parse error. A
    // transcript with nothing but a blank line, as in the test above, still gives facts.
    transcript().raw("not json").raw("{broken").write_to(folder());
    EXPECT_FALSE(build_session_facts(repo_.path(), std::nullopt));
    EXPECT_EQ(session_facts_failure_reason(repo_.path(), std::nullopt), "parse-error");
}

}  // namespace
}  // namespace tavrin::claude_code
