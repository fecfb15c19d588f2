/*
 * Turns one chat store into telemetry or session facts. Both views locate the store, then walk its
 * blobs row by row: a cheap byte test picks the blobs worth parsing, and each named tool-call
 * block feeds the histogram, the trace aggregate and the call count together. A database error
 * during the walk discards everything gathered, so neither view is built from half a failed read.
 */
#include "tavrin/agents/cursor_store.hpp"

#include <utility>

#include "tavrin/agents/cursor_chats.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/json_lines.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/sqlite.hpp"

namespace tavrin::cursor {
namespace {

// Whether a message blob may hold a tool-call block, judged on its bytes: it names the block
// type, or holds an escape under which the name could hide. Most blobs fail both tests and are
// never parsed.
bool may_hold_tool_call(std::string_view blob) {
    return blob.find("tool-call") != std::string_view::npos ||
           blob.find("\\u") != std::string_view::npos;
}

void add_tool_call(const Value& block, CursorSessionWalk& walk) {
    if (!block.is_map() || block["type"] != Value("tool-call")) return;
    const Value& name = block["toolName"];
    // Skipping a nameless block before any counter moves keeps the histogram, count and trace in
    // agreement.
    if (!name.is_string() || name.as_string().empty()) return;
    walk.histogram.observe(name.as_string());
    ++walk.tool_call_count;
    session_facts::classify_generic_tool(name.as_string(), walk.trace_agg);
}

// Adds the tool-call blocks of one row's blob: JSON objects start with "{", index blobs are
// passed over unread.
void add_blob(std::string_view blob, json_lines::Decoder& decoder, CursorSessionWalk& walk) {
    if (!blob.starts_with('{') || !may_hold_tool_call(blob)) return;
    const std::optional<Value> message = decoder.decode(blob);
    if (!message || !message->is_map()) return;
    const Value& content = (*message)["content"];
    if (!content.is_list()) return;
    for (const Value& block : content.as_list()) add_tool_call(block, walk);
}

void read_blobs(const sqlite::Connection& store, CursorSessionWalk& walk) {
    auto rows = store.prepare("SELECT id, data FROM blobs");
    json_lines::Decoder decoder;
    std::size_t examined = 0;
    while (rows.step()) {
        // Index blobs count too. Exactly 20000 rows end the loop normally; row 20001 is dropped
        // with a log line, and what was gathered so far is kept.
        if (++examined > MAX_BLOB_ROWS) {
            log::debug("Cursor store.db blob scan truncated at " + std::to_string(MAX_BLOB_ROWS) +
                       " rows");
            return;
        }
        if (const auto blob = rows.blob(1)) add_blob(*blob, decoder, walk);
    }
}

}  // namespace

std::optional<CursorSessionWalk> walk_session(const fs::path& db_path) {
    // Opened outside the try block, so only errors after opening become none.
    const sqlite::Connection store =
        sqlite::Connection::open_read_only(db_path, {.busy_timeout = STORE_BUSY_TIMEOUT});
    CursorSessionWalk walk;
    try {
        read_blobs(store, walk);
    } catch (const sqlite::Error& error) {
        best_effort::report("Reading the Cursor chat store " + db_path.string(), error,
                            {.audible = false});
        return std::nullopt;
    }
    return walk;
}

std::optional<adapter::AgentTelemetry> extract_session_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto store = resolve_store(repo_root, session_id);
    if (!store) return std::nullopt;
    const auto walk = walk_session(store->db);
    if (!walk) return std::nullopt;
    auto [breakdown, usage] = walk->histogram.result();
    if (!breakdown && !usage) return std::nullopt;
    // Without a caller's id the chat was picked by launch folder and timestamp, hence "heuristic".
    return adapter::AgentTelemetry{
        .tokens = std::nullopt,
        .completeness = "complete",
        .session_id_match = session_id ? "explicit" : "heuristic",
        .tool_breakdown = std::move(breakdown),
        .tavrin_tool_usage = std::move(usage),
    };
}

std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto store = resolve_store(repo_root, session_id);
    if (!store) return std::nullopt;
    const auto walk = walk_session(store->db);
    if (!walk) return std::nullopt;
    session_facts::SessionFacts facts{.session_id = store->session_id};
    // The trace must be set before the steps, which are derived from it.
    facts.trace = walk->trace_agg.finalize();
    // A chat without tool calls still gives facts, marked as having no trace, whereas telemetry
    // gives none.
    facts.trace_supported = walk->tool_call_count > 0;
    facts.steps = session_facts::derive_activity_steps(facts.trace, facts.written_files, List{});
    facts.tavrin_usage = walk->histogram.result().second;
    return facts;
}

std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id) {
    // The folder is tested first because resolve_store also gives none when it is missing.
    if (!fs::is_directory(chats_root())) return "store-missing";
    if (!resolve_store(repo_root, session_id)) return "session-missing";
    return "parse-error";
}

}  // namespace tavrin::cursor
