/*
 * Runs the `ledger` and `check` commands against a temporary repository and home, and compares
 * exit codes, messages and stored records. The tests also call process_ledger directly on the same
 * repository, either to seed ledgers or to read back what a command wrote. Marks from hooks must
 * stay quiet and succeed whatever they are given, while marks by hand report their errors. The
 * later tests cover edited, damaged and concurrently written ledgers, where the chain over the
 * records shows whether they are intact.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/temp.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

using tavrin::text::contains;

class LedgerCommand : public ::testing::Test {
  protected:
    // An empty cwd stands for the test's repository, so only a case that needs another directory
    // has to name one.
    CliResult run(const std::vector<std::string>& args, std::optional<std::string> input = {},
                  const fs::path& cwd = {}) const {
        return run_tavrin(
            args, {.cwd = cwd.empty() ? repo_.path() : cwd, .input = input, .env = home_.env()});
    }
    // Builds the slug expected for a session without a named change: the current UTC day and a
    // counter, in the form adhoc-YYYYMMDD-1 for n = 1.
    std::string adhoc(int n) const {
        return "adhoc-" + time::format_utc(time::now(), "%Y%m%d") + "-" + std::to_string(n);
    }
    fs::path ledger(std::string_view slug) const { return paths::ledger_jsonl(repo_.path(), slug); }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(LedgerCommand, AHookMarksTheWitnessedMilestoneOnTheSessionsOwnChangeSilently) {
    // This is the only change in flight when the hook runs, the very situation in which `ledger
    // show` picks a change without a slug. The hook must not do so, and the last check confirms
    // that this ledger still has its single record.
    process_ledger::append(repo_.path(), "someone-elses", "note", {});  // never guessed for a hook
    const std::string payload =
        R"({"session_id":"sess-1","hook_event_name":"PostToolUse","tool_name":"ExitPlanMode"})";
    // The same session reports twice, and both calls must lead to one ledger, tied together by the
    // session id in the payload.
    for (int i = 0; i < 2; ++i) {
        const CliResult result = run(
            {"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"}, payload);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "");
    }
    auto records = process_ledger::read(repo_.path(), adhoc(1));
    // Asserted because the lines below index the second record.
    ASSERT_EQ(records.size(), 2u);  // the first call bound the session, the second found it
    EXPECT_EQ(records[1]["session_id"].as_string(), "sess-1");
    EXPECT_EQ(records[1]["agent"].as_string(), "claude-code");
    // A mark made through a hook is stored as "harness", one made by hand as "self"; the evidence
    // source is the tool name from the payload.
    EXPECT_EQ(records[1]["provenance"].as_string(), "harness");
    EXPECT_EQ(records[1]["data"]["evidence"]["source"].as_string(), "ExitPlanMode");
    EXPECT_TRUE(process_ledger::verify_chain(records).ok);
    EXPECT_EQ(process_ledger::read(repo_.path(), "someone-elses").size(), 1u);
}

// Each case would be an error for a person, yet the hook must exit 0 with empty standard output.
// The kind 'approved', for example, exits 1 when marked by hand.
TEST_F(LedgerCommand, AHookNeverFailsNorPrints) {
    TempDir outside;
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> input;
        fs::path cwd;
    } cases[] = {
        {"outside a repository",
         {"ledger", "mark", "spec-approved", "--from-hook", "--agent", "devin"},
         R"({"session_id":"s"})",
         outside.path()},
        {"no identity", {"ledger", "mark", "spec-approved", "--from-hook"}, "not json", {}},
        {"unknown kind",
         {"ledger", "mark", "approved", "--from-hook", "--agent", "devin"},
         R"({"session_id":"s"})",
         {}},
    };
    for (const auto& c : cases) {
        const CliResult result = run(c.args, c.input, c.cwd);
        EXPECT_EQ(result.exit_code, 0) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
    }
    // A rejected hook call must not leave a newly started change behind in the repository either.
    EXPECT_TRUE(process_ledger::in_flight_slugs(repo_.path()).empty());
}

TEST_F(LedgerCommand, MarkingByHandRecordsASelfReportedMilestone) {
    // Evidence is split at its first equals sign: "cmd=TOKEN=abc make test" gives the key cmd and
    // the value "TOKEN=abc make test".
    const CliResult result = run({"ledger", "mark", "tests-run", "--slug", "feat-x", "--evidence",
                                  "cmd=TOKEN=abc make test", "--evidence", "exit=0", "--evidence",
                                  "tests=123456789012345678901234567890", "--evidence", "note=-1"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "Marked tests-run on feat-x (record 1)")) << result.out;
    auto records = process_ledger::read(repo_.path(), "feat-x");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["provenance"].as_string(), "self");
    // The value assigned to TOKEN is replaced by an ellipsis before it is stored, while the rest
    // of the command stays readable.
    EXPECT_EQ(records[0]["data"]["evidence"]["cmd"].as_string(), "TOKEN=\u2026 make test");
    // Digits become a number, of any size; everything else stays text.
    EXPECT_EQ(records[0]["data"]["evidence"]["exit"].as_int(), 0);
    // These 30 digits exceed a 64-bit integer, which holds at most 19, so the expected value is
    // built from text instead of being read with as_int.
    EXPECT_EQ(records[0]["data"]["evidence"]["tests"],
              Value::integer("123456789012345678901234567890"));
    // The minus sign is not a digit, so "-1" remains text.
    EXPECT_EQ(records[0]["data"]["evidence"]["note"].as_string(), "-1");
}

TEST_F(LedgerCommand, MarkingByHandReportsWhatIsWrong) {
    // Exit code 1 goes with a well-formed call whose kind, slug or ref is refused, 2 with an
    // argument that is not KEY=VALUE at all.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    } cases[] = {
        {{"ledger", "mark", "approved", "--slug", "feat-x"},
         1,
         "Error: unknown milestone kind 'approved'"},
        {{"ledger", "mark", "sealed", "--slug", "Feat X"}, 1, "Error: invalid slug: 'Feat X'"},
        {{"ledger", "mark", "spec-approved", "--slug", "feat-x", "--ref", "nope.md"},
         1,
         "Error: ref does not exist: nope.md"},
        {{"ledger", "mark", "tests-run", "--slug", "feat-x", "--evidence", "exit"},
         2,
         "Error: evidence must be KEY=VALUE, got 'exit'"},
    };
    for (const auto& c : cases) {
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.message;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    }
    // Three of the refused calls name feat-x; validation must come before the first write, or the
    // file would exist.
    EXPECT_FALSE(fs::exists(ledger("feat-x")));
}

TEST_F(LedgerCommand, ShowVerifyReportsTheChain) {
    run({"ledger", "mark", "spec-approved", "--slug", "feat-x"});
    run({"ledger", "mark", "tests-run", "--slug", "feat-x", "--evidence", "exit=1"});
    CliResult result = run({"ledger", "show", "--verify"});  // the sole change in flight
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "feat-x: 2 records"));
    // A failing test run is kept as a record but does not count as a milestone reached.
    EXPECT_TRUE(contains(result.out, "not counted: it reported a failing exit (1)"));
    EXPECT_TRUE(contains(result.out, "Chain of feat-x verified (2 records)"));

    std::string content = read_file(ledger("feat-x"));
    // Both strings are 8 characters long, so the line remains valid JSON and only the chain can
    // reveal the edit. The search needs this exact spelling without spaces: if it found nothing,
    // replace would throw.
    content.replace(content.find("\"exit\":1"), 8, "\"exit\":0");
    write_file(ledger("feat-x"), content);
    result = run({"ledger", "show", "--slug", "feat-x", "--verify"});
    EXPECT_EQ(result.exit_code, 1);
    // The edited exit value belongs to the second mark, so the break must be reported there and
    // not at record 1.
    EXPECT_TRUE(contains(result.out, "Chain of feat-x broken at record 2")) << result.out;
}

TEST_F(LedgerCommand, ShowNeverGuessesBetweenChanges) {
    // Sealing takes a change out of flight, so the only ledger present is no longer a candidate
    // for `show`.
    run({"ledger", "mark", "sealed", "--slug", "one"});
    EXPECT_TRUE(contains(run({"ledger", "show"}).out, "No change is in flight."));
    process_ledger::append(repo_.path(), "two", "note", {});
    process_ledger::append(repo_.path(), "three", "note", {});
    const CliResult result = run({"ledger", "show"});
    EXPECT_EQ(result.exit_code, 1);
    // With two candidates the command fails and names both, in alphabetical order and not in order
    // of creation; the sealed "one" is left out.
    EXPECT_TRUE(contains(result.err, "Several changes are in flight (three, two)")) << result.err;
}

TEST_F(LedgerCommand, ListingAndCheckingSkipADamagedLedger) {
    // Passing evidence is not enough here: because the provenance is "harness", the check below
    // lists the milestone but counts none.
    process_ledger::mark_milestone(repo_.path(), "good", "tests-run",
                                   {.evidence = Map{{"exit", 0}}, .provenance = "harness"});
    // The byte 0xff never occurs in valid UTF-8, so this line cannot be read as a proper record.
    write_file(ledger("damaged"), "{\"seq\":\"\xff\"}\n");
    const CliResult list = run({"ledger", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_TRUE(contains(list.out, "good  1 records  chain verified")) << list.out;
    EXPECT_FALSE(contains(list.out, "damaged"));

    const CliResult check = run({"check"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_TRUE(contains(check.out, "Change good: 1 milestones, chain verified")) << check.out;
    EXPECT_TRUE(contains(check.out, "Counted: none"));
    EXPECT_TRUE(contains(check.out, "Record 1 (tests-run) does not count: it was auto-marked"));

    // A check that cannot read its ledger warns and still never blocks.
    const CliResult broken = run({"check", "--slug", "damaged"});
    EXPECT_EQ(broken.exit_code, 0);
    EXPECT_TRUE(contains(broken.err, "did not complete")) << broken.err;
}

// Without coordination between processes, two of them could extend the same last record, which
// would lose an append or break the chain.
TEST_F(LedgerCommand, SixteenProcessesAppendingAtOnceKeepTheChainIntact) {
    constexpr int PROCESSES = 16;
    std::vector<std::future<CliResult>> runs;
    for (int i = 0; i < PROCESSES; ++i)
        runs.push_back(std::async(std::launch::async, [this, i] {
            // All runs share one slug but have their own session ids, s0 to s15, so they compete
            // for the same file as separate sessions.
            return run({"ledger", "mark", "review-clean", "--slug", "shared", "--session-id",
                        "s" + std::to_string(i)});
        }));
    // get() waits for each run, so the ledger is read only after all of them have finished.
    for (auto& result : runs) EXPECT_EQ(result.get().exit_code, 0);
    auto records = process_ledger::read(repo_.path(), "shared");
    // The count shows that no append was lost; the chain check after it shows that the records
    // also link up.
    EXPECT_EQ(records.size(), static_cast<std::size_t>(PROCESSES));
    EXPECT_EQ(process_ledger::verify_chain(records),
              (process_ledger::ChainCheck{true, std::nullopt}));
}

}  // namespace
}  // namespace tavrin::test
