#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/temp.hpp"

namespace tavrin::test {
namespace {

TEST(CommandLineRoot, VersionPrintsTheBareVersionString) {
    TempHome home;
    auto result = run_tavrin({"--version"}, {.env = home.env()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, std::string(TAVRIN_VERSION) + "\n");
}

TEST(CommandLineRoot, HelpListsTheTool) {
    TempHome home;
    auto result = run_tavrin({"--help"}, {.env = home.env()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("tavrin"), std::string::npos);
}

TEST(CommandLineRoot, UnknownCommandIsAUsageError) {
    TempHome home;
    auto result = run_tavrin({"no-such-command"}, {.env = home.env()});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("Usage: tavrin"), std::string::npos);
    EXPECT_NE(result.err.find("Error: "), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
