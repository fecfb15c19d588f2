// The skills command's reading side: the cache reader against real files (those the context
// refresh writes, hand-written ones, and damaged ones), the public record of every row shape,
// and the two views as a pipe receives them.

#include "tavrin/commands/skills/skills_cmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/services/context_refresh/writeout.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

using skills_cmd::public_skill;
using skills_cmd::read_skills_from_cache;

// Fixture for the cache reader. cache() is the folder handed to the reader, and put() drops files
// into the skills folder below it. GoogleTest builds a new fixture object for each test, so every
// test starts with its own temporary directory and no cache at all. Tests that need a single file
// go through row_of(), the others lay out the files themselves and call the reader directly.
class SkillCacheFiles : public ::testing::Test {
  protected:
    fs::path skills() const { return cache() / "skills"; }
    // The name is relative to the skills folder. row_of() deletes that folder just before calling
    // this, so the write has to bring the missing parent folders back.
    void put(const std::string& name, const std::string& text) const {
        write_file(skills() / name, text);
    }
    // The only row of a cache holding one file with `text`.
    Map row_of(const std::string& text) const {
        // Tests call this more than once, and the size check below demands exactly one row, so
        // whatever an earlier call left has to go first. On the first call there is nothing to
        // remove, which remove_all accepts without an error.
        fs::remove_all(skills());
        put("review.md", text);
        const std::optional<List> rows = read_skills_from_cache(cache());
        EXPECT_TRUE(rows && rows->size() == 1);
        return rows->front().as_map();
    }
    // The platform folder of a repository.
    fs::path cache() const { return dir_ / ".tavrin" / ".platform"; }
    const TempDir dir_;
};

// Once front matter is recognised, the body comes back without the blank lines around it: "\n#
// Review\nSteps\n" after the closing fence becomes "# Review\nSteps". When none is recognised the
// text comes back byte for byte, fences included, and the metadata is an empty mapping.
TEST_F(SkillCacheFiles, FileTextSplitsIntoMetadataAndBody) {
    struct Case {
        std::string text;
        Value metadata;
        std::string content;
    };
    // Starts and ends with blank lines on purpose: a reader that trimmed every file, and not just
    // bodies below front matter, would fail on this text.
    const std::string no_front = "\n# Review\nbody\n\n";
    // The opening fence must be the very first bytes of the file, so a byte order mark or one
    // leading space turns the whole file into body. The same happens when the closing fence is
    // missing or the YAML does not parse. An empty block between two fences still counts as front
    // matter and is removed, and CRLF line ends work like plain ones.
    const std::vector<Case> cases{
        {no_front, Map{}, no_front},
        {"---\nscope: platform\nname: Review\n---\n\n# Review\nSteps\n",
         Map{{"scope", "platform"}, {"name", "Review"}}, "# Review\nSteps"},
        {"---\nname: A\n---", Map{{"name", "A"}}, ""},
        {"---\n---\n\nbody\n", Map{}, "body"},
        // Dashes inside a value no longer cut the metadata short.
        {"---\nname: a---b\ndescription: c\n---\nbody\n",
         Map{{"name", "a---b"}, {"description", "c"}}, "body"},
        {"\xEF\xBB\xBF---\nname: A\n---\nbody\n", Map{}, "\xEF\xBB\xBF---\nname: A\n---\nbody\n"},
        {" ---\nname: A\n---\nbody\n", Map{}, " ---\nname: A\n---\nbody\n"},
        {"---\nname: A\nbody\n", Map{}, "---\nname: A\nbody\n"},
        {"---\nname: [unclosed\n---\nbody\n", Map{}, "---\nname: [unclosed\n---\nbody\n"},
        // Front matter that is no mapping counts as none.
        {"---\n- a\n- b\n---\nbody\n", Map{}, "---\n- a\n- b\n---\nbody\n"},
        {"---\njust words\n---\nbody\n", Map{}, "---\njust words\n---\nbody\n"},
        {"---\r\nname: A\r\n---\r\nbody\r\n", Map{{"name", "A"}}, "body"},
    };
    // Every text is stored under the same name, review.md, so contextType stays "skill:review"
    // whatever name the front matter gives. The text is printed on failure because the cases carry
    // no titles.
    for (const Case& c : cases) {
        const Map row = row_of(c.text);
        EXPECT_EQ(row["metadata"], c.metadata) << c.text;
        EXPECT_EQ(row["content"], c.content) << c.text;
        EXPECT_EQ(row["contextType"], "skill:review");
        EXPECT_EQ(row["enabled"], true);
    }
}

