/*
 * Checks how a Claude Code session file, one JSON object per line, is reduced to token totals,
 * shell commands, written files, tool counts and a model name. The tests build lines with a
 * fixture or by hand, put them in a temporary directory, run walk_session on the file and compare
 * fields of the resulting walk. Damaged input, repeated lines, saturated sums and the size cap get
 * cases of their own. The last two tests cover session_cwd, which reads just the head of a file,
 * and commit_call_time, which judges a single line without any file.
 */
#include "tavrin/agents/claude_code_transcript.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "agents/claude_code_fixture.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::claude_code {
namespace {

using test::TempDir;
using test::claude::bash;
using test::claude::text_block;
using test::claude::tool_use;
using test::claude::Transcript;
using test::claude::Usage;

const std::string SESSION = test::claude::session_uuid(1);

// Writes the content to a file, since walk_session takes a path. The name is the same at each
// call, so a second call with the same directory replaces the first content. It throws instead of
// using ASSERT_TRUE because GoogleTest's fatal assertions need a function that returns void; the
// exception then fails the running test.
ClaudeSessionWalk walk_text(const TempDir& dir, const std::string& content) {
    const fs::path path = dir / "walk.jsonl";
    test::write_file(path, content);
    auto walk = walk_session(path);
    if (!walk) throw std::runtime_error("the walk gave none");
    return std::move(*walk);
}

ClaudeSessionWalk walk_transcript(const TempDir& dir, const Transcript& transcript) {
    return walk_text(dir, transcript.text());
}

// Turns the totals into a Map so that one EXPECT_EQ compares all five counts and prints them by
// name on a mismatch. The casts give each value the same integer type, as std::int64_t may be long
// on one platform and long long on another.
Map totals_map(const UsageTotals& totals) {
    return Map{{"input_uncached", static_cast<long long>(totals.input_uncached)},
               {"cache_creation", static_cast<long long>(totals.cache_creation)},
               {"cache_read", static_cast<long long>(totals.cache_read)},
               {"output", static_cast<long long>(totals.output)},
               {"api_calls", static_cast<long long>(totals.api_calls)}};
}

// What a walk that counted every assistant line would have summed.
Map every_line_sums(const Transcript& transcript) {
    // This is the naive count that the walk must not produce. It adds one call for each assistant
    // line with a usage, without looking at message or request ids, so a response of three content
    // blocks is summed three times.
    UsageTotals sums;
    for (const std::string& line : transcript.lines()) {
        const Value entry = json::parse(line);
        const Value* usage = entry["message"].get("usage");
        // User lines and tool results carry no usage to add, so they are passed over before the
        // pointer is dereferenced below.
        if (entry["type"].string_or("") != "assistant" || usage == nullptr) continue;
        sums += UsageTotals{adapter::safe_int((*usage)["input_tokens"]),
                            adapter::safe_int((*usage)["cache_creation_input_tokens"]),
                            adapter::safe_int((*usage)["cache_read_input_tokens"]),
                            adapter::safe_int((*usage)["output_tokens"]), 1};
    }
    return totals_map(sums);
}

TEST(ClaudeCodeWalk, CountsEachApiResponseOnceThoughClaudeCodeWritesALinePerContentBlock) {
    TempDir dir;
    Transcript transcript(SESSION, "/repo");
    // The first response has three content blocks and so takes three lines, each repeating the
    // same usage. The second has one block and one line.
    transcript.user("fix the build")
        .response({text_block("Looking."), bash("toolu_1", "make"), bash("toolu_2", "git status")},
                  Usage{.input = 10, .cache_creation = 100, .cache_read = 1000, .output = 50})
        .tool_result("toolu_1", "ok", false)
        .tool_result("toolu_2", "clean", false)
        .response({text_block("Done.")},
                  Usage{.input = 5, .cache_creation = 0, .cache_read = 1100, .output = 7});

    const auto walk = walk_transcript(dir, transcript);

    // Three lines of the first response plus one of the second: input 3 * 10 + 5 = 35, cache reads
    // 3 * 1000 + 1100 = 4100, output 3 * 50 + 7 = 157, and 4 calls. Checking this first proves
    // that the fixture really repeats the usage; otherwise the test would pass without testing
    // anything.
    const Map inflated{{"input_uncached", 35},
                       {"cache_creation", 300},
                       {"cache_read", 4100},
                       {"output", 157},
                       {"api_calls", 4}};
    // Each response taken once: input 10 + 5 = 15, cache reads 1000 + 1100 = 2100, output 50 + 7 =
    // 57, and 2 calls.
    const Map counted_once{{"input_uncached", 15},
                           {"cache_creation", 100},
                           {"cache_read", 2100},
                           {"output", 57},
                           {"api_calls", 2}};
    EXPECT_EQ(every_line_sums(transcript), inflated);
    EXPECT_EQ(totals_map(walk.totals), counted_once);
    // In the token map, input is the whole prompt, cached parts included: 15 + 100 + 2100 = 2215.
    // The uncached part stays available under its own key.
    EXPECT_EQ(walk.totals.token_map(), (Map{{"input", 2215},
                                            {"output", 57},
                                            {"cache_read", 2100},
                                            {"cache_creation", 100},
                                            {"input_uncached", 15}}));
}

TEST(ClaudeCodeWalk, TheLastLineOfAResponseGivesItsUsage) {
    // While a response streams, its earlier lines carry a partial output count.
    TempDir dir;
    // The message id is the same on each line built here, so the request id alone decides whether
    // two lines belong to one response. The compact layout keeps an entry on a single line, as the
    // format needs.
    const auto line = [](const std::string& request, std::int64_t output) {
        return json::dump(
            Map{{"type", "assistant"},
                {"requestId", request},
                {"message",
                 Map{{"id", "msg_1"},
                     {"model", "claude-opus-4-1"},
                     {"usage", Map{{"input_tokens", 3},
                                   {"output_tokens", static_cast<long long>(output)}}}}}},
            {.layout = json::Layout::compact});
    };
    // Output counts 1, 2 and 90 belong to req_1, of which the last one stands; req_2 adds 4. That
    // gives 94 output tokens, and 3 + 3 = 6 input tokens for two calls.
    const auto walk = walk_text(dir, line("req_1", 1) + "\n" + line("req_1", 2) + "\n" +
                                         line("req_1", 90) + "\n" + line("req_2", 4) + "\n");

    // A line with the same message id under another request id is another call.
    EXPECT_EQ(totals_map(walk.totals), (Map{{"input_uncached", 6},
                                            {"cache_creation", 0},
                                            {"cache_read", 0},
                                            {"output", 94},
                                            {"api_calls", 2}}));
    // The latest usage is the object as it stood in the line, with no zero entries filled in for
    // the absent cache counts.
    EXPECT_EQ(walk.latest_usage, (Map{{"input_tokens", 3}, {"output_tokens", 4}}));

    // A line of the first response after another response still replaces the first's usage,
    // and a repeated member counts with its last value, as in the decoded line.
    const std::string late = R"({"type":"assistant","requestId":"req_1","message":{"id":"msg_1",)"
                             R"("usage":{"output_tokens":1,"output_tokens":7}}})";
    // The late line has no input count and replaces the usage of req_1 as a whole, so input falls
    // to the 3 of req_2 and output becomes 7 + 4 = 11. Merging field by field would leave input at
    // 6. The line also lacks a final newline and still counts.
    const auto later = walk_text(dir, line("req_1", 1) + "\n" + line("req_2", 4) + "\n" + late);
    EXPECT_EQ(totals_map(later.totals), (Map{{"input_uncached", 3},
                                             {"cache_creation", 0},
                                             {"cache_read", 0},
                                             {"output", 11},
                                             {"api_calls", 2}}));
    // Latest means last in the file, not the response that started last: the late line belongs to
    // the first response, yet its usage is the one kept here.
    EXPECT_EQ(later.latest_usage, (Map{{"output_tokens", 7}}));
}

TEST(ClaudeCodeWalk, TokenSumsStopAtTheEndsOfTheirRangeInsteadOfOverflowing) {
    TempDir dir;
    constexpr long long MOST = std::numeric_limits<long long>::max();
    const Usage huge{.input = MOST, .cache_creation = MOST, .cache_read = MOST, .output = MOST};
    Transcript transcript(SESSION, "/repo");
    // Two calls with the largest value in each field would overflow a signed sum at the second
    // addition, which is undefined behaviour in C++.
    transcript.response({text_block("a")}, huge).response({text_block("b")}, huge);
    // A later line of the first response replaces its usage after the sum has saturated.
    const std::string replaced =
        json::dump(Map{{"type", "assistant"},
                       {"requestId", "req_011C2"},
                       {"message", Map{{"id", "msg_011"}, {"usage", Map{{"output_tokens", 5}}}}}},
                   {.layout = json::Layout::compact});
    // Replacing a usage by subtracting the old value from a saturated sum would give wrong
    // numbers: input would drop to MOST - MOST = 0, although the second response alone still
    // accounts for MOST. The expected totals hold only if the sum is right after the replacement.
    const auto walk = walk_text(dir, transcript.text() + replaced + "\n");
    EXPECT_EQ(totals_map(walk.totals), (Map{{"input_uncached", MOST},
                                            {"cache_creation", MOST},
                                            {"cache_read", MOST},
                                            {"output", MOST},
                                            {"api_calls", 2}}));
    // The input entry adds three counts that are each at the maximum already, so this addition has
    // to saturate as well.
    EXPECT_EQ(walk.totals.token_map()["input"], Value(MOST));
    // The lower end is tested on UsageTotals directly: the minimum plus -1 must stay at the
    // minimum instead of wrapping round to a large positive number.
    UsageTotals least{.input_uncached = std::numeric_limits<std::int64_t>::min()};
    least += UsageTotals{.input_uncached = -1};
    EXPECT_EQ(least.input_uncached, std::numeric_limits<std::int64_t>::min());
}

TEST(ClaudeCodeWalk, DamagedLinesAreCountedAndSkipped) {
    TempDir dir;
    Transcript transcript(SESSION, "/repo");
    // The empty line and the line of spaces and a tab fall into neither count. The array is good
    // JSON but no object, so it is invalid, while the empty object is valid though it says
    // nothing. The bad bytes sit in an ordinary literal between two raw ones, because a raw
    // literal would not turn \xff into a byte.
    transcript.summary("Build fix")
        .raw("")
        .raw("   \t ")
        .raw("this is not json")
        .raw("[1, 2]")
        .raw("{}")
        // Undecodable bytes in a command, as a tool may have echoed them.
        .raw(R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":1},"content":[)"
             R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls )"
             "\xff\xfe"
             R"( dir"}}]}})");
    // The last line is cut off, as while Claude Code is still writing it.
    const std::string full =
        transcript.text() + R"({"type":"assistant","message":{"id":"msg_9","usa)";

    const auto walk = walk_text(dir, full);

    EXPECT_EQ(walk.valid_entries, 3);    // summary, {}, the response
    EXPECT_EQ(walk.invalid_entries, 3);  // not JSON, an array, the cut line
    EXPECT_EQ(walk.totals.api_calls, 1);
    ASSERT_EQ(walk.commands_by_id.size(), 1u);
    // Each of the two undecodable bytes becomes one U+FFFD, which is EF BF BD in UTF-8. The rest
    // of the command survives, and the line counts as valid.
    EXPECT_EQ(walk.commands_by_id[0].command, "ls \xEF\xBF\xBD\xEF\xBF\xBD dir");
}

