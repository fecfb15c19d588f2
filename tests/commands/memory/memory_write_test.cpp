// `memory add` (and `save`), `memory archive` and `memory restore` through the built command in a
// temporary HOME: the personal tree's files, read back as PyYAML reads them, and the loopback
// hosted service recording the upsert, the archive and the restore. With --json standard output
// holds one contract line on success and nothing on failure.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::test {
namespace {

class MemoryWrite : public ::testing::Test {
  protected:
    void link() const {
        write_file(paths::platform_dir(repo_.path()) / "config.yaml", "project_id: 5\n");
    }
    CliResult run(const std::vector<std::string>& args, Env extra = {}) const {
        std::vector<std::string> argv{"memory"};
        argv.insert(argv.end(), args.begin(), args.end());
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_KEY", "sk-test");
        env.emplace_back("TAVRIN_API_URL", service_.url());
        env.insert(env.end(), extra.begin(), extra.end());
        return run_tavrin(argv, {.cwd = repo_.path(), .env = env});
    }
    static std::string personal_file(const std::string& key) {
        return read_file(personal_tree::memory_path(key));
    }
    static Value item_of(const CliResult& result) { return json::parse(result.out)["data"]; }

    const TempHome home_;
    const TempRepo repo_;
    FakeService service_;
};

TEST_F(MemoryWrite, PersonalAddWritesTheTreeAndPrintsWhereAndHowToRecall) {
    const CliResult added = run({"add", "Refresh at the [edge]", "-n", "Token [b]refresh", "-t",
                                 "b", "-t", "a", "--description", "Where tokens refresh"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.out,
              "✓ Memory saved: Token [b]refresh (token-b-refresh, personal)\n"
              "  saved to your personal (local) context — " +
                  personal_tree::memory_path("token-b-refresh").string() +
                  "\n  recall with: tavrin memory show token-b-refresh\n");

    SKIP_WITHOUT_PYTHON_ORACLE();
    EXPECT_EQ(
        run_python("import sys, yaml\n"
                   "text = open(sys.stdin.read()).read()\n"
                   "_, front, body = text.split('---\\n', 2)\n"
                   "md = yaml.safe_load(front)\n"
                   "print(md['name'], md['category'], md['tags'], md['source_tool'], "
                   "md['description'], repr(body.strip()))\n",
                   personal_tree::memory_path("token-b-refresh").string()),
        "Token [b]refresh project ['b', 'a'] cli Where tokens refresh 'Refresh at the [edge]'\n");
}

TEST_F(MemoryWrite, SaveThenShowReadsTheMemoryBackInFull) {
    ASSERT_EQ(
        run({"save", "Auth tokens refresh at the edge", "-n", "Token refresh", "-c", "reference"})
            .exit_code,
        0);
    const CliResult shown = run({"show", "token-refresh"});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.out,
              "[personal] Token refresh  (token-refresh)\n  reference  unknown\n\n"
              "Auth tokens refresh at the edge\n");
}

TEST_F(MemoryWrite, ForceDecidesWhatAnExistingPersonalKeyGets) {
    ASSERT_EQ(run({"add", "first", "-n", "Shared key"}).exit_code, 0);
    struct Case {
        std::string label;
        std::vector<std::string> args;
        int exit_code;
        std::string operation_or_error;
    };
    const Case cases[] = {
        {"an active key is refused",
         {"add", "second", "-n", "Shared key!"},
         1,
         "a memory 'shared-key' already exists — use --force to overwrite"},
        {"force updates it", {"save", "third", "-n", "Shared key", "--force"}, 0, "updated"},
        {"a new key is created", {"add", "other", "-n", "Other", "--force"}, 0, "created"},
        {"an explicit key is used unchanged",
         {"add", "x", "-n", "x", "--key", "Bad Key"},
         1,
         "invalid memory key 'Bad Key': use lowercase letters, digits, hyphen or underscore "
         "(1-40 chars)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.label;
        if (c.exit_code == 0) {
            EXPECT_EQ(str(item_of(result)["operation"]), c.operation_or_error) << c.label;
            EXPECT_EQ(result.err, "") << c.label;
        } else {
            EXPECT_EQ(result.out, "") << c.label;
            EXPECT_EQ(result.err, c.operation_or_error + "\n") << c.label;
        }
    }
    EXPECT_TRUE(text::contains(personal_file("shared-key"), "third"));

    // An archived key blocks a plain add, and a forced one is the personal tree's refusal.
    ASSERT_EQ(run({"archive", "shared-key"}).exit_code, 0);
    const CliResult plain = run({"add", "fourth", "-n", "Shared key"});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.out, "✘ a memory 'shared-key' already exists — use --force to overwrite\n");
    const CliResult forced = run({"add", "fourth", "-n", "Shared key", "--force"});
    EXPECT_EQ(forced.exit_code, 1);
    EXPECT_EQ(forced.out, "✘ memory 'shared-key' is archived — restore it before saving\n");
}

TEST_F(MemoryWrite, JsonCarriesThePersonalRecordInItsPublicForm) {
    const CliResult result = run({"add", "Body", "-n", "Named", "-t", "b", "-t", "a", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, R"({"v":1,"data":{"primitive":"memory","operation":"created","item":{)"
                          R"("id":"personal:memory:named","owningScope":"personal","scopeId":null,)"
                          R"("status":"active","metadata":{"name":"Named","category":"project",)"
                          R"("sourceAgent":"unknown","tags":["b","a"],"sourceTool":"cli"},)"
                          R"("key":"named","content":"Body"}}})"
                          "\n");
}

TEST_F(MemoryWrite, ALinkedRepositoryWithoutCredentialFallsBackToPersonalWithANotice) {
    link();
    const Env no_key{{"TAVRIN_API_KEY", std::nullopt}};
    const CliResult shown = run({"add", "Body", "-n", "Fallback"}, no_key);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with(
        "⚠ No API key found — saved to your personal (local) context only. Sign in to save it to "
        "the project.\n✓ Memory saved: Fallback (fallback, personal)\n"))
        << shown.out;

    const CliResult json = run({"add", "Body", "-n", "Fallback", "--force", "--json"}, no_key);
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(str(item_of(json)["operation"]), "updated");
    EXPECT_EQ(json.err,
              "No API key found — saved to your personal (local) context only. Sign in to save it "
              "to the project.\n");
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(MemoryWrite, HostedAddUpsertsAndReportsTheServiceOperation) {
    link();
    service_.on("POST", "/api/agent/projects/:id/memories",
                in_turn({Reply::json(Map{{"memory", Map{{"key", "hosted"}, {"content", "Body"}}},
                                         {"operation", "created"}}),
                         Reply::json(Map{{"memory", Map{{"key", "hosted"}}}})}));
    const CliResult created = run({"add", "Body", "-n", "Hosted", "-t", "x", "--json"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    const Value data = item_of(created);
    EXPECT_EQ(data["operation"], Value("created"));
    EXPECT_EQ(data["item"]["id"], Value("project:memory:hosted"));
    EXPECT_EQ(data["item"]["scopeId"], Value(5));
    const Value body = service_.last().json();
    EXPECT_EQ(body["key"], Value("hosted"));
    EXPECT_EQ(body["force"], Value(false));
    EXPECT_EQ(body["metadata"]["source_tool"], Value("cli"));
    EXPECT_EQ(body["metadata"]["tags"], Value(List{"x"}));

    const CliResult updated = run({"add", "Body", "-n", "Hosted", "--force"});
    EXPECT_EQ(updated.exit_code, 0);
    EXPECT_EQ(updated.out,
              "✓ Memory saved: Hosted (hosted, project)\n"
              "  recall with: tavrin memory show hosted\n");
    EXPECT_EQ(service_.last().json()["force"], Value(true));

    // Without an id a team write goes to the credential's own team.
    service_.on("POST", "/api/agent/memories",
                Reply::json(Map{{"memory", Map{{"key", "team-fact"}}}, {"operation", "created"}}));
    const CliResult team = run({"add", "Body", "-n", "Team fact", "--scope", "team", "--json"});
    EXPECT_EQ(team.exit_code, 0) << team.err;
    EXPECT_EQ(service_.last().path, "/api/agent/memories");
    EXPECT_EQ(item_of(team)["item"]["owningScope"], Value("team"));
    EXPECT_TRUE(item_of(team)["item"]["scopeId"].is_null());
}

TEST_F(MemoryWrite, HostedFailuresAreOneLineInEitherMode) {
    link();
    service_.on("POST", "/api/agent/projects/:id/memories", Reply::json(Map{}, 403));
    for (const bool as_json : {false, true}) {
        std::vector<std::string> args{"add", "Body", "-n", "Refused"};
        if (as_json) args.push_back("--json");
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 1);
        const std::string& line = as_json ? result.err : result.out;
        EXPECT_TRUE(line.starts_with(std::string(as_json ? "" : "✘ ") +
                                     "Failed to save memory: Access denied (HTTP 403)"))
            << line;
        EXPECT_EQ(as_json ? result.out : result.err, "");
    }
    const CliResult bad_key = run({"add", "Body", "-n", "x", "--key", ".."});
    EXPECT_EQ(bad_key.exit_code, 1);
    EXPECT_FALSE(text::contains(bad_key.out, "Failed to save memory")) << bad_key.out;
}

TEST_F(MemoryWrite, RefusalsOfTheTargetAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases{
        {"add", "x", "-n", "x", "--local", "--scope", "team"},
        {"add", "x", "-n", "x", "--scope", "project"},
        {"add", "x", "-n", "x", "-c", "Project"},
        {"add", "x"},
        {"archive", "k", "--local"},
        {"restore"},
        {"archive", "k", "--scope", "system"},
    };
    for (const auto& args : cases) {
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 2) << args[1];
        EXPECT_EQ(result.out, "") << args[1];
    }
}

TEST_F(MemoryWrite, PersonalArchiveAndRestoreMoveTheFileAndReportTheNewState) {
    ASSERT_EQ(run({"add", "Body", "-n", "k"}).exit_code, 0);
    const CliResult archived = run({"archive", "k"});
    EXPECT_EQ(archived.exit_code, 0);
    EXPECT_EQ(archived.out, "✓ Memory archived: k (personal)\n");
    EXPECT_TRUE(std::filesystem::exists(personal_tree::archived_memory_path("k")));

    const CliResult again = run({"archive", "k"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "✘ Failed to archive memory: active memory 'k' does not exist\n");

    const CliResult restored = run({"restore", "k", "--json"});
    EXPECT_EQ(restored.exit_code, 0);
    EXPECT_EQ(restored.out, R"({"v":1,"data":{"primitive":"memory","operation":"restored","item":{)"
                            R"("id":"personal:memory:k","owningScope":"personal","scopeId":null,)"
                            R"("status":"active","metadata":{"name":"k","category":"reference",)"
                            R"("sourceAgent":"unknown"},"key":"k","content":""}}})"
                            "\n");
    EXPECT_TRUE(std::filesystem::exists(personal_tree::memory_path("k")));

    const CliResult missing = run({"restore", "k", "--json"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Failed to restore memory: archived memory 'k' does not exist\n");
}

TEST_F(MemoryWrite, AnInvalidKeyIsNamedInItsQuotedForm) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::string key = "Don't [b]";
    const CliResult result = run({"archive", key, "--scope", "personal", "--json"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Failed to archive memory: invalid memory key " +
                  run_python("import sys; print(repr(sys.stdin.read()), end='')", key) +
                  ": use lowercase letters, digits, hyphen or underscore (1-40 chars)\n");
}

TEST_F(MemoryWrite, HostedArchiveAndRestoreReachTheServiceWhichDecidesAuthority) {
    link();
    service_.on("DELETE", "/api/agent/projects/:id/memories/:key", Reply::json(Map{}));
    service_.on("POST", "/api/agent/projects/:id/memories/:key/restore", Reply::json(Map{}));
    const CliResult archived = run({"archive", "k"});
    EXPECT_EQ(archived.exit_code, 0) << archived.err;
    EXPECT_EQ(archived.out, "✓ Memory archived: k (project)\n");
    EXPECT_EQ(service_.last().method, "DELETE");
    EXPECT_EQ(service_.last().path, "/api/agent/projects/5/memories/k");

    const CliResult restored = run({"restore", "k", "--json"});
    EXPECT_EQ(restored.exit_code, 0);
    EXPECT_EQ(service_.last().path, "/api/agent/projects/5/memories/k/restore");
    EXPECT_EQ(item_of(restored)["item"]["scopeId"], Value(5));

    service_.on("DELETE", "/api/agent/systems/:id/memories/:key", Reply::json(Map{}, 403));
    const CliResult refused =
        run({"archive", "k", "--scope", "system", "--system-id", "3", "--json"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("Failed to archive memory: Access denied (HTTP 403)"))
        << refused.err;
    EXPECT_EQ(service_.last().path, "/api/agent/systems/3/memories/k");

    service_.on("POST", "/api/agent/systems/:id/memories/:key/restore", Reply::json(Map{}));
    const CliResult system =
        run({"restore", "k", "--scope", "system", "--system-id", "3", "--json"});
    EXPECT_EQ(system.exit_code, 0);
    EXPECT_EQ(item_of(system)["item"]["scopeId"], Value(3));
    EXPECT_EQ(item_of(system)["item"]["status"], Value("active"));
}

// Agents in parallel sessions may save the same fact at once: exactly one creates it.
TEST_F(MemoryWrite, ConcurrentAddsOfOneKeyCreateItOnce) {
    std::vector<std::future<CliResult>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [this, i] {
            return run({"add", "content " + std::to_string(i), "-n", "Race", "--json"});
        }));
    int created = 0;
    std::string winner;
    for (int i = 0; i < 8; ++i) {
        const CliResult result = runs[i].get();
        if (result.exit_code == 0) {
            ++created;
            EXPECT_EQ(str(item_of(result)["operation"]), "created");
            winner = "content " + std::to_string(i);
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, "a memory 'race' already exists — use --force to overwrite\n");
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(personal_file("race").ends_with("\n" + winner + "\n")) << personal_file("race");
}

}  // namespace
}  // namespace tavrin::test
