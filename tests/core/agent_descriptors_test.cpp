/*
 * Checks that the agent table holds no ambiguous spelling and that its lookups keep their
 * vocabularies apart. The first test walks AGENTS itself; the second goes through the lookup
 * functions, expecting each to reject the other's word for the same row.
 */
#include "tavrin/core/agent_descriptors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavrin::agent_descriptors {
namespace {

// A spelling the registry folds a name into: lower case, "-" for blanks and underscores.
bool folded(std::string_view name) {
    // An empty name passes too, so callers test for emptiness themselves.
    return name.find_first_of(" _ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos;
}

TEST(AgentDescriptors, EverySpellingNamesOneAgent) {
    std::set<std::string_view> canonical;
    std::set<std::string_view> offered;
    for (const AgentDescriptor& agent : AGENTS) {
        EXPECT_TRUE(folded(agent.name) && !agent.name.empty()) << agent.name;
        EXPECT_TRUE(canonical.insert(agent.name).second) << agent.name;
        if (!agent.setup_name.empty()) {
            EXPECT_TRUE(offered.insert(agent.setup_name).second) << agent.setup_name;
        }
    }
    // Aliases need a second pass: one may clash with a canonical name from a later row, so that
    // set must be complete first.
    std::set<std::string_view> aliases;
    for (const AgentDescriptor& agent : AGENTS)
        for (std::string_view alias : agent.aliases) {
            if (alias.empty()) continue;
            EXPECT_TRUE(folded(alias)) << alias << " is never reached";
            EXPECT_FALSE(canonical.contains(alias)) << alias << " is another agent's name";
            EXPECT_TRUE(aliases.insert(alias).second) << alias;
        }
}

TEST(AgentDescriptors, LookupsFindRowsByTheirOwnVocabulary) {
    // ASSERT ends the test here on null, before the next line dereferences the result.
    ASSERT_NE(by_name("codex-cli"), nullptr);
    EXPECT_EQ(by_name("codex-cli")->setup_name, "codex");
    // Compares addresses: both lookups must return the same row, not an equal copy.
    EXPECT_EQ(by_setup_name("codex"), by_name("codex-cli"));
    EXPECT_EQ(by_name("codex"), nullptr);
    EXPECT_EQ(by_setup_name("codex-cli"), nullptr);
    // Rows setup does not offer have an empty setup name that names none of them.
    EXPECT_EQ(by_setup_name(""), nullptr);
    EXPECT_EQ(by_name(""), nullptr);
    for (const AgentDescriptor* agent : setup_agents()) {
        EXPECT_FALSE(agent->setup_name.empty()) << agent->name;
    }
}

}  // namespace
}  // namespace tavrin::agent_descriptors
