// What the usage lines and help screens name: whole command paths and positional arguments in
// the capitals people type them from the documentation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

class UsageLines : public ::testing::Test {
  protected:
    CliResult run(const std::vector<std::string>& args) const {
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = home_.env()});
    }

    TempHome home_;
    TempRepo repo_;
};

// A group called bare prints the help that `--help` prints, whole command path included.
TEST_F(UsageLines, ABareGroupNamesTheWholeCommand) {
    for (const char* group : {"rules", "state", "findings", "show", "skills", "spec", "docs",
                              "diagram", "attention", "add"}) {
        const CliResult bare = run({group});
        EXPECT_EQ(bare.exit_code, 0) << group << bare.err;
        EXPECT_TRUE(text::contains(bare.out, "\nUsage: tavrin " + std::string(group) + " "))
            << group << "\n"
            << bare.out;
        EXPECT_EQ(bare.out, run({group, "--help"}).out) << group;
    }
}

TEST_F(UsageLines, PositionalArgumentsAreShownInCapitals) {
    struct Case {
        std::vector<std::string> command;
        std::string shown;
    };
    const std::vector<Case> cases{
        {{"findings", "show"}, "FINDING_ID"}, {{"docs", "show"}, "NAME"},
        {{"diagram", "show"}, "MODE"},        {{"skills", "show"}, "SLUG"},
        {{"skills", "add"}, "SOURCE"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.command;
        args.push_back("--help");
        const CliResult help = run(args);
        EXPECT_EQ(help.exit_code, 0) << c.shown;
        const std::size_t line = help.out.find("Usage: ");
        ASSERT_NE(line, std::string::npos) << help.out;
        const std::string usage = help.out.substr(line, help.out.find('\n', line) - line);
        EXPECT_TRUE(text::contains(usage, c.shown)) << usage;
        EXPECT_FALSE(text::contains(usage, text::lower(c.shown))) << usage;
    }
}

// Leaving --system out is project mode; the help must not suggest it defaults to "auto".
TEST_F(UsageLines, TheLogSystemOptionShowsNoDefault) {
    const CliResult help = run({"log", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(text::contains(help.out, "--system")) << help.out;
    EXPECT_FALSE(text::contains(help.out, "=auto")) << help.out;
}

}  // namespace
}  // namespace tavrin::test
