/*
 * Pins how tool calls are turned into histogram keys and counted. The first tests run the name and
 * command parsers over tables of input and expected output, and the key tests then check
 * histogram_key_for_tool_call, where those rules come together. The accumulator tests feed calls
 * to observe(), in one case combine two histograms with merge(), and read back result(),
 * skill_calls() and memory_reads(). The known subcommand paths are one process-wide set, so their
 * source has to be registered before the first lookup. The last test reads the memory allow-list
 * from a cache file in a temporary repository.
 */
#include "tavrin/agents/tool_histogram.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/host/cli.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::tool_histogram {
namespace {

// Comparing the dumped text checks member order as well as the counts, which a lookup by key would
// miss.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

using Optional = std::optional<std::string>;

// The server prefix matches in either letter case, but the tool name comes back as written:
// "MCP__TAVRIN__Get_Context" gives "Get_Context". A prefix with nothing after it, or with a
// further underscore as in "mcp__tavrin___x", names no tool.
TEST(TavrinMcpTool, RecognisesTheOwnServerFamilyOnly) {
    const std::vector<std::pair<std::string, Optional>> cases = {
        {"mcp__tavrin__get_context", "get_context"},
        {"mcp__tavrin-lab__get_context", "get_context"},
        {"mcp_tavrin_get_context", "get_context"},
        {"MCP__TAVRIN__Get_Context", "Get_Context"},
        {"mcp__tavrin__", std::nullopt},
        {"mcp__tavrin___x", std::nullopt},
        {"mcp__tavrinx__y", std::nullopt},
        {"mcp__github__create_issue", std::nullopt},
        {"get_context", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, tool] : cases) EXPECT_EQ(tavrin_mcp_tool(name), tool) << name;
}

// Runs of blanks collapse, so "  npm   run   build --watch" gives "npm run build". The three-word
// form needs both "run" and a script name: "yarn build" gives "yarn" and "npm run" gives "npm". A
// leading assignment is itself the first token, so the program behind it is not reached. "1X=2" is
// not an assignment, because a variable name cannot start with a digit, and stays whole.
TEST(BashFirstTokens, KeepsOnlyTheProgramWordOrTheScriptIdiom) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"git status", "git"},
        {"  npm   run   build --watch", "npm run build"},
        {"pnpm run lint", "pnpm run lint"},
        {"yarn build", "yarn"},
        {"npm run", "npm"},
        {"/usr/bin/git status", "/usr/bin/git"},
        {"sudo make", "sudo"},
        {"cd app && make", "cd"},
        {"", ""},
        {"   ", ""},
        // Environment assignments keep their name only: the value is often a secret.
        {"FOO=1 git push", "FOO=…"},
        {"API_KEY='s3cret value' curl x", "API_KEY=…"},
        {"EMPTY= git push", "EMPTY="},
        {"a=b=c", "a=…"},
        {"1X=2 ls", "1X=2"},
        {"--opt=value", "--opt=value"},
    };
    for (const auto& [command, word] : cases)
        EXPECT_EQ(bash_first_tokens(command), word) << command;
}

TEST(MaskLeadingAssignments, KeepsOnlyTheNamesOfTheLeadingAssignments) {
    const std::pair<const char*, const char*> cases[] = {
        {"TOKEN=abc pytest -q", "TOKEN=\u2026 pytest -q"},
        {"  A=1\tB=\"x y\" C='p q' D=a\\ b make X=1",
         "  A=\u2026\tB=\u2026 C=\u2026 D=\u2026 make X=1"},
        {"EMPTY= SECRET=s go test", "EMPTY= SECRET=\u2026 go test"},
        {"pytest KEY=v", "pytest KEY=v"},
        {"1X=v cmd", "1X=v cmd"},
        {"=v cmd", "=v cmd"},
        {"ONLY=assignment", "ONLY=\u2026"},
        {"", ""},
    };
    for (const auto& [command, masked] : cases)
        EXPECT_EQ(mask_leading_assignments(command), masked) << command;
}

