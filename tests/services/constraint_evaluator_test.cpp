// The constraint evaluator: which rules it evaluates and how it reports the ones it cannot check,
// the added lines it reads from a diff, the pattern search against Python's `re` as the
// reference, and the working-tree checks over real files.

#include "tavrin/services/constraint_evaluator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::constraint_evaluator {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Fills in the rule type only where the caller gave none, so a test can still build guardrails,
// checks or rules of another type with it.
Value rule(Map fields) {
    if (!fields.contains("ruleType")) fields.set("ruleType", "constraint");
    return Value(std::move(fields));
}

// One constraint of `config` evaluated against the given inputs.
ConstraintResult evaluate_one(const Map& config, std::string_view diff = {},
                              const std::vector<std::string>& changed = {},
                              const fs::path& root = fs::path("/nonexistent-root")) {
    // Wraps the configuration in a single rule named "c". The default root does not exist, so a
    // check that looks at files finds nothing unless the test passes a directory.
    const auto results = evaluate_guardrails(
        {rule({{"name", "c"}, {"checkCondition", Value(config)}})}, diff, changed, root);
    // This expectation does not stop the test, so the empty case is handled below and not left to
    // front().
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? ConstraintResult{} : results.front();
}

// A staged diff that adds `lines` to `path`.
std::string diff_adding(const std::string& path, const std::vector<std::string>& lines) {
    // The hunk header claims one line however many are added, so a reader of this diff has to go
    // by the line prefixes and not by the counts.
    std::string diff = "diff --git a/" + path + " b/" + path + "\n--- /dev/null\n+++ b/" + path +
                       "\n@@ -0,0 +1 @@\n";
    for (const std::string& line : lines) diff += "+" + line + "\n";
    return diff;
}

// Fifteen rules go in and eleven results come out. Dropped are the two whose status is "Active" or
// null, the one of type check and the one without a type; a missing status or "accepted" passes.
// Rules that are selected but cannot be checked still get a result.
TEST(ConstraintEvaluation, SelectsRulesAndResolvesSlugSeverityAndConfiguration) {
    // Without "paths" this check requires nothing and passes on any tree, so the results below
    // depend on how a rule is read and not on files.
    const Map paths_config{{"check_type", "paths_must_exist"}};
    // The rules differ in where the configuration comes from. An empty checkCondition gives way to
    // invariantCondition, but a condition that holds unusable text does not give way to
    // defaultConfig. With no condition at all, defaultConfig is used and checkType names the
    // check; a check_type inside the configuration wins over checkType.
    const List rules{
        rule({{"name", "plain"}, {"checkCondition", R"({"check_type":"paths_must_exist"})"}}),
        rule({{"name", "as-map"}, {"checkCondition", Value(paths_config)}}),
        rule({{"ruleType", "guardrail"}, {"status", "accepted"}, {"invariantCondition", "{}"}}),
        rule({{"name", "skipped-status"}, {"status", "Active"}}),
        rule({{"name", "null-status"}, {"status", nullptr}}),
        rule({{"ruleType", "check"}, {"name", "judgment"}}),
        Map{{"name", "no-type"}},
        rule({{"name", "bare-word"},
              {"invariantCondition", "max_file_lines"},
              {"defaultConfig", Value(paths_config)},
              {"checkType", "max_file_lines"}}),
        rule({{"name", "json-list"}, {"checkCondition", "[1, 2]"}}),
        rule({{"name", "falls-back"},
              {"checkCondition", ""},
              {"invariantCondition", R"({"check_type":"paths_must_exist"})"}}),
        rule({{"name", "config-wins"},
              {"checkCondition", R"({"check_type":"paths_must_exist"})"},
              {"checkType", "max_file_lines"}}),
        rule({{"name", "no-kind"},
              {"defaultSeverity", "info"},
              {"checkCondition", R"({"patterns":[],"severity":"error"})"}}),
        rule({{"name", "empty-severity"},
              {"defaultSeverity", nullptr},
              {"checkCondition", R"({"check_type":"Max_File_Lines","severity":""})"}}),
        rule({{"name", nullptr}, {"checkCondition", R"({"check_type":7})"}}),
        rule({{"name", "default-config"},
              {"checkType", "paths_must_exist"},
              {"defaultConfig", Map{{"paths", List{}}}}}),
    };
    struct Expected {
        // Taken from the rule's name. A missing name and a null one both become "unknown", which
        // is why that slug appears twice.
        std::string slug;
        bool passed;
        // Set together with passed == false in each case here, so a caller that looks at passed
        // alone does not take an unchecked constraint for a kept one.
        bool unevaluated;
        // The severity in the configuration wins, so "error" beats the rule's default of "info".
        // An empty one counts as not given, and with a null default as well the result is
        // "warning".
        std::string severity;
        std::string message;
    };
    const std::string no_config = "no evaluable config \u2014 this constraint is not checked";
    // Results follow the order of the rules with the dropped ones left out, so the two lists are
    // compared index by index.
    const std::vector<Expected> expected{
        {"plain", true, false, "warning", "All required paths exist"},
        {"as-map", true, false, "warning", "All required paths exist"},
        {"unknown", false, true, "warning", no_config},
        {"bare-word", false, true, "warning", no_config},
        {"json-list", false, true, "warning", no_config},
        {"falls-back", true, false, "warning", "All required paths exist"},
        {"config-wins", true, false, "warning", "All required paths exist"},
        {"no-kind", false, true, "error",
         "missing check_type \u2014 this constraint is not checked"},
        {"empty-severity", false, true, "warning",
         "unknown check_type 'Max_File_Lines' \u2014 this constraint is not checked"},
        {"unknown", false, true, "warning",
         "unknown check_type '7' \u2014 this constraint is not checked"},
        {"default-config", true, false, "warning", "All required paths exist"},
    };
    const auto results = evaluate_guardrails(rules, "", {}, fs::path("/"));
    // Must stop the test on a mismatch, because the loop indexes results by the length of
    // expected.
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The index is added because the slug "unknown" alone would not say which entry failed.
        SCOPED_TRACE(expected[i].slug + " #" + std::to_string(i));
        EXPECT_EQ(results[i].slug, expected[i].slug);
        EXPECT_EQ(results[i].passed, expected[i].passed);
        EXPECT_EQ(results[i].unevaluated, expected[i].unevaluated);
        EXPECT_EQ(results[i].severity, expected[i].severity);
        EXPECT_EQ(results[i].message, expected[i].message);
    }
    EXPECT_TRUE(evaluate_guardrails({}, "", {}, "/").empty());
}

