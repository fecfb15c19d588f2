/*
 * Tests the full refresh of the context cache: fetching the project's context, writing and pruning
 * the local files, and, when the workspace may be changed, passing skills to agent adapters and
 * writing instruction files. The fixture reloads the configuration from disk before each refresh,
 * so tags saved by one refresh are sent by the next. Several tests therefore refresh once to fill
 * the cache, clear the recorded requests, change something on disk and refresh again. Results are
 * judged by the request headers, the files left behind and the stage, error and left_alone fields
 * of the result.
 */
#include "tavrin/services/context_refresh/context_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/recording_adapter.hpp"
#include "support/fake_service.hpp"
#include "support/refusal_lines.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/services/context_cache/hydrate.hpp"
#include "tavrin/services/context_refresh/refresh_debug_log.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::context_refresh {
namespace {

using test::FakeService;
using test::read_file;
using test::RecordedRequest;
using test::RecordingAdapter;
using test::Reply;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// The modification time of every file the cache writer or the constraints merge keeps; with
// `age`, each is first moved to the past, so that any later rewrite shows.
std::map<fs::path, fs::file_time_type> cache_file_times(const fs::path& repo, bool age = false) {
    std::map<fs::path, fs::file_time_type> times;
    // Ten days back is far beyond any timestamp granularity. Without it, a rewrite straight after
    // the first refresh could land on the same file time and go unnoticed.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(240);
    for (const fs::path& root :
         {paths::platform_dir(repo), paths::specs_dir(repo), paths::canonical_docs_dir(repo)}) {
        // The iterator throws when its root does not exist, so call this only after a refresh has
        // created all three folders.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const fs::path& file = entry.path();
            // True for a file exactly two levels below the guidance folder, such as
            // project/runbook.md. Those files, config.yaml and lock files are left out, so a
            // rewrite of them does not fail the comparison.
            const bool written_out = file.parent_path().parent_path() == paths::guidance_dir(repo);
            if (!entry.is_regular_file() || written_out || file.filename() == "config.yaml" ||
                file.extension() == ".lock")
                continue;
            if (age) fs::last_write_time(file, past);
            // Reads the time back instead of storing the requested one, because a file system may
            // round it; a later call can then compare for equality.
            times[file] = fs::last_write_time(file);
        }
    }
    return times;
}

// A linked repository, the loopback service and a registry of recording adapters; the
// platform skills install is switched off unless a test turns it on.
class Refresh : public ::testing::Test {
  protected:
    Refresh() {
        std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
        for (const char* name : {"claude-code", "codex-cli"}) {
            auto recording = std::make_unique<RecordingAdapter>(name);
            // The raw pointer is taken before ownership moves on. The adapter itself stays where
            // it is on the heap, so the pointer remains good for as long as registry_ lives.
            adapter_[name] = recording.get();
            adapters.push_back(std::move(recording));
        }
        registry_ = std::make_unique<adapter_registry::ScopedAdapterRegistry>(std::move(adapters));
    }

    RefreshResult refresh(bool mutate_workspace = false, Value project = 12) {
        return refresh_at(service_.url(), mutate_workspace, std::move(project));
    }
    // Loads the configuration on each call, which is how tags saved by an earlier refresh reach
    // this one. The project goes in separately, so a test can pass an empty or null one while the
    // saved configuration stays linked.
    RefreshResult refresh_at(const std::string& url, bool mutate_workspace = false,
                             Value project = 12) {
        return refresh_context_cache_detailed({"key", url}, files_,
                                              local_config::load_local_config(repo_.path()),
                                              project, {.mutate_workspace = mutate_workspace});
    }
    // Matches on the end of the path, so "/map" finds the request whatever project prefix it has.
    // The requests are returned as copies and stay usable after the recording is cleared.
    std::vector<RecordedRequest> requests_to(std::string_view path_end) const {
        std::vector<RecordedRequest> found;
        for (const auto& request : service_.requests())
            if (request.path.ends_with(path_end)) found.push_back(request);
        return found;
    }
    fs::path platform(const std::string& file) const {
        return paths::platform_dir(repo_.path()) / file;
    }
    Value cache_section() const {
        return Value(local_config::load_local_config(repo_.path()))["cache"];
    }

