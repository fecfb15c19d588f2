#pragma once
// The agent registry: every agent adapter registered once, by its canonical name, in the order
// detection asks them. Callers never name a concrete adapter; they ask the registry. Each
// adapter's name is that of its row in core/agent_descriptors.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::adapter_registry {

using adapter::AgentAdapter;

using AdapterFactory = std::function<std::unique_ptr<AgentAdapter>()>;

// The canonical form of an agent name given by a user, a hook, a configuration or the
// environment: trimmed, lower-cased, blanks and underscores as "-", then the aliases of the
// agent descriptors ("claude" -> "claude-code", "codex" -> "codex-cli", "gemini" ->
// "gemini-cli", ...). A name no alias knows comes back in that folded form.
std::string normalize_agent_name(std::string_view name);

// The adapter registered under the canonical form of `name`, or null.
const AgentAdapter* get_adapter_by_name(std::string_view name);

// Every registered adapter once, in registry order.
std::vector<const AgentAdapter*> iter_adapters();

// The adapter of the agent this process runs under, or null: the first in registry order whose
// detect_session() holds, else the first whose detect() holds.
const AgentAdapter* detect_active_agent();

// The name of the agent this process runs under, "unknown" when none is detected.
std::string detect_source_agent_name();

// Replaces the registered adapters for its lifetime, for tests and for embedding the analysis
// in another host. Scopes nest; the previous set comes back when a scope ends.
class ScopedAdapterRegistry {
  public:
    explicit ScopedAdapterRegistry(std::vector<std::unique_ptr<AgentAdapter>> adapters);
    ~ScopedAdapterRegistry();
    ScopedAdapterRegistry(const ScopedAdapterRegistry&) = delete;
    ScopedAdapterRegistry& operator=(const ScopedAdapterRegistry&) = delete;

  private:
    std::vector<std::unique_ptr<AgentAdapter>> adapters_;
    const std::vector<std::unique_ptr<AgentAdapter>>* previous_;
};

}  // namespace tavrin::adapter_registry
