/*
 * Checks text helpers for UTF-8, line ends, case, whitespace, splitting and number parsing. Some
 * tests feed the same input to a Python process and compare its output with ours; these begin with
 * the skip macro, since they mean nothing without that interpreter. The others compare with
 * literal results, often written as raw bytes so that invalid and cut-short sequences can be
 * spelled out. Functions that return views have their pieces copied into strings before
 * comparison.
 */
#include "tavrin/utils/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/utils/codepoint.hpp"

namespace tavrin::text {
namespace {

// Builds one text of all 1,112,064 code points that UTF-8 can encode. The spaces keep neighbours
// from affecting each other, as context can change lower-casing, and let a failing test split the
// text to find the culprit.
std::string every_code_point_separated_by_spaces() {
    std::string text;
    for (char32_t c = 0; c < 0x110000; ++c) {
        // Surrogates have no valid UTF-8 form, so including them would make Python's strict decode
        // fail on the whole text.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (!text.empty()) text.push_back(' ');
        codepoint::append_utf8(text, c);
    }
    return text;
}

// Copies the views into owned strings, so the results can be compared with vectors of literals and
// no longer depend on the text they point into.
std::vector<std::string> as_strings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

TEST(Utf8, StrictValidationRejectsWhatPythonRejects) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xED\x9F\xBF", true},           // U+D7FF, just below the surrogates
        {"\xE9", false},                  // a lone Latin-1 byte
        {"\xC3", false},                  // truncated at the end
        {"\xE2\x82", false},              // truncated three-byte sequence
        {"\xC0\xAF", false},              // overlong "/"
        {"\xE0\x80\xAF", false},          // overlong three-byte form
        {"\xF0\x80\x80\xAF", false},      // overlong four-byte form
        {"\xED\xA0\x80", false},          // encoded surrogate U+D800
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\x80", false},                  // stray continuation byte
        {"\xF8\x88\x80\x80\x80", false},  // five-byte form
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        // Python judges the same bytes against the same expected flag, so a wrong entry in the
        // table fails as well as a wrong validator.
        std::string oracle = test::run_python(
            "import sys\n"
            "try:\n sys.stdin.buffer.read().decode('utf-8'); print('ok')\n"
            "except UnicodeDecodeError: print('bad')\n",
            c.bytes);
        EXPECT_EQ(oracle == "ok\n", c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, ValidatorAcceptsSequencesSplitAcrossPieces) {
    const std::string text = "a\xE2\x82\xAC\xF0\x9F\x98\x80z";
    // The text has 9 bytes, so there are 10 cuts, including an empty first or last piece. A cut at
    // 2 leaves "\xE2" waiting for its two continuation bytes in the next feed.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Validator validator;
        validator.feed(std::string_view(text).substr(0, cut));
        EXPECT_TRUE(validator.valid_so_far());
        validator.feed(std::string_view(text).substr(cut));
        EXPECT_TRUE(validator.finish()) << cut;
    }
    Utf8Validator truncated;
    truncated.feed("ok\xE2\x82");
    // An unfinished sequence is not yet an error, because the next piece could complete it. Only
    // finish() knows that no more bytes come and rejects it.
    EXPECT_TRUE(truncated.valid_so_far());
    EXPECT_FALSE(truncated.finish());
}

TEST(Utf8, FallbackDecodesTheWholeTextAsLatin1WhenAnyByteIsInvalid) {
    EXPECT_EQ(decode_utf8_or_latin1("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(decode_utf8_or_latin1("\xE9"), "\xC3\xA9");
    // The valid "é" at the start is decoded as two Latin-1 characters too.
    EXPECT_EQ(decode_utf8_or_latin1("\xC3\xA9 \xFF"), "\xC3\x83\xC2\xA9 \xC3\xBF");
    // The explicit lengths keep the NUL, which would otherwise end the literal. Byte 0x85 is above
    // ASCII and grows to the two bytes C2 85.
    EXPECT_EQ(latin1_to_utf8(std::string("\x00\x85", 2)), std::string("\x00\xC2\x85", 3));
}

TEST(Utf8, ReplacingDecoderMatchesPythonErrorsReplace) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // One U+FFFD per maximal ill-formed subsequence: a cut-short sequence is one replacement, a
    // byte that cannot begin or continue a sequence is one of its own.
    const std::vector<std::string> inputs = {
        "plain",
        "caf\xC3\xA9",
        "\xE2\x82"
        "A",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\xC0\xAF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\x80\x80x",
        "\xE0\x80\xAF",
        "a\xFF"
        "b\xFE",
        "\xF0\x9F\x98\x80\xF0",
        "\xE1\x80\xE1\x80\x80",
    };
    // In the last input, "\xE1\x80" is cut short by the next "\xE1" and gives one U+FFFD, then
    // "\xE1\x80\x80" decodes normally as U+1000.
    for (const auto& input : inputs) {
        const std::string oracle = test::run_python(
            "import sys\n"
            "sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8', 'replace')"
            ".encode('utf-8'))\n",
            input);
        EXPECT_EQ(decode_replacing(input), oracle) << testing::PrintToString(input);
    }
}
// What a terminal would act on goes: C0 (ESC and BEL of a title or a screen clear), DEL and C1
// (U+0085, and the single-byte CSI a terminal may honour once decoded); invalid UTF-8 becomes
// U+FFFD. A one-line message keeps no line break either; text of several lines keeps LF and TAB.
TEST(WithoutControlCharacters, LeavesNothingATerminalActsOn) {
    // The literal is broken before "31m" because a hex escape takes every hex digit that follows,
    // so "\x9b31" would be read as one escape.
    const std::string hostile =
        "https://x.example/\x1b]0;PWN\x07\x1b[2J\r\n\tnext\x7f\xc2\x85\xc2\x9b"
        "31m\xff caf\xc3\xa9";
    // Only the control characters go, not the sequences they start: "\x1b[2J" leaves "[2J" as
    // plain visible text.
    EXPECT_EQ(without_control_characters(hostile),
              "https://x.example/]0;PWN[2Jnext31m\xef\xbf\xbd caf\xc3\xa9");
    // CR is dropped even with the flag set, so "\r\n\t" becomes "\n\t".
    EXPECT_EQ(without_control_characters(hostile, /*keep_newline_and_tab=*/true),
              "https://x.example/]0;PWN[2J\n\tnext31m\xef\xbf\xbd caf\xc3\xa9");
    EXPECT_EQ(without_control_characters("plain [text] \xe2\x9c\x93"), "plain [text] \xe2\x9c\x93");
}

TEST(Newlines, CrLfAndLoneCrBecomeOneLf) {
    EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\n\r"), "a\nb\nc\n\n\n");
    // The first CR stands alone and the second pairs with the LF, giving two line breaks and not
    // three.
    EXPECT_EQ(normalize_newlines("\r\r\n"), "\n\n");
    // A pair split between two pieces still yields one LF.
    NewlineNormalizer normalizer;
    std::string out;
    // The normalizer has to remember that this piece ended in CR. Otherwise the LF opening the
    // next piece would count as a second break.
    normalizer.feed("x\r", out);
    normalizer.feed("\ny\r", out);
    normalizer.feed("z", out);
    EXPECT_EQ(out, "x\ny\nz");
}

TEST(SplitLines, MatchesPythonAtEveryBoundary) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Besides the real breaks, the text holds near misses that must not split: \x1f, U+0084 and
    // U+202A. It ends in a cut-short sequence, which surrogateescape carries through Python
    // unchanged.
    const std::string text =
        "a\nb\rc\r\nd\ve\ff\x1cg\x1dh\x1ei\x1fj\xc2\x85k\xe2\x80\xa8l\xe2\x80\xa9m"
        "\xe2\x80\xaan\xc2\x84o\r\r\n\n\xe2\x80";
    for (bool keep_ends : {false, true}) {
        std::string oracle = test::run_python(
            "import sys\n"
            "for line in sys.stdin.buffer.read().decode('utf-8', 'surrogateescape')"
            ".splitlines(" +
                std::string(keep_ends ? "True" : "False") +
                "):\n"
                " sys.stdout.buffer.write(line.encode('utf-8', 'surrogateescape') + b'\\0')\n",
            text);
        std::vector<std::string> expected;
        // Python ends each line with NUL, a byte the text does not contain, so lines that keep
        // their own breaks can still be told apart. The separator needs its length of 1, or it
        // would be an empty view.
        for (auto part : split(oracle, std::string_view("\0", 1))) expected.emplace_back(part);
        expected.pop_back();  // after the last separator
        EXPECT_EQ(as_strings(splitlines(text, {.keep_ends = keep_ends})), expected);
    }
}

TEST(SplitLines, EndsAndEmptyText) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(as_strings(splitlines("")), Lines{});
    // A break ends a line and does not open another, so "\n" is one empty line while an empty text
    // has none.
    EXPECT_EQ(as_strings(splitlines("\n")), Lines{""});
    EXPECT_EQ(as_strings(splitlines("a\n\nb")), (Lines{"a", "", "b"}));
    EXPECT_EQ(as_strings(splitlines("a\nb")), (Lines{"a", "b"}));
    EXPECT_EQ(as_strings(splitlines("a\nb\n", {.keep_ends = true})), (Lines{"a\n", "b\n"}));
}