    TempHome home_;
    TempRepo repo_;
    // Built from repo_, so it has to stay declared below it.
    const repository_files::RepositoryFiles files_{repo_.path()};
    FakeService service_;
    ScopedEnv skip_install_{"TAVRIN_SKIP_PLATFORM_SKILLS", "1"};
    // Borrowed pointers for looking at what each adapter received; registry_ owns the adapters.
    std::map<std::string, RecordingAdapter*> adapter_;
    std::unique_ptr<adapter_registry::ScopedAdapterRegistry> registry_;
};

TEST_F(Refresh, AnEmptyRepositoryFillsItsCache) {
    // Seeds a marker left by an earlier read miss. The refresh has to drop the file, which is
    // checked near the end, or old stamps could hold back hydrates after a full sync.
    context_cache::detail::write_hydrate_attempts(repository_files::RepositoryFiles(repo_.path()),
                                                  Map{{"declarative:tavrinstate", "x"}});
    const RefreshResult result = refresh();

    ASSERT_TRUE(result.ok) << result.stage.value_or("") << " " << result.error.value_or("");
    EXPECT_EQ(result.stage, std::nullopt);
    for (const char* file : {"tavrinstate.yaml", "tavrinmap.yaml", "tavrinrules.yaml",
                             "tavrindiagram.yaml", "architecture.txt", "system-context.md"})
        EXPECT_TRUE(fs::exists(platform(file))) << file;
    EXPECT_EQ(read_file(paths::specs_dir(repo_.path()) / "auth" / "spec.md"), "# Auth\n");
    EXPECT_EQ(read_file(paths::canonical_docs_dir(repo_.path()) / "overview.md"), "# Overview\n");
    EXPECT_EQ(read_file(paths::guidance_dir(repo_.path()) / "project" / "runbook.md"),
              "# Runbook\n");
    // The whole map is compared, so a tag saved for anything beyond these four, such as the rules,
    // would fail the test.
    EXPECT_EQ(cache_section()["etags"], Value(Map{{"specs", "\"specs-1\""},
                                                  {"tavrindiagram", "\"tavrindiagram-1\""},
                                                  {"tavrinmap", "\"tavrinmap-1\""},
                                                  {"tavrinstate", "\"tavrinstate-1\""}}));
    EXPECT_FALSE(fs::exists(paths::hydrate_attempts_yaml(repo_.path())));
    EXPECT_FALSE(fs::exists(repo_ / "CLAUDE.md")) << "the hook path leaves the workspace alone";
    // The adapter has been given nothing at all, which differs from having been given an empty
    // list.
    EXPECT_EQ(adapter_["claude-code"]->written, std::nullopt);
}

TEST_F(Refresh, ASecondRefreshSendsEveryStoredTagAndRewritesNoCacheFile) {
    ASSERT_TRUE(refresh().ok);
    // Ages the files and records their times in one step; the call after the second refresh only
    // reads.
    const auto before = cache_file_times(repo_.path(), true);
    service_.clear_requests();
    ASSERT_TRUE(refresh().ok);

    for (const auto& [path, tag] :
         std::map<std::string, std::string>{{"/declarative", "\"tavrinstate-1\""},
                                            {"/map", "\"tavrinmap-1\""},
                                            {"/diagram", "\"tavrindiagram-1\""},
                                            {"/specs", "\"specs-1\""}}) {
        // Has to be an ASSERT, since the next line indexes the first element. The recording was
        // cleared, so the one request counted belongs to the second refresh.
        ASSERT_EQ(requests_to(path).size(), 1u) << path;
        EXPECT_EQ(requests_to(path)[0].header("If-None-Match"), tag) << path;
    }
    // The maps compare paths as well as times, so a file that was deleted or added also fails
    // here, not just a rewritten one.
    EXPECT_EQ(cache_file_times(repo_.path()), before);
    EXPECT_TRUE(fs::exists(paths::specs_dir(repo_.path()) / "auth" / "spec.md"))
        << "a 304 for the specs prunes nothing";
}

