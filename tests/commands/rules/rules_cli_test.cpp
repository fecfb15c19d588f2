// The `rules` group's command line: what parses, what the framework refuses before any body
// runs, and the commands whose bodies are still to come saying so instead of succeeding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

TEST(RulesCommandLine, RefusesWhatTheDeclarationsRefuseAndRunsNothingElse) {
    const TempHome home;
    const TempRepo repo;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {{"rules"}, 0},  // the group's help
        {{"rules", "add", "-t", "ADR", "-n", "x", "-d", "y"}, 2},
        {{"rules", "add", "-n", "x"}, 2},
        {{"rules", "add", "-n", "x", "-d", "y", "--enforcement", "warn"}, 2},
        {{"rules", "show", "--scope", "everywhere"}, 2},
        {{"rules", "show", "--team-id", "seven"}, 2},
        {{"rules", "check", "extra"}, 2},
        {{"rules", "context", "--agent", "devin", "--phase", "anything"}, 0},
        // An empty value parses too: a usage error would read as "block" to the agent.
        {{"rules", "context", "--phase="}, 0},
        {{"rules", "context", "--agent="}, 0},
        {{"rules", "check"}, 1},  // before the add below gives it a rule
        {{"rules", "show"}, 0},
        {{"rules", "add", "-t", "adr", "-n", "x", "-d", "y", "--applies-at", "pre_commit",
          "--applies-at", "pre_push"},
         0},
    };
    for (const Case& c : cases) {
        const CliResult result =
            run_tavrin_in_process(c.args, {.cwd = repo.path(), .env = home.env()});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back() << "\n" << result.err;
    }
}

TEST(RulesCommandLine, HelpShowsTheScopeDefault) {
    const TempHome home;
    const CliResult result =
        run_tavrin_in_process({"rules", "show", "--help"}, {.env = home.env()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(text::contains(result.out, "{auto,personal,team,project,system}=auto"))
        << result.out;
}

}  // namespace
}  // namespace tavrin::test
