#include "tavrin/commands/log/change_answer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::log_cmd {
namespace {

Value answer(std::string_view text) { return json::parse(text); }

TEST(ChangeAnswer, AnEmptyOrOddAnswerReadsAsNothingGiven) {
    for (const char* text : {"{}", "[]", "null", R"({"changes": {}, "runs": "x", "truncated": 0,
             "window": [], "filters": "severity"})"}) {
        const Value odd = answer(text);
        EXPECT_TRUE(changes(odd).empty()) << text;
        EXPECT_TRUE(runs(odd).empty()) << text;
        EXPECT_FALSE(is_truncated(odd)) << text;
        EXPECT_FALSE(window_bounds(odd)) << text;
        EXPECT_TRUE(applied_filters(odd).empty()) << text;
        EXPECT_TRUE(runs_by_commit(odd).empty()) << text;
    }
}

TEST(ChangeAnswer, ReadsTheEnvelopeInTheServicesOrder) {
    const Value full = answer(R"({
        "changes": [{"commit_sha": "b"}, {"commit_sha": "a"}],
        "truncated": true,
        "window": {"since": "2024-05-01T00:00:00Z", "until": "2024-05-08T00:00:00Z"},
        "filters": {"severity": "error", "sources": ["pr", "live"], "marvane": "",
                    "primitive_types": ["element"], "unlisted": "x"},
        "extra": 1})");
    ASSERT_EQ(changes(full).size(), 2u);
    EXPECT_EQ(changes(full)[0]["commit_sha"], Value("b"));
    EXPECT_TRUE(is_truncated(full));
    EXPECT_EQ(window_bounds(full), (std::pair<std::string, std::string>{"2024-05-01T00:00:00Z",
                                                                        "2024-05-08T00:00:00Z"}));
    const std::vector<std::pair<std::string, std::string>> filters = {
        {"primitive_types", "element"}, {"sources", "pr,live"}, {"severity", "error"}};
    EXPECT_EQ(applied_filters(full), filters);
    // One bound alone shows no window.
    EXPECT_FALSE(window_bounds(answer(R"({"window": {"since": "2024-05-01"}})")));
}

TEST(ChangeAnswer, RunsMatchByCommitWithTheLastRunHolding) {
    const Value full = answer(R"({"runs": [
        {"commit_sha": "abc", "n": 1}, {"n": 2}, {"commit_sha": "", "n": 3}, "not a run",
        {"commit_sha": "abc", "n": 4}, {"commit_sha": "def", "n": 5}]})");
    const auto by_commit = runs_by_commit(full);
    ASSERT_EQ(by_commit.size(), 2u);
    EXPECT_EQ((*by_commit.at("abc"))["n"], Value(4));
    EXPECT_EQ((*by_commit.at("def"))["n"], Value(5));
}

TEST(ChangeAnswer, ReadersTreatEveryEmptyShapeAsNotGiven) {
    const Value record = answer(R"({"a": null, "b": "", "c": [], "d": {}, "e": false, "f": 0,
                                    "g": 0.0, "h": "x", "i": [1], "j": {"k": 1}})");
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "missing"})
        EXPECT_EQ(given(record, key), nullptr) << key;
    EXPECT_NE(given(record, "h"), nullptr);
    EXPECT_EQ(given_map(record, "i"), nullptr);
    EXPECT_NE(given_list(record, "i"), nullptr);
    EXPECT_EQ(given_list(record, "j"), nullptr);
    EXPECT_NE(given_map(record, "j"), nullptr);
    EXPECT_EQ(text_or(record, "b", "—"), "—");
    EXPECT_EQ(text_or(record, "i", "—"), "[1]");
}

// Counts are read as a script's int() reads an integer or a text; every other shape is 0.
TEST(ChangeAnswer, CountsFollowTheIntegerRulesOfTheReference) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::vector<std::string> texts = {
        "0", "3", " 12\n", "+4",  "-2",   "1_000", "_1",  "1_", "1__0",
        "",  " ", "x",     "1.5", "0x10", "007",   "- 1", "١٢", "9223372036854775806"};
    std::string input;
    for (const auto& t : texts)
        input += json::dump(Value(t), {.layout = json::Layout::compact}) + "\n";
    const auto expected = test::output_lines(test::run_python(R"(
import sys, json
for line in sys.stdin:
    text = json.loads(line)
    try:
        n = int(text)
    except ValueError:
        n = 0
    # Unicode digits are not taken: only ASCII decimal notation counts.
    if not text.strip().lstrip('+-').replace('_', '').isascii():
        n = 0
    print(n)
)",
                                                              input));
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(std::to_string(count_of(Value(texts[i]))), expected[i]) << texts[i];

    EXPECT_EQ(count_of(Value(5)), 5);
    EXPECT_EQ(count_of(Value(true)), 1);
    EXPECT_EQ(count_of(Value(2.0)), 0);
    EXPECT_EQ(count_of(Value()), 0);
    EXPECT_EQ(count_of(answer("[1]")), 0);
    EXPECT_EQ(count_of(answer("99999999999999999999999")),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(count_of(Value("99999999999999999999999")), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tavrin::log_cmd
