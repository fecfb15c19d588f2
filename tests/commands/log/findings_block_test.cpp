/*
 * Pins how the `log` command turns the JSON of a run into findings text and into a pass or block
 * decision. Inputs are JSON texts parsed into a value and handed to the counter, the section and
 * line builders, the attestation line or the gate, whose results are compared with exact strings
 * that still hold their style markup. One test goes through the printing functions instead and
 * sees the text with the markup applied. Malformed input runs through the cases as ordinary data:
 * a wrong shape counts as absent and is not an error.
 */
#include "tavrin/commands/log/findings_block.hpp"

#include <gtest/gtest.h>

#include "support/console_capture.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::log_cmd {
namespace {

Value parsed(std::string_view text) { return json::parse(text); }

// A severity is summed over the categories before it is drawn, so one error under "security" and
// two under "rules" give "3E". A severity whose sum is 0 is left out, and the dash stands for both
// sums being 0, which is also what info-only summaries give.
TEST(FindingsCounter, SumsErrorAndWarningCountsOverCategories) {
    struct Case {
        const char* run;
        const char* cell;
    };
    const Case cases[] = {
        {"{}", "—"},
        {R"({"findings": []})", "—"},
        {R"({"findings_summary": {"quality": {"info": 5}}})", "—"},
        {R"({"findings_summary": {"security": {"error": 1}, "rules": {"error": 2}}})",
         "[red]3E[/red]"},
        {R"({"findings_summary": {"security": {"error": 1}, "rules": {"warning": 2}}})",
         "[red]1E[/red] [yellow]2W[/yellow]"},
        {R"({"findings_summary": {"rules": {"error": 0, "warning": 4}}})", "[yellow]4W[/yellow]"},
        {R"({"findings_summary": {"rules": 3, "impact": [1], "quality": {"error": 2}}})",
         "[red]2E[/red]"},
        // Counts read as integers or texts holding one; other shapes count 0.
        {R"({"findings_summary": {"rules": {"error": "2", "warning": " 1 "}}})",
         "[red]2E[/red] [yellow]1W[/yellow]"},
        {R"({"findings_summary": {"rules": {"error": "0", "warning": "many"}}})", "—"},
        {R"({"findings_summary": {"rules": {"error": null, "warning": 1.5}}})", "—"},
        {R"({"findings_summary": "odd"})", "—"},
        {R"("not a run")", "—"},
    };
    for (const Case& c : cases) {
        // The counter takes a pointer, so the parsed run needs a named variable that outlives the
        // call.
        const Value run = parsed(c.run);
        EXPECT_EQ(format_findings_counter(&run), c.cell) << c.run;
    }
    // A null pointer is accepted input and reads like a run without counts.
    EXPECT_EQ(format_findings_counter(nullptr), "—");
}

// The input is shuffled so that the order must come from sorting. "rules" and "quality" have fixed
// places ahead of the other names, which follow alphabetically, with a missing category filed as
// "unknown". Inside "rules" the two warnings keep their input order, and the finding without
// severity ranks after the info one. Sorting looks at the exact severity text while the mark
// ignores case: "ERROR" gets the red mark yet comes last. The bare string in the list is skipped.
TEST(FindingsBlock, SectionsInCategoryOrderMostSevereFirst) {
    const Value run = parsed(R"({"findings": [
        {"category": "quality", "severity": "info", "title": "q1"},
        {"category": "zeta", "severity": "warning", "title": "z1"},
        {"category": "rules", "severity": "info", "title": "r-info"},
        {"category": "rules", "severity": "ERROR", "title": "r-upper"},
        {"category": "rules", "severity": "warning", "title": "r-warn-1"},
        {"category": "rules", "title": "r-none"},
        {"category": "rules", "severity": "error", "title": "r-error"},
        {"category": "rules", "severity": "warning", "title": "r-warn-2"},
        {"severity": "error", "title": "no category"},
        "not a finding",
        {"category": "alpha", "severity": "odd", "rule_name": "alpha-rule"}],
        "findings_truncated": true})");
    // An unrecognised severity such as "odd" gets a white dot, whereas a missing one is drawn like
    // info in blue. The truncation note closes the whole block, after the last category.
    const std::vector<std::string> expected = {
        "    [bold]rules[/bold]",
        "      [red]✗[/red] r-error",
        "      [yellow]![/yellow] r-warn-1",
        "      [yellow]![/yellow] r-warn-2",
        "      [blue]·[/blue] r-info",
        "      [blue]·[/blue] r-none",
        "      [red]✗[/red] r-upper",
        "    [bold]quality[/bold]",
        "      [blue]·[/blue] q1",
        "    [bold]alpha[/bold]",
        "      [white]·[/white] alpha-rule",
        "    [bold]unknown[/bold]",
        "      [red]✗[/red] no category",
        "    [bold]zeta[/bold]",
        "      [yellow]![/yellow] z1",
        "    [dim](finding list truncated by server — re-query with tighter filters to see "
        "more)[/dim]",
    };
    EXPECT_EQ(findings_block_lines(run), expected);
    // Without findings not even the truncation note shows.
    for (const char* empty : {R"({"findings": [], "findings_truncated": true})",
                              R"({"findings": {"a": 1}, "findings_truncated": true})", "[]"})
        EXPECT_TRUE(findings_block_lines(parsed(empty)).empty()) << empty;
}

