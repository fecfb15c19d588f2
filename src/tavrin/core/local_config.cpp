#include "tavrin/core/local_config.hpp"

#include "tavrin/core/tool_folder.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::local_config {
namespace {

using file_status::entry_exists;
using file_status::regular_file_at;

// A file of one YAML or JSON document whose top level is a map; an empty map for anything else.
Map read_map(const fs::path& path, document_file::Format format) {
    auto parsed = read_config_document(path, format);
    if (!parsed || !parsed->is_map()) return {};
    return std::move(parsed->as_map());
}

// A configuration file may hold an API key: only its owner may read it.
constexpr fs::perms CONFIG_FILE_MODE = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

std::optional<Value> read_config_document(const fs::path& path, document_file::Format format) {
    auto document = document_file::read(path, format, bounded_file::CONFIG_MAX_BYTES);
    if (document) return std::move(*document);
    const auto& refused = document.error().read_error;
    if (refused && refused->code.category() == bounded_file::refusal_category())
        log::warning_once("Ignoring " + path.string() + ": " + refused->message);
    return std::nullopt;
}

Map load_local_config(const fs::path& repo_root) {
    const fs::path canonical = paths::config_yaml(repo_root);
    if (entry_exists(canonical)) return read_map(canonical, document_file::Format::yaml);
    const fs::path legacy = paths::legacy_dir(repo_root);
    if (entry_exists(legacy / "config.yaml"))
        return read_map(legacy / "config.yaml", document_file::Format::yaml);
    if (entry_exists(legacy / "config.json"))
        return read_map(legacy / "config.json", document_file::Format::json);
    if (regular_file_at(legacy)) return read_map(legacy, document_file::Format::json);
    return {};
}

void convert_legacy_config(const fs::path& repo_root) {
    if (entry_exists(paths::config_yaml(repo_root))) return;
    const fs::path legacy = paths::legacy_dir(repo_root);
    const fs::path json_file = legacy / "config.json";
    const fs::path yaml_file = legacy / "config.yaml";
    if (!entry_exists(json_file) || entry_exists(yaml_file)) return;
    auto parsed = read_config_document(json_file, document_file::Format::json);
    if (!parsed) return;
    if (!atomic_file::write(yaml_file, yaml::dump(*parsed),
                            {.mode = CONFIG_FILE_MODE, .create_parents = false}))
        return;
    std::error_code ignored;
    fs::remove(json_file, ignored);
}

void save_local_config(const fs::path& repo_root, Map& config) {
    if (!config.contains("installed_at")) config.set("installed_at", time::utc_stamp_now());
    tool_folder::require_safe(repo_root, paths::platform_dir(repo_root));
    atomic_file::write_or_throw(paths::config_yaml(repo_root), yaml::dump(Value(config)),
                                {.mode = CONFIG_FILE_MODE, .create_parents = true});
}

Map update_local_config(const fs::path& repo_root,
                        const std::function<Map(const Map& stored)>& updates) {
    // Checked before the lock too: its sidecar file lands beside the configuration.
    tool_folder::require_safe(repo_root, paths::platform_dir(repo_root));
    const fs::path canonical = paths::config_yaml(repo_root);
    return sidecar_lock::locked(canonical, [&](bool) {
        const Map stored = load_local_config(repo_root);
        Map config = stored;
        for (auto& [key, value] : updates(config)) config.set(key, std::move(value));
        // An unchanged file keeps its bytes (comments included), its inode and its time.
        if (config == stored && stored.contains("installed_at") && regular_file_at(canonical))
            return config;
        save_local_config(repo_root, config);
        return config;
    });
}

Map update_local_config(const fs::path& repo_root, const Map& updates) {
    return update_local_config(repo_root, [&](const Map&) { return updates; });
}

bool local_config_exists(const fs::path& repo_root) {
    const fs::path legacy = paths::legacy_dir(repo_root);
    return entry_exists(paths::config_yaml(repo_root)) || entry_exists(legacy / "config.yaml") ||
           entry_exists(legacy / "config.json");
}

std::vector<std::string> configured_agents(const Value& config) {
    const Value& listed = config["agents"];
    std::vector<std::string> names;
    if (!listed.is_list()) return names;
    for (const Value& agent : listed.as_list())
        if (agent.truthy()) names.push_back(str(agent));
    return names;
}

}  // namespace tavrin::local_config
