// `state show` end to end: the overview, the category, entry and system views, their errors,
// and the state-category contract with its one hydration, against the loopback service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"

namespace tavrin::test {
namespace {

// The views read cached files, which the tests write by hand. A service is needed only in the test
// that lets the command fetch a missing state.
class StateShow : public ::testing::Test {
  protected:
    fs::path cache_dir() const { return repo_ / ".tavrin" / ".platform"; }
    // Creates the folder each time, because some tests remove it whole between their cases.
    void write_cache(const std::string& name, const std::string& content) const {
        fs::create_directories(cache_dir());
        write_file(cache_dir() / name, content);
    }
    // Runs in the fixture's repository. The extra variables are placed after those of the
    // temporary home.
    CliResult run(std::vector<std::string> args, Env extra = {}) const {
        args.insert(args.begin(), {"state", "show"});
        Env env = home_.env();
        env.insert(env.end(), extra.begin(), extra.end());
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = env});
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(StateShow, OverviewCountsEachTopLevelKeyAndNamesTheSystem) {
    // One key for each way of counting. The metadata only feeds the first line, where the commit
    // is cut to eight characters, a1b2c3d4. data_model counts what is under entities, not its own
    // keys. A list counts its items, and plain text gets no count. One item takes the singular,
    // zero the plural.
    write_cache("tavrinstate.yaml",
                "metadata: {version: 3, serial: 12, commit_sha: a1b2c3d4e5f60718}\n"
                "architecture: {a: 1, b: 2, c: 3, d: 4, e: 5}\n"
                "data_model: {entities: {user: {}}}\n"
                "capabilities: {}\n"
                "tech_stack: [go]\n"
                "notes: '[free] text'\n");
    // The heading may follow other text, the first match wins, and the space after the name is
    // dropped.
    write_cache("system-context.md", "Intro\n# System: Payments \n# System: Second\n");
    const CliResult result = run({});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "Version: 3  Serial: 12  Commit: a1b2c3d4\n"
              "\n"
              "  architecture (5 entries)\n"
              "  data_model (1 entity)\n"
              "  capabilities (0 entries)\n"
              "  tech_stack (1 entry)\n"
              "  notes\n"
              "\n"
              "Part of system: Payments\n"
              "Run tavrin state show --system for cross-project context.\n");
    // Without metadata each field of the first line becomes a question mark, and a data_model
    // without entities counts as zero.
    write_cache("tavrinstate.yaml", "data_model: {}\n");
    // None of these names a system: no space after the colon, a second-level heading, an indented
    // heading, a blank name, and a byte that is not valid UTF-8. The line about the system is then
    // left out without an error.
    for (const char* context : {"# System:Payments\n", "## System: P\n", " # System: P\n",
                                "# System:    \n", "# System: caf\xe9\n"}) {
        write_cache("system-context.md", context);
        // An empty category counts as none given, so this is still the overview, and -v adds
        // nothing to it.
        EXPECT_EQ(run({"-v", "-c", ""}).out,
                  "Version: ?  Serial: ?  Commit: ?\n\n"
                  "  data_model (0 entities)\n")
            << context;
    }
}

TEST_F(StateShow, AStateThatCannotBeShownEndsWithOneErrorLine) {
    // nullopt stands for no file at all. Text that is not valid YAML or not UTF-8 is called
    // corrupt, while a document that loads but is no mapping, such as a list or an empty file,
    // gets the wording with empty in it.
    const struct {
        std::optional<std::string> state;
        std::string out;
    } cases[] = {
        {std::nullopt,
         "\u2718 No project state found. Run tavrin state bootstrap --help to get started.\n"},
        {"architecture: [unclosed\n",
         "\u2718 State cache is corrupt. Run tavrin sync to refresh.\n"},
        {"architecture: caf\xe9\n", "\u2718 State cache is corrupt. Run tavrin sync to refresh.\n"},
        {"- a\n", "\u2718 State cache is empty or corrupt. Run tavrin sync to refresh.\n"},
        {"", "\u2718 State cache is empty or corrupt. Run tavrin sync to refresh.\n"},
    };
    for (const auto& c : cases) {
        // Removing the folder gives every case a fresh start, and the one without a file depends
        // on it.
        fs::remove_all(cache_dir());
        if (c.state) write_cache("tavrinstate.yaml", *c.state);
        const CliResult result = run({"-c", "architecture"});
        EXPECT_EQ(result.exit_code, 1) << result.out;
        EXPECT_EQ(result.out, c.out);
    }
}

TEST_F(StateShow, OptionConflicts) {
    // The lists go through no category, an empty one, and then a valid category joined with each
    // of the three options that --json refuses.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--json"},
                                               {"--json", "-c", ""},
                                               {"--json", "-c", "a", "-v"},
                                               {"--json", "-c", "a", "-e", "a.b"},
                                               {"--json", "-c", "a", "-s"}}) {
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 2) << args.size();
        // Only the end is compared, so whatever the option parser prints ahead of the error is
        // left open.
        EXPECT_TRUE(
            result.err.ends_with("Error: --json requires -c/--category and is not "
                                 "combinable with -e, -v, or --system.\n"))
            << result.err;
    }
    // This conflict is reported differently from the one above: on standard output and with status
    // 1, not on the error stream with status 2.
    const CliResult system = run({"-s", "-v"});
    EXPECT_EQ(system.exit_code, 1);
    EXPECT_EQ(system.out, "\u2718 --system cannot be combined with -c, -e, or -v.\n");
}

