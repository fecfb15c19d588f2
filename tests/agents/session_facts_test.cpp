/*
 * Pins the results of the session facts helpers with literal cases: the record's JSON shape, the
 * path and command classifiers, trace aggregation, milestone tracking and activity steps. Many
 * tests compare compact JSON text, so member order and the presence or absence of a key are
 * checked as well as values. Tool calls are filed into a TraceAgg and read with finalize();
 * commands go to a MilestoneTracker, whose ids are resolved later and whose summary() shows the
 * state so far. The step tests take the same kinds of rows as JSON and turn them into display
 * lines. Each test builds its own aggregator, tracker or temporary directory, so no test depends
 * on another.
 */
#include "tavrin/agents/session_facts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::session_facts {
namespace {

namespace fs = std::filesystem;

// Keeps non-ASCII characters as they are, since some expected texts hold "…" and "×"; with ASCII
// escaping on, those comparisons would fail.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

Value parse(std::string_view text) { return json::parse(text); }

// ---- Session facts record ------------------------------------------------------------------

TEST(SessionFacts, EmptyRecordHasTheDesktopShapeWithVersionFirst) {
    // The adjacent raw strings join into one text, so adding, renaming or moving a member of the
    // record breaks this comparison. Unset optional parts must appear as null and empty lists as
    // [], rather than being left out.
    EXPECT_EQ(compact(SessionFacts::empty().to_dict()),
              R"({"version":1,"session_id":null,"context_window":{"used":null,"window":null},)"
              R"("trace":[],"trace_supported":false,"written_files":[],"writes_in_trace":false,)"
              R"("first_stable_tokens":null,"steps":[],"tokens":null,"tavrin_usage":null,)"
              R"("lorvane":null,"context_sources":null})");
    EXPECT_EQ(SessionFacts::empty("abc").to_dict()["session_id"], Value("abc"));
}

// Checks three kinds of independence: between two records, between an unset map and an empty one,
// and between a record and its dictionary.
TEST(SessionFacts, RecordsOwnTheirDefaultsAndKeepEmptyMaps) {
    SessionFacts first;
    SessionFacts second;
    // Writes through one record; if the default window or trace were shared, the second record
    // would show the 10 or the extra row.
    first.context_window.set("used", 10);
    first.trace.push_back(Map{{"tool", "Read"}});
    EXPECT_EQ(second.context_window["used"], Value());
    EXPECT_TRUE(second.trace.empty());

    // A map that is set but empty must print as {}, while the unset field prints null in the empty
    // record. Testing the map for emptiness instead of presence would lose that difference.
    SessionFacts with_tokens{.tokens = Map{}};
    EXPECT_EQ(compact(with_tokens.to_dict()["tokens"]), "{}");

    // The dictionary must hold its own copy of the trace: clearing the list inside it leaves the
    // record's single row in place.
    Map dict = first.to_dict();
    dict.member("trace").as_list().clear();
    EXPECT_EQ(first.trace.size(), 1u);
}

TEST(ClaudeWindowFor, MatchesTheModelTableAtTheStartOnly) {
    // A model matches when the table name is the whole string or is followed by a dash suffix such
    // as a date. So "claude-opus-4-6-20260101" gives 1000000, while "claude-opus-4-6x",
    // "claude-sonnet-50" and "claude-opus-4-10" give nothing instead of matching a shorter name.
    // Matching is case-sensitive, and a provider prefix such as "anthropic/" prevents it. An
    // unlisted model yields nullopt, not a default size.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"claude-haiku-4-5", 200000},
        {"claude-haiku-4-5-20251001", 200000},
        {"claude-opus-4-6-20260101", 1000000},
        {"claude-opus-4-9-20260101", 1000000},
        {"claude-sonnet-4-6-20260101", 1000000},
        {"claude-opus-4-5", std::nullopt},
        {"claude-sonnet-4-5", std::nullopt},
        {"claude-opus-4-10", std::nullopt},
        {"claude-sonnet-5", 1000000},
        {"claude-opus-5", 1000000},
        {"claude-sonnet-50", std::nullopt},
        {"CLAUDE-OPUS-4-6", std::nullopt},
        {"claude-opus-4-6x", std::nullopt},
        {"anthropic/claude-opus-4-6", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [model, window] : cases) EXPECT_EQ(claude_window_for(model), window) << model;
}

TEST(StripLeadingCd, RemovesOnePrefixAndTrims) {
    // One prefix goes per call, so "cd a && cd b && ls" keeps its second cd. The directory may
    // hold a space only inside quotes: unquoted "cd /my dir && ls" comes back unchanged. The
    // separator has to be "&&", with or without spaces around it; a semicolon or an upper-case CD
    // leaves the command alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  cd /repo && npm test  ", "npm test"}, {"cd '/my dir'&&ls", "ls"},
        {"cd \"/my dir\" && ls", "ls"},           {"cd a && cd b && ls", "cd b && ls"},
        {"cd /my dir && ls", "cd /my dir && ls"}, {"cd /repo; ls", "cd /repo; ls"},
        {"CD /repo && ls", "CD /repo && ls"},     {"", ""},
    };
    for (const auto& [command, expected] : cases)
        EXPECT_EQ(strip_leading_cd(command), expected) << command;
}

