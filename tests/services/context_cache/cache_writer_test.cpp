/*
 * Checks how a fetched context becomes files below `.tavrin` in a temporary repository, and how
 * the `cache` section of config.yaml is stamped along the way. Most tests hand write_cache_files a
 * CacheWrite holding just the parts under test, then read back the files, the metadata through
 * cache_section, or the warnings through Capture. Rewrites are found by modification time:
 * age_files moves the times back, and a later difference means the file was written again. Two
 * tests take their expected answers from Python, and one forks processes that contend for a single
 * config.yaml.
 */
#include "tavrin/services/context_cache/cache_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/console_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/services/context_cache/derived_document.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::context_cache {
namespace {

using test::FileConsole;
using test::read_file;
using test::SharedConsole;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// Must stay relative: with `/`, an absolute right-hand path would replace the repository's path
// instead of extending it.
constexpr const char* PLATFORM = ".tavrin/.platform/";
// Compared byte for byte with architecture.txt, so the blank line and the final newline count.
constexpr const char* EMPTY_ARCHITECTURE =
    "Architecture Overview\n\nNo architecture data available.\n";

// Runs the writer with its warnings captured.
struct Capture {
    // Declared before `shared`, because members are initialised in declaration order and `shared`
    // is built from this one's console.
    FileConsole piped;
    SharedConsole shared{piped.console()};
    // Splits the captured text at newlines and drops whatever follows the last one. No output
    // gives an empty vector.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = piped.text();
        // `end` is set in the condition, so the step can move just past the newline found. For
        // "ab\ncd\n" the pieces start at 0 and 3, and the search from 6 finds nothing and ends the
        // loop.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1)
            out.push_back(text.substr(at, end - at));
        return out;
    }
};

// Loads the configuration from disk again at each call, so a Map kept from before a write can be
// compared with one taken after it.
Map cache_section(const fs::path& root) {
    return Value(local_config::load_local_config(root))["cache"].as_map();
}

// Every file under `root` with its modification time, after moving each time to the past, so
// that any rewrite shows.
std::map<fs::path, fs::file_time_type> age_files(const fs::path& root) {
    std::map<fs::path, fs::file_time_type> times;
    // Ten days back is far enough that a fresh write cannot land on the same time, even where the
    // file system keeps coarse times.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(240);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Directories are left out because their times change when an entry is added or replaced,
        // even if no file in them is rewritten.
        if (!entry.is_regular_file()) continue;
        fs::last_write_time(entry.path(), past);
        // The time is read back rather than taken from `past`, since the file system may round
        // what it stores and a later exact comparison would then fail.
        times[entry.path()] = fs::last_write_time(entry.path());
    }
    return times;
}

const Map FULL_CONTEXT{{"architecture", List{Map{{"name", "api"}}}}};

// Fills every kind of content the writer is tested with, including an artifact that is
// std::nullopt beside its status 304. It builds a new value for each call, so two calls get equal
// arguments that share nothing.
CacheWrite full_write() {
    return {
        .system_context =
            Map{{"systems",
                 List{Map{{"name", "Core"},
                          {"context", "Shared."},
                          {"mappings", List{Map{{"elementAName", "a"}, {"elementBName", "b"}}}}}}}},
        .declarative_state = {{"tavrinstate", "architecture: {}\n"},
                              {"tavrinmap", "files: []\n"},
                              {"tavrinrules", std::nullopt},
                              {"tavrindiagram", "nodes: []\n"}},
        .specs = {{"auth", "# Auth\n"}},
        .canonical_docs = {{"architecture", "# Architecture\n"}},
        .etags = {{"tavrinstate", "\"s1\""}},
        .fetch_statuses = {{"tavrinstate", 200}, {"tavrinrules", 304}}};
}

// ---- writing only what changed -----------------------------------------------------------------

