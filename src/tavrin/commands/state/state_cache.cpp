// The cache loading the state views share: the map they cannot work without, and the rules and
// state they use when the cache has them.

#include <iostream>
#include <system_error>

#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/file_status.hpp"

namespace tavrin::state_cmd {
namespace {

namespace fs = std::filesystem;

// Why the map cannot be used, on standard error only (a hook reading standard output sees no
// element), then the end of the command.
[[noreturn]] void stop_without_map(const fs::path& map_path) {
    std::cout.flush();
    if (file_status::entry_exists(map_path))
        std::cerr << "Error: tavrinmap at " << map_path.string()
                  << " is corrupt or unparseable.\nRun 'tavrin sync' to regenerate the cache.\n";
    else
        std::cerr << "Error: tavrinmap not found at " << map_path.string()
                  << "\nRun 'tavrin sync' to populate the cache.\n";
    throw errors::Exit(1);
}

}  // namespace

LoadedCache load_map_or_exit(const fs::path& cache_dir, CacheNeeds needs) {
    const fs::path map_path = cache_dir / paths::MAP_FILE;
    std::optional<Map> map_data = context_cache::read_cached_map(map_path);
    if (!map_data) stop_without_map(map_path);
    LoadedCache cache;
    cache.map_data = std::move(*map_data);
    cache.file_to_elements = architecture_index::build_file_to_elements(cache.map_data);
    load_documents(cache, cache_dir, needs);
    return cache;
}

LoadedCache load_index_or_exit(const fs::path& cache_dir) {
    std::optional<architecture_index::DerivedMapIndex> derived =
        architecture_index::derived_map_index(cache_dir / paths::MAP_FILE);
    if (!derived) return load_map_or_exit(cache_dir, {.rules = false, .state = false});
    LoadedCache cache;
    cache.file_to_elements = std::move(derived->file_to_elements);
    return cache;
}

void load_documents(LoadedCache& cache, const fs::path& cache_dir, CacheNeeds needs) {
    if (needs.rules) {
        std::optional<Map> rules = context_cache::read_cached_map(cache_dir / paths::RULES_FILE);
        cache.has_rules = rules.has_value();
        if (rules) cache.rules_data = std::move(*rules);
    }
    if (needs.state) {
        if (std::optional<Map> state =
                context_cache::read_cached_map(cache_dir / paths::STATE_FILE))
            cache.state_data = Value(std::move(*state));
    }
}

void load_map_members(LoadedCache& cache, const fs::path& cache_dir,
                      const std::vector<std::string>& keys) {
    // A map read whole for the index is not empty when it gave the caller elements.
    if (!cache.map_data.empty()) return;
    if (std::optional<Map> members =
            context_cache::read_cached_members(cache_dir / paths::MAP_FILE, keys))
        cache.map_data = std::move(*members);
}

void load_state_entries(LoadedCache& cache, const fs::path& cache_dir,
                        const std::vector<std::string>& dot_paths) {
    if (std::optional<Map> state =
            context_cache::read_cached_entries(cache_dir / paths::STATE_FILE, dot_paths))
        cache.state_data = Value(std::move(*state));
}

architecture_index::FileToRules rules_for_paths(const LoadedCache& cache,
                                                const std::vector<std::string>& paths) {
    if (cache.rules_data.empty()) return {};
    return architecture_index::build_file_to_rules_for(cache.rules_data, cache.file_to_elements,
                                                       paths);
}

}  // namespace tavrin::state_cmd