TEST_F(SkillCacheFiles, ScopeBecomesTheSourceAndEnabledStaysInTheMetadata) {
    // The file switches itself off in its front matter, which must not reach the row: the row's
    // own enabled field stays true and the false is visible only under metadata.
    const Map row = row_of("---\nscope: system\nenabled: false\n---\nbody\n");
    EXPECT_EQ(row["source"], "system");
    EXPECT_EQ(row["enabled"], true);
    EXPECT_EQ(row["metadata"]["enabled"], false);
    // Collected in iteration order and compared as a list, so this pins the order of the fields as
    // well as their number. An added, missing or moved field fails here.
    std::vector<std::string> keys;
    for (const auto& [key, value] : row) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"contextType", "content", "metadata", "enabled",
                                              "source"}));
    // Without front matter there is no scope to take over. The source key is then null and not
    // some default; a later step, public_skill, is what supplies a scope.
    EXPECT_TRUE(row_of("body")["source"].is_null());
}

TEST_F(SkillCacheFiles, FrontMatterIsTypedAsPyYamlTypesIt) {
    // The expected value is computed by PyYAML while the test runs, so without that interpreter
    // there is nothing to compare against.
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Plain scalars on which YAML readers disagree. PyYAML follows the 1.1 rules: yes is true, 017
    // is octal and gives 15, while 0o17 and 1e3 stay strings. The two dates become date objects,
    // not strings.
    const std::string front =
        "enabled: yes\ncreated: 2024-01-01\nmode: 0o17\nold: 017\n"
        "ratio: 1e3\nnothing: ~\nwhen: 2024-01-02 03:04:05\n";
    const Map row = row_of("---\n" + front + "---\nbody\n");
    // Keys are sorted on both sides, since the comparison is on the text and a different key order
    // would otherwise look like a difference in typing.
    const std::string ours = json::dump(row["metadata"], {.sort_keys = true});
    // Python receives the bare YAML without the fences. Its json module cannot write date objects,
    // so the default hook turns them into ISO text, and end='' suppresses the newline that print
    // would add and our dump does not have.
    const std::string reference = run_python(
        "import sys, json, yaml\n"
        "d = yaml.safe_load(sys.stdin)\n"
        "print(json.dumps(d, sort_keys=True, default=lambda v: v.isoformat()), end='')\n",
        front);
    EXPECT_EQ(ours, reference);
}

// The files are created out of order so that the sorted result cannot come from creation order.
TEST_F(SkillCacheFiles, FilesAreReadInNameOrderAndUnreadableOnesAreSkipped) {
    put("b.md", "b");
    put("a.md", "a");
    put("C.md", "C");
    // Only the last extension is dropped, which gives "skill:a.b". Sorting works on the full file
    // name: "a.b.md" comes before "a.md" because 'b' is less than 'm' at the third character.
    // Sorting on the shortened names would put "a" first.
    put("a.b.md", "dotted");
    put("notes.txt", "not a skill");
    // Three entries that must not produce a row: a wrong extension, bytes that are not UTF-8, and
    // a directory whose name ends in .md. None of them may stop the remaining files from being
    // read.
    put("bad.md", "\xff\xfe not UTF-8");
    fs::create_directories(skills() / "folder.md");
    const std::optional<List> rows = read_skills_from_cache(cache());
    ASSERT_TRUE(rows);
    std::vector<std::string> types;
    for (const Value& row : *rows) types.push_back(row["contextType"].as_string());
    // Upper case sorts first because the comparison is by character code, where 'C' is 0x43 and
    // 'a' is 0x61.
    EXPECT_EQ(types, (std::vector<std::string>{"skill:C", "skill:a.b", "skill:a", "skill:b"}));
}

