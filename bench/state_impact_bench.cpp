// What the desktop app's impact polling and the agents' file lookups cost on a large project:
// both indexes over a map of 10,000 paths and 1,000 elements with 50 rules, the impact of 200
// changed paths (50 of them unknown to the map), the tokens of a 2 MB diff, the facts of the
// touched elements in a 5 MB state document, the paths of a 1 MB plan holding a 100 KB
// path-like token without an extension, and the impact of a plan that is one path-like token
// ("a/a/.../x.go") of 64 KB, 640 KB and 4 MB, as `state impact -f` works it out (paths, rules
// for them, impact, suggestions). Documents are parsed before the timing starts.
// Targets: indexes < 100 ms, impact < 20 ms, tokenize >= 100 MB/s, plan < 100 ms, the 4 MB
// token's impact < 1 s (bench/plan-token-bench.sh times the whole command).
//
//   state_impact_bench

#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/yaml.hpp"

using namespace tavrin;

namespace {

constexpr int ELEMENTS = 1000;
constexpr int PATHS = 10000;
constexpr int RULES = 50;

std::string element_name(int i) { return "architecture.element-" + std::to_string(i); }
std::string mapped_path(int i) {
    return "services/module" + std::to_string(i % 97) + "/pkg" + std::to_string(i % 13) + "/file" +
           std::to_string(i) + ".go";
}

Map make_map() {
    Map map{{"metadata", Map{{"version", "1"}}}};
    for (int e = 0; e < ELEMENTS; ++e) {
        List evidence;
        for (int p = e; p < PATHS; p += ELEMENTS)
            evidence.emplace_back(Map{{"file", mapped_path(p)}});
        if (e % 50 == 0) evidence.emplace_back("services/module" + std::to_string(e % 97) + "/");
        map.set(element_name(e), std::move(evidence));
    }
    return map;
}

Map make_rules() {
    Map checks;
    for (int r = 0; r < RULES; ++r) {
        List scope{element_name(r * 7), element_name(r * 13 % ELEMENTS)};
        List patterns{"services/module" + std::to_string(r) + "/*.go",
                      "*/pkg" + std::to_string(r % 13) + "/file1?.go",
                      "module" + std::to_string(r) + "/"};
        checks.set("rule-" + std::to_string(r),
                   Map{{"description", "Rule number " + std::to_string(r)},
                       {"scope", std::move(scope)},
                       {"applicable_files", std::move(patterns)}});
    }
    return Map{{"checks", std::move(checks)}};
}

// About 5 MB of YAML text: 1,000 elements with long descriptions and facts.
std::string make_state_text() {
    std::string text = "metadata: {version: '3', serial: 9}\narchitecture:\n";
    for (int e = 0; e < ELEMENTS; ++e) {
        text += "  element-" + std::to_string(e) + ":\n    description: The element handles " +
                "request validation and caching for module " + std::to_string(e) +
                ".\n    facts:\n";
        for (int f = 0; f < 60; ++f)
            text += "    - Fact " + std::to_string(f) +
                    " says the handler checks the request header authorization first\n";
    }
    return text;
}

std::vector<std::string> make_changed_paths() {
    std::vector<std::string> paths;
    for (int i = 0; i < 150; ++i) paths.push_back(mapped_path(i * 61 % PATHS));
    for (int i = 0; i < 50; ++i) paths.push_back("new/area" + std::to_string(i) + "/added.go");
    return paths;
}

std::string make_diff() {
    std::string diff;
    for (int i = 0; diff.size() < 2 * 1024 * 1024; ++i)
        diff +=
            "+    if err := validateToken(request.Header.Get(\"Authorization\")); err != nil "
            "{ return fmt.Errorf(\"handler " +
            std::to_string(i % 5000) + ": %w\", err) }\n";
    return diff;
}

std::string make_plan() {
    std::string plan =
        "# Plan\n\nTouch `src/api/handler.go`, `pkg/cache/store.go` and setup.cfg.\n";
    std::string token;
    while (token.size() < 100 * 1024) token += "segment/part-";
    plan += token + " end\n";
    while (plan.size() < 1024 * 1024)
        plan += "- Update the handler in services/module4/pkg2/file17.go and explain why.\n";
    return plan;
}

// A plan that is one path-like token of about `bytes` bytes naming a file: "a/a/.../x.go".
std::string token_plan(std::size_t bytes) {
    std::string plan = "Touch ";
    while (plan.size() < bytes) plan += "a/";
    return plan + "x.go now.\n";
}

}  // namespace

