/*
 * Checks JSON writing against Python's json module and JSON reading against the writer and
 * hand-written results. The values from tricky_values() serve twice: each is dumped under every
 * option set and compared with Python's text, then dumped and parsed back to an equal value. The
 * remaining tests pin down number kinds, repeated keys, rejected input, nesting depth and texts
 * that hold several documents in a row. The comparison with Python is skipped when no Python is
 * available, but the others need only the library.
 */
#include "tavrin/utils/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/python_oracle.hpp"

namespace tavrin {
namespace {

using json::Layout;

// Values whose written form has caught writers out: escapes, surrogate pairs, key order by code
// point (UTF-16 order differs above U+D7FF), empties inside indentation, float forms.
List tricky_values() {
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 alone
    // does not fit a long long. Integers outside that range are given as digits through
    // Value::integer. Among the keys, code point order puts U+E000 and U+FFFD before U+1F600,
    // whereas UTF-16 order would put U+1F600 first, as its leading unit is D83D.
    return {
        Value(),
        true,
        0,
        -9223372036854775807LL - 1,
        List{0.1, 1.0, -0.0, 1e-5, 1e16, 1.5e300, 123456.789, 5e-324},
        "",
        "quote \" backslash \\ slash / \b\f\n\r\t \x01\x1f\x7f",
        "caf\xc3\xa9 \xe2\x80\xa8 \xef\xbb\xbf \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
        List{List{}, Map{}, List{List{}}, Map{{"a", Map{}}}},
        Map{{"z", 1},
            {"a", List{1, Map{{"y", Value()}, {"b", false}}}},
            {"\xc3\xa9", "x"},
            {"\xef\xbf\xbd", 1},
            {"\xf0\x9f\x98\x80", 2},
            {"\xee\x80\x80", 3},
            {"A", 4},
            {"", 5}},
        Map{{"nested", List{Map{}, List{1, 2}, "\xe2\x82\xac"}}},
        List{Value::integer("9223372036854775808"), Value::integer("-9223372036854775809"),
             Value::integer("18446744073709551616"),
             Value::integer("-123456789012345678901234567890")},
    };
}

TEST(JsonDump, MatchesPythonJsonDumpsForEveryLayout) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Each entry pairs the writer's options with the json.dumps arguments that must give the same
    // text, so the two halves have to be changed together. The spaced layout needs no arguments
    // because it is Python's default.
    const std::vector<std::pair<json::DumpOptions, std::string>> option_sets = {
        {{.layout = Layout::compact}, "separators=(',', ':')"},
        {{.layout = Layout::spaced}, ""},
        {{.layout = Layout::indented, .indent = 2}, "indent=2"},
        {{.layout = Layout::indented, .indent = 4, .sort_keys = true}, "indent=4, sort_keys=True"},
        {{.layout = Layout::indented, .indent = 0}, "indent=0"},
        {{.layout = Layout::spaced, .ensure_ascii = false}, "ensure_ascii=False"},
        {{.layout = Layout::compact, .ensure_ascii = false, .sort_keys = true},
         "separators=(',', ':'), ensure_ascii=False, sort_keys=True"},
    };
    // The outer json.dumps turns each result into a JSON string, so indented text with line breaks
    // still takes exactly one line of output.
    std::string script = "import json,sys\nfor v in json.load(sys.stdin):\n";
    for (const auto& [options, python] : option_sets)
        script += " print(json.dumps(json.dumps(v, " + python + ")))\n";
    const List values = tricky_values();
    const auto lines = test::output_lines(test::run_python(script, json::dump(Value(values))));
    ASSERT_EQ(lines.size(), values.size() * option_sets.size());
    for (std::size_t v = 0; v < values.size(); ++v) {
        for (std::size_t o = 0; o < option_sets.size(); ++o) {
            EXPECT_EQ(json::dump(values[v], option_sets[o].first),
                      json::parse(lines[v * option_sets.size() + o]).as_string())
                << "value " << v << " with " << option_sets[o].second;
        }
    }
}

TEST(JsonDump, SpecialFloatsDatesAndBadUtf8) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json::dump(List{std::nan(""), inf, -inf}), "[NaN, Infinity, -Infinity]");
    // The 60 is microseconds, padded to six digits as .000060, and the -90 is an offset in
    // minutes, written as -01:30.
    EXPECT_EQ(json::dump(List{Date{2024, 1, 2}, DateTime{{2024, 1, 2}, 3, 4, 5, 60, -90}}),
              "[\"2024-01-02\", \"2024-01-02T03:04:05.000060-01:30\"]");
    // Text that is not UTF-8 is written as replacement characters, so the output stays readable.
    EXPECT_EQ(json::dump(std::string("a\xff")), "\"a\\ufffd\"");
    EXPECT_EQ(json::dump(std::string("a\xff"), {.ensure_ascii = false}), "\"a\xef\xbf\xbd\"");
}

TEST(JsonParse, ReadsBackWhatItWritesInEveryLayout) {
    for (const Value& value : tricky_values()) {
        for (Layout layout : {Layout::compact, Layout::spaced, Layout::indented}) {
            for (bool ascii : {true, false}) {
                // Strings are written both as escapes and as raw UTF-8, so the parser must read
                // either form back to the same bytes.
                const auto text = json::dump(value, {.layout = layout, .ensure_ascii = ascii});
                EXPECT_EQ(json::parse(text), value) << text;
            }
        }
    }
}

