#include "tavrin/utils/value_repr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "support/python_oracle.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin {
namespace {

TEST(Repr, ScalarsContainersAndDates) {
    struct Case {
        Value value;
        std::string expected;
    };
    const Case cases[] = {
        {Value(), "None"},
        {Value(true), "True"},
        {Value(false), "False"},
        {Value(-42), "-42"},
        {Value(1.0), "1.0"},
        {Value(List{}), "[]"},
        {Value(Map{}), "{}"},
        {Value(List{1, "a", Value(), List{}}), "[1, 'a', None, []]"},
        {Value(Map{{"k", List{true}}, {"it's", Map{{"x", 0.5}}}}),
         "{'k': [True], \"it's\": {'x': 0.5}}"},
        {Value(Date{2024, 1, 2}), "datetime.date(2024, 1, 2)"},
        {Value(DateTime{{2024, 1, 2}, 3, 4, 0, 0, std::nullopt}),
         "datetime.datetime(2024, 1, 2, 3, 4)"},
        {Value(DateTime{{2024, 1, 2}, 0, 0, 5, 0, std::nullopt}),
         "datetime.datetime(2024, 1, 2, 0, 0, 5)"},
        {Value(DateTime{{2024, 1, 2}, 3, 4, 0, 7, 0}),
         "datetime.datetime(2024, 1, 2, 3, 4, 0, 7, tzinfo=datetime.timezone.utc)"},
        {Value(DateTime{{2024, 1, 2}, 3, 4, 5, 0, 330}),
         "datetime.datetime(2024, 1, 2, 3, 4, 5, "
         "tzinfo=datetime.timezone(datetime.timedelta(seconds=19800)))"},
        {Value(DateTime{{2024, 1, 2}, 3, 4, 5, 0, -300}),
         "datetime.datetime(2024, 1, 2, 3, 4, 5, "
         "tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=68400)))"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.value), c.expected);
}

// No YAML timestamp has an offset of a day or more, but a value made otherwise may: its printing
// reckons wide enough not to overflow, as Python's time differences would show it.
TEST(Repr, TheExtremeOffsetsPrintWithoutOverflow) {
    const auto at = [](int offset) { return DateTime{{2024, 1, 2}, 3, 4, 0, 0, offset}; };
    const int lowest = std::numeric_limits<int>::min();
    const int highest = std::numeric_limits<int>::max();
    EXPECT_EQ(repr(Value(at(lowest))),
              "datetime.datetime(2024, 1, 2, 3, 4, tzinfo=datetime.timezone("
              "datetime.timedelta(days=-1491309, seconds=78720)))");
    EXPECT_EQ(repr(Value(at(highest))),
              "datetime.datetime(2024, 1, 2, 3, 4, tzinfo=datetime.timezone("
              "datetime.timedelta(days=1491308, seconds=7620)))");
    EXPECT_EQ(iso_format(at(lowest)), "2024-01-02T03:04:00-35791394:08");
    EXPECT_EQ(iso_format(at(highest)), "2024-01-02T03:04:00+35791394:07");
}

TEST(Repr, DateTimeFormsAndTheirStrMatchPython) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::vector<std::pair<DateTime, std::string>> cases = {
        {DateTime{{2024, 1, 2}, 3, 4, 5, 6, -90},
         "datetime.datetime(2024,1,2,3,4,5,6,tzinfo=tz(td(minutes=-90)))"},
        {DateTime{{1, 12, 31}, 23, 59, 59, 999999, 14 * 60},
         "datetime.datetime(1,12,31,23,59,59,999999,tzinfo=tz(td(minutes=840)))"},
        {DateTime{{2024, 2, 29}, 0, 0, 0, 0, std::nullopt}, "datetime.datetime(2024,2,29)"},
    };
    std::string script = "import datetime\ntz=datetime.timezone\ntd=datetime.timedelta\n";
    for (const auto& [value, python] : cases)
        script += "print(repr(" + python + "))\nprint(" + python + ".isoformat())\nprint(str(" +
                  python + "))\n";
    const auto lines = test::output_lines(test::run_python(script));
    ASSERT_EQ(lines.size(), cases.size() * 3);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(repr(Value(cases[i].first)), lines[3 * i]);
        EXPECT_EQ(iso_format(cases[i].first), lines[3 * i + 1]);
        EXPECT_EQ(str(Value(cases[i].first)), lines[3 * i + 2]);
    }
}

TEST(Repr, StringsMatchPythonQuotingAndEscapes) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    List strings = {"",
                    "plain",
                    "it's",
                    "say \"hi\"",
                    "both ' and \"",
                    "back\\slash",
                    "tab\there\r\n",
                    "\x01\x1f\x7f",
                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                    "\xc2\xa0\xc2\xad\xe2\x80\xa8\xe2\x80\x8b",
                    "\xef\xbb\xbf\xee\x80\x80\xe3\x80\x80",
                    "e\xcc\x81",
                    "\xcd\xb8 unassigned"};
    // Every character of the first code blocks, one string each, so each category boundary is seen.
    for (char32_t cp = 0; cp < 0x300; ++cp) {
        std::string s;
        codepoint::append_utf8(s, cp);
        strings.push_back(s);
    }
    const auto input = json::dump(Value(strings));
    const auto lines = test::output_lines(test::run_python(
        "import json,sys\nfor s in json.load(sys.stdin): print(json.dumps(repr(s)))", input));
    ASSERT_EQ(lines.size(), strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) {
        EXPECT_EQ(repr(strings[i]), json::parse(lines[i]).as_string()) << json::dump(strings[i]);
    }
}

TEST(Repr, InvalidUtf8ShowsAsReplacementCharacter) {
    EXPECT_EQ(repr(Value(std::string("a\xff"
                                     "b\xc3"))),
              "'a\xef\xbf\xbd"
              "b\xef\xbf\xbd'");
}

TEST(FloatRepr, MatchesPythonShortestRoundTrip) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.5,
                                        0.1,
                                        0.1 + 0.2,
                                        1e-4,
                                        1e-5,
                                        1.5e-5,
                                        123456.789,
                                        1e15,
                                        1e16,
                                        1.5e16,
                                        9007199254740993.0,
                                        1e22,
                                        1e100,
                                        5e-324,
                                        std::numeric_limits<double>::max(),
                                        2.5e-7,
                                        100.0,
                                        1234567890123456.7,
                                        inf,
                                        -inf,
                                        std::nan("")};
    // Hex float text is exact and independent of the formatting under test.
    std::string input;
    for (double v : values) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%a\n", v);
        input += buffer;
    }
    const auto lines = test::output_lines(test::run_python(
        "import sys\nfor line in sys.stdin: print(repr(float.fromhex(line.strip())))", input));
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(float_repr(values[i]), lines[i]) << input;
}

}  // namespace
}  // namespace tavrin
