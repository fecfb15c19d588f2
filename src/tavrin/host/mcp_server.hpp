#pragma once
// The MCP server that `tavrin mcp serve` runs: JSON-RPC 2.0 over a stream, one message per line.
// It answers `initialize`, `ping`, `tools/list` (the static tool table) and `tools/call`, which
// runs the tools this build can serve over the repository around the working directory and
// answers the others with a tool error. Nothing but protocol messages is written to the output.

#include <iosfwd>
#include <optional>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_server {

// Answers each message read from `input` on `output` until end of input. Notifications get no
// answer; a line that is not JSON gets a parse error; nothing ends the loop but end of input.
void serve(std::istream& input, std::ostream& output);

// serve on standard input and output.
void serve_stdio();

// Exposed for tests only.
namespace detail {

// The answer to one line, or none for a notification (or a blank line).
std::optional<Value> handle_line(std::string_view line);

}  // namespace detail
}  // namespace tavrin::mcp_server
