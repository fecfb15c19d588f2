/*
 * Exercises the store of a user's own rules, memories, skills and docs by calling its public
 * functions and then checking the records returned and the bytes, modes and names left on disk.
 * Tests that touch files share a fixture with a temporary home, and they build the expected paths
 * from that home, so the functions under test have to resolve the same one. State is set up either
 * through the save functions or by writing files directly, which is how malformed or foreign files
 * get into the tree. Refusals are compared as message text, obtained by a helper that turns the
 * exception into a string. The last tests hold a store's lock, or spoil its lock file, and check
 * that the refused change left the files as they were.
 */
#include "tavrin/config/personal_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::personal_tree {
namespace {

using test::read_file;
using test::write_file;

// The time stamp a file holds after `key: `, checked for the personal-tree form: UTC with
// microseconds (left out at a whole second) and "+00:00".
std::string stamp_in(const std::string& text, const std::string& key) {
    // The fraction is optional as a whole: 12:34:56+00:00 and 12:34:56.000123+00:00 match, while
    // 12:34:56.5+00:00 does not, because six digits are required.
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(?:\\.\\d{6})?\\+00:00";
    // The single quotes belong to the check. An unquoted stamp would be read back by YAML as a
    // time value instead of a string, so a writer that dropped the quotes fails here.
    auto found = regex::Regex::compile(key + ": '(" + stamp + ")'")->search(text);
    // Both the outer result and the match inside it must hold before group 1 is read. On a miss
    // the failure is recorded with the whole text and an empty string is returned, so the calling
    // test carries on to its own comparison instead of dereferencing nothing.
    EXPECT_TRUE(found && *found) << text;
    return found && *found ? std::string(*(*found)->group(1)) : "";
}

// GoogleTest builds a new fixture object for each TEST_F, so every such test starts with its own
// home. The exact file lists, record counts and "does not exist" checks depend on nothing being
// carried over from an earlier test.
class PersonalTree : public ::testing::Test {
  protected:
    // This path and the legacy one are put together by hand from the home and not taken from the
    // functions under test. Using user_dir() here would make the layout checks compare a value
    // with itself.
    fs::path root() const { return home_.path() / ".tavrin" / "user"; }
    fs::path legacy() const { return home_.path() / ".tavrin" / "context"; }

  private:
    test::TempHome home_;
};

// Catches PersonalContextError and nothing else. Another exception, such as a filesystem_error,
// passes through and fails the test, which is why the tests that expect one use EXPECT_THROW
// instead. The fixed text for a normal return lets one table hold successes and refusals in the
// same string column.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const PersonalContextError& error) {
        return error.what();
    }
    return "(no error)";
}

// The mask drops the file type and the set-id bits, so the result compares directly with a value
// such as 0600. If stat fails, the zeroed struct gives mode 0 after the failure is recorded.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Directory iteration has no defined order, so the names are sorted to make a comparison with a
// fixed list possible. Hidden and temporary files are included, which lets a test prove that a
// save left nothing else behind.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the order of the records, so comparing the result with a list checks the sort order of a
// listing as well as its members.
std::vector<std::string> context_types(const List& records) {
    std::vector<std::string> types;
    for (const Value& record : records) types.push_back(record["contextType"].as_string());
    return types;
}

// ---- Layout and primitives ----

TEST_F(PersonalTree, AccessorsNameTheLayoutWithoutCreatingTheRoot) {
    EXPECT_EQ(user_dir(), root());
    EXPECT_EQ(rules_file(), root() / "rules.yaml");
    EXPECT_EQ(memory_dir(), root() / "memory");
    EXPECT_EQ(skills_dir(), root() / "skills");
    EXPECT_EQ(docs_dir(), root() / "docs");
    EXPECT_EQ(meta_file(), root() / ".meta.yaml");
    // Looks at the parent of the root, which is stricter than looking at the root: asking for a
    // path must not even create the folder that holds the tree.
    EXPECT_FALSE(fs::exists(root().parent_path()));
}

// A plain listing is enough to trigger the move, so readers migrate as well as writers. Two names
// change on the way: context/memories/note.md ends up as user/memory/note.md, so renaming the top
// folder alone would not pass.
TEST_F(PersonalTree, FirstTouchMovesTheLegacyTreeIntoPlace) {
    write_file(legacy() / "memories" / "note.md", "---\nname: Note\n---\n\nKept\n");
    const List memories = load_personal_memories();
    ASSERT_EQ(memories.size(), 1u);
    EXPECT_EQ(memories[0]["content"], Value("Kept"));
    EXPECT_TRUE(fs::exists(root() / "memory" / "note.md"));
    EXPECT_FALSE(fs::exists(legacy()));
}

TEST(PersonalKeys, ValidatorsAcceptConformingValuesAndQuoteOffendingOnes) {
    // Forty characters is the longest accepted length. The table of rejected keys holds the same
    // letter 41 times, so the two together pin the limit from both sides.
    const std::string forty(40, 'k');
    EXPECT_EQ(validate_memory_key("a_b-1"), "a_b-1");
    EXPECT_EQ(validate_memory_key(forty), forty);
    EXPECT_EQ(validate_skill_slug("a-b-1"), "a-b-1");
    EXPECT_EQ(validate_doc_slug(forty), forty);

    const std::string suffix = ": use lowercase letters, digits, hyphen or underscore (1-40 chars)";
    // The quoted column follows Python's repr style: single quotes, double quotes once the text
    // itself has a single quote, and escapes for newline and backslash. The row with a final
    // newline matters because in many regex dialects "$" also matches just before one. The rows
    // with a slash or ".." matter because a key becomes a file name and must not lead out of its
    // folder.
    const struct {
        std::string key;
        std::string quoted;
    } rejected[] = {
        {"", "''"},
        {std::string(41, 'k'), "'" + std::string(41, 'k') + "'"},
        {"My Key", "'My Key'"},
        {"a.b", "'a.b'"},
        {"a/b", "'a/b'"},
        {"..", "'..'"},
        {"key\n", "'key\\n'"},
        {"it's", "\"it's\""},
        {"back\\slash", "'back\\\\slash'"},
    };
    for (const auto& c : rejected)
        EXPECT_EQ(message_of([&] { validate_memory_key(c.key); }),
                  "invalid memory key " + c.quoted + suffix);

    // The underscore is what separates the two alphabets: a_b passes as a memory key but is
    // refused as a skill or doc slug.
    EXPECT_EQ(message_of([] { validate_skill_slug("a_b"); }),
              "invalid skill slug 'a_b': use lowercase letters, digits or hyphen (1-40 chars)");
    EXPECT_EQ(message_of([] { validate_doc_slug("a_b"); }),
              "invalid doc slug 'a_b': use lowercase letters, digits or hyphen (1-40 chars)");
}

