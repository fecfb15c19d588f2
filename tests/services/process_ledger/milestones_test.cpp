/*
 * Checks how milestones are written to the ledger of a feature slug and how they are later judged
 * as evidence. The marking tests work on real files in a temporary repository: a refused mark
 * throws, and an accepted one appends a record whose data holds the kind with its reference, round
 * and evidence. The crediting tests need no disk. They pass parsed records through milestones(),
 * which flattens each into one map, or build such maps by hand, and then ask which ones count and
 * why the others do not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sha256.hpp"

namespace tavrin::process_ledger {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Turns the outcome into text, so a table can list refusals and successes in one column. Only
// LedgerValidationError is caught; any other exception passes through to the test.
std::string validation_error(const std::function<void()>& work) {
    try {
        work();
    } catch (const LedgerValidationError& error) {
        return error.what();
    }
    return "(accepted)";
}

fs::path ledger_of(const TempDir& repo) { return paths::ledger_jsonl(repo.path(), "feat-x"); }

// ---- Marking -------------------------------------------------------------------------------

TEST(MarkMilestone, RefusesAnUnknownKindListingTheKnownOnes) {
    TempDir repo;
    EXPECT_EQ(validation_error([&] { mark_milestone(repo.path(), "feat-x", "approved"); }),
              "unknown milestone kind 'approved' (valid: bypassed-control, dod-checked, "
              "gate-yield, human-approved, released, review-clean, review-round, "
              "rules-evaluated, scope-changed, sealed, spec-approved, tests-run, wave-verified)");
    EXPECT_FALSE(fs::exists(ledger_of(repo)));
}

TEST(MarkMilestone, StoresTheReferenceAsTypedWithTheHashOfTheFile) {
    TempDir repo;
    write_file(repo / "docs/plan.md", "# Plan\n");
    const LedgerRecord record =
        mark_milestone(repo.path(), "feat-x", "spec-approved",
                       {.ref = "docs/plan.md", .evidence = Map{{"source", "ExitPlanMode"}}});
    // The compact dump fixes the order of the members as well as their values, and the hash is
    // taken over the file's content, not its path.
    EXPECT_EQ(json::dump(*record.find("data"), {.layout = json::Layout::compact}),
              R"({"kind":"spec-approved","ref":"docs/plan.md","ref_hash":")" +
                  sha256_hex("# Plan\n") + R"(","evidence":{"source":"ExitPlanMode"}})");
    EXPECT_EQ(record.find("event")->as_string(), "milestone");
    // No provenance was given, so this is the default.
    EXPECT_EQ(record.find("provenance")->as_string(), "self");
}

TEST(MarkMilestone, RefusesReferencesOutsideTheRepositoryOrMissing) {
    TempDir repo;
    write_file(repo / "docs/plan.md", "x");
    // No outside.md was created either, yet the message is about the location: the path is checked
    // against the repository before the file is looked for.
    EXPECT_EQ(validation_error([&] {
                  mark_milestone(repo.path(), "feat-x", "spec-approved", {.ref = "../outside.md"});
              }),
              "invalid ref: Error: Path outside repository: ../outside.md");
    EXPECT_EQ(validation_error([&] {
                  mark_milestone(repo.path(), "feat-x", "spec-approved", {.ref = "docs/nope.md"});
              }),
              "ref does not exist: docs/nope.md");
    // A directory passes the existence check and fails when it is hashed.
    EXPECT_THROW(mark_milestone(repo.path(), "feat-x", "spec-approved", {.ref = "docs"}),
                 fs::filesystem_error);
    EXPECT_FALSE(fs::exists(ledger_of(repo)));
}

TEST(MarkMilestone, ReviewRoundsOnlyGoUp) {
    TempDir repo;
    // Rounds 3 and 1 recorded out of order, and a round stored as text, which does not count.
    mark_milestone(repo.path(), "feat-x", "review-round", {.round = 3});
    // append() does not apply the round check of mark_milestone, which is what lets a lower round
    // and a text round into the ledger.
    append(repo.path(), "feat-x", "milestone", {{"kind", "review-round"}, {"round", 1}});
    append(repo.path(), "feat-x", "milestone", {{"kind", "review-round"}, {"round", "9"}});

    // The rows share one ledger, so their order matters. The highest numeric round is 3, although
    // 1 was written later; were the text "9" counted, round 4 would be refused. Once 4 is
    // accepted, a repeated 3 would be told that the last was 4.
    const struct {
        std::string kind;
        std::optional<std::int64_t> round;
        std::string outcome;
    } cases[] = {
        {"review-round", 3, "review round must be monotonic: got 3, last was 3"},
        {"review-round", 2, "review round must be monotonic: got 2, last was 3"},
        {"review-round", 4, "(accepted)"},
        {"review-round", std::nullopt, "(accepted)"},  // no round, no check
        {"tests-run", 0, "(accepted)"},                // other kinds store it unchecked
    };
    for (const auto& c : cases)
        EXPECT_EQ(validation_error(
                      [&] { mark_milestone(repo.path(), "feat-x", c.kind, {.round = c.round}); }),
                  c.outcome)
            << c.kind << " " << c.round.value_or(-99);

    // With no rounds recorded the last one reads as 0, and a new round has to be greater, so the
    // first valid number is 1.
    TempDir empty;
    EXPECT_EQ(validation_error(
                  [&] { mark_milestone(empty.path(), "feat-x", "review-round", {.round = 0}); }),
              "review round must be monotonic: got 0, last was 0");
    auto records = read(repo.path(), "feat-x");
    // The three records written before the table have indexes 0 to 2 and the accepted round 4 has
    // index 3. The two refused rows added nothing, so index 4 is the review without a round and
    // index 5 the tests-run.
    EXPECT_FALSE(records[4].find("data")->as_map().contains("round"));
    EXPECT_EQ(records[5].find("data")->as_map().find("round")->as_int(), 0);
}

TEST(MarkMilestone, ReportsTheFirstFailingCheckInOrder) {
    TempDir repo;
    // The slug is bad too, but the kind is checked first.
    EXPECT_EQ(validation_error([&] { mark_milestone(repo.path(), "Bad Slug", "nope"); }),
              "unknown milestone kind 'nope' (valid: bypassed-control, dod-checked, gate-yield, "
              "human-approved, released, review-clean, review-round, rules-evaluated, "
              "scope-changed, sealed, spec-approved, tests-run, wave-verified)");
    // With a valid kind the missing reference is reported, still ahead of the bad slug.
    EXPECT_EQ(validation_error([&] {
                  mark_milestone(repo.path(), "Bad Slug", "sealed", {.ref = "missing.md"});
              }),
              "ref does not exist: missing.md");
    write_file(repo / "plan.md", "x");
    // Kind, slug, reference and round are all valid here, which leaves the provenance as the sole
    // reason for refusal.
    EXPECT_EQ(validation_error([&] {
                  mark_milestone(repo.path(), "feat-x", "spec-approved",
                                 {.ref = "plan.md", .round = 1, .provenance = "guess"});
              }),
              "unknown provenance 'guess' (valid: harness, platform, self)");
    EXPECT_FALSE(fs::exists(ledger_of(repo)));
}

TEST(MarkMilestone, EmptyEvidenceIsNotStored) {
    TempDir repo;
    // An empty evidence map is dropped from the data and not stored as {}, so only the kind
    // remains.
    const LedgerRecord record =
        mark_milestone(repo.path(), "feat-x", "dod-checked", {.evidence = Map{}});
    EXPECT_EQ(json::dump(*record.find("data"), {.layout = json::Layout::compact}),
              R"({"kind":"dod-checked"})");
}

TEST(MarkMilestone, KeepsOnlyTheNamesOfLeadingEnvironmentAssignmentsInTheCommand) {
    TempDir repo;
    LedgerRecord record = mark_milestone(
        repo.path(), "feat-x", "tests-run",
        {.evidence = Map{{"cmd", "API_TOKEN=s3cret DEBUG='a b' pytest -q X=1"}, {"exit", 0}}});
    // Masking stops at the first word that is not an assignment. The quoted 'a b' is masked as one
    // value despite its space, while X=1 comes after pytest, is an ordinary argument and stays.
    const std::string expected = "API_TOKEN=\u2026 DEBUG=\u2026 pytest -q X=1";
    EXPECT_EQ(record["data"]["evidence"]["cmd"].as_string(), expected);
    const std::string line = read_file(ledger_of(repo));
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    // The chain still verifies, so the record's hash matches the masked text and not the command
    // as it was typed.
    EXPECT_TRUE(verify_chain(read(repo.path(), "feat-x")).ok);
}

// ---- Crediting -----------------------------------------------------------------------------

Value record(std::string_view line) { return json::parse(line); }

std::vector<LedgerRecord> records_of(const std::vector<std::string_view>& lines) {
    std::vector<LedgerRecord> records;
    for (auto line : lines) records.push_back(record(line).as_map());
    return records;
}

std::string compact(const Map& map) { return json::dump(map, {.layout = json::Layout::compact}); }

TEST(Milestones, ShapesEachMilestoneRecordAndDropsMalformedOnes) {
    // Three of the six records survive. The note is not a milestone, a numeric kind is malformed
    // and so is data that is a string. Missing data (seq 4) and a null kind (seq 6) are let
    // through.
    const auto ms = milestones(records_of({
        R"({"seq":1,"event":"note","data":{"kind":"sealed"}})",
        R"({"seq":2,"event":"milestone","data":{"kind":5}})",
        R"({"seq":3,"event":"milestone","data":"x"})",
        R"({"seq":4,"ts":"T4","session_id":"s","event":"milestone","provenance":null})",
        R"({"seq":5,"ts":"T5","event":"milestone","data":{"evidence":"exit=1","kind":"tests-run","ts":"old","seq":99,"extra":true}})",
        R"({"seq":6,"event":"milestone","data":{"kind":null}})",
    }));
    ASSERT_EQ(ms.size(), 3u);
    // Without data there is no kind member, and evidence defaults to an empty map. An explicit
    // null provenance stays null; only a missing one reads as "self", as the next record shows.
    EXPECT_EQ(compact(ms[0]),
              R"({"evidence":{},"ts":"T4","seq":4,"session_id":"s","provenance":null})");
    // Evidence keeps its place in the data, the record's own members win, an old record reads
    // as self-reported.
    EXPECT_EQ(
        compact(ms[1]),
        R"({"evidence":{},"kind":"tests-run","ts":"T5","seq":5,"extra":true,"session_id":null,"provenance":"self"})");
    EXPECT_TRUE(ms[2].find("kind")->is_null());
    // Being listed is not the same as counting: a null kind passes milestones() but earns no
    // credit.
    EXPECT_FALSE(is_credited(ms[2]));
}

Milestone tests_run(const Value& exit, std::string_view provenance = "self") {
    Map evidence{{"cmd", "pytest"}};
    // A null exit means that the member is left out, which is the case of a run that recorded no
    // exit code.
    if (!exit.is_null()) evidence.set("exit", exit);
    return Map{{"kind", "tests-run"}, {"evidence", evidence}, {"provenance", Value(provenance)}};
}

TEST(Crediting, ATestRunCountsUnlessItsExitReportsAFailure) {
    // An exit counts against the run only if it can be read as a non-zero integer. Numbers are cut
    // towards zero, so 0.4 and -0.9 become 0 and pass, while 2.7 becomes 2 and fails. Text may
    // have spaces, a sign or underscores, but "1.0", "n/a" and the 33-digit string are not read as
    // integers, so those runs count, as do lists and maps. The reason quotes the value as
    // recorded, so " -1 " keeps its spaces and true appears as True.
    const struct {
        Value exit;
        const char* why;  // "" when it counts
    } cases[] = {
        {Value(), ""},
        {0, ""},
        {"0", ""},
        {" 0 ", ""},
        {"+0", ""},
        {"0_0", ""},
        {false, ""},
        {0.4, ""},
        {-0.9, ""},
        {"n/a", ""},
        {"", ""},
        {"1.0", ""},
        {std::string(33, '1'), ""},
        {List{1}, ""},
        {Map{{"code", 1}}, ""},
        {1, "it reported a failing exit (1)"},
        {-1, "it reported a failing exit (-1)"},
        {"1", "it reported a failing exit (1)"},
        {" -1 ", "it reported a failing exit ( -1 )"},
        {"99999999999999999999999999", "it reported a failing exit (99999999999999999999999999)"},
        {Value::integer("-99999999999999999999"),
         "it reported a failing exit (-99999999999999999999)"},
        {true, "it reported a failing exit (True)"},
        {2.7, "it reported a failing exit (2.7)"},
        {1.0, "it reported a failing exit (1.0)"},
        {-1.5, "it reported a failing exit (-1.5)"},
    };
    for (const auto& c : cases) {
        const Milestone milestone = tests_run(c.exit);
        // The two functions have to agree: the reason is empty exactly when the milestone is
        // credited.
        EXPECT_EQ(is_credited(milestone), std::string(c.why).empty()) << json::dump(c.exit);
        EXPECT_EQ(why_uncredited(milestone), c.why) << json::dump(c.exit);
    }
}

TEST(Crediting, AutoMarkedTestRunsNeverCountAndOtherKindsAlwaysDo) {
    // Exit 0 does not help here: the harness provenance alone rules the run out.
    EXPECT_FALSE(is_credited(tests_run(0, "harness")));
    EXPECT_EQ(why_uncredited(tests_run(0, "harness")),
              "it was auto-marked by a hook that guessed from the command text, which tavrin no "
              "longer treats as evidence");
    const Milestone approved{
        {"kind", "spec-approved"}, {"evidence", "junk"}, {"provenance", "harness"}};
    // Neither the harness provenance nor the unusable evidence matters for this kind; both would
    // be looked at for tests-run.
    EXPECT_TRUE(is_credited(approved));
    EXPECT_EQ(why_uncredited(approved), "");
    // Evidence that is not an object reads as empty, so a self-reported run with it counts.
    EXPECT_TRUE(is_credited(Map{{"kind", "tests-run"}, {"evidence", "exit=1"}}));
    // Null, empty text, zero and an empty list all amount to no kind. They get the general reason,
    // since no exit code or provenance explains the refusal.
    for (const Value& kind : {Value(), Value(""), Value(0), Value(List{})}) {
        const Milestone blank{{"kind", kind}};
        EXPECT_FALSE(is_credited(blank));
        EXPECT_EQ(why_uncredited(blank), "it did not meet the evidence bar");
    }
}

TEST(Crediting, UncreditedAndCreditedKindsTellMissingFromNotCounting) {
    const std::vector<Milestone> ms{tests_run(1), tests_run(0), tests_run(0, "harness"),
                                    Map{{"kind", "sealed"}}, Map{{"kind", ""}}};
    // The failing run and the auto-marked one come back in their original order, without the
    // passing run between them.
    auto failing = uncredited(ms, "tests-run");
    ASSERT_EQ(failing.size(), 2u);
    EXPECT_EQ(failing[0]["evidence"]["exit"].as_int(), 1);
    EXPECT_EQ(failing[1]["provenance"].as_string(), "harness");
    // An empty result has two meanings: no such milestone exists, as here, or each one counts, as
    // on the next line. credited_kinds tells them apart.
    EXPECT_TRUE(uncredited(ms, "review-clean").empty());
    EXPECT_TRUE(uncredited({tests_run(0)}, "tests-run").empty());
    // One passing run is enough to credit tests-run, whatever the other two did, and the milestone
    // with an empty kind adds no name.
    EXPECT_EQ(credited_kinds(ms), (NameSet{"sealed", "tests-run"}));
    EXPECT_TRUE(credited_kinds({}).empty());
}

}  // namespace
}  // namespace tavrin::process_ledger
