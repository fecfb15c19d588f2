#pragma once
// The tools the `mcp serve` server offers agents: one static table of names, descriptions and
// JSON input schemas. The server registers exactly these, and the context makeup measures their
// serialized size, so the table is the single place a tool is declared.

#include <string>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_tools {

struct McpTool {
    std::string name;
    std::string description;
    Map parameters;  // the input schema, a JSON object with its keys in order
};

// Every tool of the server, in registration order. Listing starts no transport and does no I/O.
const std::vector<McpTool>& tool_table();

}  // namespace tavrin::mcp_tools