TEST(SplitLines, WithoutCrBreaksCrIsAnOrdinaryCharacter) {
    using Lines = std::vector<std::string>;
    // "\r\n" now breaks at the LF alone, which leaves the CR as part of the line. Other breaks
    // such as form feed still apply.
    EXPECT_EQ(as_strings(splitlines("a\rb\r\nc\fd", {.break_at_cr = false})),
              (Lines{"a\rb\r", "c", "d"}));
    EXPECT_EQ(as_strings(splitlines("a\r\nb\f", {.keep_ends = true, .break_at_cr = false})),
              (Lines{"a\r\n", "b\f"}));
}

TEST(CodePoints, CountsAndPrefixes) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
    EXPECT_EQ(code_point_count(text), 4u);
    EXPECT_EQ(code_point_count(""), 0u);
    // The limit counts code points, not bytes: two of them take three bytes here, and the cut
    // never falls inside a sequence.
    EXPECT_EQ(first_code_points(text, 2), "a\xC3\xA9");
    EXPECT_EQ(first_code_points(text, 4), text);
    EXPECT_EQ(first_code_points(text, 99), text);
    EXPECT_EQ(first_code_points(text, 0), "");
    // Invalid bytes count one each.
    EXPECT_EQ(code_point_count("\xE9\xE9z"), 3u);
}

