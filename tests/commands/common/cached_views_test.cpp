// How the cached views read a rules document: retired statuses and the rules that need a
// person's judgment.

#include "tavrin/commands/common/cached_views.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavrin/utils/yaml.hpp"

namespace tavrin::cached_views {
namespace {

TEST(CachedRules, RetiresOnlyTheInactiveStatusesWhateverTheirCase) {
    // Case is folded but white space is not trimmed: "SUPERSEDED" retires an entry, while "
    // rejected" with its leading space leaves it in force. An entry without a status stays in
    // force too.
    const std::pair<const char*, bool> cases[] = {
        {"{status: deprecated}", true},
        {"{status: SUPERSEDED}", true},
        {"{status: Rejected}", true},
        {"{status: active}", false},
        {"{status: ' rejected'}", false},
        {"{}", false},
        {"rejected", false},  // not a map: no status
    };
    for (const auto& [entry, retired] : cases)
        EXPECT_EQ(has_inactive_status(yaml::load(entry)), retired) << entry;
}

TEST(CachedRules, CollectsTheInForceJudgmentRulesOnceEachWithTheirBestLabel) {
    // The groups stand in another order than the expected rows. "tested" appears under invariants
    // and under checks, "small" has only empty texts to take a label from, and "plain" is a bare
    // text instead of a map.
    const Value rules = yaml::load(R"(
constraints: {size: {description: not a judgment}}
process: {flow: {description: not a judgment}}
invariants: {tested: {description: legacy twin}, legacy: {title: Legacy}}
checks: {tested: {description: Every change is tested}}
adrs: {adr-1: {title: Use SQLite, status: superseded}, adr-2: {title: Use Postgres}}
principles: {small: {description: '', title: ''}, plain: words}
)");
    std::string listed;
    for (const SemanticRule& rule : collect_semantic_rules(rules.as_map()))
        listed += rule.slug + "|" + rule.rtype + "|" + rule.label + "\n";
    // Rows follow a fixed group order: principles, adrs, checks, then invariants, which are typed
    // as checks. "tested" keeps its checks description, and empty texts fall back to the slug.
    EXPECT_EQ(listed,
              "small|principle|small\n"
              "plain|principle|plain\n"
              "adr-2|adr|Use Postgres\n"
              "tested|check|Every change is tested\n"
              "legacy|check|Legacy\n");
}

}  // namespace
}  // namespace tavrin::cached_views
