// `rules check` in real repositories: the messages when there are no rules, the report and the
// summary over staged changes, the exit status, the reminder of judgment rules, and a staged diff
// read the same way whatever the user's git configuration says.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

// A PATH that holds no git: a run that still answers proves it started no git.
const std::pair<std::string, std::optional<std::string>> NO_GIT{"PATH", "/nonexistent"};

// Tests write the rules cache and the personal rules directly, so no sync or service takes part,
// and each test starts with a new home and repository. What is staged in the repository is the
// other input of the command.
class RulesCheck : public ::testing::Test {
  protected:
    fs::path platform() const { return paths::platform_dir(repo_.path()); }
    // Takes raw text rather than a structure so that tests can store malformed YAML and bytes that
    // are not UTF-8.
    void write_cache(const std::string& yaml) const {
        write_file(platform() / "tavrinrules.yaml", yaml);
    }
    void write_personal(const std::string& yaml) const {
        write_file(personal_tree::rules_file(), yaml);
    }
    // Without git the run gets NO_GIT as its PATH, so any attempt to start git fails and shows in
    // the output.
    CliResult run(bool with_git = true) const {
        Env env = home_.env();
        if (!with_git) env.push_back(NO_GIT);
        return run_tavrin_in_process({"rules", "check"}, {.cwd = repo_.path(), .env = env});
    }

    const TempHome home_;
    const TempRepo repo_;
};

TEST_F(RulesCheck, WithoutRulesSaysWhyAndFailsBeforeAnyGit) {
    // An unset `cache` or `fetch_status` means the file is not written at all.
    struct Case {
        std::optional<std::string> cache;
        std::optional<std::string> fetch_status;
        std::string output;
    };
    const std::string no_rules =
        "✘ This project has no rules to check against.\n  Add one with tavrin rules add.\n";
    const std::string fetch_failed =
        "✘ Rules unavailable \u2014 the last sync could not reach tavrin, so this is not a "
        "statement that the project has no rules.\n  Check your API key and network, then run "
        "tavrin sync.\n";
    // A recorded status of 304 counts as a good fetch, while 500 and 0 do not. The last case has
    // no cache either, yet reports the failed fetch, so that message goes before "No rules
    // cached". The list `- a` is valid YAML but not a map, and without personal rules it counts as
    // unreadable.
    const Case cases[] = {
        {std::nullopt, std::nullopt,
         "✘ No rules cached. Run tavrin sync first, or add one with tavrin rules add.\n"},
        {"", std::nullopt, no_rules},
        {"{}\n", "304", no_rules},
        {"- a\n", std::nullopt, "✘ Rules cache is unreadable. Run tavrin sync to repair it.\n"},
        {"", "500", fetch_failed},
        {std::nullopt, "0", fetch_failed},
    };
    for (const Case& c : cases) {
        // The cases share one repository, so files of the previous case must go first.
        // fs::remove() only returns false for a file that is not there, which covers the first
        // round.
        fs::remove(platform() / "tavrinrules.yaml");
        fs::remove(platform() / "config.yaml");
        if (c.cache) write_cache(*c.cache);
        if (c.fetch_status)
            write_file(platform() / "config.yaml",
                       "cache:\n  fetch_status:\n    tavrinrules: " + *c.fetch_status + "\n");
        const CliResult result = run(/*with_git=*/false);
        EXPECT_EQ(result.exit_code, 1) << c.output;
        EXPECT_EQ(result.out, c.output);
    }
}

TEST_F(RulesCheck, ACacheThatCannotBeReadFailsEvenBesidePersonalRules) {
    // This rule is valid and would pass, so a failure in the loop can only come from the cache.
    write_personal("constraints:\n  mine:\n    config: {check_type: paths_must_exist}\n");
    // Two different ways to be unreadable: a list that is never closed is a YAML syntax error, and
    // the byte 0xff cannot occur in UTF-8.
    for (const std::string cache : {"constraints: [unclosed\n", "principles: {a: \"\xff\"}\n"}) {
        write_cache(cache);
        const CliResult result = run();
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "✘ Rules cache is unreadable. Run tavrin sync to repair it.\n");
    }
    // A cache that parses to something other than a map is ignored beside personal rules.
    write_cache("- a\n");
    // Something must be staged, or the command would stop at "No staged changes to check." before
    // evaluating the rule.
    repo_.write("f.txt", "x\n");
    repo_.git({"add", "f.txt"});
    const CliResult result = run();
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out, "✓ mine\n✓ All 1 constraints passed\n");
}

