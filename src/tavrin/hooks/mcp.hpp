#pragma once
// The one MCP server entry the tool registers for coding agents: the command it starts (the
// installed `tavrin` when this build can serve MCP and it is on the search path, else the running
// binary by its absolute path; never a package launcher, which would download and run whatever a
// registry serves under the name), which entries earlier versions wrote and are now outdated, and
// the JSON files it lives in: the repository's shared .mcp.json and any agent configuration with a
// map of servers.
//
// Every MCP file is written in one layout (two-space indentation, members in the order read,
// every non-ASCII character as a \u escape, one final newline), under the file's lock
// (installer_io), through a temporary file and a rename. A repository's file that links out of the
// repository is never written through; a user's own files keep their links. A file that is not
// UTF-8 raises installer::DecodeError and is left as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/outcome.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::mcp {

namespace fs = std::filesystem;

// The member name of the entry in every MCP configuration.
inline constexpr std::string_view SERVER_NAME = "tavrin";
// The zero-install package launcher through which the tool is published (a build constant).
inline constexpr std::string_view MCP_LAUNCHER_COMMAND = TAVRIN_MCP_LAUNCHER;
// The package name of the tool with its MCP server, as an installer asks for it.
inline constexpr std::string_view MCP_PACKAGE = "tavrin[mcp]";

// The program an agent starts and its arguments.
struct CommandPair {
    std::string command;
    std::vector<std::string> args;
    friend bool operator==(const CommandPair&, const CommandPair&) = default;
};

// "tavrin" with "mcp", "serve": the installed command.
CommandPair local_form();
// The launcher running `tavrin mcp serve` with the MCP package added: MCP_LAUNCHER_COMMAND with
// "--with", "tavrin[mcp]", "tavrin", "mcp", "serve". Shown to people as a choice; never written.
CommandPair launcher_form();
// The running binary's real path (symbolic links resolved) with "mcp", "serve".
CommandPair running_binary_form();

// "tavrin" when a program of that name is on the search path and this build carries the MCP
// server that `mcp serve` runs; none otherwise. Never the path the search found: the entry is
// shared through the repository.
std::optional<std::string> tavrin_has_mcp();
// The local form when tavrin_has_mcp answers, else the running binary's form; decided anew each
// call.
CommandPair tavrin_mcp_command();

// {"command", "args"} of a pair, in that order.
Map entry_object(const CommandPair& pair);

// The outdated entries earlier versions wrote, each tested on the entry object: the deprecated
// npm server ("npx" with an argument naming "@tavrin/mcp-server"), the launcher with the MCP
// package among its arguments (whatever else they say), and an absolute POSIX or Windows path to
// a file named "tavrin" or "tavrin.exe" in any letter case (found on one machine, broken on the
// others).
bool is_old_ts_server(const Value& entry);
bool is_launcher_entry(const Value& entry);
bool is_machine_specific_tavrin_entry(const Value& entry);
// Any of the three, except an entry equal in command and arguments to what would be written now
// (the running binary's path, when `tavrin` is not on the search path).
bool is_outdated_entry(const Value& entry);

// Whether the entry's command and arguments are the local form or the running binary's form
// (other members such as environment variables do not count).
bool runs_a_known_form(const Value& entry);
// The entry's command as a message shows it: the text itself, else its JSON form.
std::string entry_command_text(const Value& entry);

enum class EntryStatus {
    installed,  // the entry was written
    current,    // a current entry was there; nothing was written
    custom,     // an entry running another command was there and left as it was
    unusable,   // the file could not be read or parsed, or links out; a warning was logged
};

struct EntryResult {
    EntryStatus status;
    std::string command;  // for `custom`: the entry's command (entry_command_text)
    std::string problem;  // for `unusable`: why the file was of no use
};

// Installs the entry in `repo_root`/.mcp.json, creating the file, or replacing a missing, empty
// or outdated entry; every other member and server stays. An entry that is present and not
// outdated is kept, also when it differs from what would be written, but for a non-empty "env"
// member of an entry running a known form, which is dropped: the entry carries no environment. A
// file that cannot be read or parsed (a byte-order mark, comments and trailing commas included) or
// that links out of the repository is left untouched with a WARNING naming it. Raises for a root or
// "mcpServers" that is not an object, a file that is not UTF-8 (installer::DecodeError) and a
// failed write (std::filesystem errors), with the file untouched.
EntryResult install_tavrin_entry(const fs::path& repo_root);

// install_tavrin_entry for an entry that is there only: a missing .mcp.json, or one without an
// entry named "tavrin", is left as it is and answers none, so that a refresh never puts back an
// entry somebody declined or removed. The test and the write are one locked edit.
std::optional<EntryResult> refresh_tavrin_entry(const fs::path& repo_root);

// Stores `entry` under "tavrin" in the object `key` of the JSON configuration `config_path`,
// creating the file and its directories when missing. Installed when the file was written;
// current when an equal entry (member order aside) was there; skipped, with the reason, when the
// file cannot be read, does not parse, is not an object, holds a `key` that is not an object or
// links out of `confine_to`; failed when it cannot be written. None of these is logged. Raises
// installer::DecodeError for a file that is not UTF-8.
outcome::Outcome install_mcp_json(const fs::path& config_path, std::string_view key,
                                  const Map& entry,
                                  const std::optional<fs::path>& confine_to = std::nullopt);

// Takes "tavrin" out of the object `key` of the JSON configuration, dropping `key` when it is
// left empty and deleting the file when nothing is left. A missing, unreadable or unparsable
// file, or one without the entry, is not touched; a failed write is ignored. Raises
// installer::DecodeError for a file that is not UTF-8.
void remove_mcp_json_entry(const fs::path& config_path, std::string_view key,
                           const std::optional<fs::path>& confine_to = std::nullopt);

// remove_mcp_json_entry on `repo_root`/.mcp.json and "mcpServers".
void remove_tavrin_entry(const fs::path& repo_root);

// `repo_root`/.mcp.json (the working directory's when none) when anything is there, else none.
std::optional<fs::path> find_mcp_config(const std::optional<fs::path>& repo_root = std::nullopt);

// The text of an MCP configuration in the layout above.
std::string mcp_json_text(const Value& root);

namespace detail {

// tavrin_has_mcp with the build's answer given.
std::optional<std::string> tavrin_has_mcp(bool server_built);

}  // namespace detail
}  // namespace tavrin::mcp
