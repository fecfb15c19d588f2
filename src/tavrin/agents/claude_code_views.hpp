#pragma once
// The two views of one Claude Code session, each built from a single walk of its transcript:
// the uploaded telemetry that commit capture attaches to a commit (token sums, model, the
// allow-listed tool histogram, context makeup) and the local-only session facts that the session
// commands hand to the desktop app (context window, trace, written files, steps). Both may
// raise; the adapter operations guard them.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/session_facts.hpp"

namespace tavrin::claude_code {

namespace fs = std::filesystem;

// The session's main transcript plus the subagent transcripts beside it, as AgentTelemetry;
// none when no transcript resolves, it cannot be walked, or it counted no API call. Token
// fields and the model describe the main transcript; subagent spend is in subagent_tokens,
// while the tool fields include the subagents' tool use.
std::optional<adapter::AgentTelemetry> extract_session_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// The session's local-only facts; none when no transcript resolves, it cannot be walked, or
// every non-blank line failed to decode.
std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// Why build_session_facts gave none: "store-missing" (no project folder could hold the repository's
// sessions), "session-missing" (no transcript resolves) or "parse-error".
std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id);

}  // namespace tavrin::claude_code
