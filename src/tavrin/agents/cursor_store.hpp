#pragma once
// The two measured views of one Cursor chat, built from one pass over its store.db: the
// uploaded telemetry (the tool breakdown) and the local-only facts (the trace and activity
// steps). The store is content-addressed: its `blobs` table holds JSON message blobs beside
// binary index blobs; of a message only the names of its tool-call blocks are read, never its
// text, arguments or results. Cursor keeps no token counts, so neither view has any.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/session_facts.hpp"
#include "tavrin/agents/tool_histogram.hpp"

namespace tavrin::cursor {

namespace fs = std::filesystem;

// The most rows of `blobs` one walk examines, whatever they hold.
inline constexpr std::size_t MAX_BLOB_ROWS = 20000;
// How long a statement waits for Cursor's lock on a store.
inline constexpr std::chrono::milliseconds STORE_BUSY_TIMEOUT{1000};

// What one walk of a store gathers; both views are built from it.
struct CursorSessionWalk {
    tool_histogram::ToolHistogram histogram;
    session_facts::TraceAgg trace_agg;
    std::int64_t tool_call_count = 0;
};

// One pass over the store's blobs. None when the database fails after it was opened (no
// `blobs` table, not a database, locked past the wait); an error opening it reaches the caller.
std::optional<CursorSessionWalk> walk_session(const fs::path& db_path);

// The tool breakdown of a chat (the repository's newest one when no id is given), or none when
// there is no store or no counted tool call. Errors of locating or opening the store reach the
// caller.
std::optional<adapter::AgentTelemetry> extract_session_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// The facts of a chat, carrying the id of the chat whose store was walked. Errors as above.
std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// Why build_session_facts gave none: "store-missing" without a chats folder, "session-missing"
// without the chat's store, else "parse-error". Walks nothing; file-system errors reach the caller.
std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id);

}  // namespace tavrin::cursor
