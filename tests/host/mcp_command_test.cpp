#include "tavrin/host/mcp_command.hpp"

#include <gtest/gtest.h>

#include <array>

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

}  // namespace
}  // namespace tavrin::mcp_command
