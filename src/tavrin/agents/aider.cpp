#include "tavrin/agents/aider.hpp"

#include <cstdlib>

namespace tavrin::aider {
namespace {

bool detect_aider() {
    // The variables say aider runs now; a history file may be left from an earlier session.
    return adapter::env_is_set("AIDER_MODEL") || adapter::env_is_set("AIDER_ANALYTICS_LOG") ||
           adapter::nearest_file_upwards(HISTORY_FILE).has_value();
}

}  // namespace

AiderAdapter::AiderAdapter()
    : AgentAdapter(adapter::AdapterTraits{.name = "aider", .provider = "aider"}) {}

bool AiderAdapter::detect() const {
    return adapter::debug_guarded("aider detection failed", false, detect_aider);
}

std::optional<std::string> AiderAdapter::lookup_session_id(const fs::path&) const {
    return std::nullopt;  // aider keeps no per-session id
}

std::unique_ptr<adapter::AgentAdapter> make_aider_adapter() {
    return std::make_unique<AiderAdapter>();
}

}  // namespace tavrin::aider