TEST(FirstStr, SkipsEmptyMissingAndNonStringCandidates) {
    // The order of the keys is their priority: "file_path" wins when both hold text, and "path" is
    // used when the first is empty. A non-string value counts as absent, and input that is not an
    // object gives nullopt rather than an error.
    const std::vector<std::string> keys{"file_path", "path"};
    EXPECT_EQ(detail::first_str(parse(R"({"file_path":"","path":"/a"})"), keys), "/a");
    EXPECT_EQ(detail::first_str(parse(R"({"file_path":3})"), keys), std::nullopt);
    EXPECT_EQ(detail::first_str(parse(R"({"file_path":"/x","path":"/a"})"), keys), "/x");
    EXPECT_EQ(detail::first_str(parse("[]"), keys), std::nullopt);
}

TEST(Basename, TakesTheLastSlashSegment) {
    EXPECT_EQ(basename("docs/guide/intro.md"), "intro.md");
    // A trailing slash leaves an empty last segment, so the whole path is returned instead of an
    // empty label.
    EXPECT_EQ(basename("docs/guide/"), "docs/guide/");
    EXPECT_EQ(basename(""), "");
    // Only the forward slash separates; a backslash is an ordinary character in the name.
    EXPECT_EQ(basename("a\\b\\c.txt"), "a\\b\\c.txt");
}

// ---- Trace aggregation ---------------------------------------------------------------------

TEST(TraceAgg, EmptyAggregatorFinalizesToNothing) { EXPECT_TRUE(TraceAgg().finalize().empty()); }

// Read is called seven times: b and c three times each, a once. Children sort by count, and the
// tie between b and c goes to b, which was seen first. A child's path is fixed by its first call:
// b keeps /x/b despite the later /y/b, and c, first added without a path, does not pick up
// /late/c. An empty path, as for Grep, produces no fullPath key.
TEST(TraceAgg, OrdersChildrenByCountKeepingFirstPathAndFirstSeenRows) {
    TraceAgg agg;
    agg.add("Read", "a", "/x/a");
    agg.add("Bash", "git");
    agg.add("Read", "b", "/x/b");
    agg.add("Read", "c");
    agg.add("Read", "b", "/y/b");
    agg.add("Read", "c", "/late/c");
    agg.add("Read", "b", "");
    agg.add("Read", "c");
    agg.add("Grep", "p", "");
    EXPECT_EQ(compact(agg.finalize()),
              R"([{"tool":"Read","count":7,"children":[{"label":"b","count":3,"fullPath":"/x/b"},)"
              R"({"label":"c","count":3},{"label":"a","count":1,"fullPath":"/x/a"}]},)"
              R"({"tool":"Bash","count":1,"children":[{"label":"git","count":1}]},)"
              R"({"tool":"Grep","count":1,"children":[{"label":"p","count":1}]}])");
}