TEST_F(StateShow, CategoryViewSummarisesOrFailsWithTheAvailableCategories) {
    // The metadata has a version but no serial or commit, so the views below print the version
    // alone.
    write_cache("tavrinstate.yaml",
                "metadata: {version: 1}\n"
                "architecture: {api: {type: service, description: Serves, facts: [Fast]}}\n"
                "tech_stack: null\n");
    // The map is where the files of an entry and their roles come from. They appear with -v, as
    // the facts do.
    write_cache("tavrinmap.yaml", "architecture.api: [{file: src/api.go, role: entry}]\n");
    EXPECT_EQ(run({"-c", "architecture"}).out,
              "version: 1\n\narchitecture (1)\n  \u2726 api (service) \u2014 Serves\n\n");
    EXPECT_EQ(run({"-c", "architecture", "-v"}).out,
              "version: 1\n\narchitecture (1)\n  \u2726 api (service) \u2014 Serves\n"
              "    facts:\n      \u2022 Fast\n    files:\n      src/api.go \u2014 entry\n\n");
    // A category whose value is null is refused just like one that is absent, yet its key still
    // appears among the available ones. The metadata is not offered as a category.
    for (const char* category : {"missing", "tech_stack"}) {
        const CliResult unknown = run({"-c", category});
        EXPECT_EQ(unknown.exit_code, 1);
        EXPECT_EQ(unknown.out, std::string("\u2718 Unknown category: ") + category +
                                   "\n\u22ee Available categories: architecture, tech_stack\n");
    }
}