TEST_F(Refresh, ADeletedCacheFileIsFetchedAgainInsteadOfAnswered304) {
    ASSERT_TRUE(refresh().ok);
    // Removes a single file and a whole folder, two shapes of the same gap. A 304 carries no body,
    // so sending the stored tag for either would leave the gap in place.
    fs::remove(platform("tavrinstate.yaml"));
    fs::remove_all(paths::specs_dir(repo_.path()));
    service_.clear_requests();
    ASSERT_TRUE(refresh().ok);
    EXPECT_EQ(requests_to("/declarative").at(0).header("If-None-Match"), std::nullopt);
    EXPECT_EQ(requests_to("/specs").at(0).header("If-None-Match"), std::nullopt);
    // Only the tags of missing parts are held back; the map is still on disk, so its request stays
    // conditional.
    EXPECT_EQ(requests_to("/map").at(0).header("If-None-Match"), "\"tavrinmap-1\"");
    EXPECT_TRUE(fs::exists(platform("tavrinstate.yaml")));
    EXPECT_TRUE(fs::exists(paths::specs_dir(repo_.path()) / "auth" / "spec.md"));
}

// While one spec folder is left the "specs" tag used to survive, the service answered 304 and
// a deleted folder or docs directory never came back.
TEST_F(Refresh, AnySpecOrDocTheLastAnswerServedBringsTheFullAnswerBackOnceDeleted) {
    const fs::path specs = paths::specs_dir(repo_.path());
    const fs::path docs = paths::canonical_docs_dir(repo_.path());
    // Behaves like a real tagged endpoint: a matching If-None-Match gets an empty 304 and anything
    // else the full answer. If the refresh sent the tag after a deletion, the deleted files would
    // not come back. Two specs are served so that one remains when the other is deleted.
    service_.on("GET", "/api/state/:id/specs", [](const RecordedRequest& request) {
        const std::string tag = "\"specs-2\"";
        if (request.header("If-None-Match") == tag) return Reply::text(304, "");
        return Reply::json(
                   Map{{"specs", List{Map{{"domain", "auth"}, {"content", "# Auth\n"}},
                                      Map{{"domain", "billing"}, {"content", "# Billing\n"}}}},
                       {"canonical_docs",
                        List{Map{{"name", "overview"}, {"content", "# Overview\n"}}}}})
            .with_header("ETag", tag);
    });
    ASSERT_TRUE(refresh().ok);
    // The first round deletes one spec folder while "auth" stays, the second the whole docs folder
    // while the specs stay. Each round restores what it deleted, so the next one starts from a
    // complete cache.
    for (const fs::path& deleted : {specs / "billing", docs}) {
        fs::remove_all(deleted);
        service_.clear_requests();
        ASSERT_TRUE(refresh().ok);
        EXPECT_EQ(requests_to("/specs").at(0).header("If-None-Match"), std::nullopt) << deleted;
        EXPECT_EQ(read_file(specs / "billing" / "spec.md"), "# Billing\n") << deleted;
        EXPECT_EQ(read_file(docs / "overview.md"), "# Overview\n") << deleted;
    }
    // With every served file in place the tag goes out again.
    service_.clear_requests();
    ASSERT_TRUE(refresh().ok);
    EXPECT_EQ(requests_to("/specs").at(0).header("If-None-Match"), "\"specs-2\"");
}

