/*
 * Runs the agent's tools through execute, which takes a tool's name, a Map of arguments and the
 * repository root, and returns a record of success, data and error. data holds either one text or
 * a list of strings, depending on the tool, so each std::get also checks the kind: the wrong one
 * throws. One test follows working calls, the other shows that bad names, bad arguments and
 * failures while running come back as records and not as exceptions.
 */
#include "tavrin/host/tool_executor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"

namespace tavrin::tool_executor {
namespace {

namespace fs = std::filesystem;

TEST(ToolExecutor, DispatchesEachToolByNameWithItsArguments) {
    test::TempRepo repo;
    repo.write("src/a.txt", "one\nneedle two\n");
    const fs::path root = repo.path();

    // A cut-off read still succeeds: the file has two lines, one is returned, and error carries a
    // note about it. A filled error therefore does not by itself mean failure.
    auto read = execute("read_file", Map{{"path", "src/a.txt"}, {"max_lines", 1}}, root);
    EXPECT_TRUE(read.success);
    EXPECT_EQ(std::get<std::string>(read.data), "one\n");
    EXPECT_EQ(read.error, "Truncated at 1 lines");

    // Lines count from 1, so start_line 2 begins at "needle two". The number is padded to six
    // columns.
    auto chunk = execute("read_file_chunked", Map{{"path", "src/a.txt"}, {"start_line", 2}}, root);
    ASSERT_TRUE(chunk.success);
    EXPECT_NE(std::get<std::string>(chunk.data).find("     2| needle two"), std::string::npos);

    auto listed = execute("list_files", Map{{"path", "src"}}, root);
    EXPECT_EQ(std::get<std::vector<std::string>>(listed.data),
              std::vector<std::string>{"src/a.txt"});

    auto found = execute("grep", Map{{"pattern", "needle"}}, root);
    EXPECT_EQ(std::get<std::vector<std::string>>(found.data),
              std::vector<std::string>{"src/a.txt:2:needle two"});

    EXPECT_TRUE(execute("git_status", Map{}, root).success);
    auto log = execute("git_log", Map{{"n", 1}}, root);
    EXPECT_NE(std::get<std::string>(log.data).find("initial commit"), std::string::npos);
    EXPECT_TRUE(execute("get_diff", Map{{"base", "HEAD"}, {"head", "HEAD"}}, root).success);
}

TEST(ToolExecutor, EveryProblemBecomesAFailedRecord) {
    test::TempRepo repo;
    repo.write("a.txt", "x\n");
    struct Case {
        std::string tool;
        Map arguments;
        std::string error;
    };
    // The rows cover an unknown tool, a missing, mistyped or unexpected argument, and a failure
    // inside the tool, which reads "read_file failed:" instead of "Invalid arguments".
    const std::vector<Case> cases = {
        {"rm_rf", Map{}, "Unknown tool: rm_rf"},
        {"read_file", Map{}, "Invalid arguments for read_file: missing argument 'path'"},
        {"read_file", Map{{"path", 3}},
         "Invalid arguments for read_file: argument 'path' must be a string, not int"},
        {"git_log", Map{{"n", "5"}},
         "Invalid arguments for git_log: argument 'n' must be an integer, not str"},
        // The repository root is the executor's to fix, never the agent's.
        {"git_status", Map{{"repo_root", "/"}},
         "Invalid arguments for git_status: unexpected argument 'repo_root'"},
        {"read_file", Map{{"path", "a.txt"}, {"encoding", "klingon"}},
         "read_file failed: unknown encoding: klingon"},
    };
    for (const auto& c : cases) {
        auto result = execute(c.tool, c.arguments, repo.path());
        EXPECT_FALSE(result.success) << c.tool;
        EXPECT_EQ(result.error, c.error);
    }
}

}  // namespace
}  // namespace tavrin::tool_executor
