/*
 * Runs repository syncs against a temporary git repository and a fake HTTP service, checking which
 * steps ran, in what order, and what a failure in one does to the others. A test prepares the
 * configuration, log or pending attestation, starts a sync, then reads the result, the files and
 * the recorded requests. `sync` sets the link and environment itself and returns only the upload
 * and refresh part; `sync_repository_here` needs its caller to hold the environment and returns
 * the filing and resolution too. The expected order is filing, resolving the project, upload,
 * refresh.
 */
#include "tavrin/services/full_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "services/pending_log_lines.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/gitignore_entries.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/session_summary.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::full_sync {
namespace {

using repository_files::RepositoryFiles;

using namespace std::chrono_literals;
using test::FakeService;
using test::pending_lines;
using test::read_file;
using test::Reply;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// ---- the full sync --------------------------------------------------------------------------

class FullSync : public ::testing::Test {
  protected:
    // The full sync by hand of a repository linked to `project` (none: unlinked, and without
    // an origin to resolve one by), with `key` as the API key ("": none).
    SyncResult sync(Value project = 12, std::string key = "key") {
        // A falsy project only skips the write; it does not remove a link saved by an earlier call
        // in the same test.
        if (project.truthy())
            local_config::update_local_config(repo_.path(), Map{{"project_id", project}});
        // An empty key is passed as nullopt, not as an empty string. Both overrides are named
        // locals, so they last until the sync in the return statement has finished.
        const test::ScopedEnv api_key("TAVRIN_API_KEY",
                                      key.empty() ? std::nullopt : std::optional(key));
        const test::ScopedEnv url("TAVRIN_API_URL", service_.url());
        // Only the `synced` part is kept, so what this call filed or resolved cannot be checked
        // through the helper.
        return sync_repository(Road::BY_HAND,
                               invocation_context::resolve_session({.repo_root = repo_.path()}))
            .synced;
    }
    // A commit made with its attestation pending, as with git's hooks off: the filing's own.
    std::string commit_attested(const std::string& summary) {
        // Keeps everything under .tavrin/ out of what `git add -A` stages, and so out of the diff
        // that gets hashed.
        repo_.write(".gitignore", ".tavrin/\n");
        // The summary is also the file's content, so a second call in one test needs a different
        // summary or there is no change to commit.
        repo_.write("work.txt", summary + "\n");
        repo_.git({"add", "-A"});
        // The hash must be taken between staging and committing: before `add` the change is not in
        // the staged diff, and after the commit that diff is empty. The attestation is therefore
        // left pending for a commit that matches it.
        write_file(paths::commit_attestation(repo_.path()),
                   "summary: " + summary + "\nstaged_diff_hash: " +
                       git_identity::diff_hash(repo_.git({"diff", "--staged"})) + "\n");
        return repo_.commit(summary);
    }
    // `count` unsynced records of commits the repository holds (an upload skips any other),
    // then one synced record.
    std::string held_records(int count) {
        repo_.write(".gitignore", ".tavrin/\n");
        std::string log;
        // Each pass makes a real commit and puts what `commit` returns into its record. With a
        // count of 1 the log ends up with two lines, one unsynced and one synced.
        for (int i = 0; i < count; ++i)
            log += "{\"commit\": \"" + repo_.commit("work " + std::to_string(i)) +
                   "\", \"event\": \"commit_unattested\"}\n";
        return log + "{\"commit\": \"" + std::string(40, 'b') + "\", \"synced\": true}\n";
    }
    // Needs TAVRIN_API_KEY and TAVRIN_API_URL to be set by the caller for as long as the call
    // runs. Without an observer the steps go unheard, and only the returned result tells what
    // happened.
    RepositorySync sync_repository_here(SyncObserver* observer = nullptr) {
        return sync_repository(Road::MCP_TOOL,
                               invocation_context::resolve_session({.repo_root = repo_.path()}),
                               Value(), observer);
    }
    // GoogleTest builds a new fixture object for each test, so links, logs and recorded requests
    // do not carry over between tests, though they do between syncs within one.
    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

TEST_F(FullSync, WithoutAProjectOrAKeyOnlyTheLocalRepairsRun) {
    // Written once, before both passes, so that the later comparison proves the sync put the stock
    // example back over an edited one.
    write_file(paths::example_attestation(repo_.path()), "edited by hand\n");
    // The unlinked case has to come first: the second pass saves project 12 in the same
    // repository, and a falsy project would not undo that.
    for (const auto& [project, key] :
         std::vector<std::pair<Value, std::string>>{{Value(), "key"}, {12, ""}}) {
        const SyncResult result = sync(project, key);
        EXPECT_EQ(result.flags(),
                  (Map{{"attestations_uploaded", false}, {"cache_refreshed", false}}));
        // No upload result at all, which differs from an upload that was tried and failed.
        EXPECT_EQ(result.upload, std::nullopt);
    }
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(read_file(paths::example_attestation(repo_.path())),
              hook_scripts::example_attestation());
    const std::string ignored = read_file(repo_ / ".gitignore");
    // Searching for the entry with its newline makes sure it ends its line and is not merely the
    // start of a longer one.
    for (const std::string& entry : gitignore_entries::TAVRIN_GITIGNORE_ENTRIES)
        EXPECT_NE(ignored.find(entry + "\n"), std::string::npos) << entry;
}

TEST_F(FullSync, NothingPendingCountsAsUploadedAndTheCacheIsRefreshed) {
    // No log is written beforehand, so the upload has nothing to send and still reports success.
    const SyncResult result = sync();
    EXPECT_TRUE(result.attestations_uploaded);
    EXPECT_TRUE(result.cache_refreshed);
    EXPECT_TRUE(fs::exists(paths::state_yaml(repo_.path())));
}

TEST_F(FullSync, TheAnswerNamesAFailedRefreshsStageAndWhatWentWrong) {
    // On success `stage` and `error` are present as null rather than left out, so the answer has
    // the same four members either way.
    EXPECT_EQ(sync().answer(), (Map{{"attestations_uploaded", true},
                                    {"cache_refreshed", true},
                                    {"stage", nullptr},
                                    {"error", nullptr}}));
    // Set only after the first sync, which still gets the service's usual reply. The error
    // expected below names the status alone; the response body "secret" must not show up in it.
    service_.on("GET", "/api/agent/projects/:id/context/full", Reply::text(500, "secret"));
    EXPECT_EQ(sync().answer(), (Map{{"attestations_uploaded", true},
                                    {"cache_refreshed", false},
                                    {"stage", "fetch_context"},
                                    {"error", "the service failed (HTTP 500)"}}));
}

TEST_F(FullSync, ARefusedUploadDoesNotStopTheRefresh) {
    write_file(paths::config_yaml(repo_.path()), "project_id: 12\n");
    // One unsynced record is needed here: with nothing pending the step would count as uploaded
    // and the 403 would not be met.
    write_file(paths::log_jsonl(repo_.path()), held_records(1));
    service_.on("POST", "/api/agent/projects/:id/attestations",
                Reply::json(Map{{"detail", "no"}}, 403));
    const SyncResult result = sync();
    EXPECT_FALSE(result.attestations_uploaded);
    EXPECT_TRUE(result.cache_refreshed);
}

TEST_F(FullSync, ALogLineThatIsNotUtf8StopsNeitherTheSummaryNorTheUploadNorTheRefresh) {
    write_file(paths::config_yaml(repo_.path()), "project_id: 12\n");
    // The byte 0xff cannot occur in UTF-8, so this third line is malformed although the two lines
    // before it are sound.
    write_file(paths::log_jsonl(repo_.path()), held_records(1) + "{\"commit\":\"" +
                                                   std::string(40, 'c') +
                                                   "\",\"branch\":\"\xff\",\"synced\":false}\n");
    testing::internal::CaptureStderr();
    // Generated before the sync, because the upload would leave no pending record to count. The
    // expected count is 1: the held commit counts, while the synced record and the malformed line
    // do not.
    const std::string summary =
        session_summary::generate_session_summary(RepositoryFiles(repo_.path()), 12, "");
    const SyncResult result = sync();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(summary.find("  1 attestation(s) pending upload"), std::string::npos) << summary;
    EXPECT_TRUE(result.attestations_uploaded);
    EXPECT_TRUE(result.cache_refreshed);
    // Afterwards the log reads as empty: the uploaded record, the one already synced and the
    // malformed line all yield no entry.
    EXPECT_EQ(commits::read_attestation_log(repository_files::RepositoryFiles(repo_.path())).size(),
              0u);
}

// Hears the steps of a repository sync in the order they end.
struct HeardSteps final : SyncObserver {
    void filed(const commits::AttestationResult& result) override {
        heard.push_back(result.found ? "filed" : "nothing to file");
    }
    // A resolution without a code is heard as "resolved ok"; one with a code carries it, as in
    // "resolved server_error".
    void resolved(const commits::ProjectResolution& resolution) override {
        heard.push_back("resolved " + resolution.code.value_or("ok"));
    }
    void uploaded(const commits::UploadResult&) override { heard.push_back("uploaded"); }
    void refreshed(const context_refresh::RefreshResult&) override { heard.push_back("refreshed"); }
    std::vector<std::string> heard;
};

TEST_F(FullSync, ARepositorySyncFilesFirstAndTellsEachStepAsItEnds) {
    const test::ScopedEnv key("TAVRIN_API_KEY", "key");
    const test::ScopedEnv url("TAVRIN_API_URL", service_.url());
    repo_.git({"remote", "add", "origin", "https://git.example.com/acme/api.git"});
    // A name without an id leaves the repository unlinked, and with the origin set above the sync
    // has to ask the service which project it belongs to.
    write_file(paths::config_yaml(repo_.path()), "project_name: demo\n");
    commit_attested("pending work");
    HeardSteps steps;
    std::vector<std::string> heard_before_resolving;
    // The checks sit inside the handler because they concern the moment of the request: by then
    // the pending file must be gone and "filed" already heard. The handler keeps references to
    // `steps` and `heard_before_resolving`, so both must outlive the sync.
    service_.on("POST", "/api/agent/projects/resolve", [&](const test::RecordedRequest&) {
        EXPECT_FALSE(fs::exists(paths::commit_attestation(repo_.path())));
        heard_before_resolving = steps.heard;
        return Reply::json(Map{{"message", "down"}}, 503);
    });
    RepositorySync synced = sync_repository_here(&steps);
    EXPECT_TRUE(synced.filed.found);
    EXPECT_EQ(heard_before_resolving, std::vector<std::string>{"filed"});
    // The 503 ends the sync at the resolution, so neither an upload nor a refresh is heard.
    EXPECT_EQ(steps.heard, (std::vector<std::string>{"filed", "resolved server_error"}));

    // A linked repository asks nothing; its upload and refresh are heard in turn.
    write_file(paths::config_yaml(repo_.path()), "project_id: 12\n");
    commit_attested("more work");
    // Drops the first run's resolve request, which would otherwise trip the loop at the end of the
    // test.
    service_.clear_requests();
    steps.heard.clear();
    synced = sync_repository_here(&steps);
    EXPECT_FALSE(synced.filed.error);
    EXPECT_FALSE(synced.resolution);
    EXPECT_EQ(steps.heard, (std::vector<std::string>{"filed", "uploaded", "refreshed"}));
    for (const auto& request : service_.requests())
        EXPECT_NE(request.path, "/api/agent/projects/resolve");
}

// A sync goes on with the configuration its link saved: the records of a repository whose
// configuration file held nothing yet go up to the project just linked.
TEST_F(FullSync, ASyncThatLinksTheRepositoryUploadsToTheProjectItSaved) {
    const test::ScopedEnv key("TAVRIN_API_KEY", "key");
    const test::ScopedEnv url("TAVRIN_API_URL", service_.url());
    repo_.git({"remote", "add", "origin", "https://git.example.com/acme/api.git"});
    write_file(paths::config_yaml(repo_.path()), "");
    write_file(paths::log_jsonl(repo_.path()), held_records(1));
    service_.on("POST", "/api/agent/projects/resolve",
                Reply::json(Map{{"projectId", 31}, {"title", "Api"}, {"created", true}}));

    const RepositorySync synced = sync_repository_here();
    // Asserted rather than expected, since the lines below dereference results that exist only if
    // the link succeeded.
    ASSERT_TRUE(synced.resolution && synced.resolution->ok())
        << (synced.resolution ? synced.resolution->reason.value_or("") : "not resolved");
    ASSERT_TRUE(synced.synced.upload);
    // The log holds two records, but the one marked synced is not sent again.
    EXPECT_EQ(synced.synced.upload->uploaded, 1);
    std::size_t uploads = 0;
    // Each comparison adds 0 or 1, so this counts posts to project 31, the id that came from the
    // resolve reply and not from the configuration.
    for (const auto& request : service_.requests())
        uploads +=
            request.method == "POST" && request.path == "/api/agent/projects/31/attestations";
    EXPECT_EQ(uploads, 1u);
    EXPECT_EQ(local_config::load_local_config(repo_.path())["project_id"], Value(31));
}

// A filing that fails runs once, is warned once and keeps its pending file, and the sync goes
// on to the upload and the refresh.
TEST_F(FullSync, ARepositorySyncFilesOnceAndGoesOn) {
    const test::ScopedEnv key("TAVRIN_API_KEY", "key");
    const test::ScopedEnv url("TAVRIN_API_URL", service_.url());
    write_file(paths::config_yaml(repo_.path()), "project_id: 12\n");
    // Each case carries its own way to break the filing and a piece of the warning it should
    // cause. The lambdas run inside the loop, so one case's damage is not there while another is
    // tested.
    const struct {
        const char* name;
        std::function<void()> break_filing;
        const char* warned;
    } failures[] = {
        {"an archive that cannot be written",
         [&] {
             commit_attested("work");
             // A plain file at the directory's path keeps the archive from being created there,
             // while the attestation itself stays valid.
             write_file(paths::attestations_dir(repo_.path()), "a file where the archive belongs");
         },
         "Could not archive attestation"},
        {"a pending file that is not text",
         [&] { write_file(paths::commit_attestation(repo_.path()), "summary: \xff\n"); },
         "is not UTF-8 text; it stays for you to mend or remove"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        failure.break_filing();
        // As a process of its own would: a test before this one may have said the same line.
        log::detail::forget_said_warnings();
        testing::internal::CaptureStderr();
        const RepositorySync synced = sync_repository_here();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(synced.filed.error);
        std::size_t warnings = 0;
        // Counts occurrences of the warning: each search starts one character past the last hit
        // and the loop ends when nothing more is found.
        for (std::size_t at = 0; (at = said.find(failure.warned, at)) != std::string::npos; ++at)
            ++warnings;
        EXPECT_EQ(warnings, 1u) << said;
        EXPECT_TRUE(fs::exists(paths::commit_attestation(repo_.path())));
        EXPECT_TRUE(synced.synced.refresh) << "the sync went on";
        // Clears what the case left behind. `remove_all` copes with the path being a file, as in
        // the first case, or a directory, or not there.
        fs::remove_all(paths::attestations_dir(repo_.path()));
        fs::remove(paths::commit_attestation(repo_.path()));
    }
}

TEST_F(FullSync, AnExampleThatCannotBeWrittenStopsNothing) {
    // Makes the example's own path a directory, and one that is not empty, so a file can neither
    // be written there nor simply take its place.
    fs::create_directories(paths::example_attestation(repo_.path()) / "in-the-way");
    EXPECT_TRUE(sync().cache_refreshed);
}

}  // namespace
}  // namespace tavrin::full_sync
