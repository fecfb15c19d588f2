// The constraint evaluation of `rules check` on a large staged diff: one constraint per pattern,
// each forbidding its pattern in the added lines. Git's time is not counted: the diff text is
// read from a file that `git diff --staged` wrote. Run through bench/rules-check-bench.sh, which
// times Python's re.search over the same added text beside it.
//
//   rules_check_bench <diff file> <patterns file, one per line> [runs, default 5]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "tavrin/services/constraint_evaluator.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/text.hpp"

using namespace tavrin;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rules_check_bench <diff file> <patterns file> [runs]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const auto diff = bounded_file::read(argv[1], 1024 * bounded_file::MIB);
    const auto patterns = bounded_file::read(argv[2], bounded_file::MIB);
    if (!diff || !patterns) {
        std::fprintf(stderr, "cannot read the inputs\n");
        return 2;
    }
    List rules;
    for (std::string_view pattern : text::split(text::strip(*patterns), "\n")) {
        rules.push_back(Map{{"ruleType", "constraint"},
                            {"name", std::string(pattern)},
                            {"checkCondition", Map{{"check_type", "diff_must_not_contain"},
                                                   {"patterns", List{std::string(pattern)}}}}});
    }
    const std::string diff_text = text::decode_replacing(*diff);
    std::size_t failed = 0;
    const bench::Figures figures = bench::time_runs(runs, [&] {
        failed = 0;
        for (const auto& result :
             constraint_evaluator::evaluate_guardrails(rules, diff_text, {}, "/"))
            failed += !result.passed;
    });
    bench::report(
        "evaluate_guardrails", figures,
        std::to_string(rules.size()) + " constraints, " + std::to_string(failed) + " found");
    std::printf("MEDIAN_MS %.3f\n", figures.wall_median);
    return 0;
}