TEST(PersonalKeys, SlugsDerivedFromNames) {
    // Built so that the 40-character cut falls right after a hyphen. The full slug is 39 letters
    // plus "-tail", or 44 characters; cutting a skill slug at 40 leaves a final hyphen, which is
    // trimmed, so 39 letters remain. The rule slug keeps all 44.
    const std::string letters39(39, 'x');
    // Spaces and underscores become hyphens one for one and runs are not merged, so "a - b" gives
    // three hyphens. The accented letter vanishes without leaving a hyphen, or "Café Notes" would
    // give two in a row. A name with nothing usable falls back to the word for its kind. The last
    // row shows that a rule slug has no 40-character limit while a skill slug does.
    const struct {
        std::string name;
        std::string skill;
        std::string rule;
    } cases[] = {
        {"  My Skill!  ", "my-skill", "my-skill"},
        {"!!!", "skill", "rule"},
        {"", "skill", "rule"},
        {"Café Notes", "caf-notes", "caf-notes"},
        {"a_b", "a-b", "a-b"},
        {"a - b", "a---b", "a---b"},
        {"Local-First Architecture", "local-first-architecture", "local-first-architecture"},
        {letters39 + " tail", letters39, letters39 + "-tail"},
        {std::string(60, 'r'), std::string(40, 'r'), std::string(60, 'r')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slugify_skill_name(c.name), c.skill) << c.name;
        EXPECT_EQ(slugify_rule_name(c.name), c.rule) << c.name;
    }
}

TEST(PersonalRuleTypes, SectionsInListingOrderWithTheirInverse) {
    // Checked with ASSERT because the loop uses one index for both tables, and a shorter second
    // table would be read past its end.
    ASSERT_EQ(RULE_TYPE_TO_SECTION.size(), SECTION_TO_RULE_TYPE.size());
    // These lists must grow together with the tables, since the loop runs to the table's size and
    // indexes both lists with it. The order is part of the contract too: the error for an unknown
    // rule type names the types in this same order.
    const char* const types[] = {"principle", "process", "adr", "check", "constraint"};
    const char* const sections[] = {"principles", "process", "adrs", "checks", "constraints"};
    for (std::size_t i = 0; i < RULE_TYPE_TO_SECTION.size(); ++i) {
        EXPECT_EQ(RULE_TYPE_TO_SECTION[i].first, types[i]);
        EXPECT_EQ(RULE_TYPE_TO_SECTION[i].second, sections[i]);
        EXPECT_EQ(SECTION_TO_RULE_TYPE[i].first, sections[i]);
        EXPECT_EQ(SECTION_TO_RULE_TYPE[i].second, types[i]);
    }
}

TEST_F(PersonalTree, AtomicWriteCreatesDirectoriesAndMakesTheFileOwnerOnly) {
    // Two levels below the root are missing, and the root is missing as well, so the write has to
    // create the whole chain of folders.
    const fs::path target = root() / "deep" / "er" / "file.md";
    atomic_write(target, "first");
    EXPECT_EQ(read_file(target), "first");
    ::chmod(target.c_str(), 0644);
    // The old file was opened up to 0644 just before. The new content must come back as 0600, so
    // the mode of the file being replaced is not carried over.
    atomic_write(target, "second\n");
    EXPECT_EQ(read_file(target), "second\n");
    EXPECT_EQ(mode_of(target), 0600u);
    // A single name in the folder shows that the temporary file was renamed into place and not
    // copied and left there.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file.md"});
}

TEST_F(PersonalTree, AtomicWriteFailureKeepsTheOldFileAndRaises) {
    const fs::path target = root() / "rules.yaml";
    atomic_write(target, "old\n");
    // Something else occupies the temporary name, so the new file cannot be written.
    fs::create_directories(root() / ("rules.yaml." + std::to_string(::getpid()) + ".tmp"));
    // The standard filesystem error is expected, not PersonalContextError: at this level a failed
    // write is an I/O failure and not a refusal with a message for the user.
    EXPECT_THROW(atomic_write(target, "new\n"), fs::filesystem_error);
    EXPECT_EQ(read_file(target), "old\n");

    // Here the temporary file can be written and the failure comes later, at the rename. That is
    // the other half of the operation, with its own clean-up to check.
    const fs::path blocked = root() / "blocked";
    write_file(blocked / "inside", "x");  // a non-empty directory cannot be replaced by a file
    EXPECT_THROW(atomic_write(blocked, "text"), fs::filesystem_error);
    // There is no temporary file for "blocked" in the list, so a write that fails at the rename
    // removes what it had written. The remaining .tmp entry is the directory this test made
    // itself.
    EXPECT_EQ(names_in(root()),
              (std::vector<std::string>{"blocked", "rules.yaml",
                                        "rules.yaml." + std::to_string(::getpid()) + ".tmp"}));
}

// A save killed or cancelled between its temporary file and the rename leaves that file behind;
// the next save of any file in the folder sweeps it, whichever key it was for.
TEST_F(PersonalTree, ASaveSweepsWhatKilledSavesLeftInItsFolder) {
    // Yields the id of a process that has certainly ended. The child leaves with _exit so that it
    // does not run the test program's exit handlers or flush its copied buffers. The wait that
    // follows reaps it; until then the id would still belong to a zombie and could pass for a
    // living process, whose temporary file must be left alone.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string leftover = "other-key.md." + std::to_string(ended) + ".tmp";
    write_file(root() / "memory" / leftover, "half a memory");
    save_personal_memory({.name = "Fresh one", .content = "text", .source_tool = "cli"});
    EXPECT_EQ(names_in(root() / "memory"), std::vector<std::string>{"fresh-one.md"});
}

TEST(PersonalTime, StampsEndInANumericOffset) {
    const std::string stamp = now_iso();
    // The stamp is wrapped as a quoted YAML value because that is the form the helper searches
    // for. Getting the identical string back proves that the stamp has nothing before or after the
    // expected form.
    EXPECT_EQ(stamp_in("at: '" + stamp + "'", "at"), stamp);
}

TEST_F(PersonalTree, ReadMetaFallsBackToTheDefaultsForUnusableFiles) {
    const Map defaults{{"mode", "local"}, {"imported_at", nullptr}};
    // No file has been written yet, so this is the case of a missing file. The loop then covers an
    // empty file, a list in place of a mapping, broken YAML and bytes that are not UTF-8.
    EXPECT_EQ(read_meta(), defaults);
    for (const std::string content : {"", "- a\n- b\n", "mode: [unclosed\n", "mode: \xff\xfe\n"}) {
        write_file(root() / ".meta.yaml", content);
        EXPECT_EQ(read_meta(), defaults) << content;
    }
    write_file(root() / ".meta.yaml", "mode: connected\n");
    // A partial file is completed from the defaults: the missing imported_at comes back as null
    // and not as an absent key.
    EXPECT_EQ(read_meta(), (Map{{"mode", "connected"}, {"imported_at", nullptr}}));
    // Reading does not judge what it finds: an unknown mode and an extra key pass through. The
    // bare date arrives as a Date value because YAML gives it that type, so a caller cannot rely
    // on imported_at being a string.
    write_file(root() / ".meta.yaml", "mode: odd\nextra: 1\nimported_at: 2025-01-01\n");
    EXPECT_EQ(read_meta(), (Map{{"mode", "odd"}, {"extra", 1}, {"imported_at", Date{2025, 1, 1}}}));
}

TEST_F(PersonalTree, WriteMetaKeepsExactlyTheTwoKeysSorted) {
    write_file(root() / ".meta.yaml", "mode: local\nextra: kept?\n");
    // Nothing is merged from the file on disk, so the extra key written above disappears. The time
    // is stored in quotes, and that is what makes it come back as a string in the comparison
    // below.
    write_meta("connected", "2025-06-01T12:34:56+00:00");
    EXPECT_EQ(read_file(root() / ".meta.yaml"),
              "imported_at: '2025-06-01T12:34:56+00:00'\nmode: connected\n");
    EXPECT_EQ(read_meta(),
              (Map{{"imported_at", "2025-06-01T12:34:56+00:00"}, {"mode", "connected"}}));
    // Leaving out the time writes an explicit null. It does not keep the import time stored by the
    // call before.
    write_meta("local");
    EXPECT_EQ(read_file(root() / ".meta.yaml"), "imported_at: null\nmode: local\n");
    EXPECT_EQ(mode_of(root() / ".meta.yaml"), 0600u);
}

