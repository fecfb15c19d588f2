/*
 * Holds the ignore rules against the real git: a repository is filled with a fixed tree, git
 * check-ignore and IgnoreSpec both judge each path in it, and the two sets of ignored paths are
 * compared. Hand-picked rule sets come first, then generated ones. The remaining tests need no git
 * as a judge, save for one known difference, and fix how unusable lines, folder rules and verdicts
 * handed down during a walk behave.
 */
#include "tavrin/utils/gitignore.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::gitignore {
namespace {

namespace fs = std::filesystem;

// Every file and folder of the fixture tree; folders end with "/".
const std::vector<std::string> FIXTURE = {
    "a.log",           "A.LOG",         "b.txt",
    "README.md",       "foo",           "bar/",
    "bar/foo",         "bar/baz.log",   "bar/deep/",
    "bar/deep/x.c",    "build/",        "build/out.o",
    "build/keep.txt",  "doc/",          "doc/a.txt",
    "doc/sub/",        "doc/sub/b.txt", "src/",
    "src/main.c",      "src/lib/",      "src/lib/util.c",
    "src/foo/",        "src/foo/z.c",   "trail ",
    " leading",        "#hash",         "!bang",
    "x[1].txt",        "x1.txt",        "a?b",
    "caf\xC3\xA9.txt", "certs/",        "certs/key.pem",
    "certs/ca.crt",    "certs/old/",    "certs/old/key.pem",
};

// The lines go in with their order kept, since the last matching rule decides.
IgnoreSpec spec_of(const std::string& content) {
    const auto lines = text::splitlines(content);
    return IgnoreSpec(std::vector<std::string_view>(lines.begin(), lines.end()));
}

// A real repository holding the fixture tree and `gitignore` as its .gitignore.
struct Fixture {
    explicit Fixture(const std::string& gitignore) : repo(false) {
        for (const auto& entry : FIXTURE) {
            // FIXTURE names each folder before its contents, so a file's parent exists by the time
            // the file is written.
            if (entry.back() == '/')
                fs::create_directories(repo / entry);
            else
                test::write_file(repo / entry, "x");
        }
        // The rules file is not listed in FIXTURE, so a rule such as "*" that also matches it does
        // not affect the comparison.
        test::write_file(repo / ".gitignore", gitignore);
    }

    // The fixture paths that git 2.39 reports as ignored (a negated last match is not).
    std::set<std::string> ignored_by_git() const {
        std::string input;
        for (const auto& entry : FIXTURE) {
            // Git gets the folder name without its slash and learns from the disk that it is a
            // folder. Names end in NUL to fit -z, which also keeps odd names such as "trail "
            // unquoted in the output.
            input += entry.back() == '/' ? entry.substr(0, entry.size() - 1) : entry;
            input += '\0';
        }
        subprocess::Options options;
        options.cwd = repo.path();
        options.input = input;
        // With -v and -n git prints a record for every path, and the pattern field is empty where
        // no rule matched. --no-index leaves the index out of the answer.
        auto result = subprocess::run(
            {"git", "check-ignore", "--no-index", "--stdin", "-z", "-v", "-n"}, options);
        // check-ignore exits with 1 when no path is ignored, which is a valid answer here; higher
        // codes are real failures.
        EXPECT_TRUE(result && result->exit_code <= 1) << (result ? result->err : "no git");
        std::set<std::string> ignored;
        // EXPECT_TRUE lets the function go on after a failure, so a missing result must be caught
        // before it is used.
        if (!result) return ignored;
        // Records of four NUL-ended fields: source, line number, pattern, path.
        const auto fields = text::split(result->out, std::string_view("\0", 1));
        for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
            const std::string_view pattern = fields[i + 2];
            // A leading "!" means that the last match re-included the path. An escaped rule such
            // as "\!bang" starts with the backslash and still counts as ignoring.
            if (pattern.empty() || pattern.front() == '!') continue;
            const std::string path(fields[i + 3]);
            // The slash goes back on so that folders are spelled as in FIXTURE and can be compared
            // with the other set.
            ignored.insert(fs::is_directory(repo / path) ? path + "/" : path);
        }
        return ignored;
    }

