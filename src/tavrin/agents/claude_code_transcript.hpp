#pragma once
// Reading Claude Code session transcripts (JSON Lines under ~/.claude/projects/): the single
// walk that both session views are built from, the recorded working directory and the time of a
// commit call on one line. Transcripts are outside input that the agent may still be appending
// to: only regular files are read, line by line with a bound; undecodable bytes are replaced, a
// line that does not decode is counted and skipped, and nothing here ever writes to them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/agents/session_facts.hpp"
#include "tavrin/agents/tool_histogram.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::claude_code {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t MAX_SESSION_BYTES = 50ULL * 1024 * 1024;
// The usage counts of one API response; a response with any of them nonzero is a real call.
inline constexpr std::array<std::string_view, 4> USAGE_TOKEN_KEYS{
    "input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"};
// The model name Claude Code writes on responses it made up itself (errors, interruptions).
inline constexpr std::string_view SYNTHETIC_MODEL = "<synthetic>";
inline constexpr std::size_t CWD_SCAN_LINES = 50;
// A shell command that calls the tool's own command line is not a step of the session.
inline constexpr std::string_view OWN_COMMAND_PREFIX = "tavrin ";

// Token sums over the counted responses of one transcript, and how many responses were counted.
struct UsageTotals {
    std::int64_t input_uncached = 0;
    std::int64_t cache_creation = 0;
    std::int64_t cache_read = 0;
    std::int64_t output = 0;
    std::int64_t api_calls = 0;

    // Each count stops at the ends of its range instead of overflowing.
    UsageTotals& operator+=(const UsageTotals& other);
    // {"input", "output", "cache_read", "cache_creation", "input_uncached"}, "input" being the
    // sum of the three input counts: the token map both session views report.
    Map token_map() const;
};

// A shell command of a session, other than the tool's own.
struct ShellCommand {
    std::string id;  // the tool-use id of its call
    std::string command;
    std::optional<bool> failed;  // none until a tool result reports on the call

    // {"command", "failed"}, "failed" null while unknown: the record the facts view lists.
    Map record() const;
};

// Everything one pass over a transcript collects for the telemetry view (totals, histogram,
// latest model, first stable tokens) and for the local-only facts view (all of it). The trace,
// written files and commands carry paths and command texts and never leave the machine.
struct ClaudeSessionWalk {
    UsageTotals totals;
    tool_histogram::ToolHistogram histogram{std::nullopt};
    session_facts::TraceAgg trace_agg;
    // {"path", "change"} entries in order of each path's first write, at most
    // session_facts::MAX_WRITTEN_FILES.
    List written;
    // One per tool-use id, in order of first use; a later call with the same id replaces it.
    std::vector<ShellCommand> commands_by_id;
    std::optional<Map> latest_usage;  // usage object of the last counted response line
    std::optional<std::string> latest_model;
    std::optional<std::int64_t> first_stable_tokens;
    std::int64_t valid_entries = 0;    // lines that decoded to a JSON object
    std::int64_t invalid_entries = 0;  // other non-blank lines
};

// One pass over the transcript at `path`; `memory_keys` is the histogram's allow-list of memory
// reads. None when the file is over MAX_SESSION_BYTES (logged at DEBUG), or cannot be sized,
// opened or read. Claude Code writes one line per content block of an API response, each
// repeating the response's usage: lines with the same message id and request id count as one
// call, with the last line's usage. Errors of the trace classifiers propagate.
std::optional<ClaudeSessionWalk> walk_session(
    const fs::path& path, std::optional<std::set<std::string>> memory_keys = std::nullopt);

// The parts of a walk that the uploaded telemetry is made of.
struct TelemetryWalk {
    UsageTotals totals;
    tool_histogram::ToolHistogram histogram{std::nullopt};
    std::optional<std::string> latest_model;
    std::optional<std::int64_t> first_stable_tokens;
};

// walk_session's totals, histogram, latest model and first stable tokens, exactly as the full
// walk gives them, walking only what was appended since the last call that remembered this
// transcript in `store` (see walk_checkpoint), and remembering how far it got. Without a store,
// or when the remembered walk does not fit the file any more, it walks the whole transcript.
std::optional<TelemetryWalk> walk_telemetry(const fs::path& path,
                                            const std::optional<std::set<std::string>>& memory_keys,
                                            const std::optional<fs::path>& store);

// The first non-empty "cwd" string of a JSON object among the first CWD_SCAN_LINES lines, as
// written; none when there is none or the file cannot be read.
std::optional<std::string> session_cwd(const fs::path& path);

// The time (seconds since the epoch) of the line's "timestamp" when one of its message's
// tool_use blocks runs a command containing "git commit"; none otherwise, also for lines that
// do not decode. Lines without the quoted word tool_use are rejected before any parsing.
std::optional<double> commit_call_time(std::string_view line);

}  // namespace tavrin::claude_code
