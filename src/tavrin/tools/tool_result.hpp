#pragma once
// The record every repository tool returns; the tool executor hands it on to the agent.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::tool_result {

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

}  // namespace tavrin::tool_result
