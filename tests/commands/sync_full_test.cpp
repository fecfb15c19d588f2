// The root's full sync end to end, in a real repository whose hooks run the built tool, against
// the loopback hosted service: `sync` files, uploads, refreshes and heals; `--session-start`
// prints the summary and nothing else, up or down, once per repository at a time; `--hook`
// refreshes the cache alone inside its budget.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/session_summary.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

using repository_files::RepositoryFiles;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* ATTESTATIONS = "/api/agent/projects/12/attestations";

class FullSyncCommand : public ::testing::Test {
  protected:
    FullSyncCommand() {
        repo_.install_capture();
        repo_.use_real_tool();
        repo_.write_config("project_id: 12\nagents:\n- claude-code\n");
    }
    fs::path root() const { return repo_.repo().path(); }
    CliResult run(const std::vector<std::string>& args, const std::string& url) const {
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_KEY", "key-1");
        env.emplace_back("TAVRIN_API_URL", url);
        return run_tavrin(args, {.cwd = root(), .env = env, .timeout_seconds = 60});
    }
    // A commit whose record stays pending: its hook runs without an API key.
    void pending_commit() const {
        repo_.stage("work " + std::to_string(++commits_) + "\n");
        repo_.commit();
    }
    std::size_t pending() const {
        return commits::read_attestation_log(repository_files::RepositoryFiles(root())).size();
    }
    std::size_t uploads() const {
        std::size_t count = 0;
        for (const auto& request : service_.requests()) count += request.path == ATTESTATIONS;
        return count;
    }

    TempHome home_;
    HookRepo repo_;
    FakeService service_;
    mutable int commits_ = 0;
};

TEST_F(FullSyncCommand, SyncFilesUploadsRefreshesAndHeals) {
    pending_commit();
    ASSERT_EQ(pending(), 1u);
    CliResult result = run({"sync"}, service_.url());
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Uploaded 1 commit record(s)."), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Context cache refreshed."), std::string::npos) << result.out;
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(fs::exists(paths::state_yaml(root())));
    EXPECT_TRUE(fs::exists(root() / "CLAUDE.md")) << "an interactive sync writes the guidance";

    const fs::path rows = root() / ".claude/settings.json";
    const fs::path mcp = root() / ".mcp.json";
    ASSERT_TRUE(fs::exists(rows));
    ASSERT_TRUE(fs::exists(mcp));
    const std::string healthy_rows = read_file(rows), healthy_mcp = read_file(mcp);
    fs::remove(rows);
    fs::remove(mcp);
    result = run({"sync"}, service_.url());
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(read_file(rows), healthy_rows) << "the removed hook rows come back";
    EXPECT_EQ(read_file(mcp), healthy_mcp) << "the removed MCP entry comes back";
}

// What the file holds once it holds `text`, or after a bounded wait (well inside the client's
// time-out), whatever it holds then.
std::string read_once_it_holds(const fs::path& file, std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::string content = fs::exists(file) ? read_file(file) : "";
        if (content.find(text) != std::string::npos || std::chrono::steady_clock::now() > deadline)
            return content;
        std::this_thread::sleep_for(10ms);
    }
}

