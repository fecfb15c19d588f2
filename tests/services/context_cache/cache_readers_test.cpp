/*
 * Exercises the functions that read cached state, diagram, specs and docs from a repository's
 * .tavrin directory, and the check of how old the last sync is. The reader tests lay out files in
 * a temporary root and build a new RepositoryFiles for each call, so a read follows the files as
 * they stand at that moment. Missing or unusable files are expected to come back as empty results,
 * not exceptions. The staleness test needs no files: it passes a state map and a fixed current
 * time straight to is_cache_stale.
 */
#include "tavrin/services/context_cache/cache_readers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/services/context_cache/cache_writer.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::context_cache {
namespace {

using test::TempDir;
using test::TempHome;
using test::write_file;

constexpr const char* STATE = ".tavrin/.platform/tavrinstate.yaml";

// ---- state and diagram -------------------------------------------------------------------------

TEST(ReadStateCategory, TellsANeverSyncedCacheFromAnUnusableOne) {
    TempDir root;
    EXPECT_EQ(read_state_category(repository_files::RepositoryFiles(root.path()), "architecture")
                  .cache_present,
              false);
    struct Case {
        const char* name;
        std::string file;
        Value value;
    };
    // Each file here exists, so cache_present stays true even when the content can't be used; the
    // value alone turns null. A category that is missing and one set to null give the same result,
    // and a usable category may be a list, text or a map.
    const Case cases[] = {
        {"empty file", "", Value()},
        {"a list", "- a\n", Value()},
        {"invalid YAML", "a: [1\n", Value()},
        {"not UTF-8", "a: caf\xe9\n", Value()},
        {"category missing", "other: 1\n", Value()},
        {"category null", "architecture: ~\n", Value()},
        {"a list value", "architecture: [x, 2]\n", List{"x", 2}},
        {"a text value", "architecture: text\n", "text"},
        {"CR LF lines", "architecture:\r\n  a: 1\r\n", Map{{"a", 1}}},
    };
    for (const auto& c : cases) {
        write_file(root / STATE, c.file);
        const StateCategory read =
            read_state_category(repository_files::RepositoryFiles(root.path()), "architecture");
        EXPECT_TRUE(read.cache_present) << c.name;
        EXPECT_EQ(read.value, c.value) << c.name;
    }
}

// Unlike the state reader, read_diagram gives the same nullopt for an absent file, a list, an
// empty file and broken YAML, so a caller can't tell these apart.
TEST(ReadDiagram, OnlyAMappingIsADiagram) {
    TempDir root;
    EXPECT_EQ(read_diagram(repository_files::RepositoryFiles(root.path())), std::nullopt);
    const fs::path file = root / ".tavrin/.platform/tavrindiagram.yaml";
    for (const char* text : {"- node\n", "", "a: [\n"}) {
        write_file(file, text);
        EXPECT_EQ(read_diagram(repository_files::RepositoryFiles(root.path())), std::nullopt)
            << text;
    }
    write_file(file, "nodes: [a]\n");
    EXPECT_EQ(read_diagram(repository_files::RepositoryFiles(root.path())),
              (Map{{"nodes", List{"a"}}}));
}

// Ties the readers to the paths and names the writer uses: the other tests write files by hand and
// would still pass if the writer began to store them elsewhere.
TEST(CacheReaders, ReadWhatTheWriterWrote) {
    TempHome home;
    TempDir root;
    write_cache_files(repository_files::RepositoryFiles(root.path()), {},
                      {.declarative_state = {{"tavrinstate", "capabilities: [c]\n"},
                                             {"tavrindiagram", "edges: []\n"}},
                       .specs = {{"auth", "# Auth\n"}},
                       .canonical_docs = {{"architecture", "# Doc\n"}}});
    EXPECT_EQ(
        read_state_category(repository_files::RepositoryFiles(root.path()), "capabilities").value,
        Value(List{"c"}));
    EXPECT_EQ(read_diagram(repository_files::RepositoryFiles(root.path())),
              (Map{{"edges", List{}}}));
    EXPECT_EQ(read_cached_spec(repository_files::RepositoryFiles(root.path()), "auth").content,
              "# Auth\n");
    EXPECT_EQ(
        read_cached_canonical_doc(repository_files::RepositoryFiles(root.path()), "architecture")
            .content,
        "# Doc\n");
    ASSERT_EQ(list_cached_specs(repository_files::RepositoryFiles(root.path())).size(), 1u);
}

// ---- specs and canonical docs ------------------------------------------------------------------

TEST(ListCachedSpecs, ListsSpecDirectoriesByNameWithTheirTimes) {
    TempDir root;
    EXPECT_TRUE(list_cached_specs(repository_files::RepositoryFiles(root.path())).empty());
    const fs::path specs = root / ".tavrin/specs";
    // Created out of alphabetical order, so the sorted listing below can't come from creation
    // order alone.
    for (const char* domain : {"gamma", "alpha", "beta"})
        write_file(specs / domain / "spec.md", "x");
    // Neither a file lying directly in specs nor a directory without spec.md counts as a spec,
    // which is why the listing has three entries and not five.
    write_file(specs / "loose.md", "x");
    fs::create_directories(specs / "empty");
    // The extra 750 milliseconds show that the fraction is cut off, not rounded: the expected
    // stamp is 12:00:00, where rounding would give 12:00:01.
    const auto noon = std::chrono::sys_days{std::chrono::January / 31 / 2025} +
                      std::chrono::hours(12) + std::chrono::milliseconds(750);
    fs::last_write_time(specs / "alpha/spec.md", std::chrono::file_clock::from_sys(noon));

    const auto listing = list_cached_specs(repository_files::RepositoryFiles(root.path()));
    // Must be an ASSERT, because the lines below index into the listing.
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0], (SpecListing{"alpha", "2025-01-31T12:00:00Z"}));
    EXPECT_EQ(listing[1].domain, "beta");
    EXPECT_EQ(listing[2].domain, "gamma");
    EXPECT_TRUE(listing[2].updated_at.has_value());

    write_file(root / ".tavrin/specs-file", "x");
    // The directory has to go first, since a file can't be renamed onto an existing directory.
    fs::remove_all(specs);
    fs::rename(root / ".tavrin/specs-file", specs);
    EXPECT_TRUE(list_cached_specs(repository_files::RepositoryFiles(root.path())).empty())
        << "a file where the directory belongs";
}

