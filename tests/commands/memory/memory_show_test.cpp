// `memory show` through the built command in a temporary HOME: personal memories written by the
// personal tree, a repository's memories cache, and the loopback hosted service for the project,
// team, system, owned and archived reads. Standard output carries only the view or the contract
// line; every notice is on standard error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::test {
namespace {

// The footer is printed even when there is not a single row to take facets from.
constexpr const char* NO_FACETS = "filters: category=— | tag=— | source=—\n";

// The key appears only inside contextType and the row names no scope or id, so the views must
// derive all three.
Value cached_row(const std::string& key, Map metadata, const std::string& content = "body") {
    return Map{
        {"contextType", "memory:" + key}, {"content", content}, {"metadata", std::move(metadata)}};
}

// Keys that sort in the order they are made.
std::string numbered_key(int i) { return "m" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

// Starts with an empty home, a repository that is not linked to a project and a local service.
// Tests add what they need through link, write_cache and save, then run the command and check both
// output streams.
class MemoryShow : public ::testing::Test {
  protected:
    // Stores the memory through the product's own writer, so the files have the real layout. The
    // body is "About " plus the name, which lets the full views show whose text was printed. No
    // category is passed, and the listings show such rows as "project".
    static void save(const std::string& key, const std::string& name,
                     std::optional<std::string> description = {},
                     std::vector<std::string> tags = {}) {
        personal_tree::save_personal_memory({.name = name,
                                             .content = "About " + name,
                                             .source_tool = "cli",
                                             .description = std::move(description),
                                             .tags = std::move(tags),
                                             .key = key,
                                             .source_agent = "claude-code"});
    }
    // The project id in this file is what connects the repository. The same 5 returns later as the
    // scope id of JSON items and in the service path.
    void link() const {
        write_file(paths::platform_dir(repo_.path()) / "config.yaml", "project_id: 5\n");
    }
    // The cache is a bare JSON list of rows, with no wrapper object around it.
    void write_cache(const List& rows) const {
        write_file(paths::memories_file(repo_.path()), json::dump(Value(rows)));
    }
    // Adds the command words in front, so the tests list only the arguments of `memory show`.
    CliResult run(std::vector<std::string> args, Env extra = {}) const {
        args.insert(args.begin(), {"memory", "show"});
        return run_bare(args, std::move(extra));
    }
    // The extra variables go last, and the tests rely on them overriding the defaults of the same
    // name. An entry without a value removes the variable, as the run without an API key needs.
    CliResult run_bare(const std::vector<std::string>& args, Env extra = {}) const {
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_KEY", "sk-test");
        env.emplace_back("TAVRIN_API_URL", service_.url());
        env.insert(env.end(), extra.begin(), extra.end());
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = env});
    }

    // New for each test, so the requests counted on the service come from that test alone.
    const TempHome home_;
    const TempRepo repo_;
    FakeService service_;
};

// The rows are sorted by key, since zeta is saved first and listed second. A name equal to the key
// is not printed again. A key and a URL for the service are set, yet an unlinked repository must
// not cause a request.
TEST_F(MemoryShow, PersonalIndexWithFooterAndTheBareGroupPrintsTheSame) {
    save("zeta", "zeta");
    save("alpha", "Alpha [red]notes", "What [b]we know", {"auth"});
    const CliResult shown = run({});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "[personal] alpha  Alpha [red]notes  — What [b]we know\n"
              "[personal] zeta\n"
              "filters: category=project | tag=auth | source=claude-code\n");
    EXPECT_EQ(shown.err, "");
    // The group without a subcommand has to match in status and in both streams, so the two forms
    // cannot drift apart.
    const CliResult bare = run_bare({"memory"});
    EXPECT_EQ(bare.exit_code, shown.exit_code);
    EXPECT_EQ(bare.out, shown.out);
    EXPECT_EQ(bare.err, shown.err);
    EXPECT_TRUE(service_.requests().empty());
}