// ---- Front matter ----

TEST(PersonalFrontMatter, SplitsOnlyAMappingThatOpensTheText) {
    // There are four outcomes. Without a block at the very start, the whole trimmed text is the
    // body. A block holding a mapping gives metadata and body. A block that is empty, null, false
    // or invalid YAML is dropped and gives no metadata. A block holding a list or a number is
    // taken as ordinary text and stays in the body.
    const Map name_x{{"name", "x"}};
    // Dashes inside a value or on an indented line do not close the block; the first line of bare
    // dashes does, and later ones belong to the body. A newline, a space or a byte order mark
    // before the opening dashes means there is no front matter. The last row puts an ideographic
    // space and a no-break space around the body, so trimming has to know Unicode whitespace and
    // not just ASCII.
    const struct {
        std::string text;
        Map metadata;
        std::string body;
    } cases[] = {
        {"  plain text\n", {}, "plain text"},
        {"---\nname: x\n---\n\nBody\n", name_x, "Body"},
        {"--- no closing\nbody\n", {}, "--- no closing\nbody"},
        {"---\n---\n\nBody\n", {}, "Body"},
        {"---\nnull\n---\nBody", {}, "Body"},
        {"---\nfalse\n---\nBody", {}, "Body"},
        {"---\nname: [unclosed\n---\nBody", {}, "Body"},
        {"---\n- a\n- b\n---\nBody\n", {}, "---\n- a\n- b\n---\nBody"},
        {"---\n42\n---\nBody", {}, "---\n42\n---\nBody"},
        {"---\ndescription: a---b\n---\nBody", {{"description", "a---b"}}, "Body"},
        {"---\ndescription: |\n  one\n  ---\n  two\n---\nBody",
         {{"description", "one\n---\ntwo\n"}},
         "Body"},
        {"---\nname: x\n---\nText\n---\nMore\n", name_x, "Text\n---\nMore"},
        {"\n---\nname: x\n---\nB", {}, "---\nname: x\n---\nB"},
        {" ---\nname: x\n---\nB", {}, "---\nname: x\n---\nB"},
        {"\xef\xbb\xbf---\nname: x\n---\nB", {}, "\xef\xbb\xbf---\nname: x\n---\nB"},
        {"---\nname: x\n---\n\xe3\x80\x80 Body \xc2\xa0", name_x, "Body"},
    };
    for (const auto& c : cases) {
        const FrontMatter parts = split_personal_frontmatter(c.text);
        EXPECT_EQ(parts.metadata, c.metadata) << c.text;
        EXPECT_EQ(parts.body, c.body) << c.text;
    }
}

TEST(PersonalFrontMatter, EmitsTheFileLayoutAndReadsBack) {
    // The three newlines at the end are separate things: the end of the closing dash line, the
    // blank line before the body, and the end of an empty body.
    EXPECT_EQ(emit_personal_frontmatter({}, ""), "---\n{}\n---\n\n\n");
    const FrontMatter empty = split_personal_frontmatter("---\n{}\n---\n\n\n");
    EXPECT_TRUE(empty.metadata.empty());
    EXPECT_EQ(empty.body, "");

    // "2025-06-01" and "yes" are strings that YAML 1.1 would read as a date and a boolean, so they
    // must be quoted in the output to survive the round trip. The keys and the tags are out of
    // alphabetical order on purpose: both keep the order given, unlike the metadata file, which is
    // sorted.
    const Map metadata{{"name", "Zed"},
                       {"when", "2025-06-01"},
                       {"flag", "yes"},
                       {"tags", List{"b", "a"}},
                       {"nested", Map{{"k", "v"}}}};
    // The body is trimmed at both ends, and this includes the indentation of its first line. A
    // body that opens with an indented code line therefore does not come back exactly as it was
    // passed.
    const std::string text =
        emit_personal_frontmatter(metadata, "\n    indented first line\nnext\n\n");
    EXPECT_EQ(text,
              "---\nname: Zed\nwhen: '2025-06-01'\nflag: 'yes'\ntags:\n- b\n- a\nnested:\n  k: v\n"
              "---\n\nindented first line\nnext\n");
    const FrontMatter back = split_personal_frontmatter(text);
    EXPECT_EQ(back.metadata, metadata);
    EXPECT_EQ(back.body, "indented first line\nnext");
}

// ---- Memories ----

TEST_F(PersonalTree, SavedMemoryHasTheDocumentedLayout) {
    const std::string key =
        save_personal_memory({.name = "Token refresh",
                              .content = "Auth tokens refresh at the edge, not the server",
                              .source_tool = "cli",
                              .category = "project",
                              .description = "Where tokens refresh",
                              .tags = std::vector<std::string>{"auth", "edge"},
                              .source_agent = "claude-code"})
            .key;
    EXPECT_EQ(key, "token-refresh");
    const fs::path file = root() / "memory" / "token-refresh.md";
    const std::string text = read_file(file);
    // The time comes from the clock, so it is taken from the file after its form has been checked
    // and put into the expected text. Every other byte is then compared literally, which also
    // fixes the order of the keys.
    const std::string stamp = stamp_in(text, "updated_at");
    EXPECT_EQ(
        text,
        "---\nname: Token refresh\ncategory: project\nsource_agent: claude-code\n"
        "source_tool: cli\nupdated_at: '" +
            stamp +
            "'\ndescription: Where tokens refresh\n"
            "tags:\n- auth\n- edge\n---\n\nAuth tokens refresh at the edge, not the server\n");
    EXPECT_EQ(mode_of(file), 0600u);
}

// Optional fields are treated in two ways. An empty description and an empty tag list are left out
// of the file, while a missing agent is still written, as null. A reader can count on the five
// keys being there but not on source_agent having a value.
TEST_F(PersonalTree, SavedMemoryWithoutOptionalFieldsHasFiveKeys) {
    save_personal_memory({.name = "A_B name",
                          .content = "x",
                          .source_tool = "cli",
                          .description = "",
                          .tags = std::vector<std::string>{},
                          .key = "a_b",
                          .source_agent = std::nullopt});
    const FrontMatter parts = split_personal_frontmatter(read_file(root() / "memory" / "a_b.md"));
    std::vector<std::string> keys;
    for (const auto& [name, value] : parts.metadata) keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "category", "source_agent", "source_tool",
                                              "updated_at"}));
    // find gives a pointer to the stored value, so this tests that the value is null. That the key
    // exists at all is shown by the list of names above.
    EXPECT_TRUE(parts.metadata.find("source_agent")->is_null());
    EXPECT_TRUE(parts.metadata.find("updated_at")->is_string());
}

TEST_F(PersonalTree, MemoryKeyComesFromTheKeyElseTheName) {
    // An empty key means that none was given, so the name decides. It is not handed to the
    // validator, which would refuse an empty string.
    EXPECT_EQ(save_personal_memory({.name = "Token refresh",
                                    .content = "c",
                                    .source_tool = "cli",
                                    .key = "",
                                    .source_agent = "codex-cli"})
                  .key,
              "token-refresh");
    // A key that is given wins over the name, and its underscore is kept as it is.
    EXPECT_EQ(save_personal_memory({.name = "Anything",
                                    .content = "c",
                                    .source_tool = "cli",
                                    .key = "a_b",
                                    .source_agent = "codex-cli"})
                  .key,
              "a_b");
    EXPECT_EQ(names_in(root() / "memory"),
              (std::vector<std::string>{"a_b.md", "token-refresh.md"}));
}

