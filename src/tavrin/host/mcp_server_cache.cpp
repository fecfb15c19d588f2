/*
 * Loads the three context documents of one repository through the same safe YAML reader, each on
 * its own, so one missing file leaves the other two usable.
 */
#include "tavrin/host/mcp_server_cache.hpp"

#include "tavrin/settings/paths.hpp"

namespace tavrin::mcp_server {

architecture_index::CachedDocuments load_cache(const std::filesystem::path& repo_root) {
    architecture_index::CachedDocuments cache;
    cache.state = architecture_index::load_yaml_safe(paths::state_yaml(repo_root));
    cache.map = architecture_index::load_yaml_safe(paths::map_yaml(repo_root));
    cache.rules = architecture_index::load_yaml_safe(paths::rules_yaml(repo_root));
    return cache;
}

}  // namespace tavrin::mcp_server
