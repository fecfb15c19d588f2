#include "tavrin/hooks/hook_script_files.hpp"

#include <optional>
#include <string_view>
#include <system_error>

#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer_git.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::hook_script_files {
namespace {

// Far more than any of the texts: a longer file cannot hold this version's.
constexpr std::size_t TEXT_MAX_BYTES = 256 * 1024;

enum class Found { missing, current, other };

// What stands at `path`, which usable_in_tree has let through: a file that cannot be read as a
// whole counts as other text.
Found what_stands(const repository_files::RepositoryFiles& files, const fs::path& path,
                  std::string_view text) {
    if (!file_status::entry_exists(path)) return Found::missing;
    return holds_text(files, path, text) ? Found::current : Found::other;
}

bool wanted(Found found, Policy policy) {
    return found == Found::missing ||
           (found == Found::other && policy == Policy::missing_or_changed);
}

// Writes the script as `policy` says and notes what became of it.
void put_script(const repository_files::RepositoryFiles& files, std::string_view relative,
                Policy policy, Scripts& scripts) {
    const fs::path& repo_root = files.root();
    const fs::path path = repo_root / relative;
    const std::string text = *hook_scripts::script_text(relative);
    // The tool's own scripts follow no link at all.
    if (!installer::usable_in_tree(path, repo_root, installer::TreeLinks::none)) {
        scripts.left_alone.push_back(path);
        return;
    }
    const Found found = what_stands(files, path, text);
    if (!wanted(found, policy)) return;
    try {
        // A "scripts" that cannot be a folder shows at the script's write.
        (void)files.make_folder(path.parent_path());
        installer::write_shell_script(path, text, repo_root);
        installer::make_executable(path, repo_root);
    } catch (const repository_files::LeftAlone&) {
        scripts.left_alone.push_back(path);
        return;
    }
    scripts.written.push_back(path);
    if (found == Found::missing) scripts.created.push_back(path);
}

}  // namespace

bool holds_text(const repository_files::RepositoryFiles& files, const fs::path& path,
                std::string_view text) {
    const auto content = files.read(path, TEXT_MAX_BYTES);
    return content && *content && text::normalize_newlines(**content) == text;
}

Scripts put_scripts(const repository_files::RepositoryFiles& files, Policy policy) {
    Scripts scripts;
    for (std::string_view relative :
         {hook_scripts::GATE_SCRIPT_PATH, hook_scripts::CAPTURE_SCRIPT_PATH})
        put_script(files, relative, policy, scripts);
    return scripts;
}

}  // namespace tavrin::hook_script_files
