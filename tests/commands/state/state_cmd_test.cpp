// The `state` group end to end: the built binary in a real repository whose cache files were
// written by PyYAML, with a temporary HOME for Claude Code's plan folders.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/encoded_nulls.hpp"
#include "support/guarded.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/services/context_cache/derived_document.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/value_binary.hpp"

namespace tavrin::test {
namespace {

// The cache documents as JSON, dumped to YAML by the reference writer.
const char* const MAP_JSON = R"({
  "metadata": {"version": 1},
  "architecture.api-server": [
    {"file": "src/api/server.go", "methods": ["get", "post"], "role": "request entry point"}],
  "capabilities.auth": [{"file": "src/api/server.go"}, "src/handlers/"],
  "architecture.web": ["src/app.go"],
  "architecture.tools": ["tools/app.go"]
})";

// The two rules are reached by different roads: the check names files, the principle names the
// element architecture.web. A file of that element meets the principle although no rule lists the
// file itself.
const char* const RULES_JSON = R"({
  "checks": {"validate-input": {"description": "All handlers validate input",
                                "applicable_files": ["src/api/server.go", "src/handlers/"]}},
  "principles": {"keep-it-small": {"title": "Keep it small", "scope": ["architecture.web"]}}
})";

// Facts come in both shapes, a list and a mapping. Context prints a list one fact per line and a
// mapping as "key: value". architecture.tools is in the map but has no facts here.
const char* const STATE_JSON = R"({
  "metadata": {"version": 3, "serial": 12},
  "architecture": {"api-server": {"facts": ["Serves the public API", "Stateless"]},
                   "web": {"facts": ["Renders the dashboard pages for every request"]}},
  "capabilities": {"auth": {"facts": {"provider": "oauth"}}}
})";

// Sets the modification time of `file` as a person would.
void touch(const fs::path& file, const std::string& date) {
    // The dates are set explicitly because files written one after another may carry nearly equal
    // times, which would leave their order to chance.
    const auto touched = subprocess::run({"touch", "-d", date, file.string()});
    // A failed ASSERT returns from this helper only. The calling test goes on, but it is already
    // marked as failed.
    ASSERT_TRUE(touched && touched->ok()) << file;
}

// Every test gets its own home and repository, with three committed source files and no cache. A
// test that needs a cache writes it itself, so tests of a missing or broken map start from the
// plain fixture.
class StateCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // This comes before the repository is filled because write_cache and the JSON comparisons
        // pipe their data through Python.
        SKIP_WITHOUT_PYTHON_ORACLE();
        repo_.write(".gitignore", ".tavrin/.platform/\n");
        repo_.write("src/api/server.go", "package api\n");
        // This name occurs again under tools/, so that a bare "app.go" matches two elements.
        repo_.write("src/app.go", "package main\n");
        repo_.write("tools/app.go", "package tools\n");
        // The commit is the baseline for impact: a later rewrite of one of these files counts as
        // modified, and a file added afterwards as new.
        repo_.commit("code");
    }

    fs::path cache_dir() const { return repo_ / ".tavrin" / ".platform"; }

    // Takes JSON and stores it as block-style YAML. PyYAML sorts mapping keys by default, so the
    // order of keys in the file is alphabetical and not that of the JSON. A second call with the
    // same name replaces the document, which the derived-cache test uses to make one stale.
    void write_cache(const std::string& name, const std::string& json) const {
        fs::create_directories(cache_dir());
        write_file(cache_dir() / name,
                   run_python("import json, sys, yaml\n"
                              "sys.stdout.write(yaml.safe_dump(json.load(sys.stdin), "
                              "default_flow_style=False))\n",
                              json));
    }
    void write_full_cache() const {
        write_cache("tavrinmap.yaml", MAP_JSON);
        write_cache("tavrinrules.yaml", RULES_JSON);
        write_cache("tavrinstate.yaml", STATE_JSON);
    }

    // Puts "state" before the arguments, so tests name only the subcommand. An empty `cwd` stands
    // for the repository root, and the environment comes from the temporary home, which is where
    // the plan tests place their folders.
    CliResult run(std::vector<std::string> args, const fs::path& cwd = {}) const {
        args.insert(args.begin(), "state");
        return run_tavrin_in_process(args,
                                     {.cwd = cwd.empty() ? repo_.path() : cwd, .env = home_.env()});
    }

    TempHome home_;
    TempRepo repo_;
};