TEST(Lower, MatchesPythonForEveryCodePoint) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    std::string text = every_code_point_separated_by_spaces();
    std::string oracle = test::run_python(
        "import sys\n"
        "sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').lower().encode())\n",
        text);
    std::string lowered = lower(text);
    // Equal texts end the test here. Only a mismatch pays for splitting, and ASSERT_EQ then stops
    // at the first differing piece instead of reporting every later one.
    if (lowered == oracle) return;
    auto ours = split(lowered, " ");
    auto theirs = split(oracle, " ");
    auto original = split(text, " ");
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        ASSERT_EQ(ours[i], theirs[i]) << "lower-casing " << original[i];
    FAIL() << "lower-cased texts differ in length";
}

TEST(Lower, SpecialCasesThatGrowOrDependOnContext) {
    EXPECT_EQ(lower("\xC4\xB0stanbul"), "i\xCC\x87stanbul");  // İ -> i + combining dot
    // The capital sigma ends the word, so it becomes the final form CF 82 rather than CF 83. The
    // test over every code point cannot reach this, as spaces isolate each letter there.
    EXPECT_EQ(lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
    EXPECT_EQ(lower("MiXeD 123"), "mixed 123");
}

TEST(Whitespace, TableMatchesPythonIsspace) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Both sides list the code points as decimal numbers joined by spaces, and the newline added
    // to ours below matches the one print() writes.
    std::string oracle =
        test::run_python("print(' '.join(str(c) for c in range(0x110000) if chr(c).isspace()))");
    std::string ours;
    for (char32_t c = 0; c < 0x110000; ++c)
        if (is_space(c)) ours += (ours.empty() ? "" : " ") + std::to_string(c);
    EXPECT_EQ(ours + "\n", oracle);
    EXPECT_TRUE(is_space(std::string_view(" \t\xE3\x80\x80")));
    // A text is whitespace only if it has at least one character and all of them are, so the empty
    // text is not, as in Python.
    EXPECT_FALSE(is_space(std::string_view("")));
    EXPECT_FALSE(is_space(std::string_view(" x ")));
}

TEST(Strip, BehavesLikePythonStrip) {
    const std::string nbsp = "\xC2\xA0";
    const std::string ideographic = "\xE3\x80\x80";
    // \x1f is stripped as whitespace although splitlines does not break at it.
    EXPECT_EQ(strip(" \t\n" + nbsp + "a b" + ideographic + "\x1f"), "a b");
    EXPECT_EQ(lstrip("  a  "), "a  ");
    EXPECT_EQ(rstrip("  a  "), "  a");
    EXPECT_EQ(strip(" \n "), "");
    // An invalid byte is not whitespace and stops the strip.
    EXPECT_EQ(strip(" \xE9 "), "\xE9");
    EXPECT_EQ(rstrip("a\xE2\x82 "), "a\xE2\x82");
    // The second argument is a set of characters and not a prefix or suffix, so "x" and "y" go in
    // whatever order they come.
    EXPECT_EQ(strip("xxhixyx", "xy"), "hi");
    EXPECT_EQ(strip("\xC3\xA9"
                    "a\xC3\xA9",
                    "\xC3\xA9"),
              "a");
}