TEST(ExtractShellProgram, AllowsListedProgramsOnly) {
    EXPECT_EQ(detail::extract_shell_program("git commit -m wip"), "git");
    EXPECT_EQ(detail::extract_shell_program("npm run build"), "npm");
    EXPECT_EQ(detail::extract_shell_program("redis-cli ping"), "redis-cli");
    // The first token here is the assignment, which is not on the list. The program after it is
    // not looked for, so the caller falls back to the plain tool name.
    EXPECT_EQ(detail::extract_shell_program("FOO=1 git push"), std::nullopt);
    EXPECT_EQ(detail::extract_shell_program("./deploy-prod.sh"), std::nullopt);
    EXPECT_EQ(detail::extract_shell_program("tavrin sync"), std::nullopt);
    EXPECT_EQ(detail::extract_shell_program("   "), std::nullopt);
    // Pinning the size makes a change to the allow-list show up here, so a program cannot be added
    // or dropped without this number being touched too.
    EXPECT_EQ(SHELL_PROGRAM_ALLOWLIST.size(), 54u);
}

TEST(ExtractTavrinSubcommand, LongestRegisteredPathWinsAndNoValueLeaks) {
    // The set holds both "memory" and "memory show", so the longer path has to be preferred. With
    // "archive" the two-word path is unknown and the result falls back to "memory"; the unknown
    // word is dropped rather than reported, since it could be a user's value.
    const NameSet known{"memory", "memory show", "setup", "sync", "rules"};
    const std::vector<std::pair<std::string, Optional>> cases = {
        {"tavrin memory show some-key", "memory show"},
        {"tavrin memory archive some-key", "memory"},
        {"tavrin setup /private/path", "setup"},
        {"tavrin sync --hook", "sync"},
        {"tavrin sync | tee out.log", "sync"},
        {"tavrin   rules   -", "rules"},
        {"tavrin -v sync", std::nullopt},
        {"tavrin nothing", std::nullopt},
        {"tavrin --version", std::nullopt},
        {" tavrin sync", std::nullopt},
        {"Tavrin sync", std::nullopt},
        {"/usr/bin/tavrin sync", std::nullopt},
        {"tavrin", std::nullopt},
    };
    for (const auto& [command, expected] : cases)
        EXPECT_EQ(detail::extract_tavrin_subcommand(command, known), expected) << command;
    // The static fallback has no "memory show", so the same kind of command that gave two words
    // above gives one here.
    EXPECT_EQ(detail::extract_tavrin_subcommand("tavrin memory show x", STATIC_SUBCOMMAND_FALLBACK),
              "memory");
}

TEST(CommandPaths, WalkEveryNameAtEveryDepth) {
    CLI::App root;
    CLI::App* memory = root.add_subcommand("memory", "Memories.");
    memory->add_subcommand("show", "Show.");
    // An alias counts as a path of its own beside the real name: "memory add" and "memory save"
    // are both expected.
    memory->add_subcommand("add", "Add.")->alias("save");
    CLI::App* deep = root.add_subcommand("setup")->add_subcommand("hooks");
    deep->add_subcommand("install");
    // Hidden commands can still be typed, so the walk has to list them.
    root.add_subcommand("secret")->group("");  // hidden
    // An option group is no word on the command line, so its subcommand appears as "grouped-cmd"
    // with no prefix.
    root.add_option_group("grouped")->add_subcommand("grouped-cmd");
    EXPECT_EQ(host::command_paths(root),
              (NameSet{"memory", "memory show", "memory add", "memory save", "setup", "setup hooks",
                       "setup hooks install", "secret", "grouped-cmd"}));
}

