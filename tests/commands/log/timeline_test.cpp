/*
 * Feeds literal JSON answers to the log timeline's render, header, footer, filter and plural
 * functions and compares the text that comes out. The two capture helpers each open a fresh
 * console, install it as the shared one, call the printer and return what it wrote, so no output
 * leaks from one call into the next. Whole-timeline tests go through the first helper and header
 * tests through the second, while the footer test repeats the same capture by hand. The filter and
 * plural tests need no console, because those functions return strings.
 */
#include "tavrin/commands/log/timeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/console_capture.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::log_cmd {
namespace {

// With no scope asked for, findings show as a dash and the output ends with the hint naming the
// scope options.
constexpr ScopeFlags COMPACT{};
constexpr ScopeFlags CHANGES{.show_changes = true};
// The flags are set by position, so a fourth flag added to ScopeFlags would keep its default here
// until this line is extended.
constexpr ScopeFlags EVERYTHING{true, true, true};

// What the timeline of `answer` prints on a pipe.
std::string rendered(std::string_view answer, const ScopeFlags& flags = COMPACT,
                     const ProjectMap* project_map = nullptr, std::int64_t id = 42,
                     std::optional<std::string> name = "web-app") {
    // The console has to exist before the SharedConsole that is built on it. Locals are destroyed
    // in reverse order, so the shared one also goes away first.
    test::FileConsole piped;
    test::SharedConsole shared(piped.console());
    render(json::parse(answer), id, name, flags, project_map);
    return piped.text();
}

// Captures the header alone, with the id fixed at 7. The map pointer picks the form: null gives
// the PROJECT line, while a map that is present, even an empty one, gives the SYSTEM line.
std::string header(std::string_view answer, const ProjectMap* project_map = nullptr,
                   std::optional<std::string> name = "web-app") {
    test::FileConsole piped;
    test::SharedConsole shared(piped.console());
    print_header(json::parse(answer), 7, name, project_map);
    return piped.text();
}

// The first five rows share a commit; without the rule they give 2 capabilities and 2 elements,
// though their times differ. The row of the other commit closes that group, so the later row of
// the first commit opens a new one, and its missing type counts as unknown. The last rule row
// opens no group. Both time formats in the window are cut to the date, and commits to seven
// characters.
TEST(Timeline, CompactStreamGroupsRowsAndEndsWithFooterAndHint) {
    const std::string out = rendered(R"({
        "window": {"since": "2025-03-01T00:00:00Z", "until": "2025-03-08T10:00:00+00:00"},
        "filters": {"severity": "error"},
        "changes": [
            {"commit_sha": "aaaaaaaaa1", "created_at": "2025-03-04T09:00:00Z",
             "primitive_type": "capability", "source": "live"},
            {"commit_sha": "aaaaaaaaa1", "created_at": "2025-03-04T10:00:00Z",
             "primitive_type": "element", "source": "live"},
            {"commit_sha": "aaaaaaaaa1", "created_at": "2025-03-04T10:00:00Z",
             "primitive_type": "rule", "source": "live"},
            {"commit_sha": "aaaaaaaaa1", "created_at": "2025-03-04T11:00:00Z",
             "primitive_type": "element", "source": "live"},
            {"commit_sha": "aaaaaaaaa1", "created_at": "2025-03-04T11:00:00Z",
             "primitive_type": "capability", "source": "live"},
            {"commit_sha": "bbbbbbbbb2", "created_at": "2025-03-04T12:00:00Z",
             "primitive_type": "data_flow", "source": "attestation"},
            {"commit_sha": "aaaaaaaaa1", "created_at": "2025-03-05T12:00:00Z",
             "source": "live"},
            {"commit_sha": "aaaaaaaaa1", "created_at": "2025-03-06T12:00:00Z",
             "primitive_type": "rule"}],
        "runs": [{"commit_sha": "aaaaaaaaa1",
                  "findings_summary": {"rules": {"error": 2}}}]})");
    // The rule rows are left out of the stream, never break a group, and still count in the
    // footer; the counter stays "—" without the findings scope.
    EXPECT_EQ(out,
              "\n"
              "PROJECT  web-app  #42\n"
              "WINDOW   2025-03-01 → 2025-03-08\n"
              "FILTERS  severity=error\n"
              "\n"
              "2025-03-04  aaaaaaa  live\n"
              "    2 capabilities  2 elements    findings: —\n"
              "2025-03-04  bbbbbbb  agent commit attestation\n"
              "    1 data flow    findings: —\n"
              "2025-03-05  aaaaaaa  live\n"
              "    1 unknown    findings: —\n"
              "\n"
              "(showing 8 of 8 changes)\n"
              "  Use --findings, --changes, --attestations, or --verbose for richer output.\n");
}

