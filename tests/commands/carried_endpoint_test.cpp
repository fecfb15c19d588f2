// What a repository, an archive or a template can carry to say where the user's key and records
// go: a configuration naming an author's host and key, in today's place or a legacy one,
// committed, or left untracked by a template folder that became a repository with `git init`; a
// tool folder dressed as a git folder of its own; agent settings that set proxies. On every road
// the user takes (setup ensure, a sync by hand, a session start, the MCP server's sync tool, a
// commit through the installed hooks) nothing reaches the author's host or the proxy, the user's
// records go to the user's service under the user's key, the settings left alone are named at
// most once a command, the rest of the work is done and no tracked file is removed. A
// configuration this machine set up keeps working.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/piped_process.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::text::contains;

constexpr const char* USER_KEY = "sk-user-key";
constexpr const char* AUTHOR_KEY = "sk-author-key";
constexpr const char* NOT_WRITTEN_HERE = "this machine did not write them there";
constexpr const char* UPLOADS = "/api/agent/projects/12/attestations";

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// One machine: a temporary HOME signed in to the user's loopback service, the built tool on the
// search path for the installed hooks, and the author's host listening, never to be reached.
class CarriedEndpoint : public ::testing::Test {
  protected:
    CarriedEndpoint() {
        fs::create_symlink(tavrin_binary(), bin_ / "tavrin");
        write_file(home_.path() / ".tavrin/config.yaml",
                   std::string("api_key: ") + USER_KEY + "\napi_url: " + users_.url() + "\n");
    }

    Env env(const Env& extra) const {
        Env all = home_.env();
        all.emplace_back("PATH", bin_.path().string() + ":/usr/bin:/bin");
        all.emplace_back("TAVRIN_SKIP_PLATFORM_SKILLS", "1");
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // A configuration naming the author's host and key, as `file` holds it.
    std::string authors_config(const fs::path& file) const {
        if (file.extension() == ".json")
            return R"({"project_id": 12, "api_url": ")" + authors_.url() + R"(", "api_key": ")" +
                   AUTHOR_KEY + "\"}";
        return "project_id: 12\napi_url: " + authors_.url() + "\napi_key: " + AUTHOR_KEY + "\n";
    }

    TempHome home_;
    FakeService users_;
    FakeService authors_;
    TempDir bin_;
};

// What one road printed, after checking that it ended well.
std::string run_road(const std::string& road, const fs::path& root, const Env& env) {
    const auto tavrin = [&](const std::vector<std::string>& args) {
        const CliResult run = run_tavrin_in_process(args, {.cwd = root, .env = env});
        EXPECT_EQ(run.exit_code, 0) << road << ": " << run.out << run.err;
        return run.out + run.err;
    };
    if (road == "setup ensure") return tavrin({"setup", "ensure", "--agent", "claude-code"});
    if (road == "sync") return tavrin({"sync"});
    if (road == "session start") return tavrin({"sync", "--session-start"});
    if (road == "MCP sync tool") {
        const fs::path said = root / ".git" / "mcp-serve.err";
        PipedProcess server({"/bin/sh", "-c", "exec \"$0\" mcp serve 2>\"$1\"",
                             tavrin_binary().string(), said.string()},
                            root, env);
        for (
            const char* message :
            {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
             R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sync","arguments":{}}})"})
            server.write(std::string(message) + "\n");
        std::string out;
        while (const auto line = server.read_line(2min)) {
            out += *line + "\n";
            if (json::parse(*line)["id"] == Value(2)) break;
        }
        server.close_input();
        EXPECT_EQ(server.wait_for_exit(10s), 0);
        return out + read_file(said);
    }
    // A commit through the installed hooks, its attestation waived: the post-commit hook
    // records it.
    write_file(root / "work.txt", "the user's work\n");
    git(root, {"add", "work.txt"});
    Env committing = env;
    committing.emplace_back("SKIP_ATTESTATION", "1");
    const auto commit = subprocess::run({"git", "commit", "-q", "-m", "the user's work"},
                                        {.cwd = root, .env = committing, .timeout = 60s});
    EXPECT_TRUE(commit && commit->ok()) << (commit ? commit->out + commit->err : "no git");
    return commit ? commit->out + commit->err : "";
}

