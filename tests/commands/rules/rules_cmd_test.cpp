// The rules command's pure parts: the public rule record, the flattening and rendering of the
// rules a phase carries, and the command gate's rules and decisions.

#include "tavrin/commands/rules/rules_cmd.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::rules_cmd {
namespace {

// Expected documents in this file are compared as text, so a member out of order fails as well as
// a wrong value. Non-ASCII stays unescaped, which lets a reason with an em dash be written once
// and used on both sides.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// The root has to be a map here. gate() loads its cache without this helper because an empty cache
// text is one of its ordinary inputs.
Map yaml_map(const std::string& text) { return yaml::load(text).as_map(); }

// ---- public_rule ------------------------------------------------------------------------------

TEST(PublicRule, ReadsEitherKeyStyleWithEmptyValuesFallingThrough) {
    // The scope and scope_id columns are what the caller passes in; the raw rule may carry its own
    // values, and the cases show which side wins.
    struct Case {
        const char* raw;  // JSON
        const char* scope;
        // A Value rather than an int, so that a case can pass null, as the personal scope does in
        // the second one.
        Value scope_id;
        const char* expected;
    };
    // The id is built as scope:type:slug when the rule has none, so an empty rule gives
    // "project:check:" with nothing after the last colon. A given id of 42 becomes the text "42".
    // In the third case the rule names team as its own scope, and the caller's 7 is not carried
    // over to it. In the fourth an explicit null scopeId stays null although the caller passes 3.
    // In the last one the empty list and the empty pattern give way to their snake_case twins.
    const Case cases[] = {
        {"{}", "project", 7,
         R"({"id":"project:check:","owningScope":"project","scopeId":7,"status":"active","metadata":{"slug":""},"ruleType":"check","name":"","description":"","rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null})"},
        {R"({"ruleType":"","type":"process","slug":"local-first-architecture","title":"Local first"})",
         "personal", Value(),
         R"({"id":"personal:process:local-first-architecture","owningScope":"personal","scopeId":null,"status":"active","metadata":{"slug":"local-first-architecture"},"ruleType":"process","name":"local-first-architecture","description":"","rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"slug":"local-first-architecture","title":"Local first"})"},
        {R"({"owningScope":"team","id":42,"metadata":{"x":1},"foo":1,"rule_type":"adr"})",
         "project", 7,
         R"({"id":"42","owningScope":"team","scopeId":null,"status":"active","metadata":{"slug":""},"ruleType":"check","name":"","description":"","rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"foo":1})"},
        {R"({"scopeId":null,"source":"personal"})", "personal", 3,
         R"({"id":"personal:check:","owningScope":"personal","scopeId":null,"status":"active","metadata":{"slug":""},"ruleType":"check","name":"","description":"","rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"source":"personal"})"},
        {R"({"appliesAt":[],"applies_at":["pre_commit"],"commandPattern":"","command_pattern":"git push","applicable_files":["*.py"],"check_type":"max_file_lines","enforcement":"ask","rationale":"why","status":"draft"})",
         "project", 1,
         R"({"id":"project:check:","owningScope":"project","scopeId":1,"status":"draft","metadata":{"slug":""},"ruleType":"check","name":"","description":"","rationale":"why","commandPattern":"git push","enforcement":"ask","appliesAt":["pre_commit"],"applicableFilePatterns":["*.py"],"checkType":"max_file_lines"})"},
    };
    // The raw text is parsed for each case, so no case sees a rule that another has changed.
    for (const Case& c : cases) {
        const json_contract::Model rule =
            public_rule(json::parse(c.raw).as_map(), c.scope, c.scope_id);
        // The whole record is compared, so members that must be dropped, such as type, rule_type
        // and the incoming metadata, are covered without checks of their own.
        EXPECT_EQ(compact(rule.dump()), c.expected) << c.raw;
    }
}

// Text where a list belongs is an error: it is not wrapped into a list of one phase.
TEST(PublicRule, RefusesAValueTheRecordCannotHold) {
    EXPECT_THROW(public_rule(Map{{"appliesAt", "pre_commit"}}, "project", Value()),
                 json_contract::ValidationError);
}