TEST_F(Refresh, TheServedSpecsReplaceThePrunedOnesAndUnsafeRowsAreSkipped) {
    const fs::path specs = paths::specs_dir(repo_.path());
    const fs::path docs = paths::canonical_docs_dir(repo_.path());
    // Sets up what pruning must tell apart. A spec folder that is not served, or is served with
    // empty content, goes, and so does an unserved .md file directly in the docs folder. A plain
    // file among the specs, a docs file with another extension and a nested docs folder all stay.
    write_file(specs / "old" / "spec.md", "old");
    write_file(specs / "empty" / "spec.md", "served empty now");
    write_file(specs / "README", "a file stays");
    write_file(docs / "stale.md", "old");
    write_file(docs / "notes.txt", "stays");
    write_file(docs / "nested" / "x.md", "stays");
    // The bad rows are an upper-case domain, a path that climbs out of the folder, a row that is
    // not a mapping and a doc name with a dot. Each is skipped with its own warning while the good
    // rows of the same answer are written.
    service_.on("GET", "/api/state/:id/specs",
                Reply::json(Map{
                    {"specs", List{Map{{"domain", "auth"}, {"content", "# A\n"}},
                                   Map{{"domain", "Billing"}, {"content", "x"}},
                                   Map{{"domain", "../etc"}, {"content", "x"}}, "not a row",
                                   Map{{"domain", "empty"}, {"content", ""}}}},
                    {"canonical_docs", List{Map{{"name", "architecture"}, {"content", "# Arch\n"}},
                                            Map{{"name", "a.b"}, {"content", "x"}}}}}));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(refresh().ok);
    const std::string warnings = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_file(specs / "auth" / "spec.md"), "# A\n");
    EXPECT_FALSE(fs::exists(specs / "old"));
    EXPECT_FALSE(fs::exists(specs / "empty"));
    EXPECT_TRUE(fs::exists(specs / "README"));
    EXPECT_EQ(read_file(docs / "architecture.md"), "# Arch\n");
    EXPECT_FALSE(fs::exists(docs / "stale.md"));
    EXPECT_TRUE(fs::exists(docs / "notes.txt"));
    EXPECT_TRUE(fs::exists(docs / "nested" / "x.md"));
    for (const char* line : {"Skipping spec with unsafe domain during sync: 'Billing'",
                             "Skipping spec with unsafe domain during sync: '../etc'",
                             "Skipping malformed spec row during sync",
                             "Skipping canonical doc with unsafe name during sync: 'a.b'"})
        EXPECT_NE(warnings.find(line), std::string::npos) << line << "\n" << warnings;
    // A null pointer means the key is absent, so the next refresh has no specs tag to send and
    // gets the full answer.
    EXPECT_EQ(cache_section()["etags"].get("specs"), nullptr) << "this answer carried no tag";
}

TEST_F(Refresh, AFailedOptionalFetchCostsOnlyItsOwnPart) {
    write_file(platform("tavrinrules.yaml"), "principles: {}\n");
    // The rules endpoint refuses with 403 while the other endpoints answer as usual. The refresh
    // must still succeed and write the state file, reporting the refusal only in the log.
    service_.on("GET", "/api/agent/projects/:id/govern/rules/resolved",
                Reply::json(Map{{"detail", "forbidden"}}, 403));
    // Turned on just for the captured refresh, whose log is searched for the non-fatal message,
    // and off again before the checks so that other tests do not run with it.
    log::set_verbose(true);
    testing::internal::CaptureStderr();
    const RefreshResult result = refresh();
    const std::string logged = testing::internal::GetCapturedStderr();
    log::set_verbose(false);
    EXPECT_TRUE(result.ok);
    EXPECT_NE(logged.find("Guardrails fetch failed (non-fatal): "), std::string::npos) << logged;
    EXPECT_TRUE(fs::exists(platform("tavrinstate.yaml")));
}

