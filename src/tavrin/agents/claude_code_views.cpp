/*
 * Turns one Claude Code transcript into two results: the telemetry record and the local session
 * facts. Both entry points first resolve the transcript and return none without one. The telemetry
 * path walks incrementally through a store under the configuration directory, then folds the
 * subagent transcripts' tool use into the main histogram while keeping their tokens apart. The
 * facts path does a full walk of the main transcript alone, because it needs the trace, writes,
 * commands and latest usage that the telemetry walk does not return. The failure reason is worked
 * out afterwards from the disk, not carried over from the failed call.
 */
#include "tavrin/agents/claude_code_views.hpp"

#include <system_error>
#include <utility>

#include "tavrin/agents/claude_code_discovery.hpp"
#include "tavrin/agents/claude_code_transcript.hpp"
#include "tavrin/agents/context_makeup.hpp"
#include "tavrin/agents/tool_histogram.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/file_status.hpp"

namespace tavrin::claude_code {
namespace {

constexpr std::string_view SUBAGENT_PREFIX = "agent-";
constexpr std::string_view TRANSCRIPT_SUFFIX = ".jsonl";

// Passed to the context makeup by both views, so that both ask for the same agent's makeup.
constexpr std::string_view AGENT_NAME = "claude-code";

bool is_subagent_transcript_name(std::string_view name) {
    // The shortest name accepted is "agent-.jsonl", 6 + 6 = 12 characters. The comparison is
    // case-sensitive.
    return name.size() >= SUBAGENT_PREFIX.size() + TRANSCRIPT_SUFFIX.size() &&
           name.starts_with(SUBAGENT_PREFIX) && name.ends_with(TRANSCRIPT_SUFFIX);
}

// Adds the walks of the subagent transcripts in <session id>/subagents/ beside the main
// transcript: their totals into `totals`, their tool use into `histogram`. A folder or file
// that is a symbolic link is not followed; an error while listing or probing ends the loop
// with what was merged so far.
void merge_subagents(const fs::path& main_transcript,
                     const std::optional<std::set<std::string>>& memory_keys,
                     const std::optional<fs::path>& store, UsageTotals& totals,
                     tool_histogram::ToolHistogram& histogram) {
    // The stem is the file name without its extension: /p/abc.jsonl leads to /p/abc/subagents.
    const fs::path dir = main_transcript.parent_path() / main_transcript.stem() / "subagents";
    if (!file_status::directory_entry_at(dir)) return;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        if (!is_subagent_transcript_name(path.filename().string())) continue;
        const bool regular = fs::is_regular_file(path, error);
        if (error) return;
        // is_regular_file follows links, so a link to a regular file passes it; this second probe
        // is what keeps such a link out.
        const bool link = fs::is_symlink(path, error);
        if (error) return;
        if (!regular || link) continue;
        auto walk = walk_telemetry(path, memory_keys, store);
        // A transcript that cannot be walked is left out on its own; the remaining ones are still
        // merged.
        if (!walk) continue;
        // Just the totals and histogram are taken over. A subagent's model and first stable tokens
        // are dropped, so the caller's values keep describing the main transcript.
        totals += walk->totals;
        histogram.merge(walk->histogram);
    }
}

// Where the telemetry walks remember how far they got: a commit in a long session then walks
// only what the session appended since the last commit. None without a home directory.
std::optional<fs::path> walk_store() {
    const auto home = settings::find_home_directory();
    // An empty result is valid for walk_telemetry, which then walks the whole transcript.
    if (!home) return std::nullopt;
    return settings::get_config_dir() / "transcript-walks";
}

// The three parts of the latest usage's input, those above zero, in this order.
List context_segments(std::int64_t cached, std::int64_t created, std::int64_t new_input) {
    const std::array<std::tuple<std::string_view, std::string_view, std::int64_t>, 3> segments{{
        {"stable", "Cached context (system, tools, conversation)", cached},
        {"cache-write", "Newly cached this turn", created},
        {"conversation", "New input this turn", new_input},
    }};
    List kept;
    for (const auto& [kind, label, tokens] : segments) {
        // With 900 cached, 0 created and 20 new tokens the list holds "stable" and "conversation";
        // the empty "cache-write" part is left out.
        if (tokens > 0)
            kept.push_back(
                Map{{"kind", kind}, {"label", label}, {"tokens", static_cast<long long>(tokens)}});
    }
    return kept;
}

// {"used", "window", "segments"}: how full the context was at the latest response.
Map context_window(const ClaudeSessionWalk& walk) {
    Value used;
    Value segments;
    // Without a counted response, "used" and "segments" keep their default Value, while the window
    // is still looked up.
    if (walk.latest_usage) {
        const Value usage(*walk.latest_usage);
        const std::int64_t new_input = adapter::safe_int(usage["input_tokens"]);
        const std::int64_t cached = adapter::safe_int(usage["cache_read_input_tokens"]);
        const std::int64_t created = adapter::safe_int(usage["cache_creation_input_tokens"]);
        // Output tokens are not part of the sum: 20 new, 900 cached and 100 created give 1020.
        used = static_cast<long long>(new_input + cached + created);
        segments = context_segments(cached, created, new_input);
    }
    const auto window = session_facts::claude_window_for(walk.latest_model.value_or(""));
    return Map{{"used", std::move(used)},
               {"window", window ? Value(static_cast<long long>(*window)) : Value()},
               {"segments", std::move(segments)}};
}

// Keeps the walk's order of first use, which derive_activity_steps receives together with the
// trace and the written files.
List command_records(const ClaudeSessionWalk& walk) {
    List commands;
    for (const ShellCommand& command : walk.commands_by_id) commands.push_back(command.record());
    return commands;
}

}  // namespace