int main() {
    const Map map = make_map();
    const Map rules = make_rules();
    const Value state = yaml::load(make_state_text());
    const auto changed = make_changed_paths();
    const std::string diff = make_diff();
    const std::string plan = make_plan();

    architecture_index::FileToElements file_to_elements;
    architecture_index::FileToRules file_to_rules;
    auto elements_only = bench::time_runs(
        5, [&] { file_to_elements = architecture_index::build_file_to_elements(map); });
    bench::report("file_to_elements alone", elements_only,
                  std::to_string(file_to_elements.size()) + " paths");
    auto indexes = bench::time_runs(5, [&] {
        file_to_elements = architecture_index::build_file_to_elements(map);
        file_to_rules = architecture_index::build_file_to_rules(rules, file_to_elements);
    });
    bench::report("both indexes", indexes,
                  std::to_string(file_to_elements.size()) + " paths, " +
                      std::to_string(file_to_rules.size()) + " with rules");

    architecture_index::PlanImpact impact;
    auto analysis = bench::time_runs(20, [&] {
        impact = architecture_index::analyze_plan_impact(changed, file_to_elements, file_to_rules);
    });
    bench::report("analyze_plan_impact, 200 paths", analysis,
                  std::to_string(impact.touched.size()) + " elements, " +
                      std::to_string(impact.unmapped.size()) + " unmapped");

    architecture_index::TokenSet tokens;
    auto tokenizing = bench::time_runs(10, [&] { tokens = architecture_index::tokenize(diff); });
    const double megabytes = static_cast<double>(diff.size()) / (1024.0 * 1024.0);
    bench::report("tokenize, 2 MB diff", tokenizing,
                  std::to_string(static_cast<int>(megabytes / (tokenizing.wall_median / 1e3))) +
                      " MB/s, " + std::to_string(tokens.size()) + " tokens");

    std::vector<std::string> touched;
    for (const auto& [element, paths] : impact.touched) touched.push_back(element);
    Map facts;
    auto filtering = bench::time_runs(
        5, [&] { facts = architecture_index::filter_facts_by_tokens(tokens, touched, &state); });
    bench::report("filter_facts_by_tokens, 5 MB state", filtering,
                  std::to_string(facts.size()) + " elements with facts");

    std::vector<std::string> plan_paths;
    auto extraction = bench::time_runs(
        5, [&] { plan_paths = architecture_index::extract_file_paths_from_plan(plan); });
    bench::report("plan paths, 1 MB plan", extraction,
                  std::to_string(plan_paths.size()) + " paths");

    for (const std::size_t kilobytes : {64, 640, 4096}) {
        const std::string token = token_plan(kilobytes * 1024);
        architecture_index::PlanImpact token_impact;
        auto figures = bench::time_runs(3, [&] {
            const auto paths = architecture_index::extract_file_paths_from_plan(token);
            token_impact = architecture_index::analyze_plan_impact(
                paths, file_to_elements,
                architecture_index::build_file_to_rules_for(rules, file_to_elements, paths));
            architecture_index::suggest_elements_for_unmapped(token_impact.unmapped,
                                                              file_to_elements);
        });
        const std::string what = "impact, one " + std::to_string(kilobytes) + " KB token";
        bench::report(what.c_str(), figures,
                      std::to_string(token_impact.unmapped.size()) + " unmapped");
    }
    return 0;
}
