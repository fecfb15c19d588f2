#include "tavrin/hooks/agent_detection.hpp"

#include <set>
#include <system_error>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/guidance/instruction_block.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/file_status.hpp"

namespace tavrin::agent_detection {
namespace {

std::string_view file_map_spelling(std::string_view registry_name) {
    for (const auto& [registry, file_map] : REGISTRY_TO_FILE_MAP_AGENT)
        if (registry == registry_name) return file_map;
    return registry_name;
}

}  // namespace

std::optional<std::string> resolve_file_map_agent(std::string_view raw) {
    if (guidance::agent_instruction_file(raw)) return std::string(raw);
    const std::string canonical = adapter_registry::normalize_agent_name(raw);
    const std::string_view mapped = file_map_spelling(canonical);
    if (!guidance::agent_instruction_file(mapped)) return std::nullopt;
    return std::string(mapped);
}

std::vector<std::string> detect_agents(const fs::path& repo_root) {
    std::vector<std::string> found;
    for (const auto& [agent, file] : guidance::AGENT_FILE_MAP)
        if (file_status::exists_at(repo_root / fs::path(file))) found.emplace_back(agent);
    return found;
}

std::vector<std::string> detect_agents_global(const std::optional<fs::path>& home) {
    const std::optional<fs::path> home_dir = home ? home : settings::find_home_directory();
    std::set<std::string> found;
    if (const adapter::AgentAdapter* active = adapter_registry::detect_active_agent())
        if (auto agent = resolve_file_map_agent(active->name()); agent && !agent->empty())
            found.insert(*agent);
    // Without a home directory there are no home artifacts to look at.
    for (const auto& [agent, artifact] : HOME_ARTIFACTS)
        if (home_dir && !found.contains(std::string(agent)) &&
            file_status::exists_at(*home_dir / fs::path(artifact)))
            found.emplace(agent);
    return {found.begin(), found.end()};
}

}  // namespace tavrin::agent_detection