// Covers the two caps, 50 tool rows and 15 children per row, and what still counts once they are
// reached.
TEST(TraceAgg, BoundsRowsAndChildrenButKeepsCounting) {
    TraceAgg agg;
    for (int i = 0; i < 50; ++i) agg.add("tool" + std::to_string(i), "x");
    agg.add("tool50", "x");
    // The table is full by now, but tool0 already has a row, so this call is counted and brings it
    // to 2. Only new tools are turned away.
    agg.add("tool0", "y");
    for (int i = 0; i < 15; ++i) agg.add("wide", "c" + std::to_string(i));
    agg.add("wide", "c15");
    agg.add("wide", "c3");

    const List rows = agg.finalize();
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows[0]["count"], Value(2));
    for (const auto& row : rows) EXPECT_NE(row["tool"], Value("tool50"));
    EXPECT_NE(rows[0]["tool"], Value("wide"));  // "wide" came 51st and was refused whole

    // A fresh aggregator, because the full one above cannot take another row. The sixteenth label,
    // c15, gets no child but still raises the row's count, so the row shows 15 + 1 + 1 = 17 calls
    // over 15 children. The second c3 lifts that child to 2 and moves it to the front.
    TraceAgg children;
    for (int i = 0; i < 15; ++i) children.add("Read", "c" + std::to_string(i));
    children.add("Read", "c15");
    children.add("Read", "c3");
    const List one = children.finalize();
    EXPECT_EQ(one[0]["count"], Value(17));
    const List& kids = one[0]["children"].as_list();
    ASSERT_EQ(kids.size(), 15u);
    EXPECT_EQ(kids[0]["label"], Value("c3"));
    EXPECT_EQ(kids[0]["count"], Value(2));
}

// ---- Tool classification -------------------------------------------------------------------

struct ClassifyCase {
    std::string name;
    // JSON text of the tool's arguments, parsed before the call.
    std::string input;
    std::string trace;  // finalized trace after one call
};

