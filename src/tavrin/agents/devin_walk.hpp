#pragma once
// One read-only pass over one Devin session in Devin's store, and the observation of each tool
// call in it. Devin records the message chain anew for every model request, so one message is
// stored in many rows: the walk keeps the last row of each message id, at the place of the
// first, and counts each request's usage once. Both views of a session (the uploaded telemetry
// and the local-only facts) are built from the one record it returns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "tavrin/agents/session_facts.hpp"
#include "tavrin/agents/tool_histogram.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::devin {

namespace fs = std::filesystem;

// Devin's shell tools.
inline const session_facts::NameSet SHELL_TOOLS{"exec", "shell_command"};
// Devin's tool names by role.
extern const session_facts::ToolVocabulary DEVIN_VOCAB;

// The parse state of one session. The trace, written files and milestones hold full paths and
// raw commands and feed only the local facts; telemetry reads the request metrics, the model and
// the histogram.
struct DevinSessionWalk {
    DevinSessionWalk();

    Map request_metrics;  // request id -> that request's metrics object, in order of first use
    std::optional<std::string> model;
    tool_histogram::ToolHistogram histogram;
    session_facts::TraceAgg trace_agg;
    bool saw_tool_event = false;
    Map written;  // path -> {"path", "change"}, at most session_facts::MAX_WRITTEN_FILES paths
    session_facts::MilestoneTracker milestones;

    // {"input", "output", "cache_read", "cache_creation", "input_uncached"} summed over the
    // requests, each once; none without request metrics.
    std::optional<Map> token_summary() const;
    // The last request's full prompt (uncached input, cache read and cache creation); none
    // without request metrics.
    std::optional<std::int64_t> last_request_prompt_total() const;
};

// Walks the session `session_id` (already resolved against the repository); `memory_keys` is the
// histogram's allow-list of memory reads, and relative written paths are probed under
// `repo_root`. None when there is no store, the session has no row in it, or a query fails
// (logged at DEBUG); other errors propagate.
std::optional<DevinSessionWalk> walk_session(const std::string& session_id,
                                             std::optional<std::set<std::string>> memory_keys,
                                             const fs::path& repo_root);

// Feeds one tool call ({"id", "name", "arguments"}) into the record.
void observe_tool_call(DevinSessionWalk& state, const Map& call, const fs::path& repo_root);

}  // namespace tavrin::devin
