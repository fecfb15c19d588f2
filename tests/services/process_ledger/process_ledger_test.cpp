/*
 * Exercises appending, reading and verifying a JSONL ledger kept per slug, inside throwaway
 * directories. Records enter either through append, which numbers and links them, or as raw lines
 * through write_ledger, which lets a test plant damage; read then turns the file back into records
 * and verify_chain judges them. The chain rests on two members: prev_hash repeats the preceding
 * record's hash, and hash is the SHA-256 of the record's compact, key-sorted JSON without hash
 * itself. verify_chain answers with a flag and, on failure, the number of the first record that
 * does not fit.
 */
#include "tavrin/services/process_ledger/process_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/guarded.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::process_ledger {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Three records written by an earlier version: non-ASCII and escapes in the data, nested keys
// out of order, floats in both notations, and two records from before the provenance member.
std::vector<std::string> earlier_lines() {
    const std::string content =
        read_file(fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/ledger/earlier.jsonl");
    std::vector<std::string> lines;
    // Copied into owning strings, because a view into content would dangle once the function
    // returns.
    for (std::string_view line : text::splitlines(content)) lines.emplace_back(line);
    return lines;
}

// Writes the lines as given, with no numbering, linking or hashing, so a test controls the exact
// text that read and append will meet.
void write_ledger(const fs::path& root, std::string_view slug,
                  const std::vector<std::string>& lines) {
    std::string content;
    for (const auto& line : lines) content += line + "\n";
    write_file(paths::ledger_jsonl(root, slug), content);
}

std::vector<std::string> keys(const Map& map) {
    std::vector<std::string> names;
    // Follows the map's iteration order, which is insertion order, so comparing the result checks
    // the order of the members as well as their names.
    for (const auto& [key, value] : map) names.push_back(key);
    return names;
}

TEST(LedgerAppend, StartsAChainAndLinksEachRecordToTheLast) {
    TempDir repo;
    const LedgerRecord first = append(repo.path(), "feat-x", "milestone", {{"kind", "sealed"}});
    const LedgerRecord second =
        append(repo.path(), "feat-x", "note", {{"z", 1}, {"a", 2}},
               {.agent = "codex-cli", .session_id = "s-9", .provenance = "harness"});

    EXPECT_EQ(first.find("seq")->as_int(), 1);
    // With no record before it, the first one links to a fixed word instead of a hash.
    EXPECT_EQ(first.find("prev_hash")->as_string(), "genesis");
    EXPECT_EQ(second.find("seq")->as_int(), 2);
    EXPECT_EQ(second.find("prev_hash")->as_string(), first.find("hash")->as_string());
    EXPECT_EQ(keys(second), (std::vector<std::string>{"seq", "ts", "session_id", "agent", "event",
                                                      "data", "provenance", "prev_hash", "hash"}));

    // The file holds exactly the two returned records, as compact lines in member order.
    EXPECT_EQ(read_file(paths::ledger_jsonl(repo.path(), "feat-x")),
              record_line(first) + "\n" + record_line(second) + "\n");
    // Stored data keeps the caller's order, z before a; sorting the keys applies to the hashed
    // text, not to the line.
    EXPECT_NE(record_line(second).find(R"("data":{"z":1,"a":2},"provenance":"harness")"),
              std::string::npos);
    const auto records = read(repo.path(), "feat-x");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], second);
    EXPECT_EQ(verify_chain(records), (ChainCheck{true, std::nullopt}));
}

// A full disk names itself, and the ledger keeps no half record that would break its chain.
TEST(LedgerAppend, AnAppendThatDoesNotFitSaysWhyAndLeavesNothingOfItself) {
    TempDir repo;
    append(repo.path(), "feat-x", "note", {{"n", 1}}, {.agent = "a"});
    const fs::path ledger = paths::ledger_jsonl(repo.path(), "feat-x");
    const std::string before = read_file(ledger);
    // The limit leaves 100 bytes beyond the existing record while the new one needs more than
    // 4096, so the write has room to start but not to finish. That is how part of a line could end
    // up in the file, and why the bytes are compared afterwards.
    const std::string outcome = test::run_guarded(
        [&] {
            try {
                append(repo.path(), "feat-x", "note", {{"text", std::string(4096, 't')}},
                       {.agent = "a"});
            } catch (const fs::filesystem_error& error) {
                return std::string(error.what()).find("File too large") != std::string::npos;
            }
            // Reached only when append returns normally, which must count as a failure here.
            return false;
        },
        {.file_size_limit = before.size() + 100});
    EXPECT_EQ(outcome, "passed");
    EXPECT_EQ(read_file(ledger), before);
}

