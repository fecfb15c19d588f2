// The `log` command run as the built binary against the loopback service: the request each
// option set sends, the timeline and the JSON output, the --fail-on gate, system mode with its
// ambiguity answer, and the order of the checks that stop it before any request.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// ":id" is a placeholder in the route given to the fake service; a recorded request holds the real
// path, such as /api/agent/projects/42/changes.
constexpr const char* PROJECT_CHANGES = "/api/agent/projects/:id/changes";
// The placeholder also matches the word "auto", which the command sends in place of an id when the
// service is to resolve the system.
constexpr const char* SYSTEM_CHANGES = "/api/agent/systems/:id/changes";

using Params = std::vector<std::pair<std::string, std::string>>;

Value json_answer(std::string_view text) { return json::parse(text); }

// The query without its `since`, which moves with the clock.
Params without_since(const RecordedRequest& request) {
    // Order and repeats are kept, so comparing the result with a list also checks the sequence in
    // which the parameters were sent.
    Params params;
    for (const auto& param : request.query_params)
        if (param.first != "since") params.push_back(param);
    return params;
}

// GoogleTest builds a new fixture object for each test, so answers, recorded requests and the
// project link do not carry over from one test to the next. Inside a test they do, which is why
// some loops clear the requests.
class LogCommand : public ::testing::Test {
  protected:
    // The members are declared further down but are initialised before this body runs, so the
    // repository already exists when the configuration is written into it.
    LogCommand() { link("project_id: 42\nproject_name: web-app\n"); }

