#pragma once
// The move of legacy change-spec folders into the current layout, which the full sync runs: a
// change spec kept its delta files in `specs/` before that folder was named `deltas/`. It only
// renames: nothing is deleted, merged or overwritten, and a change spec with both folders is
// left for its owner to resolve.

#include <filesystem>

#include "tavrin/utils/value.hpp"

namespace tavrin::spec_folder_migration {

// Renames `specs` to `deltas` in every change spec under `.tavrin/changes/` of `repo_root` that
// has the one and not the other, visiting them in name order. Returns {"upgraded",
// "skipped_already", "skipped_conflict"} counts, each present; prints one console line per
// rename and one warning per conflict or refused rename, nothing when there is nothing to do.
// An entry that is a symbolic link is passed over, and a changes directory that leads outside
// the repository is not walked: a cloned repository must not get folders elsewhere renamed.
// An error listing the changes directory reaches the caller.
Map auto_migrate_specs_to_deltas(const std::filesystem::path& repo_root);

}  // namespace tavrin::spec_folder_migration
