#include "tavrin/services/context_cache/derived_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/encoded_nulls.hpp"
#include "support/temp.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/value_binary.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::context_cache {
namespace {

using test::TempDir;
using test::TempHome;

// The document as Python would print it: NaN, which equals nothing, prints as itself.
std::string shown(const std::optional<Map>& mapping) {
    return mapping ? repr(Value(*mapping)) : "none";
}

std::string read_bytes(const fs::path& file) {
    return *bounded_file::read(file, bounded_file::CACHE_MAX_BYTES * 2);
}

// A cache document in YAML with the scalars whose typing a reader can get wrong: numbers of
// every form, dates, nulls, booleans, quoted look-alikes, big integers, and anchors, aliases
// and merge keys.
std::string generated_document(std::mt19937& random) {
    static const char* const SCALARS[] = {"1",
                                          "-7",
                                          "0x1F",
                                          "0o17",
                                          "1_000",
                                          "1.5",
                                          "-.inf",
                                          ".nan",
                                          "~",
                                          "null",
                                          "yes",
                                          "No",
                                          "on",
                                          "2024-01-02",
                                          "2024-01-02T03:04:05Z",
                                          "2024-01-02 03:04:05.5 +05:30",
                                          "123456789012345678901234567890",
                                          "'1'",
                                          "\"yes\"",
                                          "plain text",
                                          "\"\\u00e9t\\u00e9\"",
                                          "'it''s'",
                                          "\"\"",
                                          "src/a.go",
                                          "[]",
                                          "{}",
                                          "[a, 2, ~]",
                                          "{k: v, n: 3}"};
    auto scalar = [&] { return std::string(SCALARS[random() % std::size(SCALARS)]); };
    std::string text = "metadata: {version: " + scalar() + "}\nbase: &base\n  shared: " + scalar() +
                       "\n  kind: " + scalar() + "\n";
    const int elements = 1 + static_cast<int>(random() % 12);
    for (int e = 0; e < elements; ++e) {
        text += "element-" + std::to_string(e) + ":\n";
        switch (random() % 3) {
            case 0:  // evidence records, as the map lists them
                for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i)
                    text += "  - file: dir" + std::to_string(random() % 3) + "/f" +
                            std::to_string(i) + ".go\n    methods: [" + scalar() +
                            "]\n    role: " + scalar() + "\n";
                if (random() % 2 == 0) text += "  - " + scalar() + "\n";
                break;
            case 1:  // an entry of the state, merging the shared part
                text += "  <<: *base\n  description: " + scalar() + "\n  facts:\n";
                for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i)
                    text += "    - " + scalar() + "\n";
                break;
            default:
                text += "  " + scalar() + ": " + scalar() + "\n";
        }
    }
    return text;
}

// Writes `text` at `document` and its derived file, as the cache writer does.
void write_with_derived(const fs::path& document, const std::string& text) {
    test::write_file(document, text);
    write_derived(document, text, *cached_map_of(text));
}

TEST(DerivedDocument, AnswersWhatTheYamlAnswersOverGeneratedDocuments) {
    TempHome home;
    TempDir repo;
    const fs::path document = repo / ".tavrin/doc.yaml";
    std::mt19937 random(79);
    int compared = 0;
    for (int round = 0; round < 300; ++round) {
        const std::string text = generated_document(random);
        const std::optional<Map> from_yaml = cached_map_of(text);
        if (!from_yaml) continue;  // a scalar that makes a duplicate or bad key: no mapping
        test::write_file(document, text);
        write_derived(document, text, *from_yaml);
        const std::optional<Map> derived = read_derived(document);
        ASSERT_TRUE(derived) << text;
        ASSERT_EQ(shown(derived), shown(from_yaml)) << text;
        ASSERT_EQ(shown(read_cached_map(document)), shown(from_yaml)) << text;
        ++compared;
    }
    EXPECT_GT(compared, 200) << "the generator must mostly make valid documents";
}

TEST(DerivedDocument, EntriesReadInPlaceReadAsTheWholeYamlDocument) {
    TempHome home;
    TempDir repo;
    const fs::path document = repo / ".tavrin/doc.yaml";
    std::mt19937 random(97);
    // Entries, members inside them, an entry and its own member together, merged members, paths
    // through a list or a scalar, and paths that reach nothing.
    const std::vector<std::string> dot_paths = {"element-0",
                                                "element-1.facts",
                                                "element-2.description",
                                                "element-2",
                                                "element-2.facts",
                                                "element-3.shared",
                                                "element-4.0",
                                                "element-5.file",
                                                "base.kind",
                                                "metadata",
                                                "metadata.version.x",
                                                "missing.facts",
                                                "element-11.facts",
                                                ""};
    for (int round = 0; round < 200; ++round) {
        const std::string text = generated_document(random);
        const std::optional<Map> from_yaml = cached_map_of(text);
        if (!from_yaml) continue;
        test::write_file(document, text);
        fs::remove_all(paths::derived_file(document));
        const std::optional<Map> yaml_road = read_cached_entries(document, dot_paths);
        ASSERT_EQ(shown(yaml_road), shown(from_yaml)) << "without a derived file, the whole YAML";
        write_derived(document, text, *from_yaml);
        const std::optional<Map> in_place = read_cached_entries(document, dot_paths);
        ASSERT_TRUE(in_place) << text;
        const Value whole(*from_yaml);
        const Value entries(*in_place);
        for (const std::string& dot_path : dot_paths) {
            const Value* expected = architecture_index::resolve_dot_path(&whole, dot_path);
            const Value* found = architecture_index::resolve_dot_path(&entries, dot_path);
            ASSERT_EQ(found ? repr(*found) : "none", expected ? repr(*expected) : "none")
                << dot_path << " in\n"
                << text;
        }
        // Only what was asked is built.
        const std::optional<Map> one = read_cached_entries(document, {"element-0.facts"});
        ASSERT_LE(one->size(), 1U) << text;
    }
}