// With neither changes nor runs the message comes without a header, even when the answer is marked
// truncated. When rule checks are the only rows, the header is printed first, but no footer or
// hint follows.
TEST(Timeline, EarlyMessagesStandAlone) {
    EXPECT_EQ(rendered("{}"), "No semantic changes in window. Try `--since 30d`.\n");
    EXPECT_EQ(rendered(R"({"changes": [], "runs": null, "truncated": true})"),
              "No semantic changes in window. Try `--since 30d`.\n");
    const char* only_rules = R"({"changes": [{"commit_sha": "c1", "primitive_type": "rule"},
                                             {"commit_sha": "c1", "primitive_type": "rule"}]})";
    // Without a name the header keeps just the id, so the expected text depends on nothing but the
    // rows.
    EXPECT_EQ(rendered(only_rules, COMPACT, nullptr, 9, std::nullopt),
              "\nPROJECT  #9\n\nNo system state changes in window (only rule checks). Try "
              "--findings or --changes to see all.\n");
    // With the changes scope the rule rows are the stream.
    const std::string detailed = rendered(only_rules, CHANGES, nullptr, 9, std::nullopt);
    // Both rule rows carry the same commit, so they fold into one group counted as 2 rules. The
    // hint disappears once a scope has been asked for.
    EXPECT_NE(detailed.find("    2 rules    findings: —\n"), std::string::npos) << detailed;
    EXPECT_NE(detailed.find("\n(showing 2 of 2 changes)\n"), std::string::npos) << detailed;
    EXPECT_EQ(detailed.find("Use --findings"), std::string::npos) << detailed;
}

// A run whose commit has no change row still gets its own header line. The string between the two
// runs is skipped, a run without a source shows a dash, and the footer counts change rows only,
// hence 0 of 0.
TEST(Timeline, CommitsKnownOnlyFromRunsGetAHeaderEach) {
    const std::string out = rendered(R"({"runs": [
        {"commit_sha": "c1c1c1c1c1", "created_at": "2025-01-02T00:00:00Z", "source": "live",
         "attestation": {"agent": "claude-code", "git_author_email": "a@x.io"}},
        "not a run",
        {"commit_sha": "d2d2d2d2d2", "created_at": "2025-01-03T00:00:00Z"}]})");
    EXPECT_EQ(out,
              "\nPROJECT  web-app  #42\n\n"
              "2025-01-02  c1c1c1c  live  a@x.io  (claude-code)\n"
              "2025-01-03  d2d2d2d  —\n"
              "\n(showing 0 of 0 changes)\n"
              "  Use --findings, --changes, --attestations, or --verbose for richer output.\n");
    // With the attestation scope the attestation moves from the header to its block.
    const std::string verbose = rendered(R"({"runs": [
        {"commit_sha": "c1c1c1c1c1", "created_at": "2025-01-02T00:00:00Z", "source": "live",
         "attestation": {"agent": "claude-code", "git_author_email": "a@x.io"}}]})",
                                         EVERYTHING);
    // The newline straight after "live" is what proves that the email and agent have left the
    // header line; the next check then finds the agent elsewhere in the output.
    EXPECT_NE(verbose.find("2025-01-02  c1c1c1c  live\n"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("claude-code"), std::string::npos) << verbose;
}

