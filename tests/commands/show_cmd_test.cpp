// The deprecated `show` group through the built binary in a temporary HOME and repository: the
// cache views with their failures, the deprecation note of `show state`, the architecture text
// as Markdown or plain text, and the example outside any repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

using tavrin::text::contains;

// These tests drive the cache views with files planted under a temporary repository and compare
// exit status, standard output and standard error separately. The fixture writes the project link
// and the cache files, then runs the command in the test's own process; the terminal test starts
// the binary instead, since it needs a real screen. Planting has to come before the run, because a
// view reads only what is already on disk. The note below is kept whole, newline included, because
// it is compared with the full text of standard error.
constexpr const char* STATE_NOTE =
    "Note: 'tavrin show state' is deprecated. Use 'tavrin state show' instead.\n";

// Each test gets its own empty home and repository, so a test that calls neither link() nor
// cache() starts unlinked and with nothing cached.
class ShowViews : public ::testing::Test {
  protected:
    fs::path platform() const { return paths::platform_dir(repo_.path()); }
    // Replaces the whole config.yaml, so a test that needs other settings, such as a sync stamp,
    // writes the file itself and repeats the project id.
    void link() const { write_file(platform() / "config.yaml", "project_id: 5\n"); }
    // Content goes in byte for byte, which lets tests plant broken YAML and invalid UTF-8.
    void cache(const std::string& name, const std::string& content) const {
        write_file(platform() / name, content);
    }
    CliResult run(const std::vector<std::string>& args) const {
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = home_.env()});
    }

    const TempHome home_;
    const TempRepo repo_;
};

TEST_F(ShowViews, SyncedCachesAreFormattedWithTheirValuesEscaped) {
    link();
    cache("tavrinrules.yaml", "principles:\n  local-first:\n    title: \"Local [red]first\"\n");
    // The map mixes the entry forms the view accepts: a mapping with file and role, a bare path
    // and an empty list. The metadata block is no system and must not be listed.
    cache("tavrinmap.yaml",
          "metadata:\n  version: 1\n"
          "system.api:\n  - file: \"src/[api].cpp\"\n    role: entry\n  - src/other.cpp\n"
          "system.store: []\n");
    cache("tavrinstate.yaml", "capabilities:\n  login:\n    description: Sign in\n");

    const CliResult rules = run({"show", "rules"});
    EXPECT_EQ(rules.exit_code, 0) << rules.err;
    EXPECT_TRUE(contains(rules.out, "local-first")) << rules.out;
    EXPECT_TRUE(contains(rules.out, "Local [red]first")) << rules.out;

    const CliResult map = run({"show", "map"});
    EXPECT_EQ(map.exit_code, 0) << map.err;
    // Exact equality shows that metadata is left out, that the role follows a dash only where
    // there is one, and that the empty system.store still prints its name.
    EXPECT_EQ(map.out, "system.api\n  src/[api].cpp — entry\n  src/other.cpp\nsystem.store\n");

    // The flag is accepted and adds nothing to standard error beyond the deprecation note.
    const CliResult state = run({"show", "state", "-v"});
    EXPECT_EQ(state.exit_code, 0) << state.err;
    EXPECT_EQ(state.err, STATE_NOTE);
    EXPECT_TRUE(contains(state.out, "login")) << state.out;
}

// The warning follows the sync stamp of the configuration the command read.
TEST_F(ShowViews, AnOldSyncStampWarnsThatTheCacheIsStale) {
    cache("tavrinrules.yaml", "principles:\n  local-first:\n    title: Local first\n");
    const std::string stale = "The local cache is stale. Run tavrin sync to refresh.";
    // One stamp lies far in the past and one far in the future, so the result does not depend on
    // the day the test runs.
    for (const auto& [synced, warns] : std::vector<std::pair<std::string, bool>>{
             {"2001-01-01T00:00:00Z", true}, {"2999-01-01T00:00:00Z", false}}) {
        // This stands in for link(): it carries the project id too, without which the view would
        // stop at the message about a missing project.
        write_file(platform() / "config.yaml",
                   "project_id: 5\ncache:\n  last_synced: '" + synced + "'\n");
        const CliResult rules = run({"show", "rules"});
        EXPECT_EQ(rules.exit_code, 0) << rules.err;
        // Both streams are joined because the test fixes whether the warning appears, not where.
        EXPECT_EQ(contains(rules.out + rules.err, stale), warns) << synced << rules.out;
    }
}

