#pragma once
// The single pass over one Codex CLI rollout that both session views are built from: token
// counts, the model, the tool histogram, the local trace, files changed by patches and milestone
// commands. Lines are JSON objects {"timestamp", "type", "payload"}; the kinds read are
// "turn_context", "world_state", "token_usage_record", the "event_msg" payloads "token_count"
// and "patch_apply_end", and the "response_item" payloads "function_call", "custom_tool_call",
// "local_shell_call" and their outputs. Every other line is recognised by its type before any
// decoding and skipped, so a long session costs little more than reading it. Paths and commands
// stay in the local facts; the telemetry reads only counts, the model and the histogram.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/agents/session_facts.hpp"
#include "tavrin/agents/tool_histogram.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::codex_cli {

namespace fs = std::filesystem;

// The most patch calls that wait for their outcome at once; the oldest goes first.
inline constexpr std::size_t MAX_PENDING_CALLS = 200;
// Function tools whose arguments carry a shell command, and custom (free-form) tools that run one.
inline const session_facts::NameSet CODEX_SHELL_TOOL_NAMES{"shell_command", "exec_command"};
inline const session_facts::NameSet CODEX_CUSTOM_SHELL_TOOLS{"run"};
// One file header of a patch text (multi-line mode): the action word and the path.
inline constexpr std::string_view APPLY_PATCH_FILE_RE =
    R"(^\*\*\* (Add|Update|Delete) File: (.+)$)";
// The start of a custom tool's output when the call succeeded.
inline constexpr std::string_view CUSTOM_TOOL_SUCCESS_RE = R"(^Exit code:\s*0(?:\r?\n|$))";
// A shell call's exit code in its output.
inline constexpr std::string_view EXIT_CODE_RE = R"(Process exited with code (\d+))";

// Everything one pass over a rollout collects.
struct CodexSessionWalk {
    std::optional<std::string> model;  // the last turn context's non-blank model, stripped
    // The session's cumulative totals as the rollout last reported them: "total_token_usage" of
    // a token count or "thread_token_usage" of a usage record, whichever came last.
    std::optional<Map> last_total_token_usage;
    // The API calls: reports of the totals whose input, cached input or output differed from
    // the report before, so each response counts once.
    std::int64_t token_count_entries = 0;
    std::optional<Map> last_turn_usage;        // "last_token_usage" with a numeric "input_tokens"
    std::optional<Value> last_context_window;  // that count's "model_context_window", a number
    std::optional<std::int64_t> context_instruction_tokens;  // of the last full world state
    std::optional<std::int64_t> context_skill_tokens;
    tool_histogram::ToolHistogram histogram;
    session_facts::TraceAgg trace_agg;
    bool saw_tool_event = false;  // any tool call or applied patch
    // Path -> {"path", "change"} of each file patches changed, in order of first change; at most
    // session_facts::MAX_WRITTEN_FILES paths.
    Map written;
    session_facts::MilestoneTracker milestones;
    // Call id -> the written-file entries a patch call proposed, waiting for its outcome; at
    // most MAX_PENDING_CALLS, oldest first.
    Map pending_patch_changes;

    CodexSessionWalk();
};

// One pass over the rollout at `path`. None when it cannot be opened or read (logged at DEBUG);
// a file without one usable line gives a walk with every field at its default. Lines longer
// than the line bound are skipped. Other errors propagate.
std::optional<CodexSessionWalk> walk_session(const fs::path& path);

// Counts one function call in the histogram: a shell tool under "Bash" with the command its
// arguments carry ("command" when true, else "cmd"; only a string), any other tool by its name.
void observe_codex_tool_call(tool_histogram::ToolHistogram& histogram, std::string_view tool_name,
                             const Value& raw_arguments);

// The shell command of a custom tool call's "input": JSON text or an object holding "command"
// (when true, else "cmd") as a string or a list of strings, or plain text that is not JSON.
std::optional<std::string> custom_tool_command(const Value& payload);

// Parks `value` under `call_id`; a new id evicts the oldest entry when MAX_PENDING_CALLS wait.
void remember_pending(Map& pending, const std::string& call_id, Value value);

// Records written-file entries: the latest change of a path wins and keeps the path's place; a
// new path past session_facts::MAX_WRITTEN_FILES is dropped.
void record_written_changes(CodexSessionWalk& state, const List& changes);

// The files a patch text proposes to change, by its Add, Update and Delete headers; at most
// session_facts::MAX_WRITTEN_FILES entries; none for an input that is not text.
List raw_patch_changes(const Value& patch_input);

// The files an applied patch changed, from a "patch_apply_end" payload whose "success" is true;
// a moved file is deleted under its old path and added under the new one.
List structured_patch_changes(const Value& payload);

}  // namespace tavrin::codex_cli