TEST(ClaudeCodeWalk, EveryLineEndCountsAndALoneSurrogateEscapeStillDecodes) {
    TempDir dir;
    Transcript transcript(SESSION, "/repo");
    transcript.response({bash("toolu_1", "make")}, Usage{.input = 1})
        .response({bash("toolu_2", "make test")}, Usage{.input = 1})
        .response({bash("toolu_3", "make lint")}, Usage{.input = 1});
    // Each response has a single content block, so the three entries of this list are the three
    // responses, and the test can join them with line ends of its choice.
    const auto& lines = transcript.lines();
    // Claude Code cut a tool's output inside a surrogate pair.
    const std::string result =
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"\ud83d","is_error":true}]}})";

    const auto walk =
        walk_text(dir, lines[0] + "\r\n" + lines[1] + "\r" + lines[2] + "\n" + result);

    // The entries end with CRLF, a lone CR, LF and the end of the file. If the CR were not taken
    // as a line end, the second and third entries would run together into one invalid line.
    EXPECT_EQ(walk.valid_entries, 4);
    EXPECT_EQ(walk.invalid_entries, 0);
    // The outcome can only come from the line with the lone surrogate, so this shows that the line
    // was decoded and matched to toolu_1, not merely counted.
    EXPECT_EQ(walk.commands_by_id[0].failed, true);
}