TEST_F(PersonalTree, MemorySaveRefusalsWriteNothing) {
    EXPECT_EQ(message_of([] {
                  save_personal_memory({.name = "n",
                                        .content = "c",
                                        .source_tool = "cli",
                                        .key = "Bad Key",
                                        .source_agent = "a"});
              }),
              "invalid memory key 'Bad Key': use lowercase letters, digits, hyphen or underscore "
              "(1-40 chars)");
    // The category is tested before the key.
    EXPECT_EQ(message_of([] {
                  save_personal_memory({.name = "n",
                                        .content = "c",
                                        .source_tool = "cli",
                                        .category = "notes",
                                        .key = "Bad Key",
                                        .source_agent = "a"});
              }),
              "invalid category 'notes': one of user, feedback, project, reference");
    // Category names are matched with their exact case, so a capital letter is enough for a
    // refusal.
    EXPECT_EQ(message_of([] {
                  save_personal_memory({.name = "n",
                                        .content = "c",
                                        .source_tool = "cli",
                                        .category = "Project",
                                        .source_agent = "a"});
              }),
              "invalid category 'Project': one of user, feedback, project, reference");
    // Even the root is missing after three refusals, so the arguments are checked before any
    // folder is created.
    EXPECT_FALSE(fs::exists(root()));
}

// What a write reports saved is what the readers list: a text they would refuse (past their
// bound, or not UTF-8) is refused by every writer with the reason, and what stood before stays.
TEST_F(PersonalTree, AWriteLargerThanTheReadersReadIsRefusedAndSavesNothing) {
    // The limit applies to the whole file, front matter included. The 1024 bytes left free give
    // the front matter room, so this save is close to the limit and still readable.
    const std::string near_the_bound(FILE_MAX_BYTES - 1024, 'a');
    save_personal_memory({.name = "Big", .content = near_the_bound, .source_tool = "cli"});
    add_personal_rule({.rule_type = "principle", .name = "Kept", .description = "small"});
    const std::string rules_before = read_file(root() / "rules.yaml");

    const std::string past_the_bound(FILE_MAX_BYTES + 1, 'a');
    // The byte 0xE9 announces a three-byte UTF-8 sequence, but nothing follows it, so the text
    // cannot be decoded. In Latin-1 the same byte would be an accented e.
    const std::string not_utf8 = "caf\xe9";
    // The rules file is YAML, whose writer stores any text as UTF-8; the others keep it as given.
    const struct {
        const char* writer;
        std::function<void(const std::string&)> write;
        bool keeps_text_as_given;
    } writers[] = {
        {"memory",
         [](const std::string& content) {
             // Uses the name that is already stored, so the checks after the loop can tell whether
             // a refused save damaged the earlier memory. The other two writers use new names and
             // must leave no trace of them.
             save_personal_memory({.name = "Big", .content = content, .source_tool = "cli"});
         },
         true},
        {"rule",
         [](const std::string& content) {
             add_personal_rule({.rule_type = "principle", .name = "New", .description = content});
         },
         false},
        {"skill",
         [](const std::string& content) {
             save_personal_skill({.name = "Checklist", .content = content});
         },
         true},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.writer);
        const std::string too_long = message_of([&] { w.write(past_the_bound); });
        EXPECT_TRUE(text::contains(too_long, "more than the 8 MiB a personal file may hold"))
            << too_long;
        EXPECT_TRUE(text::contains(too_long, "nothing was saved")) << too_long;
        // The rule writer has no such refusal to check, and a rule added here would upset the
        // comparison of rules.yaml after the loop.
        if (!w.keeps_text_as_given) continue;
        const std::string garbled = message_of([&] { w.write(not_utf8); });
        EXPECT_TRUE(text::contains(garbled, "not UTF-8")) << garbled;
    }

    const List memories = load_personal_memories();
    ASSERT_EQ(memories.size(), 1u);
    EXPECT_EQ(memories[0]["content"], Value(near_the_bound));
    EXPECT_EQ(read_file(root() / "rules.yaml"), rules_before);
    // The skill's folder must be absent as well, not just its file, so the size and encoding
    // checks have to come before the folder is made.
    EXPECT_FALSE(fs::exists(root() / "skills" / "checklist"));
    EXPECT_EQ(personal_counts().memories, 1);
}

TEST_F(PersonalTree, SavingAgainReplacesTheWholeMemory) {
    save_personal_memory({.name = "Note",
                          .content = "one",
                          .source_tool = "cli",
                          .description = "first only",
                          .source_agent = "a"});
    save_personal_memory({.name = "Note",
                          .content = "two",
                          .source_tool = "cli",
                          .category = "user",
                          .source_agent = "b"});
    const List memories = load_personal_memories();
    ASSERT_EQ(memories.size(), 1u);
    EXPECT_EQ(memories[0]["content"], Value("two"));
    EXPECT_EQ(memories[0]["metadata"]["category"], Value("user"));
    // get returns a null pointer for an absent key, which is different from a key holding null.
    // The description of the first save must be gone altogether, since a save replaces the file
    // and merges nothing from the old one.
    EXPECT_EQ(memories[0]["metadata"].get("description"), nullptr);
}

TEST_F(PersonalTree, ArchiveAndRestoreFollowTheStateRules) {
    save_personal_memory(
        {.name = "Keep", .content = "body", .source_tool = "cli", .source_agent = "a"});
    const fs::path active = root() / "memory" / "keep.md";
    const fs::path archived = root() / "memory" / ".archive" / "keep.md";
    const std::string bytes = read_file(active);

    set_personal_memory_archived("keep", true);
    EXPECT_FALSE(fs::exists(active));
    // The bytes are the same as before the move, so archiving leaves updated_at alone. Restoring
    // is held to the same rule further down.
    EXPECT_EQ(read_file(archived), bytes);
    EXPECT_EQ(message_of([] { set_personal_memory_archived("keep", true); }),
              "active memory 'keep' does not exist");
    const std::string archived_message = "memory 'keep' is archived — restore it before saving";
    // Saving under an archived key is refused because it would put a second copy of the same key
    // beside the archived one. The two checks after it make sure that neither place changed.
    EXPECT_EQ(
        message_of([] {
            save_personal_memory(
                {.name = "Keep", .content = "new", .source_tool = "cli", .source_agent = "a"});
        }),
        archived_message);
    EXPECT_EQ(read_file(archived), bytes);
    EXPECT_FALSE(fs::exists(active));

    set_personal_memory_archived("keep", false);
    EXPECT_EQ(read_file(active), bytes);
    // Called without the message helper on purpose: once the key is active again the save has to
    // succeed, and an exception would fail the test.
    save_personal_memory(
        {.name = "Keep", .content = "new", .source_tool = "cli", .source_agent = "a"});

    EXPECT_EQ(message_of([] { set_personal_memory_archived("never", false); }),
              "archived memory 'never' does not exist");
    // A malformed key gets the validator's message and not "does not exist", so the key is checked
    // before it is used to look for a file.
    EXPECT_EQ(message_of([] { set_personal_memory_archived("Bad", true); }),
              "invalid memory key 'Bad': use lowercase letters, digits, hyphen or underscore "
              "(1-40 chars)");
}

