// `rules show` through the built command in a temporary HOME: the repository's cache merged
// with the personal rules and the cache's health, the category and single-rule views, and the
// scoped listings read from a loopback hosted service.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::test {
namespace {

// The slug tests-pass stands under both checks and invariants, so listings must keep the two apart
// and the single-rule view must pick one of them. Only local-first has a title, so the other
// entries are listed by their description. The [red] in the last entry looks like terminal markup
// and has to come out as plain text.
constexpr const char* CACHE =
    "principles:\n"
    "  local-first:\n"
    "    title: Local first\n"
    "    description: Work offline\n"
    "checks:\n"
    "  tests-pass:\n"
    "    description: Tests pass\n"
    "    status: deprecated\n"
    "invariants:\n"
    "  tests-pass:\n"
    "    description: Legacy twin\n"
    "  no-secrets:\n"
    "    description: \"No [red]secrets\"\n";

// The key local-first is also in CACHE. In a linked repository the cached entry wins and this one
// is dropped; in an unlinked one it is listed with its own description. my-adr exists here alone,
// which makes it the sign that personal rules were merged in.
constexpr const char* PERSONAL =
    "adrs:\n"
    "  my-adr:\n"
    "    title: My ADR\n"
    "    description: Mine\n"
    "principles:\n"
    "  local-first:\n"
    "    description: shadowed by the repository\n";

class RulesShow : public ::testing::Test {
  protected:
    fs::path platform() const { return paths::platform_dir(repo_.path()); }
    // A test that leaves this call out runs unlinked. The 5 comes back in the request path
    // /api/agent/projects/5/rules.
    void link() const { write_file(platform() / "config.yaml", "project_id: 5\n"); }
    void write_cache(const std::string& yaml) const {
        write_file(platform() / "tavrinrules.yaml", yaml);
    }
    void write_personal(const std::string& yaml) const {
        write_file(personal_tree::rules_file(), yaml);
    }
    // Takes args by value because it puts "rules show" in front of them: {"-c", "adr"} becomes
    // rules show -c adr. An empty cwd means the temporary repository.
    CliResult run(std::vector<std::string> args, const fs::path& cwd = {}) const {
        args.insert(args.begin(), {"rules", "show"});
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_KEY", "sk-test");
        // Points hosted calls at the loopback service, so a test can read from service_ what was
        // asked, or that nothing was.
        env.emplace_back("TAVRIN_API_URL", service_.url());
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = env});
    }
    // The owning scope and slug of each rule of a contract line.
    static std::vector<std::string> listed(const std::string& line) {
        // Expects one JSON line and nothing before it, so a leading warning has to be cut off
        // first. Order and duplicates are kept: a rule with owningScope project and slug c becomes
        // "project:c".
        std::vector<std::string> rules;
        const Value document = json::parse(line);
        for (const Value& rule : document["data"]["rules"].as_list())
            rules.push_back(str(rule["owningScope"]) + ":" + str(rule["metadata"]["slug"]));
        return rules;
    }

    // Members are built in declaration order and destroyed in reverse, so the home is there before
    // the repository and the service and outlives both.
    const TempHome home_;
    const TempRepo repo_;
    FakeService service_;
};

TEST_F(RulesShow, LinkedTerminalListsBothSourcesAndJsonLeavesOutThePersonalOnes) {
    link();
    write_cache(CACHE);
    write_personal(PERSONAL);
    const CliResult terminal = run({});
    EXPECT_EQ(terminal.exit_code, 0) << terminal.err;
    // Sections follow a fixed order, not that of the files: Adrs comes from the personal file yet
    // stands between two sections of the cache. Principles counts 1 and not 2 because the personal
    // local-first is shadowed.
    EXPECT_EQ(terminal.out,
              "Principles (1)\n  · local-first — Local first\n\n"
              "Adrs (1)\n  · my-adr — My ADR\n\n"
              "Checks (1)\n  · tests-pass — Tests pass (deprecated)\n\n"
              "Invariants (2)\n  · tests-pass — Legacy twin\n  · no-secrets — No [red]secrets\n\n");

    const CliResult json = run({"--json"});
    EXPECT_EQ(json.exit_code, 0);
    // The personal my-adr is gone, and project:tests-pass appears twice, once for the check and
    // once for the invariant.
    EXPECT_EQ(listed(json.out),
              (std::vector<std::string>{"project:local-first", "project:tests-pass",
                                        "project:tests-pass", "project:no-secrets"}));
    // Covers both runs above: the unqualified listing is answered from local files alone.
    EXPECT_TRUE(service_.requests().empty());

    // The category narrows the terminal view only; a status that matches nothing leaves the
    // linked listing whole.
    EXPECT_EQ(listed(run({"-c", "adr", "--json"}).out).size(), 4u);
    EXPECT_EQ(run({"--status", "retired"}).out, terminal.out);
    // The invariant named tests-pass has no status, so of the two entries with that slug the check
    // alone is left.
    EXPECT_EQ(listed(run({"--status", "deprecated", "--json"}).out),
              std::vector<std::string>{"project:tests-pass"});
}