// File tools are labelled with the base name and carry the full path; Grep prefers its path to its
// pattern. Without a usable argument the label falls back to the tool's own name, so an empty Task
// reads "Task" under the Agent row.
TEST(ClassifyTool, FilesEachRoleUnderItsRow) {
    // For shell calls, a command starting with tavrin moves to the tavrin row under its
    // subcommand, with extra spaces ignored. The default vocabulary does not strip a leading cd,
    // so "cd /repo && tavrin rules show" stays under Bash as "cd". A leading variable assignment
    // is cut after the equals sign, which keeps its value out of the trace. An MCP name splits
    // into server and tool only for tavrin; another server's tool lands in Other under its full
    // name.
    const std::vector<ClassifyCase> cases = {
        {"Read", R"({"file_path":"/repo/docs/notes.md"})",
         R"([{"tool":"Read","count":1,"children":[{"label":"notes.md","count":1,"fullPath":"/repo/docs/notes.md"}]}])"},
        {"Grep", R"({"pattern":"TODO","path":"/repo/src"})",
         R"([{"tool":"Grep","count":1,"children":[{"label":"src","count":1,"fullPath":"/repo/src"}]}])"},
        {"Grep", R"({"pattern":"TODO"})",
         R"([{"tool":"Grep","count":1,"children":[{"label":"TODO","count":1}]}])"},
        {"Read", R"({})", R"([{"tool":"Read","count":1,"children":[{"label":"Read","count":1}]}])"},
        {"Task", R"({"description":"Find callers"})",
         R"([{"tool":"Agent","count":1,"children":[{"label":"Find callers","count":1}]}])"},
        {"Task", R"({})",
         R"([{"tool":"Agent","count":1,"children":[{"label":"Task","count":1}]}])"},
        {"WebFetch", R"({"url":"https://x.test/a"})",
         R"([{"tool":"WebFetch","count":1,"children":[{"label":"https://x.test/a","count":1}]}])"},
        {"Edit", R"({"notebook_path":"/n/book.ipynb"})",
         R"([{"tool":"Edit","count":1,"children":[{"label":"book.ipynb","count":1,"fullPath":"/n/book.ipynb"}]}])"},
        {"Write", R"({})",
         R"([{"tool":"Write","count":1,"children":[{"label":"Write","count":1}]}])"},
        {"Bash", R"({"command":"  tavrin    sync --hook "})",
         R"([{"tool":"tavrin","count":1,"children":[{"label":"sync","count":1}]}])"},
        {"Bash", R"({"command":"cd /repo && tavrin rules show"})",
         R"([{"tool":"Bash","count":1,"children":[{"label":"cd","count":1}]}])"},
        {"Bash", R"({"command":"npm run build -- --watch"})",
         R"([{"tool":"Bash","count":1,"children":[{"label":"npm run build","count":1}]}])"},
        {"Bash", R"({"command":"   "})",
         R"([{"tool":"Bash","count":1,"children":[{"label":"Bash","count":1}]}])"},
        {"Bash", R"({})", R"([{"tool":"Bash","count":1,"children":[{"label":"Bash","count":1}]}])"},
        {"Bash", R"({"command":"GITHUB_TOKEN=ghp_secret git push"})",
         R"([{"tool":"Bash","count":1,"children":[{"label":"GITHUB_TOKEN=…","count":1}]}])"},
        {"TodoWrite", R"({"todos":[]})",
         R"([{"tool":"Other","count":1,"children":[{"label":"TodoWrite","count":1}]}])"},
        {"mcp__tavrin__get_context", R"({})",
         R"([{"tool":"tavrin","count":1,"children":[{"label":"get_context","count":1}]}])"},
        {"mcp__github__create_issue", R"({})",
         R"([{"tool":"Other","count":1,"children":[{"label":"mcp__github__create_issue","count":1}]}])"},
    };
    for (const auto& c : cases) {
        // A new aggregator per case, so the expected trace holds exactly one call.
        TraceAgg agg;
        classify_tool(c.name, parse(c.input), agg);
        EXPECT_EQ(compact(agg.finalize()), c.trace) << c.name << " " << c.input;
    }
}

TEST(ClassifyTool, VocabularyDecidesRolesAndCdStripping) {
    // Roles come from these lists alone, so "exec" acts as the shell here while "Read", which is
    // not listed, falls into Other. With strip_cd on, the quoted cd prefix is removed before the
    // first word is examined, and the exec call reaches the tavrin row with "memory" as its label.
    const ToolVocabulary vocab{.name = "other-agent",
                               .read_tools = {"view", "Both"},
                               .write_tools = {"Both"},
                               .shell_tools = {"exec"},
                               .strip_cd = true};
    TraceAgg agg;
    classify_tool("exec", parse(R"({"command":"cd '/a b' && tavrin memory show"})"), agg, vocab);
    classify_tool("Both", parse(R"({"file_path":"/f.txt"})"), agg, vocab);
    classify_tool("Read", parse(R"({"file_path":"/f.txt"})"), agg, vocab);
    EXPECT_EQ(
        compact(agg.finalize()),
        R"([{"tool":"tavrin","count":1,"children":[{"label":"memory","count":1}]},)"
        R"({"tool":"Both","count":1,"children":[{"label":"f.txt","count":1,"fullPath":"/f.txt"}]},)"
        R"({"tool":"Other","count":1,"children":[{"label":"Read","count":1}]}])");
}

// With no arguments to look at, a tool gets a row of its own labelled with its own name, where
// classify_tool would file an unknown name under Other. A server name that merely begins with
// tavrin, as in "tavrin-lab", still goes to the tavrin row.
TEST(ClassifyGenericTool, UsesTheNameAlone) {
    TraceAgg agg;
    classify_generic_tool("mcp__tavrin-lab__get_memories", agg);
    classify_generic_tool("Shell", agg);
    EXPECT_EQ(compact(agg.finalize()),
              R"([{"tool":"tavrin","count":1,"children":[{"label":"get_memories","count":1}]},)"
              R"({"tool":"Shell","count":1,"children":[{"label":"Shell","count":1}]}])");
}

TEST(ClassifyWrite, ProbesTheDiskOnlyForWrite) {
    test::TempDir dir;
    test::write_file(dir / "present.txt", "x");
    // The target is never created, so the link exists but leads nowhere. The Write case below must
    // report "deleted", which means the probe has to follow links.
    fs::create_symlink(dir / "gone", dir / "dangling");
    // A regular file used as a parent directory below: looking up a path beneath it fails in the
    // file system, and the answer must be "deleted" rather than an exception.
    test::write_file(dir / "file", "x");

    // Edit tools answer "modified" without regard to the disk, even for a missing file.
    EXPECT_EQ(classify_write("Edit", dir / "missing"), "modified");
    EXPECT_EQ(classify_write("NotebookEdit", dir / "present.txt"), "modified");
    // A file that is present after a Write counts as "added"; the probe sees only the present
    // state, so an overwrite looks the same.
    EXPECT_EQ(classify_write("Write", dir / "present.txt"), "added");
    EXPECT_EQ(classify_write("Write", dir / "missing"), "deleted");
    EXPECT_EQ(classify_write("Write", dir / "dangling"), "deleted");
    EXPECT_EQ(classify_write("Write", dir / "file" / "below"), "deleted");
    // Tool names are case-sensitive: lower-case "write" is not probed, so the missing file still
    // gives "modified".
    EXPECT_EQ(classify_write("write", dir / "missing"), "modified");
    // A name in delete_tools settles the answer by itself: the file is present, yet the result is
    // "deleted".
    const ToolVocabulary deleting{.name = "d", .delete_tools = {"Write"}};
    EXPECT_EQ(classify_write("Write", dir / "present.txt", deleting), "deleted");
}

TEST(ClassifyWrittenFileKind, TellsTestsFromMigrations) {
    // The test patterns take precedence, so "db/migrations/app.test.ts" is a test. Both directory
    // names must be whole path segments: "my__tests__" and "migrations.sql" do not qualify.
    // Suffixes are case-sensitive and limited to certain extensions, which leaves out ".test.mjs"
    // and ".Test.jsx".
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"src/app.test.tsx", "test"},           {"src/app.spec.jsx", "test"},
        {"src/__tests__/app.js", "test"},       {"__tests__/app.py", "test"},
        {"db/migrations/001.sql", "migration"}, {"migrations/001.sql", "migration"},
        {"db/migrations/app.test.ts", "test"},  {"migrations.sql", std::nullopt},
        {"src/app.test.mjs", std::nullopt},     {"src/app.Test.jsx", std::nullopt},
        {"test_app.py", std::nullopt},          {"src/my__tests__/x.js", std::nullopt},
    };
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(classify_written_file_kind(path), kind) << path;
}

