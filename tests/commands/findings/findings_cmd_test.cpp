// The `findings` and `add` groups run as the built binary in a linked repository against the
// loopback service: the requests their options send, the views and the JSON output, and every
// failure before and after the request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "support/written_here.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Route patterns for service_.on(): a segment with a colon matches whatever the request has there,
// while the recorded request keeps the real path, such as /api/agent/projects/42/findings.
constexpr const char* FINDINGS = "/api/agent/projects/:id/findings";
constexpr const char* RULES = "/api/agent/:scopes/:id/rules";

class HostedCommand : public ::testing::Test {
  protected:
    // Each test starts linked to project 42, which is where the 42 in the expected paths comes
    // from. Members are built before this body runs, so repo_ already exists when link() writes
    // into it.
    HostedCommand() { link("project_id: 42\n"); }

    // Writes the whole config file, so a later call in the same test drops the keys of the earlier
    // one: linking with only `project_name` leaves the repository without a project_id.
    void link(const std::string& config) const {
        write_file(repo_ / ".tavrin/.platform/config.yaml", config);
    }
    // `url_tail` is appended to the service's base URL.
    CliResult run(const std::vector<std::string>& args, bool signed_in = true,
                  const std::string& url_tail = "") const {
        // The key and the service URL go in together or not at all, so a run with signed_in false
        // gets neither from the environment and has only the repository's and HOME's settings to
        // go by.
        Env env = home_.env();
        if (signed_in) {
            env.emplace_back("TAVRIN_API_KEY", "key-1");
            env.emplace_back("TAVRIN_API_URL", service_.url() + url_tail);
        }
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = env});
    }
    // Sets the reply for the findings route whatever the query is, so filters sent by a command
    // show up in the recorded request and not in what comes back.
    void answer_findings(std::string_view text, int status = 200) {
        service_.on("GET", FINDINGS, Reply::text(status, std::string(text)));
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

// The warning stands before the error on purpose, so that a table printed in the order of the
// answer would fail. Only the second finding carries a source and a primitive, which the detail
// view prints.
constexpr const char* TWO_FINDINGS = R"({"findings": [
    {"id": "f-1", "severity": "warning", "category": "rules", "title": "Late check"},
    {"id": "drift:42:element:auth-service", "severity": "error", "category": "architecture",
     "source": "drift-classifier", "title": "Auth drifted", "synthetic": true,
     "primitiveType": "element", "primitiveId": "auth-service"}],
    "synthetic_drift_count": 1, "total": 2, "limit": 50, "offset": 0})";

TEST_F(HostedCommand, FindingsListSendsListedFormsAndPrintsTheTable) {
    answer_findings(TWO_FINDINGS);
    // Trailing slashes of the base URL are dropped.
    const CliResult result =
        run({"findings", "list", "--severity", "ERROR", "--category", "Security"}, true, "//");
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(service_.last().path, "/api/agent/projects/42/findings");
    // The query is compared as one string, so the order of its parameters counts too. limit,
    // offset and since come from defaults, and ERROR and Security are sent in lower case.
    EXPECT_EQ(service_.last().query,
              "limit=50&offset=0&severity=error&category=security&since=30d");
    // The error moves ahead of the warning here. Severity is padded to 7 columns and category to
    // 13, each followed by two spaces, and the id goes on a line of its own.
    EXPECT_EQ(result.out,
              "\n  Findings  (2 total)  (1 synthetic drift)\n\n"
              "  error    architecture   Auth drifted\n"
              "            id: drift:42:element:auth-service\n"
              "  warning  rules          Late check\n"
              "            id: f-1\n\n");
}

