#include "tavrin/core/agent_files.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::agent_files {
namespace {

constexpr std::chrono::seconds GIT_QUERY_LIMIT{10};

// The closed folders of one root, asked once for the process.
struct ClosedOnce {
    std::once_flag asked;
    std::vector<fs::path> folders;
};

// The closed folders of `repo_root` as first asked: every file operation builds its own files,
// and the MCP server's workers build them at once, yet git is asked once per root.
std::vector<fs::path> closed_folders_once(const fs::path& repo_root) {
    static std::mutex mutex;
    static std::map<fs::path, std::shared_ptr<ClosedOnce>> by_root;
    std::shared_ptr<ClosedOnce> entry;
    {
        const std::scoped_lock lock(mutex);
        auto& slot = by_root[fs::absolute(repo_root).lexically_normal()];
        if (!slot) slot = std::make_shared<ClosedOnce>();
        entry = slot;
    }
    std::call_once(entry->asked, [&] { entry->folders = closed_folders(repo_root); });
    return entry->folders;
}

}  // namespace

repository_files::RepositoryFiles of(const fs::path& repo_root) {
    return repository_files::RepositoryFiles::following_links_inside(
        repo_root, [repo_root] { return closed_folders_once(repo_root); });
}

std::vector<fs::path> closed_folders(const fs::path& repo_root) {
    std::vector<fs::path> closed{".git", paths::repo_dir(repo_root), paths::GATE_SCRIPT_PATH,
                                 paths::CAPTURE_SCRIPT_PATH};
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