// ---- Milestones ----------------------------------------------------------------------------

TEST(ClassifyMilestoneCommand, FirstMatchingPatternWins) {
    // Pattern order matters: a commit whose message mentions vitest is a "test", and "npm install
    // eslint" is an "install", not a "lint". Commit and push must open the trimmed command, so
    // neither a cd prefix nor an earlier line is allowed, while test and lint also match after "cd
    // app &&". Case is ignored. For tsc the noEmit flag has to belong to the same command, so "tsc
    // && echo --noEmit" has no category.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  git commit -m x  ", "commit"},
        {"GIT PUSH origin main", "push"},
        {"Git Commit-Tree", "commit"},
        {"git commit -m 'fix vitest config'", "test"},
        {"cd app && git commit -m x", std::nullopt},
        {"cd app && npm test", "test"},
        {"cd web && npx eslint .", "lint"},
        {"npm install eslint", "install"},
        {"uv add ruff", "install"},
        {"uv pip install x", "install"},
        {"pip install -r requirements.txt", "install"},
        {"pnpm i", std::nullopt},
        {"yarn add x", std::nullopt},
        {"npm run test:unit", "test"},
        {"NPM TEST", "test"},
        {"yarn test", std::nullopt},
        {"npx tsc --noEmit", "test"},
        {"tsc -p . --noemit", "test"},
        {"tsc && echo --noEmit", std::nullopt},
        {"echo start\ngit push", std::nullopt},
        {"pytest -q", "test"},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [command, category] : cases)
        EXPECT_EQ(classify_milestone_command(command), category) << command;
}

// The capture group holds the digits the tracker reads as the exit code; output without this
// phrase tells it nothing about success or failure.
regex::Regex exit_code_re() { return regex::Regex::compile(R"(Exit code:\s*(\d+))").value(); }

