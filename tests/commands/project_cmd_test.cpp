// The `project` group run as the built binary: create and link against the loopback service,
// the project list, and the linked project's show and metadata in both forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROJECTS = "/api/agent/projects";

using tavrin::text::contains;

class ProjectCommand : public ::testing::Test {
  protected:
    ProjectCommand() {
        repo_.git({"remote", "add", "origin", "https://bot:s3cret@git.example.com/acme/api.git"});
    }
    CliResult run(const std::vector<std::string>& args, const fs::path& cwd = {},
                  bool signed_in = true) const {
        Env env = home_.env();
        if (signed_in) {
            env.emplace_back("TAVRIN_API_KEY", "key-1");
            env.emplace_back("TAVRIN_API_URL", service_.url());
        }
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = env});
    }
    fs::path global_config() const { return home_.path() / ".tavrin/config.yaml"; }
    fs::path local_config() const { return repo_ / ".tavrin/.platform/config.yaml"; }
    std::string root() const { return fs::canonical(repo_.path()).string(); }
    void answer_creation(int id, const std::string& title = "Svc") {
        service_.on("POST", PROJECTS,
                    Reply::json(Map{{"data", Map{{"projectId", id}, {"title", title}}}}));
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

TEST_F(ProjectCommand, CreateLinksTheRepositoryAndKeepsWhatTheFilesHeld) {
    write_file(local_config(), "api_key_env: TAVRIN_TEAM_KEY\nproject_id: 1\nproject_name: api\n");
    write_file(global_config(), "api_key: k\nprojects:\n  /other: '3'\n");
    answer_creation(7);
    const CliResult result = run({"project", "create", "-t", "My [Service]"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(
        result.out.starts_with("⋮ Creating project: My [Service]\n✓ Created project: Svc "
                               "(ID: 7)\n✓ Updated .tavrin/.platform/config.yaml\n✓ Saved "
                               "project mapping to global config\n\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "Project created: Svc (ID: 7)"));
    EXPECT_TRUE(contains(result.out, "This repo is now connected. Run tavrin sync to refresh"));
    // The variable was named by hand, not by this machine: it is not read, and the link writes
    // the tool's own.
    EXPECT_TRUE(result.err.starts_with("Ignoring api_key_env in ")) << result.err;

    const Value body = service_.last().json();
    EXPECT_EQ(body, Value(Map{{"title", "My [Service]"},
                              {"description", ""},
                              {"connectionType", "cli"},
                              {"repositoryRemote", "https://git.example.com/acme/api.git"}}));
    const Map local = yaml::load(read_file(local_config())).as_map();
    EXPECT_EQ(local.find("project_id")->as_int(), 7);
    EXPECT_EQ(local.find("api_url")->as_string(), service_.url());
    EXPECT_EQ(local.find("api_key_env")->as_string(), "TAVRIN_API_KEY");
    EXPECT_EQ(local.find("project_name")->as_string(), "api");
    EXPECT_FALSE(contains(read_file(local_config()), "key-1"));  // the key is never written

    // Linking again replaces this repository's entry and keeps the others.
    answer_creation(8);
    ASSERT_EQ(run({"project", "create", "--title", "Again", "-d", "Backend"}).exit_code, 0);
    EXPECT_EQ(service_.last().json()["description"].as_string(), "Backend");
    const Map global = yaml::load(read_file(global_config())).as_map();
    EXPECT_EQ(global.find("api_key")->as_string(), "k");
    EXPECT_EQ(*global.find("projects"), Value(Map{{"/other", "3"}, {root(), "8"}}));
}

TEST_F(ProjectCommand, IdsKeepTheirTypesForOtherReaders) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    answer_creation(7);
    ASSERT_EQ(run({"project", "create", "-t", "Svc"}).exit_code, 0);
    const std::string answer = run_python(
        "import sys, yaml\n"
        "g = yaml.safe_load(open('" +
        global_config().string() +
        "'))\n"
        "l = yaml.safe_load(open('" +
        local_config().string() +
        "'))\n"
        "print(repr(g['projects']['" +
        root() + "']), repr(l['project_id']), l['api_key_env'])\n");
    EXPECT_EQ(answer, "'7' 7 TAVRIN_API_KEY\n");
}

TEST_F(ProjectCommand, CreateOutsideARepositoryLinksNothing) {
    const TempDir outside;
    answer_creation(7);
    // Linking asked for but impossible: refused before anything is created.
    const CliResult refused = run({"project", "create", "-t", "Svc"}, outside.path());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out,
              "✘ Not in a git repository — cannot connect. Run from a git repo or "
              "use --no-connect.\n");
    EXPECT_TRUE(service_.requests().empty());

    const CliResult alone = run({"project", "create", "-t", "Svc", "--no-connect"}, outside.path());
    EXPECT_EQ(alone.exit_code, 0) << alone.out;
    EXPECT_TRUE(contains(alone.out, "To connect this repo: tavrin setup project 7"));
    EXPECT_FALSE(service_.last().json().as_map().contains("repositoryRemote"));
    EXPECT_FALSE(fs::exists(global_config()));
    EXPECT_FALSE(fs::exists(outside.path() / ".tavrin"));
}

TEST_F(ProjectCommand, CreateFailuresChangeNothing) {
    const CliResult no_key = run({"project", "create", "-t", "Svc"}, {}, /*signed_in=*/false);
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.out,
              "✘ No API key found. Set TAVRIN_API_KEY or run tavrin setup auth <key> first.\n");
    EXPECT_TRUE(service_.requests().empty());

    const std::pair<Reply, std::string> refusals[] = {
        {Reply::json(Map{{"error", "nope"}}, 500), "✘ Failed to create project: "},
        {Reply::json(Map{{"projectId", 7}}), "✘ Failed to create project: Unexpected API response"},
        {Reply::text(200, "<html>"), "✘ Failed to create project: Invalid JSON response creating"},
    };
    for (const auto& [reply, line] : refusals) {
        service_.on("POST", PROJECTS, reply);
        const CliResult result = run({"project", "create", "-t", "Svc"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(contains(result.out, line)) << result.out;
    }
    EXPECT_EQ(run({"project", "create"}).exit_code, 2);  // --title is required
    EXPECT_FALSE(fs::exists(local_config()));
    EXPECT_FALSE(fs::exists(global_config()));
}

TEST_F(ProjectCommand, CreateFromAWorktreeLinksTheWorktree) {
    const TempDir parent;
    const fs::path worktree = parent.path() / "feature";
    repo_.git({"worktree", "add", "-q", worktree.string()});
    answer_creation(9);
    ASSERT_EQ(run({"project", "create", "-t", "Svc"}, worktree).exit_code, 0);
    EXPECT_EQ(yaml::load(read_file(worktree / ".tavrin/.platform/config.yaml"))["project_id"],
              Value(9));
    EXPECT_EQ(yaml::load(read_file(global_config()))["projects"],
              Value(Map{{fs::canonical(worktree).string(), "9"}}));
}

// ---- list ----------------------------------------------------------------------------------

TEST_F(ProjectCommand, ListShowsATableOrTheWholeRecords) {
    const std::string sixty(60, 'd');
    const std::string sixty_one = "é" + std::string(60, 'e');
    service_.on(
        "GET", PROJECTS,
        Reply::json(
            Map{{"projects", List{Map{{"id", 1}, {"title", "One"}, {"description", sixty}},
                                  Map{{"id", 2}, {"title", nullptr}, {"description", sixty_one}},
                                  Map{{"id", 3},
                                      {"description", nullptr},
                                      {"active", false},
                                      {"githubRepoOwner", "acme"},
                                      {"githubRepoName", "api"},
                                      {"githubBranch", "main"}}}}}));
    const CliResult table = run({"project", "list"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_TRUE(contains(table.out, sixty)) << table.out;
    EXPECT_TRUE(contains(table.out, "é" + std::string(56, 'e') + "...")) << table.out;
    EXPECT_FALSE(contains(table.out, std::string(57, 'e')));

    const CliResult json = run({"project", "list", "--json"});
    const Value line = json::parse(json.out);
    const List& projects = line["data"]["projects"].as_list();
    ASSERT_EQ(projects.size(), 3u);
    EXPECT_EQ(
        json::dump(projects[1], {.layout = json::Layout::compact, .ensure_ascii = false}),
        R"({"id":2,"title":"","description":")" + sixty_one +
            R"(","active":true,"github_owner":null,"github_repo":null,"github_branch":null})");
    EXPECT_EQ(projects[2]["description"], Value(""));
    EXPECT_EQ(projects[2]["active"], Value(false));
    EXPECT_EQ(projects[2]["github_branch"], Value("main"));
    EXPECT_TRUE(contains(json.out, "\\u00e9"));  // ASCII-only line
}

TEST_F(ProjectCommand, ListWithoutKeyOrAnswerFailsOnlyAtTheTerminal) {
    const TempDir outside;
    service_.on("GET", PROJECTS, Reply::json(Map{{"projects", List{}}}));
    EXPECT_EQ(run({"project", "list"}, outside.path()).out,
              "⋮ No projects found for this API key.\n");
    const std::string empty = "{\"v\":1,\"data\":{\"projects\":[]}}\n";
    const CliResult no_key = run({"project", "list"}, {}, /*signed_in=*/false);
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.out,
              "✘ No API key found. Set TAVRIN_API_KEY or run tavrin setup auth <key>.\n");
    const CliResult no_key_json = run({"project", "list", "--json"}, {}, false);
    EXPECT_EQ(no_key_json.exit_code, 0);
    EXPECT_EQ(no_key_json.out, empty);

    service_.on("GET", PROJECTS, Reply::json(Map{}, 500));
    const CliResult failed = run({"project", "list"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "✘ Could not fetch projects. Check your API key and network.\n");
    EXPECT_EQ(run({"project", "list", "--json"}).out, empty);
}

// ---- show and metadata ---------------------------------------------------------------------

TEST_F(ProjectCommand, ShowReportsTheLinkedProjectFromTheConfigurationAlone) {
    const TempDir outside;
    struct Case {
        std::optional<std::string> config;  // none: no file
        fs::path cwd;
        std::string line;
    };
    const std::vector<Case> refusals = {
        {std::nullopt, outside.path(), "✘ Not in a git repository.\n"},
        {std::nullopt, {}, "✘ No project config found. Run tavrin setup first.\n"},
        {"", {}, "✘ Invalid project config. Run tavrin setup to recreate.\n"},
        // `tavrin setup` refuses a file it cannot read: the remedy is to mend it or remove it.
        {"[not, a, map]",
         {},
         "✘ No project linked to this repository: " + local_config().string() +
             " cannot be read as YAML: mend it, or remove it and run tavrin setup.\n"},
    };
    // A file that holds no mapping is named once, on standard error: it is left as it is.
    const std::string left_as_is =
        local_config().string() + " cannot be read as YAML; it is left as it is\n";
    for (const Case& c : refusals) {
        if (c.config)
            write_file(local_config(), *c.config);
        else
            fs::remove(local_config());
        for (const char* json : {"", "--json"}) {
            std::vector<std::string> args{"project", "show"};
            if (*json) args.push_back(json);
            const CliResult result = run(args, c.cwd);
            EXPECT_EQ(result.exit_code, 1) << c.line;
            EXPECT_EQ(result.out, c.line);
            EXPECT_EQ(result.err, c.config == "[not, a, map]" ? left_as_is : "");
        }
    }

    write_file(local_config(), "project_name: api\n");
    const CliResult unlinked = run({"project", "show"});
    EXPECT_EQ(unlinked.exit_code, 0);
    EXPECT_TRUE(contains(unlinked.out, "No project linked")) << unlinked.out;
    EXPECT_EQ(
        run({"project", "show", "--json"}).out,
        R"({"v":1,"data":{"project_id":null,"project_name":"api","api_url":"https://api.tavrin.dev"}})"
        "\n");

    const std::pair<std::string, std::string> linked[] = {
        {"project_id: '7'\n",
         R"({"project_id":7,"project_name":null,"api_url":"https://api.tavrin.dev"})"},
        {"project_id: 7.5\n",
         R"({"project_id":null,"project_name":null,"api_url":"https://api.tavrin.dev"})"},
        {"project_id: 7\napi_url: http://localhost:9\n",
         R"({"project_id":7,"project_name":null,"api_url":"http://localhost:9"})"},
    };
    for (const auto& [config, data] : linked) {
        write_file(local_config(), config);
        EXPECT_EQ(run({"project", "show", "--json"}).out, "{\"v\":1,\"data\":" + data + "}\n");
    }
    const CliResult panel = run({"project", "show"});
    EXPECT_TRUE(contains(panel.out, "Project ID: 7")) << panel.out;
    EXPECT_TRUE(contains(panel.out, "API URL: http://localhost:9"));
    write_file(local_config(), "project_id: 7\napi_url: https://api.tavrin.dev\n");
    EXPECT_FALSE(contains(run({"project", "show"}).out, "API URL"));
}

TEST_F(ProjectCommand, MetadataShowsTheHostedBundle) {
    write_file(local_config(), "project_id: 7\n");
    service_.on("GET", "/api/agent/projects/7/metadata",
                Reply::json(Map{{"title", "API"},
                                {"active", false},
                                {"team", Map{{"id", 3}}},
                                {"subscription", Map{{"seats", 2}}},
                                {"automations", Map{{"github_connected", true}}}}));
    const CliResult panel = run({"project", "metadata"});
    EXPECT_EQ(panel.exit_code, 0) << panel.err;
    EXPECT_TRUE(contains(panel.out, "Project: API (ID: 7)")) << panel.out;
    EXPECT_TRUE(contains(panel.out, "GitHub connected: yes"));
    EXPECT_TRUE(contains(panel.out, "Tier: unknown"));
    EXPECT_LT(panel.out.find("Tier:"), panel.out.find("Team:"));
    EXPECT_EQ(run({"project", "metadata", "--json"}).out,
              R"({"v":1,"data":{"project_id":7,"title":"API","active":false,)"
              R"("github_connected":true,"team":{"id":3},"subscription":{"seats":2},)"
              R"("automations":{"github_connected":true}}})"
              "\n");

    service_.on("GET", "/api/agent/projects/7/metadata",
                Reply::json(Map{{"project_id", 9}, {"title", nullptr}, {"team", Map{}}}));
    const CliResult bare = run({"project", "metadata"});
    EXPECT_TRUE(contains(bare.out, "Project:  (ID: 9)")) << bare.out;
    EXPECT_TRUE(contains(bare.out, "GitHub connected: no"));
    EXPECT_FALSE(contains(bare.out, "Tier"));
    EXPECT_FALSE(contains(bare.out, "Team"));
}

TEST_F(ProjectCommand, MetadataWithJsonNeverFails) {
    const TempDir outside;
    const std::string zero =
        R"({"v":1,"data":{"project_id":0,"title":"","active":true,"github_connected":false,)"
        R"("team":null,"subscription":null,"automations":null}})"
        "\n";
    const std::string local_only =
        R"({"v":1,"data":{"project_id":7,"title":"","active":true,"github_connected":false,)"
        R"("team":null,"subscription":null,"automations":null}})"
        "\n";
    EXPECT_EQ(run({"project", "metadata", "--json"}, outside.path()).out, zero);
    write_file(local_config(), "project_id: abc\n");  // no whole number: no project
    EXPECT_EQ(run({"project", "metadata", "--json"}).out, zero);
    const CliResult unlinked = run({"project", "metadata"});
    EXPECT_EQ(unlinked.exit_code, 1);
    EXPECT_TRUE(contains(unlinked.out, "No project linked")) << unlinked.out;

    write_file(local_config(), "project_id: 7\n");
    const CliResult no_key = run({"project", "metadata"}, {}, /*signed_in=*/false);
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.out,
              "✘ No API key found. Set TAVRIN_API_KEY or run tavrin setup auth <key>.\n");
    EXPECT_EQ(run({"project", "metadata", "--json"}, {}, false).out, local_only);

    service_.on("GET", "/api/agent/projects/7/metadata", Reply::json(Map{}, 404));
    const CliResult failed = run({"project", "metadata"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "✘ Could not fetch project metadata. Check your API key and network.\n");
    const CliResult failed_json = run({"project", "metadata", "--json"});
    EXPECT_EQ(failed_json.exit_code, 0);
    EXPECT_EQ(failed_json.out, local_only);
}

}  // namespace
}  // namespace tavrin::test