// A value of the wrong type is reported and not converted or ignored. Reading the text "SECRET" as
// no patterns would turn a typing slip in the configuration into a constraint that passes.
TEST(ConstraintEvaluation, AValueOfTheWrongKindLeavesOnlyThatConstraintUnchecked) {
    const struct {
        Map config;
        // The configuration member the message must name. One bad element is enough to condemn a
        // list, as in {"a", 3}, and null is a wrong value, unlike a member left out, which gets
        // its default.
        std::string key;
    } cases[] = {
        {{{"check_type", "diff_must_not_contain"}, {"patterns", "SECRET"}}, "patterns"},
        {{{"check_type", "diff_must_contain"}, {"patterns", List{"a", 3}}}, "patterns"},
        {{{"check_type", "diff_must_contain"}, {"patterns", nullptr}}, "patterns"},
        {{{"check_type", "diff_must_contain"}, {"file_patterns", "*.py"}}, "file_patterns"},
        {{{"check_type", "paths_must_exist"}, {"paths", "README.md"}}, "paths"},
        {{{"check_type", "sibling_file_required"},
          {"source_pattern", "*.go"},
          {"sibling_pattern", 5}},
         "sibling_pattern"},
        {{{"check_type", "max_file_lines"}, {"max_lines", "300"}}, "max_lines"},
        {{{"check_type", "max_file_lines"}, {"max_lines", nullptr}}, "max_lines"},
        {{{"check_type", "file_must_exist_when"}, {"trigger", 3}, {"required", List{"x"}}},
         "trigger"},
        {{{"check_type", "file_must_exist_when"}, {"trigger", List{"x"}}, {"required", List{5}}},
         "required"},
    };
    for (const auto& c : cases) {
        // The valid rule stands behind the bad one, so it is reached only if the bad one neither
        // throws out of the evaluation nor ends it.
        const List rules{
            rule({{"name", "bad"}, {"checkCondition", Value(c.config)}}),
            rule({{"name", "good"}, {"checkCondition", R"({"check_type":"paths_must_exist"})"}})};
        // The inputs give the checks something to work on: the diff adds SECRET, and the changed
        // file x fires the trigger "x", so that its required entry comes into play.
        const auto results =
            evaluate_guardrails(rules, diff_adding("x", {"SECRET"}), {"x"}, fs::path("/"));
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].unevaluated) << c.key;
        EXPECT_FALSE(results[0].passed) << c.key;
        EXPECT_EQ(results[0].message,
                  "invalid config: " + c.key + " \u2014 this constraint is not checked");
        EXPECT_TRUE(results[1].passed) << c.key;
    }
}

