#include "tavrin/commands/log/change_lines.hpp"

#include <gtest/gtest.h>

#include "support/console_capture.hpp"
#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/regex.hpp"

namespace tavrin::log_cmd {
namespace {

Value parsed(std::string_view text) { return json::parse(text); }

std::string text_form(const Value& value) {
    return value.is_string() ? value.as_string() : json::dump(value);
}

// The same object as the service sends it in each shape the identifier arrives in.
const std::string WEB_API = R"({"name": "web-api", "description": "Public API"})";

TEST(ChangeLabel, EveryIdentifierShapeYieldsItsLabel) {
    struct Case {
        Value raw_id;
        Value name;
        std::string label;
        std::string description;
    };
    const std::string cut_in_description = WEB_API.substr(0, WEB_API.size() - 6);
    const std::string cut_in_name = R"({"name": "web-a)";
    const Case cases[] = {
        {"cap-project-002", {}, "cap-project-002", ""},
        {"cap-project-002", "Project cap", "Project cap", ""},
        {"cap-project-002", "unknown", "cap-project-002", ""},
        {WEB_API, {}, "web-api", "Public API"},
        {cut_in_description, {}, "web-api", ""},
        {cut_in_name, {}, cut_in_name, ""},
        {cut_in_name, "Fallback name", "Fallback name", ""},
        {R"({"name": "x", "description": "say \"hi\" now)", {}, "x", "say \\"},
        {R"({"kind": "element"})", {}, R"({"kind": "element"})", ""},
        {R"({"marvane": "elem-7"})", {}, "elem-7", ""},
        {R"({"name": "", "marvane": "elem-8"})", {}, "elem-8", ""},
        {parsed(WEB_API), {}, "web-api", "Public API"},
        {parsed(R"({"kind": "a", "n": 1})"), {}, R"({"kind":"a","n":1})", ""},
        {{}, "unknown", "<unknown>", ""},
        {{}, R"({"broken)", "<unknown>", ""},
        {{}, {}, "<unknown>", ""},
        // The longer copy is tried first; on equal length the identifier.
        {R"({"name": "short"})", R"({"name": "the longer one"})", "the longer one", ""},
        {R"({"name": "aaa"})", R"({"name": "bbb"})", "aaa", ""},
    };
    for (const Case& c : cases) {
        Map change;
        if (!c.raw_id.is_null()) change.set("marvane", c.raw_id);
        if (!c.name.is_null()) change.set("primitive_name", c.name);
        const auto [label, description] = extract_label(Value(change));
        EXPECT_EQ(text_form(label), c.label) << text_form(c.raw_id) << " / " << text_form(c.name);
        EXPECT_EQ(text_form(description), c.description) << text_form(c.raw_id);
    }
    // A number as the JSON name is passed on as a number.
    EXPECT_EQ(extract_label(parsed(R"({"marvane": "{\"name\": 42}"})")).first, Value(42));
}

TEST(ChangeLabel, CandidatesAreTheJsonShapedValuesLongestFirst) {
    const Value object = parsed(R"({"name": "abcdefghijklmnop"})");
    const Value text{R"({"name": "b"})"};
    const Value plain{"cap-1"};
    const Value spaced{R"( {"name": "c"})"};
    EXPECT_EQ(json_candidates(plain, Value(7)), std::vector<const Value*>{});
    EXPECT_EQ(json_candidates(spaced, Value("")), std::vector<const Value*>{});
    EXPECT_EQ(json_candidates(text, object), (std::vector<const Value*>{&object, &text}));
    EXPECT_EQ(json_candidates(object, text), (std::vector<const Value*>{&object, &text}));
    const Value same{R"({"name": "c"})"};
    EXPECT_EQ(json_candidates(text, same), (std::vector<const Value*>{&text, &same}));
}

// The cut-text patterns find what the reference's search finds, Unicode white space included.
TEST(ChangeLabel, NamePatternsMatchTheReferenceSearch) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::vector<std::string> subjects = {
        R"({"name": "a b", "description": "d)", "{\"name\"\u00a0:\u2003\"wide\"",
        R"({"name":"", "description":"x\"y"})", "{\"name\" :\n \"multi\nline\"",
        R"({"title": "no name here"})",         R"({"name": 5, "name": "second"})"};
    std::string input;
    for (const auto& s : subjects) input += json::dump(Value(s)) + "\n";
    const auto expected = test::output_lines(test::run_python(R"py(
import sys, json, re
for line in sys.stdin:
    text = json.loads(line)
    out = []
    for pattern in (r'"name"\s*:\s*"([^"]*)"', r'"description"\s*:\s*"([^"]*)"'):
        m = re.search(pattern, text)
        out.append(None if m is None else m.group(1))
    print(json.dumps(out))
)py",
                                                              input));
    ASSERT_EQ(expected.size(), subjects.size());
    const auto name = regex::Regex::compile(JSON_NAME_PATTERN).value();
    const auto desc = regex::Regex::compile(JSON_DESC_PATTERN).value();
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        List found;
        for (const auto* re : {&name, &desc}) {
            const auto match = re->search(subjects[i]).value();
            found.push_back(match ? Value(std::string(*match->group(1))) : Value());
        }
        EXPECT_EQ(json::dump(Value(found)), expected[i]) << subjects[i];
    }
}

