#pragma once
// The MCP server as Codex CLI reads it: the table [mcp_servers.tavrin] of a TOML configuration.
// Registration appends a fixed block when the table is missing and rewrites one that is there
// only when it starts the package launcher; removal takes the table (and tables nested in it)
// out by the lines the TOML reader found them on, and keeps the result only when it reads back
// as the original without the table. Every other line of the file (settings, comments, blank
// lines, layout) stays as it was. Both write under the file's lock (installer_io), through a
// temporary file and a rename, and never through a repository file that links out of the
// repository.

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
// and its directories. A table that starts the package launcher is replaced by the block in its
// place (a WARNING and no write when its lines cannot be replaced cleanly). Nothing is written
// when another table is there (in any TOML form; by the marker text when the file is not valid
// TOML): current when it runs the tool, skipped with a WARNING naming its command when it runs
// another. Skipped when the file cannot be read, links out of `confine_to`, or is valid TOML
// that the block would make invalid; failed when the write fails. Raises installer::DecodeError
// for a file that is not UTF-8.
outcome::Outcome install_mcp_codex_toml(const fs::path& config_path, const CommandPair& pair,
                                        const std::optional<fs::path>& confine_to = std::nullopt);

// Drops the table: its header, the lines of its values (multi-line strings and arrays whole), the
// tables nested in it, and the blank lines after each; comment lines stay (they may belong to
// the next table). The file is written only when the result reads back as the original without
// the table; a file that is not valid TOML, or whose table cannot be taken out cleanly, is left
// with a WARNING. A missing or unreadable file, or one without the table, is not touched; a
// failed write is ignored. Raises installer::DecodeError for a file that is not UTF-8.
void remove_mcp_codex_toml(const fs::path& config_path,
                           const std::optional<fs::path>& confine_to = std::nullopt);

}  // namespace tavrin::mcp
