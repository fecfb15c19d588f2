#pragma once
// Local-only session facts: what every agent adapter fills while it walks one session's
// transcript. The record, the tool vocabulary that maps an agent's tool names onto canonical
// roles, the bounded per-tool trace, the classifiers that feed it, milestone commands and the
// human-readable activity steps. Nothing here is ever uploaded: trace children may carry full
// file paths and milestone commands their raw text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text_map.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::session_facts {

// Wire name: do not rename. The key of the context makeup in session facts and in every
// record's telemetry, which the hosted service and the desktop app read.
inline constexpr char CONTEXT_MAKEUP_KEY[] = "lorvane";

// An immutable set of exact, case-sensitive tool names.
using NameSet = std::set<std::string, std::less<>>;

inline constexpr std::size_t MAX_CHILDREN_PER_TOOL = 15;  // child labels one trace row keeps
inline constexpr std::size_t MAX_TRACE_ENTRIES = 50;      // tool rows one trace keeps
inline constexpr std::size_t MAX_WRITTEN_FILES = 200;     // written paths one session walk keeps
inline constexpr int SESSION_FACTS_VERSION = 1;           // shape version of every record

inline const NameSet FILE_READ_TOOLS{"Read", "Grep", "Glob"};
inline const NameSet WRITE_TOOLS{"Edit", "Write", "NotebookEdit"};
inline const NameSet AGENT_TOOLS{"Task", "Agent"};
inline const NameSet WEB_TOOLS{"WebSearch", "WebFetch"};

// Which of one agent's tool names fill each canonical role, and which input keys carry the
// values a role reads (the first candidate holding a non-empty string wins). Build it with
// designated initializers in declaration order.
struct ToolVocabulary {
    std::string name;
    NameSet read_tools = FILE_READ_TOOLS;
    NameSet write_tools = WRITE_TOOLS;
    NameSet delete_tools = {};
    NameSet agent_tools = AGENT_TOOLS;
    NameSet web_tools = WEB_TOOLS;
    NameSet shell_tools = {"Bash"};
    std::vector<std::string> read_path_keys = {"file_path", "path"};
    std::vector<std::string> read_label_keys = {"pattern"};
    std::vector<std::string> write_path_keys = {"file_path", "notebook_path"};
    std::vector<std::string> agent_label_keys = {"description"};
    std::vector<std::string> web_label_keys = {"query", "url"};
    std::vector<std::string> command_keys = {"command"};
    // When true, shell commands lose one leading "cd <path> &&" before they are read.
    bool strip_cd = false;
};

// Claude Code's tool names: every role at its default.
inline const ToolVocabulary CLAUDE_VOCAB{.name = "claude"};

struct ModelWindow {
    std::string_view pattern;  // matched case-sensitively at the start of the model id
    std::int64_t window;       // context window in tokens
};

// Claude model context windows; the first matching row wins.
inline constexpr std::array<ModelWindow, 4> CLAUDE_MODEL_WINDOWS{{
    {R"(^claude-(?:fable|mythos|opus|sonnet)-5(?:-|$))", 1000000},
    {R"(^claude-sonnet-4-6(-|$))", 1000000},
    {R"(^claude-opus-4-[6-9](-|$))", 1000000},
    {R"(^claude-haiku-4-5(-|$))", 200000},
}};

// The local view of one session. The desktop app reads `to_dict()`, so its keys, their order
// and the value shapes are a contract.
struct SessionFacts {
    std::optional<std::string> session_id;
    int version = SESSION_FACTS_VERSION;
    // {"used", "window"} token counts; adapters may add keys such as "segments".
    Map context_window = Map{{"used", nullptr}, {"window", nullptr}};
    List trace;  // rows of TraceAgg::finalize
    bool trace_supported = false;
    List written_files;  // {"path", "change"} entries
    bool writes_in_trace = false;
    std::optional<std::int64_t> first_stable_tokens;
    List steps;  // activity steps
    std::optional<Map> tokens;
    std::optional<Map> tavrin_usage;
    std::optional<Map> context_makeup;  // context makeup {"rows": [...]}
    std::optional<Map> context_sources;

    // The well-formed all-default record a caller emits instead of failing.
    static SessionFacts empty(std::optional<std::string> session_id = std::nullopt);
    // The JSON-ready form: the 13 keys with "version" before "session_id"; none becomes null.
    Map to_dict() const;
};

// The context window of a Claude model id, or none for an empty or unknown id.
std::optional<std::int64_t> claude_window_for(std::string_view model);
// The command trimmed and without one leading "cd <path> &&" prefix: a part of `cmd`.
std::string_view strip_leading_cd(std::string_view cmd);
// The last "/"-separated segment of a label, or the label itself when that segment is empty: a
// part of `label`.
std::string_view basename(std::string_view label);