TEST_F(RulesShow, CacheHealthDecidesWhatTheUnqualifiedListingPrints) {
    link();
    struct Case {
        // No value means that the file is absent, which is reported differently from a file that
        // is there but cannot be read.
        std::optional<std::string> cache;
        std::string fetch_status;
        int exit_code;
        std::string out;
    };
    const std::string warning =
        "⚠ The last sync could not reach tavrin — these rules may be out of date.\n";
    // The two unreadable caches fail in different ways: one is a YAML list where a mapping
    // belongs, the other holds the byte 0xff, which is not valid UTF-8. In the last case the cache
    // is readable but the last sync got a 500, so the rules are still listed with exit 0, after
    // the warning.
    const Case cases[] = {
        {std::nullopt, "200", 1, "✘ No rules cached. Run tavrin sync.\n"},
        {"- not a mapping\n", "200", 1,
         "✘ Rules cache is unreadable. Run tavrin sync to repair it.\n"},
        {"principles: {a: \"\xff\"}\n", "200", 1,
         "✘ Rules cache is unreadable. Run tavrin sync to repair it.\n"},
        {"checks:\n  c: {description: one}\n", "500", 0, warning + "Checks (1)\n  · c — one\n\n"},
    };
    for (const Case& c : cases) {
        // Clears what the round before wrote, so that the case without a cache really has none.
        // Removing a file that does not exist is no error here.
        fs::remove(platform() / "tavrinrules.yaml");
        if (c.cache) write_cache(*c.cache);
        // This is the same file link() writes, so project_id has to be repeated or the repository
        // would no longer count as linked.
        write_file(
            platform() / "config.yaml",
            "project_id: 5\ncache:\n  fetch_status:\n    tavrinrules: " + c.fetch_status + "\n");
        const CliResult result = run({});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.out;
        EXPECT_EQ(result.out, c.out);
    }
    // Beside a contract line the warning still comes first, so the line stays the last one.
    const CliResult json = run({"--json"});
    // Uses what the last case left on disk: the rule c and a fetch status of 500. It is an
    // assertion because the substr below throws when the output is shorter than the warning.
    ASSERT_TRUE(json.out.starts_with(warning)) << json.out;
    EXPECT_EQ(listed(json.out.substr(warning.size())), std::vector<std::string>{"project:c"});
}

TEST_F(RulesShow, UnlinkedListsPersonalRulesOrSaysNoProject) {
    // link() is not called in this test and no personal rules exist yet, so there is nothing to
    // list. That is a notice with exit 0, not an error.
    const CliResult none = run({});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out,
              "⋮ No project linked to this repository. Run tavrin setup or tavrin project create "
              "first.\n");
    EXPECT_EQ(run({"--json"}).out, "{\"v\":1,\"data\":{\"rules\":[]}}\n");

    write_personal(PERSONAL);
    const TempDir outside;
    // Runs in a folder that is no repository at all. local-first is back, since no cache shadows
    // it, and it comes before my-adr although the file holds adrs first.
    EXPECT_EQ(listed(run({"--json"}, outside.path()).out),
              (std::vector<std::string>{"personal:local-first", "personal:my-adr"}));
    EXPECT_EQ(run({"--local"}).out,
              "Principles (1)\n  · local-first — shadowed by the repository\n\n"
              "Adrs (1)\n  · my-adr — My ADR\n\n");
}

