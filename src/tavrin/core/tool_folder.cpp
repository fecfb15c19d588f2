/*
 * Asks one question, whether the way from the repository root to a folder may be followed, and
 * offers the answer as a message, an exception or a reported yes or no. Each form goes through
 * refusal, so they agree.
 */
#include "tavrin/core/tool_folder.hpp"

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/rooted_file.hpp"

namespace tavrin::tool_folder {

std::optional<std::string> refusal(const fs::path& repo_root, const fs::path& folder) {
    const auto reason = rooted_file::way_refusal(repo_root, folder, "folder");
    if (!reason) return std::nullopt;
    return rooted_file::left_alone(folder, *reason);
}

void require_safe(const fs::path& repo_root, const fs::path& folder) {
    if (auto message = refusal(repo_root, folder)) throw LinkedFolderError(*message);
}

bool usable(const fs::path& repo_root, const fs::path& folder) {
    const auto message = refusal(repo_root, folder);
    if (message) rooted_file::say_refusal(*message);
    return !message;
}

std::optional<std::string> top_folders_refusal(const fs::path& repo_root) {
    // Checking the deeper folder covers .tavrin as well, a step on its way.
    return refusal(repo_root, paths::platform_dir(repo_root));
}

}  // namespace tavrin::tool_folder
