#pragma once
// The two views of one Devin session, each from one walk: the uploaded telemetry (counts, the
// model and the tool histogram only) and the local-only session facts, with the reason when
// there are no facts.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::devin {

namespace fs = std::filesystem;

// None when the session does not resolve, cannot be walked, or has neither request metrics nor
// tool calls. May raise; the adapter guards it.
std::optional<adapter::AgentTelemetry> extract_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// None when the session does not resolve or cannot be walked. May raise; the adapter guards it.
std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id);

// "store-missing", "session-missing" or "parse-error". May raise.
std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id);

}  // namespace tavrin::devin
