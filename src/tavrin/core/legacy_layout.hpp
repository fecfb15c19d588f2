#pragma once
// The layouts older versions left in a repository's .tavrin, and their move into today's.

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::legacy_layout {

namespace fs = std::filesystem;

// Moves the top-level residue "attestations", "cache" and "log.jsonl" of .tavrin/ into the
// dated trash folder .tavrin/.platform/.trash/<UTC %Y%m%d>/ and merges a top-level
// .tavrin/config.yaml into the canonical configuration (canonical values win), deleting it.
// Returns the names handled, in that order; whatever fails is skipped silently and left for
// a later run. Does nothing without both .tavrin/ and .tavrin/.platform/.
std::vector<std::string> cleanup_legacy_repo_residue(const fs::path& repo_root);

// Turns a .tavrin plain file holding a JSON object into the directory layout with that object
// as the canonical configuration. Content that is not a JSON object leaves the file untouched.
// The old file is kept aside until the new configuration is saved; when creating the
// directory or saving fails, the file is put back and the error (std::filesystem_error)
// reaches the caller.
void migrate_tavrin_file_to_dir(const fs::path& repo_root);

}  // namespace tavrin::legacy_layout