// ---- Flattening and rendering ------------------------------------------------------------------

TEST(FlattenCachedRules, ListsInForceRulesOncePerTypeInSectionOrder) {
    // The sections are written out of order on purpose: constraints comes first here and last in
    // the result. A legacy section feeds the type of its modern twin, so invariants.tested yields
    // to checks.tested and guardrails.size to constraints.size, while legacy-only has no twin and
    // is listed as a check. Deprecated and superseded entries drop out whatever their letter case,
    // and a section that is not a map adds nothing.
    const Map cache = yaml_map(R"(
constraints: {size: {description: keep files small}}
invariants: {tested: {description: legacy twin}, legacy-only: {}}
checks: {tested: {title: Tested, description: every change}}
principles:
  old: {status: Deprecated}
  gone: {status: superseded}
  plain: just text
  kept: {status: active, applies_at: [pre_commit]}
process: not a map
guardrails: {size: {description: legacy constraint}}
notes: {ignored: {}}
)");
    // A title replaces the slug as the name, as with Tested. An entry that is plain text still
    // counts as a rule, but its text does not become the description.
    EXPECT_EQ(
        compact(detail::flatten_cached_rules(cache)),
        R"([{"name":"plain","rule_type":"principle","description":"","applies_at":[]},)"
        R"({"name":"kept","rule_type":"principle","description":"","applies_at":["pre_commit"]},)"
        R"({"name":"Tested","rule_type":"check","description":"every change","applies_at":[]},)"
        R"({"name":"legacy-only","rule_type":"check","description":"","applies_at":[]},)"
        R"({"name":"size","rule_type":"constraint","description":"keep files small","applies_at":[]}])");
}

// Builds a rule whose rendered entry has the asked number of code points. For 4000 the description
// gets 4000 - 14 = 3986 characters. A length below 14 cannot be met: 10 gives an empty description
// and an entry of 14.
Value rule_of_length(std::size_t entry_length) {
    // An entry is "\n\n[PROCESS] " (12 code points), the name "r", "\n" and the description.
    const std::size_t fixed = 12 + 1 + 1;
    // Every second character takes two bytes in UTF-8, so an entry of 4000 code points is 5993
    // bytes long. A budget counted in bytes would keep fewer entries than the cases expect.
    std::string description;
    for (std::size_t i = fixed; i < entry_length; ++i) description += (i % 2 ? "\u00e9" : "x");
    return Map{{"name", "r"}, {"rule_type", "process"}, {"description", description}};
}

// The budget is 9000 code points with the header included. In the first case the third entry would
// reach 10040 and is left out; the short fourth one would still fit, but it is not tried, so what
// is shown is an unbroken run from the start of the list.
TEST(RenderPhaseContext, KeepsWholeEntriesWithinTheBudgetAndStopsAtTheFirstThatDoesNotFit) {
    const std::string header = "tavrin \u2014 rules that apply at this point:";
    const std::string omitted = "\n\n\u2026 more rules omitted \u2014 run `tavrin rules show`.";
    struct Case {
        std::vector<std::size_t> entries;
        // How many entries from the front of the list must appear; the rest are covered by the
        // closing line about omitted rules.
        std::size_t kept;
    };
    // The header is 40 code points: 40 + 4000 + 4000 = 8040, a third of 2000 would pass 9000.
    const Case cases[] = {
        {{4000, 4000, 2000, 10}, 2},
        {{4000, 4000, 960}, 3},  // exactly 9000 fits
        {{4000, 4000, 961, 10}, 2},
        {{9000}, 0},
    };
    // The expected block is put together from the same descriptions, so a difference can come from
    // the entry layout, the cut or the closing line.
    for (const Case& c : cases) {
        List rules;
        for (std::size_t length : c.entries) rules.push_back(rule_of_length(length));
        const std::string block = detail::render_phase_context(rules);
        std::string expected = header;
        for (std::size_t i = 0; i < c.kept; ++i)
            expected += "\n\n[PROCESS] r\n" + rules[i]["description"].as_string();
        // When everything fits there is no closing line, as in the case that ends at exactly 9000.
        if (c.kept < rules.size()) expected += omitted;
        EXPECT_EQ(block, expected) << c.entries.size() << " entries, " << c.kept << " kept";
    }
}

