/*
 * Looks agents up in the constexpr AGENTS table by one of their names; the pointers returned point
 * into that table, so they stay valid for the whole process and nobody frees them.
 */
#include "tavrin/core/agent_descriptors.hpp"

#include <algorithm>

namespace tavrin::agent_descriptors {
namespace {

// Setup offers exactly the agents that have an instruction file: the choice seeds that file.
constexpr bool offered_iff_instructed(const AgentDescriptor& agent) {
    return agent.setup_name.empty() == agent.instruction.path.empty();
}
static_assert(std::ranges::all_of(AGENTS, offered_iff_instructed));

const AgentDescriptor* find_row(std::string_view AgentDescriptor::*field, std::string_view value) {
    const auto found = std::ranges::find(AGENTS, value, field);
    return found != AGENTS.end() ? &*found : nullptr;
}

}  // namespace

const AgentDescriptor* by_name(std::string_view name) {
    return find_row(&AgentDescriptor::name, name);
}

const AgentDescriptor* by_setup_name(std::string_view setup_name) {
    // An empty setup name marks an agent that setup does not offer, so without this test an empty
    // argument would match the first such row, aider.
    if (setup_name.empty()) return nullptr;
    return find_row(&AgentDescriptor::setup_name, setup_name);
}

std::vector<const AgentDescriptor*> setup_agents() {
    std::vector<const AgentDescriptor*> offered;
    for (const AgentDescriptor& agent : AGENTS)
        if (!agent.setup_name.empty()) offered.push_back(&agent);
    return offered;
}

}  // namespace tavrin::agent_descriptors
