/*
 * Climbs parent by parent from a start directory; all the lookups here share that one loop.
 */
#include "tavrin/core/repository_root.hpp"

#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/file_status.hpp"

namespace tavrin::repository_root {

std::optional<fs::path> find_repo_root() { return find_repo_root(fs::current_path()); }

std::optional<fs::path> find_repo_root(const fs::path& start) {
    for (fs::path directory = start;; directory = directory.parent_path()) {
        if (file_status::entry_exists(directory / ".git")) return directory;
        // A root or an empty path is its own parent, so relative "a/b" tries "a/b", "a", then ""
        // (the working directory) and ends.
        if (directory == directory.parent_path()) return std::nullopt;
    }
}

fs::path get_repo_root() {
    auto root = find_repo_root();
    if (!root) throw errors::CommandError("Not in a git repository");
    return *root;
}

}  // namespace tavrin::repository_root