TEST(ReadCachedSpec, ReadsTheTextWithLfLineEndsAndItsTime) {
    TempDir root;
    // Mixes CR LF, a lone CR and LF; each becomes a single LF in the content.
    write_file(root / ".tavrin/specs/auth/spec.md", "a\r\nb\rc\n");
    const CachedText spec =
        read_cached_spec(repository_files::RepositoryFiles(root.path()), "auth");
    EXPECT_EQ(spec.content, "a\nb\nc\n");
    EXPECT_TRUE(spec.updated_at.has_value());
    EXPECT_EQ(read_cached_spec(repository_files::RepositoryFiles(root.path()), "billing"),
              CachedText{});

    // The byte e9 opens a multi-byte sequence in UTF-8 that is never completed here, so the file
    // exists but reads the same as a missing one.
    write_file(root / ".tavrin/specs/bad/spec.md", "caf\xe9");
    EXPECT_EQ(read_cached_spec(repository_files::RepositoryFiles(root.path()), "bad"),
              CachedText{});

    // A FIFO where the spec belongs is a miss, not a read that never ends.
    fs::create_directories(root / ".tavrin/specs/fifo");
    // Stops the test if the FIFO can't be made; otherwise the miss expected below would pass
    // merely because no file is there.
    ASSERT_EQ(::mkfifo((root / ".tavrin/specs/fifo/spec.md").c_str(), 0600), 0);
    EXPECT_EQ(read_cached_spec(repository_files::RepositoryFiles(root.path()), "fifo"),
              CachedText{});
}