// An archive and a forced save that crossed could leave one key in both places; the next write
// of the key repairs it, and the active copy (the later write) is the one that stays.
TEST_F(PersonalTree, AKeyInBothPlacesIsRepairedByTheNextWriteInFavourOfTheActiveCopy) {
    const fs::path active = root() / "memory" / "keep.md";
    const fs::path archived = root() / "memory" / ".archive" / "keep.md";
    const auto save = [](bool only_if_new) {
        save_personal_memory({.name = "Keep",
                              .content = "saved",
                              .source_tool = "cli",
                              .source_agent = "a",
                              .only_if_new = only_if_new});
    };
    struct Case {
        const char* write;
        std::function<void()> run;
        // The two expected bodies describe the disk after the write, with nullopt for a copy that
        // must be gone. The text tells which copy survived: "new" was the active one, "old" the
        // archived one, and "saved" comes from the write itself.
        std::optional<std::string> active_after;  // none: no active copy
        std::optional<std::string> archived_after;
        std::string refusal;
    };
    // Archiving moves the active copy over the archived one, so "new" ends up in the archive.
    // Restoring keeps the active copy and drops the archived one, although it normally moves the
    // other way. A plain save replaces the active copy and removes the archived one. A save meant
    // for new keys is refused, and a refused write repairs nothing, so both copies stay.
    const std::vector<Case> cases{
        {"archive", [] { set_personal_memory_archived("keep", true); }, std::nullopt, "new",
         "(no error)"},
        {"restore", [] { set_personal_memory_archived("keep", false); }, "new", std::nullopt,
         "(no error)"},
        {"save", [&] { save(false); }, "saved", std::nullopt, "(no error)"},
        {"save of a new key only", [&] { save(true); }, "new", "old",
         "a memory 'keep' already exists — use --force to overwrite"},
    };
    for (const Case& c : cases) {
        write_file(active, "new");
        write_file(archived, "old");
        // Before the repair the key shows up in both listings, once as active and once as
        // archived. Reading does not settle the conflict.
        EXPECT_EQ(load_personal_memories().size(), 1u) << c.write;
        EXPECT_EQ(load_personal_memories(true).size(), 1u) << c.write;
        EXPECT_EQ(message_of(c.run), c.refusal) << c.write;
        // Goes through the front matter splitter so that one comparison fits both kinds of file:
        // the bare text this test writes and the complete layout that a save produces.
        const auto body = [](const fs::path& path) -> std::optional<std::string> {
            if (!fs::exists(path)) return std::nullopt;
            return split_personal_frontmatter(read_file(path)).body;
        };
        EXPECT_EQ(body(active), c.active_after) << c.write;
        EXPECT_EQ(body(archived), c.archived_after) << c.write;
        // Clears both places before the next case. fs::remove returns false for a file that is not
        // there and does not throw, so it does not matter which copy the write left.
        fs::remove(active);
        fs::remove(archived);
    }
}

// Each excluded entry fails for its own reason: a dot inside the key, a capital letter, the wrong
// extension, undecodable bytes, or being a folder despite its name. None of them may raise an
// error or hide its neighbours.
TEST_F(PersonalTree, ListingTakesConformingReadableMarkdownFilesInNameOrder) {
    const fs::path dir = root() / "memory";
    write_file(dir / "b.md", "---\nname: B\n---\n\nbee\n");
    // Windows line ends become plain newlines, and whitespace at both ends is trimmed, including
    // the stray carriage return. The two-line content expected below depends on both.
    write_file(dir / "a.md", "  no front matter\r\nsecond line\r  ");
    write_file(dir / "a.b.md", "x");
    write_file(dir / "Note.md", "x");
    write_file(dir / "notes.txt", "x");
    write_file(dir / "bad-utf8.md", "\xff\xfe not text");
    fs::create_directories(dir / "c.md");
    write_file(dir / ".archive" / "old.md", "archived body");

    const List active = load_personal_memories();
    ASSERT_EQ(context_types(active), (std::vector<std::string>{"memory:a", "memory:b"}));
    EXPECT_EQ(active[0], Value(Map{{"contextType", "memory:a"},
                                   {"content", "no front matter\nsecond line"},
                                   {"metadata", Map{}},
                                   {"scope", "personal"},
                                   {"status", "active"}}));
    EXPECT_EQ(active[1]["metadata"], Value(Map{{"name", "B"}}));

    // The flag switches to the archive folder and does not add it to the active ones: a and b are
    // missing from this list.
    const List archived = load_personal_memories(true);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0]["contextType"], Value("memory:old"));
    EXPECT_EQ(archived[0]["status"], Value("archived"));
}

TEST_F(PersonalTree, ListingSortsByFileNameAndToleratesAMissingDirectory) {
    EXPECT_TRUE(load_personal_memories().empty());
    EXPECT_TRUE(load_personal_memories(true).empty());
    // The order is that of full file names, where '-' sorts before '.' and '.' before '_'. So
    // a-b.md comes before a.md, and a_b.md comes last. Sorting by the bare key would put "a"
    // first.
    for (const char* name : {"a_b.md", "a.md", "a-b.md"}) write_file(root() / "memory" / name, "x");
    EXPECT_EQ(context_types(load_personal_memories()),
              (std::vector<std::string>{"memory:a-b", "memory:a", "memory:a_b"}));
}

// ---- Rules ----

TEST_F(PersonalTree, FirstRuleCreatesTheFile) {
    EXPECT_TRUE(load_personal_rules().empty());
    EXPECT_TRUE(personal_rules_as_list().empty());
    EXPECT_EQ(
        add_personal_rule(
            {.rule_type = "principle", .name = "Local First", .description = "Prefer local state"})
            .key,
        "local-first");
    const std::string text = read_file(root() / "rules.yaml");
    // Status is filled in as active, and fields that were not given, such as the rationale, are
    // left out instead of being written as null.
    EXPECT_EQ(text,
              "principles:\n  local-first:\n    title: Local First\n"
              "    description: Prefer local state\n    status: active\n"
              "    updated_at: '" +
                  stamp_in(text, "updated_at") + "'\n");
    EXPECT_EQ(mode_of(root() / "rules.yaml"), 0600u);
}

TEST_F(PersonalTree, RuleWithEveryFieldAndItsFlatForm) {
    add_personal_rule({.rule_type = "constraint",
                       .name = "No print",
                       .description = "Use the logger",
                       .rationale = "Noise",
                       .status = "draft",
                       .command_pattern = "git push*",
                       .enforcement = "ask",
                       .applies_at = std::vector<std::string>{"pre_commit", "pre_push"}});
    add_personal_rule({.rule_type = "check",
                       .name = "Café",
                       .description = "d",
                       .rationale = "",
                       .applies_at = std::vector<std::string>{}});
    const std::string text = read_file(root() / "rules.yaml");
    EXPECT_NE(text.find("    applies_at:\n    - pre_commit\n    - pre_push\n"), std::string::npos);
    // The YAML writer escapes characters outside ASCII, so the file holds a backslash, an x and
    // two hex digits. Within double quotes YAML reads this as the character U+00E9, which is why
    // the name comes back accented below.
    EXPECT_NE(text.find("title: \"Caf\\xE9\""), std::string::npos) << text;

    const List rules = personal_rules_as_list();
    ASSERT_EQ(rules.size(), 2u);
    // The flat form turns the section name into its singular type and snake_case fields into
    // camelCase. The constraint comes first because it was added first: the list follows the file
    // and not the order of the type table.
    EXPECT_EQ(rules[0], Value(Map{{"slug", "no-print"},
                                  {"ruleType", "constraint"},
                                  {"name", "No print"},
                                  {"description", "Use the logger"},
                                  {"status", "draft"},
                                  {"rationale", "Noise"},
                                  {"source", "personal"},
                                  {"commandPattern", "git push*"},
                                  {"enforcement", "ask"},
                                  {"appliesAt", List{"pre_commit", "pre_push"}}}));
    EXPECT_EQ(rules[1]["slug"], Value("caf"));
    EXPECT_EQ(rules[1]["name"], Value("Café"));
    // The empty rationale comes back as null. An empty list of places stays an empty list, so code
    // that loops over appliesAt needs no null check.
    EXPECT_TRUE(rules[1]["rationale"].is_null());
    EXPECT_EQ(rules[1]["appliesAt"], Value(List{}));
    EXPECT_EQ(rules[1]["commandPattern"], Value());
}

