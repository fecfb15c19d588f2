/*
 * Checks the text that a session record turns into, section by section. A test typically builds a
 * record from a map, renders it to a console that counts as a pipe, and then picks lines, sections
 * or table cells out of the captured text. Rounding and clipping are compared with Python's own
 * results, and those tests are skipped where Python is not available. The last test starts this
 * same test program as a child, once at a terminal and once through a pipe, because the command
 * header appears only at a terminal.
 */
#include "tavrin/commands/session/session_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::session_view {
namespace {

using detail::clip;
using detail::format_evidence;
using detail::share;

// The view of a SessionShowData record built from `values`, as a pipe receives it.
std::string render(const Map& values) {
    // The shared console is declared after the file console it refers to, so it is destroyed
    // first. A fixed width of 100 keeps the layout of tables and lines independent of the place
    // where the tests run.
    const test::FileConsole piped({.force_terminal = false, .width = 100});
    const test::SharedConsole shared(piped.console());
    render_session_view(json_contract::build(json_contract::ModelId::SessionShowData, values));
    return piped.text();
}

// An available view of `facts`, with the other parts of the record as given.
std::string render_available(const Map& facts, const Map& others = {}) {
    Map values{{"available", true},
               {"agent", "codex-cli"},
               {"session_id", "s-1"},
               {"session_source", "agent-env"},
               {"facts", facts}};
    for (const auto& [key, value] : others) values.set(key, value);
    return render(values);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string_view line : text::split(text, "\n")) lines.emplace_back(line);
    // Output ends with a newline, which leaves one empty piece after the split. Only that one is
    // dropped; empty lines between sections remain, since section() stops at them. Text made of a,
    // an empty line and b gives three entries.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The lines of `text` from the one equal to `heading` up to the next empty line.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
    // The heading is part of the result, so index 0 is the heading, and a missing heading gives an
    // empty list. The match is on the whole line: Process is not found inside a longer line.
    std::vector<std::string> found;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        if (line == heading) inside = true;
        if (inside && line.empty()) break;
        if (inside) found.push_back(line);
    }
    return found;
}

// The cells of a table's body rows, trimmed.
std::vector<std::vector<std::string>> table_rows(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines) {
        // Body rows start with the light bar, while the header row uses the heavy one and the
        // borders start with corner signs, so both are passed over here.
        if (!line.starts_with("│")) continue;
        std::vector<std::string> cells;
        for (const std::string_view cell : text::split(line, "│"))
            cells.emplace_back(text::strip(cell));
        // The bars at both ends of a row leave an empty piece before the first cell and after the
        // last. A row with the three cells Bash, 9 and 60% splits into five pieces, of which the
        // middle three are kept.
        rows.emplace_back(cells.begin() + 1, cells.end() - 1);
    }
    return rows;
}

List repeated(std::size_t count, const std::function<Value(std::size_t)>& make) {
    List list;
    for (std::size_t index = 0; index < count; ++index) list.push_back(make(index));
    return list;
}