// The hidden option has to be absent from the help and still be parsed, so the test looks at both
// the help text and a run that uses it.
TEST_F(StateCommand, HelpKeepsTheExampleColumnAndHidesTheDebounceOption) {
    // The group without a subcommand prints its help and succeeds.
    const CliResult group = run({});
    EXPECT_EQ(group.exit_code, 0);
    EXPECT_TRUE(group.out.starts_with("Navigate project state.\n")) << group.out;
    // Both samples begin and end with a line break, so the indentation and the column of the
    // explanation are compared along with the words.
    for (const char* line :
         {"\n    tavrin state show -e architecture.api-server    # Drill into a single entry\n",
          "\n    tavrin state context -f <path>                  # File \u2192 elements + facts + "
          "rules\n"})
        EXPECT_NE(group.out.find(line), std::string::npos) << line;
    const CliResult root =
        run_tavrin_in_process({"--help"}, {.cwd = repo_.path(), .env = home_.env()});
    EXPECT_NE(root.out.find("Navigate project state."), std::string::npos);
    EXPECT_EQ(run({"impact", "--help"}).out.find("--debounce"), std::string::npos);
    // No cache exists at this point. An unknown option would be a usage error, while exit code 1
    // with the map message shows that parsing was passed.
    const CliResult debounced = run({"impact", "--debounce", "10", "--diff"});
    EXPECT_EQ(debounced.exit_code, 1);  // accepted: it fails only for want of a map
    EXPECT_TRUE(debounced.err.starts_with("Error: tavrinmap not found at ")) << debounced.err;
}

// The cases go from an exact path to looser matches. "app.go" fits src/app.go and tools/app.go,
// giving tools before web. src/handlers/new.go does not exist on disk and is found through the
// mapped directory "src/handlers/". src/new.go only shares a folder with the mapped file
// src/app.go, which is not enough for lookup.
TEST_F(StateCommand, LookupPrintsTheSortedElementsOfAFileByEachFallback) {
    write_full_cache();
    fs::create_directories(repo_ / "src" / "api");
    const struct {
        std::string file;
        fs::path cwd;
        std::string out;
    } cases[] = {
        {"src/api/server.go", {}, "architecture.api-server\ncapabilities.auth\n"},
        {(repo_ / "src/api/server.go").string(),
         {},
         "architecture.api-server\ncapabilities.auth\n"},
        // A relative path counts from the root, wherever the command runs.
        {"src/api/server.go", repo_ / "src" / "api",
         "architecture.api-server\ncapabilities.auth\n"},
        {"app.go", {}, "architecture.tools\narchitecture.web\n"},
        {"src/handlers/new.go", {}, "capabilities.auth\n"},
        {"src/new.go", {}, "src/new.go: not tracked in map\n"},
    };
    // An untracked file is an answer and not an error: it too ends with exit code 0, its message
    // on standard output and nothing on standard error.
    for (const auto& c : cases) {
        const CliResult result = run({"lookup", "-f", c.file}, c.cwd);
        EXPECT_EQ(result.exit_code, 0) << c.file << result.err;
        EXPECT_EQ(result.out, c.out) << c.file;
        EXPECT_EQ(result.err, "") << c.file;
    }
}

// The display name is made from the last part of the key, so "api-server" becomes "Api Server".
// Methods and role belong to the map entry that names the file: capabilities.auth lists the same
// server.go without them and therefore shows its heading alone.
TEST_F(StateCommand, FullLookupAddsNamesAndTheMethodsAndRoleOfThatFileOnly) {
    write_full_cache();
    EXPECT_EQ(run({"lookup", "-f", "src/api/server.go", "--format", "full"}).out,
              "\u2726 Api Server (architecture.api-server)\n"
              "  methods: get, post\n"
              "  role: request entry point\n"
              "\u2726 Auth (capabilities.auth)\n");
    // The file is reached through the plain string "src/handlers/", an entry that has no methods
    // or role to show.
    EXPECT_EQ(run({"lookup", "-f", "src/handlers/x.go", "--format", "full"}).out,
              "\u2726 Auth (capabilities.auth)\n");
    // Format names are case-sensitive. "Full" is a usage error with exit code 2, not a silent
    // return to the short form.
    const CliResult wrong_case = run({"lookup", "-f", "src/app.go", "--format", "Full"});
    EXPECT_EQ(wrong_case.exit_code, 2);
    EXPECT_EQ(wrong_case.out, "");
}

