/*
 * Checks how skill records become the text of skill files, from slug rules through front matter
 * splitting to the finished file in each format. Most tests build a record with one helper, pass
 * it to `build_skill_file` and compare the whole text, so key order, quoting and blank lines are
 * all part of the contract. Expected hashes come from the same hash function the files use, which
 * is itself pinned to fixed digests. The last test hands the built files to Python's YAML reader,
 * so that quoting is judged by a separate parser.
 */
#include "tavrin/guidance/skill_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::guidance {
namespace {

// Empty metadata leaves the key out altogether, so such a record tests a missing field and not an
// empty map. Entries of `extra` go to the top level, beside `content`, which is where `source` and
// `scope` are read from.
Value record(std::string context_type, std::string content, Map metadata = {}, Map extra = {}) {
    Map skill{{"contextType", std::move(context_type)}, {"content", std::move(content)}};
    if (!metadata.empty()) skill.set("metadata", std::move(metadata));
    for (auto& [key, value] : extra) skill.set(key, value);
    return skill;
}

// Gives the message of the rejection, or an empty text when the slug is accepted, so comparing
// with a message also fails if nothing was thrown.
std::string error_of(const Value& slug) {
    try {
        validate_slug(slug);
    } catch (const UnsafeSlugError& error) {
        return error.what();
    }
    return "";
}

TEST(SkillSlug, AllowsOnlyShortLowerCaseAsciiSlugsThatDoNotStartWithADash) {
    // 64 characters is the longest slug allowed, and a dash is refused only at the start.
    for (const std::string& slug :
         std::vector<std::string>{"a", "0", "a-b", std::string(64, 'x'), "a-"})
        EXPECT_EQ(validate_slug(slug), Value(slug)) << slug;
    // The near misses matter most: 65 characters is one too many, "a\n" catches a pattern whose
    // end anchor tolerates a final line break, and the text with a NUL is built with its length
    // because a plain literal would stop at "a".
    for (const std::string& slug : std::vector<std::string>{
             "", "-a", "A", "a_b", "a.b", "a/b", "..", "a b", std::string(65, 'x'), "a\n",
             std::string("a\0b", 3), "caf\u00e9", "a\\b"})
        EXPECT_THROW(validate_slug(slug), UnsafeSlugError) << slug;
}

TEST(SkillSlug, MessagesNameTheItemKindAndQuoteTheValue) {
    EXPECT_EQ(error_of("Bad Slug"),
              "skill slug 'Bad Slug' fails safe-slug pattern; rejected to prevent path traversal "
              "in sync write paths");
    // A value that is no string raises the same error type, with a message of its own.
    EXPECT_EQ(error_of(7), "skill slug is not a string: 7");
    try {
        // The apostrophe makes the message quote the value in double quotes, as Python's repr
        // does. The second argument replaces "skill" as the item kind.
        validate_slug("it's", "custom doc");
        FAIL();
    } catch (const UnsafeSlugError& error) {
        EXPECT_STREQ(error.what(),
                     "custom doc slug \"it's\" fails safe-slug pattern; rejected to prevent path "
                     "traversal in sync write paths");
    }
}

TEST(SkillSlug, ContextTypeIsAuthoritativeAndOtherSourcesAreNormalised) {
    struct Case {
        Value skill;
        std::string slug;
    };
    // The "skill:" prefix is matched with its case, so "Skill:x" is passed over and the metadata
    // name decides. After the context type comes `slug`, then the metadata name, both lower-cased
    // with spaces turned into dashes: "Code Review" gives "code-review". With no usable source the
    // result is "unknown", not an error.
    const std::vector<Case> cases{
        {Map{{"contextType", "skill:spec"}, {"slug", "other"}}, "spec"},
        {Map{{"contextType", "Skill:x"}, {"metadata", Map{{"name", "Code Review"}}}},
         "code-review"},
        {Map{{"metadata", Map{{"name", "Code Review"}}}}, "code-review"},
        {Map{{"slug", "Spec"}, {"metadata", Map{{"name", "Other"}}}}, "spec"},
        {Map{{"contextType", "memory:x"}}, "unknown"},
        {Map{}, "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_slug(c.skill), c.slug) << json::dump(c.skill);

    // Once the prefix matches, the rest is taken as it stands: "Review" is not lower-cased, and an
    // empty rest is rejected instead of falling back to another field.
    for (const char* context_type : {"skill:Review", "skill:", "skill:../etc", "skill:a b"})
        EXPECT_THROW(extract_slug(Map{{"contextType", context_type}}), UnsafeSlugError);
    try {
        extract_slug(Map{{"contextType", "skill:Review"}});
    } catch (const UnsafeSlugError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("skill slug 'Review'"));
    }
    // A derived name keeps other white space, which the rule then rejects.
    EXPECT_THROW(extract_slug(Map{{"metadata", Map{{"name", "a\tb"}}}}), UnsafeSlugError);
}

TEST(SkillSlug, FieldsOfTheWrongKindFailTheBatchNotJustTheItem) {
    // A null `slug` is a field of the wrong kind, unlike a missing one, which just moves on to the
    // next source.
    for (const Value& skill : {Value(Map{{"contextType", 5}}), Value(Map{{"slug", nullptr}}),
                               Value(Map{{"metadata", "x"}}), Value(List{})}) {
        EXPECT_THROW(extract_slug(skill), MalformedSkillRecord) << json::dump(skill);
    }
}

TEST(SkillFrontMatter, SplitsAtDelimiterLinesAndTreatsUnusableFrontMatterAsNone) {
    struct Case {
        std::string content;
        Map front_matter;
        std::string body;
    };
    // A delimiter is a line holding exactly three dashes, with LF or CRLF, or ending the text. An
    // indented one does not close the block: YAML folds it into the value before it, giving "a
    // ---", and with no real closing line the content comes back whole. A list or broken YAML also
    // returns the whole content as body, whereas an empty block or a bare 0 is dropped as empty
    // front matter. The body after a removed block is trimmed, but content without front matter
    // keeps its final line break.
    const std::vector<Case> cases{
        {"---\nname: a\n---\nbody", Map{{"name", "a"}}, "body"},
        {"--- note", {}, "--- note"},
        {"---\n---\nbody", {}, "body"},
        {"---\nname: a\ndescription: x---y\n---\nz", Map{{"name", "a"}, {"description", "x---y"}},
         "z"},
        {"---\nname: a\n  ---\n---\nz", Map{{"name", "a ---"}}, "z"},
        {"---\r\nname: a\r\n---\r\nz", Map{{"name", "a"}}, "z"},
        {"---\nname: a\n---", Map{{"name", "a"}}, ""},
        {"---\nname: a\n ---\nz", {}, "---\nname: a\n ---\nz"},
        {"---\n- a\n- b\n---\nbody", {}, "---\n- a\n- b\n---\nbody"},
        {"---\nname: [unclosed\n---\nbody", {}, "---\nname: [unclosed\n---\nbody"},
        {"---\n0\n---\n  body  ", {}, "body"},
        {"text without dashes\n", {}, "text without dashes\n"},
    };
    for (const auto& c : cases) {
        const auto [front_matter, body] = parse_frontmatter(c.content);
        EXPECT_EQ(Value(front_matter), Value(c.front_matter)) << c.content;
        EXPECT_EQ(body, c.body) << c.content;
    }
}

TEST(SkillContentHash, IsTwelveHexDigitsOfTheSha256) {
    // The digests of the empty text and of "abc" are well-known SHA-256 values, cut to their first
    // twelve digits.
    EXPECT_EQ(detail::skill_content_hash(""), "e3b0c44298fc");
    EXPECT_EQ(detail::skill_content_hash("abc"), "ba7816bf8f01");
}

TEST(SkillFile, CacheFormatSynthesizesFrontMatterWithProvenanceAndHash) {
    const Value lint =
        record("skill:lint", "Do the thing.\n", Map{{"name", "Lint"}, {"description", "Runs lint"}},
               Map{{"source", "project"}});
    const std::string hash = detail::skill_content_hash("Do the thing.\n");
    // The record's `source` is written as `scope`, while the file's own `source` is the fixed text
    // "tavrin". The content's final line break is not doubled.
    EXPECT_EQ(build_skill_file(lint),
              "---\nname: Lint\ndescription: \"Runs lint\"\nsource: tavrin\nscope: project\n"
              "content_hash: " +
                  hash + "\n---\n\nDo the thing.\n");

    const Value no_provenance = record("skill:lint", "Do the thing.\n",
                                       Map{{"name", "Lint"}, {"description", "Runs lint"}});
    // With neither `source` nor `scope` in the record the scope line is left out, not written
    // empty.
    EXPECT_EQ(build_skill_file(no_provenance),
              "---\nname: Lint\ndescription: \"Runs lint\"\nsource: tavrin\n"
              "content_hash: " +
                  hash + "\n---\n\nDo the thing.\n");

    // Without a name the slug names the skill; an empty source falls back to `scope`.
    const Value bare = record("skill:bare", "", {}, Map{{"source", ""}, {"scope", "personal"}});
    // An empty body still gets the blank line after the closing delimiter and a final line break,
    // hence three line breaks in a row.
    EXPECT_EQ(build_skill_file(bare),
              "---\nname: bare\ndescription: \"\"\nsource: tavrin\nscope: personal\n"
              "content_hash: e3b0c44298fc\n---\n\n\n");
}

// A digest of decimal digits alone is still written bare, and reads back as the same text; one
// that YAML would read as an octal number is quoted so that its text survives.
TEST(SkillFile, SynthesizedContentHashIsTheBareDigestAndReadsBackAsText) {
    // Both contents were picked because their digests hold no letters. The second starts with 0
    // and has no digit above 7, which is what makes it look octal.
    const struct {
        std::string content;
        std::string hash;
        std::string line;
    } cases[] = {
        {"skill 1141", "332288244654", "content_hash: 332288244654\n"},
        {"skill 2514", "057747746346", "content_hash: '057747746346'\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(detail::skill_content_hash(c.content), c.hash);
        const std::string file = build_skill_file(record("skill:n", c.content));
        EXPECT_NE(file.find(c.line), std::string::npos) << file;
        const Value read = yaml::load(text::split_front_matter(file)->front_matter);
        const Value& hash = read["content_hash"];
        // The bare digest loads as an integer and the quoted one as a string, so both are brought
        // back to text. Had 057747746346 been written bare and read as octal, its decimal form
        // would differ.
        EXPECT_EQ(hash.is_int() ? std::to_string(hash.as_int()) : hash.as_string(), c.hash);
    }
}

TEST(SkillFile, CacheFormatReEmitsTheContentsOwnFrontMatterInItsOrder) {
    const std::string content = "---\nname: Deploy\nscope: old\nowner: ops\n---\n\nShip it.\n";
    const Value deploy = record("skill:deploy", content, {}, Map{{"source", "system"}});
    // `scope` is replaced in place, so it stays second, and `content_hash` goes last. Keys such as
    // `owner` are kept, and no `source` is added to front matter the content brought itself.
    EXPECT_EQ(build_skill_file(deploy),
              "---\nname: Deploy\nscope: system\nowner: ops\ncontent_hash: " +
                  detail::skill_content_hash(content) + "\n---\n\nShip it.\n");

    // Broken front matter becomes part of the body; only the tool's keys are emitted.
    const std::string broken = "---\nname: [x\n---\nBody";
    // Unlike content that has no front matter at all, this gets no synthesized name or
    // description.
    EXPECT_EQ(
        build_skill_file(record("skill:b", broken)),
        "---\ncontent_hash: " + detail::skill_content_hash(broken) + "\n---\n\n" + broken + "\n");
}

TEST(SkillFile, NativeFormatsDescribeTheSkillForTheAgent) {
    // The content's own description wins over the one in the metadata, but the name comes from the
    // metadata because the content gives none. None of these formats carries a content hash.
    const Value debug = record("skill:debug", "---\ndescription: Fix bugs\n---\nSteps.",
                               Map{{"name", "Debug"}, {"description", "ignored"}});
    EXPECT_EQ(build_skill_file(debug, "cursor_mdc"),
              "---\ndescription: \"tavrin skill \u2014 Debug. Fix bugs\"\nalwaysApply: false\n"
              "---\n\nSteps.\n");
    EXPECT_EQ(build_skill_file(debug, "windsurf"),
              "---\ntrigger: model_decision\ndescription: \"tavrin skill \u2014 Debug. Fix bugs\"\n"
              "---\n\nSteps.\n");
    EXPECT_EQ(build_skill_file(debug, "plain"),
              "---\nname: Debug\ndescription: \"Fix bugs\"\n---\n\nSteps.\n");
}

TEST(SkillFile, UnsafeSlugRaisesWhereverTheSlugMustBeDerived) {
    // The harmless metadata name does not help: the slug is still derived from the context type
    // and rejected.
    const Value named = record("skill:Bad", "Body", Map{{"name", "Fine"}});
    EXPECT_THROW(build_skill_file(named), UnsafeSlugError);
    EXPECT_THROW(build_skill_file(named, "cursor_mdc"), UnsafeSlugError);
    EXPECT_THROW(build_skill_file(named, "plain"), UnsafeSlugError);
    const Value own_front_matter = record("skill:Bad", "---\nname: Fine\n---\nBody");
    // The cache format re-emits the content's own front matter without needing the slug, so the
    // same bad context type does not raise here.
    EXPECT_NO_THROW(build_skill_file(own_front_matter));
    EXPECT_THROW(build_skill_file(Map{{"contextType", "skill:a"}, {"content", 3}}),
                 MalformedSkillRecord);
}

TEST(SkillFile, HashIsTakenFromTheContentAsReceivedAndBuildingIsRepeatable) {
    const std::string content = "---\nname: x\n---\nBody";
    const Value with = record("skill:x", content);
    // The hash covers the front matter as well as the body, so an edit to either changes it.
    EXPECT_NE(build_skill_file(with).find("content_hash: " + detail::skill_content_hash(content)),
              std::string::npos);
    EXPECT_EQ(build_skill_file(with), build_skill_file(with));
}

// Outside values (names, descriptions, provenance) may hold quotes, line breaks, YAML syntax
// or characters YAML does not allow raw; a real YAML reader must still see exactly the keys the
// format defines, with the values as given.
TEST(SkillFile, OutsideValuesCannotAddFrontMatterKeys) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Each value is risky in its own way: the first closes a quote and starts a new key, "yes" and
    // the digits would load as a boolean and a number if left bare, and U+2028 is a line break to
    // YAML 1.1.
    const std::vector<std::string> hostile{
        "x\"\nevil: 1", "a: b",           "line\r\nbreak: 2", "'single' \"double\"",
        "- item",       "tab\there",      "bell\a",           "yes",
        "123456789012", "next\u2028line", "#comment",         "\\1 & *ref"};
    // Two files are stored per value, cache format first, so value i is found at 2i and 2i + 1
    // when the output is read back.
    List built;
    for (const auto& value : hostile) {
        const Value skill = record("skill:x", "Body", Map{{"name", value}, {"description", value}},
                                   Map{{"source", value}});
        built.push_back(build_skill_file(skill));
        built.push_back(build_skill_file(skill, "cursor_mdc"));
    }
    // The script prints one JSON line per file. JSON escapes line breaks inside values, so lines
    // and files stay in step.
    const std::string script = R"(
import json, sys, yaml
for text in json.load(sys.stdin):
    front = text.split("\n---\n", 1)[0][len("---\n"):]
    print(json.dumps(yaml.safe_load(front), sort_keys=True, default=str))
)";
    const auto lines = test::output_lines(test::run_python(script, json::dump(built)));
    // This must stop the test on a mismatch, since the loop below indexes `lines` without
    // checking.
    ASSERT_EQ(lines.size(), built.size());
    for (std::size_t index = 0; index < hostile.size(); ++index) {
        const Value& value = hostile[index];
        const Value cache = json::parse(lines[2 * index]);
        const Value cursor = json::parse(lines[2 * index + 1]);
        // The whole map is compared, so a smuggled key such as `evil` fails the test, as does a
        // value that changed type. Keys are listed alphabetically, as the script sorts them.
        EXPECT_EQ(cache, Value(Map{{"content_hash", detail::skill_content_hash("Body")},
                                   {"description", value},
                                   {"name", value},
                                   {"scope", value},
                                   {"source", "tavrin"}}))
            << lines[2 * index];
        EXPECT_EQ(cursor, Value(Map{{"alwaysApply", false},
                                    {"description", "tavrin skill \u2014 " + hostile[index] + ". " +
                                                        hostile[index]}}))
            << lines[2 * index + 1];
    }
}

}  // namespace
}  // namespace tavrin::guidance