TEST(AddedLines, ReadsOnlyAddedLinesAndSplitsAtLineFeedsAndCarriageReturnsOnly) {
    // Mixes context, a removed line, an empty added line, CRLF, lone CRs and the closing note
    // about the missing line feed. The form feed, vertical tab, 0x1c, U+0085 and U+2028 are there
    // because Python's splitlines would break at them.
    const std::string diff =
        "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,6 @@\n"
        " context\n-removed\n+first\r\n+\n+++not a header\n+ok\fSECRET\vX\x1c"
        "Y\xc2\x85Z\xe2\x80\xa8W\n+mac1\rmac2\rmac3\r\n\\ No newline at end of file\n";
    // CRLF counts as one break and a lone CR as one, so the last added line becomes mac1, mac2 and
    // mac3. The empty added line stays as an empty line, lines starting with +++ are not taken,
    // and the parts are joined without a closing line feed.
    EXPECT_EQ(detail::added_lines(diff),
              "first\n\nok\fSECRET\vX\x1cY\xc2\x85Z\xe2\x80\xa8W\nmac1\nmac2\nmac3");
    EXPECT_EQ(detail::added_lines(""), "");
    // The text after a form feed is still searched, in the same line.
    const Map anywhere{{"check_type", "diff_must_not_contain"}, {"patterns", List{"SECRET"}}};
    EXPECT_FALSE(evaluate_one(anywhere, diff_adding("f", {"ok\fSECRET"})).passed);
    // A lone CR ends a line of a CR-only file; the lines after it are added lines too.
    const Map line_start{{"check_type", "diff_must_not_contain"}, {"patterns", List{"^SECRET$"}}};
    // The anchors make this strict: ^SECRET$ can match only if both CRs have become line breaks,
    // since the CR characters would otherwise stand in the way.
    EXPECT_FALSE(evaluate_one(line_start, diff_adding("f", {"ok\rSECRET\rmore"})).passed);
}

TEST(AddedLines, RestrictsToTheChangedFilesMatchingTheGlobs) {
    // Of these sections three belong to changed files. The others are a deleted file whose new
    // side is /dev/null, a file not listed as changed, and a header with an empty path whose
    // "orphan" line must not be counted to the file before it.
    const std::string diff = diff_adding("src/app.py", {"py line"}) +
                             diff_adding("docs/a.md", {"md line"}) +
                             diff_adding("name with space.py", {"spaced"}) +
                             "diff --git a/gone.py b/gone.py\n--- a/gone.py\n+++ /dev/null\n" +
                             diff_adding("extra.py", {"not staged"}) + "+++ b/\n+orphan\n";
    // git closes a name holding a space with a tab.
    std::string tabbed = diff;
    // Puts the tab in after the diff is built, since diff_adding would write the name into each of
    // its header lines.
    text::replace_all(tabbed, "+++ b/name with space.py\n", "+++ b/name with space.py\t\n");
    const std::vector<std::string> changed{"src/app.py", "docs/a.md", "name with space.py"};
    // The glob *.py also matches src/app.py, so a star reaches across folders. extra.py matches as
    // well but is not among the changed files, and its line is missing from the result.
    EXPECT_EQ(detail::added_lines_for_files(tabbed, changed, {"*.py"}), "py line\nspaced");
    EXPECT_EQ(detail::added_lines_for_files(tabbed, changed, {"docs/*"}), "md line");
    // An empty list of globs selects nothing here; it does not mean all files. The next check
    // shows the same for an empty list of changed files, even with the glob *.
    EXPECT_EQ(detail::added_lines_for_files(tabbed, changed, {}), "");
    EXPECT_EQ(detail::added_lines_for_files(tabbed, {}, {"*"}), "");
    // A quoted header names no changed file.
    EXPECT_EQ(detail::added_lines_for_files("+++ \"b/\\303\\274.py\"\n+x\n", {"ü.py"}, {"*"}), "");
}