// Text fields fall back in steps, and an empty text counts as missing: title, then rule_name, then
// "(untitled finding)"; evidence file, then path. The line number joins the location when it is
// usable, so "7" as text gives "lib/b.js:7" while 0 leaves plain "c.go". A line without a file
// shows no location. A "[" in the title is escaped, or the console would take "[red]" for a style
// tag.
TEST(FindingsBlock, FindingLinesShowTitleLocationAndSuggestion) {
    struct Case {
        const char* finding;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {R"({"severity": "Warning", "title": "Hard-coded [red]token", "suggestion": "Use a secret store", "evidence": {"file": "src/a.py", "line": 12}})",
         {"      [yellow]![/yellow] Hard-coded \\[red]token  [dim]src/a.py:12[/dim]",
          "        [dim]→ Use a secret store[/dim]"}},
        {R"({"rule_name": "no-eval", "evidence": {"path": "lib/b.js", "line": "7"}})",
         {"      [blue]·[/blue] no-eval  [dim]lib/b.js:7[/dim]"}},
        {R"({"title": "", "suggestion": "", "evidence": {"file": "c.go", "line": 0}})",
         {"      [blue]·[/blue] (untitled finding)  [dim]c.go[/dim]"}},
        {R"({"title": "t", "evidence": {"line": 4}})", {"      [blue]·[/blue] t"}},
        {R"({"title": "t", "evidence": ["src/a.py", 3]})", {"      [blue]·[/blue] t"}},
        {R"({"title": "t", "evidence": {"file": "", "path": "p.rs"}})",
         {"      [blue]·[/blue] t  [dim]p.rs[/dim]"}},
    };
    for (const Case& c : cases) EXPECT_EQ(finding_lines(parsed(c.finding)), c.lines) << c.finding;
}

// One filled field is enough for the line to appear, with dashes for the others; an empty or
// non-object attestation gives no line at all. The agent text is escaped like a finding title.
TEST(AttestationBlock, OneLineWithDashesForMissingFields) {
    EXPECT_EQ(attestation_line(parsed(R"({"attestation": {"agent": "claude-code",
        "agent_provider": "anthropic", "agent_model": "opus", "git_author_email": "d@x.io"}})")),
              "    [dim]attestation:[/dim] [cyan]d@x.io[/cyan] · claude-code (anthropic/opus)");
    EXPECT_EQ(attestation_line(parsed(R"({"attestation": {"agent": "[b]codex"}})")),
              "    [dim]attestation:[/dim] [cyan]—[/cyan] · \\[b]codex (—/—)");
    for (const char* none : {"{}", R"({"attestation": {}})", R"({"attestation": "x"})", "[]"})
        EXPECT_EQ(attestation_line(parsed(none)), std::nullopt) << none;
}