    std::set<std::string> ignored_by_spec() const {
        const auto spec = spec_of(test::read_file(repo / ".gitignore"));
        std::set<std::string> ignored;
        for (const auto& entry : FIXTURE)
            if (spec.matches(entry)) ignored.insert(entry);
        return ignored;
    }

    test::TempRepo repo;
};

std::string joined(const std::set<std::string>& paths) {
    std::string out;
    // The brackets make leading and trailing spaces visible, as in "[trail ]" and "[ leading]".
    for (const auto& path : paths) out += "[" + path + "] ";
    return out;
}

// The fixture paths ignored under `gitignore` are the ones git ignores.
void expect_same_as_git(const std::string& gitignore) {
    // Each rule set gets a repository of its own, so no earlier .gitignore can influence the
    // result.
    Fixture fixture(gitignore);
    const auto git = fixture.ignored_by_git();
    const auto ours = fixture.ignored_by_spec();
    EXPECT_EQ(ours, git) << "gitignore: " << testing::PrintToString(gitignore)
                         << "\n ours: " << joined(ours) << "\n git:  " << joined(git);
}

TEST(IgnoreSpec, AgreesWithGitCheckIgnore) {
    const std::vector<std::string> gitignores = {
        "*.log",
        "*.LOG",
        "foo",
        "foo/",
        "/foo",
        "bar/foo",
        "build/",
        "**/foo",
        "doc/**",
        "src/**",
        "src/**/",
        "src/**/util.c",
        "bar/**/x.c\nbar/**/baz.log",
        "src/*.c",
        "*/",
        "/*",
        "*",
        "**",
        "**/",
        "deep",
        "fo**\nsrc/fo**",
        "x[1].txt",
        "x\\[1\\].txt",
        "[ab].log",
        "[!a].log",
        "[^a].log",
        "[a-c].*",
        "[[:upper:]]*",
        "[[:digit:][:punct:]]*",
        "[]]*\n[!]]*.md",
        "[z-a]*",
        "*[",
        "[[:nosuch:]]",
        "[[:]*",
        "a?b",
        "?.txt\n??.txt",
        "trail  ",
        "trail\\ ",
        "b.txt\t",
        " leading",
        "#hash\n\\#hash",
        "!bang\n\\!bang",
        "*.txt\n!b.txt",
        "*.c\n!src/lib/util.c",
        "doc/*\n!doc/sub/",
        "*.log\n!*.log\nbar/baz.log",
        "\n\n# only comments\n   \n",
        "src/lib",
        "/src/lib/",
        "src/lib/util.c/",
        "\\a.log",
        "b.txt\r\nfoo\r\n",
        // Nothing below an excluded folder comes back, and a negation that names a folder
        // re-includes the folder only, not the files below it that another rule excludes.
        "bar/\n!bar/foo",
        "build/\n!build/keep.txt",
        "foo\n!bar/",
        "*.pem\n!certs/",
        "certs/\n!certs/old/\n!*.pem",
    };
    for (const auto& gitignore : gitignores) expect_same_as_git(gitignore);
}

// Rule sets drawn from rules that exclude and re-include folders and the files in them, each
// checked against git over the whole fixture tree.
TEST(IgnoreSpec, AgreesWithGitCheckIgnoreOnGeneratedRuleSets) {
    const std::vector<std::string> pool = {
        "*.pem",   "!*.pem",     "certs/",   "!certs/",        "certs/*", "!certs/old/",
        "/certs",  "**/key.pem", "!key.pem", "!certs/key.pem", "old/",    "!certs/*.pem",
        "bar/",    "!bar/foo",   "foo",      "!bar/",          "*.c",     "!src/lib/",
        "src/**/", "!src/foo/",  "doc/*",    "!doc/sub/",      "*.txt",   "!*/"};
    // The fixed seed repeats the same rule sets on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 random(69);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> count(1, 4);
    for (int set = 0; set < 120; ++set) {
        std::string gitignore;
        // The count is drawn once, before the loop, and then one to four rules are picked. A rule
        // may come up twice, and the order matters because later rules override earlier ones.
        for (int rule = count(random); rule > 0; --rule) gitignore += pool[pick(random)] + "\n";
        expect_same_as_git(gitignore);
    }
}