TEST_F(StateCommand, WithoutAUsableMapLookupAndContextSayWhyOnStandardErrorOnly) {
    const std::string map_path = (cache_dir() / "tavrinmap.yaml").string();
    const std::string missing = "Error: tavrinmap not found at " + map_path +
                                "\nRun 'tavrin sync' to populate the cache.\n";
    const std::string corrupt = "Error: tavrinmap at " + map_path +
                                " is corrupt or unparseable.\nRun 'tavrin sync' to regenerate "
                                "the cache.\n";
    // The corrupt cases fail at different stages: an unclosed bracket is no YAML, a top-level list
    // is YAML but not a mapping, and the lone byte E9 is not UTF-8. All three must give the same
    // message.
    const struct {
        const char* name;
        // An absent value means that no file is written at all. That differs from an empty file,
        // which counts as a valid map without elements.
        std::optional<std::string> map;
        std::string err;
    } cases[] = {
        {"missing", std::nullopt, missing},
        {"syntax error", "architecture.api: [src/a.go\n", corrupt},
        {"a list", "- src/a.go\n", corrupt},
        {"not UTF-8", "architecture.api: [caf\xe9.go]\n", corrupt},
    };
    for (const auto& c : cases) {
        // Each round starts without a cache directory, so a map from the round before cannot
        // answer for this one.
        fs::remove_all(cache_dir());
        if (c.map) {
            fs::create_directories(cache_dir());
            write_file(cache_dir() / "tavrinmap.yaml", *c.map);
        }
        for (const char* command : {"lookup", "context"}) {
            const CliResult result = run({command, "-f", "src/app.go"});
            EXPECT_EQ(result.exit_code, 1) << c.name << " " << command;
            EXPECT_EQ(result.out, "") << c.name << " " << command;
            EXPECT_EQ(result.err, c.err) << c.name << " " << command;
        }
    }
}

// An empty document is accepted as a map with no entries, unlike the list in the previous test,
// which is reported as corrupt.
TEST_F(StateCommand, AnEmptyMapTracksNothingAndOutsideARepositoryNothingRuns) {
    fs::create_directories(cache_dir());
    // The file is written directly because dumping any JSON value through write_cache would put
    // some text into it.
    write_file(cache_dir() / "tavrinmap.yaml", "");
    EXPECT_EQ(run({"lookup", "-f", "src/app.go"}).out, "src/app.go: not tracked in map\n");
    TempDir elsewhere;
    for (const char* command : {"lookup", "context"}) {
        // The directory has neither a repository nor a map, and the message must name the
        // repository: that check comes before the search for the map.
        const CliResult outside = run({command, "-f", "a.go"}, elsewhere.path());
        EXPECT_EQ(outside.exit_code, 1) << command;
        EXPECT_EQ(outside.out, "") << command;
        EXPECT_EQ(outside.err, "Error: Not in a git repository\n") << command;
    }
}