// The command paths are remembered by the first caller in the process, whichever test that is;
// like the real root, hand the source over before any test runs.
class CommandPathSourceEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        set_command_path_source([] {
            // The tree is built inside the callback and dropped when it returns; just the set of
            // paths leaves it, so no CLI::App has to outlive this function.
            CLI::App root;
            host::build_command_tree(root);
            return host::command_paths(root);
        });
    }
};
// Initialising this constant registers the environment during static initialisation, before
// RUN_ALL_TESTS. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const command_path_source_environment =
    ::testing::AddGlobalTestEnvironment(new CommandPathSourceEnvironment);

TEST(KnownTavrinSubcommands, AreTheRootsPathsOrTheFallbackRememberedOnce) {
    CLI::App root;
    host::build_command_tree(root);
    const NameSet walked = host::command_paths(root);
    const NameSet& known = detail::known_tavrin_subcommands();
    // An empty walk stands for an unusable source, and the static fallback takes its place.
    EXPECT_EQ(known, walked.empty() ? STATIC_SUBCOMMAND_FALLBACK : walked);
    // Equal addresses show that a second call returns the remembered set instead of building
    // another.
    EXPECT_EQ(&known, &detail::known_tavrin_subcommands());
}

// An unset command is a call that carried none; an unset key means the call is not to be counted
// at all.
struct KeyCase {
    std::string name;
    Optional command;
    Optional key;
};

TEST(HistogramKeyForToolCall, KeysEachCallByTheAllowListedRule) {
    // The bare lower-case prefixes "mcp__tavrin__" and "mcp__tavrin-lab__" give no key, while
    // "mcp__tavrin" and "mcp__TAVRIN__" are kept as ordinary tool names. A shell command that
    // yields neither a subcommand nor a listed program is keyed by the tool alone, so
    // "/usr/bin/git status" counts as "Bash" and its path is not recorded.
    const std::vector<KeyCase> cases = {
        {"Skill", std::nullopt, "Skill"},
        {"mcp__tavrin__get_memories", std::nullopt, "tavrin:mcp:get_memories"},
        {"mcp__tavrin-lab__get_context", std::nullopt, "tavrin:mcp:get_context"},
        {"mcp__tavrin__", std::nullopt, std::nullopt},
        {"mcp__tavrin-lab__", std::nullopt, std::nullopt},
        {"mcp__tavrin", std::nullopt, "mcp__tavrin"},
        {"mcp__TAVRIN__", std::nullopt, "mcp__TAVRIN__"},
        {"mcp__github__create_issue", std::nullopt, "mcp__github__create_issue"},
        {"Bash", "git commit -m wip", "sh:git"},
        {"Bash", "npm run build", "sh:npm"},
        {"Bash", "FOO=1 git push", "Bash"},
        {"Bash", "/usr/bin/git status", "Bash"},
        {"Bash", "cd app && make", "Bash"},
        {"Bash", "tavrin --version", "Bash"},
        {"Bash", " tavrin sync", "Bash"},
        {"Bash", std::nullopt, "Bash"},
        {"Read", std::nullopt, "Read"},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The view borrows the string held by the case, which outlives the call.
        std::optional<std::string_view> command;
        if (c.command) command = *c.command;
        EXPECT_EQ(histogram_key_for_tool_call(c.name, command), c.key)
            << c.name << " " << c.command.value_or("");
    }
}

TEST(HistogramKeyForToolCall, OwnCommandLineIsKeyedBySubcommand) {
    const auto key =
        histogram_key_for_tool_call("Bash", std::string_view("tavrin memory show some-key"));
    ASSERT_TRUE(key.has_value());
    // The expected key depends on which set was remembered, the walked tree or the fallback, so it
    // is worked out from that set. In each branch "some-key" must be missing from the key.
    const bool two_words = detail::known_tavrin_subcommands().contains("memory show");
    const bool one_word = detail::known_tavrin_subcommands().contains("memory");
    if (two_words) {
        EXPECT_EQ(*key, "tavrin:cli:memory show");
    } else if (one_word) {
        EXPECT_EQ(*key, "tavrin:cli:memory");
    } else {
        EXPECT_EQ(*key, "Bash");
    }
}