TEST_F(PersonalTree, RuleSlugCollisionsAndForce) {
    add_personal_rule({.rule_type = "principle",
                       .name = "Local First",
                       .description = "one",
                       .rationale = "why"});
    add_personal_rule({.rule_type = "principle", .name = "Later", .description = "after"});
    // The same slug is accepted in another section, so a slug is unique within its section and not
    // across the file. Anything that refers to a rule needs the type as well.
    add_personal_rule(
        {.rule_type = "check", .name = "Local First", .description = "other section"});
    // The names differ only in case but share the slug local-first. The collision is decided on
    // the slug, and the message shows the slug, not the name that was typed.
    EXPECT_EQ(message_of([] {
                  add_personal_rule(
                      {.rule_type = "principle", .name = "local first", .description = "two"});
              }),
              "a principle rule 'local-first' already exists — use --force to overwrite");

    add_personal_rule(
        {.rule_type = "principle", .name = "local first", .description = "two", .force = true});
    const List rules = personal_rules_as_list();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["slug"], Value("local-first"));  // replaced in place
    EXPECT_EQ(rules[0]["name"], Value("local first"));
    EXPECT_EQ(rules[0]["description"], Value("two"));
    EXPECT_TRUE(rules[0]["rationale"].is_null());  // not given again, so gone
    EXPECT_EQ(rules[1]["slug"], Value("later"));
    EXPECT_EQ(rules[2]["ruleType"], Value("check"));
    EXPECT_EQ(rules[2]["slug"], Value("local-first"));
}

TEST_F(PersonalTree, UnknownRuleTypeIsRefusedBeforeTheFileIsRead) {
    // The file is broken on purpose. If it were read first, the message would complain about its
    // YAML, so seeing the type message proves the order of the checks.
    write_file(root() / "rules.yaml", "principles: [unclosed\n");
    for (const std::string type : {"Principle", "guardrail", "rule"})
        EXPECT_EQ(
            message_of(
                [&] { add_personal_rule({.rule_type = type, .name = "n", .description = "d"}); }),
            "unknown rule type '" + type + "': one of principle, process, adr, check, constraint");
}

// Reading is lenient and adding is strict. An addition writes the whole file again, so treating an
// unreadable file as empty at that point would throw away everything the user had in it.
TEST_F(PersonalTree, RulesFileThatIsNotAMappingOfSectionsIsReadAsEmptyButNeverOverwritten) {
    const fs::path file = root() / "rules.yaml";
    // Only the start of each message is fixed, because the one for invalid YAML goes on with the
    // parser's own explanation. The third case is a valid mapping whose checks section is a list,
    // the very section the new rule would go into.
    const struct {
        std::string content;
        std::string message_start;
    } cases[] = {
        {"principles: [unclosed\n",
         "personal rules.yaml is not valid YAML — fix it before adding rules: "},
        {"- a list\n- of things\n",
         "personal rules.yaml does not hold a mapping of rule sections — fix it before adding "
         "rules"},
        {"checks:\n- a list section\n",
         "personal rules.yaml section 'checks' does not hold a mapping of rules — fix it before "
         "adding rules"},
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        EXPECT_TRUE(personal_rules_as_list().empty()) << c.content;
        const std::string message = message_of(
            [] { add_personal_rule({.rule_type = "check", .name = "n", .description = "d"}); });
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        EXPECT_EQ(read_file(file), c.content);
    }
}

TEST_F(PersonalTree, RulesFileThatIsNotUtf8StopsAnAdditionWithTheReadError) {
    const fs::path file = root() / "rules.yaml";
    write_file(file, "checks:\n  x:\n    title: \xff\n");
    EXPECT_TRUE(load_personal_rules().empty());
    // This comes up as a read error and not as a PersonalContextError, so message_of would let it
    // through. Listing the same file one line earlier just gives an empty result.
    EXPECT_THROW(add_personal_rule({.rule_type = "check", .name = "n", .description = "d"}),
                 fs::filesystem_error);
    EXPECT_EQ(read_file(file), "checks:\n  x:\n    title: \xff\n");
}

TEST_F(PersonalTree, AddingToAnEmptyOrCommentOnlyFileStartsAfresh) {
    for (const std::string content : {"", "# only a comment\n"}) {
        // Written anew on each round, so the single section expected below cannot be left over
        // from the round before. Both texts parse to null, which counts as an empty set of rules
        // and not as a damaged file.
        write_file(root() / "rules.yaml", content);
        EXPECT_TRUE(load_personal_rules().empty());
        add_personal_rule({.rule_type = "adr", .name = "Use YAML", .description = "d"});
        const Map rules = load_personal_rules();
        ASSERT_EQ(rules.size(), 1u) << content;
        EXPECT_EQ(rules.begin()->first, "adrs");
        EXPECT_TRUE(rules.begin()->second.as_map().contains("use-yaml"));
    }
    // A section header with nothing under it holds null and takes the rule.
    write_file(root() / "rules.yaml", "process:\nchecks: {}\n");
    add_personal_rule({.rule_type = "process", .name = "Review", .description = "d"});
    const Map rules = load_personal_rules();
    EXPECT_TRUE(rules.find("process")->as_map().contains("review"));
    // The section was there before the rule, and it keeps its place at the front of the file when
    // its null turns into a mapping.
    EXPECT_EQ(rules.begin()->first, "process");
}

TEST_F(PersonalTree, FlatRulesFollowTheFileAndFillDefaults) {
    // Covers a hand-edited file. Sections outside the table are listed with their own name as the
    // type, so zeta stays zeta while checks becomes check. Sections that hold a list or a plain
    // value are skipped without stopping the others.
    write_file(root() / "rules.yaml",
               "zeta:\n  z1:\n    title: Z\n"
               "checks:\n  no-title:\n    description: null\n  bare:\n"
               "invariants:\n  inv:\n    title: I\n    status: retired\n    commandPattern: x\n"
               "    applies_at: []\n"
               "constraints:\n- skipped list\n"
               "process: scalar\n");
    const List rules = personal_rules_as_list();
    std::vector<std::string> order;
    for (const Value& rule : rules)
        order.push_back(rule["ruleType"].as_string() + "/" + rule["slug"].as_string());
    EXPECT_EQ(order, (std::vector<std::string>{"zeta/z1", "check/no-title", "check/bare",
                                               "invariants/inv"}));
    // A missing title falls back to the slug. A description written as null stays null, whereas
    // the rule with nothing under it has no description at all and gets an empty string.
    EXPECT_EQ(rules[1]["name"], Value("no-title"));
    EXPECT_TRUE(rules[1]["description"].is_null());
    EXPECT_EQ(rules[1]["status"], Value("active"));
    EXPECT_EQ(rules[2], Value(Map{{"slug", "bare"},
                                  {"ruleType", "check"},
                                  {"name", "bare"},
                                  {"description", ""},
                                  {"status", "active"},
                                  {"rationale", nullptr},
                                  {"source", "personal"},
                                  {"commandPattern", nullptr},
                                  {"enforcement", nullptr},
                                  {"appliesAt", List{}}}));
    EXPECT_EQ(rules[3]["status"], Value("retired"));
    EXPECT_TRUE(rules[3]["commandPattern"].is_null());  // camelCase keys of a file are not read
}