TEST(WriteCacheFiles, ASecondCallWithTheSameArgumentsRewritesNoCacheFile) {
    // Derived copies of the YAML documents go below the user's home, so the temporary home has to
    // exist before the first write.
    TempHome home;
    TempRepo repo;
    write_cache_files(repository_files::RepositoryFiles(repo.path()), FULL_CONTEXT, full_write());
    EXPECT_EQ(read_file(repo / PLATFORM / "tavrinstate.yaml"), "architecture: {}\n");
    EXPECT_EQ(read_file(repo / ".tavrin/specs/auth/spec.md"), "# Auth\n");
    EXPECT_EQ(read_file(repo / ".tavrin/docs/architecture.md"), "# Architecture\n");
    // An artifact given as std::nullopt makes no file, although its fetch status is passed along.
    EXPECT_FALSE(fs::exists(repo / PLATFORM / "tavrinrules.yaml"));

    // The metadata is stamped again by the second call, so config.yaml would not keep its time.
    // Removing it before the times are taken keeps it out of `before`, and its return proves that
    // the second call did stamp.
    fs::remove(repo / PLATFORM / "config.yaml");
    const auto before = age_files(repo / ".tavrin");
    write_cache_files(repository_files::RepositoryFiles(repo.path()), FULL_CONTEXT, full_write());
    for (const auto& [file, time] : before) EXPECT_EQ(fs::last_write_time(file), time) << file;
    EXPECT_TRUE(cache_section(repo.path()).contains("last_synced")) << "the metadata is written";
}

// The comparison reads the file's line ends as LF but takes the given text as it is. "a: 1\r\nb:
// 2\r\n" on disk reads as "a: 1\nb: 2\n", which differs from the argument each time, so the file
// is replaced again with the same bytes.
TEST(WriteCacheFiles, TextWithCarriageReturnsIsRewrittenOnEveryCallAndLfTextOnce) {
    TempHome home;
    TempRepo repo;
    for (const auto& [artifact, text, rewritten] :
         {std::tuple{"tavrinstate", "a: 1\r\nb: 2\r\n", true},
          std::tuple{"tavrinmap", "a: 1\nb: 2\n", false}}) {
        const auto write = [&] {
            write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                              {.declarative_state = {{artifact, text}}});
        };
        const fs::path file = repo / PLATFORM / (std::string(artifact) + ".yaml");
        write();
        // Taken between the two writes, so the time compared below can be moved only by the second
        // one. `at` throws if the first write made no file.
        const auto aged = age_files(repo / PLATFORM).at(file);
        write();
        EXPECT_EQ(fs::last_write_time(file) != aged, rewritten) << text;
        // The carriage returns reach the disk unchanged; line ends are levelled for the
        // comparison, not for the output.
        EXPECT_EQ(read_file(file), text);
    }
}

