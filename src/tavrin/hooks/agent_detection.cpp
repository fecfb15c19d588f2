/*
 * Maps agent names and traces on disk to setup names, the one spelling these functions return.
 * Both detectors walk the setup agents and probe paths with file_status::exists_at. The global one
 * also passes the active agent's name through resolve_file_map_agent, so both of its sources meet
 * in one set under the same names. Nothing is kept between calls.
 */
#include "tavrin/hooks/agent_detection.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/agent_descriptors.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/file_status.hpp"

namespace tavrin::agent_detection {
namespace {

using agent_descriptors::AgentDescriptor;

bool has_home_sign(const AgentDescriptor& agent, const fs::path& home) {
    return std::ranges::any_of(agent.home_signs, [&](std::string_view sign) {
        // An empty sign must be skipped: joined to `home` it still names the home directory, so
        // the agent would count as installed wherever that exists.
        return !sign.empty() && file_status::exists_at(home / fs::path(sign));
    });
}

}  // namespace

std::optional<std::string> resolve_file_map_agent(std::string_view raw) {
    if (agent_descriptors::by_setup_name(raw)) return std::string(raw);
    const AgentDescriptor* agent =
        agent_descriptors::by_name(adapter_registry::normalize_agent_name(raw));
    // A known agent with an empty setup name gives none, the same answer as an unknown name.
    if (agent == nullptr || agent->setup_name.empty()) return std::nullopt;
    return std::string(agent->setup_name);
}

std::vector<std::string> detect_agents(const fs::path& repo_root) {
    std::vector<std::string> found;
    for (const AgentDescriptor* agent : agent_descriptors::setup_agents())
        if (file_status::exists_at(repo_root / fs::path(agent->instruction.path)))
            found.emplace_back(agent->setup_name);
    return found;
}

std::vector<std::string> detect_agents_global(const std::optional<fs::path>& home) {
    const std::optional<fs::path> home_dir = home ? home : settings::find_home_directory();
    std::set<std::string> found;
    if (const adapter::AgentAdapter* active = adapter_registry::detect_active_agent())
        if (auto agent = resolve_file_map_agent(active->name()); agent && !agent->empty())
            found.insert(*agent);
    // Without a home directory there are no home signs to look at.
    if (home_dir)
        for (const AgentDescriptor* agent : agent_descriptors::setup_agents())
            if (!found.contains(std::string(agent->setup_name)) && has_home_sign(*agent, *home_dir))
                found.emplace(agent->setup_name);
    return {found.begin(), found.end()};
}

}  // namespace tavrin::agent_detection
