// `rules add` through the built command in a temporary HOME: the personal rules file it writes
// (read back with PyYAML), the collision and the operation it reports, and the hosted write's
// exact body and failures against a loopback service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/process_ids.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

// The flags come without the `rules add` prefix, which run() puts in front. No type is given, so
// the rule is a check, and the name "No ORM" becomes the slug `no-orm` that the expected messages
// and ids below use.
const std::vector<std::string> NO_ORM{"-n", "No ORM", "-d", "Use raw SQL queries"};

// GoogleTest builds a new fixture for each test, so the home, the repository and the service start
// afresh every time, while steps inside one test build on what earlier steps left behind. The
// repository has no project until a test calls link(), and that call together with the key decides
// whether an add goes to the service or to the personal file.
class RulesAdd : public ::testing::Test {
  protected:
    // The number 5 returns in the expected request path `/api/agent/projects/5/rules` and in the
    // reported `scopeId`, so all three must change together.
    void link() const {
        write_file(paths::platform_dir(repo_.path()) / "config.yaml", "project_id: 5\n");
    }
    // Takes the arguments by value because it inserts the subcommand at their front. An empty
    // `cwd` stands for the repository. The service address is set even without a key, so a test
    // that finds no recorded request knows the command had somewhere to send one.
    CliResult run(std::vector<std::string> args, bool with_key = true,
                  const fs::path& cwd = {}) const {
        args.insert(args.begin(), {"rules", "add"});
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_URL", service_.url());
        if (with_key) env.emplace_back("TAVRIN_API_KEY", "sk-test");
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = env});
    }
    // Works on a copy, so NO_ORM stays the same for the next call.
    static std::vector<std::string> with(std::vector<std::string> args,
                                         const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // Only for output of a successful `--json` run: text output is not JSON, and a refused run
    // leaves nothing on standard output to parse.
    static Value contract(const std::string& out) { return json::parse(out)["data"]; }

    const TempHome home_;
    const TempRepo repo_;
    FakeService service_;
};

// The steps depend on their order: the first add creates the rule, the next two collide with it,
// and the forced one replaces it.
TEST_F(RulesAdd, PersonalRuleIsStoredThenRefusedThenReplaced) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const TempDir outside;
    // A key is given, but the working directory is outside the repository and has no project, so
    // the rule goes to the personal file and no fallback notice is printed.
    const CliResult first = run(NO_ORM, true, outside.path());
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out,
              "✓ Rule saved: No ORM (no-orm)\n  saved to your personal (local) context — " +
                  personal_tree::rules_file().string() + "\n");
    // Kept for two uses: PyYAML parses it next, and the refused add is later compared with it byte
    // for byte.
    const std::string stored = read_file(personal_tree::rules_file());
    // `updated_at` changes with each run, so the script takes it out before printing the rest.
    // fromisoformat() accepts only a string, so the file must hold the time quoted, since YAML
    // would otherwise load it as a datetime. A time without a zone would print None instead of
    // 0:00:00.
    EXPECT_EQ(run_python("import sys, yaml, datetime\n"
                         "d = yaml.safe_load(sys.stdin)['checks']['no-orm']\n"
                         "t = datetime.datetime.fromisoformat(d.pop('updated_at'))\n"
                         "print(sorted(d.items()), t.utcoffset())\n",
                         stored),
              "[('description', 'Use raw SQL queries'), ('status', 'active'), ('title', 'No "
              "ORM')] 0:00:00\n");

    const CliResult again = run(NO_ORM, true, outside.path());
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "✘ a check rule 'no-orm' already exists — use --force to overwrite\n");
    // The comparison covers `updated_at` too, so even a rewrite with the same fields and a new
    // time would fail here.
    EXPECT_EQ(read_file(personal_tree::rules_file()), stored);

    // A collision with --json keeps standard output empty and says why on standard error.
    const CliResult json_refused = run(with(NO_ORM, {"--json"}), true, outside.path());
    EXPECT_EQ(json_refused.exit_code, 1);
    EXPECT_EQ(json_refused.out, "");
    EXPECT_EQ(json_refused.err,
              "a check rule 'no-orm' already exists — use --force to overwrite\n");

    const CliResult forced = run(with(NO_ORM, {"--force", "--json"}), true, outside.path());
    EXPECT_EQ(forced.exit_code, 0);
    const Value data = contract(forced.out);
    EXPECT_EQ(data["operation"], "updated");
    EXPECT_EQ(data["primitive"], "rule");
    // The id joins scope, type and slug, which is how a check and an ADR of the same name can
    // stand side by side.
    EXPECT_EQ(data["item"]["id"], "personal:check:no-orm");
    EXPECT_EQ(data["item"]["owningScope"], "personal");
    // The existence check compares the type too, so the same name as an ADR is a new rule.
    const CliResult adr = run(with(NO_ORM, {"-t", "adr", "--json"}), true, outside.path());
    EXPECT_EQ(contract(adr.out)["operation"], "created");
    // A name made of punctuation alone leaves nothing to build a slug from, so the fixed slug
    // `rule` takes its place.
    const CliResult punctuation = run({"-n", "?!", "-d", "x", "--json"}, true, outside.path());
    EXPECT_EQ(contract(punctuation.out)["item"]["metadata"]["slug"], "rule");
}

