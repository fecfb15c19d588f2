// The spend report's lines: the worked statistics line by line, the missing and null keys, the
// values of unexpected types, and money, shares and token counts against a reference.

#include "tavrin/commands/spend/spend_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::spend_cmd {
namespace {

using Lines = std::vector<std::string>;

// The report as a pipe receives it: markup removed, escapes resolved.
Lines printed(const std::string& stats_json) {
    Lines lines;
    for (const std::string& line : render_spend_summary(json::parse(stats_json)))
        lines.push_back(output::strip_markup(line));
    return lines;
}

constexpr const char* WORKED_EXAMPLE = R"({
  "days": 7,
  "totals": {"sessions": 12, "commits": 40, "estimated_cost_usd": 1234.5, "backfilled": 3},
  "by_task_type": [
    {"task_type": "bugfix", "estimated_cost_usd": 434.3, "tokens": {"input": 1}, "commits": 15},
    {"task_type": "feature", "estimated_cost_usd": 800.2, "commits": 20},
    {"task_type": "docs", "estimated_cost_usd": null, "tokens": {"input": 45210}, "commits": 5}
  ],
  "most_expensive_session": {
    "estimated_cost_usd": 212.7, "model": "model-a",
    "commits": [
      {"sha": "a1", "summary": "Move the ledger writer behind one lock per repository file"},
      {"sha": "9b2e4d7", "summary": ""},
      {"sha": "c3", "summary": "third"}
    ]
  },
  "pricing": {"unpriced_models": ["model-b", "model-c"]}
})";

TEST(SpendSummary, TheWorkedExampleLineByLine) {
    const Lines markup = render_spend_summary(json::parse(WORKED_EXAMPLE));
    EXPECT_EQ(markup, (Lines{
                          "  [dim]spend · last 7 days[/dim]",
                          "  12 sessions · 40 commits · est. $1,234 · 3 backfilled",
                          "    feature        $800 (65%) · 20 commits",
                          "    bugfix         $434 (35%) · 15 commits",
                          "    docs       45,210 in · 5 commits",
                          "  most expensive session: $213 · model-a · Move the ledger writer "
                          "behind one lock per repos, 9b2e4d7",
                          "  [dim]token-only (no price table): model-b, model-c[/dim]",
                      }));
}

struct Case {
    const char* name;
    const char* stats;
    Lines lines;
};