TEST_F(SkillCacheFiles, WhenTheCacheAnswersNoneAndWhenTheEarlierJsonFormIsRead) {
    const fs::path json_file = cache() / "skills.json";
    // Neither the skills folder nor skills.json exists yet. The result is nullopt, which is
    // different from an empty list: nullopt means the cache has no answer, an empty list is an
    // answer.
    EXPECT_EQ(read_skills_from_cache(cache()), std::nullopt);

    // Elements that are not mappings are dropped one by one and the usable row survives; they do
    // not spoil the whole file.
    write_file(json_file, R"([{"contextType": "skill:j"}, 3, "x", null])");
    EXPECT_EQ(read_skills_from_cache(cache()), (List{Map{{"contextType", "skill:j"}}}));
    write_file(json_file, "[]");
    EXPECT_EQ(read_skills_from_cache(cache()), List{});
    // A file that parses but holds no array at the top level is treated like one that does not
    // parse at all.
    for (const char* unusable : {"{\"skills\": []}", "not json", "7"}) {
        write_file(json_file, unusable);
        EXPECT_EQ(read_skills_from_cache(cache()), std::nullopt) << unusable;
    }

    // A plain file named skills is no directory: the JSON beside it is read.
    write_file(json_file, "[]");
    write_file(skills(), "");
    EXPECT_EQ(read_skills_from_cache(cache()), List{});
    // A skills directory without a markdown file answers none, whatever the JSON holds.
    fs::remove(skills());
    fs::create_directories(skills());
    // The JSON file still holds "[]" from above, which would give an empty list. Getting nullopt
    // therefore shows that an existing skills folder decides alone and the JSON is not consulted.
    put("readme.txt", "x");
    EXPECT_EQ(read_skills_from_cache(cache()), std::nullopt);
}

TEST(SkillsCacheRoundTrip, WrittenSkillsReadBackWithTheirScopeAsSource) {
    const TempHome home;
    const TempRepo repo;
    const fs::path platform = paths::platform_dir(repo.path());
    // The two rows carry their metadata in different places: the first in a metadata mapping
    // beside plain text, the second as front matter inside its content. Both have to come back in
    // the same form, with the source carried through the file.
    context_refresh::write_skills_cache(
        repository_files::RepositoryFiles(repo.path()),
        List{Map{{"contextType", "skill:deploy"},
                 {"content", "# Deploy\n\nShip it."},
                 {"source", "project"},
                 {"metadata", Map{{"name", "Deploy"}, {"description", "How we ship"}}}},
             Map{{"contextType", "skill:spec"},
                 {"content", "---\nname: Spec\ncategory: context\n---\n\nWrite specs."},
                 {"source", "platform"}}});
    const std::optional<List> rows = read_skills_from_cache(platform);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // Rows follow the file names, so deploy comes before spec. The index used for the personal
    // skill further down rests on the same order.
    const Value& deploy = (*rows)[0];
    EXPECT_EQ(deploy["source"], "project");
    EXPECT_EQ(deploy["metadata"]["name"], "Deploy");
    EXPECT_EQ(deploy["metadata"]["description"], "How we ship");
    EXPECT_EQ(deploy["content"], "# Deploy\n\nShip it.");
    const Value& spec = (*rows)[1];
    EXPECT_EQ(spec["source"], "platform");
    EXPECT_EQ(spec["metadata"]["category"], "context");
    // The front matter that was part of the written content has moved into metadata, and only the
    // text below it is left as content.
    EXPECT_EQ(spec["content"], "Write specs.");

    // A personal skill's file, moved into the cache, reads back the same way.
    const std::string slug = personal_tree::save_personal_skill(
                                 {.name = "Mine", .content = "Do it.", .description = "d"})
                                 .key;
    // In the personal tree each skill is a folder with a SKILL.md inside, while the cache wants
    // one file per skill, so the copy needs a name of its own.
    fs::copy_file(personal_tree::skills_dir() / slug / "SKILL.md", platform / "skills" / "mine.md");
    // With mine.md added the order is deploy, mine, spec, which puts the personal skill at index
    // 1.
    const Value mine = read_skills_from_cache(platform)->at(1);
    EXPECT_EQ(mine["metadata"]["name"], "Mine");
    // The saved file names no scope, so the reader has no source to report and gives null, not
    // "personal".
    EXPECT_EQ(mine["source"], Value());
    EXPECT_EQ(mine["content"], "Do it.");
}

