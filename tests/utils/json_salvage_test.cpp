// Reading JSON objects out of damaged text, checked against the reference: a loop over Python's
// json.JSONDecoder().raw_decode that skips space, tab, LF and CR between values and steps one
// character forward after a syntax error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::json {
namespace {

// Returning true asks for the next object, so this gathers them all in text order. Each object is
// moved out of the visitor's reference.
std::vector<Value> salvaged(std::string_view text) {
    std::vector<Value> found;
    for_each_salvaged_object(text, [&](Value& object) {
        found.push_back(std::move(object));
        return true;
    });
    return found;
}

// These options must stay in step with the separators and ensure_ascii arguments in REFERENCE,
// since the two outputs are compared as text.
std::string compact(const std::vector<Value>& values) {
    return dump(List(values.begin(), values.end()),
                {.layout = Layout::compact, .ensure_ascii = false});
}

// Prints one line per input text. A value that is not an object is consumed whole and dropped, so
// objects inside a complete array are not reported, while objects inside a broken outer value are
// found once the scan has stepped past its opening bracket.
constexpr const char* REFERENCE = R"py(
import json, sys
decoder = json.JSONDecoder()
for text in json.load(sys.stdin):
    found, pos = [], 0
    while True:
        while pos < len(text) and text[pos] in ' \t\n\r':
            pos += 1
        if pos >= len(text):
            break
        try:
            value, pos = decoder.raw_decode(text, pos)
        except json.JSONDecodeError:
            pos += 1
            continue
        if isinstance(value, dict):
            found.append(value)
    print(json.dumps(found, separators=(',', ':'), ensure_ascii=False))
)py";

const std::string RECORD =
    "{\n  \"resource\": {\n    \"attributes\": {\n      \"service.name\": \"gemini-cli\"\n    "
    "}\n  },\n  \"attributes\": {\n    \"session.id\": \"s-1\",\n    \"n\": [1, 2.5, -3e2]\n  "
    "}\n}\n";

TEST(JsonSalvage, FindsWhatTheReferenceFindsInDamagedText) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Cutting 20 bytes off RECORD ends it just after the opening bracket of "n". The outer object
    // then fails to parse, but the complete value of "resource" inside it is still found as an
    // object of its own.
    const std::vector<std::string> cases{
        "",
        RECORD + RECORD,
        RECORD + "{\"a\":1}\n{\"b\":{\"c\":[]}}\n" + RECORD,
        RECORD + "[1, {\"inner\": 2}]\n42 \"text\" true null\n" + RECORD,
        RECORD + "plain words between records\n" + RECORD,
        RECORD + RECORD.substr(0, RECORD.size() - 20),
        RECORD + "{\"resource\": {\"attributes\": {\"session.id\": \"cut\"}}, \"attrib",
        "\"stray quote " + RECORD + " closes here\" " + RECORD,
        "[[[[[[[[[[ {\"x\":1} {\"y\":[{\"z\":2}, 3",
        "{\"a\": {\"b\": {\"c\": {\"d\": 1}, \"e\": ",
        "{\"s\": \"unterminated with \\\"{\\\"q\\\": 1}\\\" and {\"r\": 2} inside",
        "{\"nan\": NaN, \"inf\": Infinity, \"ninf\": -Infinity, \"big\": "
        "123456789012345678901234567890}",
        "{\"dup\": 1, \"other\": 2, \"dup\": 3}",
        "{\"ctl\": \"a\tb\"} {\"ok\": \"a\\tb\"}",
        "{\"esc\": \"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\"} {\"bad\": \"\\x\"} {\"after\": 1}",
        "01 {\"n\": 01} {\"m\": 1.} {\"k\": -} {\"e\": 1e5} {\"z\": -0} {\"f\": 1E+2}",
        "{\"trailing\": [1,]} {\"comma\": {\"a\":1,}} {\"ws\" \t\r\n : \n [ 1 , 2 ] }",
        "{\"caf\xC3\xA9\": \"\xE2\x82\xAC\"} \xC3\xA9 {\"after\": true}",
        "}{]{\"a\":{\"b\":\"c\"}}}}",
    };
    Value input = List{};
    for (const std::string& text : cases) input.as_list().push_back(text);
    const auto expected = test::output_lines(test::run_python(
        REFERENCE, dump(input, {.layout = Layout::compact, .ensure_ascii = false})));
    // Stops before the loop indexes expected, which needs exactly one output line per case.
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(compact(salvaged(cases[i])), expected[i]) << cases[i];
}

// Both a high half without its partner and a low half alone become U+FFFD, the bytes EF BF BD, and
// the object is kept rather than treated as a syntax error.
TEST(JsonSalvage, AnUnpairedSurrogateEscapeReadsAsTheReplacementCharacter) {
    const auto found = salvaged(R"({"a": "x\ud800y", "b": "\udc00"})");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (Value(Map{{"a", "x\xEF\xBF\xBDy"}, {"b", "\xEF\xBF\xBD"}})));
}

TEST(JsonSalvage, StopsWhenTheVisitorHasWhatItNeeds) {
    int visited = 0;
    // The visitor returns true at the first object (1 < 2) and false at the second (2 < 2), so the
    // third is not visited.
    for_each_salvaged_object("{\"a\":1} {\"b\":2} {\"c\":3}",
                             [&](Value&) { return ++visited < 2; });
    EXPECT_EQ(visited, 2);
}

TEST(JsonSalvage, StepsThroughNestingTooDeepToReadWithoutLosingWhatFollows) {
    // With 5000 opening and 4000 closing brackets, the first 1000 starts cannot balance. A later
    // start reads an array with {"x":1} inside, and any closing brackets left over are stepped
    // over one at a time until the last object.
    const std::string deep = std::string(5000, '[') + "{\"x\":1}" + std::string(4000, ']');
    // The object sits inside an array that a later start reads whole, which drops it.
    EXPECT_EQ(compact(salvaged(deep + " {\"after\":2}")), R"([{"after":2}])");
}

}  // namespace
}  // namespace tavrin::json
