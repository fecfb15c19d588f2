// What `tavrin spend show --days 365` spends beyond its request: parsing a year's statistics of
// 2,000 task-type rows and 200 unpriced models, the stable sort by cost and the report lines
// printed through the console. Run by hand (build/<tree>/bench/spend_bench [runs]); ctest
// never runs it.

#include <cstdio>
#include <string>

#include "bench_timing.hpp"
#include "tavrin/commands/spend/spend_summary.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/json.hpp"

namespace {

using namespace tavrin;

// A year's statistics as the service writes them: priced rows with many equal costs (so the
// sort's stability matters), a tenth of them unpriced, non-ASCII names and bracketed texts.
std::string year_of_statistics() {
    List rows;
    for (int i = 0; i < 2000; ++i) {
        const Value cost = i % 10 == 0 ? Value() : Value(static_cast<double>(i % 97) * 12.5);
        rows.emplace_back(Map{{"task_type", "tâche-[" + std::to_string(i) + "]"},
                              {"estimated_cost_usd", cost},
                              {"tokens", Map{{"input", 1000 * i}, {"output", 10 * i}}},
                              {"commits", i % 40}});
    }
    List models;
    for (int i = 0; i < 200; ++i) models.emplace_back("modèle-" + std::to_string(i));
    List commits;
    for (int i = 0; i < 3; ++i)
        commits.emplace_back(
            Map{{"sha", "9b2e4d7" + std::to_string(i)},
                {"summary", "Move the ledger writer behind one lock [" + std::to_string(i) + "]"}});
    const Map stats{
        {"days", 365},
        {"totals", Map{{"sessions", 4000},
                       {"commits", 52000},
                       {"estimated_cost_usd", 1234567.5},
                       {"backfilled", 12}}},
        {"by_task_type", std::move(rows)},
        {"most_expensive_session",
         Map{{"estimated_cost_usd", 212.7}, {"model", "model-a"}, {"commits", std::move(commits)}}},
        {"pricing", Map{{"unpriced_models", std::move(models)}}},
    };
    return json::dump(stats, {.layout = json::Layout::compact, .ensure_ascii = true});
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::stoi(argv[1]) : 20;
    const std::string body = year_of_statistics();
    std::FILE* sink = std::fopen("/dev/null", "w");
    output::console() = output::Console(sink, {.force_terminal = false});
    std::size_t printed = 0;
    const bench::Figures figures = bench::time_runs(runs, [&] {
        const Value stats = json::parse(body);
        const std::vector<std::string> lines = spend_cmd::render_spend_summary(stats);
        for (const std::string& line : lines) output::console().print(line);
        printed = lines.size();
    });
    bench::report("parse, sort and print", figures,
                  std::to_string(body.size()) + " bytes, " + std::to_string(printed) + " lines");
    std::fclose(sink);
    return 0;
}