TEST(SessionView, EverySectionInItsOrderUndecoratedWhenPiped) {
    const Map facts{
        {"context_window", Map{{"used", 12345}, {"window", 200000}}},
        {"lorvane",
         Map{{"rows",
              List{Map{{"label", "Instructions"}, {"tokens", 1000}, {"confidence", "approx"}},
                   Map{{"label", "Skills"}, {"count", 12}, {"tokens", 3000}},
                   Map{{"label", "Base"}, {"tokens", 4000}, {"confidence", "exact"}}}}}},
        {"trace", List{Map{{"tool", "Read"}, {"count", 3}}, Map{{"tool", "Bash"}, {"count", 9}},
                       Map{{"tool", "Edit"}, {"count", 3}}}},
        {"written_files", List{Map{{"path", "src/a.cpp"}, {"change", "added"}}}},
        {"steps", List{Map{{"text", "Ran the tests"}}}},
    };
    const std::string shown = render(Map{
        {"available", true},
        {"agent", "claude-code"},
        {"session_id", "s-1"},
        {"session_source", "bound"},
        {"facts", facts},
        {"shipped", List{Map{{"sha", "a1b2c3d4e5f6"},
                             {"slug", "add-login"},
                             {"summary", "Add login form validation\nwith details"}}}},
        {"impact", Map{{"staged_files", List{"a", "b"}},
                       {"affected_elements", Map{{"app.web", List{"a", "b", "c"}}}},
                       {"applicable_rules", Map{{"r1", Map{}}, {"r2", Map{}}}},
                       {"unmapped_files", List{"c"}},
                       {"has_map", false}}},
        {"process",
         Map{{"slug", "add-login"},
             {"milestones", List{Map{{"ts", "2026-03-07T14:05:09Z"},
                                     {"kind", "tests-run"},
                                     {"evidence", Map{{"cmd", "make test"}, {"exit", 0}}}}}}}},
    });
    // The shares come from the totals: 1,000 of 8,000 is 12.5% and rounds to 12, 3,000 is 37.5%
    // and rounds to 38, because halves go to the even number. The tool calls add up to 15, so 9
    // calls are 60% and 3 are 20%. The sha is cut to seven characters and the commit summary to
    // its first line.
    EXPECT_EQ(shown, R"(claude-code · s-1 (bound)

Context  12,345 / 200,000 used (6%)
┏━━━━━━━━━━━━━━━┳━━━━━━━━┳━━━━━━━┳━━━━━━━━━━━━┓
┃ Category      ┃ Tokens ┃ Share ┃ Confidence ┃
┡━━━━━━━━━━━━━━━╇━━━━━━━━╇━━━━━━━╇━━━━━━━━━━━━┩
│ Instructions  │  1,000 │   12% │ approx     │
│ Skills (12)   │  3,000 │   38% │            │
│ Base          │  4,000 │   50% │ exact      │
│ static prefix │  8,000 │       │            │
└───────────────┴────────┴───────┴────────────┘

Tools
┏━━━━━━┳━━━━━━━┳━━━━━━━┓
┃ Tool ┃ Calls ┃ Share ┃
┡━━━━━━╇━━━━━━━╇━━━━━━━┩
│ Bash │     9 │   60% │
│ Read │     3 │   20% │
│ Edit │     3 │   20% │
└──────┴───────┴───────┘

Files written (via file tools — shell edits are not counted)
  added  src/a.cpp

Shipped 1 commit
  a1b2c3d add-login  Add login form validation

Staged impact 2 files
  element app.web (3)
  rules in play: 2

Process
  Ran the tests
  change: add-login
  03-07 14:05  tests-run      cmd=make test · exit=0
)");
}

TEST(SessionView, AnEmptySessionShowsItsHeaderAndContextOnly) {
    // Null facts and an empty map must look the same. The context section stays even without data,
    // while the others leave out their heading as well.
    for (const Value& facts : {Value(), Value(Map{})}) {
        Map values{{"available", true},
                   {"agent", "codex-cli"},
                   {"session_id", "s-1"},
                   {"session_source", "detected"},
                   {"facts", facts}};
        EXPECT_EQ(render(values),
                  "codex-cli · s-1 (detected)\n\nContext  occupancy unknown\n"
                  "  no static-prefix anchor for codex-cli — breakdown "
                  "unavailable\n");
    }
}

