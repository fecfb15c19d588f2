#include "tavrin/agents/adapter_registry.hpp"

#include <algorithm>
#include <utility>

#include "tavrin/agents/aider.hpp"
#include "tavrin/agents/claude_code.hpp"
#include "tavrin/agents/codex_cli.hpp"
#include "tavrin/agents/cursor.hpp"
#include "tavrin/agents/devin.hpp"
#include "tavrin/agents/gemini_cli.hpp"
#include "tavrin/agents/opencode.hpp"
#include "tavrin/core/agent_descriptors.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::adapter_registry {
namespace {

// One line per agent adapter, in the order detection asks them (between two agents that both
// say they run this process, the earlier wins). Each adapter module provides its factory, e.g.
// `claude_code::make_claude_code_adapter`.
std::vector<AdapterFactory> builtin_adapter_factories() {
    return {claude_code::make_claude_code_adapter,
            codex_cli::make_codex_cli_adapter,
            devin::make_devin_adapter,
            opencode::make_opencode_adapter,
            gemini_cli::make_gemini_cli_adapter,
            aider::make_aider_adapter,
            cursor::make_cursor_adapter};
}

const std::vector<std::unique_ptr<AgentAdapter>>& builtin_adapters() {
    static const std::vector<std::unique_ptr<AgentAdapter>> adapters = [] {
        std::vector<std::unique_ptr<AgentAdapter>> created;
        for (const auto& make : builtin_adapter_factories()) created.push_back(make());
        return created;
    }();
    return adapters;
}

const std::vector<std::unique_ptr<AgentAdapter>>* scoped_adapters = nullptr;

const std::vector<std::unique_ptr<AgentAdapter>>& registered() {
    return scoped_adapters != nullptr ? *scoped_adapters : builtin_adapters();
}

}  // namespace

std::string normalize_agent_name(std::string_view name) {
    std::string folded = text::lower(text::strip(name));
    std::replace_if(
        folded.begin(), folded.end(), [](char c) { return c == ' ' || c == '_'; }, '-');
    // A row's unused alias slots are empty and name nothing.
    const auto spelled = [&](std::string_view alias) { return !alias.empty() && alias == folded; };
    for (const agent_descriptors::AgentDescriptor& agent : agent_descriptors::AGENTS)
        if (std::ranges::any_of(agent.aliases, spelled)) return std::string(agent.name);
    return folded;
}

const AgentAdapter* get_adapter_by_name(std::string_view name) {
    const std::string canonical = normalize_agent_name(name);
    for (const auto& adapter : registered()) {
        if (adapter->name() == canonical) return adapter.get();
    }
    return nullptr;
}

std::vector<const AgentAdapter*> iter_adapters() {
    std::vector<const AgentAdapter*> result;
    for (const auto& adapter : registered()) result.push_back(adapter.get());
    return result;
}

const AgentAdapter* detect_active_agent() {
    // A session signal is the agent's own word that it runs this process; a file or an exported
    // key may be left from another day, so it decides only when no agent speaks up. Between two
    // session signals (an agent started in another agent's terminal) registry order decides.
    for (const auto& adapter : registered()) {
        if (adapter->detect_session()) return adapter.get();
    }
    for (const auto& adapter : registered()) {
        if (adapter->detect()) return adapter.get();
    }
    return nullptr;
}

std::string detect_source_agent_name() {
    const AgentAdapter* active = detect_active_agent();
    return active != nullptr ? active->name() : "unknown";
}

ScopedAdapterRegistry::ScopedAdapterRegistry(std::vector<std::unique_ptr<AgentAdapter>> adapters)
    : adapters_(std::move(adapters)), previous_(scoped_adapters) {
    scoped_adapters = &adapters_;
}

ScopedAdapterRegistry::~ScopedAdapterRegistry() { scoped_adapters = previous_; }

}  // namespace tavrin::adapter_registry