// Counts one session's tool calls into at most MAX_TRACE_ENTRIES rows (first-seen order) of at
// most MAX_CHILDREN_PER_TOOL child labels each.
class TraceAgg {
  public:
    // Counts one call; a call for a new tool past the row limit is counted nowhere, and a new
    // child past the child limit counts only for its row.
    void add(std::string_view tool, std::string_view child_label,
             std::optional<std::string_view> full_path = std::nullopt);
    // The rows {"tool", "count", "children": [{"label", "count", "fullPath"?}]}, children by
    // count (ties in first-seen order). Leaves the aggregator unchanged.
    List finalize() const;

  private:
    struct Child {
        std::string label;
        std::int64_t count = 0;
        std::optional<std::string> full_path;
    };
    struct Row {
        std::string tool;
        std::int64_t count = 0;
        std::vector<Child> children;
        TextMap<std::size_t> child_index;
    };
    std::vector<Row> rows_;
    TextMap<std::size_t> row_index_;
};

// Puts one tool call into the trace under the role the vocabulary gives its name. The trace is
// local only; nothing here may feed uploaded telemetry.
void classify_tool(std::string_view name, const Value& tool_input, TraceAgg& agg,
                   const ToolVocabulary& vocab = CLAUDE_VOCAB);
// The same from the tool name alone, for stores that keep no tool input.
void classify_generic_tool(std::string_view name, TraceAgg& agg);
// "added", "modified" or "deleted" for a write-role or delete-role call on `fp`. A "Write" is
// "added" when something exists at `fp` now and "deleted" otherwise; a failing probe other than
// a missing entry throws std::filesystem::filesystem_error.
std::string classify_write(std::string_view name, const std::filesystem::path& fp,
                           const ToolVocabulary& vocab = CLAUDE_VOCAB);
// "test", "migration" or none for a written path.
std::optional<std::string> classify_written_file_kind(std::string_view path);

// "test", "commit", "push", "install", "lint" or none for one shell command text.
std::optional<std::string> classify_milestone_command(std::string_view cmd);

// Per-walk bookkeeping of milestone commands: counts per category, the sequence numbers of its
// first and latest command, and whether the latest one failed, as the agent's own output
// reported its exit code.
class MilestoneTracker {
  public:
    static constexpr std::size_t MAX_PENDING = 200;

    // `exit_code_re` finds the agent's exit-code line; its group 1 holds the code's digits.
    explicit MilestoneTracker(regex::Regex exit_code_re);

    // Classifies the command; a milestone is counted and, with a call id, parked until its
    // output arrives. Returns the category or none (then nothing changes).
    std::optional<std::string> observe_command(
        std::string_view cmd, std::optional<std::string_view> call_id = std::nullopt);
    // Pairs a call's output with its parked call and records the outcome when the call is still
    // the latest of its category. Anything unusable is ignored.
    void resolve(const Value& call_id, const Value& output);
    // Whether a parked call waits for its output: lets a reader skip the outputs of every other
    // call unread.
    bool has_pending() const { return !pending_.empty(); }
    bool is_pending(std::string_view call_id) const;
    // Category -> {"count", "last_failed", "first_sequence", "last_sequence"}, in order of first
    // occurrence.
    const Map& summary() const { return summary_; }

  private:
    struct Pending {
        std::string category;
        std::int64_t sequence;
    };
    regex::Regex exit_code_re_;
    std::vector<std::pair<std::string, Pending>> pending_;  // insertion order = eviction order
    std::int64_t sequence_ = 0;
    Map summary_;
};

// The short, ordered list of human-readable steps {"kind", "text", "failed"?} of one session.
// `commands` are {"command", "failed"} records in transcript order; `milestone_summary` is a
// MilestoneTracker summary; `vocab` must be the one the trace was classified with. Malformed
// input (a non-object entry, a written file without a text "path", a non-integer count, a
// non-text command) throws std::invalid_argument.
List derive_activity_steps(const List& trace, const List& written_files, const List& commands = {},
                           const Map& milestone_summary = {},
                           const ToolVocabulary& vocab = CLAUDE_VOCAB);

// Exposed for tests only.
namespace detail {

// The first of `keys` whose value in `tool_input` is a non-empty string, viewed in place.
std::optional<std::string_view> first_str(const Value& tool_input,
                                          const std::vector<std::string>& keys);

}  // namespace detail

}  // namespace tavrin::session_facts
