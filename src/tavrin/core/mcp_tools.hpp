#pragma once
// The tools the `mcp serve` server offers agents: one static table of names, titles,
// descriptions, JSON input schemas and behaviour hints. The server registers exactly these, and
// the context makeup measures their serialized size, so the table is the single place a tool is
// declared. A schema states every closed vocabulary as an "enum" and every bound as
// "minimum"/"maximum"/"minLength", and allows no property it does not name, so the server can
// refuse a value before the tool runs.

#include <string>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_tools {

struct McpTool {
    std::string name;
    std::string description;
    Map parameters;     // the input schema, a JSON object with its keys in order
    std::string title;  // the tool's name for a person
    // How the tool acts, as MCP tool annotations: "readOnlyHint", "destructiveHint",
    // "idempotentHint" and "openWorldHint" (it may reach the hosted service, and so waits on
    // it).
    Map annotations;
};

// Every tool of the server, in registration order. Listing starts no transport and does no I/O.
const std::vector<McpTool>& tool_table();

}  // namespace tavrin::mcp_tools