TEST_F(StateShow, EntryViewShowsAnyValueAndWithVerboseTheMapsEvidence) {
    write_cache("tavrinstate.yaml",
                "architecture:\n"
                "  api: {type: service, relationships: {calls: [auth]}}\n"
                "  tags: [a, {b: 1}]\n"
                "  count: 7\n"
                "tech_stack: [go]\n");
    // With both options given the entry wins: nothing of tech_stack is printed.
    EXPECT_EQ(run({"-e", "architecture.api", "-c", "tech_stack"}).out,
              "architecture.api\n\n  type: service\n  relationships:\n    calls:\n      \u2022 "
              "auth\n");
    // A mapping inside a list is printed on one line in Python's notation, with single quotes.
    EXPECT_EQ(run({"-e", "architecture.tags"}).out,
              "architecture.tags\n\n  \u2022 a\n  \u2022 {'b': 1}\n");
    EXPECT_EQ(run({"-e", "architecture.count"}).out, "architecture.count\n\n  7\n");
    // A path leads through mappings only, so 0 is not taken as an index into the list.
    const CliResult through_list = run({"-e", "tech_stack.0"});
    EXPECT_EQ(through_list.exit_code, 1);
    EXPECT_EQ(through_list.out,
              "\u2718 Entry not found: tech_stack.0\n\u22ee Use tavrin state show to see available "
              "top-level keys.\n");
    // The evidence for architecture.api is its own key and the keys that continue it with a dot.
    // architecture.apis merely begins with the same letters and must stay out. The entry's own
    // files come first and without a heading, although their key stands after
    // architecture.api.auth in the file.
    write_cache("tavrinmap.yaml",
                "metadata: {version: 1}\n"
                "architecture.apis: [src/other.go]\n"
                "architecture.api.auth: [{file: src/auth.go, methods: [login]}]\n"
                "architecture.api: [src/api.go, {file: src/h/, role: handlers}]\n"
                "architecture.api.note: text\n");
    // architecture.api.note holds text instead of a list of files, so it leaves a heading with
    // nothing under it.
    EXPECT_EQ(run({"-e", "architecture.api", "-v"}).out,
              "architecture.api\n\n  type: service\n  relationships:\n    calls:\n      \u2022 "
              "auth\n\nevidence\n    src/api.go\n    src/h/ \u2014 handlers\n"
              "  architecture.api.auth\n    src/auth.go (login)\n  architecture.api.note\n");
    EXPECT_TRUE(run({"-e", "architecture.count", "-v"})
                    .out.ends_with("\n\nNo file evidence in map for this entry.\n"));
    // A broken map costs a warning ahead of the entry, but the entry is still shown. The line
    // about missing evidence is left out, as nothing is known about it.
    write_cache("tavrinmap.yaml", "architecture.api: [unclosed\n");
    EXPECT_EQ(
        run({"-e", "architecture.count", "-v"}).out,
        "\u26a0 Map cache is corrupt. Run tavrin sync to refresh.\narchitecture.count\n\n  7\n");
}