// Parallel agent sessions may add rules at once: every rule reported saved is in the file, and
// of adders of one name without --force exactly one creates it. An adder that cannot get the
// lock in time says so and saves nothing; none goes on unlocked.
TEST_F(RulesAdd, ParallelPersonalAddsKeepEveryRuleReportedSaved) {
    const CliOptions options{.cwd = repo_.path(), .env = home_.env()};
    // Held without the leading "✘ " because the text runs print that mark on standard output,
    // while the `--json` runs print the bare message on standard error.
    const std::string refused = "could not lock " + personal_tree::rules_file().string() +
                                " within 5 seconds: another process is writing it — nothing was "
                                "saved; try again\n";
    constexpr int ADDERS = 24;
    std::vector<std::vector<std::string>> distinct;
    // The names give the slugs `rule-0` to `rule-23`, all different, so a collision is impossible
    // and the lock timeout is the only failure the loop below accepts.
    for (int i = 0; i < ADDERS; ++i)
        distinct.push_back(
            {"rules", "add", "--local", "-n", "Rule " + std::to_string(i), "-d", "d"});
    const std::vector<CliResult> results = run_tavrin_at_once(distinct, options);
    const Value checks = Value(personal_tree::load_personal_rules())["checks"];
    std::size_t saved = 0;
    for (int i = 0; i < ADDERS; ++i) {
        // Results are matched to commands by position: entry i belongs to the adder of "Rule i".
        const CliResult& result = results[static_cast<std::size_t>(i)];
        const bool stored =
            checks.is_map() && checks.as_map().contains("rule-" + std::to_string(i));
        if (result.exit_code == 0) {
            ++saved;
            EXPECT_TRUE(stored) << "Rule " << i << " reported saved";
        } else {
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_EQ(result.out, "✘ " + refused);
            EXPECT_FALSE(stored);
        }
    }
    // Stops the test here if there is no map, because as_map() below needs one.
    ASSERT_TRUE(checks.is_map());
    // Catches lost updates: if 24 adders report success and one overwrites another's entry, the
    // map holds 23.
    EXPECT_EQ(checks.as_map().size(), saved);

    // All eight adders compete for the one slug `shared`, so a loser may see either the collision
    // or the lock timeout.
    const std::vector<std::vector<std::string>> shared(
        8, {"rules", "add", "--local", "-n", "Shared", "-d", "d", "--json"});
    int created = 0;
    for (const CliResult& result : run_tavrin_at_once(shared, options)) {
        if (result.exit_code == 0) {
            ++created;
            EXPECT_EQ(contract(result.out)["operation"], Value("created"));
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_TRUE(result.err == refused ||
                        result.err ==
                            "a check rule 'shared' already exists — use --force to overwrite\n")
                << result.err;
        }
    }
    // One creation means the existence check and the write cannot be split between adders;
    // otherwise two of them could both find the name free.
    EXPECT_EQ(created, 1);
    // The earlier rules must survive this round as well: with 24 saved before, the file now holds
    // 25.
    EXPECT_EQ(personal_tree::load_personal_rules().find("checks")->as_map().size(), saved + 1);
}

