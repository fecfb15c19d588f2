#include "tavrin/core/agent_files.hpp"

#include <chrono>
#include <string>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::agent_files {
namespace {

constexpr std::chrono::seconds GIT_QUERY_LIMIT{10};

}  // namespace

repository_files::RepositoryFiles of(const fs::path& repo_root) {
    return repository_files::RepositoryFiles::following_links_inside(
        repo_root, [repo_root] { return closed_folders(repo_root); });
}

std::vector<fs::path> closed_folders(const fs::path& repo_root) {
    std::vector<fs::path> closed{".git", paths::repo_dir(repo_root)};
    const auto answer = git_runner::run({.root = repo_root,
                                         .args = {"rev-parse", "--git-path", "hooks"},
                                         .limit = GIT_QUERY_LIMIT});
    if (!answer || !answer->ok()) return closed;
    const std::string hooks(text::strip(answer->out));
    if (hooks.empty()) return closed;
    fs::path folder = (repo_root / hooks).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    closed.push_back(folder);
    if (folder.filename() == "_" && folder.parent_path().filename() == ".husky")
        closed.push_back(folder.parent_path());
    return closed;
}

}  // namespace tavrin::agent_files