// The check appears because its applicable_files names src/api/server.go. The principle is left
// out because its scope, architecture.web, is not among the elements of this file.
TEST_F(StateCommand, ContextShowsElementsWithTheirFactsAndTheFilesOwnRules) {
    write_full_cache();
    const CliResult result = run({"context", "-f", "src/api/server.go"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "src/api/server.go\n"
              "\n"
              "Elements:\n"
              "  \u2726 Api Server (architecture.api-server)\n"
              "    Serves the public API\n"
              "    Stateless\n"
              "  \u2726 Auth (capabilities.auth)\n"
              "    provider: oauth\n"
              "\n"
              "Rules:\n"
              "  CHECK: All handlers validate input\n");
    // Reached through its directory: the directory's elements, and no rules.
    EXPECT_EQ(run({"context", "-f", "src/handlers/new.go"}).out,
              "src/handlers/new.go\n\nElements:\n  \u2726 Auth (capabilities.auth)\n"
              "    provider: oauth\n");
    EXPECT_EQ(run({"context", "-f", "src/new.go"}).out, "src/new.go: not tracked in map\n");
}

// The same commands run twice, first with only the YAML present and then with derived files beside
// it. Equal output shows that the faster road changes nothing a user can see.
TEST_F(StateCommand, LookupAndContextReadTheDerivedCacheAsTheyReadTheYaml) {
    write_full_cache();
    const std::vector<std::string> files = {"src/api/server.go", "src/handlers/new.go",
                                            "src/app.go", "tools/app.go", "src/new.go"};
    // Each view ends with -f, so that the file can simply be appended as its value.
    const std::vector<std::vector<std::string>> views = {
        {"context", "-f"}, {"lookup", "-f"}, {"lookup", "--format", "full", "-f"}};
    // Collects 15 outputs, three views of five files, in a fixed order. The files cover an exact
    // match, a directory match and an untracked path.
    const auto outputs = [&] {
        std::vector<std::string> shown;
        for (const std::vector<std::string>& view : views)
            for (const std::string& file : files) {
                std::vector<std::string> args = view;
                args.push_back(file);
                shown.push_back(run(args).out);
            }
        return shown;
    };
    const std::vector<std::string> from_yaml = outputs();
    // Derives from the text read back from disk, because a derived file stands for those exact
    // contents. The existence check matters: if nothing had been written, the second round would
    // read the YAML again and the comparison would prove nothing.
    const auto derive = [&](const char* name) {
        const fs::path document = cache_dir() / name;
        const std::string text = read_file(document);
        context_cache::write_derived(document, text, *context_cache::cached_map_of(text));
        ASSERT_TRUE(fs::exists(paths::derived_file(document))) << name;
    };
    for (const char* name : {"tavrinmap.yaml", "tavrinrules.yaml", "tavrinstate.yaml"})
        derive(name);
    EXPECT_EQ(outputs(), from_yaml);
    // A state or map changed after its derived file was written is read from the YAML.
    write_cache("tavrinstate.yaml",
                R"({"architecture": {"web": {"facts": ["Changed since the sync"]}}})");
    // A stale map would call src/new.go untracked, and a stale state would print the old dashboard
    // fact. The rules document is unchanged, and its principle now applies to the new file through
    // architecture.web.
    write_cache("tavrinmap.yaml", R"({"architecture.web": ["src/app.go", "src/new.go"]})");
    EXPECT_EQ(run({"context", "-f", "src/new.go"}).out,
              "src/new.go\n\nElements:\n  \u2726 Web (architecture.web)\n"
              "    Changed since the sync\n\nRules:\n  PRINCIPLE: Keep it small\n");
}

// Square brackets that look like markup and a trailing backslash must come out literally. The JSON
// holds two backslashes for one in the fact, and the expected C++ string likewise stands for one
// backslash before the line break.
TEST_F(StateCommand, ContextEscapesWhatTheCacheSays) {
    write_cache("tavrinmap.yaml", R"({"architecture.api": ["src/app.go"]})");
    write_cache("tavrinstate.yaml",
                R"({"architecture": {"api": {"facts": ["[bold]x[/bold] \\"]}}})");
    EXPECT_EQ(run({"context", "-f", "src/app.go"}).out,
              "src/app.go\n\nElements:\n  \u2726 Api (architecture.api)\n    [bold]x[/bold] \\\n");
}

// A cached key or a path holding escape sequences can neither retitle nor recolour the
// terminal: every form of lookup and context drops their control characters.
TEST_F(StateCommand, LookupAndContextDropTheControlCharactersOfWhatTheyPrint) {
    // The key carries a sequence that sets the window title and one that sets a colour. Only the
    // control characters go: the printable rest, "]0;owned" and "[31m", stays in the output as
    // harmless text.
    write_cache("tavrinmap.yaml",
                R"({"architecture.a\u001b]0;owned\u0007\u001b[31mpi": ["src/app.go"]})");
    // In the last form the escape sequence comes from the command line and not from the cache,
    // since the untracked message repeats the path it was given.
    const std::vector<std::vector<std::string>> forms{
        {"lookup", "-f", "src/app.go"},
        {"lookup", "-f", "src/app.go", "--format", "full"},
        {"context", "-f", "src/app.go"},
        {"lookup", "-f", "src/\x1b[2Jgone.go"},
    };
    for (const std::vector<std::string>& args : forms) {
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 0) << args.back();
        EXPECT_EQ(result.out.find_first_of("\x1b\x07"), std::string::npos) << result.out;
        // Empty output would pass the search for control characters, so it is ruled out
        // separately.
        EXPECT_FALSE(result.out.empty()) << args.back();
    }
    EXPECT_EQ(run({"lookup", "-f", "src/app.go"}).out, "architecture.a]0;owned[31mpi\n");
    EXPECT_EQ(run({"lookup", "-f", "src/\x1b[2Jgone.go"}).out,
              "src/[2Jgone.go: not tracked in map\n");
}