// An entry whose record refuses a value (a text where a list belongs) skips itself alone, in
// every view, and is named at DEBUG; the rules beside it are listed.
TEST_F(RulesShow, AnUnreadableEntrySkipsItselfAndTheRestIsListed) {
    link();
    // bad stands before tests-pass, so a reader that gave up at the first refused entry would lose
    // tests-pass too.
    write_cache(
        "checks:\n"
        "  bad: {description: Broken, applies_at: pre_commit}\n"
        "  tests-pass: {description: Tests pass, applies_at: [pre_commit]}\n"
        "principles:\n"
        "  local-first: {description: Work offline}\n");
    write_personal(
        "adrs:\n  odd: {description: Odd, applies_at: 5}\n  my-adr: {description: Mine}\n");

    const CliResult terminal = run({});
    EXPECT_EQ(terminal.exit_code, 0) << terminal.err;
    EXPECT_EQ(terminal.out,
              "Principles (1)\n  · local-first — Work offline\n\nAdrs (1)\n  · my-adr — Mine\n\n"
              "Checks (1)\n  · tests-pass — Tests pass\n\n");
    const CliResult json = run({"--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(listed(json.out),
              (std::vector<std::string>{"project:local-first", "project:tests-pass"}));
    EXPECT_EQ(run({"-c", "check"}).out, "Checks (1)\n  · tests-pass — Tests pass\n\n");
    // A skipped entry cannot be looked up by its id either.
    EXPECT_EQ(run({"bad"}).exit_code, 1);

    // Calls the runner directly because -v has to come before the group name, while run() puts
    // "rules show" first.
    const CliResult verbose = run_tavrin_in_process({"-v", "rules", "show", "--json"},
                                                    {.cwd = repo_.path(), .env = home_.env()});
    EXPECT_TRUE(text::contains(verbose.err,
                               "The rules cache entry checks/bad is skipped: RuleItem.applies_at"))
        << verbose.err;
    // The personal entry is named as well, although the JSON listing leaves personal rules out.
    EXPECT_TRUE(text::contains(verbose.err, "The personal rules entry adrs/odd is skipped"))
        << verbose.err;
}

TEST_F(RulesShow, CategoryAndSingleRuleViews) {
    link();
    write_cache(CACHE);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    // A known category without rules is a notice with exit 0, an unknown one an error with exit 1.
    // "invariant" lists just the invariants section, yet under the heading Checks. The id
    // tests-pass picks the check over the invariant. The last id holds an apostrophe, so it is
    // quoted with double quotes and its one backslash is shown as two.
    const Case cases[] = {
        {{"-c", "ADR"}, 0, "⋮ No ADR rules defined.\n"},
        {{"-c", "invariant"},
         0,
         "Checks (2)\n  · tests-pass — Legacy twin\n  · no-secrets — No [red]secrets\n\n"},
        {{"-c", "guardrails"}, 0, "⋮ No guardrails rules defined.\n"},
        {{"-c", "foo[bold]"},
         1,
         "✘ Unknown category: foo[bold]\n⋮ Available categories: principle, process, adr, "
         "check, constraint\n"},
        {{"tests-pass"}, 0, "tests-pass\nType: check\nStatus: deprecated\n\nTests pass\n\n"},
        {{"project:principle:local-first"},
         1,
         "✘ Rule not found: 'project:principle:local-first'\n"
         "⋮ Run tavrin rules show to list available rules.\n"},
        {{"it's\\[x"},
         1,
         "✘ Rule not found: \"it's\\\\[x\"\n⋮ Run tavrin rules show to list available rules.\n"},
    };
    for (const Case& c : cases) {
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
    }
    // The composed id passes the contract filter although no section holds it as a key.
    EXPECT_EQ(listed(run({"project:principle:local-first", "--json"}).out),
              std::vector<std::string>{"project:local-first"});
    // In JSON an unknown id gives an empty list, where the terminal view prints an error.
    EXPECT_EQ(listed(run({"missing", "--json"}).out), std::vector<std::string>{});

    const CliResult both = run({"tests-pass", "-c", "check"});
    EXPECT_NE(both.exit_code, 0);
    EXPECT_NE(both.err.find("Cannot combine a rule id with --category."), std::string::npos);
}

TEST_F(RulesShow, ScopedListingsReadTheServiceWithOnlyTheGivenFilters) {
    link();
    write_cache(CACHE);
    // The text in the middle is no rule and is passed over. The second rule has no slug, so its id
    // r2 stands in for it in the listing.
    const Value rules = List{
        Map{{"id", "r1"},
            {"ruleType", "adr"},
            {"name", "Use Postgres"},
            {"description", "db"},
            {"slug", "use-postgres"}},
        "not a mapping",
        Map{{"id", "r2"}, {"ruleType", "check"}, {"name", "Lint"}, {"status", "deprecated"}},
    };
    service_.on("GET", "/api/agent/projects/:id/rules", Reply::json(Map{{"rules", rules}}));
    service_.on("GET", "/api/agent/teams/:id/rules", Reply::json(Map{{"rules", rules}}));
    service_.on("GET", "/api/agent/rules", Reply::json(List{rules}));
    service_.on("GET", "/api/agent/systems/:id/rules", Reply::json(Map{{"other", 1}}));

    const CliResult project = run({"--scope", "project"});
    EXPECT_EQ(project.exit_code, 0) << project.err;
    EXPECT_EQ(project.out,
              "Adrs (1)\n  · use-postgres — Use Postgres\n\nChecks (1)\n  · r2 — Lint "
              "(deprecated)\n\n");
    EXPECT_EQ(service_.last().path, "/api/agent/projects/5/rules");
    EXPECT_EQ(service_.last().query, "");

    const CliResult filtered =
        run({"--scope", "team", "--team-id", "7", "-c", "adr", "--status", "active", "--json"});
    EXPECT_EQ(service_.last().path, "/api/agent/teams/7/rules");
    // The category is sent under the name type, and the team id goes into the path, not the query.
    EXPECT_EQ(service_.last().query, "type=adr&status=active");
    // r1 carries no status and still passes --status active, so a missing status counts as active.
    // r2 falls out by its type.
    EXPECT_EQ(listed(filtered.out), std::vector<std::string>{"team:use-postgres"});
    // The service's own filtering is not trusted: the exact type and status still apply.
    EXPECT_EQ(
        listed(run({"--scope", "project", "-c", "check", "--status", "active", "--json"}).out),
        std::vector<std::string>{});

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Four ways to end up empty, each with exit 0: a reply of the wrong shape, a mapping without
    // rules, a category whose case differs from the service's "adr", and no personal rules. The
    // cached view, unlike this one, takes ADR as a category.
    const Case empty_cases[] = {
        {{"--scope", "team"}, "⋮ No rules found.\n"},  // a list in place of a mapping
        {{"--scope", "system", "--system-id", "3"}, "⋮ No rules found.\n"},
        {{"--scope", "project", "-c", "ADR"}, "⋮ No rules found.\n"},
        {{"--local"}, "⋮ No rules found.\n"},
    };
    for (const Case& c : empty_cases) {
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 0) << c.args[1];
        EXPECT_EQ(result.out, c.out) << c.args[1];
    }
}

TEST_F(RulesShow, AHostedFailureEndsWithTheRootsErrorLine) {
    link();
    struct Case {
        Reply reply;
        std::string error_part;
    };
    // A refused request, a 200 whose body is not JSON, and a rule whose appliesAt is a number. The
    // last one fails the whole hosted listing, whereas a cached entry of that kind skips just
    // itself.
    const Case cases[] = {
        {Reply::json(Map{{"detail", "no"}}, 403), "Error: "},
        {Reply::text(200, "<html>"), "Error: "},
        {Reply::json(Map{{"rules", List{Map{{"appliesAt", 5}}}}}), "Error: RuleItem"},
    };
    for (const Case& c : cases) {
        service_.on("GET", "/api/agent/projects/:id/rules", c.reply);
        const CliResult result = run({"--scope", "project"});
        EXPECT_EQ(result.exit_code, 1);
        // Nothing may reach standard output before the failure, not even part of a listing.
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.error_part)) << result.err;
    }
}

}  // namespace
}  // namespace tavrin::test
