#pragma once
// The `mcp` command group: `mcp serve` runs the MCP server over standard input and output, the
// channel an agent starts it on; `mcp install` writes the server entry into the repository's
// .mcp.json. The server itself is handed in by the command-line root when this build carries
// it; without one, `mcp serve` prints how to get it.

#include <functional>

namespace tavrin::wendrel {

// Serves the protocol on standard input and output until standard input closes.
using ServerRunner = std::function<void()>;

// Makes `runner` the server `mcp serve` runs (an empty one: no server in this build).
void set_server_runner(ServerRunner runner);

}  // namespace tavrin::wendrel