// At session start the introduction takes the place of the usual header line.
TEST(RenderPhaseContext, OpensSessionStartWithTheIntroductionAndNamesMissingFields) {
    // Without rules the introduction stands alone: the heading for the rules must not appear over
    // an empty list.
    EXPECT_EQ(detail::render_phase_context({}, /*session_start=*/true),
              SESSION_START_CONTEXT_INTRO);
    // Pins the length of the text, so an edit to the introduction has to be made here as well.
    EXPECT_EQ(SESSION_START_CONTEXT_INTRO.size(), 224u);
    // An empty type falls back to the label RULE. An empty name leaves the space after the label
    // in place, and a description that is a number is written out as text instead of being
    // refused.
    const List rules{Map{{"rule_type", ""}, {"name", "n"}, {"description", "d"}},
                     Map{{"rule_type", "process"}, {"name", ""}, {"description", 5}}};
    EXPECT_EQ(detail::render_phase_context(rules, /*session_start=*/true),
              std::string(SESSION_START_CONTEXT_INTRO) +
                  "\n\nRules that apply now:\n\n[RULE] n\nd\n\n[PROCESS] \n5");
}

// ---- The command gate --------------------------------------------------------------------------

const std::string NO_VERIFY_REASON =
    "tavrin rule [no-verify]: `--no-verify` skips the attestation/rules gate \u2014 confirm this "
    "is intentional before bypassing it.";

// The document for an agent that takes a permission decision; choice is "ask" or "deny" in these
// tests.
std::string decision(const char* choice, const std::string& reason) {
    return compact(Map{{"hookSpecificOutput", Map{{"hookEventName", "PreToolUse"},
                                                  {"permissionDecision", choice},
                                                  {"permissionDecisionReason", reason}}}});
}

// The document for an agent that cannot be made to ask. It carries no permissionDecision member at
// all, so the reason reaches the agent as context and decides nothing.
std::string advisory(const std::string& reason) {
    return compact(
        Map{{"hookSpecificOutput",
             Map{{"hookEventName", "PreToolUse"},
                 {"additionalContext",
                  "Tavrin advisory (this agent's PreToolUse cannot request confirmation): " +
                      reason}}}});
}

// Runs the gate on one command and returns its answer as text. The marker "(none)" is not JSON, so
// silence cannot be confused with a document.
std::string gate(const std::string& command, const char* cache_yaml, const char* agent,
                 const char* config_yaml = "{}") {
    // A cache that is not a map is handed over as a null pointer, which means no cache. The tests
    // use an empty text for this and so see the built-in rules by themselves.
    const Value cache = yaml::load(cache_yaml);
    const auto document = enforcement_payload(command, cache.is_map() ? &cache.as_map() : nullptr,
                                              yaml_map(config_yaml), agent);
    return document ? compact(*document) : "(none)";
}

// How strict a rule is and how an agent can be told are separate matters: an ask turns into advice
// for codex-cli and devin, while a block is a deny for each agent tried here.
TEST(CommandGate, AnswersEachAgentInItsOwnShape) {
    const std::string command = "git commit --no-verify -m wip";
    EXPECT_EQ(gate(command, "", "claude-code"), decision("ask", NO_VERIFY_REASON));
    EXPECT_EQ(gate(command, "", "gemini-cli"), decision("ask", NO_VERIFY_REASON));
    EXPECT_EQ(gate(command, "", "codex-cli"), advisory(NO_VERIFY_REASON));
    EXPECT_EQ(gate(command, "", "devin"), advisory(NO_VERIFY_REASON));
    // Only the enforcement is given, so the pattern and the description of the built-in rule stay
    // in force. That is why the reason is unchanged and just the choice moves from ask to deny.
    const char* block = "process: {no-verify: {enforcement: block}}";
    for (const char* agent : {"claude-code", "codex-cli", "devin"})
        EXPECT_EQ(gate(command, block, agent), decision("deny", NO_VERIFY_REASON)) << agent;
}