TEST(IgnoreSpec, DepartsFromGitOnlyInMatchingCharactersNotBytes) {
    struct Case {
        std::string gitignore;
        std::string path;
        bool ours;
        bool git;
    };
    // The é takes two bytes in UTF-8, C3 A9. Git's "?" covers one of them and the pattern fails,
    // while ours covers the whole character.
    const std::vector<Case> cases = {
        // "?" is one character, not one byte.
        {"caf?.txt", "caf\xC3\xA9.txt", true, false},
    };
    for (const auto& c : cases) {
        Fixture fixture(c.gitignore);
        EXPECT_EQ(fixture.ignored_by_spec().contains(c.path), c.ours) << c.gitignore;
        EXPECT_EQ(fixture.ignored_by_git().contains(c.path), c.git) << c.gitignore;
    }
}

TEST(IgnoreSpec, AnUnusableLineIsSkippedAloneAndTheOthersStillApply) {
    // The NUL is added as a separate string because it would cut the literal short. Of the six
    // lines, just "*.log" and "secret/" are usable.
    const auto spec =
        spec_of("*.log\ntrailing\\\nsecret/\nnul" + std::string(1, '\0') + "x\n!\n/\n");
    EXPECT_EQ(spec.skipped_lines(), 4u);  // the lone "\", the NUL, "!" and "/"
    EXPECT_TRUE(spec.matches("app.log"));
    EXPECT_TRUE(spec.matches("secret/"));
    EXPECT_TRUE(spec.matches("secret/key.pem"));
    EXPECT_FALSE(spec.matches("trailing"));
    EXPECT_FALSE(spec.matches("main.c"));
}

TEST(IgnoreSpec, AFolderOnlyRuleNeedsTheTrailingSlash) {
    const auto spec = spec_of("secrets/\n");
    EXPECT_TRUE(spec.matches("secrets/"));
    EXPECT_TRUE(spec.matches("a/secrets/"));
    // Something lies below this "secrets", so it must be a folder and the rule applies; the bare
    // name in the next line is taken for a file.
    EXPECT_TRUE(spec.matches("secrets/x"));
    EXPECT_FALSE(spec.matches("secrets"));
}

TEST(IgnoreSpec, WalkVerdictsCarryDownAsGitReadsThem) {
    const auto spec = spec_of("out/\n*.pem\n!keep.tmp\n!certs/\n");
    // A walk asks for each folder first and passes the result on as the third argument when it
    // asks about the folder's entries.
    const int out = spec.last_rule("out", true);
    EXPECT_TRUE(spec.excludes(out));
    // Nothing below an excluded folder comes back, whatever rule follows.
    EXPECT_TRUE(spec.excludes(spec.last_rule("out/keep.tmp", false, out)));
    // A re-included folder hands down no verdict: its files meet every rule again.
    const int certs = spec.last_rule("certs", true);
    EXPECT_FALSE(spec.excludes(certs));
    // "!certs/" stands after "*.pem" but names only the folder, so the last rule that matches the
    // file itself is "*.pem".
    EXPECT_TRUE(spec.excludes(spec.last_rule("certs/key.pem", false, certs)));
    EXPECT_FALSE(spec.excludes(spec.last_rule("certs/ca.crt", false, certs)));
    // NO_RULE is a valid argument for excludes(), so a walk can use the result without checking
    // for a match first.
    EXPECT_EQ(spec.last_rule("src", true), IgnoreSpec::NO_RULE);
    EXPECT_FALSE(spec.excludes(IgnoreSpec::NO_RULE));
}

}  // namespace
}  // namespace tavrin::gitignore
