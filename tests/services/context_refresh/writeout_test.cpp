/*
 * Checks the writers that bring fetched data into the local cache: constraint rules merged into
 * the rules YAML, skill files, custom documents by scope, and the memories JSON. A test lays out
 * files under a temporary root, calls a writer through RepositoryFiles and reads the disk back.
 * What an empty list means depends on the writer: it removes merged constraints and whole document
 * scopes, but leaves skills and memories alone. Where a file must not be rewritten, its
 * modification time is first moved to the past and compared afterwards. Two tests use Python as an
 * independent reader or writer of the same format.
 */
#include "tavrin/services/context_refresh/writeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_refresh {
namespace {

using test::FakeService;
using test::read_file;
using test::Reply;
using test::TempDir;
using test::write_file;

// A null name leaves the key out altogether, which gives an unnamed rule. The extra entries are
// set last, so they can replace the first ones.
Value constraint(Value name, Map extra = {}) {
    Map rule{{"ruleType", "constraint"}};
    if (!name.is_null()) rule.set("name", std::move(name));
    for (auto& [key, value] : extra) rule.set(key, value);
    return rule;
}

Value answer_with(List rules) { return Map{{"rules", std::move(rules)}}; }

// The file's modification time after moving it to the past, so that any rewrite shows.
fs::file_time_type aged(const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(240));
    // The time is read back instead of computed, since a file system may store it more coarsely
    // than the clock gives it.
    return fs::last_write_time(file);
}

class GuardrailConstraints : public ::testing::Test {
  protected:
    // Only the directory is made. The rules file stays absent until a test or a merge writes it.
    void SetUp() override { fs::create_directories(platform()); }
    fs::path platform() const { return paths::platform_dir(root_.path()); }
    fs::path rules() const { return platform() / "tavrinrules.yaml"; }
    Value document() const { return yaml::load(read_file(rules())); }
    Value constraints() const { return document()["constraints"]; }
    // Plays a fetch that succeeded with these rules. Tests of a failed fetch call the function
    // directly with nullopt.
    void merge(List rules) {
        merge_guardrail_constraints(repository_files::RepositoryFiles(root_.path()),
                                    answer_with(std::move(rules)));
    }
    TempDir root_;
};

TEST_F(GuardrailConstraints, ConstraintRulesJoinTheSectionAndEverythingElseStays) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    write_file(rules(),
               "principles:\n  p1: keep me\nconstraints:\n  kept: {description: old}\n"
               "  same: {description: replaced}\nadrs: {}\n");
    // The type is compared exactly, so "check" and "Constraint" are both passed over. The two
    // unnamed rules share the key "unknown", where the later one wins. An empty checkCondition
    // gives way to invariantCondition.
    merge({constraint("same", {{"description", "Keine Geheimnisse — nie"},
                               {"checkCondition", "no secrets"}}),
           Map{{"ruleType", "check"}, {"name", "not-a-constraint"}},
           Map{{"ruleType", "Constraint"}, {"name", "case-differs"}},
           constraint(nullptr, {{"description", "first unnamed"}}),
           constraint(nullptr, {{"description", "second unnamed"}, {"status", "draft"}}),
           constraint("fallback", {{"checkCondition", ""}, {"invariantCondition", "x > 0"}}),
           constraint("bare", {{"inheritedFromSystem", true}})});

    // Python's own parser reads the file, so the result is not judged by the YAML code that wrote
    // it. Listing the keys also brings out their order.
    const std::string script =
        "import json,sys,yaml\n"
        "d=yaml.safe_load(sys.stdin)\n"
        "print(json.dumps([list(d), list(d['constraints']), d['constraints']], "
        "ensure_ascii=False))\n";
    const Value seen = json::parse(test::run_python(script, read_file(rules())));
    EXPECT_EQ(seen.as_list()[0], Value(List{"principles", "constraints", "adrs"}));
    // "same" keeps its old place although its value was replaced, and new names follow in the
    // order they were served.
    EXPECT_EQ(seen.as_list()[1], Value(List{"kept", "same", "unknown", "fallback", "bare"}));
    const Value& merged = seen.as_list()[2];
    EXPECT_EQ(merged["kept"], Value(Map{{"description", "old"}}));
    EXPECT_EQ(merged["same"], Value(Map{{"description", "Keine Geheimnisse — nie"},
                                        {"status", "active"},
                                        {"condition", "no secrets"},
                                        {"inherited", false}}));
    EXPECT_EQ(merged["unknown"]["description"], Value("second unnamed"));
    EXPECT_EQ(merged["unknown"]["status"], Value("draft"));
    EXPECT_EQ(merged["fallback"]["condition"], Value("x > 0"));
    // A rule with no more than a name shows the defaults: an empty description, status "active"
    // and the text "{}" as condition.
    EXPECT_EQ(
        merged["bare"],
        Value(Map{
            {"description", ""}, {"status", "active"}, {"condition", "{}"}, {"inherited", true}}));
    // This looks at the raw bytes. The dash survived parsing above, so it must be stored as an
    // escape.
    EXPECT_EQ(read_file(rules()).find("—"), std::string::npos) << "non-ASCII is escaped";
}

