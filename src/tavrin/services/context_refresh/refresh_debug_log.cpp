#include "tavrin/services/context_refresh/refresh_debug_log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::context_refresh {
namespace {

constexpr fs::perms OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;

[[noreturn]] void fail(const fs::path& path, const std::error_code& code) {
    throw fs::filesystem_error("Cannot write the sync log", path, code);
}

// Keeps the last SYNC_LOG_KEEP_BYTES of a log grown past the cap; the cut is made on bytes.
void cut_when_over_cap(const repository_files::RepositoryFiles& files, const fs::path& log) {
    auto opened = files.open(log);
    if (!opened) fail(log, opened.error().code);
    if (!*opened || (*opened)->size() <= SYNC_LOG_CAP_BYTES) return;
    auto kept = (*opened)->read_at((*opened)->size() - SYNC_LOG_KEEP_BYTES, SYNC_LOG_KEEP_BYTES);
    if (!kept) fail(log, kept.error().code);
    files.write_or_throw(log, *kept, {.mode = OWNER_ONLY}, "Cannot write the sync log");
}

// The log ready for appending: its folder made and the log cut when over its cap, neither
// through a link on the way or in the log's place (a refusal is said by the step that meets
// it). The log is created owner-only; one created by an earlier version, or under another
// umask, is narrowed too, and a refusal to narrow does not keep it from being written.
unique_fd::UniqueFd prepared_log(const repository_files::RepositoryFiles& files) {
    const fs::path log = sync_log_path(files.root());
    if (auto made = files.make_folder(log.parent_path()); !made)
        fail(log.parent_path(), made.error());
    cut_when_over_cap(files, log);
    auto fd = files.open_for_append(log, OWNER_ONLY);
    if (!fd) fail(log, fd.error());
    (void)::fchmod(fd->get(), static_cast<mode_t>(OWNER_ONLY));
    return std::move(*fd);
}

}  // namespace

bool tavrin_debug_enabled() {
    const char* raw = std::getenv("TAVRIN_DEBUG");
    const std::string value = text::lower(text::strip(raw != nullptr ? raw : ""));
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string short_exc(const std::exception& error) {
    if (auto summary = api_client::failure_summary(error)) return *summary;
    if (const auto* failed = dynamic_cast<const std::system_error*>(&error)) {
        if (repository_files::is_refused(failed->code()))
            return "a file of the repository was left alone";
        if (dynamic_cast<const fs::filesystem_error*>(&error) != nullptr)
            return "a file could not be read or written (" + failed->code().message() + ")";
    }
    return "an unexpected error";
}

fs::path sync_log_path(const fs::path& repo_root) {
    return paths::platform_dir(repo_root) / "logs" / "sync.log";
}

std::optional<fs::path> write_sync_debug_log(const repository_files::RepositoryFiles& files,
                                             std::string_view stage, const std::exception& error) {
    const fs::path& repo_root = files.root();
    return best_effort::guarded(
        [&]() -> std::optional<fs::path> {
            const unique_fd::UniqueFd fd = prepared_log(files);
            std::string entry = "\n--- " + time::utc_stamp_now() + " stage=" + std::string(stage) +
                                " ---\n" + best_effort::error_details(error);
            if (!entry.ends_with('\n')) entry += '\n';
            if (auto appended = atomic_file::append_whole(fd.get(), entry); !appended)
                fail(sync_log_path(repo_root), appended.error());
            return sync_log_path(repo_root);
        },
        [](const std::exception& failure) -> std::optional<fs::path> {
            best_effort::report("the sync debug log", failure, {.audible = false});
            return std::nullopt;
        });
}

std::optional<unique_fd::UniqueFd> open_sync_log(const fs::path& repo_root) {
    const repository_files::RepositoryFiles files(repo_root);
    return best_effort::guarded([&] { return std::optional(prepared_log(files)); },
                                [](const std::exception& failure) {
                                    best_effort::report("the sync log", failure,
                                                        {.audible = false});
                                    return std::optional<unique_fd::UniqueFd>();
                                });
}

}  // namespace tavrin::context_refresh
