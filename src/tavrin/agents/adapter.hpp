#pragma once
// The agent adapter base: the interface every agent adapter implements, with defaults that never
// raise, the uploaded telemetry record, and the routines adapters share for reading their
// transcripts (tolerant integers and timestamps, and the batched search for commit ids).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/agents/session_facts.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::adapter {

namespace fs = std::filesystem;

// The uploaded view of one session. Adapters build it with designated initializers, naming the
// fields they measure in declaration order; a field left none means the agent cannot measure it.
struct AgentTelemetry {
    std::optional<Map> tokens;  // {input, output, cache_read, cache_creation, input_uncached}
    std::optional<std::string> model;
    std::optional<std::int64_t> api_call_count;
    std::string completeness = "complete";        // "complete" or "partial"
    std::optional<std::string> session_id_match;  // "explicit" or "heuristic"
    std::optional<Map> tool_breakdown;
    std::optional<Map> tavrin_tool_usage;
    std::optional<Map> skill_calls;
    std::optional<Map> memory_reads;
    std::optional<List> skills_used;
    std::optional<Map> subagent_tokens;
    std::optional<Map> context_makeup;

    // Every field under its own name, in declaration order; none becomes null.
    Map to_dict() const;
};

// What the session commands get for one session: the facts, or why there are none.
struct SessionFactsResult {
    std::optional<session_facts::SessionFacts> facts;
    std::optional<std::string> reason;
};

// The parts of one declared hook row other than its type. A matcher or condition left none is
// absent from the row (the empty matcher "" is present and matches every tool).
struct HookRowSpec {
    std::string_view event;
    std::optional<std::string_view> matcher;
    std::optional<std::string_view> condition;  // the row's "if"
    std::string_view command;
    std::string_view phase;
    bool user_level = false;
};

// One agent hook row as an adapter declares it. It stays typed until the installer writes it
// into the document shape its hook type's file has.
struct HookRow {
    std::string type;
    std::string event;
    std::optional<std::string> matcher;
    std::optional<std::string> condition;  // the row's "if"
    std::string command;
    std::string phase;
    bool user_level = false;

    bool operator==(const HookRow&) const = default;
};

// The row of `spec` for hook type `type`.
HookRow make_hook_row(std::string_view type, const HookRowSpec& spec);
// The rows of `specs` for hook type `type`, in order.
std::vector<HookRow> make_hook_rows(std::string_view type, std::span<const HookRowSpec> specs);
// The sync row of an agent with a session-start event of its own. It is bound to SessionStart
// and never to a per-tool event: every sync files a pending attestation, and a per-tool binding
// would file it between the agent writing it and the commit.
HookRow session_sync_row(std::string_view type);
// A human-needed cue: {"kind", "text"}.
using AttentionItem = Map;
// Commit id -> the session ids that mention or produced it.
using ShaSessions = std::map<std::string, std::vector<std::string>>;
// Commit id -> commit time in seconds since the epoch.
using CommitTimes = std::map<std::string, double>;

// The attributes an adapter declares once, at construction.
struct AdapterTraits {
    std::string name;                     // canonical agent name, also the --agent value
    std::optional<std::string> provider;  // the agent's vendor word
    // Which parts of a SessionFacts record the adapter fills: "tokens", "trace", "writes",
    // "steps", "makeup", in that order. Adapters that omit it get all five false.
    Map session_facts_capabilities = default_capabilities();
    std::vector<std::string> session_id_env_vars;  // the agent's own session-id variables

    static Map default_capabilities();
};

// The session reads an adapter's module provides as functions of its own, which the base's
// protected operations of the same names call; one left null keeps the base's default. An
// adapter whose read needs more than the call overrides that operation instead. They may raise:
// the public operations guard them.
struct SessionReaders {
    std::optional<std::string> (*lookup_session_id)(const fs::path&) = nullptr;
    std::optional<AgentTelemetry> (*collect_telemetry)(const fs::path&,
                                                       const std::optional<std::string>&) = nullptr;
    std::optional<session_facts::SessionFacts> (*collect_session_facts)(
        const fs::path&, const std::optional<std::string>&) = nullptr;
    std::string (*session_facts_failure_reason)(const fs::path&,
                                                const std::optional<std::string>&) = nullptr;
    ShaSessions (*scan_for_commits)(const fs::path&, const std::vector<std::string>&,
                                    std::optional<double>,
                                    const std::optional<CommitTimes>&) = nullptr;
};

// The interface of every agent adapter. Adapters hold no per-session state, so every operation
// is const. No operation raises: a failure yields none, an empty result or false. The defaults
// below are those of an agent whose sessions cannot be read, save the reads given as
// SessionReaders. The session reads are public operations that guard, once, the protected
// virtual an adapter overrides, which may raise.
class AgentAdapter {
  public:
    explicit AgentAdapter(AdapterTraits traits, SessionReaders readers = {})
        : traits_(std::move(traits)), readers_(readers) {}
    virtual ~AgentAdapter() = default;
    AgentAdapter(const AgentAdapter&) = delete;
    AgentAdapter& operator=(const AgentAdapter&) = delete;