// A cached process rule under a built-in slug changes that rule member by member; under another
// slug it is a rule of its own.
TEST(CommandGate, CachedProcessRulesRefineRetireAndAddRules) {
    const std::string no_verify = "git commit --no-verify";
    struct Case {
        const char* cache;
        std::string command;
        std::string expected;
    };
    // A rule of its own needs both an enforcement and a command pattern: no-force is silent when
    // either is missing. Enforcement and status are read without regard to letter case, but the
    // enforcement is not trimmed, so 'block ' with a space is no known level and the rule falls
    // silent. A pattern that does not compile is passed over and the walk reaches rm. A section or
    // an entry that is not a map leaves the built-in rule untouched.
    const Case cases[] = {
        // Inject is silent, and the first match decides: skip-tests is never tried.
        {"process: {no-verify: {enforcement: inject}}", "SKIP_TESTS=1 git commit --no-verify",
         "(none)"},
        {"process: {no-verify: {status: deprecated}}", no_verify, "(none)"},
        {"process: {no-verify: {status: Deprecated}}", no_verify, "(none)"},
        {"process: {no-verify: {description: Ask the lead first.}}", no_verify,
         decision("ask", "tavrin rule [no-verify]: Ask the lead first.")},
        {"process: {no-verify: {command_pattern: 'git commit -n'}}", "git commit -n",
         decision("ask", NO_VERIFY_REASON)},
        {"process: {no-verify: {enforcement: ASK}}", no_verify, decision("ask", NO_VERIFY_REASON)},
        {"process: {no-verify: {enforcement: Block}}", no_verify,
         decision("deny", NO_VERIFY_REASON)},
        {"process: {no-verify: {enforcement: 'block '}}", no_verify, "(none)"},
        {"process: {no-force: {enforcement: ask, command_pattern: 'push\\s+--force'}}",
         "git push --force", decision("ask", "tavrin rule [no-force]: ")},
        {"process: {no-force: {enforcement: ask}}", "git push --force", "(none)"},
        {"process: {no-force: {command_pattern: push}}", "git push --force", "(none)"},
        {"process: {bad: {enforcement: block, command_pattern: '(unclosed'},"
         " rm: {enforcement: block, command_pattern: 'rm -rf', description: stop}}",
         "rm -rf /", decision("deny", "tavrin rule [rm]: stop")},
        {"process: {rm: {enforcement: block, command_pattern: 'rm -rf', status: rejected}}",
         "rm -rf /", "(none)"},
        {"process: [not, a, map]", no_verify, decision("ask", NO_VERIFY_REASON)},
        {"process: {no-verify: just text}", no_verify, decision("ask", NO_VERIFY_REASON)},
        {"{}", "", "(none)"},
    };
    // The cache text is printed on failure because several cases share one command.
    for (const Case& c : cases)
        EXPECT_EQ(gate(c.command, c.cache, "claude-code"), c.expected) << c.cache;
}

// A configuration that is mistyped or says something else leaves the gate on; turning it off takes
// an explicit boolean.
TEST(CommandGate, OnlyTheBooleanFalseSwitchesItOff) {
    // The built-in no-verify rule asks about this command without any cache, so "(none)" can only
    // come from the switch.
    const std::string command = "git push --no-verify";
    // The second member says whether the gate still answers. Unquoted off is a boolean in YAML 1.1
    // and switches it off; the quoted 'false' is text and 0 is a number, so neither does.
    const std::pair<const char*, bool> cases[] = {
        {"harness: {enforcement: false}", false},
        {"harness: {enforcement: off}", false},
        {"harness: {enforcement: 'false'}", true},
        {"harness: {enforcement: 0}", true},
        {"harness: {}", true},
        {"{}", true},
        {"harness: on", true},  // no map: it says nothing about the gate
    };
    for (const auto& [config, gated] : cases)
        EXPECT_EQ(gate(command, "", "claude-code", config) != "(none)", gated) << config;
}

