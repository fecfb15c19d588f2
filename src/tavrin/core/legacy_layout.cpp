#include "tavrin/core/legacy_layout.hpp"

#include <unistd.h>

#include <system_error>

#include "tavrin/core/local_config.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::legacy_layout {
namespace {

using file_status::entry_exists;
using file_status::regular_file_at;

// A moved entry keeps its name in the trash unless that is taken: then "<name>.<pid>".
bool move_to_trash(const fs::path& source, const fs::path& trash, const std::string& name) {
    std::error_code error;
    fs::create_directories(trash, error);
    if (error) return false;
    fs::path destination = trash / name;
    if (entry_exists(destination)) destination = trash / (name + "." + std::to_string(::getpid()));
    fs::rename(source, destination, error);
    return !error;
}

// The top-level .tavrin/config.yaml parsed as a map (an empty or false document counts as an
// empty map); none when it cannot be read or holds another value.
std::optional<Map> read_top_level_config(const fs::path& repo_root, const fs::path& file) {
    auto parsed = local_config::read_config_document(repo_root, file, document_file::Format::yaml);
    if (!parsed) return std::nullopt;
    if (parsed->is_map()) return std::move(parsed->as_map());
    if (!parsed->truthy()) return Map{};
    return std::nullopt;
}

// Merges the top-level configuration into the canonical one and deletes it; it may hold a raw
// API key, so it is never parked in the trash.
bool merge_top_level_config(const fs::path& repo_root) {
    const fs::path legacy_file = paths::repo_dir(repo_root) / "config.yaml";
    if (!regular_file_at(legacy_file)) return false;
    auto merged = read_top_level_config(repo_root, legacy_file);
    if (!merged) return false;
    try {
        local_config::merge_into_canonical(repo_root, std::move(*merged));
        fs::remove(legacy_file);
    } catch (const std::system_error& error) {
        best_effort::report("Moving the legacy configuration " + legacy_file.string(), error,
                            {.audible = false});
        return false;
    } catch (const local_config::UnreadableConfigError&) {
        return false;  // both files stay; the read of the canonical one has said why
    }
    return true;
}

}  // namespace

std::vector<std::string> cleanup_legacy_repo_residue(const fs::path& repo_root) {
    const fs::path repo_dir = paths::repo_dir(repo_root);
    const fs::path platform_dir = paths::platform_dir(repo_root);
    if (!file_status::directory_at(repo_dir) || !file_status::directory_at(platform_dir)) return {};

    std::vector<std::string> handled;
    const fs::path trash = platform_dir / ".trash" / time::format_utc(time::now(), "%Y%m%d");
    for (const char* name : {"attestations", "cache", "log.jsonl"}) {
        const fs::path source = repo_dir / name;
        if (entry_exists(source) && move_to_trash(source, trash, name)) handled.emplace_back(name);
    }
    if (merge_top_level_config(repo_root)) handled.emplace_back("config.yaml");
    return handled;
}

void migrate_tavrin_file_to_dir(const fs::path& repo_root) {
    const fs::path entry = paths::repo_dir(repo_root);
    if (!regular_file_at(entry)) return;
    auto parsed = local_config::read_config_document(repo_root, entry, document_file::Format::json);
    if (!parsed || !parsed->is_map()) return;

    // The old file stays, renamed, until the new configuration is saved: a failure on the way
    // puts it back instead of losing the configuration.
    fs::path kept = entry;
    kept += ".migrating." + std::to_string(::getpid());
    fs::rename(entry, kept);
    try {
        fs::create_directories(entry);
        local_config::save_local_config(repo_root, parsed->as_map());
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(entry, ignored);
        fs::rename(kept, entry, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove(kept, ignored);
}

}  // namespace tavrin::legacy_layout