TEST(HistogramKeyForToolCall, ShellToolsAreTheCallersSet) {
    // The third argument replaces the default set of shell tools. "Bash" is then an ordinary tool
    // whose command is ignored, and "Shell" has its command parsed.
    const NameSet cursor_shell{"Shell"};
    EXPECT_EQ(histogram_key_for_tool_call("Bash", std::string_view("git status"), cursor_shell),
              "Bash");
    EXPECT_EQ(histogram_key_for_tool_call("Shell", std::string_view("git status"), cursor_shell),
              "sh:git");
}

TEST(IsTavrinMemoryTool, OnlyTheOwnMemoryReader) {
    EXPECT_TRUE(is_tavrin_memory_tool("mcp__tavrin__get_memories"));
    EXPECT_TRUE(is_tavrin_memory_tool("mcp__tavrin-lab__get_memories"));
    EXPECT_FALSE(is_tavrin_memory_tool("mcp__tavrin__get_context"));
    // The tool name is compared in exact case, unlike the server prefix.
    EXPECT_FALSE(is_tavrin_memory_tool("mcp__tavrin__GET_MEMORIES"));
    EXPECT_FALSE(is_tavrin_memory_tool("get_memories"));
}

// ---- Accumulator ---------------------------------------------------------------------------

TEST(ToolHistogram, NewHistogramMeasuresNothing) {
    const ToolHistogram histogram;
    const auto [breakdown, usage] = histogram.result();
    // Nothing observed gives absent values, not empty maps, so a caller can tell "not measured"
    // from zero.
    EXPECT_FALSE(breakdown.has_value());
    EXPECT_FALSE(usage.has_value());
    EXPECT_TRUE(histogram.skill_calls().empty());
    EXPECT_TRUE(histogram.memory_reads().empty());
}

TEST(ToolHistogram, AdmitsFortyNineKeysThenCountsNewOnesAsOther) {
    ToolHistogram histogram;
    // The 49 names leave one place for "other", which keeps the breakdown at 50 keys. The three
    // late names are counted there, "tool7" was admitted earlier and still grows to 2, and the
    // empty name adds nothing.
    for (int i = 0; i < 49; ++i) histogram.observe("tool" + std::to_string(i));
    histogram.observe("late1");
    histogram.observe("late2");
    histogram.observe("late3");
    histogram.observe("tool7");
    histogram.observe("");
    const Map breakdown = *histogram.result().first;
    ASSERT_EQ(breakdown.size(), 50u);
    EXPECT_EQ(*breakdown.find("other"), Value(3));
    EXPECT_EQ(*breakdown.find("tool7"), Value(2));
    EXPECT_EQ(breakdown.find("late1"), nullptr);
    EXPECT_EQ((breakdown.end() - 1)->first, "other");
}

TEST(CapHistogram, FoldsOnlyPastFiftyKeysAndKeepsTheTotal) {
    OrderedCounter fifty;
    // Counts run 1, 2, 3, 1 and so on, so a reordering by count would show in the compared text.
    // At exactly 50 keys the counter must come back unchanged.
    for (int i = 0; i < 50; ++i) fifty.add("k" + std::to_string(i), i % 3 + 1);
    EXPECT_EQ(compact(detail::cap_histogram(fifty)), compact(fifty.to_map()));

    OrderedCounter fifty_one;
    for (int i = 0; i < 51; ++i) fifty_one.add("k" + std::to_string(i));
    const Map folded = detail::cap_histogram(fifty_one);
    // Fifty keys are kept and "other" is added, hence 51. With equal counts the earlier key wins,
    // so k49 stays and k50 is the one folded.
    ASSERT_EQ(folded.size(), 51u);
    EXPECT_EQ(folded.begin()->first, "k0");
    EXPECT_EQ((folded.end() - 2)->first, "k49");
    EXPECT_EQ((folded.end() - 1)->first, "other");
    EXPECT_EQ(*folded.find("other"), Value(1));

    OrderedCounter with_other;
    with_other.add("other", 10);
    // That makes 61 keys: "other" with 10, 49 keys with 5 and eleven with 1. "other" is itself
    // among the fifty largest, so the eleven ones are added to it, giving 21, and no second
    // "other" appears.
    for (int i = 0; i < 60; ++i) with_other.add("k" + std::to_string(i), i < 49 ? 5 : 1);
    const Map kept = detail::cap_histogram(with_other);
    EXPECT_EQ(kept.begin()->first, "other");
    EXPECT_EQ(*kept.find("other"), Value(10 + 11));
    std::int64_t total = 0;
    for (const auto& [key, count] : kept) total += count.as_int();
    EXPECT_EQ(total, with_other.total());
}