TEST_F(Refresh, AFailureNamesItsStageAndWhatWentWrongNeverTheMessage) {
    // An empty string and a null project both stop the refresh before any request goes out. The
    // stage alone says why, and the error stays unset.
    EXPECT_EQ(refresh(false, "").stage, "missing_project_id");
    EXPECT_EQ(refresh(false, Value()).error, std::nullopt);
    EXPECT_TRUE(service_.requests().empty());

    const std::string context = "/api/agent/projects/:id/context/full";
    const struct {
        const char* name;
        // Prepares the service or the disk when the case runs, not when the table is built. It
        // returns a URL because the refused connection needs an address other than the service's.
        std::function<std::string(FakeService&)> arrange;  // the base URL to refresh against
        const char* stage;
        const char* error;
    } cases[] = {
        {"a refused connection", [](FakeService&) { return test::unreachable_url(); },
         "fetch_context", "could not connect to the service"},
        {"a refused key",
         [&](FakeService& service) {
             // The body says "secret" so that a leak would show: the error is compared as a whole
             // with a fixed sentence, and any text taken from the answer would break the match.
             service.on("GET", context, Reply::text(401, R"({"message":"secret"})"));
             return service.url();
         },
         "fetch_context", "the service refused the API key (HTTP 401)"},
        {"an unknown project",
         [&](FakeService& service) {
             service.on("GET", context, Reply::json(Map{}, 404));
             return service.url();
         },
         "fetch_context", "the service knows no such project for the key (HTTP 404)"},
        {"a failing service",
         [&](FakeService& service) {
             service.on("GET", context, Reply::text(500, "secret"));
             return service.url();
         },
         "fetch_context", "the service failed (HTTP 500)"},
        {"an answer that is not JSON",
         [&](FakeService& service) {
             service.on("GET", context, Reply::text(200, "secret"));
             return service.url();
         },
         "fetch_context", "the service's answer is not JSON"},
        {"a file where the specs folder goes",
         [&](FakeService& service) {
             // The context must be fetched successfully first, or the refresh would stop at
             // fetch_context. The file placed where the specs folder belongs then makes the write
             // stage fail. It stays on disk, so this case has to come last in the table.
             service.on("GET", context, Reply::json(Map{{"architecture", List{}}}));
             write_file(paths::specs_dir(repo_.path()), "a file where the specs directory goes");
             return service.url();
         },
         "write_local_caches", "a file could not be read or written (Not a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arrange step runs while the argument is being evaluated, so the scripted reply is in
        // place before the refresh starts.
        const RefreshResult result = refresh_at(c.arrange(service_));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.stage, c.stage);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.log_path, std::nullopt) << "debugging is off";
        EXPECT_FALSE(fs::exists(sync_log_path(repo_.path())));
    }
}

// A cache file or spec domain kept as a link is left alone and named once; every other file of
// the answer is written and the refresh succeeds, saying how many it left alone.
TEST_F(Refresh, AFileItMayNotUseSkipsItselfAndTheRestIsWritten) {
    service_.on(
        "GET", "/api/state/:id/specs",
        Reply::json(
            Map{{"specs", List{Map{{"domain", "auth"}, {"content", "# Auth\n"}},
                               Map{{"domain", "billing"}, {"content", "# Bill\n"}}}},
                {"canonical_docs", List{Map{{"name", "overview"}, {"content", "# Overview\n"}}}}}));
    const TempDir outside;
    write_file(outside / "state.yaml", "mine: 1\n");
    write_file(repo_ / "docs/auth/spec.md", "# Kept by hand\n");
    fs::create_directories(paths::specs_dir(repo_.path()));
    // A relative link resolves from the folder that holds it: from .tavrin/specs, two levels up is
    // the repository root, so this points at the docs/auth folder inside the repository. The state
    // file below links to a place outside it, and both kinds must be left alone.
    fs::create_directory_symlink("../../docs/auth", paths::specs_dir(repo_.path()) / "auth");
    fs::create_directories(paths::platform_dir(repo_.path()));
    fs::create_symlink(outside / "state.yaml", paths::state_yaml(repo_.path()));

    // A warning already given is not repeated within the process, so without this reset an earlier
    // test could swallow the lines counted below.
    log::detail::forget_said_warnings();
    testing::internal::CaptureStderr();
    const RefreshResult result = refresh();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok) << result.stage.value_or("") << " " << result.error.value_or("");
    // The two are the linked "auth" folder and the linked state file.
    EXPECT_EQ(result.left_alone.size(), 2u);
    EXPECT_EQ(read_file(outside / "state.yaml"), "mine: 1\n");
    EXPECT_EQ(read_file(repo_ / "docs/auth/spec.md"), "# Kept by hand\n");
    EXPECT_EQ(read_file(paths::specs_dir(repo_.path()) / "billing/spec.md"), "# Bill\n");
    EXPECT_EQ(read_file(paths::canonical_docs_dir(repo_.path()) / "overview.md"), "# Overview\n");
    EXPECT_TRUE(fs::exists(paths::map_yaml(repo_.path())));
    // The sync time is recorded even though two files were skipped, because leaving a link alone
    // does not count as a failure.
    EXPECT_TRUE(cache_section()["last_synced"].is_string());
    // Exactly one mention each: a link met more than once during the refresh must not repeat its
    // warning.
    for (const char* link : {".tavrin/specs/auth is a link to ", "tavrinstate.yaml is a link to "})
        EXPECT_EQ(test::count_of(err, link), 1u) << err;
}