// The print functions take no console argument, so their output reaches the capture through the
// shared console set up here. The capture is declared first because the shared one is built on it
// and must be destroyed before it. The third print, for a run without attestation, must add
// nothing, not even a blank line.
TEST(FindingsBlock, PrintsThroughTheSharedConsole) {
    test::FileConsole piped;
    test::SharedConsole shared(piped.console());
    const Value run = parsed(R"({"findings": [{"category": "security", "severity": "error",
        "title": "Leak"}], "attestation": {"agent": "aider"}})");
    print_findings_block(run);
    print_attestation_block(run);
    print_attestation_block(parsed("{}"));
    EXPECT_EQ(piped.text(), "    security\n      ✗ Leak\n    attestation: — · aider (—/—)\n");
}

// One run at or above the threshold is enough, wherever it stands in the list. A summary with zero
// errors does not settle the matter: the listed "Error" finding still blocks. Case matters
// differently in the two sources, since a summary key "Error" is not counted while a listed
// severity matches in any case.
TEST(SeverityGate, SummaryCountsBeforeListedFindings) {
    struct Case {
        const char* response;
        bool at_error;
        bool at_warning;
    };
    const Case cases[] = {
        {"{}", false, false},
        {R"({"runs": null})", false, false},
        {R"({"runs": [{"findings_summary": {"rules": {"warning": 2}}}]})", false, true},
        {R"({"runs": [{"findings_summary": {"rules": {"info": 9}}}]})", false, false},
        {R"({"runs": [{"findings_summary": {"rules": {"error": 0}},
                       "findings": [{"severity": "Error"}]}]})",
         true, true},
        {R"({"runs": [{"findings_summary": {"rules": {"Error": 3}}}]})", false, false},
        {R"({"runs": [{"findings": [{"severity": "WARNING"}, {"severity": "info"}]}]})", false,
         true},
        {R"({"runs": [{}, {"findings_summary": {"security": {"error": 1}}}]})", true, true},
        // Counts are read as the counter reads them: a text "0" never blocks.
        {R"({"runs": [{"findings_summary": {"rules": {"error": "0", "warning": "2"}}}]})", false,
         true},
        {R"({"runs": [{"findings_summary": {"rules": {"error": "x"}}}]})", false, false},
        // Odd shapes count as not given.
        {R"({"runs": ["run", {"findings_summary": {"rules": 5}, "findings": "error"}]})", false,
         false},
        {R"({"runs": [{"findings": ["error", {"severity": 3}]}]})", false, false},
        {R"("not an answer")", false, false},
    };
    for (const Case& c : cases) {
        const Value response = parsed(c.response);
        // Both thresholds are tried on the same answer, so a row also shows that whatever blocks
        // at "error" blocks at "warning" too.
        EXPECT_EQ(has_blocking_finding(response, "error"), c.at_error) << c.response;
        EXPECT_EQ(has_blocking_finding(response, "warning"), c.at_warning) << c.response;
    }
    // A threshold outside the three severities behaves as "error".
    const Value warnings = parsed(R"({"runs": [{"findings": [{"severity": "warning"}]}]})");
    EXPECT_FALSE(has_blocking_finding(warnings, "critical"));
    EXPECT_TRUE(has_blocking_finding(parsed(R"({"runs": [{"findings": [{"severity": "error"}]}]})"),
                                     "Warning"));
    // The threshold is a lower bound: with "info", a warning is severe enough to block.
    EXPECT_TRUE(has_blocking_finding(warnings, "info"));
}

}  // namespace
}  // namespace tavrin::log_cmd
