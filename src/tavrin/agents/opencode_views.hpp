#pragma once
// The two measured views of one OpenCode session: the local-only facts, read from the global
// store (the token aggregate of the session's row and the tool calls among its message parts),
// and the uploaded telemetry, summed from the message table of the per-repository store, or of
// the global store when the repository has none. The global store's input counts leave the
// cached part out; its splits add it back for the input served.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/session_facts.hpp"

namespace tavrin::opencode {

namespace fs = std::filesystem;

// The facts of the session `session_id` of this repository; none without a global store or a
// session id, and when the store has no such session or cannot be read (logged at DEBUG).
// Throws only when locating the global store fails.
std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// Why build_session_facts gave none: "store-missing", "session-missing" or "parse-error". Throws
// only when locating the global store fails.
std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id);

// The token sums and API-call count of a session (the repository's newest one when none is
// given) from the per-repository store; none when the store, its message table, a token or a
// session column, or the session's rows are missing. Without a per-repository store: the sums
// of the session's assistant messages in the global store as they stand, the model of the
// newest, "partial" while a step's tokens are still unwritten; none when the session is not
// the repository's or has no such message. Throws when a store is damaged or locating the
// stores fails.
std::optional<adapter::AgentTelemetry> extract_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

}  // namespace tavrin::opencode