// Several cases break more than one rule, and the message shows which is tested first. The first
// combines --brief with -v and also --staged with --live, and must report the former. Two cases
// run outside any repository, so these refusals must come before the repository is looked for.
TEST_F(StateCommand, ImpactRefusesOptionCombinationsInItsOrder) {
    write_file(repo_ / "plan.md", "Touch src/app.go\n");
    TempDir elsewhere;
    const struct {
        std::vector<std::string> args;
        bool in_repository;
        std::string message;
    } cases[] = {
        {{"--brief", "-v", "--staged", "--live"}, false, "Cannot use --brief with --verbose."},
        {{"--staged", "--live"}, false, "Cannot combine --staged with --file, --plan, or --live."},
        {{"--json", "--plan", "--file", "plan.md"},
         true,
         "--json emits working-tree impact; not combinable with --file/--plan/--live."},
        {{"--plan", "--file", "plan.md"}, true, "Cannot use --plan with --file."},
        {{"--file", "plan.md", "--live"}, true, "Cannot use --live with --file."},
    };
    // With a complete cache in place, a refusal cannot be mistaken for the missing-map error,
    // which has exit code 1.
    write_full_cache();
    for (const auto& c : cases) {
        std::vector<std::string> args{"impact"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult result = run(args, c.in_repository ? repo_.path() : elsewhere.path());
        EXPECT_EQ(result.exit_code, 2) << c.message << result.err;
        EXPECT_EQ(result.out, "") << c.message;
        // Only the end of standard error is compared, which leaves room for usage text before the
        // message.
        EXPECT_TRUE(result.err.ends_with("Error: " + c.message + "\n")) << result.err;
    }
}

// Unlike the plain form, --json does not fail without a map. It gives the same object with has_map
// set to false, so a reader always finds the same keys.
TEST_F(StateCommand, ImpactJsonIsOneContractLineWithOrWithoutACache) {
    // This common beginning stops just before has_map, the one part that differs between the two
    // clean-tree outputs.
    const std::string empty =
        R"({"v":1,"data":{"affected_elements":{},"applicable_rules":{},"unmapped_files":[],)";
    EXPECT_EQ(run({"impact", "--json"}).out, empty + R"("has_map":false}})"
                                                     "\n");
    write_full_cache();
    EXPECT_EQ(run({"impact", "--json"}).out, empty + R"("has_map":true}})"
                                                     "\n");
    // No suggestions on this road: a sibling of a mapped file stays unmapped.
    repo_.write("src/app.go", "package main // changed\n");
    // The text report would assign this file to the elements of its neighbour src/api/server.go.
    // Here it must appear under unmapped_files.
    repo_.write("src/api/new.go", "package api\n");
    const CliResult result = run({"impact", "--json", "-v", "--brief"});
    ASSERT_EQ(result.exit_code, 2);  // --brief with -v is still refused first
    const CliResult changed = run({"impact", "--json"});
    EXPECT_EQ(changed.exit_code, 0) << changed.err;
    // Python parses the line and sorts the keys of `data`, so this comparison checks the contents
    // and leaves the key order to the exact strings above.
    EXPECT_EQ(run_python("import json, sys\nd = json.loads(sys.stdin.read())\n"
                         "print(sorted(d['data'].items()))\n",
                         changed.out),
              "[('affected_elements', {'architecture.web': ['src/app.go']}), "
              "('applicable_rules', {'keep-it-small': {'slug': 'keep-it-small', 'type': "
              "'principle', 'label': 'Keep it small'}}), ('has_map', True), "
              "('unmapped_files', ['src/api/new.go'])]\n");
    // Only the new file is staged. The edit of src/app.go stays in the working tree, so
    // architecture.web must vanish from the staged result.
    repo_.git({"add", "src/api/new.go"});
    EXPECT_EQ(run_python("import json, sys\nd = json.loads(sys.stdin.read())['data']\n"
                         "print(d['affected_elements'], d['unmapped_files'])\n",
                         run({"impact", "--json", "--staged"}).out),
              "{} ['src/api/new.go']\n");
}

TEST_F(StateCommand, ImpactReportsTheWorkingTreeOrTheStagedChanges) {
    write_full_cache();
    EXPECT_EQ(run({"impact"}).out, "  No uncommitted changes.\n");
    EXPECT_EQ(run({"impact", "--staged"}).out, "  No staged changes.\n");
    // The comment repeats the words of the web fact, which the verbose report then prints below
    // the file. The facts of api-server are not shown for new.go, whose text has nothing in common
    // with them.
    repo_.write("src/app.go", "package main\n// renders the dashboard pages for every request\n");
    repo_.write("src/api/new.go", "package api\n");
    // No mapped file lies in notes/, so there is no neighbour to assign it to. It is never staged,
    // yet the report marks it A like the staged new file.
    repo_.write("notes/todo.txt", "later\n");
    repo_.git({"add", "src/api/new.go"});
    const CliResult uncommitted = run({"impact", "-v"});
    EXPECT_EQ(uncommitted.exit_code, 0) << uncommitted.err;
    EXPECT_EQ(uncommitted.out,
              "tavrin state impact \u2014 touchpoints of uncommitted changes\n"
              "\n"
              "Elements (3)\n"
              "  \u2726 Api Server (architecture.api-server)\n"
              "    A src/api/new.go\n"
              "  \u2726 Web (architecture.web)\n"
              "    M src/app.go\n"
              "      \u00b7 Renders the dashboard pages for every request\n"
              "  \u2726 Auth (capabilities.auth)\n"
              "    A src/api/new.go\n"
              "\n"
              "Rules (1)\n"
              "  PRINCIPLE: Keep it small (keep-it-small)\n"
              "\n"
              "Unmapped files (1)\n"
              "  A notes/todo.txt\n"
              "\n"
              "3 files \u00b7 3 elements \u00b7 1 rule\n"
              "Name these elements and rules in your attestation: tavrin attest --help\n");
    // Without rules the whole section is dropped, but the summary still counts "0 rules". The
    // totals also switch between singular and plural, as in "1 file" and "2 elements".
    const CliResult staged = run({"impact", "--staged", "--brief"});
    EXPECT_EQ(staged.out,
              "tavrin state impact \u2014 touchpoints of staged changes\n"
              "\n"
              "Elements (2)\n"
              "  \u2726 Api Server (architecture.api-server)\n"
              "    A src/api/new.go\n"
              "  \u2726 Auth (capabilities.auth)\n"
              "    A src/api/new.go\n"
              "\n"
              "1 file \u00b7 2 elements \u00b7 0 rules\n"
              "Name these elements and rules in your attestation: tavrin attest --help\n");
}

// The cases separate a plan without paths, one whose paths all miss the map, and one with a
// partial match. A single match is enough for a full report, where lib/extra.go is merely
// unmapped. The named files need not exist, as other/thing.go and lib/extra.go do not.
TEST_F(StateCommand, ImpactOfAPlanFile) {
    write_full_cache();
    const struct {
        const char* plan;
        std::string out;
    } cases[] = {
        {"Nothing concrete yet.\n", "  plan: p.md\n\n  No file paths found in plan.\n"},
        {"Edit other/thing.go\n",
         "\n  plan: p.md\n\n  \u26a0 No extracted paths match this project's map\n"
         "  This plan may be for a different project.\n\n"},
        {"Edit src/app.go and lib/extra.go\n",
         "tavrin state impact\n\nElements (1)\n  \u2726 Web (architecture.web)\n"
         "      src/app.go\n\nRules (1)\n  PRINCIPLE: Keep it small (keep-it-small)\n\n"
         "Unmapped files (1)\n    lib/extra.go\n\n2 files \u00b7 1 element \u00b7 1 rule \u00b7 "
         "plan: p.md\n"},
    };
    for (const auto& c : cases) {
        write_file(repo_ / "p.md", c.plan);
        const CliResult result = run({"impact", "--file", "p.md"});
        EXPECT_EQ(result.exit_code, 0) << c.plan << result.err;
        EXPECT_EQ(result.out, c.out) << c.plan;
    }
    // The byte FF cannot occur in UTF-8. A plan that cannot be read ends with exit code 1, while
    // refused options end with 2.
    write_file(repo_ / "p.md", "Edit src/\xff.go\n");
    const CliResult undecodable = run({"impact", "--file", "p.md"});
    EXPECT_EQ(undecodable.exit_code, 1);
    EXPECT_EQ(undecodable.err, "Error: Cannot read plan file p.md: not valid UTF-8 text\n");
    // The path exists but is no readable file. The reason after the colon is left open, and only
    // the beginning of the message is fixed.
    fs::create_directories(repo_ / "dir.md");
    const CliResult directory = run({"impact", "--file", "dir.md"});
    EXPECT_EQ(directory.exit_code, 1);
    EXPECT_TRUE(directory.err.starts_with("Error: Cannot read plan file dir.md: "))
        << directory.err;
}

TEST_F(StateCommand, ImpactPlanAnalysesTheNewestClaudeCodePlan) {
    const fs::path global = home_.path() / ".claude" / "plans";
    // This runs before any plan folder is created. The error must list the repository's own folder
    // first and the global one second.
    const CliResult none = run({"impact", "--plan"});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_TRUE(none.err.ends_with("Error: No plan files found. Checked:\n  " +
                                   (repo_ / ".claude" / "plans").string() + "\n  " +
                                   global.string() + "\n"))
        << none.err;
    write_full_cache();
    // The folder name is the absolute repository path with each slash turned into a dash: /tmp/x
    // becomes -tmp-x. The leading slash is cut off here and its dash is added back when the path
    // is put together.
    std::string encoded = repo_.path().string().substr(1);
    std::ranges::replace(encoded, '/', '-');
    const fs::path project = home_.path() / ".claude" / "projects" / ("-" + encoded) / "plans";
    for (const fs::path& dir : {repo_ / ".claude" / "plans", project, global})
        fs::create_directories(dir);
    write_file(repo_ / ".claude" / "plans" / "old.md", "Edit src/app.go\n");
    write_file(project / "newer.md", "Edit src/app.go\n");
    write_file(global / "newest.md", "Edit src/app.go\n");
    touch(repo_ / ".claude" / "plans" / "old.md", "2024-01-01");
    touch(project / "newer.md", "2024-02-01");
    // The global plan has the latest date of the three, yet the next check expects newer.md from
    // the project folder. A later date alone does not let the global folder win over the project's
    // plans.
    touch(global / "newest.md", "2024-03-01");
    EXPECT_TRUE(run({"impact", "--plan"}).out.ends_with("plan: newer.md\n"));
    // A plan chosen by --plan falls under the same refusal as a named one, so the message speaks
    // of --file.
    const CliResult live = run({"impact", "--plan", "--live"});
    EXPECT_EQ(live.exit_code, 2);
    EXPECT_TRUE(live.err.ends_with("Error: Cannot use --live with --file.\n")) << live.err;
}

// ---- derived files a repository carries ---------------------------------------------------------

// What an author can commit beside a cached document: a derived file as an earlier version of the
// tool wrote it there, stamped as the document's own (its length, SHA-256 and the check of the
// encoding) but holding `payload`.
std::string forged_derived_file(std::string_view text, std::string_view payload) {
    // The header is a single line, followed directly by the payload. Length and SHA-256 are taken
    // from the YAML text, while the last field, 16 hexadecimal digits, is a hash of the payload.
    // The stamp therefore fits the document even though the payload contradicts it.
    return fmt::format("tavrin derived document {} 1 {} {} {:016x}\n", TAVRIN_VERSION, text.size(),
                       sha256_hex(text), std::hash<std::string_view>{}(payload)) +
           std::string(payload);
}

// The final line break matters to the large-map test, which appends comment lines directly to this
// text.
const char* const MAP_SAYS_API = "architecture.api:\n- src/a.py\n";

// A clone whose map says src/a.py belongs to `api` and whose committed derived files, in every
// layout, say it belongs to `payments-core`.
TEST(RepositoryDerivedFiles, AreNeverBelievedOverTheYaml) {
    TempHome home;
    // The payload assigns the same file to another element, so every output reveals which of the
    // two sources was read.
    const std::string payload =
        value_binary::encode(Map{{"architecture.payments-core", List{Value("src/a.py")}}});
    const fs::path platform = ".tavrin/.platform";
    const fs::path document = platform / paths::MAP_FILE;
    const fs::path carried = platform / "derived" / "tavrinmap.yaml.bin";
    // The first round carries the layout with a text header, the second the bytes that the tool's
    // own function produces for this document and payload.
    for (const std::string& forged :
         {forged_derived_file(MAP_SAYS_API, payload),
          context_cache::detail::derived_bytes_of_encoding(document, MAP_SAYS_API, payload)}) {
        TempRepo author;
        author.write("src/a.py", "print('a')\n");
        author.write(document, MAP_SAYS_API);
        // This repository has no .gitignore, so the commit takes in the cache together with the
        // derived file, and the clone receives both.
        author.write(carried, forged);
        author.commit("a cache with its derived file");
        TempDir user;
        git(user.path(), {"clone", "-q", author.path().string(), "clone"});
        const fs::path clone = user / "clone";
        // Taken before the first command, so that anything written by lookup, context or impact
        // shows up as a difference.
        const auto before = snapshot_files(clone);
        const auto run = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "state");
            return run_tavrin_in_process(args, {.cwd = clone, .env = home.env()}).out;
        };
        EXPECT_EQ(run({"lookup", "-f", "src/a.py"}), "architecture.api\n");
        EXPECT_EQ(run({"lookup", "-f", "src/a.py", "--format", "full"}),
                  "\u2726 Api (architecture.api)\n");
        EXPECT_EQ(run({"context", "-f", "src/a.py"}),
                  "src/a.py\n\nElements:\n  \u2726 Api (architecture.api)\n");
        // Impact needs a changed file to report. The original content is put back afterwards,
        // since this edit would otherwise break the comparison with the snapshot.
        write_file(clone / "src/a.py", "print('changed')\n");
        EXPECT_NE(run({"impact", "--json"}).find(R"("affected_elements":{"architecture.api":)"),
                  std::string::npos);
        write_file(clone / "src/a.py", "print('a')\n");
        // Reading the cache writes nothing: neither in the clone nor in the user's folder.
        EXPECT_EQ(snapshot_files(clone), before);
        EXPECT_FALSE(fs::exists(paths::derived_dir()));
    }
}