// Each pattern is tested alone with diff_must_contain, whose verdict is "found"; Python's
// re.search with re.M, or a substring test for a pattern it cannot compile, is the reference.
TEST(DiffContentChecks, PatternSearchAgreesWithPythonRe) {
    // The expected values come from a Python interpreter at run time, so without one the test is
    // skipped and not failed.
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The empty entry matters: it puts two line feeds between "fix" and "x = 1", which the
    // patterns with one and with two of them tell apart.
    const std::vector<std::string> lines{"const key = 'AKIA1234ABCD';",
                                         "  console.log(x)",
                                         "TODO: fix",
                                         "",
                                         "x = 1",
                                         "Ünïcode wörd"};
    // Covers the points where regex engines tend to differ: line anchors, \A and \Z, \b and \w on
    // non-ASCII letters, and empty matches. Two patterns do not compile and are searched as plain
    // text. For example, 1\Z is not found, because \Z means the end of the whole text, which is
    // "wörd", and not the end of the line "x = 1".
    const std::vector<std::string> patterns{"AKIA[0-9A-Z]{8}",
                                            "^  console",
                                            "^TODO",
                                            "fix$",
                                            "^x = 1$",
                                            "console\\.log\\(",
                                            "todo",
                                            "a*",
                                            "",
                                            "[unclosed",
                                            "(?:x|y) = \\d",
                                            "\\bwörd\\b",
                                            "^$",
                                            "fix\\nx",
                                            "fix\\n\\nx",
                                            "\\s+console",
                                            "[^\\w\\s]",
                                            "(unbalanced",
                                            "\\d{3,}",
                                            "Ü",
                                            "nothing here",
                                            "^\\s*$",
                                            "x.1",
                                            "TODO.fix",
                                            "\\Aconst",
                                            "1\\Z"};
    std::string added;
    // Joined without a closing line feed, the same form in which the evaluator joins added lines.
    // A line feed more on one side could change the verdicts of $ and \Z.
    for (std::size_t i = 0; i < lines.size(); ++i) added += (i ? "\n" : "") + lines[i];
    List pattern_values(patterns.begin(), patterns.end());
    // The text and patterns travel as JSON on standard input, so no shell or Python quoting can
    // alter a backslash. Each pattern yields one line, 0 or 1, in the order given.
    const std::string reference = test::run_python(
        "import json, re, sys\n"
        "d = json.load(sys.stdin)\n"
        "for p in d['patterns']:\n"
        "    try:\n"
        "        found = re.search(p, d['text'], re.M) is not None\n"
        "    except re.error:\n"
        "        found = p in d['text']\n"
        "    print(int(found))\n",
        json::dump(Value(Map{{"patterns", Value(pattern_values)}, {"text", added}})));
    const auto verdicts = test::output_lines(reference);
    // One verdict for each pattern, checked before the loop uses the index. A script that broke
    // off early would otherwise be read past its end.
    ASSERT_EQ(verdicts.size(), patterns.size());
    const std::string diff = diff_adding("f", lines);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        // With a single pattern in the list, passed says exactly whether that pattern was found.
        const Map config{{"check_type", "diff_must_contain"}, {"patterns", List{patterns[i]}}};
        EXPECT_EQ(evaluate_one(config, diff).passed, verdicts[i] == "1") << patterns[i];
    }
}

TEST(DiffContentChecks, BlankAddedTextHasNoAddedLinesExactlyWhenPythonCallsItSpace) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Chosen around the edge of what counts as space. U+0085, U+00A0, U+3000 and U+2028 do in
    // Python, as do the control characters 0x1c to 0x1f, while the zero width space U+200B does
    // not, although it looks just as blank.
    const std::vector<std::string> texts{"",
                                         " ",
                                         "\t",
                                         "\x0b\x0c",
                                         "\x1c\x1d\x1e\x1f",
                                         "\xc2\x85",
                                         "\xc2\xa0",
                                         "\xe2\x80\x8b",
                                         "\xe3\x80\x80",
                                         " x ",
                                         "\xe2\x80\xa8"};
    List values(texts.begin(), texts.end());
    // The empty string is tested for by itself because Python's isspace() is false for it, while
    // the evaluator treats it as blank.
    const auto verdicts = test::output_lines(test::run_python(
        "import json, sys\nfor t in json.load(sys.stdin): print(int(t == '' or t.isspace()))\n",
        json::dump(Value(values))));
    ASSERT_EQ(verdicts.size(), texts.size());
    const Map forbid{{"check_type", "diff_must_not_contain"}, {"patterns", List{"x"}}};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ConstraintResult result = evaluate_one(forbid, diff_adding("f", {texts[i]}));
        // Compares the message and not the verdict: a zero width space also passes this check, but
        // as text without the pattern and not as a missing addition.
        EXPECT_EQ(result.message == "No added lines", verdicts[i] == "1") << i;
    }
}

