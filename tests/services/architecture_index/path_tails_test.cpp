// The indexed lookups against the plain scans they replace, on generated maps whose paths share
// many tails, directories and names: the same answers in the same order.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tavrin/services/architecture_index/architecture_index.hpp"

namespace tavrin::architecture_index {
namespace {

using Strings = std::vector<std::string>;

// ---- The plain scans: every key of the index for each path that misses --------------------

void add_new(Strings& found, const Strings& elements) {
    for (const std::string& element : elements)
        if (std::find(found.begin(), found.end(), element) == found.end()) found.push_back(element);
}

Strings scan_elements(std::string_view filepath, const FileToElements& index) {
    if (const auto* exact = index.find(filepath); exact != nullptr && !exact->empty())
        return *exact;
    Strings found;
    for (const auto& [key, elements] : index)
        if (detail::ends_with_path(key, filepath)) add_new(found, elements);
    if (!found.empty()) return found;
    for (const auto& [key, elements] : index)
        if (key.ends_with('/') && filepath.starts_with(key)) add_new(found, elements);
    return found;
}

std::vector<RuleRef> scan_rules(std::string_view filepath, const FileToRules& index) {
    if (const auto* exact = index.find(filepath); exact != nullptr && !exact->empty())
        return *exact;
    std::vector<RuleRef> found;
    TextSet slugs;
    for (const auto& [key, rules] : index) {
        if (!detail::ends_with_path(key, filepath)) continue;
        for (const RuleRef& rule : rules)
            if (slugs.insert(rule.slug).second) found.push_back(rule);
    }
    return found;
}

// ---- Generated maps ---------------------------------------------------------------------------

constexpr std::string_view SEGMENTS[] = {"a", "b", "src", "api", "x.go", "foo", "a.go", ""};

class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}

    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    // One to four segments, a directory now and then; an empty segment makes "//" or a leading "/".
    std::string path() {
        std::string path;
        const std::size_t depth = 1 + below(4);
        for (std::size_t i = 0; i < depth; ++i) {
            if (i > 0) path += '/';
            path += SEGMENTS[below(std::size(SEGMENTS))];
        }
        if (below(4) == 0) path += '/';
        return path;
    }

    Map map() {
        Map map{{"metadata", Map{{"version", "1"}}}};
        const std::size_t elements = 1 + below(8);
        for (std::size_t e = 0; e < elements; ++e) {
            List evidence;
            for (std::size_t n = below(12); n > 0; --n) {
                if (below(3) == 0)
                    evidence.emplace_back(path());
                else
                    evidence.emplace_back(Map{{"file", path()}});
            }
            map.set("architecture.e" + std::to_string(e), std::move(evidence));
        }
        return map;
    }

    Map rules(std::size_t elements) {
        constexpr std::string_view PATTERNS[] = {"*.go", "src/", "a/*", "api", "*/x.go", "b/**"};
        Map checks;
        for (std::size_t r = below(8); r > 0; --r) {
            List scope;
            for (std::size_t n = below(3); n > 0; --n)
                scope.emplace_back("architecture.e" + std::to_string(below(elements + 1)));
            List patterns;
            for (std::size_t n = below(3); n > 0; --n)
                patterns.emplace_back(std::string(PATTERNS[below(std::size(PATTERNS))]));
            // Slugs repeat across sections, so the slug rules of the lookups matter.
            checks.set("r" + std::to_string(below(5)),
                       Map{{"description", "rule " + std::to_string(r)},
                           {"scope", std::move(scope)},
                           {"applicable_files", std::move(patterns)}});
        }
        Map adrs{{"r1", Map{{"title", "decision"}, {"applicable_files", List{"foo"}}}}};
        return Map{{"checks", std::move(checks)}, {"adrs", std::move(adrs)}};
    }

    // Paths a change set names: keys, their tails, paths below directories, and strangers.
    Strings queries(const FileToElements& index) {
        Strings paths{"", "/", "zzz"};
        for (const auto& [key, elements] : index) {
            paths.push_back(key);
            if (const auto slash = key.find('/'); slash != std::string::npos)
                paths.push_back(key.substr(slash + 1));
            if (key.ends_with('/')) paths.push_back(key + "new.go");
            if (paths.size() > 40) break;
        }
        for (int n = 0; n < 20; ++n) paths.push_back(path());
        return paths;
    }

  private:
    std::mt19937 random_;
};

std::size_t element_count(const Map& map) { return map.size() - 1; }

