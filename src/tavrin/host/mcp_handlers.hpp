#pragma once
// What each tool of the MCP server does, one row per tool of the tool table: its handler, where
// the handler runs beside the server's other calls, whether a call waits on the service, what
// it refuses beyond its schema, what a call stopped at the time limit leaves, and which
// arguments read less. The tools over the cached context and the memory domain read them
// through the same services as their commands, in this process; the others run their command
// itself (host/mcp_command), or, waiting on the service with no command of their own, run in a
// process of their own. A handler is called with arguments that already fit the tool's input
// schema and its own check.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin/host/mcp_answer_fit.hpp"
#include "tavrin/host/mcp_command.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_handlers {

using mcp_command::Answer;

// A failure the caller of a tool should read: it becomes a tool result marked as an error.
class ToolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The one wording of a missing API key, in every tool.
inline constexpr std::string_view NO_API_KEY =
    "No API key configured. Run 'tavrin auth login' or set TAVRIN_API_KEY.";

// `program` is the tavrin binary the command tools run.
using Handler = Answer (*)(const Map& arguments, const std::filesystem::path& program);

// Where a tool's handler runs.
enum class Runs {
    // Here, in its turn (host/mcp_calls): it reads only the repository and the caches.
    in_process,
    // In a process of its own (`mcp call`): it waits on the service, which no call here may
    // wait for.
    own_process,
    // Here, outside any turn: it runs its command, and what it does here besides (the checks
    // before the command) only reads files and runs git.
    command,
};

struct ServedTool {
    std::string_view name;
    Handler handler;
    Runs runs;
    // What a call stopped at the time limit leaves, said after "<tool>: ", with "{}" for the
    // seconds of the limit.
    std::string_view timed_out;
    // The arguments that make an answer shorter, for one too long for a reply.
    mcp_answer_fit::Narrowings narrowed_by = {};
    // Whether a call with these arguments waits on the service (it may read the configuration
    // and the caches to tell); none for a tool that never does.
    bool (*needs_service)(const Map& arguments) = nullptr;
    // What the tool refuses of arguments that fit its schema, said as the schema's refusals
    // are; none for a tool that takes every such call.
    std::optional<std::string> (*refusal)(const Map& arguments) = nullptr;
};

// The row of the tool `name`, or none when the server has none (and so does not list it).
const ServedTool* served(std::string_view name);

}  // namespace tavrin::mcp_handlers