TEST(WriteIfChanged, ReplacesTheFileWholeAndLeavesAnEqualOneUnopened) {
    test::TempDir dir;
    const repository_files::RepositoryFiles files(dir.path());
    const fs::path file = dir / "x.md";
    EXPECT_EQ(write_if_changed(files, file, "one\n"), Written::yes);
    EXPECT_EQ(write_if_changed(files, file, "one\n"), Written::unchanged);
    // The file now differs from the text in its line ends alone. The answer is `unchanged`, so the
    // CRLF bytes stay on disk.
    write_file(file, "one\r\n");
    EXPECT_EQ(write_if_changed(files, file, "one\n"), Written::unchanged)
        << "line ends are read as LF";
    // A damaged cache file heals instead of failing every later sync.
    write_file(file, "caf\xe9\n");
    // The byte 0xE9 followed by a newline is not valid UTF-8. Such a file counts as different and
    // is replaced, where a strict read would throw.
    EXPECT_EQ(write_if_changed(files, file, "café\n"), Written::yes);
    EXPECT_EQ(read_file(file), "café\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file is left";
    // So does a FIFO in its place, without blocking the comparison.
    ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open in the comparison would hang the test.
    EXPECT_EQ(write_if_changed(files, dir / "fifo.md", "x\n"), Written::yes);
    EXPECT_EQ(read_file(dir / "fifo.md"), "x\n");
    // The parent directory is not created at this level, so a missing one is an error for the
    // caller to handle.
    EXPECT_THROW(write_if_changed(files, dir / "missing/x.md", "x"), fs::filesystem_error);
    // A link in the file's place is skipped, and what it leads to keeps its bytes.
    test::TempDir outside;
    write_file(outside / "notes.md", "mine\n");
    fs::create_symlink(outside / "notes.md", dir / "linked.md");
    EXPECT_EQ(write_if_changed(files, dir / "linked.md", "x\n"), Written::left_alone);
    EXPECT_EQ(read_file(outside / "notes.md"), "mine\n");
    // Checking the target's bytes alone would miss a link that had been replaced by a regular
    // file, so the link itself is checked too.
    EXPECT_TRUE(fs::is_symlink(dir / "linked.md"));
}

// With a default CacheWrite the summary and the stamp are still written, but no empty folders for
// specs or docs appear.
TEST(WriteCacheFiles, AnEmptyContextWritesTheEmptySummaryAndStampsTheMetadata) {
    TempHome home;
    TempRepo repo;
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {});
    EXPECT_EQ(read_file(repo / PLATFORM / "architecture.txt"), EMPTY_ARCHITECTURE);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(repo / PLATFORM))
        files.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::ranges::sort(files);
    EXPECT_EQ(files,
              (std::vector<std::string>{"architecture.txt", "config.yaml", "config.yaml.lock"}));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/specs"));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/docs"));
    Map cache = cache_section(repo.path());
    // 24 is the value stamped when the configuration has none; a value already there is kept, as
    // the merge test shows with 48.
    EXPECT_EQ(cache["stale_after_hours"], Value(24));
    // Empty tag and status maps leave their members out instead of storing empty mappings.
    EXPECT_FALSE(cache.contains("etags"));
    EXPECT_FALSE(cache.contains("fetch_status"));
}

// The cache files are the service's and are written; the configuration is the user's to mend and
// gets no stamp.
TEST(WriteCacheFiles, AConfigurationThatDoesNotParseGetsNoStampAndKeepsItsBytes) {
    TempHome home;
    TempRepo repo;
    // The quote before `api` is never closed, so the text fails to parse although its first line
    // alone would be valid.
    const std::string damaged = "project_id: 12\nproject_name: \"api\n";
    write_file(repo / PLATFORM / "config.yaml", damaged);
    // The call must return normally: an exception here would fail the test before the summary is
    // checked.
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.etags = {{"context", "t1"}}});
    EXPECT_EQ(read_file(repo / PLATFORM / "architecture.txt"), EMPTY_ARCHITECTURE);
    EXPECT_EQ(read_file(repo / PLATFORM / "config.yaml"), damaged);
}

// ---- system context and mappings ---------------------------------------------------------------