// Lookup goes from strict to loose. An exact key prints that memory in full; a single partial
// match does the same but says so on standard error; several matches give a narrowed index.
TEST_F(MemoryShow, KeyLookupShowsOneInFullOrNarrowsTheIndexWithANotice) {
    save("api-errors", "API errors");
    save("api-limits", "API limits");
    save("rest-api", "REST API");
    const std::string full_errors =
        "[personal] API errors  (api-errors)\n  project  claude-code\n\n"
        "About API errors\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // "api" is also part of "rest-api", but that row is left out: keys that begin with the text
    // come before keys that merely contain it. "limits" begins no key, so containment finds
    // api-limits. Matching respects case, so "API-ERRORS" finds nothing. The footer still lists
    // the facets of the stored memories, even with no row left.
    const Case cases[] = {
        {{"api-errors"}, full_errors, ""},
        {{"api-e"}, full_errors, "no exact key 'api-e'; showing 'api-errors'\n"},
        {{"limits"},
         "[personal] API limits  (api-limits)\n  project  claude-code\n\nAbout API limits\n",
         "no exact key 'limits'; showing 'api-limits'\n"},
        {{"api"},
         "[personal] api-errors  API errors\n[personal] api-limits  API limits\n"
         "filters: category=project | tag=— | source=claude-code\n",
         "no exact key 'api'; 2 partial matches:\n"},
        {{"API-ERRORS"},
         "filters: category=project | tag=— | source=claude-code\n",
         "no memory matching key 'API-ERRORS'\nNo memories found for the current filters.\n"},
    };
    for (const Case& c : cases) {
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 0) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
        EXPECT_EQ(result.err, c.err) << c.args[0];
    }
    // A key that matches nothing is not an error in JSON mode either: the list is empty, the
    // facets remain, and only the notice about the key is printed.
    const CliResult json = run({"nothing-here", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.out, R"({"v":1,"data":{"memories":[],"facets":{"categories":["project"],)"
                        R"("sourceAgents":["claude-code"],"tags":[]}}})"
                        "\n");
    EXPECT_EQ(json.err, "no memory matching key 'nothing-here'\n");
}

// Both sides of the limit are checked. With 51 memories, 50 rows and the footer make 51 lines and
// a notice appears; with 50 the line count is the same but the notice is gone.
TEST_F(MemoryShow, TheIndexStopsAtFiftyRowsWithANotice) {
    for (int i = 0; i < 51; ++i) save(numbered_key(i), numbered_key(i));
    const CliResult result = run({});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(text::splitlines(result.out).size(), 51u);  // 50 rows and the footer
    EXPECT_EQ(result.err, "showing 50 of 51 — narrow with a key, -q, or --category\n");

    // Deletes the file directly, taking away m50, the last key in sort order.
    std::filesystem::remove(personal_tree::memory_path(numbered_key(50)));
    const CliResult fifty = run({});
    EXPECT_EQ(text::splitlines(fifty.out).size(), 51u);
    EXPECT_EQ(fifty.err, "");
}

// Where several rules are broken, the one checked first gives the message: archived without a
// scope comes before --owned, and --local with a hosted scope comes before --owned too. Every
// refusal has status 2 and leaves standard output empty.
TEST_F(MemoryShow, RefusesOptionCombinationsInTheirOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // "" for the parser's own refusal
    };
    // The last four cases fail while the arguments are parsed: scope names are case-sensitive,
    // "retired" is no known status, a team id must be a number, and only one key is accepted.
    const Case cases[] = {
        {{"--status", "archived"}, "--status archived requires an explicit --scope"},
        {{"--status", "archived", "--owned"}, "--status archived requires an explicit --scope"},
        {{"--owned"}, "--owned is only valid for project scope"},
        {{"--scope", "team", "--owned"}, "--owned is only valid for project scope"},
        {{"--scope", "personal", "--owned"}, "--owned is only valid for project scope"},
        {{"--local", "--scope", "team", "--owned"},
         "--local cannot be combined with a hosted --scope"},
        {{"--scope", "system"}, "scope 'system' requires a system id"},
        {{"--scope", "project"}, "scope 'project' requires a connected project"},
        {{"--scope", "Auto"}, ""},
        {{"--status", "retired"}, ""},
        {{"--team-id", "seven"}, ""},
        {{"one", "two"}, ""},
    };
    for (const Case& c : cases) {
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 2) << c.args[0];
        EXPECT_EQ(result.out, "") << c.args[0];
        // The parser's own wording is left unchecked, so only the status and the empty output
        // count for those cases.
        if (!c.message.empty()) {
            EXPECT_TRUE(text::contains(result.err, c.message)) << result.err;
        }
    }
    // The bare group prints the default index but does not take the options of show.
    EXPECT_EQ(run_bare({"memory", "-q", "x"}).exit_code, 2);
    // The variable is removed from the environment here, not set to an empty string.
    const CliResult no_key = run({"--scope", "team"}, {{"TAVRIN_API_KEY", std::nullopt}});
    EXPECT_EQ(no_key.exit_code, 2);
    EXPECT_TRUE(
        text::contains(no_key.err, "scope 'team' requires a signed-in, user-scoped credential"));
    // Covers all the runs above: each refusal has to come before the service is contacted.
    EXPECT_TRUE(service_.requests().empty());
}

