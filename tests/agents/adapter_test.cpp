/*
 * Exercises the base adapter's defaults, the guard around session reads, the value helpers for
 * integers and times, and the search for commit ids in transcripts. Adapters are tried bare,
 * scripted through fields, or built from free functions, so that both answers and thrown errors
 * can be followed to what a caller sees. The commit tests go from matching ids in a single text,
 * through scanning a file for mentions and producing sessions, to merging the two results.
 */
#include "tavrin/agents/adapter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/guarded.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::adapter {
namespace {

using test::ScriptedAdapter;

// Compact JSON lets a test compare a whole value, key order included, against one string literal.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact});
}

// An adapter that declares only its name: everything else is the base's.
class BareAdapter : public AgentAdapter {
  public:
    BareAdapter() : AgentAdapter({.name = "aider", .provider = "aider"}) {}
};

TEST(AgentAdapterDefaults, AnswerNothingAndNeverRaise) {
    test::TempHome home;
    const BareAdapter adapter;
    const auto root = home.path();
    EXPECT_EQ(adapter.name(), "aider");
    EXPECT_EQ(compact(adapter.session_facts_capabilities()),
              R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})");
    EXPECT_TRUE(adapter.session_id_env_vars().empty());
    EXPECT_FALSE(adapter.detect());
    EXPECT_EQ(adapter.get_session_id(root), std::nullopt);
    EXPECT_FALSE(adapter.get_telemetry_for_session(root, "s").has_value());
    EXPECT_FALSE(adapter.get_session_facts(root, std::nullopt).has_value());
    EXPECT_TRUE(
        adapter.sessions_mentioning(root, {"a1b2c3d4e5f6"}, std::nullopt, std::nullopt).empty());
    // There is no result to inspect, so the test just requires that the base accepts the call
    // without throwing.
    EXPECT_NO_THROW(adapter.write_skills(root, List{Map{{"contextType", "skill:x"}}}));
    EXPECT_FALSE(adapter.npx_covers_skills(root));
    EXPECT_TRUE(adapter.get_hook_configs().empty());
    EXPECT_FALSE(adapter.get_session_start_config().has_value());
    EXPECT_FALSE(adapter.map_attention_event(Map{{"hook_event_name", "Notification"}}).has_value());
    EXPECT_TRUE(adapter.list_session_ids(root).empty());
    EXPECT_TRUE(adapter.list_sessions(root).empty());
    // The base offers no facts and accounts for that itself with the reason "unsupported".
    const auto result = adapter.get_session_facts_result(root, std::nullopt);
    EXPECT_FALSE(result.facts.has_value());
    EXPECT_EQ(result.reason, "unsupported");
}

TEST(AgentAdapterDefaults, ListTheCurrentSessionAsTheOnlyOne) {
    test::TempHome home;
    ScriptedAdapter adapter("codex-cli");
    adapter.session = "thread-1";
    // Only the current session was set; the base derives both listings from it, the ids as plain
    // strings and the sessions as maps with an "id" key.
    EXPECT_EQ(adapter.list_session_ids(home.path()), std::vector<std::string>{"thread-1"});
    EXPECT_EQ(compact(adapter.list_sessions(home.path())), R"([{"id":"thread-1"}])");
    // With the session lookup set to fail, the listing must come back empty; an exception escaping
    // here would fail the test.
    adapter.session_error = true;
    EXPECT_TRUE(adapter.list_sessions(home.path()).empty());
}

