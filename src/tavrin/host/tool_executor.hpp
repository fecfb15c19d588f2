#pragma once
// Stand-in for the repository tool executor: the dispatcher that runs a repository tool by name
// on behalf of an agent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/tools/tool_result.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::tool_executor {

using tool_result::failure;
using tool_result::ToolResult;

// Runs the tool `tool_name` ("read_file", "read_file_chunked", "list_files", "grep",
// "git_status", "git_log", "get_diff") with the named `arguments` over the repository at
// `repo_root`, which the caller fixes (an agent cannot name another root). Every outcome is a
// record: an unknown tool, a missing, mistyped or unexpected argument, and a failure that the
// tool does not report itself all become a failed record.
ToolResult execute(std::string_view tool_name, const Map& arguments,
                   const std::filesystem::path& repo_root);

}  // namespace tavrin::tool_executor