std::optional<adapter::AgentTelemetry> extract_session_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto path = resolve_session_file(repo_root, session_id);
    if (!path) return std::nullopt;
    // Read once and used for the main and the subagent walks alike, so the merged histogram rests
    // on one allow-list.
    const auto memory_keys = tool_histogram::governed_memory_keys(repo_root);
    const auto store = walk_store();
    auto walk = walk_telemetry(*path, memory_keys, store);
    // Decided by the main transcript alone: when it counted no call, the subagents are not looked
    // at, even if they made some.
    if (!walk || walk->totals.api_calls == 0) return std::nullopt;

    adapter::AgentTelemetry telemetry{
        .tokens = walk->totals.token_map(),
        .model = walk->latest_model,
        .api_call_count = walk->totals.api_calls,
        .completeness = "complete",
    };
    // A separate sum, so that the token map already stored in the telemetry stays that of the main
    // transcript.
    UsageTotals subagents;
    // A reference, not a copy: merge_subagents changes the walk's histogram in place. The results,
    // skill calls and memory reads below must therefore be read after the merge, or the subagents'
    // tool use would be missing.
    tool_histogram::ToolHistogram& histogram = walk->histogram;
    merge_subagents(*path, memory_keys, store, subagents, histogram);
    if (subagents.api_calls > 0) telemetry.subagent_tokens = subagents.token_map();

    auto [breakdown, own_usage] = histogram.result();
    telemetry.tool_breakdown = std::move(breakdown);
    telemetry.tavrin_tool_usage = std::move(own_usage);
    telemetry.skill_calls = histogram.skill_calls();
    telemetry.memory_reads = histogram.memory_reads();
    telemetry.context_makeup =
        context_makeup::compute_context_makeup(repo_root, walk->first_stable_tokens, AGENT_NAME);
    List skills_used;
    // Takes the names and drops the counts, so skill_calls has to be assigned before this loop.
    for (const auto& [skill, count] : *telemetry.skill_calls) skills_used.emplace_back(skill);
    telemetry.skills_used = std::move(skills_used);
    return telemetry;
}

std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto path = resolve_session_file(repo_root, session_id);
    if (!path) return std::nullopt;
    const auto walk = walk_session(*path);
    // An empty transcript (0 valid, 0 invalid) still gives facts, and so does one with 1 valid and
    // 3 invalid lines; 0 valid and 3 invalid gives none.
    if (!walk || (walk->valid_entries == 0 && walk->invalid_entries > 0)) return std::nullopt;

    List trace = walk->trace_agg.finalize();
    // Has to run before the result is built, because the trace is moved into it there.
    List steps = session_facts::derive_activity_steps(trace, walk->written, command_records(*walk));
    std::optional<Map> tokens;
    // A session without a counted call still has facts, just with its tokens unset; the telemetry
    // view gives none in that case.
    if (walk->totals.api_calls > 0) tokens = walk->totals.token_map();
    return session_facts::SessionFacts{
        .session_id = path->stem().string(),
        .context_window = context_window(*walk),
        .trace = std::move(trace),
        .trace_supported = true,
        .written_files = walk->written,
        .writes_in_trace = true,
        .first_stable_tokens = walk->first_stable_tokens,
        .steps = std::move(steps),
        .tokens = std::move(tokens),
        .tavrin_usage = walk->histogram.result().second,
        .context_makeup = adapter::debug_guarded(
            std::string(context_makeup::LOG_TAG) + " computation failed", std::optional<Map>(),
            [&] {
                // Guarded here so that a failing makeup costs this one field and not the whole set
                // of facts. The telemetry view calls the same function unguarded.
                return context_makeup::compute_context_makeup(repo_root, walk->first_stable_tokens,
                                                              AGENT_NAME);
            }),
    };
}

std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id) {
    // The checks go from the widest cause to the narrowest, and the last answer is what remains.
    // Call this after build_session_facts gave none: for a readable session it would also say
    // "parse-error".
    if (candidate_project_dirs(repo_root).empty()) return "store-missing";
    if (!resolve_session_file(repo_root, session_id)) return "session-missing";
    // Also the answer for a transcript that resolves but is over the size limit or cannot be read,
    // since it is not opened again here.
    return "parse-error";
}

}  // namespace tavrin::claude_code