// --local counts as naming the personal scope, so it satisfies the rule that archived needs an
// explicit one. The memory that is still active must not show up in either listing.
TEST_F(MemoryShow, ArchivedPersonalMemoriesAreListedAtThePersonalScope) {
    save("old", "old");
    save("kept", "kept");
    personal_tree::set_personal_memory_archived("old", true);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--scope", "personal", "--status", "archived"},
          std::vector<std::string>{"--local", "--status", "archived"}}) {
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out,
                  "[personal] old\nfilters: category=project | tag=— | source=claude-code\n");
    }
}

// A linked repository with a filled cache, plus personal memories, for the tests that merge the
// two without the service.
class LinkedMemoryShow : public MemoryShow {
  protected:
    // The key "shared" is saved on both sides with different names, so the output tells which side
    // won. The second cached row has no name, tags or agent, and the body with a non-ASCII letter
    // checks the encoding on its way through the cache.
    void SetUp() override {
        link();
        write_cache({cached_row("shared",
                                Map{{"name", "Shared"},
                                    {"category", "project"},
                                    {"sourceAgent", "claude-code"},
                                    {"tags", List{"auth"}}},
                                "Säved body"),
                     cached_row("reference-only", Map{{"category", "reference"}})});
        save("shared", "shadowed by the project");
        save("mine", "mine", {}, {"local"});
    }
};

// Project rows come first and the personal ones follow. The personal "shared" is dropped because
// the project already has that key, and the source claude-code, carried by several rows, is listed
// once.
TEST_F(LinkedMemoryShow, ReadsTheCacheOfflineMergedWithPersonalMemories) {
    const CliResult result = run({});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "[project] shared  Shared\n[project] reference-only\n[personal] mine\n"
              "filters: category=project, reference | tag=auth, local | source=claude-code\n");

    // Facets come from every merged row, before the filters drop any.
    const CliResult tagged = run({"-t", "local", "-t", "auth"});
    // The later -t replaces the earlier one: "shared" is tagged auth and stays, while "mine" is
    // tagged local and goes.
    EXPECT_EQ(tagged.out,
              "[project] shared  Shared\n"
              "filters: category=project, reference | tag=auth, local | source=claude-code\n");

    // The lookup runs on the merged rows, so the body shown is the project's and not the personal
    // memory with the same key.
    const CliResult one = run({"shared"});
    EXPECT_EQ(one.out, "[project] Shared  (shared)\n  project  #auth  claude-code\n\nSäved body\n");
    EXPECT_TRUE(service_.requests().empty());
}