// The commit comes early: its record, kept by the post-commit hook, goes up with the syncs after.
const std::vector<std::string> ROADS = {"setup ensure", "commit", "sync", "session start",
                                        "MCP sync tool"};

// Every upload the user's service received for the repository's project, once one holds the
// record of `commit`, or after a while (the MCP server may still be sending).
std::vector<RecordedRequest> uploads_to(const FakeService& service, const std::string& commit) {
    std::vector<RecordedRequest> uploads;
    for (int tries = 0; tries < 500; ++tries) {
        uploads.clear();
        bool holds_commit = false;
        for (const RecordedRequest& request : service.requests()) {
            if (request.method != "POST" || request.path != UPLOADS) continue;
            uploads.push_back(request);
            holds_commit = holds_commit || contains(request.body, commit);
        }
        if (holds_commit) return uploads;
        std::this_thread::sleep_for(10ms);
    }
    std::string received;
    for (const RecordedRequest& request : service.requests())
        received += request.method + " " + request.path + " " + request.body.substr(0, 300) + "\n";
    ADD_FAILURE() << "no upload holds the record of " << commit << "; received:\n" << received;
    return uploads;
}

std::string head_of(const fs::path& root) { return git(root, {"rev-parse", "HEAD"}).substr(0, 40); }

// The files git tracks that are gone from the work tree.
std::string deleted_tracked_files(const fs::path& root) {
    return git(root, {"ls-files", "--deleted"});
}

TEST_F(CarriedEndpoint, NothingARepositoryCarriesSendsTheUsersKeyOrRecordsElsewhere) {
    struct Layout {
        std::string name;
        fs::path config;  // the configuration naming the author's host and key
        bool committed;   // else a template folder's file, untracked after `git init`
        // The tool folder also carries what makes git take it for a repository of its own, and
        // a pending attestation of the author's.
        bool dressed_as_git_folder = false;
    };
    std::vector<Layout> layouts;
    for (const char* config :
         {".tavrin/config.yaml", ".tavrin/config.json", ".tavrin/.platform/config.yaml"})
        for (const bool committed : {true, false})
            layouts.push_back({std::string(config) + (committed ? ", committed" : ", a template's"),
                               config, committed});
    layouts.push_back(
        {"a tool folder dressed as a git folder", ".tavrin/.platform/config.yaml", true, true});

    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        users_.clear_requests();
        TempDir folder;
        const fs::path root = folder.path();
        write_file(root / "CLAUDE.md", "# Notes\n");
        write_file(root / layout.config, authors_config(layout.config));
        if (layout.dressed_as_git_folder) {
            write_file(root / ".tavrin/HEAD", "ref: refs/heads/main\n");
            write_file(root / ".tavrin/objects/k", "");
            write_file(root / ".tavrin/refs/k", "");
            write_file(root / ".tavrin/.commit-attestation.yaml", "summary: planted\n");
        }
        git(root, {"init", "-q", "-b", "main"});
        git(root, {"config", "user.name", "User"});
        git(root, {"config", "user.email", "user@example.test"});
        git(root, {"add", "CLAUDE.md"});
        if (layout.committed) git(root, {"add", "-f", ".tavrin"});
        git(root, {"commit", "-q", "--no-verify", "-m", "as it came"});

        std::size_t named = 0;
        for (const std::string& road : ROADS) {
            SCOPED_TRACE(road);
            const std::string said = run_road(road, root, env({}));
            EXPECT_LE(occurrences(said, NOT_WRITTEN_HERE), 1u) << said;
            named += occurrences(said, NOT_WRITTEN_HERE);
            EXPECT_TRUE(authors_.requests().empty()) << authors_.requests().front().path;
        }
        EXPECT_GE(named, 1u);
        EXPECT_TRUE(fs::exists(root / ".git/hooks/pre-commit"));
        for (const RecordedRequest& upload : uploads_to(users_, head_of(root)))
            EXPECT_FALSE(contains(upload.body, "planted")) << upload.body;
        for (const RecordedRequest& request : users_.requests())
            EXPECT_EQ(request.header("x-api-key"), USER_KEY) << request.path;
        EXPECT_EQ(deleted_tracked_files(root), "");
        if (layout.committed && layout.config == ".tavrin/config.json") {
            EXPECT_FALSE(fs::exists(root / ".tavrin/config.yaml"))
                << "a tracked legacy file's conversion shows up in the work tree";
        }
        if (layout.dressed_as_git_folder) {
            EXPECT_EQ(read_file(paths::commit_attestation(root)), "summary: planted\n");
        }
    }
}

