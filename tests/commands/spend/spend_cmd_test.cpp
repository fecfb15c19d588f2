// `spend` run as the built binary in a linked repository against the loopback service: the
// report, the contract line byte-equal to the reference's compact JSON, the request it sends,
// and every way it fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

constexpr const char* STATS = "/api/agent/projects/:id/attestations/stats";
constexpr const char* KEY = "key-spend-1";

using tavrin::text::contains;

class SpendCommand : public ::testing::Test {
  protected:
    SpendCommand() { link("12"); }
    void link(const std::string& project_id) const {
        write_file(repo_ / ".tavrin/.platform/config.yaml", "project_id: " + project_id + "\n");
    }
    CliResult run(const std::vector<std::string>& args, bool signed_in = true,
                  const fs::path& cwd = {}) const {
        Env env = home_.env();
        if (signed_in) env.emplace_back("TAVRIN_API_KEY", KEY);
        env.emplace_back("TAVRIN_API_URL", service_.url());
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = env});
    }
    void answer(const std::string& body, int status = 200) {
        service_.on("GET", STATS, Reply::text(status, body));
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

TEST_F(SpendCommand, BareSpendIsShowWithThirtyDaysAndTheReport) {
    answer(R"({"days":30,"totals":{"sessions":2,"commits":3,"estimated_cost_usd":10.5},
               "by_task_type":[{"task_type":"fix [x]","estimated_cost_usd":10.5,"commits":3}],
               "pricing":{"unpriced_models":["modèle-β"]}})");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"spend"}, std::vector<std::string>{"spend", "show"}}) {
        service_.clear_requests();
        const CliResult result = run(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out,
                  "  spend · last 30 days\n"
                  "  2 sessions · 3 commits · est. $10\n"
                  "    fix [x]         $10 (100%) · 3 commits\n"
                  "  token-only (no price table): modèle-β\n");
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(service_.requests().size(), 1u);
        const RecordedRequest request = service_.last();
        EXPECT_EQ(request.path, "/api/agent/projects/12/attestations/stats");
        EXPECT_EQ(request.query, "days=30");
        EXPECT_EQ(request.header("x-api-key"), KEY);
    }
}

TEST_F(SpendCommand, JsonIsTheStatisticsVerbatimAsTheReferenceWritesThem) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::vector<std::string> bodies{
        "{}",
        R"({"zeta":1,"days":7,"alpha":[true,null,{"b":2,"a":1}],"totals":{"backfilled":0}})",
        R"({"cost":1234.50,"big":1e16,"huge":123456789012345678901234567890,"neg":-0.0})",
        R"({"by_task_type":[{"task_type":"naïve","model":"模型-1","summary":"a\"b\\c\u0001"}],
            "emoji":"😀"})",
    };
    for (const std::string& body : bodies) {
        answer(body);
        const CliResult result = run({"spend", "show", "--days", "7", "--json"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(service_.last().query, "days=7");
        const std::string expected = run_python(
            "import json, sys\n"
            "data = json.loads(sys.stdin.read())\n"
            "print(json.dumps({'v': 1, 'data': data}, separators=(',', ':')))\n",
            body);
        EXPECT_EQ(result.out, expected) << body;
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(SpendCommand, DaysOutsideTheWindowIsAUsageErrorBeforeAnyLookup) {
    const TempDir outside;
    for (const char* days : {"0", "366", "seven", "-1"}) {
        const CliResult result = run({"spend", "show", "--days", days}, true, outside.path());
        EXPECT_EQ(result.exit_code, 2) << days << result.err;
        EXPECT_FALSE(contains(result.err, "Not in a git repository")) << result.err;
    }
    EXPECT_TRUE(service_.requests().empty());
    ASSERT_EQ(run({"spend", "show", "--days", "365"}).exit_code, 0);
    EXPECT_EQ(service_.last().query, "days=365");
}

TEST_F(SpendCommand, FailuresAreOneErrorLineAndNoOutput) {
    struct Failure {
        const char* name;
        Reply reply;
        std::string message;
    };
    const std::vector<Failure> failures{
        {"rejected key", Reply::text(401, R"({"error":"nope"})"),
         "Error: API key was rejected (HTTP 401). Run `tavrin auth login` to re-authenticate, "
         "or check your API key in Settings > Agent API.\n"},
        {"unknown project", Reply::text(404, "{}"),
         "Error: Project 12 not found or not accessible with current API key (HTTP 404). If you "
         "expected access, verify your key has permission for this project or run `tavrin auth "
         "login` to re-authenticate.\n"},
        {"server error", Reply::text(500, "boom"), "Error: Server error (HTTP 500)"},
        {"not JSON", Reply::text(200, "<html>"),
         "Error: Invalid JSON response fetching attestation stats: "},
        {"dropped connection", Reply::dropped(),
         "Error: Network error fetching attestation stats: "},
    };
    for (const Failure& failure : failures) {
        service_.on("GET", STATS, failure.reply);
        for (const char* json_flag : {"", "--json"}) {
            std::vector<std::string> args{"spend", "show"};
            if (*json_flag) args.emplace_back(json_flag);
            const CliResult result = run(args);
            EXPECT_EQ(result.exit_code, 1) << failure.name;
            EXPECT_EQ(result.out, "") << failure.name;
            EXPECT_TRUE(result.err.starts_with(failure.message)) << failure.name << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_FALSE(contains(result.err, KEY)) << failure.name;
        }
    }
}

TEST_F(SpendCommand, AnUnreachableServiceIsTheNetworkError) {
    Env env = home_.env();
    env.emplace_back("TAVRIN_API_KEY", KEY);
    env.emplace_back("TAVRIN_API_URL", unreachable_url());
    const CliResult result = run_tavrin_in_process({"spend"}, {.cwd = repo_.path(), .env = env});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Error: Network error fetching attestation stats: "))
        << result.err;
}

TEST_F(SpendCommand, TheProjectComesBeforeTheKey) {
    for (const char* unlinked : {"null", "'abc'", "1.5", "0"}) {
        link(unlinked);
        const CliResult result = run({"spend"}, /*signed_in=*/false);
        EXPECT_EQ(result.exit_code, 1) << unlinked;
        EXPECT_TRUE(contains(result.out + result.err, "No project linked to this repository"))
            << unlinked << result.out << result.err;
        EXPECT_FALSE(contains(result.out + result.err, "Not signed in")) << unlinked;
    }
    link("12");
    const CliResult no_key = run({"spend"}, /*signed_in=*/false);
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.err, "Error: Not signed in — run tavrin auth login\n");
    EXPECT_TRUE(service_.requests().empty());

    const TempDir outside;
    const CliResult elsewhere = run({"spend"}, true, outside.path());
    EXPECT_EQ(elsewhere.exit_code, 1);
    EXPECT_TRUE(contains(elsewhere.err, "Not in a git repository")) << elsewhere.err;
}

}  // namespace
}  // namespace tavrin::test