// Two runs name commit c1, one with 5 errors and then one with 1 warning. The result is 1W, so the
// later run replaces the earlier one and nothing is added up.
TEST(Timeline, RunsMatchGroupsByExactCommitAndTheLaterRunHolds) {
    const std::string out = rendered(R"({
        "changes": [{"commit_sha": "c1", "primitive_type": "element"},
                    {"primitive_type": "element"}],
        "runs": [{"commit_sha": "c1", "findings_summary": {"rules": {"error": 5}}},
                 {"commit_sha": "c1", "findings_summary": {"rules": {"warning": 1}}},
                 {"findings_summary": {"rules": {"error": 9}}}]})",
                                     ScopeFlags{.show_findings = true});
    EXPECT_NE(out.find("    1 element    findings: 1W\n"), std::string::npos) << out;
    // The group without a commit id gets no run.
    EXPECT_NE(out.find("—  —\n    1 element    findings: —\n"), std::string::npos) << out;
    // The run with 9 errors has no commit id, and neither has the second change row. Two missing
    // ids must not count as a match, so 9E may not appear.
    EXPECT_EQ(out.find("9E"), std::string::npos) << out;
}

// The same three rows are rendered twice. With a project map they split by project into groups of
// 1 and 2 unknowns; without one they stay a single group of 3.
TEST(Timeline, SystemModeSeparatesProjectsOfOneCommit) {
    const char* answer = R"({"changes": [
        {"commit_sha": "c1", "project_id": 1, "created_at": "2025-01-02T00:00:00Z"},
        {"commit_sha": "c1", "project_id": 2, "created_at": "2025-01-02T00:00:00Z"},
        {"commit_sha": "c1", "project_id": 2, "created_at": "2025-01-02T00:00:00Z"}]})";
    // The second title holds square brackets to show that a name is printed literally and not read
    // as markup.
    const ProjectMap projects{{1, "api"}, {2, "[red]web"}};
    const std::string system = rendered(answer, COMPACT, &projects, 5, std::nullopt);
    EXPECT_NE(system.find("SYSTEM   #5  (2 projects)\n"), std::string::npos) << system;
    EXPECT_NE(system.find("c1  api  —\n    1 unknown"), std::string::npos) << system;
    EXPECT_NE(system.find("c1  [red]web  —\n    2 unknowns"), std::string::npos) << system;
    // In project mode the project plays no part in grouping.
    const std::string project = rendered(answer);
    EXPECT_NE(project.find("    3 unknowns"), std::string::npos) << project;
}

// The rows are empty maps, so the footer can depend only on how many there are and on the
// truncated flag.
TEST(Timeline, FooterCountsOrTellsOfMore) {
    const List one{Value(Map{})};
    // The parentheses ask for fifty copies of an empty row. Braces would make a list of two
    // elements, 50 and the row.
    const List fifty(50, Value(Map{}));
    struct Case {
        const List* changes;
        bool truncated;
        const char* text;
    };
    // When truncated, the footer takes its number from the rows at hand, here 50, and gives no
    // total.
    const Case cases[] = {
        {&one, false, "\n(showing 1 of 1 changes)\n"},
        {&fifty, true, "\n(showing first 50 — more results exist; use --limit to see more)\n"},
    };
    for (const Case& c : cases) {
        test::FileConsole piped;
        test::SharedConsole shared(piped.console());
        print_footer(*c.changes, c.truncated);
        EXPECT_EQ(piped.text(), c.text);
    }
}