TEST(GetSessionFactsResult, AsksForTheReasonOnlyWithoutFacts) {
    test::TempHome home;
    ScriptedAdapter adapter("claude-code");
    int reason_calls = 0;
    // The counter is captured by reference, so the test can prove whether the reason was asked for
    // at all, which the result alone would not show.
    adapter.failure_reason = [&] {
        ++reason_calls;
        return std::string("session-missing");
    };
    adapter.facts = session_facts::SessionFacts::empty("s1");
    auto with_facts = adapter.get_session_facts_result(home.path(), "s1");
    EXPECT_EQ(with_facts.facts->session_id, "s1");
    EXPECT_EQ(with_facts.reason, std::nullopt);
    // With facts present the reason callback must not run, not merely have its answer dropped.
    EXPECT_EQ(reason_calls, 0);

    adapter.facts.reset();
    EXPECT_EQ(adapter.get_session_facts_result(home.path(), "s1").reason, "session-missing");

    adapter.facts_error = true;  // a raising facts view counts as no facts
    EXPECT_EQ(adapter.get_session_facts_result(home.path(), "s1").reason, "session-missing");

    // When the reason lookup throws as well, the result holds neither facts nor a reason, and the
    // error does not reach the caller.
    adapter.failure_reason = []() -> std::string {
        throw std::runtime_error("store location unknown");
    };
    const auto failed = adapter.get_session_facts_result(home.path(), "s1");
    EXPECT_FALSE(failed.facts.has_value());
    EXPECT_EQ(failed.reason, std::nullopt);
}

// Session reads as a module provides them: free functions, one of which raises.
std::optional<std::string> newest_session(const fs::path&) { return "s-newest"; }
// Throws on purpose, so the test can see that a failing read becomes an empty answer.
std::optional<AgentTelemetry> unreadable_telemetry(const fs::path&,
                                                   const std::optional<std::string>&) {
    throw std::runtime_error("store locked");
}
std::string missing_session(const fs::path&, const std::optional<std::string>&) {
    return "session-missing";
}

// An adapter whose module gives some of the session reads.
class ReaderAdapter : public AgentAdapter {
  public:
    // The first argument describes the agent, the second names the reads the module supplies.
    // Three are given; those left out of the designated initializers stay unset and fall back to
    // the base's behaviour.
    ReaderAdapter()
        : AgentAdapter({.name = "devin"}, {.lookup_session_id = newest_session,
                                           .collect_telemetry = unreadable_telemetry,
                                           .session_facts_failure_reason = missing_session}) {}
};

TEST(SessionReaders, TheGivenReadsAnswerUnderTheGuardAndTheOthersKeepTheDefaults) {
    test::TempHome home;
    const ReaderAdapter adapter;
    EXPECT_EQ(adapter.get_session_id(home.path()), "s-newest");
    // No listing function was supplied, so the default builds the list from newest_session.
    EXPECT_EQ(adapter.list_session_ids(home.path()), std::vector<std::string>{"s-newest"});
    // unreadable_telemetry throws, and the guard turns that into no telemetry.
    EXPECT_FALSE(adapter.get_telemetry_for_session(home.path(), "s1").has_value());
    // No facts reader was given, so there are no facts and missing_session is asked for the
    // reason.
    const auto result = adapter.get_session_facts_result(home.path(), "s1");
    EXPECT_FALSE(result.facts.has_value());
    EXPECT_EQ(result.reason, "session-missing");
    EXPECT_TRUE(
        adapter.sessions_mentioning(home.path(), {"a1b2c3d4e5f6"}, std::nullopt, std::nullopt)
            .empty());
}

TEST(DebugGuarded, SwallowsOrdinaryErrorsOnly) {
    EXPECT_EQ(debug_guarded("step", 0, [] { return 5; }), 5);
    // The second argument is the fallback. It differs from anything the callback could return, so
    // -1 shows that the exception was caught and replaced.
    EXPECT_EQ(debug_guarded("step", -1, []() -> int { throw std::runtime_error("x"); }), -1);
    // Interrupted and Exit must pass through the guard; swallowing them would keep the program
    // running after a request to stop.
    EXPECT_THROW(debug_guarded("step", 0, []() -> int { throw errors::Interrupted(); }),
                 errors::Interrupted);
    EXPECT_THROW(debug_guarded("step", 0, []() -> int { throw errors::Exit(3); }), errors::Exit);
}