    // Tests that need another configuration call this again, which replaces the link made by the
    // constructor.
    void link(const std::string& config) const {
        write_file(repo_ / ".tavrin/.platform/config.yaml", config);
    }
    // Runs `log` with a key and the fake service's address already in the environment. An empty
    // cwd stands for the linked repository.
    CliResult run(const std::vector<std::string>& args, Env extra = {},
                  const fs::path& cwd = {}) const {
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_KEY", "key-1");
        env.emplace_back("TAVRIN_API_URL", service_.url());
        // The extra entries go last because they have to win over the defaults of the same name.
        // The check-order test relies on this to swap the URL and, with an entry that has no
        // value, to take the key away.
        env.insert(env.end(), extra.begin(), extra.end());
        // "log" comes first, so args can hold options of the command but none of the root program.
        std::vector<std::string> argv{"log"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tavrin_in_process(argv, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = env});
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

// With no options the request carries exactly limit, since and include_findings, in that order.
// The output shortens the commit to seven characters, "abcdef123" becoming "abcdef1".
TEST_F(LogCommand, NoOptionsAsksForSevenDaysWithFindingsAndPrintsTheTimeline) {
    service_.on("GET", PROJECT_CHANGES, Reply::json(json_answer(R"({"changes": [
        {"commit_sha": "abcdef123", "created_at": "2025-03-04T09:00:00Z",
         "primitive_type": "element", "source": "live"}],
        "runs": [{"commit_sha": "abcdef123", "findings_summary": {"rules": {"error": 1}}}]})")));
    // The clock is read on both sides of the run, since the exact instant the command uses cannot
    // be known from here.
    const auto before = time::now();
    const CliResult result = run({});
    const auto after = time::now();
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "\nPROJECT  web-app  #42\n\n2025-03-04  abcdef1  live\n"
              "    1 element    findings: —\n\n(showing 1 of 1 changes)\n"
              "  Use --findings, --changes, --attestations, or --verbose for richer output.\n");
    const RecordedRequest request = service_.last();
    EXPECT_EQ(request.path, "/api/agent/projects/42/changes");
    EXPECT_EQ(request.header("x-api-key"), "key-1");
    // This has to be an ASSERT: the lines below index up to element 2, which would read past the
    // end of a shorter query.
    ASSERT_EQ(request.query_params.size(), 3u) << request.query;
    EXPECT_EQ(request.query_params[0], (std::pair<std::string, std::string>{"limit", "50"}));
    EXPECT_EQ(request.query_params[1].first, "since");
    EXPECT_EQ(request.query_params[2],
              (std::pair<std::string, std::string>{"include_findings", "true"}));
    // The lower bound is seven days before the run, in ISO form with its "+00:00".
    const auto since = time::parse_iso(request.query_params[1].second);
    ASSERT_TRUE(since) << request.query_params[1].second;
    EXPECT_TRUE(request.query_params[1].second.ends_with("+00:00"));
    const auto start = time::to_time_point(*since);
    // The window is as narrow as the run itself. A `since` cut to whole seconds could fall below
    // the lower bound, so the command has to send fractions of a second.
    EXPECT_GE(start, before - std::chrono::days(7));
    EXPECT_LE(start, after - std::chrono::days(7));
}

// Each row gives the arguments and the query they must produce, without `since`. The query has its
// own fixed order: type, source, element and limit on the command line are sent as limit, type,
// element, source. Repeated options are joined with commas. --pr and --commit ask for attestations
// just as -v does, but the number 7 of --pr is not sent. An empty --commit counts as not given,
// and --interop adds nothing in project mode.
TEST_F(LogCommand, OptionsShapeTheRequest) {
    struct Case {
        std::vector<std::string> args;
        Params query;
    };
    const Case cases[] = {
        {{"-v"}, {{"limit", "50"}, {"include_findings", "true"}, {"include_attestations", "true"}}},
        {{"--pr", "7"},
         {{"limit", "50"}, {"include_findings", "true"}, {"include_attestations", "true"}}},
        {{"--commit", "abc"},
         {{"limit", "50"},
          {"commit", "abc"},
          {"include_findings", "true"},
          {"include_attestations", "true"}}},
        {{"--commit", ""}, {{"limit", "50"}, {"include_findings", "true"}}},
        {{"--category", "security", "--category", "rules", "--severity", "error"},
         {{"limit", "50"},
          {"include_findings", "true"},
          {"category", "security,rules"},
          {"severity", "error"}}},
        {{"--type", "element", "--type", "rule", "--source", "live", "--element", "cap.x",
          "--limit", "5", "--interop"},
         {{"limit", "5"},
          {"type", "element,rule"},
          {"element", "cap.x"},
          {"source", "live"},
          {"include_findings", "true"}}},
        {{"--project-id", "9"}, {{"limit", "50"}, {"include_findings", "true"}}},
    };
    for (const Case& c : cases) {
        // Without this, a run that sent no request would be judged by the request of the row
        // before.
        service_.clear_requests();
        const CliResult result = run(c.args);
        ASSERT_EQ(result.exit_code, 0) << c.args[0] << result.err;
        EXPECT_EQ(without_since(service_.last()), c.query) << c.args[0];
    }
    // Checks the last row, so the --project-id case has to stay at the end of the table. The 9
    // wins over the linked 42.
    EXPECT_EQ(service_.last().path, "/api/agent/projects/9/changes");
}

// The position of -v decides its meaning: placed before `log` it belongs to the root program, and
// the query lacks the include_attestations that `log -v` adds. The fixture's run() cannot express
// this because it puts `log` first, so the environment is built again here.
TEST_F(LogCommand, RootVerboseStaysTheDebugSwitch) {
    const CliResult result = run_tavrin_in_process(
        {"-v", "log"}, {.cwd = repo_.path(), .env = [&] {
                            Env env = home_.env();
                            env.emplace_back("TAVRIN_API_KEY", "key-1");
                            env.emplace_back("TAVRIN_API_URL", service_.url());
                            return env;
                        }()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(without_since(service_.last()),
              (Params{{"limit", "50"}, {"include_findings", "true"}}));
}

// The expected text comes from Python's own json module, so the skip check has to come first.
TEST_F(LogCommand, JsonIsTheAnswerAsPythonIndentsItAndTheGateFailsAfterIt) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::string body =
        R"({"z": 1, "changes": [{"title": "café ☃ 😀", "n": 123456789012345678901234567890,)"
        R"( "f": 0.00001, "big": 1e300, "inf": Infinity, "nan": NaN, "neg": -Infinity,)"
        R"( "esc": "\u0001\"\\/", "empty": {}, "list": []}], "z": 2,)"
        R"( "runs": [{"commit_sha": "c1", "findings_summary": {"rules": {"warning": 1}}}]})";
    // Sent as raw text, so that no JSON writer on the test side changes the body before the
    // command reads it.
    service_.on("GET", PROJECT_CHANGES, Reply::text(200, body));
    // print adds a newline at the end, so the command's output must end with one too.
    const std::string expected = run_python(
        "import json, sys\nprint(json.dumps(json.loads(sys.stdin.read()), indent=2))", body);
    // The gate changes the exit code and nothing else: the full JSON is still on standard output,
    // and standard error stays empty.
    const CliResult gated = run({"--json", "--fail-on", "warning"});
    EXPECT_EQ(gated.exit_code, 1) << gated.err;
    EXPECT_EQ(gated.out, expected);
    EXPECT_EQ(gated.err, "");
    // The single warning is below the "error" threshold, so the same answer now passes.
    const CliResult passed = run({"--json", "--fail-on", "error"});
    EXPECT_EQ(passed.exit_code, 0) << passed.err;
    EXPECT_EQ(passed.out, expected);
    // The gate also follows the timeline.
    const CliResult timeline = run({"--fail-on", "warning"});
    EXPECT_EQ(timeline.exit_code, 1);
    EXPECT_NE(timeline.out.find("(showing 1 of 1 changes)"), std::string::npos) << timeline.out;
}