TEST(ClaudeCodeWalk, ModelAndFirstStableTokensComeFromRealCalls) {
    // One transcript and what the walk should make of it. A real call is one whose usage is not
    // all zero; the cases show that such a call sets the first stable tokens, and that a synthetic
    // one among them still leaves the model alone.
    struct Case {
        const char* name;
        std::vector<Map> usages_and_models;  // {"model", "usage"} per response, in order
        std::optional<std::string> latest_model;
        // Taken from the cache creation count of the first real call. It stays empty if that call
        // has no usable count, even when a later call has one.
        std::optional<std::int64_t> first_stable;
    };
    const Map zero{{"input_tokens", 0}, {"output_tokens", 0}};
    const Map no_creation{{"input_tokens", 3}, {"output_tokens", 1}};
    // In the second case the synthetic response comes last, yet the model stays that of the first,
    // and 900 is kept from the first call. In the fourth, m2 becomes the latest model, but its 500
    // is ignored because m1 was the first real call and had no creation count.
    const std::vector<Case> cases{
        {"all-zero usage is counted but is no real call",
         {Map{{"model", "claude-opus-4-1"}, {"usage", zero}}},
         std::nullopt,
         std::nullopt},
        {"a synthetic response gives tokens but never the model",
         {Map{{"model", "claude-opus-4-1"},
              {"usage", Map{{"input_tokens", 1}, {"cache_creation_input_tokens", 900}}}},
          Map{{"model", "<synthetic>"}, {"usage", Map{{"output_tokens", 4}}}}},
         "claude-opus-4-1",
         900},
        {"a synthetic first real call supplies the first stable tokens",
         {Map{{"model", "<synthetic>"}, {"usage", Map{{"cache_creation_input_tokens", 77}}}}},
         std::nullopt,
         77},
        {"a first real call without a creation count leaves it none for good",
         {Map{{"model", "m1"}, {"usage", no_creation}},
          Map{{"model", "m2"}, {"usage", Map{{"cache_creation_input_tokens", 500}}}}},
         "m2",
         std::nullopt},
        {"a fractional count is cut toward zero",
         {Map{{"model", "m1"}, {"usage", Map{{"cache_creation_input_tokens", 1234.9}}}}},
         "m1",
         1234},
        {"a boolean count is no number",
         {Map{{"model", "m1"},
              {"usage", Map{{"input_tokens", 2}, {"cache_creation_input_tokens", true}}}}},
         "m1",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string content;
        int n = 0;
        for (const Map& response : c.usages_and_models) {
            // A new message id for each response keeps them apart; with a shared id and no request
            // id, they could be taken for lines of one response, and the call count below would be
            // too low.
            Map message{{"id", "msg_" + std::to_string(++n)},
                        {"model", response.find("model") ? *response.find("model") : Value()},
                        {"usage", *response.find("usage")}};
            content += json::dump(Map{{"type", "assistant"}, {"message", std::move(message)}},
                                  {.layout = json::Layout::compact}) +
                       "\n";
        }
        const auto walk = walk_text(dir, content);
        // The number of calls includes responses with all-zero usage and synthetic ones, unlike
        // the model and the first stable tokens.
        EXPECT_EQ(walk.totals.api_calls, static_cast<std::int64_t>(c.usages_and_models.size()));
        EXPECT_EQ(walk.latest_model, c.latest_model);
        EXPECT_EQ(walk.first_stable_tokens, c.first_stable);
    }
}

TEST(ClaudeCodeWalk, UsageThatIsNoObjectSkipsTheCountButNotTheToolUse) {
    TempDir dir;
    Transcript transcript(SESSION, "/repo");
    // The usage is a list where an object is expected. Usage and content are judged separately, so
    // the bad usage costs the call count but not the command in the same message.
    transcript.assistant_message(
        Map{{"id", "msg_1"}, {"usage", List{1, 2}}, {"content", List{bash("toolu_1", "make")}}});

    const auto walk = walk_transcript(dir, transcript);

    EXPECT_EQ(walk.totals.api_calls, 0);
    EXPECT_FALSE(walk.latest_usage);
    EXPECT_EQ(walk.histogram.result().first, (Map{{"sh:make", 1}}));
    EXPECT_EQ(walk.commands_by_id.size(), 1u);
}

TEST(ClaudeCodeWalk, WrittenFilesKeepTheirFirstWriteUpToTheCap) {
    TempDir dir;
    // The file exists before the walk, yet its entry is expected to say added: the change follows
    // the tool that wrote first, Write here, not the state of the disk.
    test::write_file(dir / "exists.txt", "x");
    const std::string existing = (dir / "exists.txt").string();
    Transcript transcript(SESSION, dir.path().string());
    // Of these five uses, two give an entry. The Edit of the same path neither changes the first
    // entry nor takes a second slot, the empty path is dropped, and Read writes nothing.
    // NotebookEdit names its file under notebook_path instead of file_path.
    transcript.response(
        {tool_use("t1", "Write", Map{{"file_path", existing}, {"content", "new"}}),
         tool_use("t2", "Edit",
                  Map{{"file_path", existing}, {"old_string", "a"}, {"new_string", "b"}}),
         tool_use("t3", "NotebookEdit",
                  Map{{"notebook_path", "/repo/analysis.ipynb"}, {"new_source", "1"}}),
         tool_use("t4", "Edit", Map{{"file_path", ""}}),
         tool_use("t5", "Read", Map{{"file_path", "/repo/read.txt"}})},
        Usage{.input = 1});
    // More distinct paths than the cap allows, so that the list has to be cut.
    std::vector<Value> many;
    for (int i = 0; i < 205; ++i)
        many.push_back(tool_use("e" + std::to_string(i), "Edit",
                                Map{{"file_path", "/repo/f" + std::to_string(i)}}));
    transcript.response(many, Usage{.input = 1});

    const auto walk = walk_transcript(dir, transcript);

    ASSERT_EQ(walk.written.size(), session_facts::MAX_WRITTEN_FILES);
    EXPECT_EQ(walk.written[0], Value(Map{{"path", existing}, {"change", "added"}}));
    EXPECT_EQ(walk.written[1],
              Value(Map{{"path", "/repo/analysis.ipynb"}, {"change", "modified"}}));
    EXPECT_EQ(walk.written[2], Value(Map{{"path", "/repo/f0"}, {"change", "modified"}}));
    // Two entries come from the first response, so f0 has index 2 and f197 has index 199, the last
    // of 200 slots. The paths f198 to f204 are dropped: the cap keeps the earliest files, not the
    // latest.
    EXPECT_EQ(walk.written.back(), Value(Map{{"path", "/repo/f197"}, {"change", "modified"}}));
}

TEST(ClaudeCodeWalk, ShellCommandsExceptTheToolsOwnAreRecordedWithTheirOutcome) {
    TempDir dir;
    Transcript transcript(SESSION, "/repo");
    // Left out are c2, a tavrin command with arguments, the blank c5, the numeric command of c6
    // and the use whose id is a number. The bare tavrin of c3 is kept, and so is tavrinctl, which
    // merely starts with the same letters.
    transcript
        .response({bash("c1", "  git commit -m 'x'  "), bash("c2", "tavrin rules show"),
                   bash("c3", "tavrin"), bash("c4", "tavrinctl up"), bash("c5", "   "),
                   tool_use("c6", "Bash", Map{{"command", 42}}),
                   Value(Map{{"type", "tool_use"},
                             {"id", 7},
                             {"name", "Bash"},
                             {"input", Map{{"command", "ls"}}}}),
                   bash("c8", "npm test")},
                  Usage{.input = 1})
        .tool_result("c1", "done", false)
        .tool_result("c3", "usage", "true")  // a string is no outcome
        .tool_result("c8", "1 failing", true)
        .tool_result("unknown", "x", true);

    const auto walk = walk_transcript(dir, transcript);

    std::vector<std::tuple<std::string, std::string, Value>> recorded;
    for (const ShellCommand& command : walk.commands_by_id) {
        // The record is held in a local variable because find returns pointers into it, which are
        // read in the next statement.
        const Map record = command.record();
        recorded.emplace_back(command.id, record.find("command")->as_string(),
                              *record.find("failed"));
    }
    // The order is that of the calls, and c1 has lost its surrounding spaces. A null outcome means
    // not known: c4 got no result at all, and c3 got one whose is_error is a string. The result
    // for an unknown id adds no entry.
    const std::vector<std::tuple<std::string, std::string, Value>> expected{
        {"c1", "git commit -m 'x'", false},
        {"c3", "tavrin", nullptr},
        {"c4", "tavrinctl up", nullptr},
        {"c8", "npm test", true}};
    EXPECT_EQ(recorded, expected);
}

TEST(ClaudeCodeWalk, ToolUseFeedsHistogramAndTrace) {
    TempDir dir;
    Transcript transcript(SESSION, "/repo");
    transcript.response(
        {tool_use("t1", "Read", Map{{"file_path", "/repo/src/main.cpp"}}), bash("t2", "git status"),
         tool_use("t3", "Skill", Map{{"skill", "tavrin-rules"}}),
         tool_use("t4", "mcp__tavrin__get_memories", Map{{"key", "deploy-notes"}})},
        Usage{.input = 1});
    const fs::path path = dir / "s.jsonl";
    test::write_file(path, transcript.text());

    // Called directly, not through walk_text, to pass the set of memory keys that may be counted
    // by name.
    const auto walk = walk_session(path, std::set<std::string>{"deploy-notes"});

    ASSERT_TRUE(walk);
    const auto [breakdown, own_usage] = walk->histogram.result();
    // Bash uses are counted by the program they run, hence sh:git, and the tavrin MCP tool gets a
    // prefix of its own. Other tools keep their plain names.
    EXPECT_EQ(breakdown,
              (Map{{"Read", 1}, {"sh:git", 1}, {"Skill", 1}, {"tavrin:mcp:get_memories", 1}}));
    EXPECT_EQ(own_usage, (Map{{"skills", List{"tavrin-rules"}}}));
    EXPECT_EQ(walk->histogram.memory_reads(), (Map{{"deploy-notes", 1}}));
    EXPECT_FALSE(walk->trace_agg.finalize().empty());
}

TEST(ClaudeCodeWalk, SizeGateAndUnreadableFiles) {
    TempDir dir;
    const fs::path at_cap = dir / "at-cap.jsonl";
    const fs::path over_cap = dir / "over-cap.jsonl";
    // Fifty lines of a MiB each, none of them JSON; sparse, so that no disk is written.
    test::write_file(at_cap, "");
    // Growing the file fills it with zero bytes. These are not blank space, so each line made of
    // them counts as invalid instead of being skipped.
    fs::resize_file(at_cap, MAX_SESSION_BYTES);
    {
        // Opening for both input and output keeps the existing content; output alone would
        // truncate the file to nothing. The inner block closes the stream, and so flushes the
        // newlines, before the file is walked.
        std::fstream file(at_cap, std::ios::in | std::ios::out | std::ios::binary);
        // Each newline goes on the last byte of its MiB, at end - 1, so the file keeps its exact
        // size and its last line is complete.
        for (std::uintmax_t end = 1024 * 1024; end <= MAX_SESSION_BYTES; end += 1024 * 1024) {
            file.seekp(static_cast<std::streamoff>(end - 1));
            file.put('\n');
        }
    }
    test::write_file(over_cap, "");
    fs::resize_file(over_cap, MAX_SESSION_BYTES + 1);

    const auto walked = walk_session(at_cap);
    ASSERT_TRUE(walked);
    // A file of exactly the cap is still read to its end: 50 newlines give 50 invalid lines. One
    // byte more, and the walk gives none.
    EXPECT_EQ(walked->invalid_entries, 50);
    EXPECT_FALSE(walk_session(over_cap));
    EXPECT_FALSE(walk_session(dir / "missing.jsonl"));
    EXPECT_FALSE(walk_session(dir.path()));  // a directory cannot be sized as a file
}

TEST(ClaudeCodeWalk, EmptyTranscriptGivesAnEmptyWalk) {
    TempDir dir;
    const auto walk = walk_text(dir, "\n\n");
    // None of the three counts can be negative here, so a sum of zero means that each is zero. A
    // file of blank lines still gives a walk, just an empty one.
    EXPECT_EQ(walk.valid_entries + walk.invalid_entries + walk.totals.api_calls, 0);
    EXPECT_FALSE(walk.latest_model || walk.latest_usage || walk.first_stable_tokens);
}

TEST(ClaudeCodeTranscript, RecordedWorkingDirectoryIsTheFirstWithinFiftyLines) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> cwd;
    };
    const std::string filler = "{\"type\":\"summary\",\"summary\":\"s\"}\n";
    std::string forty_nine;
    // Lines that are no JSON use up the limit of fifty just as valid ones do, so the two kinds
    // alternate here.
    for (int i = 0; i < 49; ++i) forty_nine += i % 2 == 0 ? filler : "not json\n";
    // The first case shows that an empty cwd is passed over and that the path comes back as
    // written, with its dot-dot part. In the fifty-one case the extra newline makes line fifty
    // blank, which proves that blank lines count towards the limit too.
    const std::vector<Case> cases{
        {"first usable cwd wins, whatever the record type",
         filler + R"({"type":"x","cwd":""})"
                  "\n"
                  R"({"type":"user","cwd":"/work/repo/../repo"})"
                  "\n"
                  R"({"cwd":"/b"})"
                  "\n",
         "/work/repo/../repo"},
        {"cwd on line fifty is read",
         forty_nine + R"({"cwd":"/fifty"})"
                      "\n",
         "/fifty"},
        {"cwd on line fifty-one is not",
         forty_nine + "\n" +
             R"({"cwd":"/fifty-one"})"
             "\n",
         std::nullopt},
        {"a cwd that is no string",
         R"({"cwd":7})"
         "\n",
         std::nullopt},
        {"lines may end with a lone CR", std::string(R"({"a":1})") + "\r" + R"({"cwd":"/cr"})",
         "/cr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::write_file(dir / "t.jsonl", c.content);
        EXPECT_EQ(session_cwd(dir / "t.jsonl"), c.cwd);
    }
    TempDir dir;
    EXPECT_EQ(session_cwd(dir / "missing.jsonl"), std::nullopt);
}

