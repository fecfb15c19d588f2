#pragma once
// Whether this process runs inside some AI coding agent's session, told by the variables the
// agents set for the commands they spawn. It says that an agent is present, not which one.

#include <array>
#include <string_view>

namespace tavrin::agent_environment {

inline constexpr std::array<std::string_view, 8> AGENT_ENV_VARS{
    "CLAUDE_CODE",       "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT",
    "CURSOR_SESSION_ID", "CURSOR_TRACE_ID", "AIDER_MODEL",
    "CODEX_ENV",         "GEMINI_CLI",
};

// True when any of AGENT_ENV_VARS is set to a non-empty value (whatever the value says).
// Reads the environment afresh on every call.
bool is_agent_environment();

}  // namespace tavrin::agent_environment