TEST(DerivedDocument, EntriesOfAStaleOrDamagedDerivedFileComeFromTheYaml) {
    TempHome home;
    TempDir repo;
    const fs::path document = repo / ".tavrin/doc.yaml";
    const std::string before = "a:\n  facts: [old]\nb: 1\n";
    write_with_derived(document, before);
    const std::string after = "a:\n  facts: [new]\nb: 2\n";
    test::write_file(document, after);
    EXPECT_EQ(shown(read_cached_entries(document, {"a"})), shown(cached_map_of(after)));
    // A derived file cut short.
    const std::string text = "a: {facts: [x]}\n";
    write_with_derived(document, text);
    std::string damaged = read_bytes(paths::derived_file(document));
    test::write_file(paths::derived_file(document), damaged.substr(0, damaged.size() - 3));
    EXPECT_EQ(shown(read_cached_entries(document, {"a"})), shown(cached_map_of(text)));
    test::write_file(document, "- not a mapping\n");
    EXPECT_EQ(shown(read_cached_entries(document, {"a"})), "none");
}

TEST(DerivedDocument, StaleDamagedForeignOrMissingFilesFallBackToTheYaml) {
    TempHome home;
    TempDir repo;
    const fs::path document = repo / ".tavrin/tavrinmap.yaml";
    const fs::path derived = paths::derived_file(document);
    const std::string text = "a: [x, y]\nb: 2\n";
    write_with_derived(document, text);
    const std::string good = read_bytes(derived);
    const Value expected(*cached_map_of(text));

    // A derived file naming its document by what it held, not by the file, fails once the
    // document changes, even to one of the same size.
    const std::string edited = "a: [x, z]\nb: 2\n";
    test::write_file(document, edited);
    EXPECT_FALSE(read_derived(document));
    EXPECT_EQ(Value(*read_cached_map(document)), Value(*cached_map_of(edited)));
    test::write_file(document, text);

    const std::size_t payload = good.find('\n', good.find('\n') + 1) + 1;
    std::string flipped = good;
    flipped[payload + 3] ^= 0x01;  // a changed byte that still decodes
    std::string foreign = good;
    foreign.replace(0, good.find(' ', 24), "tavrin derived document 0.0.0-other");
    for (const std::string& bad :
         {good.substr(0, good.size() - 1), flipped, foreign, std::string("not a derived file")}) {
        test::write_file(derived, bad);
        EXPECT_FALSE(read_derived(document));
        EXPECT_EQ(Value(*read_cached_map(document)), expected);
        EXPECT_EQ(read_bytes(derived), bad) << "a read never changes what it reads";
    }
    // A cache written before derived files existed, or a document that is gone.
    fs::remove(derived);
    EXPECT_EQ(Value(*read_cached_map(document)), expected);
    EXPECT_FALSE(fs::exists(derived));
    test::write_file(derived, good);
    fs::remove(document);
    EXPECT_FALSE(read_cached_map(document));
}

// A derived file can match its document's stamp and check and still not be its document's: one
// holding more values than any derived document may, or a date no YAML timestamp holds, is
// refused as damaged, the first before anything is reserved for its values. The bound is the
// machine's own, whatever the length of the document's text.
TEST(DerivedDocument, ValuesNoDerivedDocumentHoldsFallBackToTheYaml) {
    TempHome home;
    TempDir repo;
    const fs::path document = repo / ".tavrin/tavrinmap.yaml";
    const std::string text = "architecture.api:\n- file: src/api.go\n";
    test::write_file(document, text);
    const Value expected(*cached_map_of(text));
    const auto nulls = [](std::size_t count) {
        return test::list_of_nulls_head("architecture.api", count).append(count, '\0');
    };
    const std::string bad_date =
        value_binary::encode(Map{{"architecture.api", List{Value(Date{2024, 2, 30})}}});
    // The mapping and the list count as values too.
    for (const std::string& payload :
         {nulls(60'000'000), nulls(DERIVED_MAX_VALUES - 1), bad_date}) {
        test::write_file(paths::derived_file(document),
                         detail::derived_bytes_of_encoding(document, text, payload));
        EXPECT_FALSE(read_derived(document));
        EXPECT_EQ(Value(*read_cached_map(document)), expected);
        EXPECT_FALSE(architecture_index::derived_map_index(document));
    }
    test::write_file(
        paths::derived_file(document),
        detail::derived_bytes_of_encoding(document, text, nulls(DERIVED_MAX_VALUES - 2)));
    EXPECT_TRUE(architecture_index::derived_map_index(document));
}