TEST_F(RulesCheck, ReportsEachConstraintTheSummaryAndTheReminder) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The cache as the refresh writes it: a condition as JSON text, as a mapping or as '{}'.
    const std::string cache = run_python(R"(
import yaml
principles = {'p%d' % i: {'description': 'Principle %d' % i} for i in range(1, 8)}
principles['p1'] = {'description': 'Principle [red]1'}
principles['long'] = {'description': 'x' * 61}
doc = {
  'principles': principles,
  'adrs': {'use-[bold]': {'description': ''}},
  'guardrails': {'shared': {'condition': '{"check_type": "paths_must_exist", "paths": ["nope"]}'}},
  'constraints': {
    'no-secret': {'condition': '{"check_type": "diff_must_not_contain", "patterns": ["SECRET"], "severity": "error"}'},
    'shared': {'condition': {'check_type': 'paths_must_exist', 'paths': ['README.md']}},
    'has-readme': {'condition': {'check_type': 'paths_must_exist', 'paths': ['README.md']}},
    'small': {'condition': '{"check_type": "max_file_lines", "max_lines": 1}'},
    'changelog': {'condition': '{"check_type": "file_must_exist_when", "trigger": ["*.txt"], "required": ["CHANGELOG.md|CHANGES"]}'},
    'unchecked': {'condition': '{}'},
    'retired': {'status': 'deprecated', 'condition': '{"check_type": "paths_must_exist", "paths": ["nope"]}'},
  },
}
print(yaml.safe_dump(doc, sort_keys=False), end='')
)");
    write_cache(cache);
    // One line keeps README.md within the `max_lines` of 1, while notes.txt has two lines and is
    // the only file `small` names.
    repo_.write("README.md", "hello\n");
    repo_.write("notes.txt", "one\nSECRET [bold]\n");
    repo_.git({"add", "README.md", "notes.txt"});
    const CliResult result = run();
    EXPECT_EQ(result.exit_code, 1);
    // Passed constraints come first, then failures, then unevaluated ones, whatever their order in
    // the cache. `shared` passes because the constraint wins over the guardrail of that name,
    // which would fail on `nope`, and the deprecated `retired` does not appear. Only `no-secret`
    // has severity error, so it alone makes the status 1. Seven numbered principles, `long` and
    // the ADR make nine judgment rules: eight are listed and one is counted. The 61 letters of
    // `long` are cut to 60, and `[red]` is printed as plain text.
    EXPECT_EQ(result.out,
              "✓ shared\n"
              "✓ has-readme\n"
              "✘ no-secret · Found forbidden patterns: SECRET\n"
              "⚠ small · Files exceed 1 lines: notes.txt (2 lines)\n"
              "⚠ changelog · Changed *.txt but missing required: CHANGELOG.md|CHANGES\n"
              "⚠ unchecked · unevaluated · no evaluable config \u2014 this constraint is not "
              "checked\n"
              "  1 unevaluated \u2014 not counted as passed\n"
              "\n"
              "  1 error(s) · 2 warning(s) · 2 passed\n"
              "\n"
              "⚠ These rules need judgment in your attestation (not covered by constraint "
              "checks):\n"
              "    · p1 (principle) · Principle [red]1\n"
              "    · p2 (principle) · Principle 2\n"
              "    · p3 (principle) · Principle 3\n"
              "    · p4 (principle) · Principle 4\n"
              "    · p5 (principle) · Principle 5\n"
              "    · p6 (principle) · Principle 6\n"
              "    · p7 (principle) · Principle 7\n"
              "    · long (principle) · " +
                  std::string(60, 'x') +
                  "\n"
                  "    … and 1 more (tavrin rules show)\n")
        << result.out;
}

TEST_F(RulesCheck, WarningsAndUnevaluatedConstraintsEndWithStatusZero) {
    struct Case {
        std::string constraints;
        std::string summary;
    };
    // In the first case `a` and `b` miss their paths and warn, and `c` passes with its JSON text
    // under `check_type`. In the second, `b` has no config, and the null `condition` of `c` hides
    // its valid `config`, so two stay unevaluated and one passes. In the third the only constraint
    // is deprecated, which leaves zero to count.
    const Case cases[] = {
        {"  a: {condition: '{\"check_type\": \"paths_must_exist\", \"paths\": [\"x\"]}'}\n"
         "  b: {config: {check_type: paths_must_exist, paths: [y]}}\n"
         "  c: {check_type: '{\"check_type\": \"paths_must_exist\"}'}\n",
         "\n  2 warning(s) · 1 passed\n"},
        {"  a: {condition: '{\"check_type\": \"paths_must_exist\"}'}\n  b: {}\n"
         "  c: {condition: null, config: {check_type: paths_must_exist}}\n",
         "  2 unevaluated \u2014 not counted as passed\n"
         "⋮ 1 constraint(s) passed; 2 unevaluated (see above)\n"},
        {"  a: {status: deprecated, condition: '{\"check_type\": \"paths_must_exist\"}'}\n",
         "✓ All 0 constraints passed\n"},
    };
    repo_.write("f.txt", "x\n");
    repo_.git({"add", "f.txt"});
    for (const Case& c : cases) {
        write_cache("constraints:\n" + c.constraints);
        const CliResult result = run();
        EXPECT_EQ(result.exit_code, 0) << result.out;
        EXPECT_TRUE(result.out.ends_with(c.summary)) << result.out;
    }
}