TEST(ReadCachedText, NamesThatAreNoSlugReadNothing) {
    TempDir root;
    // Files that an unchecked name would reach.
    write_file(root / ".tavrin/secret/spec.md", "x");
    // Serves both loops: the domain "Auth" names it directly, and the doc name
    // "../specs/Auth/spec" leads to it from the docs directory.
    write_file(root / ".tavrin/specs/Auth/spec.md", "x");
    write_file(root / ".tavrin/docs/api.v2.md", "x");
    // The file an empty doc name would reach once ".md" is appended.
    write_file(root / ".tavrin/docs/.md", "x");
    // Covers parent steps, a slash, an upper-case letter, a trailing newline and empty text. The
    // last one starts with a dash and, with its parent steps folded, leads from specs to
    // .tavrin/secret.
    for (const char* domain : {"../secret", "a/b", "Auth", "auth\n", "", "-x/../../secret"})
        EXPECT_EQ(read_cached_spec(repository_files::RepositoryFiles(root.path()), domain),
                  CachedText{})
            << domain;
    for (const char* name : {"api.v2", "", "../specs/Auth/spec"})
        EXPECT_EQ(read_cached_canonical_doc(repository_files::RepositoryFiles(root.path()), name),
                  CachedText{})
            << name;
}

// ---- staleness ---------------------------------------------------------------------------------

TEST(IsCacheStale, ComparesTheSyncAgeWithTheLimit) {
    // Noon UTC on 1 June 2025 stands in for the current time, so the literal timestamps below have
    // fixed ages.
    const auto now = std::chrono::sys_days{std::chrono::June / 1 / 2025} + std::chrono::hours(12);
    const time::TimePoint at = std::chrono::time_point_cast<std::chrono::microseconds>(now);
    const auto hours_ago = [&](int hours) {
        return time::utc_stamp(at - std::chrono::hours(hours));
    };
    struct Case {
        const char* name;
        Map cache;
        std::optional<bool> stale;
    };
    // Without a limit the threshold lies between 23 and 25 hours. The comparison is strict: 48
    // hours against a limit of 48 is fresh, one second more is stale. Offsets are applied, so
    // 13:30+02:00 is 11:30 UTC, half an hour old. A sync time with no offset, a bare date, plain
    // words or a YAML timestamp counts as stale, as does a limit that is text or null, even though
    // a missing limit falls back to the default.
    const Case cases[] = {
        {"no sync time", {{"stale_after_hours", 1}}, std::nullopt},
        {"empty sync time", {{"last_synced", ""}}, std::nullopt},
        {"25 hours, default limit", {{"last_synced", hours_ago(25)}}, true},
        {"23 hours, default limit", {{"last_synced", hours_ago(23)}}, false},
        {"exactly the limit", {{"last_synced", hours_ago(48)}, {"stale_after_hours", 48}}, false},
        {"a second over",
         {{"last_synced", "2025-05-30T11:59:59Z"}, {"stale_after_hours", 48}},
         true},
        {"fractional limit", {{"last_synced", hours_ago(2)}, {"stale_after_hours", 1.5}}, true},
        {"in the future", {{"last_synced", "2025-06-02T00:00:00Z"}}, false},
        {"offset form",
         {{"last_synced", "2025-06-01T11:00:00+00:00"}, {"stale_after_hours", 0}},
         true},
        {"other offset",
         {{"last_synced", "2025-06-01T13:30:00+02:00"}, {"stale_after_hours", 1}},
         false},
        {"no offset", {{"last_synced", "2025-06-01T11:00:00"}}, true},
        {"a date alone", {{"last_synced", "2025-06-01"}}, true},
        {"not a time", {{"last_synced", "yesterday"}}, true},
        {"a YAML timestamp", {{"last_synced", DateTime{{2025, 6, 1}, 11, 0, 0, 0, 0}}}, true},
        {"limit is text", {{"last_synced", hours_ago(1)}, {"stale_after_hours", "48"}}, true},
        {"limit is null", {{"last_synced", hours_ago(1)}, {"stale_after_hours", Value()}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_cache_stale(Map{{"cache", c.cache}}, at), c.stale) << c.name;
    // No cache section, or an empty one, gives nullopt, meaning the age is unknown and not that
    // the cache is fresh. A cache section that isn't a map throws instead.
    EXPECT_EQ(is_cache_stale(Map{}, at), std::nullopt);
    EXPECT_EQ(is_cache_stale(Map{{"cache", Map{}}}, at), std::nullopt);
    EXPECT_THROW(is_cache_stale(Map{{"cache", "2025"}}, at), std::invalid_argument);
}

}  // namespace
}  // namespace tavrin::context_cache
