/*
 * Checks how findings become terminal text. Parsed JSON goes into table_lines or detail_lines,
 * which return lines that still hold console markup, and the tests compare those lists whole,
 * blank lines included. Tags such as [red] are therefore the view's own, while a bracket that came
 * from the data must appear with a backslash before it. Only the empty table is also rendered,
 * through a captured console.
 */
#include "tavrin/commands/findings/findings_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::findings_cmd {
namespace {

using Lines = std::vector<std::string>;

List rows(std::string_view text) { return json::parse(text).as_list(); }

TEST(FindingsTable, EmptyTableIsOneSuccessLine) {
    // Entries that are not objects are dropped before the table is judged empty, so the second
    // text gives no lines either. The drift count of 2 must not bring up a header by itself.
    for (const char* text : {"[]", R"(["not a finding", 3])"}) {
        EXPECT_TRUE(table_lines(rows(text), Value(2)).empty()) << text;
        test::FileConsole piped;
        // render_table takes no console argument, so the shared one is replaced by the capture
        // while this object lives.
        test::SharedConsole shared(piped.console());
        render_table(rows(text), Value(2));
        EXPECT_EQ(piped.text(), "✓ No findings.\n");
    }
}

TEST(FindingsTable, SortsBySeverityRankThenCategoryThenCreationText) {
    // Ranks run error, warning, info, then anything else. A missing severity is shown as info but
    // ranked last: ranked as info, its category `a` would put it before `rules`. `ERROR` is
    // unknown because case counts, and its empty category sorts before `a`. For w-early createdAt
    // wins over created_at; the later date would have put it after w-late. The plain string is
    // skipped, which leaves 9 in the header.
    const Lines lines = table_lines(rows(R"([
        {"title": "no severity", "category": "a"},
        {"severity": "ERROR", "title": "capital error"},
        {"severity": "info", "category": "rules", "title": "info"},
        {"severity": "warning", "category": "rules", "created_at": "2025-01-02", "title": "w-late"},
        {"severity": "warning", "category": "rules", "createdAt": "2025-01-01",
         "created_at": "2025-09-09", "title": "w-early"},
        {"severity": "warning", "title": "w-no-category"},
        {"severity": "error", "category": "security", "title": "e-second"},
        {"severity": "error", "category": "security", "title": "e-tie-keeps-order"},
        "skipped",
        {"severity": "error", "category": "architecture", "title": "e-first"}])"),
                                    Value(0));
    const Lines expected = {
        "",
        "  [bold]Findings[/bold]  [dim](9 total)[/dim]",
        "",
        "  [red]error  [/red]  [bold]architecture [/bold]  e-first",
        "  [red]error  [/red]  [bold]security     [/bold]  e-second",
        "  [red]error  [/red]  [bold]security     [/bold]  e-tie-keeps-order",
        "  [yellow]warning[/yellow]  [bold]             [/bold]  w-no-category",
        "  [yellow]warning[/yellow]  [bold]rules        [/bold]  w-early",
        "  [yellow]warning[/yellow]  [bold]rules        [/bold]  w-late",
        "  [cyan]info   [/cyan]  [bold]rules        [/bold]  info",
        "  [dim]ERROR  [/dim]  [bold]             [/bold]  capital error",
        "  [cyan]info   [/cyan]  [bold]a            [/bold]  no severity",
        "",
    };
    EXPECT_EQ(lines, expected);
}

