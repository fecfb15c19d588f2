#pragma once
// Stand-in for the repository tool executor: the record every repository tool returns.

#include <optional>
#include <string>
#include <variant>
#include <vector>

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

}  // namespace tavrin::tool_executor