TEST_F(Refresh, WithDebuggingOnTheFailureGoesToTheCappedLog) {
    ScopedEnv debug("TAVRIN_DEBUG", "1");
    // Starts the log ten bytes over the cap, so the next entry triggers a trim.
    write_file(sync_log_path(repo_.path()), std::string(SYNC_LOG_CAP_BYTES + 10, 'x'));
    service_.on("GET", "/api/agent/projects/:id/context/full", Reply::text(500, "secret body"));
    const RefreshResult result = refresh();
    EXPECT_EQ(result.stage, "fetch_context");
    ASSERT_EQ(result.log_path, sync_log_path(repo_.path()));
    const std::string log = read_file(*result.log_path);
    // The log is cut to its last SYNC_LOG_KEEP_BYTES bytes before the new entry is appended, so
    // the entry header begins exactly at that offset. Trimming after the append would put it
    // earlier.
    EXPECT_EQ(log.find("\n--- "), SYNC_LOG_KEEP_BYTES);
    // The entry names the failed stage in its header and puts the type and text of the exception
    // on the line after it.
    EXPECT_NE(log.find(" stage=fetch_context ---\nAgentApiError: API returned status 500"),
              std::string::npos)
        << log;
}

TEST_F(Refresh, AnInteractiveRefreshDistributesSkillsAndWritesTheInstructionBlocks) {
    Map config = local_config::load_local_config(repo_.path());
    // The unknown name comes first on purpose: if it stopped the loop, "codex" would get neither
    // its skills nor its AGENTS.md.
    config.set("agents", List{"no-such-agent", "codex"});
    local_config::save_local_config(repo_.path(), config);
    service_.on("GET", "/api/agent/:scopes/:id/skills",
                Reply::json(Map{{"skills", List{Map{{"contextType", "skill:review"},
                                                    {"content", "Review.\n"},
                                                    {"source", "project"}}}}}));
    ASSERT_TRUE(refresh(true).ok);
    // The recorded name joins the part of contextType after "skill:" with the row's source, so
    // "skill:review" from "project" becomes "review/project".
    EXPECT_EQ(adapter_["codex-cli"]->written, std::vector<std::string>{"review/project"})
        << "a saved \"codex\" reaches the adapter registered as codex-cli";
    EXPECT_NE(read_file(repo_ / "AGENTS.md").find("Project ID: 12"), std::string::npos)
        << "an agent the guidance writer does not know stops no other";
    // The claude-code adapter is registered but not among the saved agents, so it receives nothing
    // and no CLAUDE.md appears.
    EXPECT_EQ(adapter_["claude-code"]->written, std::nullopt);
    EXPECT_FALSE(fs::exists(repo_ / "CLAUDE.md"));
}

TEST_F(Refresh, WithoutConfiguredAgentsOnlyClaudeCodesBlockIsWritten) {
    // The skills request fails, yet the refresh succeeds and the instruction block is still
    // written: the two steps do not depend on each other.
    service_.on("GET", "/api/agent/:scopes/:id/skills", Reply::text(500, "{}"));
    ASSERT_TRUE(refresh(true).ok);
    EXPECT_TRUE(fs::exists(repo_ / "CLAUDE.md"));
    EXPECT_FALSE(fs::exists(repo_ / "AGENTS.md"));
    EXPECT_EQ(adapter_["claude-code"]->written, std::nullopt)
        << "a failed skills fetch skips the distribution";
}