TEST(MilestoneTracker, CountsCategoriesInOrderOfFirstSight) {
    MilestoneTracker tracker(exit_code_re());
    EXPECT_EQ(tracker.observe_command("npm test"), "test");
    // A command without a category takes no sequence number, which is why the commit below is
    // number 3 and not 4.
    EXPECT_EQ(tracker.observe_command("ls -la"), std::nullopt);
    tracker.observe_command("npm test");
    tracker.observe_command("git commit -m x");
    EXPECT_EQ(compact(tracker.summary()),
              R"({"test":{"count":2,"last_failed":null,"first_sequence":1,"last_sequence":2},)"
              R"("commit":{"count":1,"last_failed":null,"first_sequence":3,"last_sequence":3}})");
}

TEST(MilestoneTracker, OnlyTheLatestCommandsOutcomeCounts) {
    // Each event observes "npm test" under a call id, or, with an output, resolves that id.
    struct Event {
        std::string id;
        std::optional<std::string> output;
    };
    struct Case {
        std::vector<Event> events;
        // The expected value as JSON text, where "null" means no outcome is known.
        std::string last_failed;
    };
    // A result counts only if its call is the latest of the category: in the second and fourth
    // cases a's result arrives after b was observed and changes nothing. Output without an exit
    // code leaves the earlier outcome standing, so the third case stays "true" from a's failure.
    // Any nonzero code is a failure, 127 included, and "00" reads as zero.
    const std::vector<Case> cases = {
        {{{"a", {}}, {"a", "Exit code: 1"}, {"b", {}}, {"b", "Exit code: 0"}}, "false"},
        {{{"a", {}}, {"b", {}}, {"b", "Exit code: 0"}, {"a", "Exit code: 1"}}, "false"},
        {{{"a", {}}, {"a", "Exit code: 1"}, {"b", {}}, {"b", "no code here"}}, "true"},
        {{{"a", {}}, {"b", {}}, {"b", "Exit code: 127"}, {"a", "Exit code: 0"}}, "true"},
        {{{"a", {}}, {"a", "Exit code: 00"}}, "false"},
        {{{"a", {}}, {"a", "tests ran"}}, "null"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        MilestoneTracker tracker(exit_code_re());
        for (const auto& event : cases[i].events) {
            if (event.output) {
                tracker.resolve(event.id, *event.output);
            } else {
                tracker.observe_command("npm test", event.id);
            }
        }
        // Dereferencing is sound because every case observes "npm test" at least once, so the
        // "test" entry exists.
        EXPECT_EQ(compact(*tracker.summary().find("test")->as_map().find("last_failed")),
                  cases[i].last_failed)
            << "case " << i;
    }
}

TEST(MilestoneTracker, IgnoresUnusableResolutionsAndConsumesParkedCalls) {
    MilestoneTracker tracker(exit_code_re());
    tracker.observe_command("git push");  // no id: counted, never resolved
    tracker.resolve("never-parked", "Exit code: 1");
    // An id that is not a string is ignored rather than converted or rejected with an error.
    tracker.resolve(Value(7), "Exit code: 1");
    tracker.observe_command("git commit -m x", "c");
    tracker.resolve("c", Value(List{}));  // consumed by a non-text output
    // The call was already used up by the line above, so this failure finds nothing to resolve and
    // last_failed stays null.
    tracker.resolve("c", "Exit code: 1");
    const Map& summary = tracker.summary();
    EXPECT_TRUE(summary.find("push")->as_map().find("last_failed")->is_null());
    EXPECT_TRUE(summary.find("commit")->as_map().find("last_failed")->is_null());
}

TEST(MilestoneTracker, EvictsTheOldestParkedCallPastTheCap) {
    MilestoneTracker tracker(exit_code_re());
    // Fills the tracker to its cap of 200 parked calls, id0 being the oldest. They take sequence
    // numbers 1 to 200; id5 seen again then takes 201 and the push 202.
    for (int i = 0; i < 200; ++i) tracker.observe_command("npm test", "id" + std::to_string(i));
    tracker.observe_command("npm test", "id5");   // already parked: nothing is dropped
    tracker.observe_command("git push", "late");  // drops id0
    tracker.resolve("id0", "Exit code: 1");
    EXPECT_TRUE(tracker.summary().find("push")->as_map().find("last_failed")->is_null());
    tracker.resolve("id1", "Exit code: 1");  // still parked, but superseded
    EXPECT_TRUE(tracker.summary().find("test")->as_map().find("last_failed")->is_null());
    tracker.resolve("id5", "Exit code: 2");  // re-observed: now the latest test
    EXPECT_EQ(*tracker.summary().find("test")->as_map().find("last_failed"), Value(true));
    tracker.resolve("late", "Exit code: 0");
    EXPECT_EQ(*tracker.summary().find("push")->as_map().find("last_failed"), Value(false));
}

// ---- Activity steps ------------------------------------------------------------------------

struct StepsCase {
    std::string trace;
    // JSON list of written files, each with a "path" that decides between edit, test and migration
    // steps.
    std::string written;
    std::string commands;
    // JSON map in the shape of MilestoneTracker's summary, keyed by category.
    std::string summary;
    std::string steps;
};

// Read and Grep counts add up, so 2 + 3 gives "5 reads", while Bash rows add nothing. Edit rows in
// the trace yield no step, since edits are taken from the written files. Those files are split by
// kind: two migrations and one source file give "Edited 1 file", then "Edited migrations", even
// though the source file is listed last.
TEST(DeriveActivitySteps, EmitsOneStepPerCategoryInOrderOfFirstSight) {
    // For commands, a missing "failed" keeps the earlier outcome, so a failure followed by an
    // unknown still reads "last failed"; an explicit false clears it. The key is left out when
    // nothing is known. A summary entry replaces what the commands say for its category: count 5
    // with a null outcome hides the one failed "npm test", while the push still comes from the
    // commands. Summary entries are ordered by first_sequence, not by position. A zero count or an
    // unknown category such as "deploy" gives no step.
    const std::vector<StepsCase> cases = {
        {"[]", "[]", "[]", "{}", "[]"},
        {"[]", R"J([{"path":"docs/guide.md"}])J", "[]", "{}",
         R"J([{"kind":"edit","text":"Edited 1 file"}])J"},
        {"[]", R"J([{"path":"a"},{"path":"b"},{"path":"c"}])J", "[]", "{}",
         R"J([{"kind":"edit","text":"Edited 3 files"}])J"},
        {R"J([{"tool":"Read","count":1}])J", "[]", "[]", "{}",
         R"J([{"kind":"explore","text":"Explored the codebase (1 read)"}])J"},
        {R"J([{"tool":"Read","count":2},{"tool":"Bash","count":9},{"tool":"Grep","count":3}])J",
         "[]", "[]", "{}", R"J([{"kind":"explore","text":"Explored the codebase (5 reads)"}])J"},
        {R"J([{"tool":"Read","count":1},{"tool":"Edit","count":4}])J",
         R"J([{"path":"src/a.test.ts"}])J", "[]", "{}",
         R"J([{"kind":"explore","text":"Explored the codebase (1 read)"},)J"
         R"J({"kind":"wrote-tests","text":"Wrote tests (1 file)"}])J"},
        {R"J([{"tool":"Agent","count":2},{"tool":"Agent2","count":1}])J", "[]", "[]", "{}",
         R"J([{"kind":"agent","text":"Delegated to 2 subagents"}])J"},
        {R"J([{"tool":"Agent","count":1}])J", "[]", "[]", "{}",
         R"J([{"kind":"agent","text":"Delegated to 1 subagent"}])J"},
        {R"J([{"tool":"WebSearch","count":4},{"tool":"tavrin","count":3},{"tool":"Other","count":2}])J",
         "[]", "[]", "{}",
         R"J([{"kind":"web","text":"Searched the web (4×)"},)J"
         R"J({"kind":"tavrin","text":"Checked tavrin rules/context (3×)"}])J"},
        {"[]", "[]", R"J([{"command":"npm test","failed":true},{"command":"npm test"}])J", "{}",
         R"J([{"kind":"test","text":"Ran tests/checks (2×, last failed)","failed":true}])J"},
        {"[]", "[]",
         R"J([{"command":"npm test","failed":true},{"command":"npm test","failed":false}])J", "{}",
         R"J([{"kind":"test","text":"Ran tests/checks (2×)","failed":false}])J"},
        {"[]", "[]", "[]",
         R"J({"test":{"count":1,"last_failed":null,"first_sequence":2,"last_sequence":2},)J"
         R"J("commit":{"count":1,"last_failed":null,"first_sequence":1,"last_sequence":1}})J",
         R"J([{"kind":"commit","text":"Committed (1×)"},{"kind":"test","text":"Ran tests/checks (1×)"}])J"},
        {"[]", "[]", R"J([{"command":"git push"},{"command":"npm test","failed":true}])J",
         R"J({"test":{"count":5,"last_failed":null,"first_sequence":1}})J",
         R"J([{"kind":"push","text":"Pushed"},{"kind":"test","text":"Ran tests/checks (5×)"}])J"},
        {"[]", "[]", "[]", R"J({"lint":{"count":0,"first_sequence":1},"deploy":{"count":3}})J",
         "[]"},
        {"[]", "[]",
         R"J([{"command":"git push"},{"command":"npm install"},{"command":"ruff check"},{"command":"git push"}])J",
         "{}",
         R"J([{"kind":"push","text":"Pushed"},{"kind":"install","text":"Installed dependencies"},)J"
         R"J({"kind":"lint","text":"Linted"}])J"},
        {"[]",
         R"J([{"path":"db/migrations/1.sql"},{"path":"db/migrations/2.sql"},{"path":"src/a.py"}])J",
         "[]", "{}",
         R"J([{"kind":"edit","text":"Edited 1 file"},{"kind":"migrations","text":"Edited migrations"}])J"},
        {R"J([{"tool":"Bash","count":3},{"tool":"view","count":2}])J", "[]", "[]", "{}", "[]"},
    };
    for (const auto& c : cases) {
        const Value summary = parse(c.summary);
        EXPECT_EQ(
            compact(derive_activity_steps(parse(c.trace).as_list(), parse(c.written).as_list(),
                                          parse(c.commands).as_list(), summary.as_map())),
            c.steps)
            << c.trace << " " << c.written << " " << c.commands << " " << c.summary;
    }
}

TEST(DeriveActivitySteps, ReadsRowsThroughTheGivenVocabulary) {
    // Only "view" is a read tool here, so the Read row's 5 calls are left out and the text says 2
    // reads.
    const ToolVocabulary vocab{.name = "other", .read_tools = {"view"}};
    const List trace =
        parse(R"J([{"tool":"view","count":2},{"tool":"Read","count":5}])J").as_list();
    EXPECT_EQ(compact(derive_activity_steps(trace, {}, {}, {}, vocab)),
              R"J([{"kind":"explore","text":"Explored the codebase (2 reads)"}])J");
}

TEST(DeriveActivitySteps, RejectsMalformedInputWhole) {
    // Each pair spoils one input and leaves the other empty, so the throw can only come from the
    // bad one: a row that is not an object, a count given as text, a file without a path, and a
    // path that is a number.
    const std::vector<std::pair<std::string, std::string>> traces_and_files = {
        {R"J(["Read"])J", "[]"},
        {R"J([{"tool":"Read","count":"2"}])J", "[]"},
        {"[]", R"J([{"change":"added"}])J"},
        {"[]", R"J([{"path":7}])J"},
    };
    for (const auto& [trace, written] : traces_and_files) {
        EXPECT_THROW(derive_activity_steps(parse(trace).as_list(), parse(written).as_list()),
                     std::invalid_argument)
            << trace << written;
    }
    EXPECT_THROW(derive_activity_steps({}, {}, parse(R"J([{"command":3}])J").as_list()),
                 std::invalid_argument);
    // The summary is checked as strictly as the lists: a count given as text throws instead of
    // being skipped or read as zero.
    EXPECT_THROW(
        derive_activity_steps({}, {}, {}, parse(R"J({"test":{"count":"many"}})J").as_map()),
        std::invalid_argument);
}

}  // namespace
}  // namespace tavrin::session_facts
