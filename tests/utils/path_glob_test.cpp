/*
 * Checks glob matching in three ways: a table of hand-written cases, a comparison with Python's
 * fnmatch on generated paths and patterns, and a table that runs the same pairs under Windows and
 * POSIX rules. The free function glob_match and the PathGlob object are both exercised. Together
 * they fix the rule that a pattern must cover the whole path and that a star may cross "/".
 */
#include "tavrin/utils/path_glob.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::path_glob {
namespace {

struct GlobCase {
    const char* path;
    const char* pattern;
    bool matches;
};

TEST(GlobMatch, MatchesTheWholePathWithStarsThatCrossDirectories) {
    // A "]" straight after "[" is a member of the set, so "[]]" matches "]". A reversed range such
    // as "[z-a]" is valid but empty, so it matches nothing.
    const GlobCase cases[] = {
        {"app.js", "*.js", true},
        {"src/lib/deep/app.js", "*.js", true},
        {"src/lib/util.js", "src/*.js", true},
        {"src/app.js", "src/**/*.js", false},  // a double star is one star: needs a "/" inside
        {"src/a/app.js", "src/**/*.js", true},
        {"lib/app.js", "app.js", false},
        {"a.py", "?.py", true},
        {"ab.py", "?.py", false},
        {"a/b", "a?b", true},
        {"b.c", "[!ab].c", false},
        {"c.c", "[!ab].c", true},
        {"^.c", "[^a].c", true},  // only "!" negates
        {"a.c", "[^a].c", true},
        {"b.c", "[^a].c", false},
        {"m", "[z-a]", false},
        {"]", "[]]", true},
        {"[a", "[a", true},      // an unclosed "[" is itself
        {"a\\b", "a\\b", true},  // a backslash escapes nothing
        {"APP.JS", "*.js", false},
        {"", "", true},
        {"a", "", false},
        {"é.txt", "?.txt", true},  // "?" is one character, not one byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.path, c.pattern), c.matches) << c.path << " / " << c.pattern;
}

TEST(GlobMatch, AgreesWithShellStyleMatchingOnGeneratedCases) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The fixed seed repeats the same cases on each run with the same standard library, so a
    // mismatch can be reproduced.
    std::mt19937 random(49);
    const std::vector<std::string> pattern_parts{"*",    "?",     "a", "b", "/",  ".", "[ab]",
                                                 "[!a]", "[a-b]", "[", "]", "**", "é", "\\"};
    const std::vector<std::string> path_parts{"a", "b", "/", ".", "c", "é", "[", "]", "\\"};
    // Joins between zero and `most` parts, so empty paths and empty patterns occur as well.
    // Drawing lone brackets as parts also produces unclosed sets.
    auto pick = [&random](const std::vector<std::string>& parts, int most) {
        std::string text;
        const int count = std::uniform_int_distribution<int>(0, most)(random);
        for (int i = 0; i < count; ++i)
            text += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(random)];
        return text;
    };
    List pairs;
    // The braces evaluate left to right, so the path is always drawn before the pattern.
    for (int i = 0; i < 3000; ++i)
        pairs.emplace_back(List{pick(path_parts, 7), pick(pattern_parts, 5)});
    // fnmatchcase does not fold case or convert separators on any host, which suits the default
    // rules. It prints 1 or 0 on one line per pair.
    const auto expected = test::output_lines(
        test::run_python("import sys,json,fnmatch\n"
                         "for p,g in json.load(sys.stdin): print(int(fnmatch.fnmatchcase(p,g)))\n",
                         json::dump(Value(pairs))));
    ASSERT_EQ(expected.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& pair = pairs[i].as_list();
        EXPECT_EQ(glob_match(pair[0].as_string(), pair[1].as_string()), expected[i] == "1")
            << pair[0].as_string() << " / " << pair[1].as_string();
    }
}

TEST(GlobMatch, WindowsRulesIgnoreCaseAndReadEitherSeparator) {
    struct Case {
        const char* path;
        const char* pattern;
        bool under_windows;
        bool under_posix;
    };
    const Case cases[] = {
        {"SRC/App.JS", "src/*.js", true, false},
        {"src\\lib\\app.js", "src/*/app.js", true, false},
        {"src/lib/app.js", "SRC\\*.JS", true, false},
        {"src/app.ts", "src/*.js", false, false},
        {"src/app.js", "src/*.js", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " / " + c.pattern);
        EXPECT_EQ(glob_match(c.path, c.pattern, host_system::Family::windows), c.under_windows);
        EXPECT_EQ(PathGlob(c.pattern, host_system::Family::posix).matches(c.path), c.under_posix);
    }
}

}  // namespace
}  // namespace tavrin::path_glob