TEST_F(StateShow, SystemViewRendersTheContextWithItsMappings) {
    EXPECT_EQ(run({"-s"}).out,
              "\u22ee No system context cached. This project may not be part of a system.\n"
              "\u22ee Run tavrin sync to fetch system context.\n");
    // Nothing but white space counts as empty, which is told apart from a file that is not there.
    write_cache("system-context.md", "  \n\n");
    EXPECT_EQ(run({"-s"}).out,
              "\u22ee System context cache is empty. Run tavrin sync to refresh.\n");
    write_cache("system-context.md", "# System: Payments\n\nShared ledger.\n");
    write_cache("system-mappings.yaml", "\napi: payments.api\n\n");
    const CliResult shown = run({"-s"});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_NE(shown.out.find("Cross-Project Mappings"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("api: payments.api"), std::string::npos) << shown.out;
    // A blank mappings file must not leave a heading without content, so the whole section goes.
    write_cache("system-mappings.yaml", "  \n");
    EXPECT_EQ(run({"-s"}).out.find("Cross-Project Mappings"), std::string::npos);
    // A lone byte E9 is not valid UTF-8. Here that is an error with status 1, whereas the overview
    // passes over the same content in silence.
    write_cache("system-context.md", "caf\xe9\n");
    const CliResult undecodable = run({"-s"});
    EXPECT_EQ(undecodable.exit_code, 1);
    EXPECT_EQ(undecodable.out, "\u2718 Failed to read system context cache.\n");
}

TEST_F(StateShow, JsonAnswersEachReasonInOneLine) {
    // Wraps the expected data in the envelope that each answer has: a version number, the data,
    // and one newline at the end.
    const auto line = [](const std::string& data) { return R"({"v":1,"data":)" + data + "}\n"; };
    // Only a missing file gives no_analysis. Once a file exists, anything that yields no mapping
    // for the category gives unknown_category, even YAML that does not parse. An empty mapping is
    // a real answer, available with empty data, and a date becomes a string.
    const struct {
        std::optional<std::string> state;
        std::string out;
    } cases[] = {
        {std::nullopt,
         line(
             R"({"available":false,"category":"architecture","data":null,"reason":"no_analysis"})")},
        {"tech_stack: [go]\n", line(R"({"available":false,"category":"architecture","data":null,)"
                                    R"("reason":"unknown_category"})")},
        {"architecture: null\n", line(R"({"available":false,"category":"architecture",)"
                                      R"("data":null,"reason":"unknown_category"})")},
        {"architecture: plain\n", line(R"({"available":false,"category":"architecture",)"
                                       R"("data":null,"reason":"unknown_category"})")},
        {"architecture: [unclosed\n", line(R"({"available":false,"category":"architecture",)"
                                           R"("data":null,"reason":"unknown_category"})")},
        {"architecture: {}\n",
         line(R"({"available":true,"category":"architecture","data":{},"reason":null})")},
        {"architecture: {api: {built: 2024-01-02}}\n",
         line(R"({"available":true,"category":"architecture","data":{"api":{"built":)"
              R"("2024-01-02"}},"reason":null})")},
    };
    for (const auto& c : cases) {
        fs::remove_all(cache_dir());
        if (c.state) write_cache("tavrinstate.yaml", *c.state);
        const CliResult result = run({"-c", "architecture", "--json"});
        // The status is 0 even when nothing is available, so a caller has to look at the available
        // and reason fields.
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
}

TEST_F(StateShow, JsonFetchesAMissingStateOnceAndNotAgainSoonAfterAFailure) {
    FakeService service;
    // The project id in the local config and the two variables below are what let the command
    // reach the loopback service.
    Map config{{"project_id", 12}};
    local_config::save_local_config(repo_.path(), config);
    const Env linked{{"TAVRIN_API_KEY", "key"}, {"TAVRIN_API_URL", service.url()}};
    service.on("GET", "/api/state/:id/declarative", Reply::text(500, "{}"));
    const std::string missing =
        R"({"v":1,"data":{"available":false,"category":"architecture","data":null,)"
        R"("reason":"no_analysis"}})"
        "\n";
    // The first run asks the service and gets a 500. The second gives the same answer without
    // asking, because the failure is too recent.
    EXPECT_EQ(run({"-c", "architecture", "--json"}, linked).out, missing);
    EXPECT_EQ(run({"-c", "architecture", "--json"}, linked).out, missing);
    EXPECT_EQ(service.requests().size(), 1u) << "no second attempt within a minute";

    // Same home and same project id, but another repository. It fetches at once, so the pause
    // after a failure belongs to the repository where it happened.
    TempRepo fresh;
    local_config::save_local_config(fresh.path(), config);
    // Forgets the failed attempt, so that the count at the end covers the new fetch alone.
    service.clear_requests();
    service.on("GET", "/api/state/:id/declarative",
               Reply::text(200, "architecture: {api: {type: service}}\n"));
    // Called directly, since the fixture's run would start in the repository that is still waiting
    // after its failure.
    const CliResult hydrated =
        run_tavrin_in_process({"state", "show", "-c", "architecture", "--json"},
                              {.cwd = fresh.path(), .env = [&] {
                                   Env env = home_.env();
                                   env.insert(env.end(), linked.begin(), linked.end());
                                   return env;
                               }()});
    // The fetched state is already used in the run that fetched it, with no second command needed.
    EXPECT_EQ(hydrated.out, R"({"v":1,"data":{"available":true,"category":"architecture",)"
                            R"("data":{"api":{"type":"service"}},"reason":null}})"
                            "\n");
    EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace tavrin::test
