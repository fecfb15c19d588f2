/*
 * Checks what one pass over a rollout extracts: the model, token totals, context sizes, tool
 * calls, milestones and written files. The walk tests store rollout text in a temporary file and
 * inspect the CodexSessionWalk that walk_session returns. Several records have meaning only
 * together, so their order matters: an output refers back to its call, a patch is parked until an
 * output or event settles it, and a token count is weighed against the totals before it. The last
 * tests call the helpers for commands, pending calls and patches directly, to reach size limits
 * and odd input shapes.
 */
#include "tavrin/agents/codex_cli_rollout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "agents/codex_cli_fixture.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::codex_cli {
namespace {

using test::TempDir;
using test::codex::compact;
using test::codex::RolloutWriter;
using test::codex::Usage;

const std::string SESSION = test::codex::session_uuid(1);

// (tool, child label, count) of every trace child, row by row.
using TraceChild = std::tuple<std::string, std::string, long long>;

// Flattens the finalised rows, so the order follows the rows and not the calls: calls with the
// same tool and label have already been merged into one count.
std::vector<TraceChild> trace_children(const CodexSessionWalk& walk) {
    std::vector<TraceChild> children;
    for (const Value& row : walk.trace_agg.finalize())
        for (const Value& child : row["children"].as_list())
            children.emplace_back(row["tool"].as_string(), child["label"].as_string(),
                                  child["count"].as_int());
    return children;
}

Map breakdown(const CodexSessionWalk& walk) {
    return walk.histogram.result().first.value_or(Map{});
}

List written(const CodexSessionWalk& walk) {
    List entries;
    for (const auto& [path, entry] : walk.written) entries.push_back(entry);
    return entries;
}

Value entry(const std::string& path, const std::string& change) {
    return Map{{"path", path}, {"change", change}};
}

class CodexRolloutWalk : public ::testing::Test {
  protected:
    // A missing result is reported as a failure and then replaced by a default walk, so that the
    // test can go on without reading an empty optional.
    CodexSessionWalk walk(const RolloutWriter& rollout) {
        const fs::path path = dir_ / "rollout.jsonl";
        test::write_file(path, rollout.text());
        auto result = walk_session(path);
        EXPECT_TRUE(result.has_value());
        return result ? std::move(*result) : CodexSessionWalk();
    }
    CodexSessionWalk walk_text(const std::string& text) {
        const fs::path path = dir_ / "rollout.jsonl";
        test::write_file(path, text);
        auto result = walk_session(path);
        EXPECT_TRUE(result.has_value());
        return result ? std::move(*result) : CodexSessionWalk();
    }
    RolloutWriter rollout() const { return RolloutWriter(SESSION, "/work/repo"); }