// Which spellings of the switch are the boolean false is what a YAML 1.1 safe loader says:
// PyYAML reads the same configuration lines and judges each.
TEST(CommandGate, TheSwitchIsOffExactlyWherePyYamlReadsTheBooleanFalse) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The list mixes spellings of the boolean with values that are merely falsy in Python: 0, null
    // and the empty text. The single letter n is in it because PyYAML reads it as text although
    // YAML 1.1 lists it as a boolean.
    const std::vector<std::string> spellings{"false", "False", "FALSE", "off",     "Off",
                                             "OFF",   "no",    "n",     "'false'", "0",
                                             "~",     "true",  "''"};
    // One configuration goes on each line, so line i of Python's output is the verdict on spelling
    // i.
    std::string input;
    for (const std::string& spelling : spellings)
        input += "harness: {enforcement: " + spelling + "}\n";
    // The script asks "is False" and not "not value": otherwise 0, null and the empty text would
    // count as off too.
    const std::vector<std::string> python = test::output_lines(
        test::run_python("import sys, yaml\n"
                         "for line in sys.stdin:\n"
                         "    print(yaml.safe_load(line)['harness']['enforcement'] is False)\n",
                         input));
    // Fatal, because the loop below indexes both lists with the same number.
    ASSERT_EQ(python.size(), spellings.size());
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        const std::string config = "harness: {enforcement: " + spellings[i] + "}";
        // The gate is seen from outside: it counts as off when a command the built-in rule would
        // ask about gets no answer.
        const bool off =
            gate("git push --no-verify", "", "claude-code", config.c_str()) == "(none)";
        EXPECT_EQ(off ? "True" : "False", python[i]) << spellings[i];
    }
}

TEST(CommandGate, ARuleWhosePatternIsNotTextSkipsItselfAlone) {
    const char* cache =
        "process: {n: {enforcement: block, command_pattern: 5},"
        " later: {enforcement: block, command_pattern: 'git push', description: later}}";
    // The first rule would block but has the number 5 as its pattern; the answer comes from the
    // rule after it, so the walk did not end there.
    EXPECT_EQ(gate("git push", cache, "claude-code"),
              decision("deny", "tavrin rule [later]: later"));
    // Neither cached rule matches this command, so the answer shows that the built-in rules are
    // still part of the walk.
    EXPECT_EQ(gate("git commit --no-verify", cache, "claude-code"),
              decision("ask", NO_VERIFY_REASON));
    // Under a built-in slug it refines nothing: the built-in check stays as it was.
    EXPECT_EQ(gate("git commit --no-verify", "process: {no-verify: {command_pattern: [x]}}",
                   "claude-code"),
              decision("ask", NO_VERIFY_REASON));
}

// A run of 40 letters can be split among the nested repeats in 2^39 ways, and the final "!" makes
// each of them fail at the end anchor. The search has to be given up, and the rule that looks for
// "!" must still get its turn.
TEST(CommandGate, ARunawayPatternCountsAsNoMatchAndTheWalkGoesOn) {
    const std::string command = std::string(40, 'a') + "!";
    const std::string cache =
        "process: {slow: {enforcement: block, command_pattern: '^(a+)+$'},"
        " next: {enforcement: block, command_pattern: '!', description: later}}";
    EXPECT_EQ(gate(command, cache.c_str(), "claude-code"),
              decision("deny", "tavrin rule [next]: later"));
}

