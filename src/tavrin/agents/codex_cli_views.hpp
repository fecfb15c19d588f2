#pragma once
// The two views of one Codex CLI session, each built from one walk of its rollout: the uploaded
// telemetry that commit capture attaches to a commit (cumulative tokens, model, API call count,
// the allow-listed tool histogram) and the local-only session facts of the session commands
// (context window, cached prefix, trace, written files, steps). Both may raise; the adapter
// operations guard them.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/session_facts.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::codex_cli {

namespace fs = std::filesystem;

// {"input", "output", "cache_read", "cache_creation", "input_uncached"} of Codex's cumulative
// totals, whose input count includes the cached input; Codex reports no cache writes.
Map token_map(const Map& totals);

// The session's telemetry; none when no rollout resolves, it cannot be read, or it carries
// neither token totals nor tool calls. Without totals it is the partial form.
std::optional<adapter::AgentTelemetry> extract_codex_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// The session's local-only facts; none when no rollout resolves or it cannot be read.
std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// Why build_session_facts gave none: "store-missing" (no sessions directory), "session-missing" (no
// rollout resolves) or "parse-error".
std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id);

}  // namespace tavrin::codex_cli
