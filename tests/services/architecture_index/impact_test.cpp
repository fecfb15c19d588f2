#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/debug_log.hpp"
#include "support/temp.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::architecture_index {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using test::TempHome;
using test::TempRepo;

constexpr const char* MAP_YAML = R"(
architecture.api: [src/api/handler.go, src/shared.go]
architecture.web: [src/shared.go, web/]
architecture.empty: []
)";

constexpr const char* RULES_YAML = R"(
checks:
  api-tests: {description: API changes need tests, scope: [architecture.api]}
  go-style: {title: Go style, applicable_files: ["*.go"]}
)";

void write_cache(const TempRepo& repo, const char* map_yaml, const char* rules_yaml) {
    if (map_yaml) test::write_file(repo / ".tavrin/.platform/tavrinmap.yaml", map_yaml);
    if (rules_yaml) test::write_file(repo / ".tavrin/.platform/tavrinrules.yaml", rules_yaml);
}

Strings keys_of(const auto& ordered) {
    Strings keys;
    for (const auto& entry : ordered) keys.push_back(entry.first);
    return keys;
}

class ImpactTest : public ::testing::Test {
  protected:
    TempHome home;
    TempRepo repo;
};

TEST_F(ImpactTest, ReportsElementsRulesAndUnmappedFilesOfAChange) {
    write_cache(repo, MAP_YAML, RULES_YAML);
    const ImpactReport report =
        impact_for_files(repo.path(), {"src/shared.go", "web/app.ts", "tools/gen.go", "b.txt",
                                       "a.txt", "src/api/handler.go", "a.txt"});
    EXPECT_TRUE(report.has_map);
    EXPECT_EQ(keys_of(report.affected_elements), (Strings{"architecture.api", "architecture.web"}));
    EXPECT_EQ(*report.affected_elements.find("architecture.api"),
              (PathSet{"src/api/handler.go", "src/shared.go"}));
    EXPECT_EQ(*report.affected_elements.find("architecture.web"),
              (PathSet{"src/shared.go", "web/app.ts"}));  // a mapped directory counts as mapped
    EXPECT_EQ(report.unmapped_files, (Strings{"a.txt", "b.txt", "tools/gen.go"}));
    // Rules come once per slug, also for an unmapped path (tools/gen.go matches no key, so
    // only the keys ending in "/tools/gen.go" could add any).
    EXPECT_EQ(keys_of(report.applicable_rules), (Strings{"api-tests", "go-style"}));
    EXPECT_EQ(report.applicable_rules.find("go-style")->label, "Go style");
}

TEST_F(ImpactTest, AnEmptyChangeOrAMissingMapGivesTheEmptyReport) {
    write_cache(repo, MAP_YAML, RULES_YAML);
    EXPECT_FALSE(impact_for_files(repo.path(), {}).has_map);

    TempRepo bare;
    EXPECT_FALSE(impact_for_files(bare.path(), {"src/shared.go"}).has_map);
    write_cache(bare, "{}\n", RULES_YAML);
    EXPECT_FALSE(impact_for_files(bare.path(), {"src/shared.go"}).has_map);
    write_cache(bare, "[not, a, mapping]\n", RULES_YAML);
    EXPECT_FALSE(impact_for_files(bare.path(), {"src/shared.go"}).has_map);
}

TEST_F(ImpactTest, AMapWithoutRulesStillReportsElements) {
    write_cache(repo, MAP_YAML, nullptr);
    const ImpactReport report = impact_for_files(repo.path(), {"src/api/handler.go"});
    EXPECT_TRUE(report.has_map);
    EXPECT_TRUE(report.applicable_rules.empty());
    EXPECT_EQ(keys_of(report.affected_elements), (Strings{"architecture.api"}));
}

TEST_F(ImpactTest, AnUnreadableCacheGivesTheEmptyReportAndADebugLineSayingWhy) {
    const fs::path map_file = repo / ".tavrin/.platform/tavrinmap.yaml";
    write_cache(repo, nullptr, RULES_YAML);
    fs::create_directories(map_file);  // no document
    ImpactReport report;
    std::string log = test::debug_log_of([&] { report = impact_for_files(repo.path(), {"a.go"}); });
    EXPECT_FALSE(report.has_map);
    EXPECT_NE(log.find("No impact from the cache: "), std::string::npos) << log;
    EXPECT_NE(log.find(map_file.string()), std::string::npos) << log;

    fs::remove(map_file);
    test::write_file(map_file, "a: \xff\n");  // not UTF-8
    log = test::debug_log_of([&] { report = impact_for_files(repo.path(), {"a.go"}); });
    EXPECT_FALSE(report.has_map);
    EXPECT_NE(log.find("not valid UTF-8"), std::string::npos) << log;
}

TEST(LookupRulesSuffix, FallsBackToEveryKeyEndingInThePath) {
    FileToRules index;
    index["a/foo"] = {{"shared", "check", "first"}, {"a-only", "check", "a"}};
    index["b/foo"] = {{"shared", "check", "second"}, {"b-only", "adr", "b"}};
    index["myfoo"] = {{"near", "check", "n"}};
    index["empty"] = {};
    index["x/empty"] = {{"from-suffix", "check", "s"}};
    auto slugs = [&](std::string_view path) {
        Strings found;
        for (const RuleRef& rule : detail::lookup_rules_suffix(path, index))
            found.push_back(rule.slug + "=" + rule.label);
        return found;
    };
    EXPECT_EQ(slugs("foo"), (Strings{"shared=first", "a-only=a", "b-only=b"}));
    EXPECT_EQ(slugs("empty"), (Strings{"from-suffix=s"}));  // an empty entry falls through
    EXPECT_EQ(slugs("a/foo"), (Strings{"shared=first", "a-only=a"}));
    EXPECT_TRUE(slugs("oo").empty());
}

