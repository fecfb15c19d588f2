#pragma once
// "Which session am I in?" One precedence chain for every agent, which always says which tier
// answered: an id the harness bound into the environment, the agent's own per-process session
// variable, or the adapter's guess from its session store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::adapter {
class AgentAdapter;
}

namespace tavrin::current_session {

// Where a resolved session id came from.
inline constexpr std::string_view SOURCE_BOUND = "bound";            // TAVRIN_SESSION_ID
inline constexpr std::string_view SOURCE_AGENT_ENV = "agent-env";    // the agent's own variable
inline constexpr std::string_view SOURCE_DETECTED = "detected";      // the adapter's guess
inline constexpr std::string_view SOURCE_UNRESOLVED = "unresolved";  // nothing answered

// The variable through which a spawning harness binds the session id.
inline constexpr std::string_view HARNESS_SESSION_ENV = "TAVRIN_SESSION_ID";

struct ResolvedSession {
    std::optional<std::string> session_id;  // none exactly when the source is "unresolved"
    std::string source;

    friend bool operator==(const ResolvedSession&, const ResolvedSession&) = default;
};

// The agent's own session id from its environment variables alone, for a canonical agent name;
// none for an unknown agent or when the registry cannot be asked.
std::optional<std::string> native_session_id(std::string_view agent_name);

// The whole chain for one adapter (none gives "unresolved" without reading anything).
ResolvedSession resolve_session(const adapter::AgentAdapter* adapter,
                                const std::filesystem::path& repo_root);

}  // namespace tavrin::current_session
