#pragma once
// The `mcp` command group: `mcp serve` runs the MCP server over standard input and output, the
// channel an agent starts it on; `mcp install` writes the server entry into the repository's
// .mcp.json. The server itself is handed in by the command-line root when this build carries
// it; without one, `mcp serve` prints how to get it.

#include <functional>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::mcp_cmd {

// Serves the protocol on standard input and output until standard input closes.
using ServerRunner = std::function<void()>;

// Makes `runner` the server `mcp serve` runs (an empty one: no server in this build).
void set_server_runner(ServerRunner runner);

// Installs the server entry in the working directory's repository's .mcp.json and says what
// happened in one line that begins with `subject`: installed, already configured, or an entry
// running another command left unchanged. A file that cannot be read or parsed ends the command
// with status 1 after its warning; a refused base URL or no repository ends it with the
// framework's error.
void install_repository_entry(std::string_view subject);

// Adds the `mcp` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::mcp_cmd