TEST(WriteCacheFiles, SystemContextAndMappingsAreLaidOutLineByLine) {
    TempHome home;
    TempRepo repo;
    // The three mappings cover the fallbacks: the first has both names, the second has an id in
    // place of one name and a null for the other, and the third has neither side.
    const Value system = Map{{"name", "Core"},
                             {"id", 7},
                             {"member_projects", List{"api", "web"}},
                             {"context", "Shared platform.\n\n"},
                             {"mappings", List{Map{{"elementAName", "Gateway"},
                                                   {"elementBName", "Store"},
                                                   {"relationship", "reads"}},
                                               Map{{"elementAId", "el-1"},
                                                   {"elementBName", Value()},
                                                   {"relationship", ""},
                                                   {"protocol", "grpc"}},
                                               Map{{"integrationDetail", "x: [y]"}}}}};
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.system_context = Map{{"systems", List{system, Map{{"context", "Two"}}}}}});
    // The blank lines ending the first context shrink to a single one, and a system without a name
    // is headed Unknown.
    EXPECT_EQ(read_file(repo / PLATFORM / "system-context.md"),
              "# System: Core\n\nMember projects: api, web\n\nShared platform.\n\n"
              "# System: Unknown\n\nTwo\n\n");
    // `elementA` falls back to the id, here el-1, and stays blank when both are absent, while a
    // null name prints as None. The empty relationship gets no line. Values go in unquoted, as `x:
    // [y]` shows, and the second system adds nothing because it has no mappings.
    EXPECT_EQ(read_file(repo / PLATFORM / "system-mappings.yaml"),
              "system: Core\nsystem_id: 7\nmappings:\n"
              "  - elementA: Gateway\n    elementB: Store\n    relationship: reads\n"
              "  - elementA: el-1\n    elementB: None\n    protocol: grpc\n"
              "  - elementA: \n    elementB: \n    integrationDetail: x: [y]\n"
              "\n");
}

TEST(WriteCacheFiles, SystemsWithoutMappingsLeaveTheMappingsFileAsItWas) {
    TempHome home;
    TempRepo repo;
    write_file(repo / PLATFORM / "system-mappings.yaml", "old\n");
    // One system without mappings still gets its section in system-context.md, but the mappings
    // file is neither emptied nor removed.
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.system_context = Map{{"systems", List{Map{{"name", "Solo"}}}}}});
    EXPECT_EQ(read_file(repo / PLATFORM / "system-mappings.yaml"), "old\n");
    EXPECT_EQ(read_file(repo / PLATFORM / "system-context.md"), "# System: Solo\n\n");

    // Removed first, so that its absence below shows that an empty list of systems writes nothing.
    fs::remove(repo / PLATFORM / "system-context.md");
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.system_context = Map{{"systems", List{}}}});
    EXPECT_FALSE(fs::exists(repo / PLATFORM / "system-context.md"));
}

// ---- declarative artifacts ---------------------------------------------------------------------

TEST(WriteCacheFiles, AnArtifactThatIsNoYamlMappingIsSkippedAndTheCachedFileKept) {
    TempHome home;
    TempRepo repo;
    const fs::path state = repo / PLATFORM / "tavrinstate.yaml";
    write_file(state, "kept: true\n");
    Capture capture;
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.declarative_state = {{"tavrinstate", "- a\n"},
                                             {"tavrinmap", "a: 1\n---\nb: 2\n"},
                                             {"tavrinrules", ""},
                                             {"tavrindiagram", std::nullopt}},
                       .etags = {{"tavrinstate", "\"2\""}}});
    EXPECT_EQ(read_file(state), "kept: true\n");
    EXPECT_FALSE(fs::exists(repo / PLATFORM / "tavrinmap.yaml"));
    // The line about the preserved file appears for tavrinstate.yaml alone, since no earlier
    // tavrinmap.yaml exists. Two documents in one stream are reported as invalid YAML, not as a
    // wrong type.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "⚠ Skipping tavrinstate.yaml: expected a YAML mapping, got list",
                  "⚠   Previous tavrinstate.yaml preserved — your cache is still usable",
                  "⚠   If this persists, re-run tavrin sync or contact support@tavrin.dev.",
                  "⚠ Skipping tavrinmap.yaml: server returned invalid YAML",
                  "⚠   If this persists, re-run tavrin sync or contact support@tavrin.dev.",
              }));
    EXPECT_EQ(cache_section(repo.path())["etags"], Value(Map{{"tavrinstate", "\"2\""}}))
        << "the metadata is stamped whatever was skipped";
}