TEST(Strip, RightStripOfGivenCharacters) {
    EXPECT_EQ(rstrip("https://h.example///", "/"), "https://h.example");
    EXPECT_EQ(rstrip("/", "/"), "");
    EXPECT_EQ(rstrip("a/b", "/"), "a/b");
}

TEST(Given, AnEmptyTextIsNotGivenButABlankOneIs) {
    const std::optional<std::string> none;
    EXPECT_FALSE(given(none));
    EXPECT_FALSE(given(std::string()));
    EXPECT_TRUE(given(std::string(" ")));
    // Absent and empty both come out as nullopt, so a caller of if_given has one case to handle.
    EXPECT_EQ(if_given(none), std::nullopt);
    EXPECT_EQ(if_given(std::string()), std::nullopt);
    EXPECT_EQ(if_given(std::string("x")), "x");
}

TEST(ReplaceAll, EveryOccurrenceOnceAndNeverTheReplacement) {
    std::string text = "aXbXX";
    // Each of the three X is doubled once. Searching the inserted text again would find X each
    // time and never finish.
    replace_all(text, "X", "XX");
    EXPECT_EQ(text, "aXXbXXXX");
    replace_all(text, "", "y");  // nothing to look for: unchanged
    EXPECT_EQ(text, "aXXbXXXX");
}

TEST(PercentEncode, KeepsLettersDigitsAndTheSafeSetOnly) {
    // Letters and digits are kept without being listed, and the second argument adds to them. "/"
    // therefore stays here but becomes %2F below, where the set is empty.
    EXPECT_EQ(percent_encode("AB-12 c&d/~", "-._~/"), "AB-12%20c%26d/~");
    EXPECT_EQ(percent_encode("a/b", ""), "a%2Fb");
    EXPECT_EQ(percent_encode("\xC3\xA9", "-"), "%C3%A9");  // UTF-8 bytes one by one
}

TEST(WholeNumber, DigitsWithASignAndBlanksAroundAndNothingElse) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"1735000000", 1735000000},
        {" 42\n", 42},
        {"+7", 7},
        {"-7", -7},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-7", std::nullopt},
        {"1.5", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    // INT64_MAX is accepted and one more gives nullopt, so overflow is neither clamped nor
    // wrapped. Blanks may surround the number but not divide it, and one sign at most is taken.
    for (const auto& [text, expected] : cases) EXPECT_EQ(whole_number(text), expected) << text;
}

TEST(Split, WhitespaceAndSeparatorFormsMatchPython) {
    using Parts = std::vector<std::string>;
    struct WhitespaceCase {
        std::string text;
        long maxsplit;
        Parts expected;
    };
    // maxsplit counts cuts, not pieces, and -1 sets no limit. Once it is used up the rest is kept
    // as it stands, trailing blanks included: with 1, " a b  c " gives "a" and "b  c ". Leading
    // blanks go even with 0.
    const std::vector<WhitespaceCase> whitespace_cases = {
        {"  a b\t\nc  ", -1, {"a", "b", "c"}},
        {"", -1, {}},
        {"   ", -1, {}},
        {" a b  c ", 1, {"a", "b  c "}},
        {" a b  c ", 0, {"a b  c "}},
        {"a\xC2\xA0"
         "b",
         -1,
         {"a", "b"}},
    };
    for (const auto& c : whitespace_cases)
        EXPECT_EQ(as_strings(split_whitespace(c.text, c.maxsplit)), c.expected) << c.text;

    // Unlike the whitespace form, a given separator keeps empty pieces, so ",," yields one between
    // its commas and an empty text yields a single empty piece.
    EXPECT_EQ(as_strings(split("a,b,,c", ",")), (Parts{"a", "b", "", "c"}));
    EXPECT_EQ(as_strings(split("a,b,,c", ",", 2)), (Parts{"a", "b", ",c"}));
    EXPECT_EQ(as_strings(split("", ",")), (Parts{""}));
    EXPECT_EQ(as_strings(split("a::b", "::")), (Parts{"a", "b"}));
}

}  // namespace
}  // namespace tavrin::text
