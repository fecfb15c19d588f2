/*
 * Tests filling the context cache on a read miss. Each test scripts a reply on the loopback
 * service, calls a hydrate function with a frozen clock and freshly loaded configuration, then
 * checks the boolean answer, the running request count, the cached files and the marker file. A
 * failed fetch stamps a marker key, and that stamp holds back further requests for the same key
 * for sixty seconds unless the call is forced; a success removes the key. The marker file is the
 * state the calls share, so the order of calls inside a test matters, while each call names its
 * own time.
 */
#include "tavrin/services/context_cache/hydrate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::context_cache {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::read_file;
using test::Reply;
using test::ScopedEnv;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// Nine o'clock UTC on 3 March 2025. The expected stamps follow from it: a failure at(0s) is
// written as "2025-03-03T09:00:00Z" and one at(30s) as "2025-03-03T09:00:30Z".
const time::TimePoint START = std::chrono::time_point_cast<std::chrono::microseconds>(
    std::chrono::sys_days{std::chrono::March / 3 / 2025} + 9h);

// A linked repository talking to the loopback service, with a clock the test moves.
class Hydrate : public ::testing::Test {
  protected:
    void SetUp() override {
        Map config{{"project_id", 12}};
        // The saved id is what puts the 12 into request paths such as /api/state/12/declarative.
        // No cache section is saved, so a test starts without stored tags.
        local_config::save_local_config(repo_.path(), config);
    }

    // Takes fractional seconds so a test can stand just inside the window, as with 59.9s. The
    // clock lambda copies the computed time, so it outlives this call and gives the same instant
    // however often the hydrate reads it.
    HydrateOptions at(std::chrono::duration<double> after_start, bool force = false) {
        const auto now = START + std::chrono::duration_cast<std::chrono::microseconds>(after_start);
        return {.force = force, .clock = [now] { return now; }};
    }

    // Nothing in these tests resets the recording, so the expected counts are running totals over
    // the whole test.
    std::size_t requests() const { return service_.requests().size(); }
    fs::path marker() const { return paths::hydrate_attempts_yaml(repo_.path()); }
    // Goes through the production reader, so it shows which keys are held but not whether the file
    // exists; tests that care about that look at marker() itself.
    Map markers() const {
        return detail::read_hydrate_attempts(repository_files::RepositoryFiles(repo_.path()));
    }
    // The configuration as the repository holds it when a view asks.
    local_config::LocalConfig config() const {
        // Loaded anew on each call, so a configuration saved halfway through a test, such as the
        // one with an empty project_id, reaches the next hydrate.
        return local_config::load_local_config(repo_.path());
    }

    TempHome home_;
    TempRepo repo_;
    // Must stay above url_: members are built in declaration order, and the initializer of url_
    // asks the service for its address.
    FakeService service_;
    ScopedEnv key_{"TAVRIN_API_KEY", "key"};
    ScopedEnv url_{"TAVRIN_API_URL", service_.url()};
};

// ---- declarative artifacts ---------------------------------------------------------------------

TEST_F(Hydrate, AMissIsFetchedAloneWrittenAndThenRead) {
    // Without this precondition the read after the hydrate could succeed on a file that was
    // already there.
    ASSERT_FALSE(
        read_state_category(repository_files::RepositoryFiles(repo_.path()), "kind").cache_present);
    EXPECT_TRUE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                          "tavrinstate", at(0s)));
    EXPECT_EQ(read_state_category(repository_files::RepositoryFiles(repo_.path()), "kind").value,
              Value("tavrinstate"));

    ASSERT_EQ(requests(), 1u) << "one artifact, never all four";
    EXPECT_EQ(service_.last().path, "/api/state/12/declarative");
    // No tag is stored yet, so the request has to be unconditional; a 304 would leave nothing to
    // write.
    EXPECT_EQ(service_.last().header("If-None-Match"), std::nullopt);
    // A read-path miss is no sync: no summary, no sync time, only the artifact's tag.
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/.platform/architecture.txt"));
    const Value cache = Value(local_config::load_local_config(repo_.path()))["cache"];
    EXPECT_EQ(cache["last_synced"], Value());
    // The double quotes belong to an HTTP entity tag and are stored with it, so the value can go
    // back in If-None-Match unchanged.
    EXPECT_EQ(cache["etags"], Value(Map{{"tavrinstate", "\"tavrinstate-1\""}}));
    EXPECT_FALSE(fs::exists(marker())) << "a success without a marker writes none";
}

