#pragma once
// The MCP server as Codex CLI reads it: the table [mcp_servers.tavrin] of a TOML configuration.
// Registration appends a fixed block when the table is missing and never rewrites one that is
// there; removal takes the table (and tables nested in it) out by a line scan. Every other line
// of the file (settings, comments, blank lines, layout) stays as it was. Both write under the
// file's sidecar lock, through a temporary file and a rename, and never through a repository
// file that links out of the repository.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/hooks/mcp.hpp"

namespace tavrin::mcp {

// The header line of the server's table.
inline constexpr std::string_view CODEX_TABLE_MARKER = "[mcp_servers.tavrin]";

// An empty line, the header, then `command = ` and `args = [...]` with each text as an
// ASCII-only JSON string literal, each line ending in a line feed.
std::string codex_server_block(const CommandPair& pair);

// Appends the block (after a line feed when the file's last line has none), creating the file
// and its directories. False, with nothing written, when the table is there (in any TOML form;
// by the marker text when the file is not valid TOML), when the file cannot be read or written,
// links out of `confine_to`, or is valid TOML that the block would make invalid. A table that
// is there and runs neither form of the entry logs a WARNING naming its command. Raises
// installer::DecodeError for a file that is not UTF-8.
bool install_mcp_codex_toml(const fs::path& config_path, const CommandPair& pair,
                            const std::optional<fs::path>& confine_to = std::nullopt);

// Drops every occurrence of the table: from each marker line up to the next header that is not
// a table nested in it, its key lines, value continuations and blank lines go, comment lines
// stay (they may belong to the next table). A missing or unreadable file, or one without the
// marker, is not touched; a failed write is ignored. Raises installer::DecodeError for a file
// that is not UTF-8.
void remove_mcp_codex_toml(const fs::path& config_path,
                           const std::optional<fs::path>& confine_to = std::nullopt);

}  // namespace tavrin::mcp
