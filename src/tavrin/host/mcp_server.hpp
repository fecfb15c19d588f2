#pragma once
// The MCP server that `tavrin mcp serve` runs: JSON-RPC 2.0 over a stream, one message per line.
// It answers `initialize`, `ping`, `tools/list` (the tools of the static tool table it has a
// handler for) and `tools/call`, which checks the arguments against the tool's input schema and
// runs the tool over the repository around the working directory; under the protocol revision
// that has them (2025-03-26) it answers a batch with one array. Every failure of a tool, whatever
// it raises, is a tool result marked as an error, and every answer fits one reply
// (host/mcp_answer_fit); the server keeps serving. Nothing but protocol messages is written to
// the output. Tool calls run beside the reading (host/mcp_calls), their replies sent as they
// end; everything else is answered at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "tavrin/host/mcp_command.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_server {

// Answers each message read from `input` on `output` until end of input. Notifications get no
// answer; a line that is not JSON gets a parse error carrying the id read from its start, and a
// line past the bound of a message (64 MiB) an invalid request with that id, unparsed; nothing
// ends the loop but end of input. "notifications/cancelled" cancels the call of its
// "requestId": its command is stopped and it gets no reply. At end of input the calls in flight
// are ended the same way and get no reply; when one running in this process has not ended
// within a moment, the process exits (status 0) without it. `program` is the tavrin binary that
// the tools answering with a command's output run.
void serve(std::istream& input, std::ostream& output, const std::filesystem::path& program);

// serve on standard input and output, the tools running this very binary.
void serve_stdio();

// What `mcp call` does, in a process of its own: runs the tool `name` with `arguments` (a JSON
// object) here, its call's time ending `within` from now, and prints its answer in the one line
// the server reads back (mcp_command::tool_answer_line); an error of any kind is an error
// answer.
void call_stdio(std::string_view name, std::string_view arguments,
                std::chrono::milliseconds within);

// Exposed for tests only.
namespace detail {

// The answer to one line, or none for a notification (or a blank line); a tool call runs here
// and now, and no protocol revision has been agreed (a batch is refused).
std::optional<Value> handle_line(std::string_view line, const std::filesystem::path& program);

// The tool result of `work`, the work of the tool `tool`, whatever it raises.
Value guarded_tool_result(std::string_view tool, const std::function<mcp_command::Answer()>& work);

}  // namespace detail
}  // namespace tavrin::mcp_server
