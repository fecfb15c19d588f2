#include "tavrin/core/legacy_layout.hpp"

#include <unistd.h>

#include <system_error>

#include "tavrin/core/local_config.hpp"
#include "tavrin/core/tracked_files.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::legacy_layout {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, const std::error_code& error) {
    throw fs::filesystem_error(what, path, error);
}

}  // namespace

void migrate_tavrin_file_to_dir(const fs::path& repo_root) {
    const repository_files::RepositoryFiles files(repo_root);
    const fs::path entry = paths::repo_dir(repo_root);
    if (const auto type = files.type_of(entry); !type || *type != fs::file_type::regular) return;
    auto parsed = local_config::read_config_document(repo_root, entry, document_file::Format::json);
    if (!parsed || !parsed->is_map()) return;
    // Replacing a file git tracks would put its removal into the user's next commit.
    if (tracked_files::is_tracked(entry))
        throw errors::CommandError(tracked_files::left_alone_notice(
            entry, "the .tavrin folder cannot take its place, so setup stops here"));
    local_config::leave_credentials_behind(parsed->as_map(), entry);

    // The old file stays, renamed, until the new configuration is saved: a failure on the way
    // puts it back instead of losing the configuration.
    fs::path kept = entry;
    kept += ".migrating." + std::to_string(::getpid());
    if (auto moved = files.move(entry, kept); !moved)
        fail("Cannot keep aside", entry, moved.error());
    try {
        if (auto made = files.make_folder(entry); !made) fail("Cannot create", entry, made.error());
        local_config::save_local_config(repo_root, parsed->as_map());
    } catch (...) {
        (void)files.remove_tree(entry);
        (void)files.move(kept, entry);
        throw;
    }
    (void)files.remove(kept);
}

}  // namespace tavrin::legacy_layout