TEST(JsonParse, KeepsKeyOrderAndNumberKinds) {
    const Value doc = json::parse(
        R"({"b": 1, "a": 1.0, "c": 1e2, "b": [9223372036854775807, 18446744073709551616, -0, "\ud83d\ude00"]})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.as_map()) keys.push_back(key);
    // A repeated key keeps its first place and takes its last value.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    // A decimal point or an exponent makes a number a float even when its value is whole, as with
    // 1.0 and 1e2. Without either, even -0 stays an integer.
    EXPECT_TRUE(doc["a"].is_float());
    EXPECT_TRUE(doc["c"].is_float());
    const List& numbers = doc["b"].as_list();
    EXPECT_EQ(numbers[0].as_int(), std::numeric_limits<std::int64_t>::max());
    // This is 2^64, too large for 64 bits, so it is kept as its digits instead of being rounded to
    // a double.
    EXPECT_EQ(numbers[1].as_big_int().digits, "18446744073709551616");
    EXPECT_TRUE(numbers[2].is_int());
    EXPECT_EQ(numbers[3].as_string(), "\xf0\x9f\x98\x80");
}

// Ledger lines are hashed over their JSON text: an integer beyond 64 bits must come back with
// the same digits, not as 9.223372036854776e+18.
TEST(JsonParse, IntegersBeyondSixtyFourBitsWriteBackWithTheSameDigits) {
    // The word "error" stands for a text that try_parse refuses, here because of leading zeros. In
    // the last case 18446744073709551615.0 has a decimal point, so it is read as a double and may
    // lose digits, unlike the integer beside it.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":9223372036854775808})", R"({"id":9223372036854775808})"},
        {R"({"id":-9223372036854775809})", R"({"id":-9223372036854775809})"},
        {"[00123456789012345678901234567890]", "error"},
        {"[123456789012345678901234567890, 1.5e300, 18446744073709551615.0]",
         "[123456789012345678901234567890,1.5e+300,1.8446744073709552e+19]"},
    };
    for (const auto& [text, written] : cases) {
        const auto parsed = json::try_parse(text);
        EXPECT_EQ(parsed ? json::dump(*parsed, {.layout = Layout::compact}) : "error", written);
    }
}

TEST(JsonParse, RejectsBrokenDocuments) {
    // Both entry points must refuse the same texts: parse by throwing, try_parse by returning
    // nullopt. Content after a complete document, as in "{} x", counts as broken too.
    for (const char* text :
         {"", "  ", "{", "[1,]", "nul", "{} x", "{\"a\" 1}", "\"\xff\"", "'a'"}) {
        EXPECT_THROW(json::parse(text), json::ParseError) << text;
        EXPECT_EQ(json::try_parse(text), std::nullopt) << text;
    }
    EXPECT_EQ(json::try_parse("[1]"), Value(List{1}));
}

TEST(JsonParse, NonFiniteNumbersOnlyWhenAllowed) {
    const char* text = R"({"a": NaN, "b": [Infinity, -Infinity], "a": 1e-05, "n": 1})";
    EXPECT_THROW(json::parse(text), json::ParseError);
    // The repeated key "a" starts as NaN and ends as 1e-05, so the result has the later number in
    // the first position.
    const Value read = json::parse_allowing_non_finite(text);
    EXPECT_EQ(json::dump(read, {.layout = Layout::compact}),
              R"({"a":1e-05,"b":[Infinity,-Infinity],"n":1})");
    EXPECT_TRUE(std::isnan(json::parse_allowing_non_finite(" NaN ").as_float()));
    // The wider reader admits only the spellings NaN, Infinity and -Infinity, so "nan" and "-Inf"
    // still fail, and ordinary syntax errors are still refused.
    for (const char* broken : {"", "{", "[NaN,]", "nan", "{} x", "\"\xff\"", "[-Inf]"})
        EXPECT_THROW(json::parse_allowing_non_finite(broken), json::ParseError) << broken;
}

TEST(JsonParse, RefusesNestingDeepEnoughToExhaustTheStack) {
    // Any depth limit in the parser must admit 500 levels and must end 100000 levels with a
    // ParseError instead of a crash.
    EXPECT_NO_THROW(json::parse(std::string(500, '[') + std::string(500, ']')));
    EXPECT_THROW(json::parse(std::string(100000, '[')), json::ParseError);
}

TEST(JsonParseConcatenated, SplitsDocumentsWithOrWithoutWhitespace) {
    // Brackets and escaped quotes inside a string must not end a document, and neighbours such as
    // "s"3 or null-1.5 split with no space between them.
    const auto docs = json::parse_concatenated(
        "{\"a\":\"}{\\\"\"}{\"b\":[1,{}]}\n[\"]\"] \"s\"3\ttrue null-1.5\n\n");
    const std::vector<Value> expected = {
        Map{{"a", "}{\""}}, Map{{"b", List{1, Map{}}}}, List{"]"}, "s", 3, true, Value(), -1.5};
    EXPECT_EQ(docs, expected);
    EXPECT_TRUE(json::parse_concatenated(" \n\t").empty());
}

TEST(JsonParseConcatenated, ReportsWhereABrokenDocumentStarts) {
    for (const char* text : {"{\"a\":1}\n{\"b\":", "{\"a\":1} ]", "{\"a\":1},{}", "1 tru"}) {
        EXPECT_THROW(json::parse_concatenated(text), json::ParseError) << text;
    }
    try {
        json::parse_concatenated("{}\n{\"b\":}");
        FAIL();
    } catch (const json::ParseError& error) {
        // The first document takes bytes 0 and 1 and the line break byte 2, so the broken one
        // starts at byte 3. The message gives that start, not byte 8, where the value is missing.
        EXPECT_NE(std::string(error.what()).find("at byte 3"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace tavrin