// A caller that read the configuration at its start hands it over: the stored tags and the
// configured agents come from it, not from a second read of the file.
TEST_F(Refresh, TheConfigurationTheCallerReadIsTheOneUsed) {
    ASSERT_TRUE(refresh().ok);  // the file now holds every tag
    service_.clear_requests();
    // Differs from the file in both respects: it has no tags, while the file has all four, and it
    // names an agent, while the file names none. A second read of the file would send tags and
    // write CLAUDE.md instead of AGENTS.md.
    const Map given{{"project_id", 12}, {"agents", List{"codex"}}};
    ASSERT_TRUE(refresh_context_cache_detailed({"key", service_.url()},
                                               repository_files::RepositoryFiles(repo_.path()),
                                               given, 12, {.mutate_workspace = true})
                    .ok);
    for (const char* path : {"/declarative", "/map", "/diagram", "/specs"}) {
        ASSERT_EQ(requests_to(path).size(), 1u) << path;
        EXPECT_EQ(requests_to(path)[0].header("If-None-Match"), std::nullopt) << path;
    }
    EXPECT_TRUE(fs::exists(repo_ / "AGENTS.md"));
    EXPECT_FALSE(fs::exists(repo_ / "CLAUDE.md"));
}

TEST_F(Refresh, OnlyAnInteractiveRefreshRunsThePlatformSkillsInstall) {
    test::TempDir bin;
    // Stands in for the real npx and leaves a file in the repository as proof that it ran, so
    // nothing is installed or downloaded.
    write_file(bin / "npx", "#!/bin/sh\ntouch '" + (repo_ / ".installer-ran").string() + "'\n");
    fs::permissions(bin / "npx", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    // Lifts the switch the fixture sets; with it in place neither refresh would start the
    // installer and the last check would fail.
    ScopedEnv install("TAVRIN_SKIP_PLATFORM_SKILLS", std::nullopt);
    // The refresh without workspace changes has to come first, because the proof file from the
    // other one would remain and spoil the check that follows.
    ASSERT_TRUE(refresh(false).ok);
    EXPECT_FALSE(fs::exists(repo_ / ".installer-ran"));
    ASSERT_TRUE(refresh(true).ok);
    EXPECT_TRUE(fs::exists(repo_ / ".installer-ran"));
}

// A committed link in place of a cache folder would have the refresh prune and write a folder of
// the user: each is left alone, and the rest of the cache is still refreshed.
TEST_F(Refresh, CacheFoldersThatAreLinksAreNeitherWrittenNorPruned) {
    for (const fs::path& folder :
         {paths::specs_dir(repo_.path()), paths::canonical_docs_dir(repo_.path()),
          paths::guidance_dir(repo_.path()), paths::skills_dir(repo_.path())}) {
        test::TempDir canary;
        // Files that pruning would go for if it followed the link: an unserved domain for the
        // specs folder, a source folder for the guidance and a stale .md file for the docs. The
        // same set serves every folder in the loop.
        write_file(canary / "old-domain/spec.md", "# Mine\n");
        write_file(canary / "project/notes.md", "# Mine\n");
        write_file(canary / "stale.md", "# Mine\n");
        fs::create_directories(folder.parent_path());
        // The whole folder is the link here, not one entry inside it. The remove_all at the end of
        // the round deletes links without following them, so clearing the cache does not reach the
        // linked folder.
        fs::create_directory_symlink(canary.path(), folder);
        const auto before = test::snapshot_files(canary.path());

        const RefreshResult result = refresh();
        EXPECT_TRUE(result.ok) << folder << " " << result.error.value_or("");
        EXPECT_EQ(test::snapshot_files(canary.path()), before) << folder;
        // Shows that the refresh did its work: the unchanged snapshot alone would also hold if
        // nothing had been written at all.
        EXPECT_TRUE(fs::exists(platform("tavrinstate.yaml"))) << folder;
        // Each folder meets a first refresh: no entity tag makes the service answer "unchanged".
        fs::remove_all(paths::repo_dir(repo_.path()));
    }
}

}  // namespace
}  // namespace tavrin::context_refresh
