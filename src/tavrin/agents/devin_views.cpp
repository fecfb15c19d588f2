/*
 * Builds two results from a walk of one Devin session, the telemetry and the session facts, and
 * names a reason when there are no facts. Both builders resolve the session against the repository
 * before walking it, and nothing is kept between calls, so each call reads the store afresh. The
 * reason is found by repeating the lookup steps in order and naming the first that fails.
 */
#include "tavrin/agents/devin_views.hpp"

#include <system_error>
#include <utility>

#include "tavrin/agents/devin_store.hpp"
#include "tavrin/agents/devin_walk.hpp"

namespace tavrin::devin {
namespace {

// Hands the session id back through `resolved`, because a caller that passed none does not know
// which session was picked. It is set before the walk, so it can hold an id even when the result
// is none.
std::optional<DevinSessionWalk> resolve_and_walk(const fs::path& repo_root,
                                                 const std::optional<std::string>& session_id,
                                                 std::string& resolved) {
    const auto session = resolve_session(repo_root, session_id);
    if (!session) return std::nullopt;
    resolved = *session;
    return walk_session(*session, tool_histogram::governed_memory_keys(repo_root), repo_root);
}

std::optional<Value> optional_count(const std::optional<std::int64_t>& count) {
    if (!count) return std::nullopt;
    return Value(static_cast<long long>(*count));
}

}  // namespace

std::optional<adapter::AgentTelemetry> extract_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    std::string resolved;
    auto walk = resolve_and_walk(repo_root, session_id, resolved);
    if (!walk) return std::nullopt;
    auto [breakdown, own_usage] = walk->histogram.result();
    auto tokens = walk->token_summary();
    // Either part is enough for a report: a session with tool calls but no request metrics is
    // returned as "partial", one with metrics as "complete".
    if (!tokens && !breakdown) return std::nullopt;
    // Metrics are keyed by request id, so this counts distinct requests; zero is reported as no
    // count.
    const auto requests = static_cast<std::int64_t>(walk->request_metrics.size());
    const bool complete = tokens.has_value();
    return adapter::AgentTelemetry{
        .tokens = std::move(tokens),
        .model = walk->model,
        .api_call_count = requests > 0 ? std::optional(requests) : std::nullopt,
        .completeness = complete ? "complete" : "partial",
        .session_id_match = session_id ? "explicit" : "heuristic",
        .tool_breakdown = std::move(breakdown),
        .tavrin_tool_usage = std::move(own_usage),
        .skill_calls = walk->histogram.skill_calls(),
        .memory_reads = walk->histogram.memory_reads(),
    };
}

std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    std::string resolved;
    auto walk = resolve_and_walk(repo_root, session_id, resolved);
    if (!walk) return std::nullopt;
    List trace = walk->trace_agg.finalize();
    List written;
    for (const auto& [path, entry] : walk->written) written.push_back(entry);
    // The window is derived from the model's name, so a session without a model has none; the
    // "window" key is still written, with an empty value.
    const auto window = walk->model ? session_facts::claude_window_for(*walk->model) : std::nullopt;
    // Must run before `trace` and `written` are moved into the result below.
    List steps = session_facts::derive_activity_steps(trace, written, {},
                                                      walk->milestones.summary(), DEVIN_VOCAB);
    const auto used = optional_count(walk->last_request_prompt_total());
    return session_facts::SessionFacts{
        .session_id = resolved,
        .context_window = Map{{"used", used ? *used : Value()},
                              {"window", optional_count(window).value_or(Value())}},
        .trace = std::move(trace),
        .trace_supported = walk->saw_tool_event,
        .written_files = std::move(written),
        .writes_in_trace = true,
        .first_stable_tokens = std::nullopt,
        .steps = std::move(steps),
        .tokens = walk->token_summary(),
        .tavrin_usage = walk->histogram.result().second,
    };
}

std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id) {
    const auto db = session_db_path();
    std::error_code error;
    if (!db || !fs::is_regular_file(*db, error)) return "store-missing";
    // A store that exists but cannot be opened lists no sessions, so it ends here as
    // "session-missing". "parse-error" is what remains once the session resolves.
    if (!resolve_session(repo_root, session_id)) return "session-missing";
    return "parse-error";
}

}  // namespace tavrin::devin
