/*
 * Resolves a session to its rollout file, walks that file once per call and reshapes the walk into
 * either telemetry or session facts. The two entry points share no state, so each resolves and
 * walks for itself, and a miss at either stage ends the call with none. Token totals go through
 * the same map in both, so the two views agree on how cached input is split off. The failure
 * reason is worked out separately, by repeating the lookup steps after the fact.
 */
#include "tavrin/agents/codex_cli_views.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "tavrin/agents/codex_cli_discovery.hpp"
#include "tavrin/agents/codex_cli_rollout.hpp"
#include "tavrin/utils/saturating.hpp"

namespace tavrin::codex_cli {
namespace {

Value count(std::int64_t tokens) { return Value(static_cast<long long>(tokens)); }

// How the last turn's input splits: the cached part and the new part when the cached count is
// a usable integer, else the whole as one segment.
List window_segments(std::int64_t used, const Value& cached) {
    auto segment = [](std::string_view kind, std::string_view label, std::int64_t tokens) {
        return Value(Map{{"kind", kind}, {"label", label}, {"tokens", count(tokens)}});
    };
    // The range check keeps both segments non-negative and their sum equal to the input. With 1000
    // used and 800 cached the split is 800 and 200; a cached count of 1200 would give -200, so the
    // whole 1000 is shown as one segment instead.
    if (cached.is_int() && cached.as_int() >= 0 && cached.as_int() <= used)
        return List{segment("cache-read", "Cache read", cached.as_int()),
                    segment("uncached", "New input", used - cached.as_int())};
    return List{segment("total", "Current window usage", used)};
}

std::optional<Map> context_sources(const CodexSessionWalk& walk) {
    List rows;
    auto add = [&](std::string_view kind, std::string_view label,
                   const std::optional<std::int64_t>& tokens) {
        // A zero count is treated like a missing one, so no empty row is listed.
        if (tokens && *tokens != 0)
            rows.push_back(Map{{"kind", kind},
                               {"label", label},
                               {"tokens", count(*tokens)},
                               {"confidence", "approx"}});
    };
    add("instructions", "Instructions", walk.context_instruction_tokens);
    add("skills", "Skills instructions & menu", walk.context_skill_tokens);
    if (rows.empty()) return std::nullopt;
    return Map{{"rows", std::move(rows)}};
}

Map context_window(const CodexSessionWalk& walk) {
    const Value window = walk.last_context_window.value_or(Value());
    // Without a usable last turn the fill level is unknown, which is reported as null rather than
    // 0; the window size may still be known and is kept.
    if (!walk.last_turn_usage)
        return Map{{"used", nullptr}, {"window", window}, {"segments", nullptr}};
    const Value turn(*walk.last_turn_usage);
    const std::int64_t used = adapter::safe_int(turn["input_tokens"]);
    return Map{{"used", count(used)},
               {"window", window},
               {"segments", window_segments(used, turn["cached_input_tokens"])}};
}

}  // namespace

// The input figure keeps its cached part, and the uncached figure is derived from it: input 1000
// with 800 cached gives 200. A cached count above the input is clamped to 0 instead of going
// negative.
Map token_map(const Map& totals) {
    const Value value(totals);
    const std::int64_t input = adapter::safe_int(value["input_tokens"]);
    const std::int64_t cached = adapter::safe_int(value["cached_input_tokens"]);
    return Map{
        {"input", count(input)},
        {"output", count(adapter::safe_int(value["output_tokens"]))},
        {"cache_read", count(cached)},
        {"cache_creation", 0},
        {"input_uncached", count(std::max<std::int64_t>(saturating::subtract(input, cached), 0))}};
}

std::optional<adapter::AgentTelemetry> extract_codex_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto path = resolve_session_file(repo_root, session_id);
    if (!path) return std::nullopt;
    auto walk = walk_session(*path);
    if (!walk) return std::nullopt;
    auto [breakdown, own_usage] = walk->histogram.result();
    // Tool calls alone are enough for a result, but then the token map and the API call count are
    // left unset.
    if (!walk->last_total_token_usage) {
        if (!breakdown) return std::nullopt;
        return adapter::AgentTelemetry{.model = walk->model,
                                       .completeness = "partial",
                                       .tool_breakdown = std::move(breakdown),
                                       .tavrin_tool_usage = std::move(own_usage)};
    }
    return adapter::AgentTelemetry{.tokens = token_map(*walk->last_total_token_usage),
                                   .model = walk->model,
                                   .api_call_count = walk->token_count_entries,
                                   .completeness = "complete",
                                   .tool_breakdown = std::move(breakdown),
                                   .tavrin_tool_usage = std::move(own_usage)};
}

std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto path = resolve_session_file(repo_root, session_id);
    if (!path) return std::nullopt;
    // A requested id is reported as given; the file is asked for its id only when the caller named
    // none.
    const std::optional<std::string> named =
        session_id ? session_id : extract_session_id_from_file(*path);
    auto walk = walk_session(*path);
    if (!walk) return std::nullopt;
    List trace = walk->trace_agg.finalize();
    // The walk keys changes by path to merge repeats; only the entries are passed on, in the map's
    // order.
    List written;
    for (const auto& [written_path, entry] : walk->written) written.push_back(entry);
    // The steps are derived from the trace and the written files, so this must run before both are
    // moved into the result below.
    List steps =
        session_facts::derive_activity_steps(trace, written, {}, walk->milestones.summary());
    return session_facts::SessionFacts{
        .session_id = named,
        .context_window = context_window(*walk),
        .trace = std::move(trace),
        .trace_supported = walk->saw_tool_event,
        .written_files = std::move(written),
        .writes_in_trace = false,
        .first_stable_tokens = std::nullopt,
        .steps = std::move(steps),
        .tokens = walk->last_total_token_usage
                      ? std::optional(token_map(*walk->last_total_token_usage))
                      : std::nullopt,
        .tavrin_usage = walk->histogram.result().second,
        .context_sources = context_sources(*walk),
    };
}

// The checks run in the order in which the lookup can fail, and the last answer is reached by
// elimination: the rollout is not opened again here. An error while examining the sessions
// directory also counts as a missing store.
std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id) {
    std::error_code error;
    if (!fs::is_directory(sessions_dir(), error)) return "store-missing";
    if (!resolve_session_file(repo_root, session_id)) return "session-missing";
    return "parse-error";
}

}  // namespace tavrin::codex_cli
