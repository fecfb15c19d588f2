// The network half of the root's `sync`, end to end against the loopback hosted service: the
// project resolution of an unlinked repository, the upload in batches inside the hook's budget,
// and the session-start catch-up.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agents/claude_code_fixture.hpp"
#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* KEY = "key-1";
constexpr const char* RESOLVE = "/api/agent/projects/resolve";
constexpr const char* ATTESTATIONS = "/api/agent/projects/12/attestations";

std::vector<RecordedRequest> requests_to(const FakeService& service, std::string_view path) {
    std::vector<RecordedRequest> found;
    for (const auto& request : service.requests())
        if (request.path == path) found.push_back(request);
    return found;
}

// A repository whose commits run the real post-commit script with the built tool, signed in
// to the loopback service.
class SyncUpload : public ::testing::Test {
  protected:
    SyncUpload() {
        repo_.install_capture();
        repo_.use_real_tool();
        repo_.repo().git({"remote", "add", "origin", "https://git.example.com/acme/api.git"});
    }
    fs::path root() const { return repo_.repo().path(); }
    Env signed_in(const std::string& url) const {
        return {{"TAVRIN_API_KEY", KEY}, {"TAVRIN_API_URL", url}};
    }
    CliResult sync(const std::vector<std::string>& args, const std::string& url,
                   int timeout_seconds = 60) const {
        Env env = home_.env();
        for (auto& setting : signed_in(url)) env.push_back(setting);
        return run_tavrin_in_process(
            args, {.cwd = root(), .env = env, .timeout_seconds = timeout_seconds});
    }
    // An attested commit, its attestation's dates written as YAML types them.
    std::string attested_commit(const std::string& url, Env extra = {}) const {
        repo_.stage("attested work " + std::to_string(++commits_) + "\n");
        repo_.attest("staged_diff_hash: " + repo_.staged_hash() +
                     "\nsummary: attested work\nagent: claude\n"
                     "timestamp: 2024-05-01T10:00:00Z\nreviewed_on: 2024-05-02\n");
        Env env = signed_in(url);
        env.insert(env.end(), extra.begin(), extra.end());
        last_run_ = repo_.commit(env);
        return repo_.head();
    }
    commits::AttestationLog log() const {
        return commits::read_attestation_log(repository_files::RepositoryFiles(root()));
    }
    Map config() const { return yaml::load(read_file(paths::config_yaml(root()))).as_map(); }

    TempHome home_;
    HookRepo repo_;
    FakeService service_;
    mutable int commits_ = 0;
    mutable HookRun last_run_;
};

TEST_F(SyncUpload, TheHookUploadsTheAttestedCommitAndMarksItSynced) {
    repo_.write_config("project_id: 12\n");
    const std::string commit = attested_commit(service_.url(), {{"AGENT_SESSION_ID", "s-42"}});
    EXPECT_NE(last_run_.output.find("[tavrin] Attestation saved and uploaded."), std::string::npos)
        << last_run_.output;

    const auto uploads = requests_to(service_, ATTESTATIONS);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("x-api-key"), KEY);
    EXPECT_EQ(uploads[0].header("X-Agent-Session-Id"), "s-42");
    const Value sent = uploads[0].json()["attestations"].as_list().at(0);
    EXPECT_EQ(sent["commit"].as_string(), commit);
    EXPECT_EQ(sent["attestation"]["summary"].as_string(), "attested work");
    // Dates reach the service in one normal form, whatever YAML typed them as.
    EXPECT_EQ(sent["attestation"]["timestamp"].as_string(), "2024-05-01 10:00:00+00:00");
    EXPECT_EQ(sent["attestation"]["reviewed_on"].as_string(), "2024-05-02");
    EXPECT_EQ(log().size(), 0u);
    EXPECT_EQ(log().uploaded, 1);
}