    TempDir dir_;
};

TEST_F(CodexRolloutWalk, AFileWithoutUsableLinesGivesTheDefaultsAndAnUnreadableOneNone) {
    // The inputs are an empty file, blank lines, lines that are not JSON objects, and an event
    // without a payload. None of them is an error: the walk succeeds and these fields keep their
    // defaults.
    for (const std::string text :
         {"", "\n  \n", "not json\n[1,2]\n42\n\"text\"\n", "{\"type\":\"event_msg\"}\n"}) {
        const CodexSessionWalk result = walk_text(text);
        EXPECT_FALSE(result.model);
        EXPECT_FALSE(result.last_total_token_usage);
        EXPECT_EQ(result.token_count_entries, 0);
        EXPECT_FALSE(result.saw_tool_event);
        EXPECT_TRUE(result.trace_agg.finalize().empty());
    }
    // An unreadable path gives no walk at all, which lets a caller tell it apart from an empty
    // rollout.
    EXPECT_FALSE(walk_session(dir_ / "missing.jsonl"));
    EXPECT_FALSE(walk_session(dir_.path()));
}

TEST_F(CodexRolloutWalk, TheModelIsTheLastNonBlankOneStripped) {
    EXPECT_EQ(walk(rollout().turn_context("gpt-5").turn_context("  ")).model, "gpt-5");
    EXPECT_EQ(walk(rollout().turn_context("gpt-5").turn_context(" o3 \n")).model, "o3");
    EXPECT_EQ(walk(rollout().turn_context("gpt-5").record("turn_context", Map{{"model", 5}})).model,
              "gpt-5");
}

TEST_F(CodexRolloutWalk, EveryFullWorldStateReplacesBothContextFigures) {
    // The figures below count one token for four characters: 40 characters of instructions give
    // 10, and a skill body of 400 gives 100.
    const Value agents_md = Map{{"agents_md", Map{{"text", std::string(40, 'a')}}}};
    const Value with_skills =
        Map{{"agents_md", Map{{"text", std::string(40, 'a')}}},
            {"host_skills", Map{{"includeInstructions", true}, {"body", std::string(400, 's')}}}};
    const Value skills_left_out =
        Map{{"host_skills", Map{{"includeInstructions", false}, {"body", std::string(400, 's')}}}};

    CodexSessionWalk result = walk(rollout().world_state(true, with_skills));
    EXPECT_EQ(result.context_instruction_tokens, 10);
    EXPECT_EQ(result.context_skill_tokens, 100);

    // The boolean true is what marks a full state. The number 1 and null do not, so the figures of
    // the first state stay as they were.
    for (const Value& not_full : {Value(false), Value(1), Value()}) {
        result = walk(rollout().world_state(true, with_skills).world_state(not_full, Map{}));
        EXPECT_EQ(result.context_instruction_tokens, 10) << compact(not_full);
        EXPECT_EQ(result.context_skill_tokens, 100);
    }
    // A full state replaces both figures even when it has nothing to offer: this one has no
    // agents_md and its skills are not included, so both become empty, not zero.
    result = walk(rollout().world_state(true, with_skills).world_state(true, skills_left_out));
    EXPECT_FALSE(result.context_instruction_tokens);
    EXPECT_FALSE(result.context_skill_tokens);
    result = walk(rollout().world_state(true, agents_md).world_state(true, "not an object"));
    EXPECT_FALSE(result.context_instruction_tokens);
}

TEST_F(CodexRolloutWalk, TokenCountsKeepTheLastTotalsAndCountOnlyChangedOnes) {
    const Usage first{.input = 1000, .cached = 800, .output = 50};
    const Usage second{.input = 2500, .cached = 2000, .output = 90};
    const Usage turn{.input = 1500, .cached = 1200, .output = 40};
    // Codex repeats unchanged totals when it refreshes its interface and rate limits.
    const CodexSessionWalk result = walk(rollout()
                                             .token_count(first, turn)
                                             .token_count(first)
                                             .token_count(second)
                                             .token_count(second)
                                             .token_info(Value())
                                             .token_info(Map{{"last_token_usage", "x"}}));
    // The first count makes 1, its repetition adds nothing, the second makes 2 and its repetition
    // adds nothing. The last two records hold no totals and leave the count and the totals alone.
    EXPECT_EQ(result.token_count_entries, 2);
    EXPECT_EQ(Value(*result.last_total_token_usage), second.to_value());
    EXPECT_EQ(Value(*result.last_turn_usage), turn.to_value());
    EXPECT_EQ(result.last_context_window, Value(272000));
}

// A response's usage record comes before its token count; the two report one response.
TEST_F(CodexRolloutWalk, AUsageRecordAndTheTokenCountAfterItAreOneResponse) {
    const Usage first{.input = 1000, .cached = 800, .output = 50};
    const Usage second{.input = 2500, .cached = 2000, .output = 90};
    // Dropping one member makes this map differ from the one in the token count, so the two have
    // to be matched by the counts they share and not as whole maps.
    auto record = [](const Usage& thread) {
        Map totals = thread.to_value().as_map();
        totals.erase("reasoning_output_tokens");  // other members do not make another response
        return Map{{"response_id", "resp"}, {"thread_token_usage", totals}};
    };
    // No token count follows this record, as when a rollout is read in the middle of a response.
    // Its totals must be taken over all the same.
    const Map in_flight = record(second);
    const CodexSessionWalk result = walk(rollout()
                                             .record("token_usage_record", record(first))
                                             .token_count(first)
                                             .record("token_usage_record", in_flight)
                                             .record("token_usage_record", Map{{"usage", "x"}}));
    // The record and the count of the first usage make one response, and the record of the second
    // makes the other. The final record has no thread_token_usage and adds none.
    EXPECT_EQ(result.token_count_entries, 2);
    EXPECT_EQ(Value(*result.last_total_token_usage), in_flight["thread_token_usage"]);
    EXPECT_FALSE(result.last_turn_usage) << "the window follows token counts only";
}

TEST_F(CodexRolloutWalk, TheLastTurnNeedsANumericInputCountAndTakesItsWindowAlong) {
    const Usage turn{.input = 1500};
    // With its input count as text, the turn is refused as a whole. Its window of 1 is refused
    // with it, so 272000 from the record before remains.
    Map string_input = turn.to_value().as_map();
    string_input.set("input_tokens", "1500");
    CodexSessionWalk result =
        walk(rollout()
                 .token_count(turn, turn)
                 .token_info(Map{{"last_token_usage", string_input}, {"model_context_window", 1}}));
    EXPECT_EQ(Value(*result.last_turn_usage), turn.to_value());
    EXPECT_EQ(result.last_context_window, Value(272000));

    // The second turn is accepted but its window is text, so the window becomes empty. Keeping
    // 272000 would pair this turn with the window of another.
    result = walk(rollout().token_count(turn, turn).token_count(turn, turn, "big"));
    EXPECT_TRUE(result.last_turn_usage);
    EXPECT_FALSE(result.last_context_window);
    // Totals without a last turn update the totals only.
    result = walk(rollout().token_info(Map{{"total_token_usage", turn.to_value()}}));
    EXPECT_EQ(result.token_count_entries, 1);
    EXPECT_FALSE(result.last_turn_usage);
}

TEST_F(CodexRolloutWalk, ShellCallsFeedTheHistogramTheTraceAndTheMilestones) {
    // The first five are function calls and the last two are local shell records. The arguments of
    // call_4 cannot be parsed and the final record has no command, so the trace can name these two
    // just by tool, under "Other". The count of 2 for git joins call_1 with the local shell call
    // call_6.
    const CodexSessionWalk result =
        walk(rollout()
                 .exec("git commit -m 'feat: x'", "call_1", 1)
                 .function_call("shell_command", Map{{"command", "tavrin sync --hook"}}, "call_2")
                 .function_call("shell", Map{{"command", List{"ls", "-la"}}}, "call_3")
                 .function_call_raw("shell_command", "{not json", "call_4")
                 .function_call("mcp__tavrin__get_context", Map{}, "call_5")
                 .local_shell("call_6", List{"git", "status"})
                 .record("response_item", Map{{"type", "local_shell_call"}}));
    EXPECT_TRUE(result.saw_tool_event);
    EXPECT_EQ(trace_children(result), (std::vector<TraceChild>{{"Bash", "git", 2},
                                                               {"Bash", "ls", 1},
                                                               {"tavrin", "sync", 1},
                                                               {"tavrin", "get_context", 1},
                                                               {"Other", "shell_command", 1},
                                                               {"Other", "shell", 1}}));
    // The shell tools count as Bash, keyed by program or own subcommand; local shell calls not.
    EXPECT_EQ(compact(breakdown(result)), compact(Map{{"sh:git", 1},
                                                      {"tavrin:cli:sync", 1},
                                                      {"shell", 1},
                                                      {"Bash", 1},
                                                      {"tavrin:mcp:get_context", 1}}));
    // Only the commit is a milestone, and its output reported a failure.
    const Map& milestones = result.milestones.summary();
    ASSERT_EQ(milestones.size(), 1u);
    // A failed commit still counts as one, and the failure shows in last_failed. It comes from the
    // exit code 1 in the output record of call_1.
    EXPECT_EQ((*milestones.find("commit"))["count"], Value(1));
    EXPECT_EQ((*milestones.find("commit"))["last_failed"], Value(true));
}

TEST_F(CodexRolloutWalk, CustomToolsAreCountedByNameAndRunKeysByItsProgram) {
    // The three run calls carry their command as JSON text, as an object and not at all. The first
    // two yield git and npm for the histogram, and the empty one falls back to the tool's own
    // name. A call without a name is counted as custom_tool. The trace does not look at the
    // program and keeps all three run calls under one label.
    const CodexSessionWalk result =
        walk(rollout()
                 .custom_call("exec", "print(1)", "c1")
                 .record("response_item", Map{{"type", "custom_tool_call"}, {"input", "x"}})
                 .custom_call("run", compact(Map{{"command", List{"git", "log"}}}), "c2")
                 .custom_call("run", Map{{"cmd", "npm test"}}, "c3")
                 .custom_call("run", "", "c4")
                 .custom_call("web_fetch", "https://example.com", "c5"));
    EXPECT_EQ(trace_children(result), (std::vector<TraceChild>{{"Exec", "code-mode cell", 1},
                                                               {"Other", "run", 3},
                                                               {"Other", "custom_tool", 1},
                                                               {"Other", "web_fetch", 1}}));
    EXPECT_EQ(compact(breakdown(result)), compact(Map{{"exec", 1},
                                                      {"custom_tool", 1},
                                                      {"sh:git", 1},
                                                      {"sh:npm", 1},
                                                      {"run", 1},
                                                      {"web_fetch", 1}}));
}

TEST_F(CodexRolloutWalk, ACustomPatchIsRecordedOnlyWhenItsOutputReportsSuccess) {
    const std::string patch = "*** Begin Patch\n*** Add File: src/new.cpp\n+x\n*** End Patch\n";
    // A patch counts as applied when the output starts with "Exit code:" and the number after it
    // is exactly 0, up to the end of the line or text. So 00, a lower-case start, a leading space
    // and an object in place of text are each refused.
    const struct {
        Value output;
        bool recorded;
    } cases[] = {
        {"Exit code: 0\nWall time: 0.1 seconds\nOutput:\nSuccess.", true},
        {"Exit code:0", true},
        {"Exit code: 0\r\nmore", true},
        {"Exit code: 1\nOutput:\nerror", false},
        {"Exit code: 00", false},
        {"exit code: 0", false},
        {" Exit code: 0", false},
        {Map{{"text", "Exit code: 0"}}, false},
    };
    for (const auto& c : cases) {
        const CodexSessionWalk result =
            walk(rollout().custom_call("apply_patch", patch, "p1").custom_output("p1", c.output));
        EXPECT_EQ(written(result).size(), c.recorded ? 1u : 0u) << compact(c.output);
        EXPECT_TRUE(result.pending_patch_changes.empty());
        EXPECT_TRUE(result.trace_agg.finalize().empty());  // patches are written files, not trace
    }
}

TEST_F(CodexRolloutWalk, APatchEventSettlesItsCallWithItsOwnExactChanges) {
    const std::string patch = "*** Begin Patch\n*** Update File: a.txt\n*** End Patch\n";
    // The event names /repo/a.txt and /repo/b.txt while the proposal names a.txt, so the recorded
    // paths show which of the two was used.
    const Value applied = Map{{"/repo/a.txt", Map{{"type", "update"}, {"unified_diff", "@@"}}},
                              {"/repo/b.txt", Map{{"type", "add"}, {"content", "b"}}}};
    // A failed event drops the parked proposal, and a later successful output records nothing.
    CodexSessionWalk result = walk(rollout()
                                       .custom_call("apply_patch", patch, "p1")
                                       .patch_end("p1", false, applied)
                                       .custom_output("p1", "Exit code: 0"));
    EXPECT_TRUE(written(result).empty());
    EXPECT_TRUE(result.saw_tool_event);
    // A successful event records its own changes; the output after it finds nothing parked.
    result = walk(rollout()
                      .custom_call("apply_patch", patch, "p1")
                      .patch_end("p1", true, applied)
                      .custom_output("p1", "Exit code: 0"));
    EXPECT_EQ(written(result),
              (List{entry("/repo/a.txt", "modified"), entry("/repo/b.txt", "added")}));
    // Output first, then the event: both record, one entry per path, the latest change winning.
    result =
        walk(rollout()
                 .custom_call("apply_patch", patch, "p1")
                 .custom_output("p1", "Exit code: 0")
                 .patch_end("p1", true, Map{{"a.txt", Map{{"type", "delete"}, {"content", ""}}}}));
    // The output records a.txt as modified from the proposal, and the event then overwrites it as
    // deleted, so one entry is left.
    EXPECT_EQ(written(result), (List{entry("a.txt", "deleted")}));
    // An event without a call id is no tool event at all.
    result = walk(rollout().patch_end("", true, applied));
    EXPECT_FALSE(result.saw_tool_event);
    EXPECT_TRUE(written(result).empty());
}

TEST_F(CodexRolloutWalk, LinesWrittenInAnotherLayoutAreStillRead) {
    // The pre-filter recognises Codex's own layout; a record laid out otherwise is decoded.
    const std::string output_payload_last =
        R"({"payload":{"call_id":"call_1","output":"Process exited with code 0","type":)"
        R"("function_call_output"},"type":"response_item"})";
    // The spaces after colons and commas make this line unlike Codex's compact form, so a search
    // for compact text would miss it.
    const std::string spaced_call =
        R"({"timestamp": "2025-09-14T10:00:09Z", "type": "response_item", "payload": )"
        R"({"type": "function_call", "name": "exec_command", "arguments": )"
        R"("{\"cmd\":\"git commit -m x\"}", "call_id": "call_1"}})";
    // The first type inside the payload belongs to a nested content item and reads "message".
    // Going by it would drop the line, although the payload's own type is a shell call.
    const std::string message_first =
        R"({"timestamp":"2025-09-14T10:00:09Z","type":"response_item","payload":{"content":)"
        R"([{"type":"message"}],"type":"local_shell_call","command":["ls"]}})";
    const CodexSessionWalk result =
        walk(rollout().raw(spaced_call).raw(output_payload_last).raw(message_first));
    EXPECT_EQ(trace_children(result),
              (std::vector<TraceChild>{{"Bash", "git", 1}, {"Bash", "ls", 1}}));
    EXPECT_EQ((*result.milestones.summary().find("commit"))["last_failed"], Value(false));
}