// The 404 at 0s opens a window that ends at 60s. The forced call at 30s fails too and stamps
// again, which moves the end to 90s: 89.9s is still held back, and 90s, exactly sixty seconds
// after the stamp, asks again. The request total runs 1, 1, 2, 3, 3, 4.
TEST_F(Hydrate, AMissingItemIsNotAskedForAgainWithinAMinute) {
    service_.on("GET", "/api/state/:id/diagram", Reply::text(404, "{}"));
    EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrindiagram", at(0s)));
    EXPECT_EQ(markers(), (Map{{"declarative:tavrindiagram", "2025-03-03T09:00:00Z"}}));
    // Comparing the map alone would miss a rewrite with the same content, so the file's
    // modification time is kept as well.
    const auto stamped = fs::last_write_time(marker());

    EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrindiagram", at(59.9s)));
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(fs::last_write_time(marker()), stamped) << "suppressed calls write nothing";
    // Time may step back from 59.9s to 10s here because each call carries its own clock. The
    // diagram's window is still open at 10s, so this request shows that it covers one key.
    EXPECT_TRUE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                          "tavrinstate", at(10s)))
        << "each item has its own key";

    EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrindiagram", at(30s, true)));
    EXPECT_EQ(requests(), 3u) << "force always asks";
    EXPECT_EQ(markers()["declarative:tavrindiagram"], Value("2025-03-03T09:00:30Z"));

    EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrindiagram", at(89.9s)));
    EXPECT_EQ(requests(), 3u);
    service_.on("GET", "/api/state/:id/diagram", Reply::text(200, "nodes: []\n"));
    EXPECT_TRUE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                          "tavrindiagram", at(90s)));
    EXPECT_EQ(requests(), 4u);
    // Removing the last key leaves an empty mapping in the file rather than deleting the file.
    EXPECT_EQ(read_file(marker()), "{}\n") << "the success removed the only marker";
}

// Nothing was asked, so nothing opens the window: the first call after signing in (or
// linking) asks the service at once.
TEST_F(Hydrate, WithoutAKeyOrAProjectNothingIsAskedAndNothingIsStamped) {
    {
        // Unsets the key the fixture provides until the end of the block, so the calls after it
        // are signed in again.
        ScopedEnv no_key("TAVRIN_API_KEY", std::nullopt);
        EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                               config(), "tavrinstate", at(0s)));
        EXPECT_FALSE(hydrate_specs_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                         "auth", at(0s)));
    }
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(markers().empty());
    // One second after the refused call for the same domain: had that one left a stamp, this call
    // would be held back and the count would stay at zero. The return value is left unchecked
    // because the request is the point.
    hydrate_specs_cache(repository_files::RepositoryFiles(repo_.path()), config(), "auth", at(1s));
    EXPECT_EQ(requests(), 1u) << "signed in: the service is asked within the minute";

    // An empty string as project_id counts as not linked, just as a missing API key counts as not
    // signed in: the answer is false and no request goes out.
    Map unlinked{{"project_id", ""}};
    local_config::save_local_config(repo_.path(), unlinked);
    EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrinstate", at(2s)));
    EXPECT_EQ(requests(), 1u);
    EXPECT_FALSE(markers().contains("declarative:tavrinstate"));
}

// A failed fetch answers false, but a URL the client refuses to use throws CommandError through
// the hydrate. It leaves no stamp, so the next call is not held back by this one.
TEST_F(Hydrate, ARefusedServiceUrlReachesTheCallerAndMarksNothing) {
    ScopedEnv url("TAVRIN_API_URL", "http://example.com");
    EXPECT_THROW(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrinstate", at(0s)),
                 errors::CommandError);
    EXPECT_FALSE(fs::exists(marker()));
}

// ---- specs and canonical docs ------------------------------------------------------------------