TEST(PathTails, LookupsAnswerAsThePlainScansOnGeneratedMaps) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        Generator generate(seed);
        const Map map = generate.map();
        const FileToElements file_to_elements = build_file_to_elements(map);
        const FileToRules file_to_rules =
            build_file_to_rules(generate.rules(element_count(map)), file_to_elements);
        const PathTails element_tails(file_to_elements);
        const PathTails rule_tails(file_to_rules);
        for (const std::string& path : generate.queries(file_to_elements)) {
            EXPECT_EQ(lookup_elements(path, file_to_elements, element_tails),
                      scan_elements(path, file_to_elements))
                << "seed " << seed << " path '" << path << "'";
            EXPECT_EQ(detail::lookup_rules_suffix(path, file_to_rules, rule_tails),
                      scan_rules(path, file_to_rules))
                << "seed " << seed << " path '" << path << "'";
        }
    }
}

// A plan impact as comparable values: touched elements and rules in their order, unmapped paths.
Map impact_values(const PlanImpact& impact) {
    return impact_report_values(
        {.affected_elements = impact.touched,
         .applicable_rules = impact.triggered_rules,
         .unmapped_files = {impact.unmapped.begin(), impact.unmapped.end()}});
}

TEST(PathTails, RulesIndexedForTheChangedPathsGiveTheFullIndexImpact) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        Generator generate(seed);
        const Map map = generate.map();
        const Map rules = generate.rules(element_count(map));
        const FileToElements file_to_elements = build_file_to_elements(map);
        const Strings paths = generate.queries(file_to_elements);
        const PlanImpact full = analyze_plan_impact(paths, file_to_elements,
                                                    build_file_to_rules(rules, file_to_elements));
        const PlanImpact cut = analyze_plan_impact(
            paths, file_to_elements, build_file_to_rules_for(rules, file_to_elements, paths));
        ASSERT_EQ(impact_values(cut), impact_values(full)) << "seed " << seed;
    }
}

// Paths of thousands of segments, as a plan's text may hold, against keys of a few segments and
// keys nearly as long: the tails and directories found are those of the plain scans, whether
// the path is longer, as long or shorter than the longest key.
TEST(PathTails, LookupsOfVeryLongPathsAnswerAsThePlainScans) {
    const auto repeated = [](std::string_view segment, std::size_t times) {
        std::string path;
        for (std::size_t n = 0; n < times; ++n) path += segment;
        return path;
    };
    const std::string deep = repeated("a/", 3000);
    Map map{{"architecture.short", List{"a/", "a/a/", "b/a/x.go", "x.go", "a/x.go"}},
            {"architecture.deep",
             List{deep, deep + "x.go", Map{{"file", "b/" + deep + "x.go"}}, deep + "b/"}},
            {"architecture.other", List{"src/" + deep, repeated("ab/", 2000) + "x.go"}}};
    const FileToElements file_to_elements = build_file_to_elements(map);
    const FileToRules file_to_rules = build_file_to_rules(
        Map{{"checks", Map{{"r", Map{{"applicable_files", List{"x.go", "a/"}}}}}}},
        file_to_elements);
    const PathTails element_tails(file_to_elements);
    const PathTails rule_tails(file_to_rules);
    const Strings paths = {deep + "x.go",
                           deep.substr(2) + "x.go",
                           deep.substr(0, 4000) + "y.go",
                           deep + deep + "x.go",
                           deep + "b/new.go",
                           "b/" + deep + "x.go",
                           repeated("ab/", 2000) + "x.go",
                           repeated("ab/", 1999) + "x.go",
                           repeated("a/", 60'000) + "x.go",
                           "src/" + deep + "c.go"};
    for (const std::string& path : paths) {
        EXPECT_EQ(lookup_elements(path, file_to_elements, element_tails),
                  scan_elements(path, file_to_elements))
            << path.size() << " bytes";
        EXPECT_EQ(detail::lookup_rules_suffix(path, file_to_rules, rule_tails),
                  scan_rules(path, file_to_rules))
            << path.size() << " bytes";
    }
}

TEST(PathTails, ASharedTailFindsEveryLongerKeyOnceInIndexOrder) {
    FileToElements index;
    index["b/a/x.go"] = {"e1"};
    index["x.go"] = {"e2"};
    index["a/x.go"] = {"e3"};
    index["src/"] = {"e4"};
    index["src/api/"] = {"e5"};
    const PathTails tails(index);
    EXPECT_EQ(tails.ending_with_path("x.go", index), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(tails.ending_with_path("a/x.go", index), (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(tails.ending_with_path("b/a/x.go", index).empty());  // no tail of itself
    EXPECT_EQ(tails.ending_with_path("", index), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(tails.directories_holding("src/api/h.go"), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_TRUE(tails.directories_holding("srcx/api/h.go").empty());
}

}  // namespace
}  // namespace tavrin::architecture_index