TEST(ToolHistogram, CountsSkillsAndListsOwnSkillsByName) {
    ToolHistogram histogram;
    // "Skill" counts six calls, including the one with an empty name and the one with none;
    // skill_calls() leaves those two out. The usage list names a skill once however often it ran,
    // and its prefix is matched in exact case, so "Tavrin-Caps" is counted as a call but not
    // listed as an own skill.
    histogram.observe("Skill", {.skill = "tavrin-review"});
    histogram.observe("Skill", {.skill = "docs-writer"});
    histogram.observe("Skill", {.skill = "tavrin-review"});
    histogram.observe("Skill", {.skill = "Tavrin-Caps"});
    histogram.observe("Skill", {.skill = ""});
    histogram.observe("Skill");
    const auto [breakdown, usage] = histogram.result();
    EXPECT_EQ(compact(*breakdown), R"({"Skill":6})");
    EXPECT_EQ(compact(*usage), R"({"skills":["tavrin-review"]})");
    EXPECT_EQ(compact(histogram.skill_calls()),
              R"({"tavrin-review":2,"docs-writer":1,"Tavrin-Caps":1})");
}

TEST(ToolHistogram, CapsOwnSkillNamesAndSkillCounts) {
    ToolHistogram histogram;
    for (int i = 0; i < 51; ++i)
        histogram.observe("Skill", {.skill = "tavrin-s" + std::to_string(i)});
    const Map usage = *histogram.result().second;
    const List& skills = usage.find("skills")->as_list();
    // The two limits differ: the list of own names stops at 50 and the per-skill counts at 30. In
    // both the earliest names stay and later new ones are dropped, with no "other" entry.
    ASSERT_EQ(skills.size(), 50u);
    EXPECT_EQ(skills.back(), Value("tavrin-s49"));
    const Map calls = histogram.skill_calls();
    ASSERT_EQ(calls.size(), 30u);
    EXPECT_EQ((calls.end() - 1)->first, "tavrin-s29");
}

TEST(ToolHistogram, RecordsOnlyAllowListedMemoryReads) {
    ToolHistogram governed(std::set<std::string>{"deploy-notes", "style"});
    governed.observe("mcp__tavrin__get_memories", {.memory_key = "style"});
    governed.observe("mcp__tavrin__get_memories", {.memory_key = "deploy-notes"});
    governed.observe("mcp__tavrin__get_memories", {.memory_key = "deploy-notes"});
    governed.observe("mcp__tavrin__get_memories", {.memory_key = "someone-elses"});
    // The key is counted whatever tool carried it: one read through the memory tool and this one
    // make the 2 expected for "style". "someone-elses" is not on the list and leaves no trace.
    governed.observe("Read", {.memory_key = "style"});
    EXPECT_EQ(compact(governed.memory_reads()), R"({"style":2,"deploy-notes":2})");

    // With no allow-list, as with an empty one, no key is recorded; a missing list does not mean
    // that any key may pass.
    ToolHistogram ungoverned;
    ungoverned.observe("mcp__tavrin__get_memories", {.memory_key = "style"});
    EXPECT_TRUE(ungoverned.memory_reads().empty());
    ToolHistogram empty_list(std::set<std::string>{});
    empty_list.observe("mcp__tavrin__get_memories", {.memory_key = "style"});
    EXPECT_TRUE(empty_list.memory_reads().empty());
}