TEST_F(GuardrailConstraints, OnlyAnAnswerWithoutRulesCreatesAMissingFileAndNothingElseIsWritten) {
    // A failed fetch and an answer holding only other kinds of rules both leave the file absent.
    merge_guardrail_constraints(repository_files::RepositoryFiles(root_.path()), std::nullopt);
    merge({Map{{"ruleType", "check"}, {"name", "c"}}});
    EXPECT_FALSE(fs::exists(rules())) << "no constraint rule, nothing to write";

    // An explicitly empty list is different: it produces a file, though an empty one.
    merge_guardrail_constraints(repository_files::RepositoryFiles(root_.path()),
                                Map{{"rules", List{}}});
    EXPECT_EQ(read_file(rules()), "");

    write_file(rules(), "principles: {}\n");
    const auto before = aged(rules());
    // An answer that lacks the "rules" key is treated like no answer, so neither call may touch
    // the file.
    merge_guardrail_constraints(repository_files::RepositoryFiles(root_.path()), Map{});
    merge_guardrail_constraints(repository_files::RepositoryFiles(root_.path()), std::nullopt);
    EXPECT_EQ(read_file(rules()), "principles: {}\n");
    EXPECT_EQ(fs::last_write_time(rules()), before);
}

TEST_F(GuardrailConstraints, TheSameAnswerAgainLeavesTheFileUntouched) {
    write_file(rules(), "principles: {}\n");
    merge({constraint("a")});
    const auto before = aged(rules());
    // Merging the same rule gives the same text, and the write must then be skipped. A rewrite
    // would move the time from ten days ago to now.
    merge({constraint("a")});
    EXPECT_EQ(fs::last_write_time(rules()), before);
}

TEST_F(GuardrailConstraints, AConstraintTheServiceDeletedIsNoLongerEnforced) {
    // "served" is in the file before any merge, so it belongs to the document even after a merge
    // has overwritten its value.
    write_file(rules(), "constraints:\n  served: {description: from the document}\n");
    merge({constraint("a"), constraint("b"), constraint("served")});
    merge_guardrail_constraints(repository_files::RepositoryFiles(root_.path()),
                                std::nullopt);  // a failed fetch changes nothing
    EXPECT_TRUE(constraints().as_map().contains("b"));

    // This answer names neither "b" nor "served". "b" goes, while "served" stays with the values
    // of the earlier merge: its description is empty and no longer "from the document".
    merge({constraint("a")});
    EXPECT_EQ(constraints(), Value(Map{{"served", Map{{"description", ""},
                                                      {"status", "active"},
                                                      {"condition", "{}"},
                                                      {"inherited", false}}},
                                       {"a", Map{{"description", ""},
                                                 {"status", "active"},
                                                 {"condition", "{}"},
                                                 {"inherited", false}}}}))
        << "b, which only the merge had added, goes; the document's own key stays";

    // Unlike nullopt, an empty list is a real answer, so the last key that a merge had added goes
    // too.
    merge_guardrail_constraints(repository_files::RepositoryFiles(root_.path()),
                                Map{{"rules", List{}}});
    EXPECT_FALSE(constraints().as_map().contains("a")) << "an answer without rules lists none";
    EXPECT_TRUE(constraints().as_map().contains("served"));
}