TEST(DiffContentChecks, ReportsInConfiguredOrderAndHonoursTheLengthLimit) {
    // One character over the longest pattern that is searched for, and below it one of exactly
    // that length. The added line holds a run of 1001 letters, so both would be found if length
    // did not matter.
    const std::string long_pattern(1001, 'a');
    const std::string exact_pattern(1000, 'a');
    // The password stands on a removed line, outside what the check reads, so it must not be
    // reported although the pattern asks for it.
    const std::string diff =
        diff_adding("f", {long_pattern + " SECRET token", "removed?"}) + "-password\n context\n";
    struct Case {
        Map config;
        bool passed;
        std::string message;
    };
    // The first case holds most of the rules: matches are listed in the order of the
    // configuration, a pattern given twice is listed twice, the overlong one is passed over in
    // silence, and "password" is not found. In the fourth, no changed file matches *.py, so there
    // is nothing to search.
    const Case cases[] = {
        {{{"check_type", "diff_must_not_contain"},
          {"patterns", List{"token", long_pattern, "password", "SECRET", "token"}}},
         false,
         "Found forbidden patterns: token, SECRET, token"},
        {{{"check_type", "diff_must_not_contain"}, {"patterns", List{exact_pattern}}},
         false,
         "Found forbidden patterns: " + exact_pattern},
        {{{"check_type", "diff_must_not_contain"}, {"patterns", List{"secret"}}},
         true,
         "No forbidden patterns found"},
        {{{"check_type", "diff_must_not_contain"}, {"file_patterns", List{"*.py"}}},
         true,
         "No added lines"},
        {{{"check_type", "diff_must_contain"}, {"patterns", List{"nope", "SECRET", "gone"}}},
         false,
         "Missing required patterns: nope, gone"},
        {{{"check_type", "diff_must_contain"}, {"patterns", List{long_pattern}}},
         true,
         "All required patterns found"},
    };
    for (const Case& c : cases) {
        // Passing "f" as changed matters only for the case with file_patterns; without globs the
        // search covers the whole diff.
        const ConstraintResult result = evaluate_one(c.config, diff, {"f"});
        EXPECT_EQ(result.passed, c.passed) << c.message;
        EXPECT_EQ(result.message, c.message);
    }
    const Map must{{"check_type", "diff_must_contain"}, {"patterns", List{"word"}}};
    // With an empty diff a required pattern is missing, whereas a check for forbidden ones passes
    // with "No added lines". The shortcut for blank text must not be shared by the two.
    EXPECT_EQ(evaluate_one(must, "").message, "Missing required patterns: word");
}

TEST(DiffContentChecks, ASearchOverTheMatchBudgetIsUnevaluatedNeverPassed) {
    // Sixty-four letters can be divided among the alternatives of the pattern in an enormous
    // number of ways, and a backtracking search has to try them before it can say no.
    const std::string subject(64, 'a');
    for (const char* check : {"diff_must_not_contain", "diff_must_contain"}) {
        // Neither branch can match: the first wants an x behind the end of a line, the second a b
        // that the text lacks. Both kinds of check run it, because treating a search that gave up
        // as "not found" would let the forbidding one pass.
        const Map config{{"check_type", check}, {"patterns", List{"^(a|aa|a?a)+$x|(a|a?)+b"}}};
        // The exclamation mark ends the run of letters before the line does, so the $ of the
        // pattern cannot succeed and the search is driven into its alternatives.
        const ConstraintResult result = evaluate_one(config, diff_adding("f", {subject + "!"}));
        EXPECT_TRUE(result.unevaluated) << check;
        EXPECT_FALSE(result.passed);
        EXPECT_EQ(result.message,
                  "pattern exceeds the match limit \u2014 this constraint is not checked");
    }
}