TEST_F(Hydrate, TheSpecsBatchWritesEveryUsableRowAndAnswersForTheOneAsked) {
    // One row for each way to be unusable: an upper-case letter, a slash, a dot, empty content and
    // a row that is not a mapping. The domain "auth" comes twice and the later row wins, so one
    // spec is left on disk.
    const Value batch =
        Map{{"specs", List{Map{{"domain", "auth"}, {"content", "# Auth\n"}},
                           Map{{"domain", "Billing"}, {"content", "x"}},
                           Map{{"domain", "a/b"}, {"content", "x"}},
                           Map{{"domain", "v1.2"}, {"content", "x"}},
                           Map{{"domain", "empty"}, {"content", ""}},
                           Map{{"domain", "auth"}, {"content", "# Auth, later\n"}}, "not a row"}},
            {"canonical_docs", List{Map{{"name", "architecture"}, {"content", "# Doc\n"}}}}};
    service_.on("GET", "/api/state/:id/specs", Reply::json(batch));

    // The answer concerns the domain asked for, not the batch: "empty" has no content, so the
    // result is false and "specs:empty" is stamped, although "auth" was written.
    EXPECT_FALSE(hydrate_specs_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                     "empty", at(0s)));
    EXPECT_EQ(read_cached_spec(repository_files::RepositoryFiles(repo_.path()), "auth").content,
              "# Auth, later\n")
        << "the rows that came are written although the one asked for did not";
    EXPECT_EQ(list_cached_specs(repository_files::RepositoryFiles(repo_.path())).size(), 1u);
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/docs")) << "specs and docs never mix";
    EXPECT_EQ(service_.last().query, "include_content=true");

    // A second after the failure, yet not held back, because "specs:auth" is a different key from
    // "specs:empty".
    EXPECT_TRUE(hydrate_specs_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                    "auth", at(1s)));
    // Without a domain, true means that the batch held at least one usable row.
    EXPECT_TRUE(hydrate_specs_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                    std::nullopt, at(2s)));
    // Specs and docs come in the same answer, but each function writes its own half, which is why
    // the docs folder was still absent after the specs calls.
    EXPECT_TRUE(hydrate_canonical_docs_cache(repository_files::RepositoryFiles(repo_.path()),
                                             config(), "architecture", at(3s)));
    EXPECT_EQ(
        read_cached_canonical_doc(repository_files::RepositoryFiles(repo_.path()), "architecture")
            .content,
        "# Doc\n");
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/docs/auth.md"));
    EXPECT_EQ(markers(), (Map{{"specs:empty", "2025-03-03T09:00:00Z"}}))
        << "other successes leave the failed key";
    EXPECT_FALSE(Value(local_config::load_local_config(repo_.path())).get("cache"))
        << "a batch without tags leaves the metadata alone";
}

TEST_F(Hydrate, ABatchWithoutUsableRowsAnswersFalseUnderItsWildcardKey) {
    // Here "specs" is a string instead of a list and "canonical_docs" is absent. An empty name and
    // no name both stamp the "*" key of their kind.
    service_.on("GET", "/api/state/:id/specs", Reply::json(Map{{"specs", "none"}}));
    EXPECT_FALSE(
        hydrate_specs_cache(repository_files::RepositoryFiles(repo_.path()), config(), "", at(0s)));
    EXPECT_FALSE(hydrate_canonical_docs_cache(repository_files::RepositoryFiles(repo_.path()),
                                              config(), std::nullopt, at(0s)));
    // Each further malformed answer is asked for under a new name, x and then y. All calls happen
    // at 0s, so reusing a key would be held back and the new answer would not be tried.
    service_.on("GET", "/api/state/:id/specs", Reply::json(List{1}));
    EXPECT_FALSE(hydrate_canonical_docs_cache(repository_files::RepositoryFiles(repo_.path()),
                                              config(), "x", at(0s)));
    service_.on("GET", "/api/state/:id/specs", Reply::text(200, "not json"));
    EXPECT_FALSE(hydrate_canonical_docs_cache(repository_files::RepositoryFiles(repo_.path()),
                                              config(), "y", at(0s)));
    Map expected;
    for (const char* key : {"specs:*", "canonical_docs:*", "canonical_docs:x", "canonical_docs:y"})
        expected.set(key, "2025-03-03T09:00:00Z");
    EXPECT_EQ(markers(), expected);
}

// ---- the marker file ---------------------------------------------------------------------------