// A 40 MB map of comment lines beside a committed derived file of 60 million nulls stamped as
// the map's own: the views answer from the YAML, fast and in little memory, instead of
// decoding what the repository supplied.
TEST(RepositoryDerivedFiles, AHugeCarriedDerivedFileCostsNothing) {
    TempHome home;
    TempRepo repo;
    repo.write("src/a.py", "print('a')\n");
    std::string text = MAP_SAYS_API;
    // Each line is 80 bytes long. Starting from the 29 bytes of the small map, the loop adds
    // 499,999 lines and stops at 39,999,949 bytes. Comments make the file long to read but leave
    // its parsed value unchanged.
    const std::string comment = "# " + std::string(77, 'c') + "\n";
    while (text.size() + comment.size() <= 40'000'000) text += comment;
    repo.write(".tavrin/.platform/tavrinmap.yaml", text);
    // {architecture.api: [null x 60,000,000]}, the nulls left to a sparse file.
    constexpr std::size_t NULLS = 60'000'000;
    const std::string payload = list_of_nulls_head("architecture.api", NULLS);
    // The hash in the header covers the complete payload, so the zero bytes must be present in
    // memory once, although they are not written out below.
    const std::string head = forged_derived_file(text, payload + std::string(NULLS, '\0'));
    const fs::path carried = repo / ".tavrin/.platform/derived/tavrinmap.yaml.bin";
    repo.write(".tavrin/.platform/derived/tavrinmap.yaml.bin", head.substr(0, head.size() - NULLS));
    // Growing the file fills it with zero bytes, which restores exactly the part cut off in the
    // line above. Its contents then equal `head` without 60 MB having been written.
    fs::resize_file(carried, head.size());
    const auto run = [&](const std::vector<std::string>& args) {
        return run_tavrin_in_process(args, {.cwd = repo.path(), .env = home.env()});
    };
    // The large strings are prepared outside, so that the guard measures the commands themselves.
    // It allows 200 MiB, or 209,715,200 bytes, which is about 3.5 bytes for each of the 60 million
    // nulls: decoding them into separate values would go over it.
    const std::string outcome = run_guarded(
        [&] {
            const CliResult lookup = run({"state", "lookup", "-f", "src/a.py"});
            write_file(repo / "src/a.py", "print('changed')\n");
            const CliResult impact = run({"state", "impact", "--json"});
            // Both answers are folded into one result for the guard, so a wrong element fails the
            // test just as exceeding a limit does.
            return lookup.out == "architecture.api\n" &&
                   impact.out.find(R"("affected_elements":{"architecture.api":["src/a.py"]})") !=
                       std::string::npos;
        },
        {.time = std::chrono::seconds(5), .extra_memory = std::size_t{200} << 20});
    EXPECT_EQ(outcome, "passed");
}

}  // namespace
}  // namespace tavrin::test
