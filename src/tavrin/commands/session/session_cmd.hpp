#pragma once
// The `session` group: the changes in flight in a repository (`session list`), one agent
// session's local facts and an agent's native session ids as envelopes the desktop app reads
// (`session context`, `session ids`; both print exactly one line whatever happens), and how an
// agent's turn ended (`session status`, one line appended to a per-session file in the
// personal tree).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/agents/current_session.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::adapter {
class AgentAdapter;
}

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::session_cmd {

namespace fs = std::filesystem;

// The statuses `session status` accepts, in the order its error message lists them.
inline constexpr std::array<std::string_view, 3> VALID_STATUSES{"done", "needs-human",
                                                                "needs-another-agent"};
// The most code points of a note that are stored.
inline constexpr std::size_t NOTE_MAX_LEN = 500;

// `session list`: the contract line with --json, else one text line per change in flight.
// Raises CommandError outside a repository or when a folder of changes cannot be listed.
void list(bool as_json);

// The `session context` envelope line (without its line feed) for one native session of `agent`
// in the workspace `cwd` (the working directory when none or empty). Never raises: any failure
// gives a well-formed "failed" envelope.
std::string session_context_line(const std::string& agent, const std::string& session_id,
                                 const std::optional<std::string>& cwd);

// The `session ids` envelope line (without its line feed): the native session ids `agent` keeps
// for the workspace `cwd`, with the rows they come from. Never raises: any failure gives both
// lists empty.
std::string session_ids_line(const std::string& agent, const std::string& cwd);

// `session show`: the caller's own session, as the terminal view or with --json as one
// `SessionShowData` contract line. Every outcome exits 0: an error left while gathering or
// rendering is one line on standard error, and standard output never holds part of a line.
void show(bool as_json);

// `session status`: appends one line to the caller's status file and prints the success line.
// An invalid status prints the error line and ends with exit status 1; any other failure is
// reported on standard error and the exit status stays 0.
void status_cmd(const std::string& status_value, const std::optional<std::string>& note);

namespace detail {
// The record of one session's view, in one of three shapes: no agent ("no-agent"), no facts (the
// adapter's reason, else "session-missing"), or the facts with the process summary, the shipped
// commits and the staged impact. The ledger, the archive and git are read only in the third.
json_contract::Model gather_session_view(const adapter::AgentAdapter* adapter,
                                         const fs::path& workspace,
                                         const current_session::ResolvedSession& resolved);
// The process of the change THIS session bound through its own pointer (never the default
// pointer or the sole change in flight): the ledger's process section, {slug, milestones: []}
// for a bound slug without a ledger, none when nothing was bound or the lookup failed.
std::optional<Map> process_summary(const fs::path& workspace, const std::string& agent,
                                   const std::optional<std::string>& session_id);
// The staged impact with each element's paths sorted, when something is staged; else none.
std::optional<Map> staged_impact(const fs::path& workspace);
// The commits the session attested, from the attestation archive, newest first: rows {sha, slug,
// summary, timestamp}. Only the files whose session line names the session are parsed. Never
// raises.
List shipped_commits(const fs::path& workspace, const std::optional<std::string>& session_id);

// The note without control characters (U+0000-U+001F, U+007F-U+009F), cut to NOTE_MAX_LEN code
// points; none for none. Not trimmed.
std::optional<std::string> sanitize_note(const std::optional<std::string>& note);
// An environment value made safe inside one file name: trimmed, every character but ASCII
// letters, digits, ".", "_" and "-" replaced by "-", "-" stripped from both ends; none when
// nothing is left.
std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& value);
// The first 12 hex digits of SHA-256 over the link-resolved working directory. Raises when the
// working directory cannot be resolved.
std::string cwd_hash();
// The file `session status` appends to, from TAVRIN_SESSION_ID and TAVRIN_AGENT: the session's
// own file when both give a safe value, else the unbound file of the agent and this folder.
fs::path status_file_path();
}  // namespace detail

// Adds the `session` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::session_cmd
