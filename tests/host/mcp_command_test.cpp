#include "tavrin/host/mcp_command.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "support/temp.hpp"

namespace tavrin::mcp_command {
namespace {

constexpr std::array<OptionOf, 2> OPTIONS{{{"since", "--since"}, {"task_type", "--task-type"}}};

TEST(McpCommandRefusal, LeavesOutTheUsageBannerAndMarksAndNamesOptionsAsArguments) {
    const struct {
        const char* said;
        const char* worded;
    } cases[] = {
        {"Usage: tavrin log [OPTIONS]\nTry 'tavrin log --help' for help.\n\n"
         "Error: --since: bogus is no duration",
         "'since': bogus is no duration"},
        {"✘ Not in a git repository", "Not in a git repository"},
        {"Error: Not in a git repository", "Not in a git repository"},
        // Only a whole option is renamed; the other lines of a refusal stay as they were.
        {"⚠ Recommended field missing\n✘ --task-type and --since-when and --since.",
         "⚠ Recommended field missing\n'task_type' and --since-when and 'since'."},
        {"The text says Usage: here", "The text says Usage: here"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::refusal_text(c.said, OPTIONS), c.worded);
}

// A command that floods its output is ended, and the tool says so instead of holding it all.
TEST(McpCommandRun, ACommandPrintingPastTheBoundIsAnErrorAnswer) {
    test::TempDir dir;
    const std::filesystem::path program = dir / "floods";
    test::write_file(program, "#!/bin/sh\nexec yes\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const Answer answer = run(program, {.args = {"state", "show"}});
    EXPECT_TRUE(answer.is_error);
    EXPECT_EQ(answer.text, "'tavrin state show' printed more than 64 MiB; none of it was used");
}

}  // namespace
}  // namespace tavrin::mcp_command