TEST(PublicSkill, EveryRowShapeGetsOneRecord) {
    struct Case {
        const char* what;
        Map row;
        Map expected;  // the fields checked
    };
    // The call below passes "project" and 7 as defaults. A row without a scope takes both, so
    // skill:deploy gets the id "project:skill:deploy" and scope id 7, whereas personal and team
    // rows get a null scope id. Only a real false disables a row; 0 does not. An explicit status
    // beats the one derived from enabled, and an explicit slug rewrites the context type.
    const std::vector<Case> cases{
        {"personal row",
         Map{{"contextType", "skill:review"}, {"source", "personal"}, {"content", "x"}},
         Map{{"id", "personal:skill:review"},
             {"owningScope", "personal"},
             {"scopeId", nullptr},
             {"status", "active"},
             {"slug", "review"},
             {"content", "x"},
             {"enabled", true},
             {"contextType", "skill:review"},
             {"source", "personal"}}},
        {"cache row without a scope", Map{{"contextType", "skill:deploy"}},
         Map{{"id", "project:skill:deploy"}, {"owningScope", "project"}, {"scopeId", 7}}},
        {"numeric id", Map{{"id", 42}}, Map{{"id", "42"}}},
        {"disabled", Map{{"enabled", false}}, Map{{"status", "disabled"}, {"enabled", false}}},
        {"disabled with a status", Map{{"enabled", false}, {"status", "archived"}},
         Map{{"status", "archived"}}},
        {"enabled zero", Map{{"enabled", 0}}, Map{{"enabled", true}, {"status", "active"}}},
        {"slug over context type", Map{{"slug", "a"}, {"contextType", "skill:b"}},
         Map{{"slug", "a"}, {"contextType", "skill:a"}}},
        {"context type without prefix", Map{{"contextType", "review"}}, Map{{"slug", "review"}}},
        {"nothing", Map{}, Map{{"slug", ""}, {"id", "project:skill:"}}},
        {"owning scope first", Map{{"owningScope", "team"}, {"source", "platform"}},
         Map{{"owningScope", "team"}, {"source", "team"}, {"scopeId", nullptr}}},
        {"explicit null scope id", Map{{"scopeId", nullptr}}, Map{{"scopeId", nullptr}}},
        {"metadata not a mapping", Map{{"metadata", "text"}}, Map{{"metadata", Map{}}}},
    };
    for (const Case& c : cases) {
        const Map record = public_skill(c.row, "project", Value(7)).dump();
        // Only the keys a case lists are compared, so each case can stay with the fields it is
        // about.
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(record[key], value) << c.what << ": " << key;
        // Checked by presence, not value: a record that gains a source although its case does not
        // list one fails here, which the loop above would not notice.
        EXPECT_EQ(record.contains("source"), c.expected.contains("source")) << c.what;
    }
    // Relies on the personal row staying first in the table. That row has a source, so its record
    // shows the complete field order, with source at the end.
    const json_contract::Model personal = public_skill(cases[0].row, "project", Value(7));
    std::vector<std::string> keys;
    for (const auto& [key, value] : personal.dump()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "owningScope", "scopeId", "status", "metadata",
                                        "slug", "content", "enabled", "contextType", "source"}));
}

TEST(SkillSource, LabelsAndBadges) {
    struct Case {
        Value source;
        std::string label;
        std::string badge;
    };
    // A source outside the known four is its own label and gets no badge; an empty or null one
    // reads "unknown". The badges hold console markup and start with a space, so they can be
    // appended straight after a name.
    for (const Case& c : std::vector<Case>{{"platform", "tavrin", " [dim](tavrin)[/dim]"},
                                           {"system", "system", " [dim](system)[/dim]"},
                                           {"project", "custom", " [dim](custom)[/dim]"},
                                           {"personal", "personal", " [dim](personal)[/dim]"},
                                           {"team", "team", ""},
                                           {"", "unknown", ""},
                                           {Value(), "unknown", ""}}) {
        EXPECT_EQ(skills_cmd::source_label(c.source), c.label);
        EXPECT_EQ(skills_cmd::source_badge(c.source), c.badge);
    }
}

