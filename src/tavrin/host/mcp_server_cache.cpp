#include "tavrin/host/mcp_server_cache.hpp"

#include "tavrin/settings/paths.hpp"

namespace tavrin::mcp_server {

helvane::CachedDocuments load_cache(const std::filesystem::path& repo_root) {
    helvane::CachedDocuments cache;
    cache.state = helvane::load_yaml_safe(paths::state_yaml(repo_root));
    cache.map = helvane::load_yaml_safe(paths::map_yaml(repo_root));
    cache.rules = helvane::load_yaml_safe(paths::rules_yaml(repo_root));
    return cache;
}

}  // namespace tavrin::mcp_server