TEST(ChangeDate, ShowsTheDateAsWrittenWithoutZoneConversion) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::vector<std::string> stamps = {"2024-05-01T10:00:00Z",
                                             "2024-05-01T23:30:00-05:00",
                                             "2024-05-01",
                                             "2024-05-01 08:15",
                                             "2024-05-01T10:00:00.123456+02:00",
                                             "2024-05-01T10:00:00ZZ",
                                             "not a date at all",
                                             "2024-13-01T00:00:00",
                                             "2024-02-30",
                                             "short",
                                             "2024-05-01Tjunk",
                                             "Zürich-Datum-xyz"};
    std::string input;
    for (const auto& s : stamps) input += json::dump(Value(s)) + "\n";
    const auto expected = test::output_lines(test::run_python(R"(
import sys, json
from datetime import datetime
for line in sys.stdin:
    iso = json.loads(line)
    try:
        print(datetime.fromisoformat(iso.rstrip("Z")).strftime("%Y-%m-%d"))
    except ValueError:
        print(iso[:10])
)",
                                                              input));
    ASSERT_EQ(expected.size(), stamps.size());
    for (std::size_t i = 0; i < stamps.size(); ++i)
        EXPECT_EQ(fmt_date(Value(stamps[i])), expected[i]) << stamps[i];
    for (const Value& none : {Value(), Value(""), Value(false)}) EXPECT_EQ(fmt_date(none), "—");
}

TEST(ChangeLine, GlyphFollowsTheLowerCasedTypeAndShowsItAsSent) {
    struct Case {
        const char* change;
        const char* markup;
    };
    const Case cases[] = {
        {R"({"change_type": "created", "primitive_type": "element", "marvane": "web-api"})",
         "  [green]+[/green] [dim]\\[element][/dim] web-api                                       "
         "[dim]created[/dim]"},
        {R"({"change_type": "Created", "marvane": "a"})",
         "  [green]+[/green] a                                             [dim]Created[/dim]"},
        {R"({"change_type": "UPDATED", "marvane": "a"})",
         "  [yellow]~[/yellow] a                                             [dim]UPDATED[/dim]"},
        {R"({"change_type": "removed", "marvane": "a"})",
         "  [red]-[/red] a                                             [dim]removed[/dim]"},
        {R"({"change_type": "attested", "marvane": "a"})",
         "  [blue]·[/blue] a                                             [dim]attested[/dim]"},
        {R"({"change_type": "implemented", "marvane": "a"})",
         "  [green]✓[/green] a                                             [dim]implemented[/dim]"},
        {R"({"change_type": "deprecated", "marvane": "a"})",
         "  [red]⊘[/red] a                                             [dim]deprecated[/dim]"},
        {R"({"change_type": "renamed", "marvane": "a"})",
         "  [white]*[/white] a                                             [dim]renamed[/dim]"},
        {R"({"marvane": "a"})",
         "  [white]*[/white] a                                             [dim][/dim]"},
    };
    for (const Case& c : cases) EXPECT_EQ(change_line_markup(parsed(c.change)), c.markup);
}

