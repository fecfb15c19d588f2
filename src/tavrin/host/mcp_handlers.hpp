#pragma once
// What each tool of the MCP server does, one handler per tool of the tool table: the tools over
// the cached context and the memory domain read them through the same services as their
// commands, the others run their command itself (host/mcp_command). A handler is called with
// arguments that already fit the tool's input schema.

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "tavrin/host/mcp_command.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_handlers {

using mcp_command::Answer;

// A failure the caller of a tool should read: it becomes a tool result marked as an error.
class ToolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// `program` is the tavrin binary the command tools run.
using Handler = Answer (*)(const Map& arguments, const std::filesystem::path& program);

// The handler of the tool `name`, or none when the server has none (and so does not list it).
Handler handler_of(std::string_view name);

}  // namespace tavrin::mcp_handlers