    const std::string& name() const { return traits_.name; }
    const std::optional<std::string>& provider() const { return traits_.provider; }
    const Map& session_facts_capabilities() const { return traits_.session_facts_capabilities; }
    const std::vector<std::string>& session_id_env_vars() const {
        return traits_.session_id_env_vars;
    }

    // Whether the environment this agent hands the processes it runs says that one of its
    // sessions is in progress. By default: one of the agent's own session-id variables is set.
    virtual bool detect_session() const;
    // Whether the current process runs inside this agent: its session signal, or a weaker sign
    // (a file the agent leaves behind, a key exported in the shell) that the registry asks only
    // when no agent has a session signal. A file this tool writes while wiring the agent is
    // never a sign: it is there whether the agent runs or not.
    virtual bool detect() const { return detect_session(); }
    // The agent's current session in the repository, or none.
    std::optional<std::string> get_session_id(const fs::path& repo_root) const;
    // The uploaded telemetry of a session (the current one when `session_id` is none).
    std::optional<AgentTelemetry> get_telemetry_for_session(
        const fs::path& repo_root, const std::optional<std::string>& session_id) const;
    // The local-only facts of a session (the current one when `session_id` is none).
    std::optional<session_facts::SessionFacts> get_session_facts(
        const fs::path& repo_root, const std::optional<std::string>& session_id) const;
    // Why get_session_facts gave none: "store-missing", "session-missing", "parse-error"; the
    // default "unsupported" means the agent's sessions are not parsed at all. May raise.
    virtual std::string session_facts_failure_reason(
        const fs::path& repo_root, const std::optional<std::string>& session_id) const;
    // Which of this agent's sessions mention or produced each commit; commits without a session
    // may be missing. `since` lets transcripts older than it be skipped unread.
    ShaSessions sessions_mentioning(const fs::path& repo_root, const std::vector<std::string>& shas,
                                    std::optional<double> since,
                                    const std::optional<CommitTimes>& commit_times) const;
    // Writes the skill records (SkillRecord mappings) where this agent reads skills.
    virtual void write_skills(const fs::path& repo_root, const List& skills) const;
    // Whether the npx skills installer already links the platform skills for this agent.
    virtual bool npx_covers_skills(const fs::path& repo_root) const;
    virtual std::vector<HookRow> get_hook_configs() const { return {}; }
    virtual std::optional<HookRow> get_session_start_config() const { return std::nullopt; }
    // The attention item of a hook payload that signals that the agent needs a human, or none.
    virtual std::optional<AttentionItem> map_attention_event(const Value& payload) const;
    // Every session id of the repository, newest first. Default: the current session alone.
    virtual std::vector<std::string> list_session_ids(const fs::path& repo_root) const;
    // Session rows (maps holding at least "id"), newest first. Default: one {"id"} row per
    // list_session_ids entry.
    virtual List list_sessions(const fs::path& repo_root) const;

    // get_session_facts, and when it gives none, session_facts_failure_reason with the same
    // arguments. Never raises: a failing reason lookup leaves the reason none.
    SessionFactsResult get_session_facts_result(const fs::path& repo_root,
                                                const std::optional<std::string>& session_id) const;

  protected:
    // What the public operations of the same meaning run inside their guard; the defaults find
    // nothing.
    virtual std::optional<std::string> lookup_session_id(const fs::path& repo_root) const;
    virtual std::optional<AgentTelemetry> collect_telemetry(
        const fs::path& repo_root, const std::optional<std::string>& session_id) const;
    virtual std::optional<session_facts::SessionFacts> collect_session_facts(
        const fs::path& repo_root, const std::optional<std::string>& session_id) const;
    virtual ShaSessions scan_for_commits(const fs::path& repo_root,
                                         const std::vector<std::string>& shas,
                                         std::optional<double> since,
                                         const std::optional<CommitTimes>& commit_times) const;

  private:
    AdapterTraits traits_;
    SessionReaders readers_;
};

// Runs `work` and returns its answer; an ordinary error (anything but an interrupt or an exit
// request) is logged at DEBUG as the message followed by the error's details, and gives
// `fallback`. This is the guard
// every public adapter operation and best-effort analysis step wraps itself in.
template <class Work, class T = std::invoke_result_t<Work>>
T debug_guarded(std::string_view message, std::type_identity_t<T> fallback, Work&& work) {
    return best_effort::guarded(work, [&](const std::exception& error) -> T {
        log::debug(std::string(message) + "\n" + best_effort::error_details(error));
        return std::move(fallback);
    });
}

// Whether the environment variable `name` holds a non-empty value.
bool env_is_set(const char* name);