TEST_F(RulesCheck, SaysWhenThereIsNothingToEvaluate) {
    write_cache("principles:\n  keep-it-small: {description: Small}\n");
    // With only judgment rules there is no need for a diff, so the run succeeds without git and
    // still prints the reminder.
    CliResult result = run(/*with_git=*/false);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.out.starts_with("⋮ No constraints configured.\n\n⚠ These rules"))
        << result.out;

    write_cache("constraints:\n  c: {condition: '{\"check_type\": \"paths_must_exist\"}'}\n");
    result = run();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "⋮ No staged changes to check.\n");

    // Same cache as before, but now git cannot start. That must be an error, not be taken for an
    // empty diff, which would end with status 0.
    result = run(/*with_git=*/false);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "✘ Failed to get staged diff.\n");
}

// The user's diff settings, and names with a space or outside ASCII, must not hide added lines
// from a check restricted to some files.
TEST_F(RulesCheck, ReadsTheStagedDiffTheSameWayWhateverTheUserConfigures) {
    // The first two settings change the `a/` and `b/` prefixes in file headers, the third replaces
    // the diff program with one that only fails, and the last adds color codes even when the
    // output is not a terminal. Any of them would upset a reader that expects git's default diff.
    write_file(home_.path() / ".gitconfig",
               "[diff]\n\tnoprefix = true\n\tmnemonicPrefix = true\n\texternal = /bin/false\n"
               "[color]\n\tui = always\n");
    repo_.write("old name.txt", "keep\n");
    repo_.write("deleted.txt", "gone\n");
    // The rename and the deletion below need a committed starting point. They put entries without
    // added lines into the same diff.
    repo_.commit("base");
    repo_.git({"mv", "old name.txt", "renamed name.txt"});
    repo_.git({"rm", "-q", "deleted.txt"});
    repo_.write("src/with space.py", "fine\nTOKEN = 1\n");
    repo_.write("src/\xc3\xbc.py", "TOKEN = 2\n");
    // The pattern ends in `$` right after the digit, so the carriage return before the newline
    // must not count as part of the line.
    repo_.write("src/crlf.py", "ok\r\nTOKEN = 3\r\n");
    // Git splits lines at newlines only and sees one single line here, so `^TOKEN` can match only
    // if a lone carriage return also ends a line.
    repo_.write("src/cr.py", "ok\rTOKEN = 4\r");
    // The length is needed because the text starts with a NUL, where a plain C string would end.
    // Nine counts the eight written characters and the literal's own terminator. The NUL bytes
    // make git treat the file as binary.
    repo_.write("blob.bin", std::string("\0\1TOKEN\0", 9));
    repo_.git({"add", "-A"});
    write_personal(
        "constraints:\n  no-token:\n    config: {check_type: diff_must_not_contain, "
        "patterns: ['^TOKEN = \\d$'], file_patterns: ['src/*'], severity: error}\n");
    const CliResult result = run();
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(result.out,
              "✘ no-token · Found forbidden patterns: ^TOKEN = \\d$\n\n"
              "  1 error(s) · 0 warning(s) · 0 passed\n");

    // Each file alone is caught.
    for (const char* file : {"src/with space.py", "src/\xc3\xbc.py", "src/crlf.py", "src/cr.py"}) {
        // The combined run would fail even if just one of the four files were read correctly.
        // Emptying the index back to the base commit and staging a single file makes each of them
        // prove itself, while the working copies stay in place.
        repo_.git({"reset", "-q"});
        repo_.git({"add", file});
        const CliResult one = run();
        EXPECT_EQ(one.exit_code, 1) << file << "\n" << one.out;
    }
}

}  // namespace
}  // namespace tavrin::test