TEST(SpendSummary, MissingNullAndEdgeValues) {
    const std::vector<Case> cases{
        {"empty statistics", "{}", {"  spend · last 30 days", "  0 sessions · 0 commits"}},
        {"null totals and lists",
         R"({"days":null,"totals":null,"by_task_type":null,"most_expensive_session":null,
             "pricing":null})",
         {"  spend · last 30 days", "  0 sessions · 0 commits"}},
        {"zero cost shown, zero backfilled left out",
         R"({"days":90,"totals":{"sessions":1,"commits":2,"estimated_cost_usd":0,"backfilled":0}})",
         {"  spend · last 90 days", "  1 sessions · 2 commits · est. $0"}},
        {"null total cost left out",
         R"({"totals":{"estimated_cost_usd":null,"backfilled":null}})",
         {"  spend · last 30 days", "  0 sessions · 0 commits"}},
        {"no row priced: token counts, no shares",
         R"({"by_task_type":[{"task_type":"a","tokens":{"input":1234567},"commits":1},
                             {"task_type":"b","estimated_cost_usd":null,"tokens":null}]})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "    a          1,234,567 in · 1 commits", "    b              0 in · 0 commits"}},
        {"a zero cost among priced rows; equal costs keep their order",
         R"({"by_task_type":[{"task_type":"z","estimated_cost_usd":0},
                             {"task_type":"x","estimated_cost_usd":5},
                             {"task_type":"y","estimated_cost_usd":5}]})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "    x                $5 (50%) · 0 commits", "    y                $5 (50%) · 0 commits",
          "    z                $0 (0%) · 0 commits"}},
        {"long names and amounts push the line right; missing type",
         R"({"by_task_type":[{"task_type":"refactoring-big","estimated_cost_usd":123456789},
                             {"estimated_cost_usd":0}]})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "    refactoring-big $123,456,789 (100%) · 0 commits",
          "    ?                $0 (0%) · 0 commits"}},
        {"all priced rows at zero show no shares",
         R"({"by_task_type":[{"task_type":"a","estimated_cost_usd":0}]})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "    a                $0 · 0 commits"}},
        {"session: nothing shipped, unpriced, unknown model",
         R"({"most_expensive_session":{"commits":[]}})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "  most expensive session: unpriced · ? · nothing shipped"}},
        {"session: a commit with neither summary nor sha is empty",
         R"({"most_expensive_session":{"estimated_cost_usd":2.5,"model":"m",
             "commits":[{},{"sha":"abc"}]}})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "  most expensive session: $2 · m · , abc"}},
        {"an empty session and an empty model list print nothing",
         R"({"most_expensive_session":{},"pricing":{"unpriced_models":[]}})",
         {"  spend · last 30 days", "  0 sessions · 0 commits"}},
        {"bracketed texts print literally",
         R"({"by_task_type":[{"task_type":"[bold]x","estimated_cost_usd":1}],
             "most_expensive_session":{"model":"[red]m","commits":[{"summary":"fix [WIP] \\ it"}]},
             "pricing":{"unpriced_models":["[dim]n[/dim]"]}})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "    [bold]x          $1 (100%) · 0 commits",
          "  most expensive session: unpriced · [red]m · fix [WIP] \\ it",
          "  token-only (no price table): [dim]n[/dim]"}},
        {"values of other types: figures count as missing, names print in text form",
         R"({"days":"7","totals":{"sessions":"3","commits":true,"estimated_cost_usd":"12",
             "backfilled":false},
             "by_task_type":[{"task_type":5,"estimated_cost_usd":"9","tokens":{"input":"x"},
                              "commits":1.5}, "not a row"],
             "most_expensive_session":{"estimated_cost_usd":"1","model":["a"],
                                       "commits":[{"summary":7}, "x"]},
             "pricing":{"unpriced_models":[null, 3]}})",
         {"  spend · last 7 days", "  3 sessions · True commits · False backfilled",
          "    5              0 in · 1.5 commits", "    ?              0 in · 0 commits",
          "  most expensive session: unpriced · ['a'] · 7, ",
          "  token-only (no price table): None, 3"}},
        {"non-ASCII names are padded by characters",
         R"({"by_task_type":[{"task_type":"größe","estimated_cost_usd":1}]})",
         {"  spend · last 30 days", "  0 sessions · 0 commits",
          "    größe            $1 (100%) · 0 commits"}},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.stats), c.lines) << c.name;
}

// Rounding halves to even, grouping by three and the share's order of operations, against
// the reference's own arithmetic on the same JSON numbers.
TEST(SpendSummary, MoneySharesAndTokenCountsMatchTheReference) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::string costs =
        "[0.5, 1.5, 2.5, 1234.5, 1235.5, 0.125, 1e16, 123456789012345678901234567890, 33.3, "
        "66.7, 12.5, 37.5, 999999.5, 7, -2.5]";
    const std::string tokens =
        "[0, 999, 1000, 45210, 1234567890123, 123456789012345678901234, 1234.5]";
    const std::string reference = test::run_python(
        "import json\n"
        "costs, tokens = json.loads('" +
        costs + "'), json.loads('" + tokens +
        "')\n"
        "t = sum(costs)\n"
        "for c in sorted(costs, key=lambda c: -c):\n"
        "    amount = '$' + f'{round(c):,}'\n"
        "    print(f\"    {'t':<10} {amount:>8} ({round(c / t * 100)}%) · 0 commits\")\n"
        "for n in tokens: print(f\"    {'t':<10} {f'{n:,} in':>8} · 0 commits\")\n");

    std::string costs_rows;
    const Value cost_values = json::parse(costs);
    for (const Value& cost : cost_values.as_list())
        costs_rows += std::string(costs_rows.empty() ? "" : ",") +
                      R"({"task_type":"t","estimated_cost_usd":)" + json::dump(cost) + "}";
    std::string token_rows;
    const Value token_values = json::parse(tokens);
    for (const Value& count : token_values.as_list())
        token_rows += std::string(token_rows.empty() ? "" : ",") +
                      R"({"task_type":"t","tokens":{"input":)" + json::dump(count) + "}}";
    std::string mine;
    for (const std::string& rows : {costs_rows, token_rows}) {
        const Lines lines = printed(R"({"by_task_type":[)" + rows + "]}");
        for (std::size_t i = 2; i < lines.size(); ++i) mine += lines[i] + "\n";
    }
    EXPECT_EQ(mine, reference);
}

}  // namespace
}  // namespace tavrin::spend_cmd