// ---- Skills and docs ----

TEST_F(PersonalTree, SkillListingSkipsBadNamesAndFoldersWithoutASkillFile) {
    const fs::path dir = root() / "skills";
    write_file(dir / "b" / "SKILL.md",
               "---\nname: Bee\ndescription: B skill\ntype: workflow\n---\n\nBody\n");
    write_file(dir / "a-b" / "SKILL.md", "plain\r\nbody\n");
    write_file(dir / "a" / "SKILL.md", "---\nname: null\n---\n");
    // The names break the slug rule in different ways: a space, an underscore, a leading dot and a
    // capital. An underscore would be fine in a memory key, so the memory validator cannot be
    // reused here.
    for (const char* name : {"My Skill", "my_skill", ".hidden", "Upper"})
        write_file(dir / name / "SKILL.md", "x");
    write_file(dir / std::string(41, 's') / "SKILL.md", "x");
    write_file(dir / "loose-file", "x");
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "dir-skill" / "SKILL.md");
    write_file(root() / "elsewhere" / "SKILL.md", "linked\n");
    // A link to a folder is followed, and the skill takes the name of the link, not that of its
    // target. This lets a skill live outside the skills folder.
    fs::create_directory_symlink(root() / "elsewhere", dir / "linked");

    const List skills = load_personal_skills();
    EXPECT_EQ(context_types(skills),
              (std::vector<std::string>{"skill:a", "skill:a-b", "skill:b", "skill:linked"}));
    // An explicit null name is passed on as null. The default, the folder name, applies when the
    // key is absent, as the next record shows.
    EXPECT_TRUE(skills[0]["metadata"]["name"].is_null());
    EXPECT_EQ(
        skills[1],
        Value(Map{{"contextType", "skill:a-b"},
                  {"content", "plain\nbody\n"},
                  {"source", "personal"},
                  {"metadata", Map{{"name", "a-b"}, {"description", ""}, {"category", "skill"}}}}));
    // The type field of the file appears as category, with "skill" as the default. The content of
    // a skill is the entire file, front matter included, unlike memories and docs, which return
    // the body alone.
    EXPECT_EQ(skills[2]["metadata"],
              Value(Map{{"name", "Bee"}, {"description", "B skill"}, {"category", "workflow"}}));
    EXPECT_EQ(skills[2]["content"],
              Value("---\nname: Bee\ndescription: B skill\ntype: workflow\n---\n\nBody\n"));
}

TEST_F(PersonalTree, SavedSkillGetsFrontMatterAndRefusesToOverwriteWithoutForce) {
    EXPECT_TRUE(load_personal_skills().empty());
    EXPECT_EQ(save_personal_skill({.name = "Release Checklist", .content = "\n  Steps\n\n"}).key,
              "release-checklist");
    const fs::path file = root() / "skills" / "release-checklist" / "SKILL.md";
    // The body is trimmed and ends in one newline. An empty description is written out as '' here,
    // while a memory leaves the key out.
    EXPECT_EQ(
        read_file(file),
        "---\nname: Release Checklist\ndescription: ''\nsource: tavrin-personal\n---\n\nSteps\n");
    EXPECT_EQ(mode_of(file), 0600u);
    const List skills = load_personal_skills();
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(
        skills[0]["metadata"],
        Value(Map{{"name", "Release Checklist"}, {"description", ""}, {"category", "skill"}}));

    EXPECT_EQ(
        message_of([] { save_personal_skill({.name = "Release Checklist", .content = "again"}); }),
        "a skill 'release-checklist' already exists — use --force to overwrite");
    save_personal_skill(
        {.name = "Release Checklist", .content = "again", .description = "Second", .force = true});
    EXPECT_EQ(read_file(file),
              "---\nname: Release Checklist\ndescription: Second\nsource: "
              "tavrin-personal\n---\n\nagain\n");
}

TEST_F(PersonalTree, SkillSlugChoice) {
    // A slug that is given is checked, not cleaned up: "Bad Slug" is refused and not turned into
    // bad-slug. Cleaning applies to slugs derived from the name.
    EXPECT_EQ(
        message_of([] { save_personal_skill({.name = "n", .content = "c", .slug = "Bad Slug"}); }),
        "invalid skill slug 'Bad Slug': use lowercase letters, digits or hyphen (1-40 chars)");
    EXPECT_EQ(save_personal_skill({.name = "Derived Name", .content = "c", .slug = ""}).key,
              "derived-name");
    // A leading hyphen passes the check, since a hyphen is allowed in every position. Code that
    // hands a slug to a command line has to expect this.
    EXPECT_EQ(save_personal_skill({.name = "n", .content = "c", .slug = "-lead"}).key, "-lead");
    EXPECT_EQ(context_types(load_personal_skills()),
              (std::vector<std::string>{"skill:-lead", "skill:derived-name"}));
    // A folder without SKILL.md is no existing skill.
    fs::create_directories(root() / "skills" / "empty-folder");
    EXPECT_EQ(save_personal_skill({.name = "Empty Folder", .content = "c"}).key, "empty-folder");
}

// A file may open with "---" for a reason of its own (a horizontal rule, a text between two
// rules): unless a YAML mapping sits between two "---" lines, the given name is kept.
TEST_F(PersonalTree, ADashLineThatOpensNoFrontMatterKeepsTheGivenName) {
    for (const std::string content :
         {"---\nSteps below\n", "---\nJust a line\n---\nBody", "  \n---\n- a\n- b\n---\nBody"}) {
        // The same slug is used on every round, so force is needed to replace the previous file.
        // That also keeps the listing at a single record.
        save_personal_skill({.name = "Kept Name", .content = content, .slug = "s", .force = true});
        const List skills = load_personal_skills();
        ASSERT_EQ(skills.size(), 1u) << content;
        EXPECT_EQ(skills[0]["metadata"]["name"], Value("Kept Name")) << content;
        // The given text, trimmed and closed with a newline, must stand unchanged at the end of
        // the file. Its dash lines are kept as body, and the generated block comes before it.
        EXPECT_TRUE(str(skills[0]["content"]).ends_with(std::string(text::strip(content)) + "\n"))
            << content;
    }
}

TEST_F(PersonalTree, SkillContentWithItsOwnFrontMatterIsStoredAsPassed) {
    const std::string content = "\n\n---\nname: Own\ntype: guide\n---\nBody";
    // With front matter of its own, the content is written as it is and the name and description
    // arguments have no effect. The two blank lines at the top are kept and do not stop the block
    // from being recognised. A final newline is added here because it is missing; the second save
    // already ends in one and gets no other.
    save_personal_skill(
        {.name = "Ignored Name", .content = content, .slug = "own", .description = "ignored"});
    EXPECT_EQ(read_file(root() / "skills" / "own" / "SKILL.md"), content + "\n");
    save_personal_skill({.name = "x", .content = "---\nname: Two\n---\nB\n", .slug = "two"});
    EXPECT_EQ(read_file(root() / "skills" / "two" / "SKILL.md"), "---\nname: Two\n---\nB\n");
}