// A bare --system asks for "auto" and sends the linked project's id for the service to resolve
// from. The id arrives as the text "12" and is accepted. Project 2 has neither title nor surface:
// it counts towards "2 projects" but gets no line, and its change is labelled "?". No findings are
// requested in this mode.
TEST_F(LogCommand, SystemModeResolvesAndRendersTheSystem) {
    service_.on("GET", SYSTEM_CHANGES, Reply::json(json_answer(R"({
        "resolved_system": {"id": "12", "name": "Core"},
        "projects": [{"project_id": 1, "title": "api", "surface_area": {"GET /a": {}}},
                     {"project_id": 2}],
        "changes": [{"commit_sha": "c1c1c1c1", "project_id": 2, "primitive_type": "element",
                     "created_at": "2025-01-02T00:00:00Z"}]})")));
    const CliResult result = run({"--system"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The notice goes to standard error so that standard output holds nothing but the timeline.
    EXPECT_EQ(result.err, "Showing changes for system: Core (id=12)\n");
    EXPECT_EQ(result.out,
              "\nSYSTEM   #12  (2 projects)\n  api  GET /a\n\n\n"
              "2025-01-02  c1c1c1c  ?  —\n    1 element    findings: —\n\n"
              "(showing 1 of 1 changes)\n"
              "  Use --findings, --changes, --attestations, or --verbose for richer output.\n");
    EXPECT_EQ(service_.last().path, "/api/agent/systems/auto/changes");
    EXPECT_EQ(without_since(service_.last()), (Params{{"limit", "50"}, {"project_id", "42"}}));

    service_.clear_requests();
    // Writing "auto" out is the same as giving no value. With --json the notice is dropped as
    // well.
    const CliResult json_only = run({"--system", "auto", "--json"});
    EXPECT_EQ(json_only.exit_code, 0);
    EXPECT_EQ(json_only.err, "");
    EXPECT_TRUE(json_only.out.starts_with("{\n  \"resolved_system\": {\n")) << json_only.out;
    EXPECT_EQ(service_.last().path, "/api/agent/systems/auto/changes");
}

// With an explicit id there is nothing to resolve, so no project_id is sent. --interop fills in
// the two surface types and asks for the surface; a --type from the user replaces those two but
// keeps include_surface. --category and --pr leave no trace in a system query.
TEST_F(LogCommand, ExplicitSystemWithInteropSendsNoProject) {
    struct Case {
        std::vector<std::string> args;
        Params query;
    };
    const Case cases[] = {
        {{"--system", "12", "--interop"},
         {{"limit", "50"},
          {"type", "surface_entry,external_service"},
          {"include_surface", "true"}}},
        {{"--system", "12", "--interop", "--type", "rule", "--category", "rules", "--pr", "3"},
         {{"limit", "50"}, {"type", "rule"}, {"include_surface", "true"}}},
    };
    for (const Case& c : cases) {
        // No answer is registered in this test, so the fake service's default reply is what yields
        // the "No semantic changes" text.
        const CliResult result = run(c.args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(service_.last().path, "/api/agent/systems/12/changes");
        EXPECT_EQ(without_since(service_.last()), c.query);
        EXPECT_EQ(result.err, "");  // no resolved system in the answer
        EXPECT_NE(result.out.find("No semantic changes"), std::string::npos) << result.out;
    }
}

// An answer that names no system is not an error: the header falls back to id 0 and the notice is
// left out, while the changes are still rendered.
TEST_F(LogCommand, AutoSystemWithoutResolvedSystemRendersIdZero) {
    service_.on("GET", SYSTEM_CHANGES,
                Reply::json(json_answer(R"({"changes": [{"commit_sha": "c1"}]})")));
    const CliResult result = run({"--system"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("\nSYSTEM   #0  (0 projects)\n")) << result.out;
}

// A 409 carries the systems to choose from. An empty name is shown as "?", and an empty
// description drops its dash too, hence "  4: ?". Everything goes to standard error, which leaves
// standard output empty for a script reading it.
TEST_F(LogCommand, AmbiguousSystemListsTheCandidatesOnStandardError) {
    service_.on("GET", SYSTEM_CHANGES,
                Reply::json(json_answer(R"({
        "message": "Project 42 is in 2 systems",
        "candidate_systems": [{"id": 3, "name": "Core", "description": "main"},
                              {"id": 4, "name": "", "description": ""}]})"),
                            409));
    const CliResult result = run({"--system"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Project 42 is in 2 systems\nCandidates:\n  3: Core — main\n  4: ?\n"
              "Pass --system <id> to disambiguate.\n");
}

// Entries are numbered from 1, so "entry 2" is the element at index 1. A bad text id is quoted in
// the message and a bad number is not. The checks come before any output: the valid first project
// is not printed, and --json does not bypass them.
TEST_F(LogCommand, MalformedSystemAnswersFailSayingWhat) {
    struct Case {
        const char* answer;
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {R"({"projects": [{"project_id": 1, "title": "a"}, {"title": "b"}]})",
         {"--system", "5"},
         "Error: Project entry 2 of the system answer has no whole-number project_id.\n"},
        {R"({"resolved_system": {"id": "x1", "name": "Core"}})",
         {"--system"},
         "Error: The service resolved a system whose id 'x1' is not a whole number.\n"},
        {R"({"resolved_system": {"id": 2.5}})",
         {"--system", "--json"},
         "Error: The service resolved a system whose id 2.5 is not a whole number.\n"},
    };
    for (const Case& c : cases) {
        // Registering the same route again must replace the previous answer, or each row would see
        // the first one.
        service_.on("GET", SYSTEM_CHANGES, Reply::text(200, c.answer));
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 1) << c.answer;
        EXPECT_EQ(result.err, c.error) << c.answer;
        EXPECT_EQ(result.out, "") << c.answer;
    }
}

// Some rows break two rules at once, and the message shows which check comes first: the clash with
// --project-id before --fail-on, and --fail-on before the system id. An id must be made of ASCII
// digits, so "1x" and the Arabic-Indic "١٢" are refused, and it must fit its integer type, which
// twenty nines do not. Misused options end with 2, while a bad URL or a missing key ends with 1. A
// null message means that the text is not checked.
TEST_F(LogCommand, ChecksStopTheCommandInTheirOrderBeforeAnyRequest) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--system", "--project-id", "3", "--fail-on", "error"},
         {},
         2,
         "Error: --system and --project-id are mutually exclusive.\n"},
        {{"--system", "abc", "--fail-on", "error"},
         {},
         2,
         "Error: --fail-on is not supported with --system (findings are not fetched in system "
         "mode).\n"},
        {{"--system", "1x"},
         {},
         2,
         "Error: --system expects an integer id or no value (auto-resolve); got '1x'.\n"},
        {{"--system", "١٢"},
         {},
         2,
         "Error: --system expects an integer id or no value (auto-resolve); got '١٢'.\n"},
        {{"--system", "99999999999999999999"},
         {},
         2,
         "Error: --system expects an integer id or no value (auto-resolve); got "
         "'99999999999999999999'.\n"},
        {{"--since", "7D"},
         {{"TAVRIN_API_URL", "http://api.example.com"}},
         1,
         "Error: API URL must use HTTPS: http://api.example.com\n"},
        {{"--since", "7D"},
         {{"TAVRIN_API_KEY", std::nullopt}},
         1,
         "Error: This command requires authentication. Run `tavrin auth login`.\n"},
        {{"--since", " 7d"},
         {},
         2,
         "Error: Invalid duration ' 7d'. Use a number followed by s, m, h, d, or w. Examples: "
         "7d, 24h, 2w, 30m, 60s.\n"},
        {{"--pr", "x"}, {}, 2, nullptr},
        {{"--severity", "ERROR"}, {}, 2, nullptr},
    };
    for (const Case& c : cases) {
        const CliResult result = run(c.args, c.env);
        // Reads the second argument for the failure text, so a new row needs at least two.
        EXPECT_EQ(result.exit_code, c.status) << c.args[1] << result.err;
        if (c.message != nullptr) {
            // Compares the end alone, which leaves room for other text ahead of the error line.
            EXPECT_TRUE(result.err.ends_with(c.message)) << result.err;
        }
        EXPECT_EQ(result.out, "");
    }
    // The requests are not cleared between rows, so this one check covers the whole table.
    EXPECT_TRUE(service_.requests().empty());
}

// An id of 0, an empty text, a word and a missing key all mean that no project is linked.
// Automatic system mode fails in the same way, because it needs the project to resolve from.
TEST_F(LogCommand, ProjectMustBeLinkedOrGiven) {
    constexpr const char* NO_PROJECT =
        "Error: No project linked. Pass --project-id or run `tavrin setup` in the repo.\n";
    for (const char* config :
         {"project_id: 0\n", "project_id: ''\n", "project_id: abc\n", "project_name: x\n"}) {
        link(config);
        const CliResult result = run({});
        EXPECT_EQ(result.exit_code, 1) << config;
        EXPECT_EQ(result.err, NO_PROJECT) << config;
        const CliResult system = run({"--system"});
        EXPECT_EQ(system.err, NO_PROJECT) << config;
    }
    // Has to stay ahead of the runs below, which do send requests.
    EXPECT_TRUE(service_.requests().empty());
    // A name the configuration leaves null is no name.
    service_.on("GET", PROJECT_CHANGES,
                Reply::json(json_answer(R"({"changes": [{"commit_sha": "c1"}]})")));
    link("project_id: 5\nproject_name: null\n");
    const CliResult unnamed = run({});
    EXPECT_TRUE(unnamed.out.starts_with("\nPROJECT  #5\n")) << unnamed.out;
    // Outside any repository an explicit id works, and the header has no name.
    TempDir elsewhere;
    // The directory has no configuration, so the id can come from the option alone.
    const CliResult outside = run({"--project-id", "8"}, {}, elsewhere.path());
    EXPECT_EQ(outside.exit_code, 0) << outside.err;
    EXPECT_EQ(service_.last().path, "/api/agent/projects/8/changes");
}

// A 200 status is not enough: a body that is not JSON is reported with the action that failed.
// Only the start of each message is compared, so the detail after it may change.
TEST_F(LogCommand, RefusedRequestEndsWithItsText) {
    service_.on("GET", PROJECT_CHANGES, Reply::text(200, "not json"));
    const CliResult invalid = run({});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_TRUE(invalid.err.starts_with("Error: Invalid JSON response fetching change history: "))
        << invalid.err;
    service_.on("GET", PROJECT_CHANGES, Reply::json(json_answer(R"({"detail": "boom"})"), 500));
    const CliResult refused = run({});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
    EXPECT_EQ(refused.out, "");
}

TEST_F(LogCommand, ZeroWindowSendsTheCurrentInstant) {
    const auto before = time::now();
    // A failed run stops the test here, before last() is asked for a request that may not exist.
    ASSERT_EQ(run({"--since", "0d"}).exit_code, 0);
    // `since` is found by position, directly after limit, so this index depends on the query
    // order.
    const auto since = time::parse_iso(service_.last().query_params[1].second);
    ASSERT_TRUE(since);
    // A zero duration is valid and means "from now on". As in the seven-day test, rounding down to
    // seconds could break this lower bound.
    EXPECT_GE(time::to_time_point(*since), before);
    EXPECT_LE(time::to_time_point(*since), time::now());
}

}  // namespace
}  // namespace tavrin::test