// Known reasons are turned into a sentence, an unknown one is printed as it is, and an empty one
// reads unknown. Apart from no-agent, which has its own text, a missing agent name drops the
// sentence around the reason, so the reason stands alone.
TEST(SessionView, AnUnavailableViewIsOneNoticeLine) {
    const struct {
        Value reason;
        Value agent;
        const char* line;
    } cases[] = {
        {"no-agent", Value(), "No coding agent detected — run this from inside an agent session."},
        {"store-missing", "codex-cli",
         "Session view is not available for codex-cli: no session store for this workspace"},
        {"unsupported", "aider",
         "Session view is not available for aider: session transcripts are not parsed for this "
         "agent"},
        {"session-missing", "devin",
         "Session view is not available for devin: no session found for this workspace"},
        {"parse-error", "opencode",
         "Session view is not available for opencode: the session transcript could not be "
         "parsed"},
        {"gone-fishing", "cursor", "Session view is not available for cursor: gone-fishing"},
        {"", "cursor", "Session view is not available for cursor: unknown"},
        {Value(), "", "unknown"},
        {"[red]x[/red]", "[bold]a[/bold]",
         "Session view is not available for [bold]a[/bold]: [red]x[/red]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(Map{{"available", false}, {"reason", c.reason}, {"agent", c.agent}}),
                  std::string(c.line) + "\n")
            << c.line;
    }
    // Not even a terminal gets the command header with the notice.
    const test::ScopedEnv no_colour("NO_COLOR", "1");
    // The console acts as a terminal although its output is captured. NO_COLOR is set beforehand
    // so that colour codes do not get into the text compared below.
    const test::FileConsole terminal({.force_terminal = true, .width = 100});
    const test::SharedConsole shared(terminal.console());
    render_session_view(json_contract::build(json_contract::ModelId::SessionShowData,
                                             Map{{"available", false}, {"reason", "no-agent"}}));
    EXPECT_EQ(terminal.text(),
              "No coding agent detected — run this from inside an agent session.\n");
}

TEST(SessionView, ContextOccupancyNeedsAWindowUseThatIsANumber) {
    // The percentage needs a window size above zero: null, zero and a missing value leave just the
    // used amount, which also avoids a division by zero. A use of 0, or one stored as text, counts
    // as unknown. Use beyond the window is not capped: 250,000 of 200,000 gives 125%.
    const struct {
        Value window;
        const char* heading;
    } cases[] = {
        {Map{{"used", 12345}, {"window", 200000}}, "Context  12,345 / 200,000 used (6%)"},
        {Map{{"used", 12345}, {"window", nullptr}}, "Context  12,345 used"},
        {Map{{"used", 12345}, {"window", 0}}, "Context  12,345 used"},
        {Map{{"used", 12345}}, "Context  12,345 used"},
        {Map{{"used", 0}, {"window", 200000}}, "Context  occupancy unknown"},
        {Map{{"used", nullptr}, {"window", 200000}}, "Context  occupancy unknown"},
        {Map{{"used", "12345"}, {"window", 200000}}, "Context  occupancy unknown"},
        {Map{{"used", 250000}, {"window", 200000}}, "Context  250,000 / 200,000 used (125%)"},
        {Value(), "Context  occupancy unknown"},
        {List{1, 2}, "Context  occupancy unknown"},
    };
    for (const auto& c : cases) {
        const Map facts = c.window.is_null() ? Map{} : Map{{"context_window", c.window}};
        EXPECT_EQ(lines_of(render_available(facts)).at(2), c.heading) << c.heading;
    }
}

TEST(SessionView, TheMakeupTableOrTheNoteInItsPlace) {
    const std::string note = "  no static-prefix anchor for codex-cli — breakdown unavailable";
    for (const Value& makeup : {Value(), Value(Map{{"rows", List{}}}), Value(List{1}),
                                Value(Map{{"rows", "not rows"}})}) {
        EXPECT_EQ(lines_of(render_available(Map{{"lorvane", makeup}})).at(3), note);
    }
    // Tokens count only as a number, so null and the text 900 both become 0. The total is then 0
    // and there is no share to compute, hence the dash. A count of 0 is still shown as (0), while
    // rows without a count show the bare label.
    const Map makeup{{"rows", List{Map{{"label", "Skills"}, {"count", 0}, {"tokens", 0}},
                                   Map{{"label", "Base"}, {"tokens", nullptr}},
                                   Map{{"label", "Tools"}, {"tokens", "900"}}}}};
    const auto rows = table_rows(lines_of(render_available(Map{{"lorvane", makeup}})));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"Skills (0)", "0", "—", ""},
                                                           {"Base", "0", "—", ""},
                                                           {"Tools", "0", "—", ""},
                                                           {"static prefix", "0", "", ""}}));
}