// Expected type names come from PyYAML itself, because its rules are easy to get wrong: `yes` is a
// bool, `0x1F` an int, and a lone comment loads as None.
TEST(WriteCacheFiles, TheSkipWarningNamesTheTypeThePythonLoaderWouldGive) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::vector<std::string> texts = {
        "- 1\n",      "just text\n",  "42\n", "1.5\n",  "yes\n",      "\n",
        "# a note\n", "2024-01-02\n", "~\n",  "0x1F\n", "'quoted'\n", "2024-01-02 10:00:00\n"};
    const std::string script =
        "import json,sys,yaml\n"
        "for t in json.load(sys.stdin): print(type(yaml.safe_load(t)).__name__)\n";
    // The texts travel as one JSON list because they contain newlines of their own, which a
    // line-based input could not tell from separators.
    List input;
    for (const auto& text : texts) input.push_back(text);
    const auto expected = test::output_lines(test::run_python(script, json::dump(input)));
    // One name is printed per text, and the loop below indexes `expected` by the text's position,
    // so a short answer has to stop the test here.
    ASSERT_EQ(expected.size(), texts.size());

    TempHome home;
    TempRepo repo;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        // A new capture for each round makes the first line belong to this text and not to an
        // earlier one.
        Capture capture;
        write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                          {.declarative_state = {{"tavrinmap", text}}});
        ASSERT_FALSE(capture.lines().empty()) << text;
        EXPECT_EQ(capture.lines().front(),
                  "⚠ Skipping tavrinmap.yaml: expected a YAML mapping, got " + expected[i])
            << text;
    }
}

TEST(WriteCacheFiles, TheViewsDocumentsGetDerivedFilesThatReadAsTheirYaml) {
    TempHome home;
    TempRepo repo;
    // The values include an unquoted date, a bare `yes` and a quoted '1', whose types would be
    // lost if the derived form kept plain text.
    const std::map<std::string, std::string> served = {
        {"tavrinmap", "architecture.api:\n  - file: src/api.go\n    role: 2024-01-02\n"},
        {"tavrinstate", "architecture:\n  api: {facts: [yes, '1']}\n"},
        {"tavrinrules", "checks: {c: {scope: [architecture.api]}}\n"},
        {"tavrindiagram", "nodes: []\n"}};
    api_client::ArtifactContent content;
    for (const auto& [name, text] : served) content[name] = text;
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.declarative_state = content});
    for (const auto& [name, text] : served) {
        const fs::path document = repo / PLATFORM / (name + ".yaml");
        const auto derived = read_derived(document);
        // Three of the four documents get a derived file; tavrindiagram is written as YAML alone.
        EXPECT_EQ(derived.has_value(), name != "tavrindiagram") << name;
        if (derived) {
            EXPECT_EQ(Value(*derived), Value(*cached_map_of(text))) << name;
        }
    }
}

// ---- specs and canonical docs ------------------------------------------------------------------

TEST(WriteCacheFiles, OnlySafeSpecDomainsAndDocNamesBecomePaths) {
    TempHome home;
    TempRepo repo;
    write_file(repo / ".tavrin/specs/auth/notes.txt", "mine\n");
    Capture capture;
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.specs = {{"auth", "# Auth\n"},
                                 {"Billing", "x"},
                                 {"../etc", "x"},
                                 {"a/b", "x"},
                                 {"auth\n", "x"},
                                 {"empty", ""}},
                       .canonical_docs = {{"api_catalog", "# API\n"}, {"it's.md", "x"}}});
    EXPECT_EQ(read_file(repo / ".tavrin/specs/auth/spec.md"), "# Auth\n");
    EXPECT_EQ(read_file(repo / ".tavrin/specs/auth/notes.txt"), "mine\n");
    EXPECT_EQ(read_file(repo / ".tavrin/specs/empty/spec.md"), "");
    EXPECT_EQ(read_file(repo / ".tavrin/docs/api_catalog.md"), "# API\n");
    // Lists the whole tree, directories included, so a refused name that had left so much as an
    // empty folder would show.
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(repo / ".tavrin"))
        written.push_back(fs::relative(entry.path(), repo / ".tavrin").string());
    std::ranges::sort(written);
    EXPECT_EQ(written, (std::vector<std::string>{
                           ".platform", ".platform/architecture.txt", ".platform/config.yaml",
                           ".platform/config.yaml.lock", "docs", "docs/api_catalog.md", "specs",
                           "specs/auth", "specs/auth/notes.txt", "specs/auth/spec.md",
                           "specs/empty", "specs/empty/spec.md"}));
    // Names are quoted as Python's repr does: the newline shows as a backslash and an n, and a
    // name holding a single quote is put in double quotes.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "⚠ Skipping spec with unsafe domain: 'Billing'",
                                   "⚠ Skipping spec with unsafe domain: '../etc'",
                                   "⚠ Skipping spec with unsafe domain: 'a/b'",
                                   "⚠ Skipping spec with unsafe domain: 'auth\\n'",
                                   "⚠ Skipping canonical doc with unsafe name: \"it's.md\"",
                               }));
}