// Personal memories are left out of the JSON, rows and facets alike: "local" is a tag of "mine"
// only, so the tags are just "auth". The scope id is the 5 from the link.
TEST_F(LinkedMemoryShow, JsonCarriesTheProjectRowsOnlyAsPythonWritesThem) {
    const CliResult result = run({"--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Value data = json::parse(result.out)["data"];
    ASSERT_EQ(data["memories"].as_list().size(), 2u);
    const Value& first = data["memories"].as_list()[0];
    EXPECT_EQ(first["id"], Value("project:memory:shared"));
    EXPECT_EQ(first["owningScope"], Value("project"));
    EXPECT_EQ(first["scopeId"], Value(5));
    EXPECT_EQ(first["content"], Value("Säved body"));
    EXPECT_EQ(data["facets"]["tags"], Value(List{"auth"}));
    EXPECT_TRUE(service_.requests().empty());

    // The checks above need no Python, so they still run where it is absent; only the byte
    // comparison is skipped.
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Python loads the line and writes it again with compact separators, keeping the key order. By
    // default it escapes non-ASCII letters, so equality also requires the ä to be written as an
    // escape.
    EXPECT_EQ(run_python(
                  "import json,sys\n"
                  "line = sys.stdin.read()\n"
                  "sys.stdout.write(json.dumps(json.loads(line), separators=(',', ':')) + '\\n')\n",
                  result.out),
              result.out);
}

// The text view can fall back to personal memories, so it prints them with status 0 and a notice.
// The JSON form carries project rows only and has nothing to fall back to, so it fails with status
// 1 and empty output.
TEST_F(MemoryShow, AnUnreachableServiceWithoutCacheIsANotice) {
    link();
    save("mine", "mine");
    const Env unreachable{{"TAVRIN_API_URL", unreachable_url()}};
    const CliResult shown = run({}, unreachable);
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.out,
              "[personal] mine\nfilters: category=project | tag=— | source=claude-code\n");
    // Only the start and the end are fixed, because the reason in the middle depends on the
    // network error.
    EXPECT_TRUE(shown.err.starts_with("project memories unavailable (Network error")) << shown.err;
    EXPECT_TRUE(shown.err.ends_with("); showing personal scope\n")) << shown.err;

    const CliResult json = run({"--json"}, unreachable);
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.out, "");
    EXPECT_TRUE(json.err.starts_with("project memories unavailable (Network error")) << json.err;
    EXPECT_TRUE(json.err.ends_with(")\n")) << json.err;
}

// The answer is a bare list without facets, so the footer is worked out from the rows themselves.
// The count of one guards against a second request for the same read.
TEST_F(MemoryShow, ALinkedRepositoryWithoutCacheReadsTheServiceOnce) {
    link();
    service_.on("GET", "/api/agent/projects/:id/memories",
                Reply::json(List{cached_row("hosted", Map{{"category", "user"}})}));
    const CliResult result = run({});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "[project] hosted\nfilters: category=user | tag=— | source=—\n");
    EXPECT_EQ(service_.requests().size(), 1u);
}

// No link means there is nothing to report as unavailable, so standard error stays empty, unlike
// the unreachable case above.
TEST_F(MemoryShow, AnUnlinkedRepositoryWithoutCacheShowsPersonalMemoriesSilently) {
    save("mine", "mine");
    const CliResult result = run({});
    EXPECT_EQ(result.out,
              "[personal] mine\nfilters: category=project | tag=— | source=claude-code\n");
    EXPECT_EQ(result.err, "");
    // A home directory that was never created counts as having no memories and is not an error;
    // the footer goes to standard output and the notice to standard error.
    const CliResult nothing = run({}, {{"HOME", home_.path().string() + "/elsewhere"}});
    EXPECT_EQ(nothing.out, NO_FACETS);
    EXPECT_EQ(nothing.err, "No memories found for the current filters.\n");
}

// For a hosted scope the filtering is left to the service, so the key, the search text and the
// other filters all travel in the query. The footer shows the facets of the answer: the row has no
// category, yet "project" is listed.
TEST_F(MemoryShow, TeamAndSystemReadsSendTheFiltersAndShowTheServiceAnswer) {
    service_.on(
        "GET", "/api/agent/teams/:id/memories",
        Reply::json(Map{{"memories", List{cached_row("team-fact", Map{{"name", "Team fact"}})}},
                        {"facets", Map{{"categories", List{"project"}},
                                       {"sourceAgents", List{}},
                                       {"tags", List{"auth"}}}}}));
    const CliResult team = run({"team-fact", "--scope", "team", "--team-id", "3", "-t", "auth",
                                "-q", "fact", "-c", "project", "-s", "codex-cli"});
    EXPECT_EQ(team.exit_code, 0) << team.err;
    // The service applied the key: one row is still an index line with the footer.
    EXPECT_EQ(team.out,
              "[team] team-fact  Team fact\n"
              "filters: category=project | tag=auth | source=—\n");
    EXPECT_EQ(service_.last().path, "/api/agent/teams/3/memories");
    // The list is compared in order, so a repeated or moved parameter fails too. The status is
    // sent as "active" although no option asked for it.
    EXPECT_EQ(service_.last().query_params,
              (std::vector<std::pair<std::string, std::string>>{{"category", "project"},
                                                                {"source_agent", "codex-cli"},
                                                                {"tag", "auth"},
                                                                {"key", "team-fact"},
                                                                {"search", "fact"},
                                                                {"status", "active"}}));

    // Without an id the credential's own team answers; its items carry no scope id.
    service_.on("GET", "/api/agent/memories", Reply::json(List{cached_row("own", Map{})}));
    const CliResult own = run({"--scope", "team", "--json"});
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_EQ(service_.last().path, "/api/agent/memories");
    // at() throws on an empty list, which fails the test with an error instead of reading past the
    // end.
    const Value item = json::parse(own.out)["data"]["memories"].as_list().at(0);
    EXPECT_EQ(item["owningScope"], Value("team"));
    EXPECT_TRUE(item["scopeId"].is_null());

    service_.on("GET", "/api/agent/systems/:id/memories",
                Reply::json(List{cached_row("sys", Map{})}));
    // An id given on the command line does reach the items, so 9 appears both in the path and as
    // the scope id.
    const CliResult system = run({"--scope", "system", "--system-id", "9", "--json"});
    EXPECT_EQ(service_.last().path, "/api/agent/systems/9/memories");
    EXPECT_EQ(json::parse(system.out)["data"]["memories"].as_list().at(0)["scopeId"], Value(9));
}