TEST(AgentTelemetry, DictionaryKeepsEveryFieldInOrder) {
    const AgentTelemetry telemetry{.tokens = Map{{"input", 3}},
                                   .model = "claude-opus-4-6",
                                   .api_call_count = 2,
                                   .skill_calls = Map{}};
    // Unset fields appear as null rather than being left out, and an empty map stays {}, so "none
    // recorded" and "not known" remain distinct. The comparison is on text, so reordering the
    // fields breaks it.
    EXPECT_EQ(
        compact(telemetry.to_dict()),
        R"({"tokens":{"input":3},"model":"claude-opus-4-6","api_call_count":2,"completeness":"complete",)"
        R"("session_id_match":null,"tool_breakdown":null,"tavrin_tool_usage":null,"skill_calls":{},)"
        R"("memory_reads":null,"skills_used":null,"subagent_tokens":null,"lorvane":null})");
}

TEST(SafeInt, ConvertsEveryValueWithoutRaising) {
    // Fractions are cut toward zero, so -3.9 gives -3. A double too large for 64 bits gives 0, and
    // text must be a whole integer once blanks are trimmed: "12.5" gives 0, not 12. Lists and maps
    // give 0 as well.
    const std::vector<std::pair<Value, std::int64_t>> cases = {
        {Value(), 0},        {Value(42), 42},   {Value(-7), -7},   {Value(true), 1},
        {Value(false), 0},   {Value(3.9), 3},   {Value(-3.9), -3}, {Value(1e300), 0},
        {Value(" 12 "), 12}, {Value("+5"), 5},  {Value("-5"), -5}, {Value("12.5"), 0},
        {Value("+-5"), 0},   {Value("abc"), 0}, {Value(""), 0},    {Value(List{1}), 0},
        {Value(Map{}), 0},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(safe_int(value), expected) << compact(value);
}

TEST(ParseIsoTime, ReadsTranscriptTimestamps) {
    // The second, third and fourth rows are the same instant: 10:15:02 at +01:00 is 09:15:02 UTC,
    // and a text without a zone is read as UTC. An impossible date gives nothing, and so does a
    // bare number, even one that looks like an epoch time.
    const std::vector<std::pair<Value, std::optional<double>>> cases = {
        {Value("2025-01-31T09:15:02.500Z"), 1738314902.5},
        {Value("2025-01-31T09:15:02Z"), 1738314902.0},
        {Value("2025-01-31T10:15:02+01:00"), 1738314902.0},
        {Value("2025-01-31 09:15:02"), 1738314902.0},
        {Value("1970-01-01T00:00:00Z"), 0.0},
        {Value("2025-02-30T00:00:00Z"), std::nullopt},
        {Value("yesterday"), std::nullopt},
        {Value(""), std::nullopt},
        {Value(1738314902), std::nullopt},
        {Value(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        const auto parsed = parse_iso_time(value);
        // An ASSERT, because the code below dereferences parsed whenever a value is expected;
        // going on after a mismatch would read an empty optional.
        ASSERT_EQ(parsed.has_value(), expected.has_value()) << compact(value);
        if (expected) {
            EXPECT_DOUBLE_EQ(*parsed, *expected) << compact(value);
        }
    }
}

// ---- Commit mentions -----------------------------------------------------------------------

const std::string SHA_A = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
const std::string SHA_B = "0f1e2d3c4b5a69788796a5b4c3d2e1f001122334";
// Kept small so that a test can exceed it with a short string.
constexpr std::size_t LINE_LIMIT = 1024;

TEST(ShaMatcher, IsFalseWithNothingUsableToFind) {
    EXPECT_FALSE(ShaMatcher({}));
    // None of these can be searched for: they are empty, too short, or not hexadecimal. A matcher
    // left with no ids converts to false.
    EXPECT_FALSE(ShaMatcher({"", "abc", "not-a-sha-at-all", "zzzzzzzzzz"}));
    const ShaMatcher matcher({SHA_A, SHA_B, SHA_A});
    EXPECT_TRUE(matcher);
    // The repeated id is kept once, and prefixes are the first seven characters, in the order the
    // ids were given.
    EXPECT_EQ(matcher.prefixes(), (std::vector<std::string>{"a1b2c3d", "0f1e2d3"}));
}

TEST(ShaMatcher, FindsWholeTokenMentionsAndPrefixes) {
    const ShaMatcher matcher({SHA_A, SHA_B});
    // Each hit is reported as the full id, in text order and with repeats. A token must be at
    // least seven characters long, match the id from its start whatever its case, and not touch
    // other word characters. The raw strings hold a literal backslash, as JSON lines do: in
    // \na1b2c3d the n belongs to the escape and does not count as a letter glued to the id.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"[main a1b2c3d] fix", {SHA_A}},
        {"commit " + SHA_A, {SHA_A}},
        {"A1B2C3D4E5 and 0f1e2d3c", {SHA_A, SHA_B}},
        {"a1b2c3", {}},                                     // shorter than a prefix
        {"xa1b2c3d4", {}},                                  // glued to a letter
        {"a1b2c3d4_x", {}},                                 // glued to an underscore
        {"a1b2c3dff", {}},                                  // not a prefix of the id
        {"a1b2c3d4e5f60718293a4b5c6d7e8f90123456789", {}},  // longer than the id
        {R"(log:\na1b2c3d first\n0f1e2d3 second)", {SHA_A, SHA_B}},
        {R"(\u0027a1b2c3d\u0027)", {SHA_A}},
        {"a1b2c3d a1b2c3d", {SHA_A, SHA_A}},
        // Escapes just before an id: whether a backslash begins one depends on those before it.
        {R"(\\a1b2c3d)", {SHA_A}},    // an escaped backslash, then the id
        {R"(\\\a1b2c3d)", {}},        // an escaped backslash, then "\a" eats the id's first digit
        {R"(\\\\a1b2c3d)", {SHA_A}},  // two escaped backslashes
        {R"(\ua1b2c3d4e5)", {}},      // "\ua1b2" hides the start of the run
        {R"(x\u00e9a1b2c3d)", {SHA_A}},  // the id right after a \u escape
        {"cafe babe deadbeef 0f1e2d3c4b5a6978 feed a1b2c3d", {SHA_B, SHA_A}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(matcher.found_in(text), expected) << text;
}

TEST(ShaMatcher, ScansATranscriptOnceForMentionsAndProducers) {
    test::TempDir dir;
    const auto path = dir / "session.jsonl";
    test::write_file(path,
                     "{\"t\":\"2025-01-01T00:00:00Z\",\"text\":\"see 0f1e2d3\"}\n"
                     "{\"t\":\"2025-01-01T00:09:00Z\",\"commit\":true}\n"
                     "{\"t\":\"2025-01-01T00:10:00Z\",\"text\":\"[main a1b2c3d] done\"}\n");
    const double nine_minutes = parse_iso_time("2025-01-01T00:09:00Z").value();
    // The commit call in the file is at nine minutes. The first commit follows it by 60 seconds,
    // inside the producer window, and the second by 301 seconds, outside it.
    const CommitTimes times{{SHA_A, nine_minutes + 60}, {SHA_B, nine_minutes + 301}};
    const CallTimeReader commit_call = [](std::string_view line) -> std::optional<double> {
        if (line.find("\"commit\":true") == std::string_view::npos) return std::nullopt;
        // The time starts after the six characters {"t":" and is 20 characters long, so the lines
        // written above must keep that exact shape.
        return parse_iso_time(Value(std::string(line.substr(6, 20))));
    };
    const ShaMatcher matcher({SHA_A, SHA_B});
    const auto [found, produced] = matcher.scan_transcript(path, times, commit_call, LINE_LIMIT);
    // Mentions come in the order they appear in the file, not in the order the matcher was given
    // them.
    EXPECT_EQ(found, (std::vector<std::string>{SHA_B, SHA_A}));
    EXPECT_EQ(produced,
              (std::vector<std::string>{SHA_A}));  // B's commit came too late after the call

    // Without commit times there is nothing to set the calls against, so mentions are still found
    // but no producer is named.
    const auto [no_times_found, no_times_produced] =
        matcher.scan_transcript(path, std::nullopt, commit_call, LINE_LIMIT);
    EXPECT_EQ(no_times_found.size(), 2u);
    EXPECT_TRUE(no_times_produced.empty());

    // A transcript that does not exist gives two empty lists rather than an error.
    const auto [missing_found, missing_produced] =
        matcher.scan_transcript(dir / "gone.jsonl", times, commit_call, LINE_LIMIT);
    EXPECT_TRUE(missing_found.empty());
    EXPECT_TRUE(missing_produced.empty());
}

TEST(ShaMatcher, ScanReadsRegularFilesOnlyAndSkipsLinesOverTheLimit) {
    test::TempDir dir;
    const ShaMatcher matcher({SHA_A, SHA_B});
    const auto path = dir / "long.jsonl";
    // The filler alone uses up the limit, so the id at the end of the first line must go unseen.
    // The hit on the second line shows that reading goes on after a skipped line.
    test::write_file(path, "{\"text\":\"" + std::string(LINE_LIMIT, 'x') + " a1b2c3d\"}\n" +
                               "{\"text\":\"0f1e2d3\"}\n");
    EXPECT_EQ(matcher.scan_transcript(path, std::nullopt, nullptr, LINE_LIMIT).first,
              std::vector<std::string>{SHA_B});

    for (const test::HostileEntry& entry : test::hostile_entries()) {
        if (entry.is_regular_file) continue;
        const auto hostile = dir / "hostile.jsonl";
        // Each entry is made at the same path, so the one from the previous round has to be
        // removed first.
        fs::remove_all(hostile);
        entry.make(hostile);
        const std::string outcome = test::run_guarded([&] {
            const auto [found, produced] = matcher.scan_transcript(
                hostile, CommitTimes{{SHA_A, 1000.0}},
                [](std::string_view) { return std::optional<double>(1000.0); }, LINE_LIMIT);
            return found.empty() && produced.empty();
        });
        // run_guarded reports its outcome as text, and "passed" is expected only when both lists
        // stayed empty; the entry's kind labels a failure.
        EXPECT_EQ(outcome, "passed") << entry.kind;
    }
}

TEST(ShaMatcher, ProducerWindowEndsAtTheCommitsSecond) {
    test::TempDir dir;
    const auto path = dir / "s.jsonl";
    // The line names no commit, so a producer is decided by call time alone and needs no mention
    // of the id.
    test::write_file(path, "call\n");
    const ShaMatcher matcher({SHA_A});
    // Offsets are the call's time relative to the commit at 1000. The window includes its early
    // end and runs up to, but not including, one second after the commit: a call at 1000.5 still
    // counts, one at 1001 does not.
    const std::vector<std::pair<double, bool>> offsets = {{-PRODUCER_WINDOW_SECONDS - 0.5, false},
                                                          {-PRODUCER_WINDOW_SECONDS, true},
                                                          {-1, true},
                                                          {0.5, true},
                                                          {1.0, false}};
    for (const auto& [offset, counts] : offsets) {
        // The init-capture copies offset into the lambda instead of capturing the structured
        // binding itself.
        const CallTimeReader at = [offset = offset](std::string_view) {
            return std::optional<double>(1000.0 + offset);
        };
        const auto produced =
            matcher.scan_transcript(path, CommitTimes{{SHA_A, 1000.0}}, at, LINE_LIMIT).second;
        EXPECT_EQ(!produced.empty(), counts) << offset;
    }
}

TEST(MergeScan, ProducersComeFirstWithoutRepeats) {
    const ShaSessions mentioned{{SHA_A, {"s1", "s2"}}, {SHA_B, {"s3"}}};
    const ShaSessions produced{{SHA_A, {"s2"}}, {"c0ffee0", {"s9"}}};
    const ShaSessions merged = merge_scan(mentioned, produced);
    // "s2" both produced and mentioned the commit: it moves ahead of "s1" and is listed once.
    EXPECT_EQ(merged.at(SHA_A), (std::vector<std::string>{"s2", "s1"}));
    EXPECT_EQ(merged.at(SHA_B), (std::vector<std::string>{"s3"}));
    // An id found only among the producers still gets an entry in the merged result.
    EXPECT_EQ(merged.at("c0ffee0"), (std::vector<std::string>{"s9"}));
}

}  // namespace
}  // namespace tavrin::adapter
