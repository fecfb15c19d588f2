// The directory listing tool: one folder's direct entries with sizes, folder marks and marks
// for folder links that leave the repository.
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tavrin/bootstrap/checkout_files.hpp"
#include "tavrin/bootstrap/checkout_tools.hpp"
#include "tavrin/tools/tool_files.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::checkout_tools {
namespace {

// The folder's entries by name, read from its own descriptor opened beneath the root without
// following a link: a folder swapped for a link after the checks is not listed.
std::vector<checkout_files::FolderEntry> sorted_entries(
    const repository_files::RepositoryFiles& files, const fs::path& folder) {
    auto entries = checkout_files::list_beneath(files, folder);
    if (!entries)
        throw std::system_error(entries.error(), std::generic_category(), folder.native());
    std::sort(entries->begin(), entries->end(),
              [](const auto& left, const auto& right) { return left.name < right.name; });
    return std::move(*entries);
}

}  // namespace

std::string BootstrapToolExecutor::list_directory(const Value& directory_path) const {
    const std::string shown = str(directory_path);
    const auto work = [&]() -> std::string {
        if (!directory_path.is_string())
            throw std::runtime_error("expected a text path, not " +
                                     std::string(directory_path.type_name()));
        const fs::path folder = resolve_path(directory_path.as_string());
        struct stat folder_info {};
        if (::stat(folder.c_str(), &folder_info) != 0)
            return "Error: Directory '" + shown + "' does not exist";
        if (!S_ISDIR(folder_info.st_mode)) return "Error: '" + shown + "' is not a directory";
        const std::string root_prefix = repo_root_.native() + "/";
        const std::string folder_relative = relative_text(folder);
        std::vector<std::string> lines;
        for (const auto& found : sorted_entries(files_, folder)) {
            const std::string& name = found.name;
            const fs::path entry = folder / name;
            const std::string relative =
                folder_relative.empty() ? name : folder_relative + "/" + name;
            // A folder is tested as a folder, so a "secrets/" rule hides it here too.
            if (excluded(relative, found.is_folder)) continue;
            if (found.is_folder) {
                if (should_prune_dir(name)) continue;
                if (found.is_link) {
                    auto target = tool_files::resolve(entry);
                    if (!target) continue;
                    if (!target->native().starts_with(root_prefix)) {
                        lines.push_back("  " + name + "/ -> [external symlink]");
                        continue;
                    }
                }
                lines.push_back("  " + name + "/");
                continue;
            }
            // A link to a file outside the repository tells nothing about it, not even a size.
            std::uint64_t size = found.size;
            if (found.readable && found.is_link) {
                auto target = tool_files::resolve(entry);
                if (!target || !within_root(*target)) size = 0;
            }
            lines.push_back("  " + name + " (" + std::to_string(size) + " bytes)");
        }
        if (lines.empty()) return "Directory '" + shown + "' is empty or all contents excluded";
        std::string out = "Contents of '" + shown + "':";
        for (const auto& line : lines) out += "\n" + line;
        return out;
    };
    return checkout_files::answer("Error listing '" + shown + "': ", work);
}

}  // namespace tavrin::checkout_tools