TEST_F(CodexRolloutWalk, ATruncatedLastLineAndUndecodableBytesCostNothingElse) {
    // The message holds a valid two-byte character followed by two bytes that are invalid in
    // UTF-8. The cut-off record is added after text(), which ends with a line break, so it stands
    // as a broken line of its own and the command before it stays intact.
    const std::string text = rollout()
                                 .turn_context("gpt-5")
                                 .agent_message("caf\xC3\xA9 \xFF\xFE ok")
                                 .exec("ls", "call_1")
                                 .text() +
                             R"({"timestamp":"2025-09-14T10:00:09Z","type":"event_msg","payl)";
    const CodexSessionWalk result = walk_text(text);
    EXPECT_EQ(result.model, "gpt-5");
    EXPECT_EQ(trace_children(result), (std::vector<TraceChild>{{"Bash", "ls", 1}}));
}

TEST(CodexCustomToolCommand, ReadsEveryShapeCodexHasWritten) {
    // The command member is tried before cmd, and an empty text or list passes on to cmd. A list
    // is joined with spaces if its items are text; git followed by the number 1 gives nothing.
    // Input text that parses as JSON must be an object, so 42 gives nothing, while text that is no
    // JSON, such as "ls -la | wc", is itself the command.
    const struct {
        Value input;
        std::optional<std::string> command;
    } cases[] = {
        {compact(Map{{"command", List{"git", "status"}}}), "git status"},
        {Map{{"command", List{"git", "status"}}}, "git status"},
        {Map{{"command", "npm test"}}, "npm test"},
        {Map{{"command", ""}, {"cmd", "make"}}, "make"},
        {Map{{"command", List{}}, {"cmd", List{"make", "all"}}}, "make all"},
        {Map{{"command", ""}, {"cmd", ""}}, std::nullopt},
        {Map{{"command", List{"git", 1}}}, std::nullopt},
        {Map{{"command", 5}}, std::nullopt},
        {"[\"git\", \"status\"]", std::nullopt},
        {"42", std::nullopt},
        {"ls -la | wc", "ls -la | wc"},
        {"", std::nullopt},
        {Value(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(custom_tool_command(Map{{"input", c.input}}), c.command) << compact(c.input);
}

TEST(CodexPendingCalls, TheOldestGoesWhenANewCallFindsTheTableFull) {
    Map pending;
    for (int n = 0; n < 200; ++n) remember_pending(pending, "c" + std::to_string(n), n);
    remember_pending(pending, "c5", "again");  // present: replaced in place, nothing evicted
    EXPECT_EQ(pending.size(), 200u);
    EXPECT_EQ(*pending.find("c5"), Value("again"));
    EXPECT_EQ(pending.begin()->first, "c0");
    // The 201st key pushes out c0, the first one stored, so the size stays at 200 and c1 is now
    // the oldest.
    remember_pending(pending, "new", 1);
    EXPECT_EQ(pending.size(), 200u);
    EXPECT_FALSE(pending.contains("c0"));
    EXPECT_EQ(pending.begin()->first, "c1");
}

TEST(CodexWrittenFiles, NewPathsStopAtTheCapWhileKnownOnesStillChange) {
    CodexSessionWalk state;
    List changes;
    // This is one more than the limit: f0 to f199 are kept and f200 is dropped. Unlike the table
    // of pending calls, this one keeps its old entries and turns new ones away.
    for (int n = 0; n < 201; ++n) changes.push_back(entry("f" + std::to_string(n), "added"));
    record_written_changes(state, changes);
    EXPECT_EQ(state.written.size(), 200u);
    EXPECT_FALSE(state.written.contains("f200"));
    record_written_changes(state, {entry("f0", "deleted"), entry("f201", "added")});
    EXPECT_EQ(state.written.begin()->second, entry("f0", "deleted"));
    EXPECT_FALSE(state.written.contains("f201"));
}

TEST(CodexRawPatchChanges, ReadsTheFileHeadersOfAPatchText) {
    // Six headers give four results. The carriage return is cut off, the "Move to" line is ignored
    // so src/b.cpp does not appear, and the delete header without a name is skipped. src/a.cpp is
    // listed twice, because repeated paths are not merged here but when the changes are recorded.
    const std::string patch =
        "*** Begin Patch\n*** Add File: docs/new.md\n+hello\n*** Update File: src/a.cpp\r\n"
        "*** Move to: src/b.cpp\n@@\n*** Delete File:    \n*** Delete File: old.txt\n"
        "*** Update File: src/a.cpp\n*** End Patch";
    EXPECT_EQ(raw_patch_changes(patch),
              (List{entry("docs/new.md", "added"), entry("src/a.cpp", "modified"),
                    entry("old.txt", "deleted"), entry("src/a.cpp", "modified")}));
    EXPECT_TRUE(raw_patch_changes(Map{{"patch", patch}}).empty());

    std::string long_patch;
    for (int n = 0; n < 250; ++n) long_patch += "*** Add File: f" + std::to_string(n) + "\n";
    EXPECT_EQ(raw_patch_changes(long_patch).size(), 200u);
}

TEST(CodexStructuredPatchChanges, ReadsOnlyWellFormedChangesOfASuccessfulPatch) {
    // A blank path, a value that is no object, and a type that is no text or is unknown are left
    // out. A move is split in two: e.txt, trimmed of its spaces, is deleted and f.txt is added. A
    // blank move_path leaves a plain update, and a delete ignores its move_path, so i.txt does not
    // appear.
    const Value changes = Map{{"a.txt", Map{{"type", "add"}, {"content", "x"}}},
                              {"  ", Map{{"type", "add"}}},
                              {"b.txt", "not an object"},
                              {"c.txt", Map{{"type", 3}}},
                              {"d.txt", Map{{"type", "rename"}}},
                              {" e.txt ", Map{{"type", "update"}, {"move_path", "f.txt"}}},
                              {"g.txt", Map{{"type", "update"}, {"move_path", "  "}}},
                              {"h.txt", Map{{"type", "delete"}, {"move_path", "i.txt"}}}};
    EXPECT_EQ(structured_patch_changes(Map{{"success", true}, {"changes", changes}}),
              (List{entry("a.txt", "added"), entry("e.txt", "deleted"), entry("f.txt", "added"),
                    entry("g.txt", "modified"), entry("h.txt", "deleted")}));
    EXPECT_TRUE(structured_patch_changes(Map{{"success", 1}, {"changes", changes}}).empty());
    EXPECT_TRUE(structured_patch_changes(Map{{"success", true}, {"changes", List{}}}).empty());

    // A move whose "deleted" entry is the 200th leaves its "added" entry out.
    Map many;
    for (int n = 0; n < 199; ++n)
        many.set("f" + std::to_string(n), Map{{"type", "add"}, {"content", ""}});
    // The 199 additions and the two halves of this move would make 201 entries, one above the
    // limit, so the limit counts entries and can split a move.
    many.set("old", Map{{"type", "update"}, {"move_path", "new"}});
    const List capped = structured_patch_changes(Map{{"success", true}, {"changes", many}});
    ASSERT_EQ(capped.size(), 200u);
    EXPECT_EQ(capped.back(), entry("old", "deleted"));
}

}  // namespace
}  // namespace tavrin::codex_cli
