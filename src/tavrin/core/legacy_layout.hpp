#pragma once
// The layouts older versions left in a repository's .tavrin, and their move into today's.

#include <filesystem>

namespace tavrin::legacy_layout {

namespace fs = std::filesystem;

// Turns a .tavrin plain file holding a JSON object into the directory layout with that object,
// less its credential settings, as the canonical configuration. Content that is not a JSON
// object leaves the file untouched; a file git tracks is never removed: errors::CommandError
// names it.
// The old file is kept aside until the new configuration is saved; when creating the
// directory or saving fails, the file is put back and the error (std::filesystem_error)
// reaches the caller.
void migrate_tavrin_file_to_dir(const fs::path& repo_root);

}  // namespace tavrin::legacy_layout