TEST(ChangeLine, PadsTheLabelByCodePointsAndEscapesAnswerText) {
    // 44 code points of which several are multi-byte: one space of padding.
    const std::string label = "ünïcödé-" + std::string(36, 'x');
    const Value change(Map{{"change_type", "added"},
                           {"primitive_type", "[red]type"},
                           {"marvane", label},
                           {"primitive_name", "unknown"}});
    EXPECT_EQ(change_line_markup(change),
              "  [green]+[/green] [dim]\\[\\[red]type][/dim] " + label + "  [dim]added[/dim]");
    // A longer label is never cut: the type follows after one space.
    const std::string long_label(60, 'y');
    const Value wide(
        Map{{"change_type", "added"},
            {"marvane", "{\"name\": \"" + long_label + "\", \"description\": \"[bold]d\"}"}});
    EXPECT_EQ(change_line_markup(wide),
              "  [green]+[/green] " + long_label + " [dim]added[/dim]  [dim]\\[bold]d[/dim]");
}

TEST(CommitHeader, CellsInProjectAndSystemMode) {
    const Value run = parsed(R"({"attestation": {"agent": "claude-code",
                                                 "git_author_email": "dev@example.com"}})");
    const Value agent_only_run = parsed(R"({"attestation": {"agent": "codex"}})");
    const ProjectMap projects = {{7, "Billing [core]"}, {8, ""}};
    const ProjectMap no_projects;
    struct Case {
        const char* change;
        HeaderOptions options;
        const char* markup;
    };
    const Case cases[] = {
        {R"({"created_at": "2024-05-01T10:00:00Z",
             "commit_sha": "0123456789abcdef0123456789abcdef01234567", "source": "pr"})",
         {},
         "2024-05-01  0123456  pr review"},
        {R"({"source": "attestation"})", {}, "—  —  agent commit attestation"},
        {R"({"source": "live", "attestation": {}})",
         {.run = &run},
         "—  —  live  [cyan]dev@example.com[/cyan]  [dim](claude-code)[/dim]"},
        {R"({"source": "live", "attestation": {}})",
         {.run = &run, .include_attestation_in_header = false},
         "—  —  live"},
        {R"({"attestation": {"git_author_email": "own@example.com"}})",
         {.run = &run},
         "—  —  —  [cyan]own@example.com[/cyan]"},
        {R"({"attestation": "odd"})", {.run = &agent_only_run}, "—  —  —  [dim](codex)[/dim]"},
        {R"({"project_id": 7, "commit_sha": "abc"})",
         {.project_map = &projects},
         "—  abc  [bold]Billing \\[core][/bold]  —"},
        {R"({"project_id": 9})", {.project_map = &projects}, "—  —  —"},
        {R"({"project_id": 8})", {.project_map = &projects}, "—  —  —"},
        {R"({"project_id": 7})", {.project_map = &no_projects}, "—  —  —"},
        {R"({"project_id": 7})", {}, "—  —  —"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commit_header_markup(parsed(c.change), c.options), c.markup) << c.change;
}

TEST(CommitHeader, PrintsThroughTheSharedConsole) {
    test::FileConsole piped;
    test::SharedConsole shared(piped.console());
    print_commit_header(parsed(R"({"commit_sha": "abcdef0123", "source": "[x]"})"));
    print_change_line(parsed(R"({"change_type": "added", "marvane": "[bold]n"})"));
    EXPECT_EQ(piped.text(), "—  abcdef0  [x]\n  + [bold]n" + std::string(38, ' ') + " added\n");
}

}  // namespace
}  // namespace tavrin::log_cmd
