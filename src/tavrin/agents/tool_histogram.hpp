#pragma once
// The uploaded tool histogram: the one keying rule that turns an agent's tool call into a
// name-level, allow-listed key, and the per-session accumulator of those keys, of skill calls
// and of reads of the repository's synced memories. These keys are the only tool usage that
// leaves the machine: no command text, argument, path or environment value ever becomes a key.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/text_map.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::tool_histogram {

using NameSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view TAVRIN_KEY_PREFIX = "tavrin:";
inline constexpr std::string_view TAVRIN_MCP_PREFIX = "tavrin:mcp:";
inline constexpr std::string_view TAVRIN_CLI_PREFIX = "tavrin:cli:";
inline constexpr std::string_view SHELL_PROGRAM_PREFIX = "sh:";

// The tool names that count as shell tools unless a caller passes its own.
inline const NameSet DEFAULT_SHELL_TOOLS{"Bash"};

// Most distinct keys of a breakdown: 49 plus "other" while recording, the 50 most frequent plus
// "other" when folding a merged breakdown.
inline constexpr std::size_t HISTOGRAM_KEY_CAP = 50;
inline constexpr std::size_t TAVRIN_SKILL_CAP = 50;  // names in tavrin_tool_usage
inline constexpr std::size_t SKILL_CALL_CAP = 30;    // entries of skill_calls
inline constexpr std::size_t MEMORY_READ_CAP = 40;   // entries of memory_reads

// Programs a shell call may be keyed by ("sh:<program>"), compared exactly.
extern const NameSet SHELL_PROGRAM_ALLOWLIST;
// One-word subcommands used when the command tree cannot be walked.
extern const NameSet STATIC_SUBCOMMAND_FALLBACK;
// Tools of the system's own MCP server whose "key" argument names one memory.
inline const NameSet MEMORY_READ_TOOLS{"get_memories"};

// The bare tool name of one of the system's own MCP tools ("mcp__tavrin__get_context",
// "mcp__tavrin-lab__get_context", "mcp_tavrin_get_context" -> "get_context"), else none.
std::optional<std::string> tavrin_mcp_tool(std::string_view name);

// The program word of a shell command: its first word, or "<manager> run <script>" for the
// npm, pnpm and yarn idiom that runs a package script; "" for a blank command. A first word
// that assigns an environment variable keeps only the name ("TOKEN=…"): such values are often
// secrets, and the word ends up in trace labels.
std::string bash_first_tokens(std::string_view cmd);

// `command` with each leading environment assignment word ("NAME=value", quotes and escapes
// of the value included) reduced to "NAME=…"; the rest of the command is kept as written.
std::string mask_leading_assignments(std::string_view command);

// Where the system's own command paths come from. The command-line root sits above this module,
// so it hands over a function that walks its tree; without one, the static fallback stands.
using CommandPathSource = std::function<NameSet()>;
void set_command_path_source(CommandPathSource source);

// The histogram key of one tool call, or none when the call is not counted. `command` is the
// command of a shell tool call; `shell_tools` the names that count as shell tools.
std::optional<std::string> histogram_key_for_tool_call(
    std::string_view name, std::optional<std::string_view> command = std::nullopt,
    const NameSet& shell_tools = DEFAULT_SHELL_TOOLS);

// Whether a tool name is one of the system's own MCP tools whose "key" argument names a memory.
bool is_tavrin_memory_tool(std::string_view name);

// The keys of the repository's local memories cache, or none when the cache is missing, empty,
// damaged or names no key. Reads the local file only; never raises.
std::optional<std::set<std::string>> governed_memory_keys(const std::filesystem::path& repo_root);

// A counter that keeps its keys in first-insertion order.
class OrderedCounter {
  public:
    void add(std::string_view key, std::int64_t count = 1);
    std::int64_t get(std::string_view key) const;
    bool contains(std::string_view key) const { return index_.contains(key); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::int64_t total() const;
    const std::vector<std::pair<std::string, std::int64_t>>& entries() const { return entries_; }
    // The `limit` highest counts, highest first, equal counts in insertion order.
    std::vector<std::pair<std::string, std::int64_t>> most_common(std::size_t limit) const;
    Map to_map() const;

  private:
    std::vector<std::pair<std::string, std::int64_t>> entries_;
    TextMap<std::size_t> index_;
};

// Optional parts of one observed tool call.
struct ToolCall {
    std::optional<std::string_view> command;     // a shell call's command
    std::optional<std::string_view> skill;       // a "Skill" call's skill name
    std::optional<std::string_view> memory_key;  // the "key" of a memory-reading MCP call
    const NameSet* shell_tools = &DEFAULT_SHELL_TOOLS;
};

// Collects one session's tool calls into the four uploaded measurements.
class ToolHistogram {
  public:
    // `memory_keys` is the allow-list of memory reads (governed_memory_keys); none records none.
    explicit ToolHistogram(std::optional<std::set<std::string>> memory_keys = std::nullopt)
        : memory_keys_(std::move(memory_keys)) {}

    // Records one tool call.
    void observe(std::string_view name, const ToolCall& call = {});
    // Adds a subagent's histogram: its folded breakdown key by key (past the recording cap; the
    // final result folds the excess), its skill and memory counts, and its own-skill names
    // without repeats (past their cap).
    void merge(const ToolHistogram& subagent);

    // (tool_breakdown, tavrin_tool_usage): the folded breakdown and {"skills": [...]}, each none
    // when empty.
    std::pair<std::optional<Map>, std::optional<Map>> result() const;
    // The SKILL_CALL_CAP most-called skills, most first; empty when none was called.
    Map skill_calls() const;
    // The MEMORY_READ_CAP most-read allow-listed memories, most first.
    Map memory_reads() const;

    // Everything observed so far, for a walk that goes on later from where it stopped.
    Value state() const;
    // A histogram holding `state` as state() wrote it, with `memory_keys` as the constructor
    // takes them; none for a state of another shape.
    static std::optional<ToolHistogram> restored(const Value& state,
                                                 std::optional<std::set<std::string>> memory_keys);

  private:
    void observe_memory_read(std::string_view memory_key);

    OrderedCounter breakdown_;
    std::vector<std::string> tavrin_skills_;
    OrderedCounter skill_calls_;
    OrderedCounter memory_reads_;
    std::optional<std::set<std::string>> memory_keys_;
};

// Exposed for tests only.
namespace detail {

// The allow-listed program a shell command runs (the script name of "npm run x" dropped), or
// none. Nothing else of the command leaves this function.
std::optional<std::string> extract_shell_program(std::string_view command);

// Every command path of the system's own command tree ("memory", "memory show", ...), walked
// once per process; the static fallback when the tree cannot be walked or is empty.
const NameSet& known_tavrin_subcommands();

// The registered one- or two-word subcommand of a command that starts with "tavrin ", else
// none. Collection stops at the first option or shell operator; the longest match wins.
std::optional<std::string> extract_tavrin_subcommand(std::string_view command);

// The same against a given set of known command paths.
std::optional<std::string> extract_tavrin_subcommand(std::string_view command,
                                                     const NameSet& known);

// The breakdown folded to its HISTOGRAM_KEY_CAP most frequent keys plus "other"; a counter
// within the cap comes back unchanged. The counts always sum to the counter's total.
Map cap_histogram(const OrderedCounter& counter);

}  // namespace detail

}  // namespace tavrin::tool_histogram