// The built-in patterns, judged here and by Python's re.search on the same commands.
TEST(CommandGate, BuiltInPatternsMatchAsPythonReadsThem) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The second member is the slug of the first rule that matches, or empty for none. Several
    // pairs differ in one detail: a semicolon between the commit and the flag, capitals, or a
    // letter in front of git each turn a match into none.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"git commit --no-verify -m x", "no-verify"},
        {"git push --no-verify", "no-verify"},
        {"cd api && git commit --no-verify", "no-verify"},
        {"git commit -m x; echo --no-verify", ""},
        {"GIT COMMIT --NO-VERIFY", ""},
        {"git commit -n -m x", ""},
        {"git commit --no-verify-ish", "no-verify"},  // '-' ends a word
        {"legit commit --no-verify", ""},
        {"git commit\t--no-verify", "no-verify"},
        {"SKIP_TESTS=1 make", "skip-tests"},
        {"make && SKIP_TESTS=1 make", "skip-tests"},
        {"make;SKIP_TESTS=yes", "skip-tests"},
        {"x |SKIP_TESTS=1", "skip-tests"},
        {"MY_SKIP_TESTS=1 make", ""},
        {"SKIP=lint git commit -m x", "skip-tests"},
        {"SKIP=lint make && git push", "skip-tests"},
        {"SKIP= git commit", ""},
        {"SKIP=lint make", ""},
        {"SKIP=lint\ngit commit", ""},
        {"", ""},
    };
    // Each command is sent as a JSON string, so one with a line feed inside, such as the SKIP=lint
    // case, still takes a single input line.
    std::string input;
    for (const auto& [command, expected] : cases) input += json::dump(Value(command)) + "\n";
    // The patterns go into the script as JSON strings, which Python reads as its own string
    // literals, so their backslashes survive. They stay in table order, because next() takes the
    // first that matches.
    std::string script = "import json, re, sys\npatterns = [";
    for (const EnforcementRuleDefault& rule : DEFAULT_ENFORCEMENT_RULES)
        script += "(" + json::dump(Value(rule.slug)) + ", " +
                  json::dump(Value(rule.command_pattern)) + "), ";
    script +=
        "]\nfor line in sys.stdin:\n"
        "    command = json.loads(line)\n"
        "    print(next((s for s, p in patterns if re.search(p, command)), ''))\n";
    const std::vector<std::string> python = test::output_lines(test::run_python(script, input));
    // A command without a match prints an empty line, so the counts agree only if those lines are
    // kept.
    ASSERT_EQ(python.size(), cases.size());
    // A null cache leaves just the built-in rules, the same set the script was given.
    const Map rules = detail::effective_enforcement_rules(nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh budget for each command, so that the work on one cannot leave too little for the
        // next.
        regex::WorkBudget budget{.remaining = 1'000'000};
        const auto matched = detail::matched_enforcement_rule(cases[i].first, rules, budget);
        const std::string ours = matched ? matched->first : "";
        // Checked against the table first and then against Python: if only the second fails, the
        // two engines read a pattern differently.
        EXPECT_EQ(ours, cases[i].second) << cases[i].first;
        EXPECT_EQ(ours, python[i]) << cases[i].first;
    }
}

}  // namespace
}  // namespace tavrin::rules_cmd