TEST_F(Hydrate, OnlyATextStampYoungerThanTheWindowSuppresses) {
    struct Case {
        const char* name;
        std::string file;
        bool recent;
    };
    // Ages are measured against START: 08:59:00.1 is 59.9 seconds old and suppresses, while
    // 08:59:00 is exactly 60 and does not. A stamp 50 seconds ahead also suppresses. Unquoted, a
    // timestamp is not a YAML string, so it does not count as a stamp.
    const Case cases[] = {
        {"fresh stamp", "k: '2025-03-03T08:59:00.1Z'\n", true},
        {"exactly 60 seconds", "k: '2025-03-03T08:59:00Z'\n", false},
        {"offset form", "k: '2025-03-03T08:59:30+00:00'\n", true},
        {"in the future", "k: '2025-03-03T09:00:50Z'\n", true},
        {"unquoted timestamp", "k: 2025-03-03T08:59:30Z\n", false},
        {"a number", "k: 5\n", false},
        {"not a time", "k: soon\n", false},
        {"empty file", "", false},
        {"a list", "- k\n", false},
        {"invalid YAML", "k: [\n", false},
        {"not UTF-8", "k: '2025-03-03T08:59:30Z' \xff\n", false},
    };
    for (const auto& c : cases) {
        write_file(marker(), c.file);
        EXPECT_EQ(
            detail::recently_attempted(repository_files::RepositoryFiles(repo_.path()), "k", START),
            c.recent)
            << c.name;
    }
    // A damaged file suppresses nothing and the next failure (the service has no such
    // artifact) replaces it.
    service_.on("GET", "/api/state/:id/diagram", Reply::text(404, "{}"));
    // The marker still holds the bytes of the last case, which are not UTF-8. Comparing the whole
    // map afterwards shows that the old key k is gone.
    EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrindiagram", at(0s)));
    EXPECT_EQ(markers(), (Map{{"declarative:tavrindiagram", "2025-03-03T09:00:00Z"}}));
}

TEST_F(Hydrate, TheMarkerFileReadsBackInPythonWithTextStamps) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The service answers neither request: both are stamped.
    service_.on("GET", "/api/state/:id/specs", Reply::text(500, "boom"));
    hydrate_specs_cache(repository_files::RepositoryFiles(repo_.path()), config(), "auth", at(0s));
    hydrate_canonical_docs_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                 std::nullopt, at(1s));
    // PyYAML turns an unquoted timestamp into a datetime, so printing the type name proves the
    // stamps were written quoted. Sorting keeps the expectation independent of the key order in
    // the file.
    const std::string script =
        "import sys,yaml\nm=yaml.safe_load(sys.stdin)\n"
        "print(sorted((k, type(v).__name__, v) for k, v in m.items()))\n";
    EXPECT_EQ(test::run_python(script, read_file(marker())),
              "[('canonical_docs:*', 'str', '2025-03-03T09:00:01Z'), "
              "('specs:auth', 'str', '2025-03-03T09:00:00Z')]\n");
    // An empty map has to be written as "{}", since an empty document would load as None in
    // Python.
    detail::write_hydrate_attempts(repository_files::RepositoryFiles(repo_.path()), Map{});
    EXPECT_EQ(test::run_python("import sys,yaml\nprint(yaml.safe_load(sys.stdin))\n",
                               read_file(marker())),
              "{}\n");
}

// A clone can commit the marker as a link to a file of the user: the link and its target stay,
// and the hydrate goes on as if no marker were kept, asking again the next time.
TEST_F(Hydrate, AMarkerCommittedAsALinkIsLeftAloneAndTheHydrateGoesOn) {
    const fs::path target = home_.path() / "user-file";
    write_file(target, "the user's own\n");
    fs::create_directories(marker().parent_path());
    fs::create_symlink(target, marker());
    service_.on("GET", "/api/state/:id/diagram", Reply::text(404, "{}"));

    EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrindiagram", at(0s)));
    // One second after a miss this would normally be held back; it is asked because the stamp
    // could not be kept behind the link.
    EXPECT_FALSE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()),
                                           config(), "tavrindiagram", at(1s)));
    EXPECT_EQ(requests(), 2u) << "without a marker kept, the miss is asked again";
    service_.on("GET", "/api/state/:id/diagram", Reply::text(200, "nodes: []\n"));
    // A success normally removes its key from the marker, so this path must leave the link alone
    // as well.
    EXPECT_TRUE(hydrate_declarative_cache(repository_files::RepositoryFiles(repo_.path()), config(),
                                          "tavrindiagram", at(2s)));

    EXPECT_TRUE(fs::is_symlink(marker()));
    EXPECT_EQ(read_file(target), "the user's own\n");
}

TEST_F(Hydrate, ClearingAllDropsTheMarkerFile) {
    // Clearing must also work when there is no marker file; an exception here would fail the test.
    clear_all_hydrate_attempts(repository_files::RepositoryFiles(repo_.path()));
    EXPECT_FALSE(fs::exists(marker()));
    write_file(marker(), "k: '2025-03-03T09:00:00Z'\n");
    clear_all_hydrate_attempts(repository_files::RepositoryFiles(repo_.path()));
    EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace tavrin::context_cache