TEST_F(GuardrailConstraints, KeysOfAFreshlyServedDocumentAreNeverTakenForTheMergesOwn) {
    merge({constraint("b")});
    // Replacing the file stands for a newly fetched document that now has its own "b". What was
    // noted about "b" from the first merge must not outlive this, or the next merge would delete a
    // key of the document.
    write_file(rules(), "constraints:\n  b: {description: now in the document}\n");
    merge({constraint("a")});
    EXPECT_EQ(constraints()["b"], Value(Map{{"description", "now in the document"}}));
}

TEST_F(GuardrailConstraints, ASectionOrDocumentOfTheWrongShapeIsReplaced) {
    // In turn: a section that is null, a section that is a list, YAML that does not parse, and
    // bytes that are not valid UTF-8.
    const std::vector<std::string> shapes{"constraints:\nprinciples: {p: 1}\n",
                                          "constraints: [1, 2]\n", "key: [unclosed\n",
                                          "\xff\xfe not text\n"};
    for (const std::string& stored : shapes) {
        write_file(rules(), stored);
        merge({constraint("a")});
        EXPECT_EQ(constraints()["a"]["status"], Value("active")) << stored;
    }
    // The file now holds the result of the last shape, where nothing could be kept, so
    // "constraints" is the only key.
    EXPECT_EQ(document().as_map().size(), 1u) << "an unreadable document is rewritten whole";
}

// ---- skills cache ------------------------------------------------------------------------------

Value skill(std::string slug, std::string content = "Do the thing.") {
    // The slug appears twice, after the "skill:" prefix of the context type and as the name in the
    // metadata.
    return Map{{"contextType", "skill:" + slug},
               {"content", std::move(content)},
               {"source", "project"},
               {"metadata", Map{{"name", slug}}}};
}

class SkillsCache : public ::testing::Test {
  protected:
    fs::path dir() const { return paths::skills_dir(root_.path()); }
    fs::path platform() const { return paths::platform_dir(root_.path()); }
    TempDir root_;
};

TEST_F(SkillsCache, WritesEachSkillAndPrunesOnlyStaleMarkdown) {
    // Of these files only gone.md is a Markdown file directly in the directory without a served
    // skill, so only it may be pruned. A text file and anything in a subdirectory are left.
    write_file(dir() / "gone.md", "old");
    write_file(dir() / "notes.txt", "kept");
    write_file(dir() / "nested" / "x.md", "kept");
    write_file(platform() / "skills.json", "[]");
    // The unusable slug stands between two good ones, so spec.md shows that one bad entry does not
    // stop the rest.
    const List skills{skill("review"), skill("Bad Slug!"), skill("spec")};
    write_skills_cache(repository_files::RepositoryFiles(root_.path()), skills);

    EXPECT_EQ(read_file(dir() / "review.md"), guidance::build_skill_file(skills[0], "skill_md"));
    EXPECT_TRUE(fs::exists(dir() / "spec.md"));
    EXPECT_FALSE(fs::exists(dir() / "gone.md"));
    EXPECT_TRUE(fs::exists(dir() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir() / "nested" / "x.md"));
    EXPECT_FALSE(fs::exists(platform() / "skills.json"));
}

TEST_F(SkillsCache, AnOversizedSkillKeepsItsOlderFileAndAllUnsafeSlugsEmptyTheCache) {
    write_file(dir() / "big.md", "older");
    // The content alone already has SKILL_FILE_MAX_CHARS characters, so the finished file, with
    // its other parts, is over the limit. The skill still counts as served, which saves its older
    // file from pruning.
    write_skills_cache(repository_files::RepositoryFiles(root_.path()),
                       {skill("big", std::string(SKILL_FILE_MAX_CHARS, 'x'))});
    EXPECT_EQ(read_file(dir() / "big.md"), "older");

    write_file(platform() / "skills.json", "[]");
    // No entry has a usable slug here, so no file counts as served and big.md is pruned.
    write_skills_cache(repository_files::RepositoryFiles(root_.path()), {skill("../escape")});
    EXPECT_FALSE(fs::exists(dir() / "big.md"));
    EXPECT_FALSE(fs::exists(platform() / "skills.json"));
}

