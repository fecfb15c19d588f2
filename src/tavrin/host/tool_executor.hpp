#pragma once
// Stand-in for the repository tool executor: the record every repository tool returns, and the
// dispatcher that runs a tool by name on behalf of an agent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::tool_executor {

// A tool's payload: nothing, a text (a file, a chunk, git's output) or a list of texts (paths,
// match entries).
using ToolData = std::variant<std::monostate, std::string, std::vector<std::string>>;

// `success` alone tells the outcome; `error` is the failure message, or on a successful read a
// truncation notice.
struct ToolResult {
    bool success = false;
    ToolData data;
    std::optional<std::string> error;
};

// The failed record with its one-line message and no data.
inline ToolResult failure(std::string message) {
    return ToolResult{.success = false, .error = std::move(message)};
}

// Runs the tool `tool_name` ("read_file", "read_file_chunked", "list_files", "grep",
// "git_status", "git_log", "get_diff") with the named `arguments` over the repository at
// `repo_root`, which the caller fixes (an agent cannot name another root). Every outcome is a
// record: an unknown tool, a missing, mistyped or unexpected argument, and a failure that the
// tool does not report itself all become a failed record.
ToolResult execute(std::string_view tool_name, const Map& arguments,
                   const std::filesystem::path& repo_root);

}  // namespace tavrin::tool_executor