// The nearest regular file (links followed) at `relative` below the working directory or one
// of its ancestors, up to the file-system root, or none: where agents look for their settings
// and history files. Raises when the working directory cannot be resolved (it was deleted).
std::optional<fs::path> nearest_file_upwards(const fs::path& relative);

// An integer for every value, never raising: integers as they are, booleans as 0 or 1, finite
// floats truncated toward zero, texts holding a decimal integer (surrounding blanks allowed)
// parsed; everything else, none included, gives 0.
std::int64_t safe_int(const Value& value);
// The integer a text holds in decimal (an optional sign, surrounding blanks allowed), or none.
std::optional<std::int64_t> parse_decimal_int(std::string_view text);

// `path` made absolute and normalised, every symbolic link resolved as far as it exists: the
// form in which agents record a session's working folder. None when that fails.
std::optional<std::string> resolved_text(const fs::path& path);

// Seconds since the epoch of an ISO 8601 date or date-time such as "2025-01-31T09:15:02.123Z"
// (a blank may stand for "T"; an offset "Z" or "+hh:mm" is honoured, a missing one means UTC),
// or none for anything else, a value that is not text included. Never raises.
std::optional<double> parse_iso_time(const Value& value);

// How long before a commit's time a session's commit call may lie and still count as the call
// that produced the commit. Commit times have whole seconds, so a call up to one second after
// the recorded time also counts.
inline constexpr double PRODUCER_WINDOW_SECONDS = 300.0;

// The longest transcript line a scan reads; a longer one is skipped unread.
inline constexpr std::size_t MAX_TRANSCRIPT_LINE_BYTES = std::size_t{64} << 20;

// Reads the time of a commit call from one raw transcript line, or none.
using CallTimeReader = std::function<std::optional<double>(std::string_view line)>;
// Whether a transcript line is a record whose mentions count.
using LineFilter = std::function<bool(std::string_view line)>;

// Finds mentions of a batch of commit ids in transcript text. A mention is a whole token (a run
// of hex digits with no letter, digit or underscore on either side; a JSON escape such as "\n"
// separates tokens) of at least SHA_PREFIX_LENGTH characters that is a prefix of a commit id of
// the batch. Ids that are not hexadecimal or are shorter than the prefix length are ignored.
class ShaMatcher {
  public:
    static constexpr std::size_t SHA_PREFIX_LENGTH = 7;

    explicit ShaMatcher(const std::vector<std::string>& shas);

    // False when there is nothing to look for.
    explicit operator bool() const { return !shas_.empty(); }
    // The short prefixes of the usable ids, in batch order.
    const std::vector<std::string>& prefixes() const { return prefixes_; }
    // Each id of the batch the text mentions, in the order of the mentions, repeats included.
    // Ids come back as the caller spelled them.
    std::vector<std::string> found_in(std::string_view text) const;
    // Reads the file once and returns (found, produced): the ids it mentions, and the ids for
    // which `call_time` gives, on some line, a time within PRODUCER_WINDOW_SECONDS before the
    // id's time in `commit_times`; each list in order of first evidence, without repeats. Only a
    // regular file is read, without blocking, and a line longer than `max_line_bytes` is skipped
    // unread; what cannot be opened gives two empty lists, a read that fails what came before.
    // With `mentions_in`, only the lines it accepts count for mentions; it is asked only of a
    // line that mentions an id.
    std::pair<std::vector<std::string>, std::vector<std::string>> scan_transcript(
        const fs::path& path, const std::optional<CommitTimes>& commit_times,
        const CallTimeReader& call_time, std::size_t max_line_bytes,
        const LineFilter& mentions_in = {}) const;

  private:
    // Where the first run of SHA_PREFIX_LENGTH hex digits at or after `from` begins, or npos.
    static std::size_t next_hex_run(std::string_view text, std::size_t from);
    // The nearest byte at or before `at` that no escape before it can cover, `floor` at the
    // earliest: escapes can be followed from there without knowing what came before.
    static std::size_t escape_free_point(std::string_view text, std::size_t floor, std::size_t at);
    // Where tokenizing resumes after the escapes that begin in [from, until), `from` being a
    // byte no escape covers: `from` itself when there are none, else the end of the last one.
    static std::size_t skip_escapes(std::string_view text, std::size_t from, std::size_t until);
    // Adds the ids the all-hex token begins to `mentions`.
    void match_token(std::string_view token, std::vector<std::string>& mentions) const;

    std::vector<std::string> shas_;     // as given
    std::vector<std::string> lowered_;  // lower-cased, same order
    std::vector<std::string> prefixes_;
    // The ids by their prefix's value as a number, for a lookup without building a string.
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> by_prefix_;
};

// The union of the two scan maps, in the same form: for each commit, the sessions that produced
// it first, then those that only mention it, without repeats.
ShaSessions merge_scan(const ShaSessions& mentioned, const ShaSessions& produced);

}  // namespace tavrin::adapter