TEST_F(ShowViews, EachFailureEndsWithItsMessageAndStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string file;  // written before the run when it has content
        std::string content;
        int status;
        std::string out;  // a part of standard output
    };
    // The first four cases plant no cache and expect the hint for that view. The last three plant
    // a file that fails at a different stage: YAML syntax, text encoding, then the shape of the
    // parsed document.
    const std::vector<Case> cases{
        {{"show", "rules"}, "", "", 1, "No rules cached. Run tavrin sync."},
        {{"show", "arch"}, "", "", 1, "No architecture cached. Run tavrin sync."},
        {{"show", "state"},
         "",
         "",
         1,
         "No project state found. Run tavrin state bootstrap --help to get started."},
        {{"show", "map"}, "", "", 1, "No map cached. Run tavrin sync."},
        {{"show", "rules"},
         "tavrinrules.yaml",
         "principles: [unclosed\n",
         1,
         "tavrinrules.yaml: not valid YAML"},
        {{"show", "map"}, "tavrinmap.yaml", "a: \xff\xfe\n", 1, "tavrinmap.yaml: not valid UTF-8"},
        {{"show", "state"},
         "tavrinstate.yaml",
         "- a list\n",
         1,
         "tavrinstate.yaml: not a YAML mapping"},
    };
    link();
    for (const Case& c : cases) {
        // Clears the file planted by the previous case, which would otherwise hide a "nothing
        // cached" result. The link goes with it, so it is written again.
        fs::remove_all(platform());
        link();
        if (!c.file.empty()) cache(c.file, c.content);
        // Taken after the planting, so a difference can only come from the command.
        const auto before = snapshot_files(repo_.path());
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, c.status) << c.args[1] << " " << c.file;
        EXPECT_TRUE(contains(result.out, c.out)) << result.out;
        EXPECT_EQ(snapshot_files(repo_.path()), before) << "a view changed a file";
        // args[1] is the view's name. The note belongs to `show state` alone and appears even when
        // the view fails.
        EXPECT_EQ(result.err, c.args[1] == "state" ? STATE_NOTE : "") << c.args[1];
    }
}

TEST_F(ShowViews, WithoutALinkedProjectOnlyTheProjectMessageIsShown) {
    // An unreadable rules cache proves the view never looks for it.
    cache("tavrinrules.yaml", "\xff");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "rules"},
                                                 {"show", "state"},
                                                 {"show", "state", "-v"},
                                                 {"show", "state", "--verbose"}}) {
        const CliResult result = run(args);
        // A missing link is reported as information with status 0, while a missing cache in a
        // linked repository ends with 1.
        EXPECT_EQ(result.exit_code, 0) << args.back();
        EXPECT_EQ(result.out,
                  "⋮ No project linked to this repository. Run tavrin setup or tavrin project "
                  "create first.\n");
        EXPECT_EQ(result.err, args[1] == "state" ? STATE_NOTE : "");
    }
}

TEST_F(ShowViews, ArchitectureTextIsMarkdownOnlyWhenItOpensWithAHeading) {
    struct Case {
        std::string text;
        std::string out;
    };
    // In the first case the leading blank lines do not stop the heading from counting, the
    // level-one heading is dropped and the asterisks go. Plain text is printed as it stands plus
    // one newline, so the third case ends in two and the empty text gives one.
    const std::vector<Case> cases{
        {"\n\n# Overview\n\nThe *core* layer.\n", "The core layer.\n"},
        {"## Layers\n\nOne.\n", "Layers"},
        {"Plain [with] brackets\n", "Plain [with] brackets\n\n"},
        {"", "\n"},
    };
    link();
    for (const Case& c : cases) {
        cache("architecture.txt", c.text);
        const CliResult result = run({"show", "arch"});
        EXPECT_EQ(result.exit_code, 0) << c.text;
        // An expectation ending in a newline is the whole output. Otherwise it is a fragment, and
        // the raw "##" must be gone, which shows the heading was rendered.
        if (c.out.ends_with("\n"))
            EXPECT_EQ(result.out, c.out) << c.text;
        else
            EXPECT_TRUE(contains(result.out, c.out) && !contains(result.out, "##")) << result.out;
        EXPECT_FALSE(contains(result.out, "Overview")) << result.out;
    }
}

TEST_F(ShowViews, ExampleRunsOutsideAnyRepositoryAndStateHidesItsFlag) {
    const TempDir outside;
    const CliResult example =
        run_tavrin_in_process({"show", "example"}, {.cwd = outside.path(), .env = home_.env()});
    EXPECT_EQ(example.exit_code, 0) << example.err;
    EXPECT_TRUE(contains(example.out, "Commit Attestation")) << example.out;

    const CliResult help = run({"show", "state", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(contains(help.out, ".. deprecated:: Use ``tavrin state show`` instead."));
    EXPECT_FALSE(contains(help.out, "--verbose")) << help.out;

    // Without a view name the group prints its usage list; the spacing before the # is part of the
    // expected text.
    const CliResult bare = run({"show"});
    EXPECT_TRUE(contains(bare.out, "tavrin show map            # Display code map")) << bare.out;
}

TEST_F(ShowViews, AtATerminalTheHeaderSurroundsTheBody) {
    link();
    cache("tavrinmap.yaml", "system.api:\n  - src/api.cpp\n");
    // The session is given no working directory, so a shell changes into the repository first. The
    // paths travel as $1 and $2, with "sh" filling $0, so special characters in them need no
    // escaping in the script.
    const TerminalSession terminal({"sh", "-c", "cd \"$1\" && exec \"$2\" show map", "sh",
                                    repo_.path().string(), tavrin_binary().string()},
                                   home_.env());
    // Waiting for the exit first means the transcript is read after the command has finished
    // writing.
    EXPECT_EQ(terminal.wait_for_exit(), 0);
    const std::string screen = terminal.transcript();
    EXPECT_TRUE(screen.starts_with("\n")) << screen;
    EXPECT_TRUE(contains(screen, "code map")) << screen;
    EXPECT_TRUE(contains(screen, "system.api")) << screen;
}

}  // namespace
}  // namespace tavrin::test
