// The in-process runner answers as the built binary does, and a call leaves nothing behind in
// the test process: not its working folder, environment, logging switch or standard input.

#include "support/in_process_cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::test {
namespace {

struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
};

TEST(InProcessCli, AnswersAsTheBuiltBinaryDoes) {
    const TempHome home;
    const TempRepo repo;
    const std::vector<Case> cases{
        {{"--version"}, {}},
        {{"--help"}, {}},
        {{"state", "--help"}, {}},
        {{"no-such-command"}, {}},                    // a usage error: status 2
        {{"state", "show", "--no-such-option"}, {}},  // the same, worded by the command
        {{"session", "list", "--json"}, {}},          // the command's own error: status 1
        {{"skills", "add", "-", "-n", "Empty"}, " \n"},
    };
    for (const Case& c : cases) {
        const CliOptions options{.cwd = repo.path(), .input = c.input, .env = home.env()};
        const CliResult spawned = run_tavrin(c.args, options);
        const CliResult here = run_tavrin_in_process(c.args, options);
        EXPECT_EQ(here.exit_code, spawned.exit_code) << c.args.front();
        EXPECT_EQ(here.out, spawned.out) << c.args.front();
        EXPECT_EQ(here.err, spawned.err) << c.args.front();
    }
}

TEST(InProcessCli, ACallLeavesTheTestProcessAsItFoundIt) {
    const TempHome home;
    const TempDir elsewhere;
    const auto before = fs::current_path();
    const CliResult first = run_tavrin_in_process(
        {"-v", "skills", "add", "-", "-n", "One"},
        {.cwd = elsewhere.path(), .input = "First body.\n", .env = {{"TAVRIN_TEST_PROBE", "1"}}});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(std::getenv("TAVRIN_TEST_PROBE"), nullptr);
    EXPECT_FALSE(log::verbose());
    // The first call read its input to the end; the next one still reads all of its own.
    const CliResult second = run_tavrin_in_process({"skills", "add", "-", "-n", "Two"},
                                                   {.cwd = elsewhere.path(), .input = "Second.\n"});
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_NE(read_file(personal_tree::skills_dir() / "two" / "SKILL.md").find("Second."),
              std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