// ---- cache metadata ----------------------------------------------------------------------------

TEST(WriteCacheFiles, TagsAndStatusesMergeKeyByKeyAndOtherMembersGo) {
    TempHome home;
    TempRepo repo;
    // Each member tests one rule: a setting to keep, a tag to keep beside one to replace, a status
    // to replace and a member to drop.
    Map config{{"project_id", 12},
               {"cache", Map{{"stale_after_hours", 48},
                             {"etags", Map{{"tavrinstate", "s"}, {"specs", "p"}}},
                             {"fetch_status", Map{{"tavrinrules", 200}}},
                             {"leftover", true}}}};
    local_config::save_local_config(repo.path(), config);

    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.etags = {{"specs", "p2"}}, .fetch_statuses = {{"tavrinrules", 0}}});
    Map cache = cache_section(repo.path());
    EXPECT_EQ(cache["etags"], Value(Map{{"tavrinstate", "s"}, {"specs", "p2"}}));
    // Zero is a status like others and replaces the stored 200; it does not mean that nothing was
    // given.
    EXPECT_EQ(cache["fetch_status"], Value(Map{{"tavrinrules", 0}}));
    EXPECT_EQ(cache["stale_after_hours"], Value(48));
    EXPECT_FALSE(cache.contains("leftover"));
    EXPECT_EQ(Value(local_config::load_local_config(repo.path()))["project_id"], Value(12));

    // Empty maps on a later call must not clear the stored tags, since they say nothing about what
    // was fetched before.
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {});
    EXPECT_EQ(cache_section(repo.path())["etags"], cache["etags"]) << "nothing given keeps all";
}

// PyYAML turns an unquoted timestamp into a datetime, so a `str` here shows that the stamp was
// stored in a form that loads as text.
TEST(WriteCacheFiles, TheSyncStampReadsBackAsTextInPython) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    TempHome home;
    TempRepo repo;
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.etags = {{"tavrinstate", "\"1\""}}});
    const std::string answer = test::run_python(
        "import sys,yaml\nc=yaml.safe_load(sys.stdin)['cache']\n"
        "print(type(c['last_synced']).__name__, c['stale_after_hours'], c['etags'])\n",
        read_file(repo / PLATFORM / "config.yaml"));
    EXPECT_EQ(answer, "str 24 {'tavrinstate': '\"1\"'}\n");
}