TEST(ClaudeCodeTranscript, CommitCallTimeReadsOnlyToolUseCommandsThatCommit) {
    // Each entry gets the same timestamp, so a case differs from the next just in its message
    // content.
    const auto line = [](Value content) {
        return json::dump(Map{{"type", "assistant"},
                              {"timestamp", "2025-07-14T10:00:05.000Z"},
                              {"message", Map{{"content", std::move(content)}}}},
                          {.layout = json::Layout::compact});
    };
    const auto call = [](const std::string& command) { return List{bash("toolu_1", command)}; };
    // The timestamp written by line() as seconds since the Unix epoch, in UTC.
    const double at = 1752487205.0;
    struct Case {
        const char* name;
        std::string line;
        std::optional<double> time;
    };
    // The command must contain the text "git commit" as it stands, so "git commitish" matches and
    // "git -C sub commit" does not. The words must also sit in the command of a tool use: in a
    // tool result, in plain text or in an input that is no object they give no time. The tool's
    // name does not matter.
    const std::vector<Case> cases{
        {"a commit with a message", line(call("git add -A && git commit -m \"Fix\"")), at},
        {"an amending commit", line(call("git commit --amend --no-edit")), at},
        {"a plain substring test", line(call("git commitish")), at},
        {"the log only", line(call("git log --oneline -3")), std::nullopt},
        {"an option between git and commit", line(call("git -C sub commit -m x")), std::nullopt},
        {"only a tool result echoing the command",
         line(List{
             Map{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "git commit -m x"}}}),
         std::nullopt},
        {"content that is text", line("git commit \"tool_use\""), std::nullopt},
        {"input that is no object",
         line(List{Map{{"type", "tool_use"}, {"name", "Bash"}, {"input", "git commit"}}}),
         std::nullopt},
        {"quoted tool_use but no JSON", R"({"type":"tool_use" git commit)", std::nullopt},
        {"any tool's command counts",
         line(List{tool_use("t", "RunShell", Map{{"command", "git commit -qm y"}})}), at},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commit_call_time(c.line), c.time);
    }
    // Here tool_use is the type of the entry itself and the content is text, so there is no tool
    // use to look into and the answer is none, not an error.
    EXPECT_EQ(commit_call_time(R"({"message":{"content":"text"},"type":"tool_use"})"),
              std::nullopt);
}

}  // namespace
}  // namespace tavrin::claude_code
