// Starting the background sync a hook leaves running.

#include "tavrin/services/detached_sync.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/services/context_refresh/refresh_debug_log.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::detached_sync {
namespace {

// Empty until set_program fills it, which program() takes as the cue to look up the running
// binary. It lasts for the life of the process.
std::optional<fs::path>& named_program() {
    static std::optional<fs::path> program;
    return program;
}

// The name given to set_program wins, then the target of /proc/self/exe. The error_code overload
// keeps an unreadable link from throwing, and the bare name "tavrin" is used instead.
fs::path program() {
    if (const auto& named = named_program()) return *named;
    std::error_code error;
    const fs::path running = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("tavrin") : running;
}

// Whether another process holds the lock of `path` now.
bool held(const fs::path& path) {
    const sidecar_lock::SidecarLock probe(path, std::chrono::seconds(0));
    // A failed acquire counts as held only when the sidecar itself was usable. Otherwise a lock
    // that cannot be tried would look like a running sync and block every start.
    return probe.sidecar_usable() && !probe.acquired();
}

}  // namespace

fs::path sync_lock(const fs::path& repo_root) { return paths::platform_dir(repo_root) / "sync"; }

// Kept apart from sync_lock because the background sync holds both at once: this one from its
// start, the other once its wait ends.
fs::path background_lock(const fs::path& repo_root) {
    return paths::platform_dir(repo_root) / "background-sync";
}

void set_program(fs::path program) { named_program() = std::move(program); }

bool background_running(const fs::path& repo_root) { return held(background_lock(repo_root)); }

std::optional<PreparedStart> prepare(const fs::path& repo_root) {
    return best_effort::guarded(
        [&]() -> std::optional<PreparedStart> {
            // Comes before the log is opened, so a refused start opens no log.
            if (background_running(repo_root)) return std::nullopt;
            auto log = context_refresh::open_sync_log(repo_root);
            if (!log) return std::nullopt;
            return PreparedStart(repo_root, std::move(*log));
        },
        [](const std::exception& error) -> std::optional<PreparedStart> {
            best_effort::report("the background sync", error, {.audible = false});
            return std::nullopt;
        });
}

bool PreparedStart::start() {
    return best_effort::guarded(
        [&] {
            // The child gets the log's descriptor as its output, while log_ keeps ownership on
            // this side.
            const auto started = subprocess::start_detached(
                {program().string(), "sync", std::string(BACKGROUND_OPTION)},
                {.cwd = repo_root_, .output = log_.get()});
            // A failed launch arrives here as a value, not an exception, so the handler below
            // would not report it.
            if (!started)
                log::debug("The background sync could not start: " +
                           std::string(subprocess::describe(started.error())));
            return started.has_value();
        },
        [](const std::exception& error) {
            best_effort::report("the background sync", error, {.audible = false});
            return false;
        });
}

bool start(const fs::path& repo_root) {
    // An empty result gives false without a launch.
    auto prepared = prepare(repo_root);
    return prepared && prepared->start();
}

}  // namespace tavrin::detached_sync