TEST_F(SyncUpload, TheHookLinksAnUnlinkedRepositoryAfterFilingThenUploads) {
    repo_.write_config("project_name: demo\n");
    service_.on("POST", RESOLVE, [&](const RecordedRequest&) {
        // The attestation was filed before the network was asked.
        EXPECT_FALSE(fs::exists(paths::commit_attestation(root())));
        EXPECT_EQ(log().size(), 1u);
        return Reply::json(Map{{"projectId", 12}, {"title", "Demo"}, {"created", true}});
    });
    attested_commit(service_.url());
    ASSERT_GE(service_.requests().size(), 2u) << last_run_.output;  // then the cache refresh
    EXPECT_EQ(requests_to(service_, RESOLVE).size(), 1u);
    EXPECT_EQ(requests_to(service_, ATTESTATIONS).size(), 1u);
    EXPECT_EQ(service_.requests()[0].path, RESOLVE);
    EXPECT_EQ(service_.requests()[0].json()["repositoryRemote"].as_string(),
              "https://git.example.com/acme/api.git");
    EXPECT_EQ(service_.requests()[1].path, ATTESTATIONS);
    EXPECT_EQ(config().find("project_id")->as_int(), 12);
    EXPECT_EQ(config().find("project_name")->as_string(), "demo");
    EXPECT_EQ(fs::status(paths::config_yaml(root())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(log().size(), 0u);
}

TEST_F(SyncUpload, ASlowOrDeadServiceCostsTheHookItsBudgetAndLosesNothing) {
    repo_.write_config("project_id: 12\n");
    attested_commit(unreachable_url());
    EXPECT_NE(last_run_.output.find("Upload failed — run 'tavrin sync' later."), std::string::npos)
        << last_run_.output;
    EXPECT_EQ(log().size(), 1u);

    // An answer that would come long after the budget: the hook gives up and says so.
    service_.on("POST", ATTESTATIONS,
                Reply::json(Map{{"inserted", 1}}).after(std::chrono::seconds(30)));
    const CliResult slow = sync({"sync", "--hook"}, service_.url(), /*timeout_seconds=*/20);
    EXPECT_EQ(slow.exit_code, 0);
    EXPECT_EQ(slow.out, "");
    EXPECT_NE(slow.err.find("Upload failed — run 'tavrin sync' later."), std::string::npos)
        << slow.err;
    EXPECT_EQ(log().size(), 1u);

    // The next sync that reaches the service sends what waited.
    service_.on("POST", ATTESTATIONS, Reply::json(Map{{"inserted", 1}}));
    const CliResult later = sync({"sync"}, service_.url());
    EXPECT_EQ(later.exit_code, 0) << later.err;
    EXPECT_NE(later.out.find("Uploaded 1 commit record(s)."), std::string::npos) << later.out;
    EXPECT_EQ(log().size(), 0u);
}

// A record the upload could not send (its archived attestation no longer reads) waits as one a
// failed upload left: the hook never says it went up, on either of its roads.
TEST_F(SyncUpload, TheHookSaysUploadedOnlyOfARecordTheUploadSent) {
    repo_.write_config("project_id: 12\n");
    const std::string commit = attested_commit(unreachable_url());
    ASSERT_EQ(log().size(), 1u) << last_run_.output;
    const fs::path archived = commits::archive_file(paths::attestations_dir(root()), commit);
    const std::string attestation = read_file(archived);
    write_file(archived, "\xff\xfe no text\n");
    service_.on("POST", ATTESTATIONS, Reply::json(Map{{"inserted", 1}}));
    const Env just_made = {{"GIT_INDEX_FILE", (root() / ".git" / "index").string()}};
    const std::string waits = " saved locally. Upload failed \u2014 run 'tavrin sync' later.\n";
    const struct {
        const char* road;
        Env env;
        std::string line;
    } cases[] = {
        {"outside a commit", {}, "[tavrin] Commit records" + waits},
        {"for the commit just made", just_made, "[tavrin] Commit record" + waits},
    };
    const auto run_hook = [&](const Env& extra) {
        Env env = home_.env();
        for (auto& setting : signed_in(service_.url())) env.push_back(setting);
        env.insert(env.end(), extra.begin(), extra.end());
        return run_tavrin_in_process({"sync", "--hook"}, {.cwd = root(), .env = env});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        const CliResult hooked = run_hook(c.env);
        EXPECT_EQ(hooked.exit_code, 0);
        EXPECT_NE(hooked.err.find(c.line), std::string::npos) << hooked.err;
        EXPECT_EQ(hooked.err.find("uploaded."), std::string::npos) << hooked.err;
        EXPECT_EQ(log().size(), 1u);
    }

    write_file(archived, attestation);
    const CliResult sent = run_hook(just_made);
    EXPECT_NE(sent.err.find("[tavrin] Commit record saved and uploaded.\n"), std::string::npos)
        << sent.err;
    EXPECT_EQ(log().size(), 0u);
}

// The hook's entry run by hand, where no commit was just made, files nothing and finds every
// record sent: it says so, signed in or not, and never that records were saved and uploaded.
TEST_F(SyncUpload, TheHookRunByHandWithNothingToRecordOrSendSaysSo) {
    repo_.write_config("project_id: 12\n");
    attested_commit(service_.url());
    ASSERT_EQ(log().size(), 0u) << last_run_.output;
    const struct {
        const char* what;
        Env env;
    } cases[] = {
        {"signed in", signed_in(service_.url())},
        {"without a key", {{"TAVRIN_API_URL", service_.url()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Env env = home_.env();
        env.insert(env.end(), c.env.begin(), c.env.end());
        const CliResult hooked =
            run_tavrin_in_process({"sync", "--hook"}, {.cwd = root(), .env = env});
        EXPECT_EQ(hooked.exit_code, 0);
        EXPECT_EQ(hooked.err, "[tavrin] No commit records to upload.\n");
    }
}

TEST_F(SyncUpload, ARefusedUploadIsAnErrorOfTheSyncAndTheRecordsWait) {
    repo_.write_config("project_id: 12\ninstalled_at: '2000-01-01T00:00:00Z'\n");
    // Records of commits the repository holds (an upload leaves any other behind), made apart
    // from its history so that the catch-up has none of them to record.
    std::vector<Map> lines;
    const std::string tree = HookRepo::trimmed(repo_.repo().git({"rev-parse", "HEAD^{tree}"}));
    for (int n = 0; n < 150; ++n)
        lines.push_back(
            Map{{"commit", HookRepo::trimmed(repo_.repo().git(
                               {"commit-tree", "-m", "record " + std::to_string(n), tree}))},
                {"synced", false}});
    fs::create_directories(paths::platform_dir(root()));
    commits::append_log_entries(repository_files::RepositoryFiles(root()), lines);

    // A sync by hand first records the repository's own commits that no hook recorded.
    const std::size_t pending = 150 + std::stoul(repo_.repo().git({"rev-list", "--count", "HEAD"}));
    for (int status : {401, 500}) {
        service_.on("POST", ATTESTATIONS, Reply::json(Map{{"message", "no"}}, status));
        const CliResult refused = sync({"sync"}, service_.url());
        EXPECT_EQ(refused.exit_code, 1) << status;
        EXPECT_NE(refused.err.find("Upload failed: "), std::string::npos) << refused.err;
        EXPECT_EQ(log().size(), pending);
    }
    service_.on("POST", ATTESTATIONS, [](const RecordedRequest& request) {
        return Reply::json(Map{{"inserted", static_cast<std::int64_t>(
                                                request.json()["attestations"].as_list().size())}});
    });
    service_.clear_requests();
    EXPECT_EQ(sync({"sync"}, service_.url()).exit_code, 0);
    const auto uploads = requests_to(service_, ATTESTATIONS);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].json()["attestations"].as_list().size(), 100u);
    EXPECT_EQ(uploads[1].json()["attestations"].as_list().size(), pending - 100);
    EXPECT_EQ(log().uploaded, static_cast<std::int64_t>(pending));
}

TEST_F(SyncUpload, AnAmbiguousTeamIsAskedOnceWithTheTeamTheUserNames) {
    repo_.write_config("project_name: demo\n");
    service_.on("POST", RESOLVE, [](const RecordedRequest& request) {
        if (!request.json().as_map().contains("teamId"))
            return Reply::json(Map{{"message", "Pick a team: 5, 6"}, {"code", "ambiguous_team"}},
                               409);
        return Reply::json(Map{{"projectId", 12}, {"title", "Demo"}});
    });
    const CliResult ambiguous = sync({"sync"}, service_.url());
    EXPECT_EQ(ambiguous.exit_code, 0) << ambiguous.err;
    EXPECT_NE(ambiguous.out.find("Pick a team: 5, 6"), std::string::npos) << ambiguous.out;
    EXPECT_NE(ambiguous.out.find("You belong to several teams."), std::string::npos);
    EXPECT_FALSE(config().contains("project_id"));

    const CliResult linked = sync({"sync", "--team-id", "5"}, service_.url());
    EXPECT_EQ(linked.exit_code, 0) << linked.err;
    EXPECT_NE(linked.out.find("Linked to project Demo (12)."), std::string::npos) << linked.out;
    EXPECT_EQ(requests_to(service_, RESOLVE).back().json()["teamId"].as_int(), 5);
    EXPECT_EQ(config().find("team_id")->as_int(), 5);
    EXPECT_EQ(config().find("project_id")->as_int(), 12);

    // Linked now: later syncs ask nothing more about the project.
    service_.clear_requests();
    EXPECT_EQ(sync({"sync"}, service_.url()).exit_code, 0);
    EXPECT_TRUE(requests_to(service_, RESOLVE).empty());
}

// The project a sync links the repository to is the one it uploads to in the same run, by hand
// and at a session start.
TEST_F(SyncUpload, TheProjectASyncLinksReceivesItsUploadInTheSameRun) {
    std::atomic<bool> resolvable = false;
    service_.on("POST", RESOLVE, [&](const RecordedRequest&) {
        if (!resolvable)
            return Reply::json(Map{{"message", "Pick a team: 5, 6"}, {"code", "ambiguous_team"}},
                               409);
        return Reply::json(Map{{"projectId", 12}, {"title", "Demo"}});
    });
    for (const std::string entry : {"--session-start", ""}) {
        repo_.write_config("project_name: demo\n");
        resolvable = false;
        service_.clear_requests();
        // The first run's refresh brings the rules whose field check this short attestation
        // fails; the check is waived so that the commit is made with its attestation.
        attested_commit(service_.url(), {{"TAVRIN_NO_VERIFY", "1"}});
        ASSERT_EQ(last_run_.exit_code, 0) << last_run_.output;
        ASSERT_TRUE(requests_to(service_, ATTESTATIONS).empty());
        resolvable = true;
        service_.clear_requests();
        std::vector<std::string> args{"sync"};
        if (!entry.empty()) args.push_back(entry);
        const CliResult synced = sync(args, service_.url());
        EXPECT_EQ(synced.exit_code, 0) << synced.err;
        EXPECT_EQ(config().find("project_id")->as_int(), 12);
        EXPECT_EQ(requests_to(service_, ATTESTATIONS).size(), 1u) << entry;
    }
}

TEST_F(SyncUpload, SessionStartCatchesUpTheCommitsNoHookSaw) {
    fs::remove(root() / ".git/hooks/post-commit");  // the hook was lost
    repo_.write_config("project_name: demo\n");
    repo_.repo().write(".gitignore", ".tavrin/\n");
    const std::string recorded = repo_.repo().commit("recorded before the hook was lost");
    run_tavrin_in_process({"sync", "--record-commit", "unattested"},
                          {.cwd = root(), .env = home_.env()});
    repo_.repo().write("a.txt", "a");
    const std::string by_session = repo_.repo().commit("made in a session");
    repo_.repo().write("b.txt", "b");
    const std::string by_hand = repo_.repo().commit("made by hand");
    repo_.attest("summary: for the commit still to come\n");

    // The running Claude Code session mentions one of the commits in its transcript.
    const std::string session = claude::session_uuid(3);
    claude::Transcript(session, root().string())
        .user("commit it")
        .response({claude::bash("b1", "git commit -m 'made in a session'")},
                  {.input = 10, .output = 20})
        .tool_result("b1", "[master " + by_session.substr(0, 7) + "] made in a session", Value())
        .write_to(claude::projects_dir(home_.path()) / claude::project_folder_name(root()));

    Env env = home_.env();
    env.emplace_back("CLAUDECODE", "1");
    const CliResult result =
        run_tavrin_in_process({"sync", "--session-start"}, {.cwd = root(), .env = env});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("tavrin session context loaded\n  agent: claude-code\n"))
        << "standard output holds the session summary alone: " << result.out;

    const auto archived = [&](const std::string& commit) {
        return yaml::load(read_file(paths::attestations_dir(root()) / (commit + ".yaml"))).as_map();
    };
    EXPECT_EQ(archived(by_session).find("agent")->as_string(), "claude-code");
    EXPECT_EQ(archived(by_session).find("agent_session_id")->as_string(), session);
    EXPECT_EQ(archived(by_hand).find("agent")->as_string(), "unknown");
    std::vector<std::string> order;
    for (const Value& line : log().pending) order.push_back(line["commit"].as_string());
    EXPECT_EQ(order, (std::vector<std::string>{recorded, by_hand, by_session}));
    EXPECT_TRUE(fs::exists(paths::commit_attestation(root())));
}

}  // namespace
}  // namespace tavrin::test