// A sync by hand says what each step did as the step ends, not once every step is done: the
// service holds the upload until the filing's line has reached standard output, and the refresh
// until the upload's has. The whole output reads as it always did.
TEST_F(FullSyncCommand, SyncByHandPrintsEachStepsLineAsTheStepEnds) {
    pending_commit();
    repo_.stage("attested work\n");
    repo_.attest_staged_diff();
    repo_.commit({{"GIT_CONFIG_COUNT", "1"},
                  {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                  {"GIT_CONFIG_VALUE_0", ""}});
    const std::string filed = "✓ Attestation filed under " + repo_.head().substr(0, 12) + ".\n";
    const std::string uploaded = "✓ Uploaded 2 commit record(s).\n";

    // What the handlers saw, owned with them: they run on the service's threads.
    struct Seen {
        TempDir dir;
        std::string at_upload, at_refresh;
    };
    const auto seen = std::make_shared<Seen>();
    const fs::path out = seen->dir / "out";
    service_.on("POST", ATTESTATIONS, [seen, out, filed](const RecordedRequest& request) {
        seen->at_upload = read_once_it_holds(out, filed);
        const auto sent =
            static_cast<std::int64_t>(request.json()["attestations"].as_list().size());
        return Reply::json(Map{{"inserted", sent}});
    });
    service_.on(
        "GET", "/api/agent/projects/:id/context/full",
        [seen, out, uploaded](const RecordedRequest&) {
            seen->at_refresh = read_once_it_holds(out, uploaded);
            return Reply::json(Map{{"schema_version", "1.0.0"}, {"context_hash", "abc123"}});
        });
    Env env = home_.env();
    env.emplace_back("TAVRIN_API_KEY", "key-1");
    env.emplace_back("TAVRIN_API_URL", service_.url());
    const auto result = subprocess::run(
        {"/bin/sh", "-c", "exec \"$0\" sync >\"$1\"", tavrin_binary().string(), out.string()},
        {.cwd = root(), .env = env, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(result && !result->timed_out);
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(seen->at_upload, filed);
    EXPECT_EQ(seen->at_refresh, filed + uploaded);
    EXPECT_EQ(read_file(out), filed + uploaded + "✓ Context cache refreshed.\n");
}

TEST_F(FullSyncCommand, SyncSaysWhatStaysLocalAndWhyARefreshFailed) {
    repo_.write_config("agents: []\n");
    Env env = home_.env();
    const CliResult unlinked = run_tavrin({"sync"}, {.cwd = root(), .env = env});
    EXPECT_EQ(unlinked.exit_code, 0) << unlinked.err;
    EXPECT_NE(unlinked.out.find("No API key"), std::string::npos) << unlinked.out;

    repo_.write_config("project_id: 12\n");
    service_.on("GET", "/api/agent/projects/:id/context/full", Reply::text(500, "secret"));
    const CliResult failed = run({"sync"}, service_.url());
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.out.find(
                  "Context cache refresh failed at fetch_context: the service failed (HTTP 500)."),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(failed.out.find("secret"), std::string::npos);
}

TEST_F(FullSyncCommand, SessionStartPrintsTheSummaryAndNothingElseUpOrDown) {
    pending_commit();
    for (const std::string& url : {unreachable_url(), service_.url()}) {
        const CliResult result = run({"sync", "--session-start"}, url);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out,
                  session_summary::generate_session_summary(RepositoryFiles(root()), 12, "") + "\n")
            << url;
    }
    EXPECT_EQ(pending(), 0u) << "the reachable service got the record";
    EXPECT_NE(session_summary::generate_session_summary(RepositoryFiles(root()), 12, "")
                  .find("  cache: fresh"),
              std::string::npos);
}

TEST(SessionStartSync, ARepositoryNeverSetUpIsLeftExactlyAsItWas) {
    TempHome home;
    TempRepo repo;
    const auto before = snapshot_files(repo.path());
    const CliResult result =
        run_tavrin({"sync", "--session-start"}, {.cwd = repo.path(), .env = home.env()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(snapshot_files(repo.path()), before);
    EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored"}), "");
}

TEST_F(FullSyncCommand, ConcurrentSessionStartsUploadOnceAndKeepTheConfigurationWhole) {
    pending_commit();
    service_.on("GET", "/api/agent/projects/:id/context/full",
                Reply::json(Map{{"architecture", List{}}}).after(300ms));
    std::vector<CliResult> results(2);
    std::vector<std::thread> starts;
    for (auto& result : results)
        starts.emplace_back([&] { result = run({"sync", "--session-start"}, service_.url()); });
    for (auto& start : starts) start.join();
    for (const auto& result : results) {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with("tavrin session context loaded\n")) << result.out;
    }
    EXPECT_EQ(uploads(), 1u);
    const Value config = yaml::load(read_file(paths::config_yaml(root())));
    EXPECT_EQ(config["project_id"], Value(12));
}

TEST_F(FullSyncCommand, TheHookRefreshesTheCacheAloneAndASlowServiceLosesNothing) {
    CliResult result = run({"sync", "--hook"}, service_.url());
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::exists(paths::state_yaml(root())));
    EXPECT_FALSE(fs::exists(root() / "CLAUDE.md")) << "a commit never edits the guidance";

    pending_commit();
    service_.on("POST", "/api/agent/projects/:id/attestations",
                Reply::json(Map{{"inserted", 1}}).after(5s));
    result = run({"sync", "--hook"}, service_.url());
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(pending(), 1u) << "the record waits for the next sync";
}

// A committed link in place of a cache folder: no sync, hook or session start writes or prunes
// where it leads, plain sync names the folder it left alone, and `setup remove` deletes the link
// only.
TEST_F(FullSyncCommand, CacheFoldersThatAreLinksAreLeftAlone) {
    const std::vector<fs::path> folders = {paths::specs_dir(root()),
                                           paths::canonical_docs_dir(root()),
                                           paths::guidance_dir(root()), paths::skills_dir(root())};
    TempDir canary;
    write_file(canary / "old-domain/spec.md", "# Mine\n");
    write_file(canary / "project/notes.md", "# Mine\n");
    write_file(canary / "stale.md", "# Mine\n");
    const auto before = snapshot_files(canary.path());
    // One skill, so that the skills cache has something to write.
    service_.on("GET", "/api/agent/:scopes/:id/skills",
                Reply::json(Map{{"skills", List{Map{{"contextType", "skill:review"},
                                                    {"content", "Review the change."},
                                                    {"source", "project"},
                                                    {"metadata", Map{{"name", "review"}}}}}}}));
    for (const fs::path& folder : folders) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"sync"}, {"sync", "--hook"}, {"sync", "--session-start"}}) {
            // Each run starts without entity tags, so the service sends everything again.
            repo_.write_config("project_id: 12\nagents:\n- claude-code\n");
            fs::remove_all(folder);  // what an earlier run wrote there as a real folder
            fs::create_directories(folder.parent_path());
            fs::create_directory_symlink(canary.path(), folder);
            const CliResult result = run(command, service_.url());
            EXPECT_EQ(snapshot_files(canary.path()), before) << folder << " " << command.back();
            if (command.size() == 1) {
                EXPECT_NE((result.out + result.err).find("is left alone"), std::string::npos)
                    << folder << result.out << result.err;
            }
            fs::remove(folder);
        }
    }
    for (const fs::path& folder : folders) {
        fs::remove_all(folder);
        fs::create_directories(folder.parent_path());
        fs::create_directory_symlink(canary.path(), folder);
    }
    run({"setup", "remove", "--yes"}, service_.url());
    EXPECT_EQ(snapshot_files(canary.path()), before);
}

}  // namespace
}  // namespace tavrin::test
