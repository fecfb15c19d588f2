#pragma once
// The lines the tool keeps in a repository's .gitignore, so that none of its machine-managed
// files lands in the user's commits.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::gitignore_entries {

// The lines the tool keeps in a repository's .gitignore, in this order.
extern const std::vector<std::string> TAVRIN_GITIGNORE_ENTRIES;

// Appends each entry that is not already a line of <repo_root>/.gitignore (exact comparison)
// and returns the entries added, in order. When something was added, the file is rewritten
// with LF line ends and a final LF; otherwise it is not touched (nor created). A file that
// cannot be read or is not UTF-8 raises and is left untouched; a failed write raises. None when
// the file is left alone, a link on the way or in its place, or no regular file (said once).
std::optional<std::vector<std::string>> ensure_gitignore(const std::filesystem::path& repo_root,
                                                         const std::vector<std::string>& entries);

}  // namespace tavrin::gitignore_entries
