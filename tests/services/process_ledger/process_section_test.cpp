/*
 * Checks what is derived from ledgers once they are written: which slugs are still in flight, and
 * the summary section built for one slug. in_flight_slugs combines change directories with ledgers
 * and leaves out those holding a sealed milestone, the same condition is_sealed reports.
 * derive_process_section reads a single ledger and folds its records into one JSON value, or gives
 * nothing when there is no record. Tests use append and mark_milestone where a genuine chain
 * matters, and raw lines where timestamps and gaps must be fixed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::process_ledger {
namespace {

using test::TempDir;
using test::write_file;

// Keys are not sorted here, so comparing the text also pins the order of the members.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact});
}

// Takes the content verbatim, newlines included, so a ledger can be empty or hold bytes that are
// not valid text.
void ledger_lines(const fs::path& root, std::string_view slug, const std::string& content) {
    write_file(paths::ledger_jsonl(root, slug), content);
}

TEST(InFlightSlugs, ListsChangeDirectoriesAndUnsealedLedgersWithValidNames) {
    TempDir repo;
    const fs::path changes = paths::changes_dir(repo.path());
    // Just b-change qualifies from this list: .hidden and Upper are not valid slugs, and
    // sealed-one gets a sealed ledger below. Its directory alone does not keep it in flight.
    for (const char* dir : {"b-change", ".hidden", "Upper", "sealed-one"})
        fs::create_directories(changes / dir);
    write_file(changes / "notes.txt", "");
    append(repo.path(), "a-change", "note", {});
    // Has both a directory and a ledger, yet must be listed once.
    append(repo.path(), "b-change", "note", {});
    mark_milestone(repo.path(), "sealed-one", "sealed",
                   {.evidence = Map{{"commit", std::string(40, 'a')}}});
    // A plain append with this kind seals the slug just as mark_milestone does.
    append(repo.path(), "sealed-by-hand", "milestone", {{"kind", "sealed"}},
           {.provenance = "harness"});

    EXPECT_EQ(in_flight_slugs(repo.path()), (std::vector<std::string>{"a-change", "b-change"}));
    EXPECT_TRUE(is_sealed(repo.path(), "sealed-one"));
    EXPECT_TRUE(is_sealed(repo.path(), "sealed-by-hand"));
    EXPECT_FALSE(is_sealed(repo.path(), "a-change"));
    // An invalid slug gives false instead of an exception.
    EXPECT_FALSE(is_sealed(repo.path(), "Sealed-One"));
}

TEST(InFlightSlugs, AnUnreadableLedgerIsSkippedAndTheRestListed) {
    TempDir repo;
    EXPECT_TRUE(in_flight_slugs(repo.path()).empty());
    append(repo.path(), "good", "note", {});
    // The byte 0xFF cannot occur in UTF-8, so read raises for this ledger; the listing has to
    // absorb that and go on.
    ledger_lines(repo.path(), "damaged", "{\"name\":\"\xff\"}\n");
    EXPECT_EQ(in_flight_slugs(repo.path()), std::vector<std::string>{"good"});
}

TEST(ProcessSection, NoneWithoutARecord) {
    TempDir repo;
    ledger_lines(repo.path(), "empty", "");
    ledger_lines(repo.path(), "garbage", "not json\n[1]\n");
    // Covers an empty file, a file without a single object line, no file, and an invalid slug.
    // These give the same empty result.
    for (const char* slug : {"empty", "garbage", "missing", "Not Valid"})
        EXPECT_FALSE(derive_process_section(repo.path(), slug)) << slug;
}

TEST(ProcessSection, SummarisesTheLedger) {
    TempDir repo;
    // Each record probes one rule. Only the last has a hash, so the head is h8 while the chain
    // does not verify. The note at seq 1 counts towards the 8 records but is not a milestone.
    ledger_lines(
        repo.path(), "feat-x",
        R"({"seq":1,"ts":"T1","session_id":"s1","event":"note","data":{}})"
        "\n"
        R"({"seq":2,"ts":"T2","session_id":"s1","event":"milestone","data":{"kind":"spec-approved","ref":"a.md","ref_hash":"h1","evidence":{"source":"ExitPlanMode"}}})"
        "\n"
        R"({"seq":3,"ts":"T3","session_id":"s1","event":"milestone","data":{"kind":"review-round","round":1,"ref":null}})"
        "\n"
        R"({"seq":4,"ts":"T4","session_id":"s1","event":"milestone","data":{"kind":"tests-run","cmd":"make test","exit":0,"evidence":{"cmd":"","exit":null}}})"
        "\n"
        R"({"seq":5,"ts":"T5","session_id":"s1","event":"milestone","data":{"kind":"tests-run","evidence":{"cmd":"pytest","exit":"1"}}})"
        "\n"
        R"({"seq":6,"ts":"T6","session_id":"s1","event":"milestone","data":{"kind":"tests-run","exit":"0","evidence":{"cmd":"ctest"}}})"
        "\n"
        R"({"seq":7,"ts":"T7","session_id":"s1","event":"milestone","data":{"kind":"review-round","round":1},"provenance":"harness"})"
        "\n"
        R"({"seq":8,"ts":"T8","session_id":"s1","event":"milestone","data":{"kind":"spec-approved","evidence":{"source":""}},"hash":"h8"})"
        "\n");
    auto section = derive_process_section(repo.path(), "feat-x");
    ASSERT_TRUE(section);
    // A null ref is dropped, missing evidence becomes an empty object and missing provenance
    // becomes self. review_rounds counts records, so two entries with round 1 give 2. For tests,
    // evidence comes before the data around it: at T4 the empty cmd falls back to make test, but
    // the exit that is present as null hides the 0; at T6 evidence has no exit, so the outer "0"
    // is used. The last spec-approved replaces the earlier one entirely, which leaves path and
    // hash null instead of a.md and h1.
    EXPECT_EQ(
        compact(*section),
        R"({"tier":"milestone","slug":"feat-x",)"
        R"("ledger":{"records":8,"head":"h8","chain_verified":false},)"
        R"("milestones":[)"
        R"({"kind":"spec-approved","ref":"a.md","ref_hash":"h1","evidence":{"source":"ExitPlanMode"},"ts":"T2","seq":2,"provenance":"self"},)"
        R"({"kind":"review-round","round":1,"evidence":{},"ts":"T3","seq":3,"provenance":"self"},)"
        R"({"kind":"tests-run","cmd":"make test","exit":0,"evidence":{"cmd":"","exit":null},"ts":"T4","seq":4,"provenance":"self"},)"
        R"({"kind":"tests-run","evidence":{"cmd":"pytest","exit":"1"},"ts":"T5","seq":5,"provenance":"self"},)"
        R"({"kind":"tests-run","exit":"0","evidence":{"cmd":"ctest"},"ts":"T6","seq":6,"provenance":"self"},)"
        R"({"kind":"review-round","round":1,"evidence":{},"ts":"T7","seq":7,"provenance":"harness"},)"
        R"({"kind":"spec-approved","evidence":{"source":""},"ts":"T8","seq":8,"provenance":"self"}],)"
        R"("review_rounds":2,)"
        R"("tests":[{"cmd":"make test","exit":null,"ts":"T4"},{"cmd":"ctest","exit":"0","ts":"T6"}],)"
        R"("spec":{"path":null,"hash":null,"approved_at":"T8"}})");
}

TEST(ProcessSection, AVerifiedLedgerWithoutMilestonesHasNoTestsOrSpec) {
    TempDir repo;
    append(repo.path(), "feat-x", "note", {});
    // The record is kept because its hash depends on the time of writing and cannot be spelled out
    // in the expected text. It carries neither cmd nor exit, so it yields no entry under tests.
    const LedgerRecord last = append(repo.path(), "feat-x", "milestone", {{"kind", "tests-run"}},
                                     {.provenance = "harness"});
    auto section = derive_process_section(repo.path(), "feat-x");
    ASSERT_TRUE(section);
    EXPECT_EQ(compact((*section)["ledger"]), R"({"records":2,"head":")" +
                                                 last.find("hash")->as_string() +
                                                 R"(","chain_verified":true})");
    // The count is present even at zero, whereas tests and spec are left out altogether when there
    // is nothing to put in them.
    EXPECT_EQ((*section)["review_rounds"].as_int(), 0);
    EXPECT_FALSE(section->contains("tests"));
    EXPECT_FALSE(section->contains("spec"));
}

}  // namespace
}  // namespace tavrin::process_ledger
