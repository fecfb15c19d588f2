#pragma once
// The `mcp` command group: `mcp serve` runs the MCP server over standard input and output, the
// channel an agent starts it on; `mcp install` writes the server entry into the repository's
// .mcp.json; the hidden `mcp call --within=MS TOOL ARGUMENTS` is the server's own, to run one
// tool in a process of its own within the time its call has left. The server itself is handed in by
// the command-line root when this build carries it; without one, `mcp serve` prints how to get it.

#include <chrono>
#include <functional>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::mcp_cmd {

// What this build's MCP server does: `serve` the protocol on standard input and output until
// standard input closes; `call` one tool with its arguments (a JSON object), within the time
// its call has left, and print its answer.
struct Server {
    std::function<void()> serve;
    std::function<void(std::string_view tool, std::string_view arguments,
                       std::chrono::milliseconds within)>
        call;
};

// Makes `server` the server the group runs (empty functions: no server in this build).
void set_server(Server server);

// The word of the hidden subcommand that runs one tool, and its option for the milliseconds
// the call has left.
inline constexpr std::string_view CALL_COMMAND = "call";
inline constexpr std::string_view WITHIN_OPTION = "--within";

// Installs the server entry in the working directory's repository's .mcp.json and says what
// happened in one line that begins with `subject`: installed, already configured, or an entry
// running another command left unchanged. A file that cannot be read or parsed ends the command
// with status 1 after its warning; a refused base URL or no repository ends it with the
// framework's error.
void install_repository_entry(std::string_view subject);

// Adds the `mcp` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::mcp_cmd