TEST(SessionView, ToolsBusiestFirstTiesInTheirFirstOrder) {
    // The counts add up to 20: 3 + 2 + 9 + 3 + 1 + 2, where 1.5 is cut to 1, and the missing count
    // and the text 12 are 0. So B has 9 of 20, or 45%. A missing or empty name becomes a question
    // mark, and the number 7 is printed as text.
    const List trace{Map{{"tool", "A"}, {"count", 3}},
                     Map{{"count", 2}},
                     Map{{"tool", "B"}, {"count", 9}},
                     Map{{"tool", "C"}, {"count", 3}},
                     Map{{"tool", "D"}},
                     Map{{"tool", 7}, {"count", "12"}},
                     Map{{"tool", ""}, {"count", 1.5}},
                     Map{{"tool", "E"}, {"count", 2}}};
    const std::string shown = render_available(Map{{"trace", trace}});
    // A comes before C, and the first nameless row before E, because their counts are equal and
    // the sort is stable; the names play no part.
    EXPECT_EQ(table_rows(section(shown, "Tools")), (std::vector<std::vector<std::string>>{
                                                       {"B", "9", "45%"},
                                                       {"A", "3", "15%"},
                                                       {"C", "3", "15%"},
                                                       {"?", "2", "10%"},
                                                       {"E", "2", "10%"},
                                                       {"?", "1", "5%"},
                                                       {"D", "0", "0%"},
                                                       {"7", "0", "0%"},
                                                   }));
    for (const Value& empty : {Value(List{}), Value(), Value(Map{{"tool", "A"}})})
        EXPECT_EQ(render_available(Map{{"trace", empty}}).find("Tools"), std::string::npos);
}

TEST(SessionView, SharesRoundHalvesToEven) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Exact halves show the rule: 1 of 200 is 0.5% and gives 0, 3 of 200 is 1.5% and gives 2, 5 of
    // 200 is 2.5% and gives 2. Negative values and a negative total are computed like the others,
    // so a total of zero is the special case.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {1, 3},   {1, 8},   {3, 8},    {0, 10},         {1, 200},        {3, 200}, {5, 200},
        {7, 200}, {250, 8}, {-1, 200}, {-3, 200},       {12345, 200000}, {2, 3},   {999, 1000},
        {1, 1},   {9, 15},  {3, 15},   {1000000007, 3}, {-5, 7},         {5, -7}};
    List pairs;
    for (const auto& [value, total] : cases)
        pairs.push_back(List{static_cast<long long>(value), static_cast<long long>(total)});
    const auto expected = test::output_lines(test::run_python(
        "import sys,json\nfor v,t in json.load(sys.stdin): print(f'{round(100 * v / t)}%')\n",
        json::dump(Value(pairs))));
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index)
        EXPECT_EQ(share(cases[index].first, cases[index].second), expected[index])
            << cases[index].first << " of " << cases[index].second;
    EXPECT_EQ(share(5, 0), "—");
    EXPECT_EQ(share(5, std::nullopt), "—");
}