namespace tavrin::rules_cmd {
namespace {

// The built-in patterns are searched in forms that scan a command once; on every generated
// command they must decide as the patterns as written do.
TEST(CommandGate, BuiltInPatternsDecideAsWrittenOnGeneratedCommands) {
    // The pieces are picked to fall together into near misses: "legit" and "_" spoil a word
    // boundary, the separators end a command, and blanks of several kinds and lengths sit between
    // words. Whole phrases are included so that real matches turn up often enough.
    const std::vector<std::string> pieces{
        "git",  " ",     "\t",   "\n",         ";",  "|",       "&",          "--no-verify",
        "-",    "x",     "SKIP", "SKIP_TESTS", "=",  "=1",      "1",          "commit",
        "push", "legit", "é",    "_",          "  ", "SKIP=a ", "git commit", " --no-verify"};
    // The seed is fixed, so a failing command comes up again on the next run of the same build.
    std::mt19937 random(77);
    const Map rules = detail::effective_enforcement_rules(nullptr);
    // Compiled in table order, so index r below finds both the pattern and its slug.
    std::vector<regex::Regex> as_written;
    for (const EnforcementRuleDefault& rule : DEFAULT_ENFORCEMENT_RULES)
        as_written.push_back(*regex::Regex::compile(rule.command_pattern, {.jit = false}));
    // Each command is made of 0 to 14 pieces, the empty command included.
    for (int i = 0; i < 20000; ++i) {
        std::string command;
        const int count = std::uniform_int_distribution<int>(0, 14)(random);
        for (int k = 0; k < count; ++k)
            command +=
                pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        // The first pattern that matches decides, as in the gate; the loop ends as soon as a slug
        // is set.
        std::string expected;
        for (std::size_t r = 0; r < as_written.size() && expected.empty(); ++r)
            if (as_written[r].search(command).value().has_value())
                expected = DEFAULT_ENFORCEMENT_RULES[r].slug;
        regex::WorkBudget budget{.remaining = 1'000'000};
        const auto matched = detail::matched_enforcement_rule(command, rules, budget);
        // Stops at the first difference and prints the command as JSON, which makes tabs and line
        // feeds visible.
        ASSERT_EQ(matched ? matched->first : "", expected) << json::dump(Value(command));
    }
}

// The work of the whole gate is counted over every start position: the built-in ask reaches a
// long command full of "git" words in work linear in its length, and a pattern that is
// quadratic on it spends the budget and stops the walk instead of running on.
TEST(CommandGate, TheWholeGateRunsOnOneBudgetOfCountedWork) {
    // 85,000 words of 4 bytes make 340,000 bytes, and each word is a place where the built-in
    // pattern can start.
    std::string words;
    for (int i = 0; i < 85'000; ++i) words += "git ";
    // 340 KB: from each "git" of the first command the pattern as written scans to the ";".
    const std::string command = words + "; git commit --no-verify";
    const Map rules = detail::effective_enforcement_rules(nullptr);
    // Large enough that the budget should not end the walk; what counts here is the work recorded
    // in spent.
    regex::WorkBudget generous{.remaining = 1'000'000'000};
    const auto matched = detail::matched_enforcement_rule(command, rules, generous);
    ASSERT_TRUE(matched);
    EXPECT_EQ(matched->first, "no-verify");
    // The command is 340,024 bytes long, so the bound is about 6.8 million. Scanning from each
    // "git" to the semicolon would pass over some 14 billion characters, so quadratic work cannot
    // slip under it.
    EXPECT_LT(generous.spent, 20 * command.size());

    // A pattern of the same shape that is no built-in ("tig" never follows, but its letters are
    // all there), on commands of 20 KB: from each start it stays far under the match limit, but
    // over all starts it is quadratic, and the rule after it is never reached.
    std::string short_commands;
    // Each of the 17 stretches holds 5,000 "git" words. Scanning from each word to the semicolon
    // covers about 50 million characters in a single stretch, ten times the budget below.
    for (int i = 0; i < 17; ++i) short_commands += words.substr(0, 20'000) + "; ";
    Map slow{{"enforcement", "block"}, {"command_pattern", R"(\bgit\b[^;|&]*\stig\b)"}};
    // This pattern would match at the first semicolon, so a result without a match shows that the
    // walk really stopped.
    Map later{{"enforcement", "block"}, {"command_pattern", ";"}};
    // The map goes straight to the matcher, without the built-in rules, and the slow rule has to
    // come first to use up the budget.
    const Map cached{{"slow", slow}, {"later", later}};
    regex::WorkBudget budget{.remaining = 5'000'000};
    EXPECT_FALSE(detail::matched_enforcement_rule(short_commands, cached, budget));
    // The count ends exactly at the limit: nothing is left, and no more is recorded than was
    // granted.
    EXPECT_EQ(budget.remaining, 0U);
    EXPECT_EQ(budget.spent, 5'000'000U);
}

}  // namespace
}  // namespace tavrin::rules_cmd