TEST(WorkingTreeChecks, PathGroupsStayInsideTheRepository) {
    const TempDir outer;
    // The root lies one level below the temporary directory, so outside.md is a real file just
    // above it. A path leading there is refused for where it points, not because the file is
    // absent.
    const fs::path root = outer / "repo";
    fs::create_directories(root / "docs");
    write_file(root / "README.md", "x");
    write_file(outer / "outside.md", "x");
    struct Case {
        // Each entry is a group: names separated by | of which one has to exist, with the spaces
        // around them ignored. A folder such as docs counts as existing, and a blank name in a
        // group satisfies it, so "a|" passes without any file.
        List paths;
        bool passed;
        // Names the first group that fails, in its configured spelling with the spaces kept, so
        // c.md in the fourth case goes unmentioned.
        std::string message;
    };
    const Case cases[] = {
        {{}, true, "All required paths exist"},
        {{"missing.md|README.md"}, true, "All required paths exist"},
        {{" nope.md | docs "}, true, "All required paths exist"},
        {{" a.md | b.md ", "c.md"}, false, "Required path not found:  a.md | b.md "},
        {{"a||b", "|a", "a|", "   "}, true, "All required paths exist"},
        {{"../outside.md"}, false, "Required path not found: ../outside.md"},
        {{"docs/../../outside.md"}, false, "Required path not found: docs/../../outside.md"},
        {{(outer / "outside.md").string()},
         false,
         "Required path not found: " + (outer / "outside.md").string()},
        {{"docs/../README.md"}, true, "All required paths exist"},
    };
    for (const Case& c : cases) {
        const Map config{{"check_type", "paths_must_exist"}, {"paths", Value(c.paths)}};
        // No diff and no changed files are passed: this check looks at the tree as a whole,
        // whatever the commit touches.
        const ConstraintResult result = evaluate_one(config, "", {}, root);
        EXPECT_EQ(result.passed, c.passed) << c.message;
        EXPECT_EQ(result.message, c.message);
    }
    EXPECT_EQ(evaluate_one({{"check_type", "paths_must_exist"}}, "", {}, root).message,
              "All required paths exist");
}

TEST(WorkingTreeChecks, SiblingFilesFollowTheNameAndExtensionOfTheirSource) {
    const TempDir root;
    // The source files themselves are not created, which shows that the check goes by the list of
    // changed names and looks only for the siblings on disk.
    for (const char* file : {"src/app.spec.js", "main_test.go", "Makefile..bak"})
        write_file(root / file, "x");
    struct Case {
        std::string source;
        // {name} and {ext} come from the source's file name, and the result is sought in the
        // source's own folder: src/app.js gives src/app.spec.js. Makefile has no extension, so
        // {name}.{ext}.bak becomes Makefile..bak with nothing between the dots.
        std::string sibling;
        std::vector<std::string> changed;
        // At most five files are named, as the seven Ruby files show. A changed file that does not
        // match the source pattern, like lib/x.js, is not asked for a sibling, and an empty
        // pattern turns the check off.
        std::string message;
    };
    const Case cases[] = {
        {"src/*.js",
         "{name}.spec.{ext}",
         {"src/app.js", "lib/x.js"},
         "All source files have siblings"},
        {"src/*.js",
         "{name}.spec.{ext}",
         {"src/lib/util.js"},
         "Missing sibling files for: src/lib/util.js"},
        {"*.go", "{name}_test.{ext}", {"main.go"}, "All source files have siblings"},
        {"Makefile", "{name}.{ext}.bak", {"Makefile"}, "All source files have siblings"},
        {"*.py",
         "test_{name}.py",
         {"pkg/a.py", "pkg/test_a.py"},
         "Missing sibling files for: pkg/test_a.py"},
        {"*.py", "../{name}.py", {"a.py"}, "Missing sibling files for: a.py"},
        {"*.rb",
         "{name}_spec.rb",
         {"1.rb", "2.rb", "3.rb", "4.rb", "5.rb", "6.rb", "7.rb"},
         "Missing sibling files for: 1.rb, 2.rb, 3.rb, 4.rb, 5.rb"},
        {"*.js", "", {"a.js"}, "No patterns configured"},
    };
    for (const Case& c : cases) {
        const Map config{{"check_type", "sibling_file_required"},
                         {"source_pattern", c.source},
                         {"sibling_pattern", c.sibling}};
        const ConstraintResult result = evaluate_one(config, "", c.changed, root.path());
        EXPECT_EQ(result.message, c.message) << c.source << " " << c.sibling;
        // The table needs no column for the verdict: the passing messages start with "All" or
        // "No", the failing ones with "Missing". A new message has to keep to this.
        EXPECT_EQ(result.passed, c.message.starts_with("All") || c.message.starts_with("No"));
    }
    // A sibling staged with its source counts although it is not on disk; a staged sibling that
    // matches the source pattern needs a sibling of its own.
    const Map go{{"check_type", "sibling_file_required"},
                 {"source_pattern", "src/*.go"},
                 {"sibling_pattern", "{name}_x.go"}};
    EXPECT_EQ(evaluate_one(go, "", {"src/a.go", "src/a_x.go"}, root.path()).message,
              "Missing sibling files for: src/a_x.go");
    // Adding the file asked for moves the demand one step along, to src/a_x_x_x.go. With a sibling
    // pattern that matches its own source pattern the chain has no end.
    EXPECT_EQ(evaluate_one(go, "", {"src/a.go", "src/a_x.go", "src/a_x_x.go"}, root.path()).message,
              "Missing sibling files for: src/a_x_x.go");
}

