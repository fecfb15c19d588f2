#include "tavrin/services/context_refresh/refresh_debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/rooted_file.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::context_refresh {
namespace {

constexpr mode_t OWNER_ONLY = S_IRUSR | S_IWUSR;

[[noreturn]] void fail(const fs::path& path, int code) {
    throw fs::filesystem_error("Cannot write the sync log", path,
                               std::error_code(code, std::generic_category()));
}

// Keeps the last SYNC_LOG_KEEP_BYTES of a log grown past the cap; the cut is made on bytes.
void cut_when_over_cap(const fs::path& log) {
    std::error_code error;
    const auto size = fs::file_size(log, error);
    if (error || size <= SYNC_LOG_CAP_BYTES) return;
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - SYNC_LOG_KEEP_BYTES));
    std::string kept(SYNC_LOG_KEEP_BYTES, '\0');
    in.read(kept.data(), static_cast<std::streamsize>(kept.size()));
    if (!in) fail(log, EIO);
    atomic_file::write_or_throw(log, kept,
                                {.mode = fs::perms::owner_read | fs::perms::owner_write});
}

// The log open for appending, created owner-only. A log created by an earlier version, or under
// another umask, is narrowed too; a refusal does not keep it from being written.
unique_fd::UniqueFd open_owner_only(const fs::path& log) {
    unique_fd::UniqueFd fd(
        ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, OWNER_ONLY));
    if (!fd) fail(log, errno);
    (void)::fchmod(fd.get(), OWNER_ONLY);
    return fd;
}

// The log ready for appending: its way checked (nothing through a link), its folder made and
// the log cut when over its cap. None for a refused log, which is said.
std::optional<unique_fd::UniqueFd> prepared_log(const fs::path& repo_root) {
    const fs::path log = sync_log_path(repo_root);
    if (auto refused = rooted_file::refusal(repo_root, log)) {
        rooted_file::say_refusal(*refused);
        return std::nullopt;
    }
    fs::create_directories(log.parent_path());
    cut_when_over_cap(log);
    return open_owner_only(log);
}

}  // namespace

bool tavrin_debug_enabled() {
    const char* raw = std::getenv("TAVRIN_DEBUG");
    const std::string value = text::lower(text::strip(raw != nullptr ? raw : ""));
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string short_exc(const std::exception& error) { return best_effort::error_type_name(error); }

fs::path sync_log_path(const fs::path& repo_root) {
    return paths::platform_dir(repo_root) / "logs" / "sync.log";
}

std::optional<fs::path> write_sync_debug_log(const fs::path& repo_root, std::string_view stage,
                                             const std::exception& error) {
    return best_effort::guarded(
        [&]() -> std::optional<fs::path> {
            const auto fd = prepared_log(repo_root);
            if (!fd) return std::nullopt;
            std::string entry = "\n--- " + time::utc_stamp_now() + " stage=" + std::string(stage) +
                                " ---\n" + best_effort::error_details(error);
            if (!entry.ends_with('\n')) entry += '\n';
            if (!atomic_file::write_all(fd->get(), entry)) fail(sync_log_path(repo_root), errno);
            return sync_log_path(repo_root);
        },
        [](const std::exception& failure) -> std::optional<fs::path> {
            best_effort::report("the sync debug log", failure, {.audible = false});
            return std::nullopt;
        });
}

std::optional<unique_fd::UniqueFd> open_sync_log(const fs::path& repo_root) {
    return best_effort::guarded([&] { return prepared_log(repo_root); },
                                [](const std::exception& failure) {
                                    best_effort::report("the sync log", failure,
                                                        {.audible = false});
                                    return std::optional<unique_fd::UniqueFd>();
                                });
}

}  // namespace tavrin::context_refresh