TEST(SessionView, ClipKeepsTheFirstLineCutByCodePoints) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The text is stripped first and then cut at the first line break, which includes carriage
    // return, vertical tab, U+0085, U+2028 and U+2029. The limit counts code points and excludes
    // the added ellipsis: abcdef with limit 3 gives abc…, and a limit of 9 keeps héllo wör,
    // although é and ö take two bytes each. Forty characters fit a limit of 40; forty-one do not.
    const std::vector<std::pair<std::string, std::size_t>> cases{
        {"  first line\nsecond", 72},
        {"abcdef", 3},
        {"abc", 3},
        {"abc", 0},
        {"", 5},
        {"   \n\t ", 5},
        {std::string(41, 'x'), 40},
        {std::string(40, 'x'), 40},
        {std::string(73, 'y'), 72},
        {"one\rtwo", 10},
        {"one\r\ntwo", 10},
        {"one\x0btwo\x0c", 10},
        {"one\x1ctwo", 10},
        {"one\xc2\x85two", 10},
        {"one\xe2\x80\xa8two", 10},
        {"one\xe2\x80\xa9two", 10},
        {"\xc2\xa0 lead and trail \xe3\x80\x80", 40},
        {"h\xc3\xa9llo w\xc3\xb6rld \xf0\x9f\x99\x82 and more", 9},
        {"inner   spaces stay  \n", 40},
    };
    List input;
    for (const auto& [text, limit] : cases)
        input.push_back(List{text, static_cast<long long>(limit)});
    // Results travel as hexadecimal, so that neither the output encoding nor odd characters in a
    // result can disturb the split into lines. An empty result is an empty line, which still has
    // to count.
    const auto expected = test::output_lines(
        test::run_python("import sys,json\n"
                         "def clip(s, n):\n"
                         "    s = (s or '').strip()\n"
                         "    if not s: return ''\n"
                         "    line = s.splitlines()[0]\n"
                         "    return line if len(line) <= n else line[:n] + '\\u2026'\n"
                         "for s,n in json.load(sys.stdin): print(clip(s, n).encode().hex())\n",
                         json::dump(Value(input))));
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const std::string clipped = clip(cases[index].first, cases[index].second);
        std::string hex;
        // The unsigned type matters: a plain char may be negative for bytes above 7F and would
        // then not format as two hex digits.
        for (const unsigned char byte : clipped) hex += fmt::format("{:02x}", byte);
        EXPECT_EQ(hex, expected[index]) << json::dump(Value(cases[index].first));
    }
    EXPECT_EQ(clip(std::nullopt, 5), "");
}

TEST(SessionView, RowCapsAndTheirOverflowLines) {
    auto file = [](std::size_t n) {
        return Value(Map{{"path", "f" + std::to_string(n)}, {"change", "modified"}});
    };
    auto commit = [](std::size_t n) {
        return Value(Map{{"sha", std::string(40, static_cast<char>('a' + n))}, {"summary", "s"}});
    };
    auto milestone = [](std::size_t n) {
        return Value(Map{{"ts", fmt::format("2026-03-{:02}T10:00:00Z", n + 1)}, {"kind", "note"}});
    };
    auto elements = [](std::size_t count) {
        Map map;
        for (std::size_t n = 0; n < count; ++n) map.set("e" + std::to_string(n), List{"p"});
        return map;
    };
    // (lines in the section after its heading, the overflow line or none)
    const struct {
        // Each cap is tested at its limit and one above it: 5 files, 8 commits, 6 elements and 12
        // milestones.
        const char* name;
        Map facts;
        Map others;
        const char* heading;
        // Counts the lines below the heading without the overflow line. For the process it is 13
        // and not 12, because the line naming the change is included.
        std::size_t listed;
        const char* first;
        const char* overflow;
    } cases[] = {
        {"5 files",
         Map{{"written_files", repeated(5, file)}},
         {},
         "Files written (via file tools — shell edits are not counted)",
         5,
         "  modified  f0",
         nullptr},
        {"6 files",
         Map{{"written_files", repeated(6, file)}},
         {},
         "Files written (via file tools — shell edits are not counted)",
         5,
         "  modified  f0",
         "  … and 1 more"},
        {"8 commits",
         {},
         Map{{"shipped", repeated(8, commit)}},
         "Shipped 8 commits",
         8,
         "  aaaaaaa  s",
         nullptr},
        {"9 commits",
         {},
         Map{{"shipped", repeated(9, commit)}},
         "Shipped 9 commits",
         8,
         "  aaaaaaa  s",
         "  … and 1 more"},
        {"6 elements",
         {},
         Map{{"impact", Map{{"affected_elements", elements(6)}}}},
         "Staged impact 0 files",
         6,
         "  element e0 (1)",
         nullptr},
        {"7 elements",
         {},
         Map{{"impact", Map{{"affected_elements", elements(7)}}}},
         "Staged impact 0 files",
         6,
         "  element e0 (1)",
         "  … and 1 more elements"},
        {"12 milestones",
         {},
         Map{{"process", Map{{"slug", "x"}, {"milestones", repeated(12, milestone)}}}},
         "Process",
         13,
         "  change: x",
         nullptr},
        {"13 milestones",
         {},
         Map{{"process", Map{{"slug", "x"}, {"milestones", repeated(13, milestone)}}}},
         "Process",
         13,
         "  change: x",
         "  … 1 earlier — see `tavrin ledger show`"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = section(render_available(c.facts, c.others), c.heading);
        ASSERT_FALSE(lines.empty()) << c.name;
        lines.erase(lines.begin());
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.front(), c.first) << c.name;
        // A null overflow searches for the empty string, which cannot occur because section() ends
        // at the first empty line, so the search reaches the end as wanted.
        const auto overflow = std::find(lines.begin(), lines.end(), c.overflow ? c.overflow : "");
        EXPECT_EQ(overflow != lines.end(), c.overflow != nullptr) << c.name;
        if (overflow != lines.end()) lines.erase(overflow);
        EXPECT_EQ(lines.size(), c.listed) << c.name;
    }
    // The files are the first ones, the milestones the most recent, oldest of them first.
    const auto files = section(render_available(Map{{"written_files", repeated(7, file)}}),
                               "Files written (via file tools — shell edits are not counted)");
    EXPECT_EQ(files.at(5), "  modified  f4");
    const auto process = section(
        render_available(
            {}, Map{{"process", Map{{"slug", "x"}, {"milestones", repeated(14, milestone)}}}}),
        "Process");
    // Fourteen milestones lose the first two, so the list starts on the 3rd. The heading, the
    // change line and the line about earlier ones take indices 0 to 2. The kind is padded to 14
    // columns, which leaves blanks at the end when there is no evidence.
    EXPECT_EQ(process.at(3), "  03-03 10:00  note          ");
    EXPECT_EQ(process.back(), "  03-14 10:00  note          ");
}