TEST(SizeChecks, CountsLinesOfRegularUtf8FilesOnly) {
    const TempDir root;
    const repository_files::RepositoryFiles files(root.path());
    struct Case {
        std::string name;
        std::string content;
        // No value means the file was not measured, which differs from 0, the count of an empty
        // file.
        std::optional<std::size_t> lines;
    };
    // A last line without a line feed counts, and U+2028 and the form feed do not end a line. The
    // separators text is written in pieces because a hex escape takes in all hex digits that
    // follow, so \xa8 would swallow the b and \x0c the c.
    const Case cases[] = {
        {"crlf", "a\r\nb\r\nc\r\n", 3},
        {"cr", "a\rb\rc", 3},
        {"lf", "a\nb", 2},
        {"empty", "", 0},
        {"separators",
         "a\xe2\x80\xa8"
         "b\x0c"
         "c\n",
         1},
        {"latin1", "caf\xe9\n", std::nullopt},
        {"surrogate", "\xed\xa0\x80", std::nullopt},
        {"truncated", "ok\n\xe2\x82", std::nullopt},
    };
    for (const Case& c : cases) {
        write_file(root / c.name, c.content);
        EXPECT_EQ(detail::count_file_lines(files, c.name), c.lines) << c.name;
    }
    // Opening a FIFO for reading normally blocks until something writes to it, so a count that did
    // not look at the file type first would hang this test.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    // A link to a device that delivers bytes without end: reading it until the end would not
    // finish either.
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_directory(root / "dir");
    write_file(root / "huge", "");
    // Grows the empty file to one byte over the limit without writing that much data from the
    // test. The file has to exist before it can be resized.
    fs::resize_file(root / "huge", MEASURED_FILE_MAX_BYTES + 1);
    for (const char* special : {"fifo", "zero", "dir", "missing", "huge"})
        EXPECT_EQ(detail::count_file_lines(files, special), std::nullopt) << special;
}

TEST(SizeChecks, MaxFileLinesNamesTheFirstFiveOversizedFiles) {
    const TempDir root;
    // Each line ends with a line feed, so the number passed in is the number the check should
    // count.
    const auto lines = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "x\n";
        return text;
    };
    write_file(root / "at.go", lines(500));
    write_file(root / "over.go", lines(501));
    write_file(root / "src/main.go", lines(600));
    // Starts with bytes that are not UTF-8 and is far over the limit, so it would be reported if
    // binary files were counted.
    write_file(root / "image.png", "\xff\xd8" + lines(900));
    for (int i = 1; i <= 7; ++i) write_file(root / ("big" + std::to_string(i) + ".txt"), lines(4));
    struct Case {
        Map config;
        std::vector<std::string> changed;
        std::string message;
    };
    // Without max_lines the limit is 500, and it may be reached: 500 lines pass and 501 do not.
    // Files that cannot be measured, such as the missing gone.go, are passed over. The value 300.0
    // is accepted as a whole number and printed without its fraction, and of seven files too long
    // the first five are named.
    const Case cases[] = {
        {{}, {"at.go", "gone.go", "image.png"}, "All files under 500 lines"},
        {{}, {"at.go", "over.go"}, "Files exceed 500 lines: over.go (501 lines)"},
        {{{"file_patterns", List{"docs/*"}}}, {"src/main.go"}, "All files under 500 lines"},
        {{{"file_patterns", List{"*.go"}}},
         {"src/main.go"},
         "Files exceed 500 lines: src/main.go (600 lines)"},
        {{{"max_lines", 3}},
         {"big1.txt", "big2.txt", "big3.txt", "big4.txt", "big5.txt", "big6.txt", "big7.txt"},
         "Files exceed 3 lines: big1.txt (4 lines), big2.txt (4 lines), big3.txt (4 lines), "
         "big4.txt (4 lines), big5.txt (4 lines)"},
        {{{"max_lines", 300.0}}, {}, "All files under 300 lines"},
    };
    for (const Case& c : cases) {
        // A copy, because the table is const and the check_type common to all cases is added here.
        Map config = c.config;
        config.set("check_type", "max_file_lines");
        const ConstraintResult result = evaluate_one(config, "", c.changed, root.path());
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.passed, c.message.starts_with("All"));
    }
}