// Aliases may make a mapping of many more values than its text has bytes: its derived file is
// still the one read.
TEST(DerivedDocument, AMappingThatAliasesExpandIsStillReadFromItsDerivedFile) {
    TempHome home;
    TempDir repo;
    const fs::path document = repo / ".tavrin/doc.yaml";
    std::string text = "a: &a [";
    for (int n = 0; n < 100; ++n) text += "x, ";
    text += "x]\nb: [";
    for (int n = 0; n < 900; ++n) text += "*a, ";
    text += "*a]\n";
    const std::optional<Map> mapping = cached_map_of(text);
    ASSERT_TRUE(mapping);
    test::write_file(document, text);
    write_derived(document, text, *mapping);
    EXPECT_EQ(shown(read_derived(document)), shown(mapping));
    EXPECT_TRUE(read_derived_encoding(document));
}

TEST(DerivedDocument, WritesOnlyWhatTheReaderWouldTrustAndOnlyWhenItChanged) {
    TempHome home;
    TempDir repo;
    const fs::path document = repo / ".tavrin/doc.yaml";
    const fs::path derived = paths::derived_file(document);
    const std::string text = "a: 1\n";
    write_with_derived(document, text);
    const auto written = fs::last_write_time(derived);
    fs::last_write_time(derived, written - std::chrono::hours(1));
    write_derived(document, text, *cached_map_of(text));
    EXPECT_EQ(fs::last_write_time(derived), written - std::chrono::hours(1)) << "left alone";
    // Text the YAML road reads as no mapping (not UTF-8) gets no derived file.
    fs::remove(derived);
    write_derived(document, "a: \xff\n", Map{{"a", "?"}});
    EXPECT_FALSE(fs::exists(derived));
    // A derived folder that is a link is not written through.
    fs::remove_all(paths::derived_dir());
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), paths::derived_dir());
    write_derived(document, text, *cached_map_of(text));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// The user's folder alone holds derived files, and only the user may read them: the documents
// of a private repository say what its code does.
TEST(DerivedDocument, LiveInAPrivateFolderOfTheUsersHomeNeverInTheRepository) {
    TempHome home;
    TempDir repo;
    const fs::path document = repo / ".tavrin/tavrinmap.yaml";
    const std::string text = "architecture.api: [src/a.py]\n";
    write_with_derived(document, text);
    const fs::path derived = paths::derived_file(document);
    EXPECT_EQ(derived.parent_path(), home.path() / ".tavrin" / "cache" / "derived");
    EXPECT_TRUE(derived.filename().string().ends_with("-tavrinmap.yaml.bin")) << derived;
    EXPECT_EQ(shown(read_derived(document)), shown(cached_map_of(text)));
    const auto mode = [](const fs::path& path) { return fs::status(path).permissions(); };
    for (const fs::path& folder :
         {derived.parent_path(), derived.parent_path().parent_path(), home.path() / ".tavrin"})
        EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
    EXPECT_EQ(mode(derived), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(document.parent_path()), {}),
              std::vector<fs::path>{document});
    // Another repository's document of the same name has a file of its own.
    TempDir other;
    EXPECT_NE(paths::derived_file(other / ".tavrin/tavrinmap.yaml"), derived);
}

// One file per document, replaced in place; a repository deleted or moved leaves none behind
// once the writer writes again.
TEST(DerivedDocument, AWriteRemovesTheDerivedFilesOfDocumentsThatAreGone) {
    TempHome home;
    TempDir kept;
    TempDir gone;
    write_with_derived(kept / ".tavrin/tavrinmap.yaml", "a: 1\n");
    write_with_derived(gone / ".tavrin/tavrinmap.yaml", "b: 1\n");
    write_with_derived(gone / ".tavrin/tavrinstate.yaml", "c: 1\n");
    fs::remove(gone / ".tavrin/tavrinmap.yaml");
    fs::remove(gone / ".tavrin/tavrinstate.yaml");
    const fs::path unknown = paths::derived_dir() / "unknown.bin";
    test::write_file(unknown, "not a derived file\n");
    write_with_derived(kept / ".tavrin/tavrinmap.yaml", "a: 2\n");
    std::vector<fs::path> left(fs::directory_iterator(paths::derived_dir()), {});
    std::ranges::sort(left);
    std::vector<fs::path> expected{paths::derived_file(kept / ".tavrin/tavrinmap.yaml"), unknown};
    std::ranges::sort(expected);
    EXPECT_EQ(left, expected);
    EXPECT_EQ(shown(read_derived(kept / ".tavrin/tavrinmap.yaml")), shown(cached_map_of("a: 2\n")));
}

}  // namespace
}  // namespace tavrin::context_cache