TEST(SessionView, MilestoneTimesKindsAndEvidence) {
    // A time of at least 16 characters is cut to month, day, hour and minute; the one with 15 is
    // printed whole. Characters are counted as code points, or the full-width digits would shift
    // the cut. Evidence values look as Python prints them (True, None, [1, 'a']), and strings are
    // cut to their first line and 40 characters. Evidence that is not a map prints nothing.
    const struct {
        Value ts;
        Value kind;
        Value evidence;
        const char* line;
    } cases[] = {
        {"2026-03-07T14:05:09Z", "tests-run", Map{{"cmd", "make test"}, {"exit", 0}},
         "  03-07 14:05  tests-run      cmd=make test · exit=0"},
        {"2026-03-07T14:05", "bypassed-control", Map{{"ok", true}, {"why", nullptr}},
         "  03-07 14:05  bypassed-control ok=True · why=None"},
        {"2026-03-07T14:0", "note", Map{}, "  2026-03-07T14:0  note          "},
        {"", Value(), "text evidence", "  ?  ?             "},
        {Value(), "", List{1}, "  ?  ?             "},
        {"2026-03-07T14:05", "é", Map{{"pi", 3.5}, {"l", List{1, "a"}}, {"m", Map{{"a", 1}}}},
         "  03-07 14:05  é              pi=3.5 · l=[1, 'a'] · m={'a': 1}"},
        {"２０２６-03-07T14:05", "x", Map{{"v", "  two\nlines  "}, {"blank", "  "}},
         "  03-07 14:05  x              v=two · blank="},
        {"2026-03-07T14:05", "x",
         Map{{"long", std::string(41, 'z')}, {"exact", std::string(40, 'z')}},
         "  03-07 14:05  x              long=zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz… · "
         "exact=zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
    };
    for (const auto& c : cases) {
        Map milestone{{"kind", c.kind}, {"evidence", c.evidence}};
        if (!c.ts.is_null()) milestone.set("ts", c.ts);
        const auto lines =
            section(render_available(
                        {}, Map{{"process", Map{{"slug", "s"}, {"milestones", List{milestone}}}}}),
                    "Process");
        EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_EQ(format_evidence(Map{}), "");
    EXPECT_EQ(format_evidence("cmd=x"), "");
}

TEST(SessionView, ShippedCommitsAndStagedImpact) {
    // Missing, null and short values keep their place in the line: no sha gives an empty one,
    // abcde stays whole, and the number 1234567890 is printed as text and cut to 1234567. The
    // summary of 72 characters fits, while the one of 73 is cut and gets an ellipsis.
    const List shipped{
        Map{{"sha", "abcde"}, {"summary", std::string(73, 's')}},
        Map{{"sha", "0123456789"}, {"slug", nullptr}, {"summary", std::string(72, 't')}},
        Map{{"sha", nullptr}, {"slug", ""}, {"summary", 42}},
        Map{{"sha", 1234567890}, {"slug", "fix"}, {"summary", "  first\nsecond"}},
        Map{{"summary", Value()}},
    };
    // Without a slug two blanks separate sha and summary, and an empty slug is treated like a
    // missing one. The last commit has nothing to show, so just four blanks remain of its line.
    EXPECT_EQ(section(render_available({}, Map{{"shipped", shipped}}), "Shipped 5 commits"),
              (std::vector<std::string>{
                  "Shipped 5 commits", "  abcde  " + std::string(72, 's') + "…",
                  "  0123456  " + std::string(72, 't'), "    42", "  1234567 fix  first", "    "}));
    EXPECT_EQ(render_available({}, Map{{"shipped", List{}}}).find("Shipped"), std::string::npos);

    // Only a list counts as staged files or as the paths of an element, so the text a gives 0 in
    // both places. An empty collection of rules adds no line, and neither do unmapped files.
    const struct {
        Value impact;
        std::vector<std::string> lines;
    } impacts[] = {
        {Map{{"staged_files", List{"a"}}, {"affected_elements", Map{}}, {"has_map", false}},
         {"Staged impact 1 file"}},
        {Map{{"staged_files", "a"},
             {"affected_elements", Map{{"x.y", List{"a", "b", "c"}}, {"z", "a"}}},
             {"applicable_rules", List{}}},
         {"Staged impact 0 files", "  element x.y (3)", "  element z (0)"}},
        {Map{{"staged_files", List{"a", "b"}},
             {"applicable_rules", Map{{"r", Map{}}}},
             {"unmapped_files", List{"a", "b"}},
             {"has_map", false}},
         {"Staged impact 2 files", "  rules in play: 1"}},
    };
    for (const auto& c : impacts) {
        EXPECT_EQ(section(render_available({}, Map{{"impact", c.impact}}), c.lines.front()),
                  c.lines);
    }
    for (const Value& none : {Value(), Value(Map{})})
        EXPECT_EQ(render_available({}, Map{{"impact", none}}).find("Staged impact"),
                  std::string::npos);
}

TEST(SessionView, ProcessStepsAndTheBoundChange) {
    // A step without text still takes a line, made of the two indent blanks. That line is not
    // empty, so section() goes on to the next step.
    const List steps{Map{{"text", "Edited two files"}}, Map{{"kind", "x"}}, Map{{"text", 5}}};
    EXPECT_EQ(section(render_available(Map{{"steps", steps}}), "Process"),
              (std::vector<std::string>{"Process", "  Edited two files", "  ", "  5"}));
    EXPECT_EQ(
        section(render_available({}, Map{{"process", Map{{"slug", "s"}, {"milestones", List{}}}}}),
                "Process"),
        (std::vector<std::string>{"Process", "  change: s"}));
    EXPECT_EQ(render_available(Map{{"steps", List{}}}).find("Process"), std::string::npos);
}

TEST(SessionView, ValuesFromTheRecordPrintLiterally) {
    // The values contain text that the console could read as markup, such as [bold] or the closing
    // [/]. Taken as markup, a tag would vanish from the output and its literal would not be found.
    const std::string shown = render(Map{
        {"available", true},
        {"agent", "[bold]agent"},
        {"session_id", "[/]"},
        {"session_source", "[red]bound"},
        {"facts",
         Map{{"lorvane",
              Map{{"rows",
                   List{Map{{"label", "[i]label"}, {"tokens", 1}, {"confidence", "[dim]x"}}}}}},
             {"trace", List{Map{{"tool", "[link=http://x]t"}, {"count", 1}}}},
             {"written_files", List{Map{{"path", "a[b]\\[c]"}, {"change", "[green]added"}}}},
             {"steps", List{Map{{"text", "ran [bold]this[/bold]"}}}}}},
        {"shipped", List{Map{{"sha", "[abcdefg"}, {"slug", "[s]"}, {"summary", "[/dim]sum"}}}},
        {"impact", Map{{"affected_elements", Map{{"a[b]", List{}}}}}},
        {"process",
         Map{{"slug", "[x]"},
             {"milestones",
              List{Map{{"ts", "[2026]"}, {"kind", "[k]"}, {"evidence", Map{{"[k]", "[v]"}}}}}}}},
    });
    // Cuts still apply to the literal text: [abcdefg loses its last letter at seven characters,
    // while [2026] is too short for the time format and stays whole.
    for (const char* literal :
         {"[bold]agent · [/] ([red]bound)", "[i]label", "[dim]x", "[link=http://x]t",
          "[green]added  a[b]\\[c]", "ran [bold]this[/bold]", "[abcdef [s]  [/dim]sum",
          "element a[b] (0)", "change: [x]", "[2026]  [k]            [k]=[v]"}) {
        EXPECT_NE(shown.find(literal), std::string::npos) << literal << "\n" << shown;
    }
}

// ---- at a terminal -------------------------------------------------------------------------
//
// The test binary doubles as a program that prints one session view: started with
// TAVRIN_SESSION_VIEW_CHILD set, it renders a fixed record before the tests start and exits.

const Map TERMINAL_RECORD{
    {"available", true},
    {"agent", "claude-code"},
    {"session_id", "s-9"},
    {"session_source", "bound"},
    {"facts", Map{{"trace", List{Map{{"tool", "Bash"}, {"count", 2}}}},
                  {"steps", List{Map{{"text", "Ran the tests"}}}}}},
};

// Runs while the variables at namespace level are initialised, before main and so before the
// tests. It reads TERMINAL_RECORD, which must stay above it, because such variables in one source
// file are initialised in the order they are defined.
const bool SESSION_VIEW_CHILD = [] {
    if (std::getenv("TAVRIN_SESSION_VIEW_CHILD") == nullptr) return false;
    render_session_view(
        json_contract::build(json_contract::ModelId::SessionShowData, TERMINAL_RECORD));
    // _Exit need not flush the C streams, so without this the output of a piped child, which is
    // normally buffered, could be lost.
    std::fflush(nullptr);
    std::_Exit(0);
}();

TEST(SessionViewAtATerminal, TheHeaderShowsOnlyAtATerminal) {
    // The link names the running program, however it was started; it exists on Linux.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const test::TerminalSession terminal({self}, {{"TAVRIN_SESSION_VIEW_CHILD", "1"}});
    EXPECT_EQ(terminal.wait_for_exit(), 0);
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find("✧ tavrin session show"), std::string::npos) << screen;

    const auto piped = subprocess::run(
        {self}, {.env = {{"TAVRIN_SESSION_VIEW_CHILD", "1"}}, .timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(piped && piped->ok());
    // The same sections, in the same order, undecorated.
    const std::string& sections = piped->out;
    EXPECT_EQ(sections.find("tavrin session show"), std::string::npos) << sections;
    for (const char* line : {"claude-code · s-9 (bound)", "Context  occupancy unknown", "Tools",
                             "│ Bash │     2 │  100% │", "Process", "  Ran the tests"}) {
        EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
        EXPECT_NE(sections.find(line), std::string::npos) << line << "\n" << sections;
    }
    EXPECT_LT(screen.find("Context"), screen.find("Tools"));
    EXPECT_LT(sections.find("Context"), sections.find("Tools"));
}

}  // namespace
}  // namespace tavrin::session_view
