/*
 * Checks a regular expression wrapper whose calls return errors as values. A search result has two
 * layers: the outer one says whether the search could run, the inner one whether it found a match,
 * so tests unwrap it twice. Most tests build their pattern through compiled() and compare matches,
 * byte offsets or replaced text with fixed results. Later ones force the match and depth limits
 * and share one pattern between threads.
 */
#include "tavrin/utils/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::regex {
namespace {

// Throws on a bad pattern, so a mistake in a test's own pattern fails that test with the
// compiler's message instead of dereferencing an error.
Regex compiled(std::string_view pattern, const Options& options = {}) {
    auto regex = Regex::compile(pattern, options);
    if (!regex) throw std::runtime_error("pattern did not compile: " + regex.error().message);
    return *regex;
}

std::vector<std::string> texts(const std::vector<Match>& matches) {
    std::vector<std::string> out;
    for (const auto& match : matches) out.emplace_back(match.str());
    return out;
}

TEST(Regex, CompileErrorsAreReportedWithTheirOffset) {
    auto bad = Regex::compile("(abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::compile);
    EXPECT_FALSE(bad.error().message.empty());
    // The missing parenthesis is noticed only at the end of the four-byte pattern, so the offset
    // is one past the last byte.
    EXPECT_EQ(bad.error().offset, 4u);
    EXPECT_FALSE(Regex::compile("a{2,1}"));
    EXPECT_FALSE(Regex::compile("\xE9"));  // a pattern must be UTF-8
}

TEST(Regex, SearchMatchAndFullMatchAnchorDifferently) {
    Regex regex = compiled("a|ab");
    auto searched = regex.search("xxab");
    ASSERT_TRUE(searched && *searched);
    // The first alternative that fits wins, so "a" is taken at byte 2 although "ab" would be
    // longer.
    EXPECT_EQ((*searched)->start(), 2u);
    EXPECT_EQ((*searched)->str(), "a");
    EXPECT_FALSE(*regex.match("xab"));
    EXPECT_EQ((*regex.match("abx"))->str(), "a");
    // The whole-subject match backtracks into the longer branch.
    auto whole = regex.full_match("ab");
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->str(), "ab");
    EXPECT_FALSE(*regex.full_match("abx"));
    // A start of 4 lies beyond the three-byte subject and gives no match rather than an error.
    EXPECT_FALSE(*regex.search("abc", 4));
}

TEST(Regex, UnicodeClassesAndCaseFolding) {
    EXPECT_TRUE(*compiled("^\\w+$").search("caf\xC3\xA9"));
    EXPECT_TRUE(*compiled("^\\d$").search("\xD9\xA3"));  // ARABIC-INDIC DIGIT THREE
    // The subject is split into two literals because a hex escape takes every hex digit that
    // follows, so "\x80b" would be read as one oversized escape.
    EXPECT_TRUE(
        *compiled("a\\sb").search("a\xE3\x80\x80"
                                  "b"));                       // IDEOGRAPHIC SPACE
    EXPECT_TRUE(*compiled("^.$").search("\xF0\x9F\x98\x80"));  // one code point, four bytes
    EXPECT_TRUE(*compiled("\xC3\x89T\xC3\x89", {.ignore_case = true}).search("\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(*compiled("abc").search("ABC"));
}

TEST(Regex, InvalidUtf8SubjectsAreSearchedWhereValid) {
    auto found = compiled("needle").search("\xFF\xFE needle \xE9");
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    // Offsets count bytes of the original subject, with the two invalid bytes and the space
    // included.
    EXPECT_EQ((*found)->start(), 3u);
}

TEST(Regex, GroupsNamedAndUnset) {
    Regex regex = compiled("(?P<key>\\w+)=(\\d+)?");
    auto found = regex.search("size=");
    ASSERT_TRUE(found && *found);
    const Match& match = **found;
    EXPECT_EQ(match.group_count(), 2u);
    EXPECT_EQ(match.group(1), "size");
    // The optional group took no part in the match, which is reported as unset and not as an empty
    // string.
    EXPECT_EQ(match.group(2), std::nullopt);
    EXPECT_EQ(regex.group_index("key"), 1u);
    EXPECT_EQ(regex.group_index("missing"), std::nullopt);
}

TEST(Regex, FindAllHandlesEmptyMatchesLikePython) {
    // Python: [m.group() for m in re.finditer(pattern, subject)]
    struct Case {
        std::string pattern;
        std::string subject;
        std::vector<std::string> expected;
    };
    // An empty match is allowed straight after a non-empty one: "x*" on "abxd" matches empty at 0
    // and 1, "x" at 2, then empty at 3 and 4. After an empty match the search moves on by a whole
    // character, so the two-byte letter in the fourth case gives no match at byte 1.
    const std::vector<Case> cases = {
        {"\\d+", "a1b22c333", {"1", "22", "333"}},
        {"x*", "abxd", {"", "", "x", "", ""}},
        {"a*", "baa", {"", "aa", ""}},
        {"", "\xC3\xA9z", {"", "", ""}},
        {"\\b", "hi you", {"", "", "", ""}},
        {"z", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts(*compiled(c.pattern).find_all(c.subject)), c.expected) << c.pattern;
}

TEST(Regex, ReplaceIsLiteral) {
    Regex regex = compiled("(o)");
    EXPECT_EQ(*regex.replace("foo boo", "$1\\0"), "f$1\\0$1\\0 b$1\\0$1\\0");
    // The third argument caps the number of replacements, so the last of the four letters stays.
    EXPECT_EQ(*regex.replace("foo boo", "0", 3), "f00 b0o");
    EXPECT_EQ(*compiled("x*").replace("abxd", "-"), "-a-b--d-");
}

TEST(Regex, PathologicalPatternEndsWithALimitErrorQuickly) {
    for (const bool jit : {true, false}) {
        Regex regex = compiled("(a+)+$", {.jit = jit});
        // The nested repeats can divide 40 letters in 2^39 ways, and the final "b" defeats each of
        // them, so only a limit ends the search early.
        std::string subject(40, 'a');
        subject += 'b';
        auto start = std::chrono::steady_clock::now();
        auto result = regex.search(subject);
        auto elapsed = std::chrono::steady_clock::now() - start;
        // A failed outer layer means the search was given up, which callers must be able to tell
        // from a finished search without a match.
        ASSERT_FALSE(result) << jit;
        EXPECT_EQ(result.error().kind, ErrorKind::match_limit);
        EXPECT_FALSE(result.error().message.empty());
        EXPECT_LT(elapsed, std::chrono::seconds(5));
        // find_all and replace report the same error instead of a partial result.
        EXPECT_FALSE(regex.find_all(subject));
        EXPECT_FALSE(regex.replace(subject, "x"));
    }
}

TEST(Regex, DeepNestingEndsWithADepthLimitError) {
    // Nesting this deep overflows the JIT's stack; the interpreter then meets the depth limit.
    Regex regex = compiled("^(\\((?1)*\\))$", {.depth_limit = 1000});
    std::string subject = std::string(50'000, '(') + std::string(50'000, ')');
    auto result = regex.search(subject);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::depth_limit);
    // With the default limits the same nesting is matched.
    auto matched = compiled("^(\\((?1)*\\))$").search(subject);
    ASSERT_TRUE(matched);
    EXPECT_TRUE(*matched);
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
    Regex regex = compiled("(\\w+)@(\\w+)");
    std::vector<std::jthread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (auto m = regex.search("mail me@host now"); m && *m && (*m)->group(2) == "host")
                    ++found;
        });
    // Destroying the jthreads joins them, so the count is final when read: 4 threads times 500
    // searches makes 2000.
    threads.clear();
    EXPECT_EQ(found.load(), 2000);
}

}  // namespace
}  // namespace tavrin::regex