// A clone can commit a changed file, or a folder on its way, as a link to a file of the user:
// it is not measured, so nothing of that file is read.
TEST(SizeChecks, MaxFileLinesNeverReadsThroughALink) {
    const TempDir root;
    const TempDir outside;
    // Four lines against a limit of 3, so following the link would name the file in the message.
    // That makes the passing message proof that it was not counted.
    write_file(outside / "secret.txt", "one\ntwo\nthree\nfour\n");
    fs::create_symlink(outside / "secret.txt", root / "linked.txt");
    // The second way in: here the changed path ends in a regular file, and it is a folder before
    // it that is the link. Looking at the last component alone would not notice it.
    fs::create_symlink(outside.path(), root / "linked");
    Map config{{"check_type", "max_file_lines"}, {"max_lines", 3}};
    for (const char* changed : {"linked.txt", "linked/secret.txt"})
        EXPECT_EQ(evaluate_one(config, "", {changed}, root.path()).message,
                  "All files under 3 lines")
            << changed;
}

TEST(ConditionalChecks, TriggersRequireTheirPairedPaths) {
    const TempDir root;
    write_file(root / "x.md", "x");
    struct Case {
        // Triggers and required entries are paired by index, and a trigger fires when a changed
        // file matches it. A pattern without a slash also matches in a folder, as package.json
        // does for web/package.json.
        List triggers;
        // Follows the same rules as the path groups above: alternatives with |, a blank one
        // satisfies the group, and a path that leaves the repository counts as missing even if the
        // file exists.
        List required;
        std::vector<std::string> changed;
        std::string message;
    };
    const Case cases[] = {
        {{}, {"x.md"}, {"a"}, "No trigger/required configured"},
        {{"db/migrations/*"},
         {"CHANGELOG.md"},
         {"db/migrations/001.sql"},
         "Changed db/migrations/* but missing required: CHANGELOG.md"},
        {{"package.json"}, {"lock.json|x.md"}, {"web/package.json"}, "All trigger conditions met"},
        {{"package.json"},
         {"lock.json"},
         {"web/package.json"},
         "Changed package.json but missing required: lock.json"},
        {{"a/*", "b/*"},
         {"x.md"},
         {"b/c.txt"},
         "Constraint misconfigured: trigger 'b/*' (index 1) has no corresponding required entry"},
        {{"a/*", "b/*"}, {"x.md"}, {"a/c.txt"}, "All trigger conditions met"},
        {{"a/*"}, {"nope|"}, {"a/c.txt"}, "All trigger conditions met"},
        {{"a/*", "b/*"},
         {"one.md", "two.md"},
         {"a/1", "b/2"},
         "Changed a/* but missing required: one.md"},
        {{"a/*"}, {"../x.md"}, {"a/1"}, "Changed a/* but missing required: ../x.md"},
        {{"a/*"}, {"one.md"}, {}, "All trigger conditions met"},
    };
    for (const Case& c : cases) {
        // The lists are passed even when empty, so the first case tests an empty trigger list and
        // not an absent one.
        const Map config{{"check_type", "file_must_exist_when"},
                         {"trigger", Value(c.triggers)},
                         {"required", Value(c.required)}};
        const ConstraintResult result = evaluate_one(config, "", c.changed, root.path());
        EXPECT_EQ(result.message, c.message);
        // The failing messages start with "Changed" or "Constraint", so the opening word gives the
        // verdict here too, and a misconfigured trigger counts as failed.
        EXPECT_EQ(result.passed, c.message.starts_with("All") || c.message.starts_with("No"));
    }
}

}  // namespace
}  // namespace tavrin::constraint_evaluator
