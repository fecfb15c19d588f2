#pragma once
// Context makeup: what fills a coding agent's cached static context prefix, itemized by
// category (instruction files, the skill menu, this system's MCP tool schemas, and one opaque
// remainder). Only Claude Code sessions get one, since only that adapter measures the prefix the
// remainder is taken from. Also the tool-schema size cache that keeps the one slow measurement
// to once per installed version. Reads files only (the cache aside) and never raises.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/core/mcp_tools.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::context_makeup {

// Wire name: do not rename. Every DEBUG line about the context makeup begins with it, and
// the readers of those logs search for it.
inline constexpr std::string_view LOG_TAG = "lorvane";

namespace fs = std::filesystem;

inline constexpr std::int64_t CHARS_PER_TOKEN = 4;

// `chars` divided by CHARS_PER_TOKEN, rounded down.
std::int64_t estimate_tokens_from_chars(std::int64_t chars);

// The makeup {"rows": [...]} of a session whose working directory is `cwd`, or none: for any
// agent but "claude-code", when `first_stable_tokens` is none or 0, or when no row could be
// built. Rows come in the order instructions, skills, mcp, base; each is
// {"label", "kind", "tokens", "count"?, "confidence"}. A failing step costs only its row.
std::optional<Map> compute_context_makeup(const fs::path& cwd,
                                          std::optional<std::int64_t> first_stable_tokens,
                                          std::string_view agent);

// ---- Tool-schema size cache ----------------------------------------------------------------

struct SchemaSize {
    std::int64_t tool_count = 0;
    std::int64_t schema_chars = 0;
    friend bool operator==(const SchemaSize&, const SchemaSize&) = default;
};

// One tool's serialized schema: {"name", "description", "parameters"} on one line with ", " and
// ": ", every non-ASCII character escaped, so its length in bytes is its length in characters.
std::string serialize_tool_schema(const mcp_tools::McpTool& tool);

// Lists the tools to measure; may throw when they cannot be listed.
using ToolLister = std::function<std::vector<mcp_tools::McpTool>()>;

// The size of the listed tools' schemas, answered from the cache at `cache_path` when it was
// written by `version`, else measured and written there. None (with one DEBUG line) when the
// tools cannot be listed or serialized; a cache that cannot be read or written is ignored.
std::optional<SchemaSize> measure_tool_schemas(const ToolLister& list_tools,
                                               const std::optional<fs::path>& cache_path,
                                               std::string_view version);

namespace detail {

// The size of this system's own MCP tool schemas, cached per installed version.
std::optional<SchemaSize> tavrin_tool_schema_rows();

}  // namespace detail

}  // namespace tavrin::context_makeup