TEST_F(RulesAdd, AnUnusableLockFileFailsTheAddWithoutWritingTheFile) {
    const fs::path rules = personal_tree::rules_file();
    write_file(rules, "checks: {}\n");
    // The link points to a path that does not exist. Opening it for creation and following it
    // would create `elsewhere`, which the last check of this test rules out.
    fs::create_symlink(home_.path() / "elsewhere", rules.string() + ".lock");
    const CliResult result = run(with(NO_ORM, {"--local"}));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "✘ could not lock " + rules.string() + ": its lock file " +
                              rules.string() +
                              ".lock cannot be created or is not a regular file — nothing was "
                              "saved\n");
    EXPECT_EQ(read_file(rules), "checks: {}\n");
    EXPECT_FALSE(fs::exists(home_.path() / "elsewhere"));
}

// A run killed mid-write leaves its temporary file; the next add removes it, never the temporary
// file of an adder still at work.
TEST_F(RulesAdd, TheNextAddRemovesTheTemporaryFileOfAKilledRun) {
    const fs::path folder = personal_tree::rules_file().parent_path();
    // The process id in the file name tells whether the writer still runs. This one belongs to a
    // process that has ended, so its file may go.
    const fs::path abandoned =
        folder / ("rules.yaml." + std::to_string(ended_process_id()) + ".tmp");
    // The parent of the test process is alive during the test and is not the process that runs the
    // command, so its file has to count as another adder's work.
    const fs::path in_progress = folder / ("rules.yaml." + std::to_string(::getppid()) + ".tmp");
    write_file(abandoned, "checks:\n  half");
    write_file(in_progress, "checks: {}\n");
    EXPECT_EQ(run(with(NO_ORM, {"--local"})).exit_code, 0);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_EQ(read_file(in_progress), "checks: {}\n");
}

TEST_F(RulesAdd, LinkedWithoutAKeyFallsBackToThePersonalFileWithANotice) {
    link();
    const std::string notice =
        "No API key found — saved to your personal (local) context only. Sign in to save it to "
        "the project.";
    // The constraint type adds a warning of its own, which must come first, before the notice and
    // the saved line.
    const CliResult result = run(with(NO_ORM, {"-t", "constraint"}), false);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("⚠ constraint rules need an evaluable config"))
        << result.out;
    EXPECT_NE(result.out.find("⚠ " + notice + "\n✓ Rule saved: No ORM (no-orm)\n"),
              std::string::npos)
        << result.out;
    // Without a key the command must not even try the service, although its address was in the
    // environment.
    EXPECT_TRUE(service_.requests().empty());

    // --local is a choice, not a fallback: no notice although the project is reachable.
    const CliResult local = run({"-n", "Other", "-d", "x", "--local", "--json"});
    // With `--json` messages go to standard error, so a fallback notice would show up here.
    EXPECT_EQ(local.err, "");
    EXPECT_EQ(contract(local.out)["operation"], "created");
    EXPECT_TRUE(service_.requests().empty());

    const CliResult refused = run(with(NO_ORM, {"--local", "--scope", "team"}));
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("--local cannot be combined with a hosted --scope"),
              std::string::npos);
}

