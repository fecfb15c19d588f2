// Legacy change-spec folders renamed into the current layout.

#include "tavrin/services/spec_folder_migration.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tavrin/display/output.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/repository_files.hpp"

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
std::vector<fs::path> change_spec_dirs(const repository_files::RepositoryFiles& files,
                                       const fs::path& changes) {
    std::vector<fs::path> dirs;
    const auto entries = files.list(changes);
    if (!entries) throw fs::filesystem_error("Cannot list", changes, entries.error());
    if (!*entries) return dirs;
    for (const repository_files::Entry& entry : **entries) {
        if (entry.type != fs::file_type::directory || entry.name.starts_with('.')) continue;
        dirs.push_back(changes / entry.name);
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

void migrate_one(const repository_files::RepositoryFiles& files, const fs::path& change_spec,
                 Counts& counts) {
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
    if (const auto renamed = files.move(legacy, target); !renamed) {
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
    const repository_files::RepositoryFiles files(repo_root);
    const fs::path changes = paths::changes_dir(repo_root);
    std::error_code error;
    if (!fs::is_directory(changes, error)) return counts.as_map();
    // A link anywhere on the way would have the renames land wherever it leads, the work tree's
    // own `specs` folders included.
    if (!files.usable_folder(changes)) return counts.as_map();
    for (const fs::path& change_spec : change_spec_dirs(files, changes))
        migrate_one(files, change_spec, counts);
    return counts.as_map();
}

}  // namespace tavrin::spec_folder_migration