// Fixture for the views, which take no console argument and print to the shared one. piped_ must
// be declared before shared_: members are initialised in declaration order, and shared_ is built
// from the console of piped_.
class SkillViews : public ::testing::Test {
  protected:
    FileConsole piped_;
    SharedConsole shared_{piped_.console()};
};

TEST_F(SkillViews, ListShowsOneLinePerRecordWithItsBadges) {
    // Each row leaves something out. The first has no metadata, so its context type serves as the
    // name. The second has brackets in its name, which must print literally and not as markup, and
    // a list of personas that is joined by commas. The third takes its badge from the scope in its
    // metadata, as it has no source. The last has no name at all and shows "?".
    skills_cmd::display_skills_list(List{
        Map{{"contextType", "skill:plain"}, {"source", "team"}, {"enabled", true}},
        Map{{"metadata", Map{{"name", "Review [x]"},
                             {"category", "review"},
                             {"personas", List{"reviewer", "lead"}}}},
            {"source", "project"},
            {"enabled", false}},
        Map{{"metadata", Map{{"name", "Solo"}, {"personas", "reviewer"}, {"scope", "platform"}}}},
        Map{{"metadata", Map{{"category", "x"}}}},
    });
    EXPECT_EQ(piped_.text(),
              "  skill:plain\n"
              "  Review [x] (review) (custom) → reviewer, lead [disabled]\n"
              "  Solo (tavrin) → reviewer\n"
              "  ? (x)\n");
}

TEST_F(SkillViews, DetailPrintsItsHeaderAboveTheMarkdownBody) {
    skills_cmd::display_skill_detail(
        Map{{"metadata", Map{{"name", "Deploy [now]"}, {"category", "ops"}, {"personas", "lead"}}},
            {"source", "project"},
            {"enabled", false},
            {"content", "# Deploy\n\nShip it."}});
    const std::string text = piped_.text();
    // Only the header is compared exactly. The body below goes through the Markdown renderer, so
    // the checks after this one merely look for its pieces.
    EXPECT_TRUE(
        text.starts_with("Deploy [now]\n  source: custom\n  category: ops\n  personas: "
                         "lead\n  status: disabled\n\n"))
        << text;
    // The header line is "Deploy [now]", so a line holding just "Deploy" can only be the heading
    // of the body.
    EXPECT_NE(text.find("\nDeploy\n"), std::string::npos) << text;  // its own heading stays
    EXPECT_NE(text.find("Ship it."), std::string::npos) << text;

    // A second console takes over for the rest of the test, so the text printed above does not mix
    // into this exact comparison. A row with nothing but a context type prints that name and a
    // blank line, with no source or status lines.
    FileConsole bare;
    SharedConsole shared{bare.console()};
    skills_cmd::display_skill_detail(Map{{"contextType", "skill:x"}});
    EXPECT_EQ(bare.text(), "skill:x\n\n");
}

TEST(FindSkillBySlug, ContextTypeFirstThenMetadataSlug) {
    // Rows are tried in list order and either field can match. The first row matches "a" through
    // its metadata slug and wins over the second, which matches through its context type; n tells
    // the two apart.
    const List rows{Map{{"metadata", Map{{"slug", "a"}}}, {"n", 1}},
                    Map{{"contextType", "skill:a"}, {"n", 2}}, Map{{"contextType", "skill:b"}}};
    EXPECT_EQ(skills_cmd::find_skill_by_slug(rows, "a")->at("n"), 1);
    EXPECT_EQ(skills_cmd::find_skill_by_slug(rows, "b")->at("contextType"), "skill:b");
    EXPECT_EQ(skills_cmd::find_skill_by_slug(rows, "c"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::test
