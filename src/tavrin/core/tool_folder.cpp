#include "tavrin/core/tool_folder.hpp"

#include <mutex>
#include <set>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::tool_folder {
namespace {

std::string link_reason(const fs::path& step, const fs::path& root) {
    std::error_code error;
    const fs::path target = fs::read_symlink(step, error);
    const std::string name = step.lexically_relative(root).string();
    return error ? name + " is a link" : name + " is a link to " + target.string();
}

}  // namespace

std::optional<std::string> refusal(const fs::path& repo_root, const fs::path& folder) {
    std::error_code error;
    const fs::path root = fs::absolute(repo_root, error).lexically_normal();
    const fs::path below = fs::absolute(folder, error).lexically_normal().lexically_relative(root);
    const std::string refused = folder.string() + " is left alone: ";
    if (error || below.empty() || *below.begin() == ".." || below == ".")
        return refused + "it is not a folder inside the repository";
    fs::path step = root;
    for (const fs::path& name : below) {
        step /= name;
        const fs::file_status status = fs::symlink_status(step, error);
        if (status.type() == fs::file_type::not_found) return std::nullopt;
        if (status.type() == fs::file_type::symlink) return refused + link_reason(step, root);
    }
    return std::nullopt;
}

void require_safe(const fs::path& repo_root, const fs::path& folder) {
    if (auto message = refusal(repo_root, folder)) throw LinkedFolderError(*message);
}

bool usable(const fs::path& repo_root, const fs::path& folder) {
    const auto message = refusal(repo_root, folder);
    if (!message) return true;
    static std::mutex guard;
    static std::set<std::string> warned;
    const std::scoped_lock lock(guard);
    if (warned.insert(*message).second) log::warning(*message);
    return false;
}

std::optional<std::string> top_folders_refusal(const fs::path& repo_root) {
    return refusal(repo_root, paths::platform_dir(repo_root));
}

}  // namespace tavrin::tool_folder
