// Legacy change-spec folders renamed into the current layout.

#include "tavrin/services/spec_folder_migration.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tavrin/core/tool_folder.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/file_status.hpp"

namespace tavrin::spec_folder_migration {

namespace {

namespace fs = std::filesystem;

struct Counts {
    int upgraded = 0;
    int skipped_already = 0;
    int skipped_conflict = 0;

    Map as_map() const {
        return Map{{"upgraded", Value(upgraded)},
                   {"skipped_already", Value(skipped_already)},
                   {"skipped_conflict", Value(skipped_conflict)}};
    }
};

// The change specs of `changes`, in name order: real directories whose name does not begin
// with ".". A link is passed over even when it leads to a directory.
std::vector<fs::path> change_spec_dirs(const fs::path& changes) {
    std::vector<fs::path> dirs;
    for (const fs::directory_entry& entry : fs::directory_iterator(changes)) {
        std::error_code error;
        if (entry.is_symlink(error) || !entry.is_directory(error)) continue;
        if (entry.path().filename().string().starts_with('.')) continue;
        dirs.push_back(entry.path());
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

void migrate_one(const fs::path& change_spec, Counts& counts) {
    const fs::path legacy = change_spec / "specs";
    const fs::path target = change_spec / "deltas";
    const std::string name = output::escape(change_spec.filename().string());
    const bool has_target = file_status::entry_exists(target);
    if (!file_status::entry_exists(legacy)) {
        if (has_target) ++counts.skipped_already;
        return;
    }
    if (has_target) {
        output::warning(name +
                        ": both specs/ and deltas/ exist — manual merge required (keep the "
                        "authoritative content in deltas/ and remove the legacy specs/ folder)");
        ++counts.skipped_conflict;
        return;
    }
    // A `deltas` appearing meanwhile (another sync) refuses the rename instead of being replaced.
    if (const auto renamed = atomic_file::rename_no_replace(legacy, target); !renamed) {
        output::warning(name + ": rename failed: " + output::escape(renamed.error().message()));
        ++counts.skipped_conflict;
        return;
    }
    ++counts.upgraded;
    output::console().print("  [green]auto-migrated[/green] " + name + "/specs → deltas");
}

}  // namespace

Map auto_migrate_specs_to_deltas(const fs::path& repo_root) {
    Counts counts;
    const fs::path changes = paths::changes_dir(repo_root);
    std::error_code error;
    if (!fs::is_directory(changes, error)) return counts.as_map();
    // A link anywhere on the way would have the renames land wherever it leads, the work tree's
    // own `specs` folders included.
    if (!tool_folder::usable(repo_root, changes)) return counts.as_map();
    for (const fs::path& change_spec : change_spec_dirs(changes)) migrate_one(change_spec, counts);
    return counts.as_map();
}

}  // namespace tavrin::spec_folder_migration