// A scope named explicitly has no fallback to personal memories. The reason and the status 1 are
// the same with and without --json, and standard output stays empty.
TEST_F(MemoryShow, ARefusedHostedReadEndsTheRunWithItsReason) {
    service_.on("GET", "/api/agent/teams/:id/memories", Reply::json(Map{}, 401));
    for (const bool as_json : {false, true}) {
        std::vector<std::string> args{"--scope", "team", "--team-id", "3"};
        if (as_json) args.push_back("--json");
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "team memories unavailable (API key was rejected (HTTP 401). Run `tavrin auth "
                  "login` to re-authenticate, or check your API key in Settings > Agent API.)\n");
    }
    const CliResult unreachable =
        run({"--scope", "system", "--system-id", "4"}, {{"TAVRIN_API_URL", unreachable_url()}});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_TRUE(unreachable.err.starts_with("system memories unavailable (Network error"))
        << unreachable.err;
}

// A cached row and a personal memory are set up only to be ignored: neither may appear, since
// these reads must go to the service.
TEST_F(MemoryShow, OwnedAndArchivedProjectRowsComeFromTheServiceWithoutInheritance) {
    link();
    write_cache({cached_row("cached", Map{})});
    save("mine", "mine");
    service_.on("GET", "/api/agent/projects/:id/memories",
                Reply::json(List{cached_row("owned", Map{})}));
    struct Case {
        std::vector<std::string> args;
        std::string status;
    };
    // --owned alone is accepted here because the repository is linked; the unlinked one above
    // refuses it.
    const Case cases[] = {
        {{"--scope", "project", "--owned"}, "active"},
        {{"--owned"}, "active"},  // at "auto" in a connected repository
        {{"--scope", "project", "--status", "archived"}, "archived"},
    };
    for (const Case& c : cases) {
        // The service keeps its requests across runs, so they are cleared for the count of one to
        // hold for each case.
        service_.clear_requests();
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "[project] owned\nfilters: category=— | tag=— | source=—\n");
        ASSERT_EQ(service_.requests().size(), 1u);
        EXPECT_EQ(service_.last().path, "/api/agent/projects/5/memories");
        // resolved=false asks for the project's own rows without inherited ones. The raw query is
        // compared, so its order counts as well.
        EXPECT_EQ(service_.last().query, "resolved=false&status=" + c.status);
    }
}

// The one-line footer of the piped runs becomes a heading and three aligned lines when the output
// is a terminal.
TEST_F(MemoryShow, AtATerminalTheFooterIsFourLines) {
    save("mine", "mine", {}, {"auth", "db"});
    // The shell is needed to change into the repository. exec then replaces it with the binary, so
    // the status waited for is the command's own.
    TerminalSession session({"/bin/sh", "-c",
                             "cd '" + repo_.path().string() + "' && exec '" +
                                 tavrin_binary().string() + "' memory show"},
                            home_.env());
    // The wait has to come before the screen is read, or the output could still be incomplete.
    ASSERT_EQ(session.wait_for_exit(), 0);
    EXPECT_TRUE(text::contains(session.screen(),
                               "[personal] mine\n\nFilter by:\n"
                               "  category project\n"
                               "  tag      auth, db\n"
                               "  source   claude-code\n"))
        << session.screen();
}

}  // namespace
}  // namespace tavrin::test