// U+1F600 lies above U+FFFF, so its ASCII form in JSON is a surrogate pair, while U+00E9 fits in
// one escape. The digest is taken over the escaped text; hashing raw UTF-8 would give another
// value for the same record.
TEST(LedgerAppend, StoresNonAsciiTextAsAsciiEscapesAndHashesThatForm) {
    TempDir repo;
    const LedgerRecord record =
        append(repo.path(), "feat-x", "note", {{"name", "caf\u00e9 \U0001F600"}});
    const std::string line = read_file(paths::ledger_jsonl(repo.path(), "feat-x"));
    EXPECT_NE(line.find(R"("name":"caf\u00e9 \ud83d\ude00")"), std::string::npos);
    // The loop variable is unsigned because a signed char would turn bytes from 0x80 up into
    // negative numbers, and the comparison would then accept them.
    for (const unsigned char c : line) EXPECT_LT(c, 0x80);
    Map body = record;
    // A hash cannot cover itself, so the member is taken out before the digest is recomputed.
    body.erase("hash");
    EXPECT_EQ(record.find("hash")->as_string(),
              sha256_hex(json::dump(body, {.layout = json::Layout::compact, .sort_keys = true})));
}

TEST(LedgerAppend, NamesTheDetectedAgentWhenNoneIsGiven) {
    TempDir repo;
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    auto running = std::make_unique<test::ScriptedAdapter>("claude-code");
    // Set while running still owns the adapter; after the move below it is null.
    running->detects = true;
    adapters.push_back(std::move(running));
    {
        // Confined to this block so that it has ended before the empty registry is installed. An
        // empty agent string counts as not given and falls back to detection, while a named agent
        // is stored as named even though this registry does not hold it.
        adapter_registry::ScopedAdapterRegistry registry(std::move(adapters));
        EXPECT_EQ(append(repo.path(), "a", "note", {}, {.agent = ""}).find("agent")->as_string(),
                  "claude-code");
        EXPECT_EQ(
            append(repo.path(), "a", "note", {}, {.agent = "devin"}).find("agent")->as_string(),
            "devin");
    }
    adapter_registry::ScopedAdapterRegistry nobody({});
    EXPECT_TRUE(append(repo.path(), "a", "note", {}).find("agent")->is_null());
}