TEST_F(PersonalTree, DocsListConformingMarkdownFilesWithTheirBody) {
    EXPECT_TRUE(load_personal_docs().empty());
    const fs::path dir = root() / "docs";
    write_file(dir / "a.md", "\n  Plain doc  \n");
    write_file(dir / "a-b.md", "---\nname: Guide\ndescription: How\n---\n\nThe body\n");
    write_file(dir / "Readme.md", "x");
    write_file(dir / "release.notes.md", "x");
    write_file(dir / "notes.txt", "x");
    fs::create_directories(dir / "folder.md");
    // A doc returns its trimmed body, and its metadata is just name and description, with the
    // file's key and an empty string as defaults. The hyphenated file comes first because the
    // extension takes part in the sort.
    EXPECT_EQ(load_personal_docs(),
              (List{Map{{"contextType", "doc:a-b"},
                        {"content", "The body"},
                        {"source", "personal"},
                        {"metadata", Map{{"name", "Guide"}, {"description", "How"}}}},
                    Map{{"contextType", "doc:a"},
                        {"content", "Plain doc"},
                        {"source", "personal"},
                        {"metadata", Map{{"name", "a"}, {"description", ""}}}}}));
}

// ---- Counts ----

TEST_F(PersonalTree, CountsOfAMissingTreeAreZeroAndCreateNothing) {
    EXPECT_EQ(personal_counts(), PersonalCounts{});
    EXPECT_TRUE(is_empty());
    EXPECT_FALSE(fs::exists(root()));
}

// The count has to apply the same filters as the listing, so that the two numbers agree. Broken
// front matter does not disqualify a file, since its body can still be read; a bad name,
// undecodable bytes or a folder does. That leaves two of the five entries.
TEST_F(PersonalTree, TheMemoryCountIsWhatTheListingLists) {
    write_file(root() / "memory/good.md", "Body\n");
    write_file(root() / "memory/broken-front.md", "---\nkey: [unclosed\n---\n\nBody\n");
    write_file(root() / "memory/Bad Name.md", "Body\n");
    write_file(root() / "memory/latin1.md", "caf\xE9\n");
    fs::create_directories(root() / "memory/folder.md");
    EXPECT_EQ(load_personal_memories().size(), 2u);
    EXPECT_EQ(personal_counts().memories, 2);
}

TEST_F(PersonalTree, CountsAddEveryMappingSectionActiveMemoriesAndSkills) {
    write_file(root() / "rules.yaml",
               "principles:\n  a: {}\nchecks:\n- x\ncustom:\n  one: {}\n  two: {}\nnote: text\n");
    save_personal_memory(
        {.name = "Only", .content = "c", .source_tool = "cli", .source_agent = "a"});
    save_personal_skill({.name = "Skill", .content = "c"});
    // The three rules are one under principles and two under custom; the list and the plain text
    // count as nothing. A section does not have to be a known one to be counted.
    EXPECT_EQ(personal_counts(), (PersonalCounts{.rules = 3, .memories = 1, .skills = 1}));
    EXPECT_FALSE(is_empty());

    fs::remove(root() / "rules.yaml");
    fs::remove_all(root() / "skills");
    // Archiving takes the memory out of the count, so a tree that holds nothing but archived
    // memories is reported as empty although its files still exist.
    set_personal_memory_archived("only", true);
    EXPECT_EQ(personal_counts(), PersonalCounts{});
    EXPECT_TRUE(is_empty());
}

// ---- Locks ----

// Every regular file of the tree but the lock files, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() != ".lock")
            files[fs::relative(entry.path(), root)] = read_file(entry.path());
    return files;
}

// A change whose store another writer keeps locked past the wait saves nothing: it is refused
// before it reads, where it used to go on unlocked and could lose that writer's change.
TEST_F(PersonalTree, AChangeThatCannotGetItsLockInTimeIsRefusedAndSavesNothing) {
    using namespace std::chrono_literals;
    add_personal_rule({.rule_type = "check", .name = "Kept", .description = "d"});
    save_personal_memory({.name = "Kept", .content = "c", .source_tool = "cli"});
    save_personal_skill({.name = "Kept", .content = "c"});
    const auto before = files_below(root());
    struct Case {
        fs::path store;
        std::function<void(LockWait)> change;
    };
    // Each row pairs a change with the path whose lock guards it. Rules lock their file, while
    // memories and skills lock the whole folder, so saving a memory and archiving another exclude
    // each other. The archive row names an existing memory, because otherwise the refusal could
    // come from the key being unknown.
    const Case cases[] = {
        {rules_file(),
         [](LockWait wait) {
             add_personal_rule({.rule_type = "check", .name = "New", .description = "d"}, wait);
         }},
        {memory_dir(),
         [](LockWait wait) {
             save_personal_memory({.name = "New", .content = "c", .source_tool = "cli"}, wait);
         }},
        {memory_dir(), [](LockWait wait) { set_personal_memory_archived("kept", true, wait); }},
        {skills_dir(),
         [](LockWait wait) { save_personal_skill({.name = "New", .content = "c"}, wait); }},
    };
    for (const Case& c : cases) {
        // The lock is taken in this same process, so it has to shut out a second holder there too;
        // a lock owned by the process, such as a POSIX record lock, would not. It is released at
        // the end of each round, when the object goes out of scope.
        const sidecar_lock::SidecarLock other_writer(c.store, 0s);
        ASSERT_TRUE(other_writer.acquired());
        // The wait of 50 milliseconds is shown in seconds as 0.05. It bounds the length of the
        // test as well, since the lock is held for the whole call and cannot come free.
        EXPECT_EQ(message_of([&] { c.change(50ms); }),
                  "could not lock " + c.store.string() +
                      " within 0.05 seconds: another process is writing it — nothing was saved; "
                      "try again");
        EXPECT_EQ(files_below(root()), before) << c.store;
    }
    // Once the lock is free again the same change goes through.
    add_personal_rule({.rule_type = "check", .name = "New", .description = "d"}, 0s);
    // Two rules, the seeded one and the one just added: the refused attempt left no partial entry,
    // and the later one kept what was already there.
    EXPECT_EQ(load_personal_rules().find("checks")->as_map().size(), 2u);
}

TEST_F(PersonalTree, ALockFileThatCannotBeUsedRefusesTheChangeAtOnce) {
    write_file(root() / "rules.yaml", "checks: {}\n");
    write_file(root() / "elsewhere", "precious");
    // The link points to an ordinary file, so following it would give something that can be
    // locked. It has to be refused all the same, and the last check shows that the target was not
    // touched.
    fs::create_symlink(root() / "elsewhere", root() / "rules.yaml.lock");
    // This message does not suggest trying again, in contrast to the one for a busy lock: waiting
    // would not turn the link into a usable lock file.
    EXPECT_EQ(message_of([] {
                  add_personal_rule({.rule_type = "check", .name = "New", .description = "d"});
              }),
              "could not lock " + rules_file().string() + ": its lock file " +
                  rules_file().string() +
                  ".lock cannot be created or is not a regular file — nothing was saved");
    EXPECT_EQ(read_file(root() / "rules.yaml"), "checks: {}\n");
    EXPECT_EQ(read_file(root() / "elsewhere"), "precious");
}

}  // namespace
}  // namespace tavrin::personal_tree