TEST_F(HostedCommand, FindingsListFiltersAsGiven) {
    struct Case {
        std::vector<std::string> args;
        const char* query;
    };
    // An empty --since leaves the parameter out instead of sending `since=`, and a limit of 0 is
    // sent as given. In the last case --source comes before --feature-slug, yet the query keeps
    // its own fixed order.
    const Case cases[] = {
        {{"--since", ""}, "limit=50&offset=0"},
        {{"--since", "90d", "--limit", "0"}, "limit=0&offset=0&since=90d"},
        {{"--category", "DRIFT", "--source", "drift-classifier", "--feature-slug", "auth"},
         "limit=50&offset=0&category=drift&feature_slug=auth&source=drift-classifier&since=30d"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"findings", "list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult result = run(args);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        // No reply is set in this test, so the service's default one stands, and the command must
        // read it as an empty list.
        EXPECT_EQ(result.out, "✓ No findings.\n");
        EXPECT_EQ(service_.last().query, c.query);
    }
}

TEST_F(HostedCommand, FindingsJsonIsTheAnswerAsPythonIndentsIt) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Inserts a member right after the opening brace. Its text is outside ASCII because json.dumps
    // escapes such characters by default, the emoji as a surrogate pair, and the command's output
    // must do the same.
    const std::string body = std::string(TWO_FINDINGS).replace(1, 0, R"("note": "café 😀", )");
    answer_findings(body);
    // Prints the whole answer and then its second finding, the one `show` is asked for below. Each
    // print ends in a newline, so the two outputs joined must equal this text byte for byte.
    const std::string script =
        "import json, sys\nanswer = json.loads(sys.stdin.read())\n"
        "print(json.dumps(answer, indent=2))\nprint(json.dumps(answer['findings'][1], indent=2))";
    const std::string expected = run_python(script, body);
    const CliResult list = run({"findings", "list", "--json"});
    const CliResult show = run({"findings", "show", "drift:42:element:auth-service", "--json"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(show.exit_code, 0);
    EXPECT_EQ(list.out + show.out, expected);
}

TEST_F(HostedCommand, FindingsShowLooksTheIdUpAmongTheNewest) {
    answer_findings(TWO_FINDINGS);
    const CliResult drift = run({"findings", "show", "drift:42:element:auth-service"});
    ASSERT_EQ(drift.exit_code, 0) << drift.out;
    // An id that starts with `drift:` narrows the request to the drift category. The lookup asks
    // for 100 findings and sends no since parameter, unlike the list.
    EXPECT_EQ(service_.last().query, "limit=100&offset=0&category=drift");
    EXPECT_EQ(drift.out,
              "\n  Auth drifted\n  error  architecture  source=drift-classifier\n"
              "  primitive: element / auth-service\n"
              "  synthetic drift finding (computed from primitive_change_log classification)\n\n");
    struct Case {
        const char* id;
        int status;
    };
    // Ids are matched exactly, with no trimming and no change of case. `Drift:42` also shows that
    // the prefix check minds case: its request carries no category. The message repeats the id as
    // typed, leading space included.
    for (const Case& c : {Case{"f-1", 0}, Case{"F-1", 1}, Case{" f-1", 1}, Case{"Drift:42", 1}}) {
        const CliResult result = run({"findings", "show", c.id});
        EXPECT_EQ(result.exit_code, c.status) << c.id;
        EXPECT_EQ(service_.last().query, "limit=100&offset=0") << c.id;
        if (c.status == 1) {
            EXPECT_EQ(result.out,
                      "⚠ No finding with id '" + std::string(c.id) + "' in the last 30 days.\n");
        }
    }
}

TEST_F(HostedCommand, FindingsFailuresArePrintedOnStandardOutput) {
    struct Case {
        const char* body;
        int status;
        const char* starts;
    };
    // The first three bodies are valid JSON, so it is the status that fails them. The last two
    // arrive with 200 and fail on their content: one does not parse, the other is an array where
    // an object is needed.
    const Case cases[] = {
        {R"({"detail": "no"})", 401, "✘ Failed to fetch findings: "},
        {R"({"detail": "no"})", 404, "✘ Failed to fetch findings: "},
        {R"({"detail": "no"})", 500, "✘ Failed to fetch findings: "},
        {"<html>", 200, "✘ Failed to fetch findings: Invalid JSON response fetching findings: "},
        {R"([{"id": "f-1"}])", 200,
         "✘ Failed to fetch findings: expected a JSON object, got [{\"id\":\"f-1\"}]\n"},
    };
    for (const Case& c : cases) {
        answer_findings(c.body, c.status);
        // The list runs with --json to show that a failure is still the plain message line on
        // standard output, not a JSON document.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"findings", "list", "--json"},
              std::vector<std::string>{"findings", "show", "f-1"}}) {
            const CliResult result = run(args);
            EXPECT_EQ(result.exit_code, 1) << c.body;
            EXPECT_TRUE(result.out.starts_with(c.starts)) << result.out;
        }
    }
    // An answer whose findings are null or not objects: an empty table, and not found.
    answer_findings(R"({"findings": null})");
    EXPECT_EQ(run({"findings", "list"}).out, "✓ No findings.\n");
    // The bare number 7 is no finding, so asking for id 7 must not match it.
    answer_findings(R"({"findings": ["f-1", 7]})");
    EXPECT_EQ(run({"findings", "show", "7"}).exit_code, 1);
}

