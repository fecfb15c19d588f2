/*
 * Checks how personal items are combined with a repository's own, where the repository side wins
 * when both carry the same key. The generic keyed merge is tested first, on items tagged with
 * their side. The memory, skill, doc and rule merges then show which key each one derives and how
 * it treats an item without a usable one. List merges put repository items first and the surviving
 * personal items after them, while rule sections are merged map by map. Warnings are checked by
 * capturing stderr around the call.
 */
#include "tavrin/services/personal_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::personal_merge {
namespace {

// Items tagged with where they came from, so a result shows which side won.
Value item(std::string key, std::string side) {
    return Map{{"key", std::move(key)}, {"side", std::move(side)}};
}

// A missing key reads as an empty string, which merge_by_key treats as no key at all.
std::string key_field(const Value& v) { return v["key"].string_or(""); }

std::vector<std::string> sides(const List& items) {
    std::vector<std::string> out;
    for (const Value& v : items)
        out.push_back(v.is_null() ? "null" : key_field(v) + "/" + v["side"].string_or(""));
    return out;
}

TEST(MergeByKey, RepositoryItemsComeFirstAndWinEveryCollision) {
    // Only the two sides are compared with each other, so duplicates within one side stay. In the
    // collision row the repository has b and the personal side a and b: repository b comes first,
    // personal a follows and personal b is dropped.
    const struct {
        const char* name;
        List personal, repo;
        std::vector<std::string> merged;
    } cases[] = {
        {"no repository items", {item("a", "p"), item("b", "p")}, {}, {"a/p", "b/p"}},
        {"no personal items", {}, {item("a", "r"), item("a", "r")}, {"a/r", "a/r"}},
        {"collision", {item("a", "p"), item("b", "p")}, {item("b", "r")}, {"b/r", "a/p"}},
        {"personal duplicates kept", {item("a", "p"), item("a", "p")}, {}, {"a/p", "a/p"}},
        {"empty keys never collide", {item("", "p")}, {item("", "r")}, {"/r", "/p"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sides(merge_by_key(c.personal, c.repo, key_field)), c.merged) << c.name;
}

TEST(MergeByKey, TellsTheShadowCallbackOfEachItemLeftOut) {
    std::vector<std::string> shadowed;
    // The callback gets the key and the losing personal item, not the repository item that
    // replaced it. Personal b has no rival, so a single call is expected.
    merge_by_key({item("a", "p"), item("b", "p")}, {item("a", "r")}, key_field,
                 [&](const std::string& key, const Value& personal) {
                     shadowed.push_back(key + ":" + personal["side"].as_string());
                 });
    EXPECT_EQ(shadowed, std::vector<std::string>{"a:p"});
}

TEST(MergeByKey, RefusesElementsThatAreNotMaps) {
    // Each side is checked even when the other is empty and nothing could collide: first a string
    // among the personal items, then a list among the repository items.
    EXPECT_THROW(merge_by_key({"text"}, {}, key_field), std::invalid_argument);
    EXPECT_THROW(merge_by_key({}, List{Value(List{})}, key_field), std::invalid_argument);
}

TEST(MergeMemories, TheRepositoryMemoryWinsWhateverShapeItsKeyHas) {
    testing::internal::CaptureStderr();
    // One side spells the field contextType and the other context_type, yet both give the same
    // key. The second personal item has a plain key field and no rival, so it stays, placed after
    // the repository memory.
    const List merged = merge_memories(
        {Map{{"contextType", "memory:deploy"}, {"scope", "personal"}}, Map{{"key", "mine"}}},
        {Map{{"context_type", "memory:deploy"}, {"scope", "project"}}});
    // Memories are shadowed silently, unlike skills, where a warning is expected.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0]["scope"], Value("project"));
    EXPECT_EQ(merged[1]["key"], Value("mine"));
    EXPECT_THROW(merge_memories({nullptr}, {}), std::invalid_argument);
}

TEST(MergeMemories, PersonalTreeUnderTheRepositoryCache) {
    // The save calls below take no location, so the temporary home has to be set up before them.
    test::TempHome home;
    test::TempDir repo;
    personal_tree::save_personal_memory(
        {.name = "Deploy", .content = "mine", .source_tool = "cli"});
    personal_tree::save_personal_memory(
        {.name = "Only mine", .content = "kept", .source_tool = "cli"});
    // The key "memory:deploy" collides with the personal memory saved under the name "Deploy", so
    // names have to be turned into lower-case slugs before they are compared.
    test::write_file(paths::memories_file(repo.path()),
                     R"([{"contextType": "memory:deploy", "content": "team's"}])");
    const List merged = merge_memories(personal_tree::load_personal_memories(),
                                       *memories::detail::read_cache(repo.path()));
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0]["content"], Value("team's"));
    EXPECT_EQ(memories::memory_key(merged[1]), "only-mine");
}

Value skill(std::string context_type, Map extra = {}) {
    Map s{{"contextType", std::move(context_type)}};
    for (auto& [name, value] : extra) s.set(name, value);
    return s;
}

TEST(MergeSkills, WarnsOnceForEachShadowedPersonalSkill) {
    const std::string line =
        "personal skill 'deploy' (source=%s) is shadowed by a repo skill of the same slug "
        "(source=%s) \u2014 the repo version wins\n";
    // Fills the two placeholders from left to right. Each find returns the first one still left,
    // so the personal source has to be replaced before the repository source.
    auto expected = [&](std::string mine, std::string theirs) {
        std::string text = line;
        text.replace(text.find("%s"), 2, mine);
        text.replace(text.find("%s"), 2, theirs);
        return text;
    };
    // The rows fix how a source is chosen for the warning. A repository skill shows its own source
    // if that is not empty, then its metadata scope ("team"), then "project". A personal skill
    // without a source shows "personal", but one whose source is explicitly null shows "None".
    const struct {
        const char* name;
        Map personal_extra, repo_extra;
        std::string warning;
    } cases[] = {
        {"defaults", {}, {{"source", "project"}}, expected("personal", "project")},
        {"own sources",
         {{"source", "personal-import"}},
         {{"source", "system"}},
         expected("personal-import", "system")},
        {"a null personal source is shown", {{"source", nullptr}}, {}, expected("None", "project")},
        {"metadata scope",
         {},
         {{"source", ""}, {"metadata", Map{{"scope", "team"}}}},
         expected("personal", "team")},
        {"neither", {}, {{"metadata", Map{}}}, expected("personal", "project")},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const List merged = merge_skills({skill("skill:deploy", c.personal_extra)},
                                         {skill("skill:deploy", c.repo_extra)});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.name;
        // The winner is kept exactly as it was given, with nothing copied in from the personal
        // skill or from the defaults used in the warning.
        EXPECT_EQ(merged, List{skill("skill:deploy", c.repo_extra)}) << c.name;
    }
}

TEST(MergeSkills, SkillsWithoutASafeSlugCollideWithNothing) {
    // One character too long for a slug; the upper-case letter and the slash are the other two
    // reasons for refusal.
    const std::string long_slug(65, 'a');
    for (const std::string& slug : {std::string("Deploy"), std::string("a/b"), long_slug}) {
        testing::internal::CaptureStderr();
        // With no usable slug, identical skills on both sides are both kept and no warning is
        // printed. The null repository entry is passed through as well, which gives one personal
        // and two repository items, three in all.
        const List merged =
            merge_skills({skill("skill:" + slug)}, {skill("skill:" + slug), nullptr});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << slug;
        EXPECT_EQ(merged.size(), 3u) << slug;
    }
    // Slugs from the name: lower-cased, spaces as "-".
    const List merged =
        merge_skills({Map{{"metadata", Map{{"name", "Deploy App"}}}}}, {skill("skill:deploy-app")});
    EXPECT_EQ(merged.size(), 1u);
}

TEST(MergeDocs, KeysOnTheTextAfterTheDocPrefix) {
    const Value mine = Map{{"contextType", "doc:guide"}, {"side", "p"}};
    const Value theirs = Map{{"contextType", "doc:guide"}, {"side", "r"}};
    EXPECT_EQ(merge_docs({mine}, {theirs}), List{theirs});
    const Value colons = Map{{"contextType", "doc:a:b"}};
    // Text after the prefix may itself contain a colon: "doc:a:b" still has a key, so the two
    // equal docs collapse into one.
    EXPECT_EQ(merge_docs({colons}, {colons}), List{colons});
    const List keyless{Map{{"side", "p"}}, Map{{"contextType", "note:guide"}}};
    // An item without contextType and one with another prefix have no doc key. Even "note:guide"
    // on both sides does not collide, so two personal and two repository items make four.
    EXPECT_EQ(merge_docs(keyless, {theirs, Map{{"contextType", "note:guide"}}}).size(), 4u);
    // A contextType that is present but not text is an error, not a missing key.
    EXPECT_THROW(merge_docs({Map{{"contextType", 3}}}, {}), std::invalid_argument);
}

TEST(MergeRulesList, KeysOnRuleTypeAndName) {
    const Value check_a = Map{{"ruleType", "check"}, {"name", "a"}, {"side", "p"}};
    const Value repo_check_a = Map{{"ruleType", "check"}, {"name", "a"}, {"side", "r"}};
    const Value principle_a = Map{{"ruleType", "principle"}, {"name", "a"}};
    EXPECT_EQ(merge_rules_list({check_a}, {repo_check_a}), List{repo_check_a});
    // The same name under another rule type is a different rule, so both stay, with the
    // repository's first.
    EXPECT_EQ(merge_rules_list({check_a}, {principle_a}), (List{principle_a, check_a}));
    const Value bare_p = Map{{"side", "p"}};
    const Value bare_r = Map{{"side", "r"}, {"name", nullptr}};
    // A missing ruleType, a missing name and a null name all read alike, so two bare rules share
    // one key and collide. Docs without a key behave the other way and are both kept.
    EXPECT_EQ(merge_rules_list({bare_p}, {bare_r}), List{bare_r});
}

TEST(MergeRuleSections, RepositoryRulesReplacePersonalOnesInPlace) {
    const Map personal{{"principles", Map{{"a", "P1"}, {"b", "P2"}}},
                       {"process", Map{{"p", "P3"}}},
                       {"checks", List{"personal list"}},
                       {"adrs", Map{{"x", "P4"}}}};
    const Map repo{{"principles", Map{{"b", "R2"}, {"c", "R3"}}},
                   {"constraints", Map{{"x", "R4"}}},
                   {"checks", Map{}},
                   {"adrs", nullptr},
                   {"process", List{"repo list"}}};
    Map merged = merge_rule_sections(personal, repo);
    // The dump also fixes the order: b keeps its personal position and takes the repository's
    // value, and c, which only the repository has, is added at the end.
    EXPECT_EQ(json::dump(merged["principles"]), R"({"a": "P1", "b": "R2", "c": "R3"})");
    EXPECT_EQ(merged["constraints"], Value(Map{{"x", "R4"}}));
    EXPECT_EQ(merged["process"], Value(List{"repo list"}));     // a non-empty list wins
    EXPECT_EQ(merged["checks"], Value(List{"personal list"}));  // an empty repo side gives way
    EXPECT_EQ(merged["adrs"], Value(Map{{"x", "P4"}}));         // a null repo side gives way
    // The result is the union of both sides' sections: principles, process, checks and adrs from
    // the personal side, plus constraints from the repository.
    EXPECT_EQ(merged.size(), 5u);
}

}  // namespace
}  // namespace tavrin::personal_merge