TEST(FindingsTable, HeaderDriftNoteTitleCutIdAndSlug) {
    const std::string ninety(90, 't');
    // Titles are cut by code points, not bytes, at 90. This one has 86 + 2 + 3 = 91, so 87 are
    // kept and three dots bring it back to 90, while the title of exactly 90 stays whole.
    const std::string long_title = std::string(86, 'x') + "éé" + "yyy";  // 91 code points
    const Value findings =
        json::parse(R"([{"severity": "info", "category": "impact", "title": ")" + ninety +
                    R"(", "id": "f-1", "feature_slug": "auth"},
            {"severity": "info", "category": "impact", "title": ")" +
                    long_title +
                    R"(", "id": "", "featureSlug": "[red]ui", "feature_slug": "ignored"},
            {"severity": "unusual-sev", "category": "a-category-too-long", "title": "[x] t",
             "id": 7}])");
    const Lines lines = table_lines(findings.as_list(), Value(3));
    // The empty id gets no line, but the number 7 does. featureSlug wins over feature_slug.
    // Severity and category are padded but never cut, so the last row simply runs wider than its
    // columns.
    const Lines expected = {
        "",
        "  [bold]Findings[/bold]  [dim](3 total)[/dim]  [dim](3 synthetic drift)[/dim]",
        "",
        "  [cyan]info   [/cyan]  [bold]impact       [/bold]  " + ninety + "  [dim]auth[/dim]",
        "            [dim]id: f-1[/dim]",
        "  [cyan]info   [/cyan]  [bold]impact       [/bold]  " + std::string(86, 'x') + "é..." +
            "  [dim]\\[red]ui[/dim]",
        "  [dim]unusual-sev[/dim]  [bold]a-category-too-long[/bold]  \\[x] t",
        "            [dim]id: 7[/dim]",
        "",
    };
    EXPECT_EQ(lines, expected);
    // Index 1 is the header, after the leading blank line. A drift count of 0 leaves the drift
    // note out, and the total still comes from the rows.
    EXPECT_EQ(table_lines(findings.as_list(), Value(0))[1],
              "  [bold]Findings[/bold]  [dim](3 total)[/dim]");
}

TEST(FindingDetail, EveryLineOfAFullFinding) {
    Map finding;
    finding.set("id", "drift:42:element:auth");
    finding.set("severity", "warning");
    finding.set("category", "architecture");
    finding.set("source", "drift-classifier");
    // Longer than the table's limit of 90, to show that the detail view prints a title in full.
    finding.set("title", "[b]Auth drifted " + std::string(100, 'z'));
    finding.set("feature_slug", "auth");
    finding.set("primitiveType", "element");
    finding.set("primitiveId", "auth-service");
    finding.set("synthetic", true);
    finding.set("detail", "The [red]code[/red] moved.");
    finding.set("suggestion", "Update the state.");
    List evidence;
    // Two more items than the view prints: the expected lines stop at item 10, with nothing to say
    // that others were left out.
    for (int i = 1; i <= 12; ++i) evidence.emplace_back("item " + std::to_string(i));
    finding.set("evidence", evidence);
    Lines expected = {
        "",
        "  [bold]\\[b]Auth drifted " + std::string(100, 'z') + "[/bold]",
        "  [yellow]warning[/yellow]  [bold]architecture[/bold]  [dim]source=drift-classifier[/dim]",
        "  [dim]feature_slug: auth[/dim]",
        "  [dim]primitive: element / auth-service[/dim]",
        "  [dim]synthetic drift finding (computed from primitive_change_log classification)[/dim]",
        "",
        "The \\[red]code\\[/red] moved.",
        "",
        "  [bold]Suggestion:[/bold] Update the state.",
        "",
        "  [bold]Evidence:[/bold]",
    };
    for (int i = 1; i <= 10; ++i) expected.push_back("    - item " + std::to_string(i));
    expected.emplace_back();
    EXPECT_EQ(detail_lines(Value(finding)), expected);
}

TEST(FindingDetail, SparseFindingsLeaveTheirLinesOut) {
    struct Case {
        const char* finding;
        Lines lines;
    };
    // A primitive needs both its type and its id, and evidence must be a list, so the second
    // finding shows neither. Empty text, an empty list and null count as absent. The category
    // keeps its empty tags, because the severity line is always printed.
    const Case cases[] = {
        {R"({"id": "f-1"})",
         {"", "  [bold](untitled)[/bold]",
          "  [cyan]info[/cyan]  [bold][/bold]  [dim]source=(unknown)[/dim]", ""}},
        {R"({"primitiveType": "element", "synthetic": false, "evidence": "one text",
             "severity": "odd"})",
         {"", "  [bold](untitled)[/bold]",
          "  [dim]odd[/dim]  [bold][/bold]  [dim]source=(unknown)[/dim]", ""}},
        {R"({"evidence": [], "detail": "", "suggestion": null})",
         {"", "  [bold](untitled)[/bold]",
          "  [cyan]info[/cyan]  [bold][/bold]  [dim]source=(unknown)[/dim]", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail_lines(json::parse(c.finding)), c.lines) << c.finding;
}

}  // namespace
}  // namespace tavrin::findings_cmd