TEST_F(HostedCommand, FindingsStopBeforeAnyRequest) {
    const CliResult list = run({"findings", "list"}, /*signed_in=*/false);
    EXPECT_EQ(list.exit_code, 1);
    EXPECT_EQ(list.out,
              "✘ No API key configured. Run 'tavrin auth login' or set TAVRIN_API_KEY.\n");
    // `show` has its own wording, without the hint about TAVRIN_API_KEY, so the two messages are
    // compared separately.
    const CliResult show = run({"findings", "show", "f-1"}, /*signed_in=*/false);
    EXPECT_EQ(show.exit_code, 1);
    EXPECT_EQ(show.out, "✘ No API key configured. Run 'tavrin auth login'.\n");
    // Bad or missing arguments end with 2, while a missing key or project ends with 1.
    EXPECT_EQ(run({"findings", "list", "--category", "style"}).exit_code, 2);
    EXPECT_EQ(run({"findings", "list", "--limit", "x"}).exit_code, 2);
    EXPECT_EQ(run({"findings", "show"}).exit_code, 2);
    link("project_name: x\n");
    // This run is signed in, so the missing project_id is the only thing that can stop it.
    const CliResult unlinked = run({"findings", "list"});
    EXPECT_EQ(unlinked.exit_code, 1);
    EXPECT_TRUE(unlinked.out.starts_with("✘ No project linked")) << unlinked.out;
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HostedCommand, AddRuleSendsOneRecordAndTellsToSync) {
    struct Case {
        std::vector<std::string> args;
        const char* body;
        const char* type;
    };
    // Without -t the type is `check`. An empty --rationale is left out of the body, as if it had
    // not been given, while --status takes free text and passes it on unchanged.
    const Case cases[] = {
        {{"-n", "X", "-d", "Y"},
         R"({"ruleType":"check","name":"X","description":"Y","status":"active"})",
         "check"},
        {{"-n", "X", "-d", "Y", "--rationale", ""},
         R"({"ruleType":"check","name":"X","description":"Y","status":"active"})",
         "check"},
        {{"-t", "adr", "-n", "X", "-d", "Y", "--rationale", "why", "--status", "someday"},
         R"({"ruleType":"adr","name":"X","description":"Y","status":"someday","rationale":"why"})",
         "adr"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"add", "rule"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult result = run(args);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(result.out, "⋮ Creating " + std::string(c.type) +
                                  ": X\n✓ Rule created: X\n  Run tavrin sync to update your "
                                  "local cache.\n");
        const RecordedRequest request = service_.last();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/agent/projects/42/rules");
        // Dumping the parsed request in compact form takes its spacing out of the comparison but
        // leaves the keys in order, with rationale last when there is one.
        EXPECT_EQ(json::dump(request.json(), {.layout = json::Layout::compact}), c.body);
    }
}

TEST_F(HostedCommand, AddRuleFailures) {
    // The type is matched with its case, so `Check` is a usage error, unlike --severity and
    // --category of the list, which accept capitals.
    EXPECT_EQ(run({"add", "rule", "-t", "Check", "-n", "X", "-d", "Y"}).exit_code, 2);
    EXPECT_EQ(run({"add", "rule", "-n", "X"}).exit_code, 2);
    service_.on("POST", RULES, Reply::text(500, R"({"detail": "boom"})"));
    const CliResult refused = run({"add", "rule", "-n", "X", "-d", "Y"});
    EXPECT_EQ(refused.exit_code, 1);
    // The progress line is printed before the request goes out, so it precedes the failure.
    EXPECT_TRUE(refused.out.starts_with("⋮ Creating check: X\n✘ Failed to create rule: "))
        << refused.out;
    // Drops the refused POST, so the check at the end of the test speaks only for the runs that
    // follow.
    service_.clear_requests();
    // An id that is present but not a number gets past the check for a missing one: the progress
    // line appears, and the command then fails without sending anything.
    link("project_id: abc\n");
    const CliResult bad_id = run({"add", "rule", "-n", "X", "-d", "Y"});
    EXPECT_EQ(bad_id.exit_code, 1);
    EXPECT_TRUE(bad_id.out.starts_with("⋮ Creating check: X\n✘ Failed to create rule: Invalid"))
        << bad_id.out;
    link("project_name: x\n");
    // Project and key are both missing here and the message names the project, so that check comes
    // first. Once the project is back, the next run reports the key.
    const CliResult nothing = run({"add", "rule", "-n", "X", "-d", "Y"}, /*signed_in=*/false);
    EXPECT_EQ(nothing.exit_code, 1);
    EXPECT_EQ(nothing.out, "✘ No project_id found. Run tavrin setup first.\n");
    link("project_id: 42\n");
    const CliResult no_key = run({"add", "rule", "-n", "X", "-d", "Y"}, /*signed_in=*/false);
    EXPECT_EQ(no_key.out, "✘ No API key found. Run tavrin setup or set TAVRIN_API_KEY.\n");
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HostedCommand, AddRuleRefusesAPlainHttpHostTheRepositoryNames) {
    link("project_id: 42\napi_key: repo-key\napi_url: http://rules.example.com\n");
    test::record_as_written_here(repo_.path());
    // With no key or URL in the environment, the repository's own api_key and api_url are the ones
    // in play.
    const CliResult result = run({"add", "rule", "-n", "X", "-d", "Y"}, /*signed_in=*/false);
    EXPECT_EQ(result.exit_code, 1);
    // This failure goes to standard error and standard output stays empty, so the command stops
    // even before its progress line.
    EXPECT_EQ(result.err, "Error: API URL must use HTTPS: http://rules.example.com\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace tavrin::test