// The artifact is written before the specs and the metadata comes last. The spec fails on the
// blocked directory, so tavrinstate.yaml is already new while the tag is still "old". Stamping
// first would record the tags of content that was never written.
TEST(WriteCacheFiles, AFailedWriteLeavesEarlierFilesAndTheMetadataAsTheyWere) {
    TempHome home;
    TempRepo repo;
    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.etags = {{"tavrinstate", "old"}}});
    const std::string config = read_file(repo / PLATFORM / "config.yaml");
    // A regular file named `specs` makes it impossible to create `specs/auth`, which forces a
    // failure midway through the call.
    write_file(repo / ".tavrin/specs", "a file where the directory belongs");
    EXPECT_THROW(write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                                   {.declarative_state = {{"tavrinstate", "a: 1\n"}},
                                    .specs = {{"auth", "x"}},
                                    .etags = {{"tavrinstate", "new"}}}),
                 fs::filesystem_error);
    EXPECT_EQ(read_file(repo / PLATFORM / "tavrinstate.yaml"), "a: 1\n");
    // Comparing the whole file covers the sync time as well as the tag.
    EXPECT_EQ(read_file(repo / PLATFORM / "config.yaml"), config);
}

// A hydration adds content without counting as a sync. The context passed is empty, so an ordinary
// call would replace the summary with the empty one and set a new `last_synced`.
TEST(WriteCacheFiles, AHydrationKeepsTheSummaryAndTheSyncTime) {
    TempHome home;
    TempRepo repo;
    write_cache_files(repository_files::RepositoryFiles(repo.path()), FULL_CONTEXT,
                      {.etags = {{"tavrinmap", "m"}}});
    const std::string summary = read_file(repo / PLATFORM / "architecture.txt");
    Map before = cache_section(repo.path());

    write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                      {.declarative_state = {{"tavrinstate", "a: 1\n"}},
                       .etags = {{"tavrinstate", "s"}},
                       .hydration = true});
    EXPECT_EQ(read_file(repo / PLATFORM / "architecture.txt"), summary);
    Map after = cache_section(repo.path());
    EXPECT_EQ(after["last_synced"], before["last_synced"]);
    // The tags still merge key by key, so the one from the earlier sync stays beside the new one.
    EXPECT_EQ(after["etags"], Value(Map{{"tavrinmap", "m"}, {"tavrinstate", "s"}}));

    // Before any sync there is no sync time to keep, and none is invented.
    TempRepo fresh;
    write_cache_files(repository_files::RepositoryFiles(fresh.path()), {},
                      {.declarative_state = {{"tavrinstate", "a: 1\n"}},
                       .etags = {{"tavrinstate", "s"}},
                       .hydration = true});
    EXPECT_FALSE(fs::exists(fresh / PLATFORM / "architecture.txt"));
    EXPECT_FALSE(cache_section(fresh.path()).contains("last_synced"));
}

// Every process reads, changes and writes the same config.yaml. If two such updates overlapped,
// the later write would drop the other's key, so each writer uses a key of its own.
TEST(WriteCacheFiles, ConcurrentStampsAndAProjectLinkLoseNothing) {
    TempHome home;
    TempRepo repo;
    constexpr int writers = 8;
    std::vector<pid_t> children;
    // Runs to `writers` inclusive: children 0 to 7 make five cache writes each, 40 in all, and
    // child 8 sets the project id.
    for (int i = 0; i <= writers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child reports through its exit status. An exception leaving this block would
            // carry the child on into the test framework, and `_exit` skips destructors, so the
            // child does not remove the temporary folders the others still use.
            int status = 0;
            try {
                if (i == writers)
                    local_config::update_local_config(repo.path(), Map{{"project_id", 99}});
                else
                    for (int round = 0; round < 5; ++round)
                        write_cache_files(repository_files::RepositoryFiles(repo.path()), {},
                                          {.etags = {{"writer" + std::to_string(i), "t"}}});
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    // All children are waited for before the configuration is read, or a late write could be
    // missed. A child ended by a signal fails the check too.
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Map config = local_config::load_local_config(repo.path());
    // `find` avoids dereferencing a missing key: a lost project id shows up as null against 99.
    EXPECT_EQ(config.find("project_id") ? *config.find("project_id") : Value(), Value(99));
    const Map etags = Value(config)["cache"]["etags"].as_map();
    for (int i = 0; i < writers; ++i)
        EXPECT_TRUE(etags.contains("writer" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace tavrin::context_cache