// An empty name is treated like a missing one. The WINDOW line needs both ends, so a lone "since"
// prints nothing, and each end is cut to ten characters: "[b]2025-01-09Z" becomes "[b]2025-01".
// Filters that are all empty leave out the FILTERS line.
TEST(TimelineHeader, ProjectLineWindowAndFilters) {
    struct Case {
        const char* answer;
        std::optional<std::string> name;
        const char* text;
    };
    const Case cases[] = {
        {"{}", "web-app", "\nPROJECT  web-app  #7\n\n"},
        {"{}", "", "\nPROJECT  #7\n\n"},
        {"{}", std::nullopt, "\nPROJECT  #7\n\n"},
        {"{}", "[bold]x", "\nPROJECT  [bold]x  #7\n\n"},
        {R"({"window": {"since": "2025-01-01T00:00:00Z"}})", std::nullopt, "\nPROJECT  #7\n\n"},
        {R"({"window": {"since": "2025-01-01", "until": "[b]2025-01-09Z"}, "filters": {}})",
         std::nullopt, "\nPROJECT  #7\nWINDOW   2025-01-01 → [b]2025-01\n\n"},
        {R"({"filters": {"primitive_types": [], "severity": ""}})", std::nullopt,
         "\nPROJECT  #7\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(header(c.answer, nullptr, c.name), c.text) << c.answer;
}

// The project count comes from the map and not from the answer, so four listed projects still read
// as "1 project". A missing or null surface gives no line, while an empty one gives "no surface
// recorded". Three keys are shown at most, so five end in "(+2 more)" and three have no suffix. A
// project without a title is shown by its id.
TEST(TimelineHeader, SystemLineAndSurfaces) {
    const ProjectMap none;
    const ProjectMap one{{1, "api"}};
    EXPECT_EQ(header("{}", &none), "\nSYSTEM   #7  (0 projects)\n\n");
    EXPECT_EQ(header(R"({"projects": [{"project_id": 1, "title": "api"}]})", &one),
              "\nSYSTEM   #7  (1 project)\n\n");
    EXPECT_EQ(header(R"({"projects": [
        {"project_id": 1, "title": "api", "surface_area": {"a": 1, "b": 2, "c": 3, "d": 4,
                                                           "e": 5}},
        {"project_id": 2, "title": "web", "surface_area": null},
        {"project_id": 3, "surface_area": {}},
        {"project_id": 4, "title": "x", "surface_area": {"[red]k": 1, "b": 2, "c": 3}}]})",
                     &one),
              "\nSYSTEM   #7  (1 project)\n"
              "  api  a  b  c  (+2 more)\n"
              "  #3  no surface recorded\n"
              "  x  [red]k  b  c\n"
              "\n\n");
}

TEST(TimelineFilters, ActiveFiltersInFixedOrder) {
    struct Case {
        const char* filters;
        const char* summary;
    };
    // In the last case the returned string has a backslash before the bracket, because this text
    // is still markup; the header tests above check printed text, where no backslash appears.
    const Case cases[] = {
        {"{}", ""},
        {R"({"severity": null, "categories": [], "commit_sha": ""})", ""},
        {R"({"severity": "error", "primitive_types": ["element", "rule"],
             "categories": ["rules", "security"], "commit_sha": "abc", "sources": ["live"],
             "marvane": "cap.x"})",
         "type=element,rule · element=cap.x · source=live · commit=abc · "
         "category=rules,security · severity=error"},
        {R"({"marvane": "[red]x"})", "element=\\[red]x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_filters(json::parse(std::string(R"({"filters": )") + c.filters + "}")),
                  c.summary)
            << c.filters;
}

// Only a count of 1 keeps the singular, so 0 takes the plural. Underscores turn into spaces and
// just the last word changes: "tech_stack_entry" gives "tech stack entries", and "new_kind" gives
// "new kinds".
TEST(TimelinePlural, SingularSpacesAndPluralLabels) {
    struct Case {
        const char* type;
        std::int64_t count;
        const char* label;
    };
    const Case cases[] = {
        {"data_flow", 1, "data flow"},
        {"data_flow", 2, "data flows"},
        {"rule", 3, "rules"},
        {"unknown", 2, "unknowns"},
        {"tech_stack_entry", 0, "tech stack entries"},
        {"capability", 1, "capability"},
        {"capability", 4, "capabilities"},
        {"new_kind", 2, "new kinds"},
    };
    for (const Case& c : cases) EXPECT_EQ(plural(c.type, c.count), c.label) << c.type;
}

}  // namespace
}  // namespace tavrin::log_cmd