TEST(AnalyzePlanImpact, ALaterRuleWithTheSameSlugReplacesTheFirstInPlace) {
    FileToElements elements;
    elements["a.go"] = {"architecture.a"};
    FileToRules rules;
    rules["a.go"] = {{"r1", "check", "old"}, {"r2", "check", "two"}};
    rules["b.go"] = {{"r1", "check", "new"}};
    const PlanImpact impact = analyze_plan_impact({"a.go", "b.go"}, elements, rules);
    EXPECT_EQ(keys_of(impact.triggered_rules), (Strings{"r1", "r2"}));
    EXPECT_EQ(impact.triggered_rules.find("r1")->label, "new");
    EXPECT_EQ(impact.unmapped, (PathSet{"b.go"}));
}

TEST_F(ImpactTest, StagedImpactHashesTheStagedDiffAsTheAttestationDoes) {
    write_cache(repo, MAP_YAML, RULES_YAML);
    repo.write("src/api/handler.go", "package api\r\n\r\nfunc Handle() {}\r\n");
    repo.write("ünïcode.go", "package main\n");
    repo.git({"add", "src/api/handler.go", "ünïcode.go"});
    const StagedImpact staged = derive_staged_impact(repo.path());
    EXPECT_EQ(staged.staged_files, (Strings{"src/api/handler.go", "ünïcode.go"}));
    test::ScopedCwd cwd(repo.path());
    ASSERT_TRUE(staged.staged_diff_hash);
    EXPECT_EQ(*staged.staged_diff_hash, git_identity::get_staged_diff_hash());
    EXPECT_TRUE(staged.has_map);
    EXPECT_EQ(keys_of(staged.affected_elements), (Strings{"architecture.api"}));
    EXPECT_EQ(staged.unmapped_files, (Strings{"ünïcode.go"}));
}

TEST_F(ImpactTest, NothingStagedGivesNoFilesNoHashAndTheEmptyReport) {
    write_cache(repo, MAP_YAML, RULES_YAML);
    const StagedImpact staged = derive_staged_impact(repo.path());
    EXPECT_TRUE(staged.staged_files.empty());
    EXPECT_FALSE(staged.staged_diff_hash);
    EXPECT_FALSE(staged.has_map);
}

TEST_F(ImpactTest, AHangingGitEndsWithinItsLimitWithAnEmptyResult) {
    write_cache(repo, MAP_YAML, RULES_YAML);
    repo.write("src/shared.go", "package src\n");
    repo.git({"add", "src/shared.go"});
    test::TempDir bin;
    test::write_file(bin / "git", "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    test::ScopedEnv path("PATH", bin.path().string());
    const auto started = std::chrono::steady_clock::now();
    const StagedImpact staged = derive_staged_impact(repo.path(), std::chrono::milliseconds(200));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(staged.staged_files.empty());
    EXPECT_FALSE(staged.staged_diff_hash);
    EXPECT_FALSE(staged.has_map);
}

TEST_F(ImpactTest, OutsideARepositoryTheStagedImpactIsEmpty) {
    test::TempDir plain;
    const StagedImpact staged = derive_staged_impact(plain.path());
    EXPECT_TRUE(staged.staged_files.empty());
    EXPECT_FALSE(staged.staged_diff_hash);
    EXPECT_FALSE(staged.has_map);
}

TEST(SuggestElements, InheritsTheElementsOfTheImmediateDirectory) {
    const auto index = build_file_to_elements(yaml::load(R"(
e.a: [five/1, crowd/1, crowd/2, src/api/]
e.b: [five/2, crowd/3]
e.c: [five/3, crowd/4]
e.d: [five/4, crowd/5]
e.e: [five/5, crowd/6]
e.f: [crowd/7]
e.web: [crowd/8, tie/1, tie/2, tie/3, tie/4, tie/5]
e.api: [tie/6, tie/7, tie/8, tie/9, tie/10]
e.t1: [tie/11]
e.t2: [tie/12]
e.t3: [tie/13]
e.t4: [tie/14]
e.root: [top.go, pkg/commands/x.go]
)")
                                                  .as_map());
    const Suggestions result = suggest_elements_for_unmapped(
        {"five/new2", "five/new1", "crowd/new", "tie/new", "src/api/new.go", "src/api/admin/x.go",
         "root.go", "commands/y.go", "nowhere/z"},
        index);
    auto suggested = [&](std::string_view element) {
        const auto* paths = result.suggested.find(element);
        return paths ? *paths : Strings{};
    };
    for (const char* element : {"e.b", "e.c", "e.d", "e.e"})
        EXPECT_EQ(suggested(element), (Strings{"five/new1", "five/new2"})) << element;
    // crowd names seven elements: only the dominant one, e.a with two files, passes.
    EXPECT_EQ(suggested("e.a"), (Strings{"crowd/new", "five/new1", "five/new2", "src/api/new.go"}));
    EXPECT_EQ(suggested("e.f"), Strings{});
    EXPECT_EQ(suggested("e.web"), (Strings{"tie/new"}));  // 5 against 5: the greater name
    EXPECT_EQ(result.remaining,
              (PathSet{"commands/y.go", "nowhere/z", "root.go", "src/api/admin/x.go"}));

    const Suggestions empty_index = suggest_elements_for_unmapped({"a/b"}, FileToElements());
    EXPECT_EQ(empty_index.remaining, (PathSet{"a/b"}));
    EXPECT_TRUE(suggest_elements_for_unmapped({}, index).remaining.empty());
}

}  // namespace
}  // namespace tavrin::architecture_index