TEST(ToolHistogram, MergeAddsSubagentsPastTheRecordingCapsAndFoldsAtTheEnd) {
    ToolHistogram main;
    for (int i = 0; i < 40; ++i) main.observe("main" + std::to_string(i));
    main.observe("Skill", {.skill = "tavrin-a"});
    ToolHistogram sub(std::set<std::string>{"m"});
    for (int i = 0; i < 20; ++i) sub.observe("sub" + std::to_string(i));
    sub.observe("main0");
    sub.observe("Skill", {.skill = "tavrin-b"});
    sub.observe("Skill", {.skill = "tavrin-a"});
    sub.observe("mcp__tavrin__get_memories", {.memory_key = "m"});

    // Merging ignores the 49-key limit that observe() applies. The union has 62 keys: 40 "main",
    // 20 "sub", "Skill" and the memory tool. Folding happens in result(), which orders by count,
    // so "Skill" with 3 comes before "main0" with 2.
    main.merge(sub);
    const auto [breakdown, usage] = main.result();
    ASSERT_EQ(breakdown->size(), 51u);  // 62 keys folded to 50 and "other"
    EXPECT_EQ(breakdown->begin()->first, "Skill");
    EXPECT_EQ(*breakdown->find("Skill"), Value(3));
    EXPECT_EQ((breakdown->begin() + 1)->first, "main0");
    std::int64_t total = 0;
    for (const auto& [key, count] : *breakdown) total += count.as_int();
    // In order: the main tools, its skill call, the sub tools, the repeated "main0", two skill
    // calls and one memory read. The sum is 65, so folding lost no call.
    EXPECT_EQ(total, 40 + 1 + 20 + 1 + 2 + 1);
    EXPECT_EQ(compact(*usage), R"({"skills":["tavrin-a","tavrin-b"]})");
    EXPECT_EQ(compact(main.skill_calls()), R"({"tavrin-a":2,"tavrin-b":1})");
    // The main histogram has no allow-list of its own; reads the subagent already filtered through
    // its list are taken over as they are.
    EXPECT_EQ(compact(main.memory_reads()), R"({"m":1})");
}

// ---- Memory allow-list ---------------------------------------------------------------------

TEST(GovernedMemoryKeys, ReadsKeysOfTheLocalCacheOnly) {
    // An unset cache means that no file is written; unset keys mean that there is no allow-list,
    // which differs from an empty one.
    struct Case {
        std::optional<std::string> cache;
        std::optional<std::set<std::string>> keys;
    };
    // A key counts when it is a non-empty string, so a list without one gives no allow-list.
    // Duplicates collapse, and an entry with just a contextType is passed over. The object form is
    // read through its "memories" list.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"[]", std::nullopt},
        {R"([{"key":""},{"key":3},{"name":"x"},"loose"])", std::nullopt},
        {R"([{"key":"a"},{"key":"a"},{"contextType":"memory:b"},{"key":"c"}])",
         std::set<std::string>{"a", "c"}},
        {R"({"memories":[{"key":"legacy"}]})", std::set<std::string>{"legacy"}},
        {R"({"other":1})", std::nullopt},
        {R"({"memories":"broken"})", std::nullopt},
        {"not json", std::nullopt},
        {"\"a string\"", std::nullopt},
        {"[{\"key\":\"caf\xe9\"}]", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, so a cache file from one case cannot answer for the
        // next.
        test::TempDir repo;
        if (c.cache) test::write_file(repo / ".tavrin" / ".platform" / "memories.json", *c.cache);
        EXPECT_EQ(governed_memory_keys(repo.path()), c.keys) << c.cache.value_or("(no file)");
    }
}

}  // namespace
}  // namespace tavrin::tool_histogram
