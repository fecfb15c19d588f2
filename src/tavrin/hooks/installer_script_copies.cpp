#include "tavrin/hooks/installer_script_copies.hpp"

#include <optional>

#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::installer {
namespace {

// Far more than either text: a longer file cannot hold this version's.
constexpr std::size_t COPY_MAX_BYTES = 256 * 1024;
// Bash reads a copy; nothing executes it.
constexpr fs::perms COPY_MODE = static_cast<fs::perms>(0644);

// The hooks folder's own files: the folder is opened as it is named (a link of the user's own
// there is followed), nothing below it through a link.
repository_files::RepositoryFiles hooks_files(const fs::path& hooks_dir) {
    return repository_files::RepositoryFiles(hooks_dir);
}

// The copy's bytes, none when nothing is there or the files refuse it (said).
std::optional<std::string> copy_bytes(const repository_files::RepositoryFiles& files,
                                      const fs::path& copy) {
    auto content = files.read(copy, COPY_MAX_BYTES);
    if (!content || !*content) return std::nullopt;
    return std::move(**content);
}

}  // namespace

std::string script_copy_name(std::string_view script_path) {
    return fs::path(script_path).filename().string();
}

CopyState script_copy_state(const fs::path& hooks_dir, std::string_view script_path) {
    const repository_files::RepositoryFiles files = hooks_files(hooks_dir);
    const fs::path copy = files.root() / script_copy_name(script_path);
    if (files.refusal(copy)) return CopyState::left_alone;
    const auto type = files.type_of(copy);
    if (!type || *type == fs::file_type::not_found) return CopyState::missing;
    return copy_bytes(files, copy) == hook_scripts::script_text(script_path)
               ? CopyState::current
               : CopyState::other_text;
}

void put_script_copy(const fs::path& hooks_dir, std::string_view script_path) {
    const repository_files::RepositoryFiles files = hooks_files(hooks_dir);
    const fs::path copy = files.root() / script_copy_name(script_path);
    if (const auto refused = files.refusal(copy)) {
        repository_files::say_refusal(*refused);
        return;
    }
    const std::string text = *hook_scripts::script_text(script_path);
    if (copy_bytes(files, copy) == text) return;
    try {
        files.write_or_throw(copy, text,
                             {.mode = COPY_MODE,
                              .temp_name = {.before_pid = ".tavrin-tmp.", .after_pid = ""},
                              .create_parents = false},
                             "Cannot write the copy of the hook script");
    } catch (const repository_files::LeftAlone&) {
        // Said by the files: a link put in its place since the check.
    }
}

void remove_script_copies(const fs::path& hooks_dir) {
    const repository_files::RepositoryFiles files = hooks_files(hooks_dir);
    for (std::string_view script :
         {hook_scripts::GATE_SCRIPT_PATH, hook_scripts::CAPTURE_SCRIPT_PATH}) {
        const fs::path copy = files.root() / script_copy_name(script);
        if (auto removed = files.remove(copy);
            !removed && !repository_files::is_refused(removed.error()))
            throw fs::filesystem_error("Cannot remove the copy of the hook script", copy,
                                       removed.error());
    }
}

}  // namespace tavrin::installer