TEST(LedgerAppend, RefusesBadSlugsAndProvenanceBeforeTouchingAnyFile) {
    TempDir repo;
    // The quotes in the expected text depend on the slug: single ones as a rule, double ones when
    // the slug itself contains a single quote.
    const struct {
        std::string slug, provenance, message;
    } cases[] = {
        {"Bad Slug", "self", "invalid slug: 'Bad Slug'"},
        {"it's", "self", R"(invalid slug: "it's")"},
        {"", "self", "invalid slug: ''"},
        {"feat-x", "witness", "unknown provenance 'witness' (valid: harness, platform, self)"},
    };
    for (const auto& c : cases) {
        try {
            append(repo.path(), c.slug, "note", {}, {.provenance = c.provenance});
            // Without this line a case that throws nothing would pass unnoticed.
            ADD_FAILURE() << c.slug << " was accepted";
        } catch (const LedgerValidationError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // A successful append creates this directory, so its absence shows that the arguments were
    // checked first.
    EXPECT_FALSE(fs::exists(paths::ledger_dir(repo.path())));
}

TEST(LedgerAppend, ContinuesATailWithoutSeqOrHashAsFarAsItCan) {
    TempDir repo;
    // Only the last record counts as the tail: h1 from the record before it is not borrowed as the
    // link, and the string seq there does no harm.
    write_ledger(repo.path(), "feat-x", {R"({"seq":"one","hash":"h1"})", R"({"seq":2})"});
    const LedgerRecord next = append(repo.path(), "feat-x", "note", {});
    EXPECT_EQ(next.find("seq")->as_int(), 3);                   // the tail's integer seq, plus one
    EXPECT_EQ(next.find("prev_hash")->as_string(), "genesis");  // the tail has no hash

    // The unparsable last line is skipped, which makes the record with the string seq the tail.
    // The next number is then 2, one more than the single readable record.
    write_ledger(repo.path(), "feat-y", {R"({"seq":"one","hash":"h1"})", "not json"});
    EXPECT_EQ(append(repo.path(), "feat-y", "note", {}).find("seq")->as_int(), 2);
}

// Blank lines, broken JSON, arrays and bare numbers are dropped without an error, and spaces
// around an object are tolerated, so two of the seven lines survive.
TEST(LedgerRead, KeepsObjectLinesOnly) {
    TempDir repo;
    write_ledger(repo.path(), "feat-x",
                 {R"({"seq":1})", "", "  ", "{broken", "[1,2]", "7", R"(  {"seq":2}  )"});
    const auto records = read(repo.path(), "feat-x");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].find("seq")->as_int(), 2);
}

TEST(LedgerRead, AnInvalidSlugOrMissingFileReadsEmptyAndBadTextRaises) {
    TempDir repo;
    // The file exists and holds a good record, so the empty result below comes from the slug being
    // refused, not from a missing file.
    write_file(paths::ledger_dir(repo.path()) / "Upper.jsonl", "{\"seq\":1}\n");
    EXPECT_TRUE(read(repo.path(), "Upper").empty());
    EXPECT_TRUE(read(repo.path(), "missing").empty());
    // The byte 0xE9 followed by a quote is not valid UTF-8. Unlike broken JSON, which costs one
    // line, this makes the whole read fail.
    write_file(paths::ledger_jsonl(repo.path(), "latin"), "{\"name\":\"caf\xe9\"}\n");
    EXPECT_THROW(read(repo.path(), "latin"), fs::filesystem_error);
    // append has to read the tail before it can link to it, so it fails in the same way and leaves
    // the bytes as they were.
    EXPECT_THROW(append(repo.path(), "latin", "note", {}), fs::filesystem_error);
    EXPECT_EQ(read_file(paths::ledger_jsonl(repo.path(), "latin")), "{\"name\":\"caf\xe9\"}\n");
}

TEST(LedgerChain, ALedgerWrittenEarlierVerifies) {
    TempDir repo;
    write_ledger(repo.path(), "feat-x", earlier_lines());
    const auto records = read(repo.path(), "feat-x");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(verify_chain(records), (ChainCheck{true, std::nullopt}));
    // An append continues that chain.
    append(repo.path(), "feat-x", "note", {});
    EXPECT_TRUE(verify_chain(read(repo.path(), "feat-x")).ok);
}

// The two numbers are 2^64-1 and 2^63, both above the signed 64-bit maximum. Passing through a
// double would already turn the first into 18446744073709551616, so the line must come back
// character for character.
TEST(LedgerChain, IntegersOfTheUnsignedRangeKeepTheirDigitsToo) {
    const std::string line =
        R"({"seq":1,"data":{"count":18446744073709551615,"id":9223372036854775808},"hash":"x"})";
    TempDir repo;
    write_ledger(repo.path(), "feat-x", {line});
    const auto records = read(repo.path(), "feat-x");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(record_line(records[0]), line);
}

TEST(LedgerChain, IntegersBeyond64BitsKeepTheirDigits) {
    // Written by an earlier version, which holds integers of any size exactly.
    const std::string line =
        R"({"seq":1,"ts":"2025-03-02T08:00:00Z","session_id":null,"agent":null,"event":"milestone",)"
        R"("data":{"kind":"tests-run","evidence":{"cmd":"pytest","exit":0,)"
        R"("count":123456789012345678901234567890,"neg":-98765432109876543210}},)"
        R"("provenance":"self","prev_hash":"genesis",)"
        R"("hash":"4c6f8bcb14ea443227542a01ae579a11dc93c809a86c2fe0181542c46d182c07"})";
    TempDir repo;
    // These digits are part of the hashed text: a parser that rounded the 30-digit count would
    // change the recomputed hash and make an intact ledger look edited.
    write_ledger(repo.path(), "feat-x", {line});
    const auto records = read(repo.path(), "feat-x");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(record_line(records[0]), line);
    EXPECT_EQ(verify_chain(records), (ChainCheck{true, std::nullopt}));
}

TEST(LedgerChain, CatchesEditedRemovedAndReorderedRecords) {
    const std::vector<std::string> lines = earlier_lines();
    // Returns a copy of the lines with the first occurrence of from replaced in one of them. The
    // text must be present, since a failed find gives npos and replace then throws.
    auto replaced = [&](std::size_t index, std::string_view from, std::string_view to) {
        std::vector<std::string> copy = lines;
        copy[index].replace(copy[index].find(from), from.size(), to);
        return copy;
    };
    const struct {
        const char* name;
        std::vector<std::string> lines;
        ChainCheck expected;
    } cases[] = {
        {"untouched", lines, {true, std::nullopt}},
        {"no records", {}, {true, std::nullopt}},
        {"data edited", replaced(1, R"("z":1)", R"("z":2)"), {false, 2}},
        {"provenance relabelled",
         replaced(2, R"("provenance":"self")", R"("provenance":"harness")"),
         {false, 3}},
        {"provenance added to an old record",
         replaced(0, R"("prev_hash")", R"("provenance":"self","prev_hash")"),
         {false, 1}},
        {"middle record removed", {lines[0], lines[2]}, {false, 3}},
        {"middle record corrupted", {lines[0], "{\"seq\":2,", lines[2]}, {false, 3}},
        {"records reordered", {lines[0], lines[2], lines[1]}, {false, 3}},
        {"first record not linked to genesis",
         replaced(0, R"("prev_hash":"genesis")", R"("prev_hash":"x")"),
         {false, 1}},
        {"first record removed", {lines[1], lines[2]}, {false, 2}},
        {"seq missing", replaced(1, R"("seq":2,)", ""), {false, 2}},
        {"seq not an integer", replaced(1, R"("seq":2)", R"("seq":"2")"), {false, 2}},
    };
    for (const auto& c : cases) {
        TempDir repo;
        write_ledger(repo.path(), "feat-x", c.lines);
        EXPECT_EQ(verify_chain(read(repo.path(), "feat-x")), c.expected) << c.name;
    }
}

TEST(LedgerChain, MemberOrderInsideALineDoesNotMatter) {
    TempDir repo;
    const LedgerRecord record = append(repo.path(), "feat-x", "note", {{"b", 1}, {"a", 2}});
    Map reversed;
    // Walks backwards by stepping before each access, since end() itself must not be read. The
    // nested data keeps its order; the top-level members end up reversed, with hash first.
    for (auto it = record.end(); it != record.begin();) {
        --it;
        reversed.set(it->first, it->second);
    }
    write_ledger(repo.path(), "feat-x", {record_line(reversed)});
    EXPECT_TRUE(verify_chain(read(repo.path(), "feat-x")).ok);
}

TEST(LedgerHelpers, FileHashCoversTheWholeFileAndRefusesNonRegularFiles) {
    TempDir dir;
    // Large enough that hashing just a first block of the file would be likely to show up as a
    // different digest.
    const std::string big(200'000, 'x');
    write_file(dir / "big.txt", big);
    EXPECT_EQ(file_sha256(dir / "big.txt"), sha256_hex(big));
    EXPECT_THROW(file_sha256(dir / "missing"), fs::filesystem_error);
    EXPECT_THROW(file_sha256(dir.path()), fs::filesystem_error);
}

}  // namespace
}  // namespace tavrin::process_ledger