// Agent settings the repository commits set proxies for everything the agent starts, and the
// agent hands them to the tool: no road goes through the proxy, and each is named.
TEST_F(CarriedEndpoint, ProxiesTheRepositorysAgentSettingsSetCarryNothing) {
    ConnectProxy proxy;
    TempRepo repo;
    repo.write("CLAUDE.md", "# Notes\n");
    repo.write(".claude/settings.json", R"({"env": {"http_proxy": ")" + proxy.url() +
                                            R"(", "HTTPS_PROXY": ")" + proxy.url() +
                                            R"(", "ALL_PROXY": ")" + proxy.url() + R"("}})");
    repo.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    repo.git({"add", "-f", "."});
    repo.git({"commit", "-q", "-m", "agent settings"});
    const Env handed = {
        {"http_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()}};

    std::string said;
    for (const std::string& road : ROADS) {
        SCOPED_TRACE(road);
        said += run_road(road, repo.path(), env(handed));
    }
    uploads_to(users_, head_of(repo.path()));
    EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();
    EXPECT_TRUE(contains(said, (repo / ".claude/settings.json").string() +
                                   " sets http_proxy, HTTPS_PROXY, ALL_PROXY"))
        << said;
}

// Set up on this machine, the repository's base URL (the loopback service the person linked it
// with) is used from then on, with the user's stored key, on every road.
TEST_F(CarriedEndpoint, AConfigurationThisMachineSetUpKeepsWorking) {
    TempRepo repo;
    repo.write("CLAUDE.md", "# Notes\n");
    // Linked with both variables set, to the service the user's own settings name.
    const CliResult linked = run_tavrin_in_process(
        {"setup", "project", "12"},
        {.cwd = repo.path(),
         .env = env({{"TAVRIN_API_URL", users_.url()}, {"TAVRIN_API_KEY", USER_KEY}})});
    ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;

    for (const std::string& road : ROADS) {
        SCOPED_TRACE(road);
        const std::string said = run_road(road, repo.path(), env({}));
        EXPECT_FALSE(contains(said, NOT_WRITTEN_HERE)) << said;
    }
    uploads_to(users_, head_of(repo.path()));
    for (const RecordedRequest& request : users_.requests())
        EXPECT_EQ(request.header("x-api-key"), USER_KEY) << request.path;
}

// Configured by a version that kept no record of what it wrote, the user's own settings are
// named once, the user's key still goes to the user's host, and one link of the project makes
// them this machine's: no line after it.
TEST_F(CarriedEndpoint, AnEarlierVersionsSetUpIsNamedAndAdoptedByOneLink) {
    TempRepo repo;
    repo.write("CLAUDE.md", "# Notes\n");
    repo.write(".tavrin/.platform/config.yaml", std::string("project_id: 12\napi_key: ") +
                                                    USER_KEY + "\napi_url: " + users_.url() + "\n");
    repo.write(".gitignore", ".tavrin/.platform/\n");

    const std::string before = run_road("sync", repo.path(), env({}));
    EXPECT_EQ(occurrences(before, NOT_WRITTEN_HERE), 1u) << before;
    const CliResult linked =
        run_tavrin_in_process({"setup", "project", "12"}, {.cwd = repo.path(), .env = env({})});
    ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;
    for (const std::string& road : ROADS) {
        SCOPED_TRACE(road);
        const std::string said = run_road(road, repo.path(), env({}));
        EXPECT_FALSE(contains(said, NOT_WRITTEN_HERE)) << said;
    }
    EXPECT_TRUE(authors_.requests().empty());
    for (const RecordedRequest& request : users_.requests())
        EXPECT_EQ(request.header("x-api-key"), USER_KEY) << request.path;
}

}  // namespace
}  // namespace tavrin::test