TEST_F(SkillsCache, AnEmptyListTouchesNothing) {
    write_file(dir() / "kept.md", "x");
    write_file(platform() / "skills.json", "[]");
    // An empty list is no reason to prune, unlike a list whose slugs are all unusable. Even
    // skills.json stays.
    write_skills_cache(repository_files::RepositoryFiles(root_.path()), {});
    EXPECT_TRUE(fs::exists(dir() / "kept.md"));
    EXPECT_TRUE(fs::exists(platform() / "skills.json"));
}

// Any other shape gives an empty list instead of an error, and write_skills_cache does nothing
// with an empty list.
TEST(SkillList, TakesAListOrAMapsSkills) {
    const List one{skill("a")};
    EXPECT_EQ(skill_list(Value(one)), one);
    EXPECT_EQ(skill_list(Value(Map{{"skills", one}})), one);
    EXPECT_EQ(skill_list(Value(Map{})), List{});
    EXPECT_EQ(skill_list(Value("text")), List{});
    EXPECT_EQ(skill_list(std::nullopt), List{});
}

// ---- custom documents --------------------------------------------------------------------------

TEST(CustomDocs, EachScopeEndsWithExactlyItsValidDocuments) {
    TempDir root;
    const fs::path tree = paths::guidance_dir(root.path());
    write_file(tree / "system" / "old.md", "gone");
    write_file(tree / "project" / "kept.md", "stays");
    // Only "onboarding" is valid in the system scope. A slug that climbs out of the directory, a
    // map without content and a plain string are passed over, and of two entries with the same
    // slug the later one is kept.
    write_custom_docs(repository_files::RepositoryFiles(root.path()),
                      Map{{"system", List{Map{{"slug", "onboarding"}, {"content", "# Hi"}},
                                          Map{{"slug", "../../etc"}, {"content", "x"}},
                                          Map{{"slug", "no-content"}}, "not a map",
                                          Map{{"slug", "onboarding"}, {"content", "# Hello"}}}},
                          {"project", List{Map{{"slug", "Bad Slug"}, {"content", "x"}}}}});
    EXPECT_EQ(read_file(tree / "system" / "onboarding.md"), "# Hello");
    EXPECT_FALSE(fs::exists(tree / "system" / "old.md"));
    // The count also rules out a leftover or a file under an unexpected name, which checks by name
    // would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree / "system"), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(tree / "project" / "kept.md"), "stays")
        << "a scope without a valid document is left as it was";

    // An empty list removes the scope's directory, whereas a list with only invalid entries, as
    // for "project" above, changes nothing.
    write_custom_docs(repository_files::RepositoryFiles(root.path()),
                      Map{{"system", List{}}, {"project", List{}}});
    EXPECT_FALSE(fs::exists(tree / "system"));
    EXPECT_FALSE(fs::exists(tree / "project"));
}

// ---- memories ----------------------------------------------------------------------------------

TEST(CacheMemories, WritesTheServedListAsPythonsIndentedAsciiJson) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    TempDir root;
    FakeService service;
    const fs::path file = paths::memories_file(root.path());
    fs::create_directories(file.parent_path());
    // The values cover what JSON writers tend to format differently: a non-ASCII letter, a null,
    // an empty map and a fraction.
    const List memories{Map{{"key", "naïve"}, {"tags", List{"a", 1, nullptr}}, {"extra", Map{}}},
                        Map{{"key", "b"}, {"value", 1.5}}};
    service.on("GET", "/api/agent/:scopes/:id/memories", Reply::json(Map{{"memories", memories}}));
    cache_memories(repository_files::RepositoryFiles(root.path()), 12, {"key", service.url()});
    // The whole text is compared, so indentation, separators, escapes and the missing final
    // newline must match Python's.
    EXPECT_EQ(read_file(file),
              test::run_python("import json,sys\n"
                               "sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2, "
                               "ensure_ascii=True))\n",
                               json::dump(Value(memories))));

    // An empty list and a server error must both leave the stored memories as they are, and
    // neither may raise.
    for (Reply reply : {Reply::json(Map{{"memories", List{}}}), Reply::text(500, "{}")}) {
        service.on("GET", "/api/agent/:scopes/:id/memories", reply);
        const auto before = aged(file);
        cache_memories(repository_files::RepositoryFiles(root.path()), 12, {"key", service.url()});
        EXPECT_EQ(fs::last_write_time(file), before) << reply.status;
    }
}

}  // namespace
}  // namespace tavrin::context_refresh