TEST_F(RulesAdd, HostedAddSendsExactlyTheGivenFields) {
    link();
    // The first reply names no operation and the command reports a creation; the second says
    // `updated`, and the command passes that on.
    service_.on("POST", "/api/agent/projects/:id/rules",
                in_turn({Reply::json(Map{{"id", "r1"}, {"ruleType", "check"}, {"name", "No ORM"}}),
                         Reply::json(Map{{"id", "r1"},
                                         {"ruleType", "process"},
                                         {"name", "No ORM"},
                                         {"operation", "updated"}})}));
    const CliResult plain = run(with(NO_ORM, {"--rationale", ""}));
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out,
              "⋮ Creating check: No ORM\n✓ Rule created: No ORM\n  tavrin sync to update your "
              "local cache\n");
    EXPECT_EQ(service_.last().path, "/api/agent/projects/5/rules");
    // Compares the whole body, so an optional field sent without being asked for fails the test.
    EXPECT_EQ(service_.last().json(), json::parse(R"({"ruleType":"check","name":"No ORM",)"
                                                  R"("description":"Use raw SQL queries",)"
                                                  R"("status":"active"})"));

    const CliResult full =
        run(with(NO_ORM, {"-t", "process", "--status", "draft", "--rationale", "why",
                          "--command-pattern", "git push", "--enforcement", "ask", "--applies-at",
                          "pre_commit", "--applies-at", "pre_push", "--force", "--json"}));
    EXPECT_EQ(full.exit_code, 0) << full.err;
    const Value body = service_.last().json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.as_map()) keys.push_back(key);
    // Comparing a list of keys checks their order as well as their presence.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"ruleType", "name", "description", "status", "rationale",
                                        "commandPattern", "enforcement", "appliesAt", "force"}));
    // A repeated `--applies-at` collects its values into one list in the order given.
    EXPECT_EQ(body["appliesAt"], Value(List{"pre_commit", "pre_push"}));
    EXPECT_EQ(body["force"], true);
    const Value data = contract(full.out);
    EXPECT_EQ(data["operation"], "updated");
    EXPECT_EQ(data["item"]["owningScope"], "project");
    EXPECT_EQ(data["item"]["scopeId"], 5);

    // The reply carries only a name, and that is enough to report a creation. The team id goes
    // into the path even though the repository is linked to project 5.
    service_.on("POST", "/api/agent/teams/:id/rules", Reply::json(Map{{"name", "No ORM"}}));
    const CliResult team = run(with(NO_ORM, {"--scope", "team", "--team-id", "7", "--json"}));
    EXPECT_EQ(contract(team.out)["operation"], "created");
    EXPECT_EQ(service_.last().path, "/api/agent/teams/7/rules");
    EXPECT_FALSE(fs::exists(personal_tree::rules_file()));
}

// A missing key falls back to the personal file, but a refusal by the service does not: the add
// fails and the rule is stored nowhere locally.
TEST_F(RulesAdd, RefusedHostedAddFailsWithoutTouchingThePersonalFile) {
    link();
    service_.on("POST", "/api/agent/projects/:id/rules",
                Reply::json(Map{{"detail", "forbidden"}}, 403));
    const CliResult text = run(NO_ORM);
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_TRUE(text.out.starts_with("⋮ Creating check: No ORM\n✘ Failed to create rule: "))
        << text.out;

    const CliResult json = run(with(NO_ORM, {"--json", "-t", "constraint"}));
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.out, "");
    // The constraint warning and the failure share standard error, warning first, and neither
    // carries the mark used in text output.
    EXPECT_TRUE(json.err.starts_with("constraint rules need an evaluable config")) << json.err;
    EXPECT_NE(json.err.find("\nFailed to create rule: "), std::string::npos) << json.err;

    // Status 200 alone is not success: a body that cannot be parsed as JSON fails the add too.
    service_.on("POST", "/api/agent/projects/:id/rules", Reply::text(200, "not json"));
    EXPECT_NE(run(NO_ORM).out.find("✘ Failed to create rule: "), std::string::npos);
    EXPECT_FALSE(fs::exists(personal_tree::rules_file()));
}

}  // namespace
}  // namespace tavrin::test
