/*
 * Answers which session is current by trying sources in a fixed order and stopping at the first
 * usable one. Environment values pass through one helper that treats a blank variable like an
 * unset one, so a blank never blocks a later source. resolve_session pairs its answer with the
 * tier that gave it, while native_session_id looks only at the variables the adapter lists.
 */
#include "tavrin/agents/current_session.hpp"

#include <cstdlib>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::current_session {

namespace {

// The first of the named environment variables whose value is non-empty once trimmed, trimmed.
std::optional<std::string> first_env_value(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const char* raw = std::getenv(name.c_str());
        // getenv gives null for an unset name, and a string_view must not be built from null.
        const std::string_view value = text::strip(raw ? raw : "");
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> native_session_id(std::string_view agent_name) {
    const adapter::AgentAdapter* adapter = adapter::debug_guarded(
        "Could not load adapter " + std::string(agent_name) + " for a native session id", nullptr,
        [&] { return adapter_registry::get_adapter_by_name(agent_name); });
    if (adapter == nullptr) return std::nullopt;
    return first_env_value(adapter->session_id_env_vars());
}

ResolvedSession resolve_session(const adapter::AgentAdapter* adapter,
                                const std::filesystem::path& repo_root) {
    if (adapter == nullptr) return {std::nullopt, std::string(SOURCE_UNRESOLVED)};
    if (auto bound = first_env_value({std::string(HARNESS_SESSION_ENV)}))
        return {std::move(bound), std::string(SOURCE_BOUND)};
    if (auto own = first_env_value(adapter->session_id_env_vars()))
        return {std::move(own), std::string(SOURCE_AGENT_ENV)};
    auto detected = adapter->get_session_id(repo_root);
    // An empty guess counts as no answer; unlike the environment values, it is not trimmed.
    if (detected && !detected->empty()) return {std::move(detected), std::string(SOURCE_DETECTED)};
    return {std::nullopt, std::string(SOURCE_UNRESOLVED)};
}

}  // namespace tavrin::current_session
