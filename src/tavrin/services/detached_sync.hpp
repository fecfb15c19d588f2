#pragma once
// The full sync a hook leaves running on its own when it dropped an answer too long for a hook
// (a large state or rules document): started once the hook has answered, in a session of its
// own, with standard input on /dev/null, standard output and error appended to the sync log and
// no other descriptor of the hook's, so that neither the agent nor git waits for it; at most one
// at a time, under the repository's sync lock, which a session start's sync holds too.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::detached_sync {

namespace fs = std::filesystem;

// The option of `sync` that runs the background sync; nobody types it.
inline constexpr std::string_view BACKGROUND_OPTION = "--background";

// How long the background sync waits for the sync lock, which the hook that started it may hold
// for a moment more; a sync still holding it then is one that takes the answers itself.
inline constexpr std::chrono::seconds LOCK_WAIT{10};

// The data path whose sidecar lock a running sync of the repository holds (a session start's,
// the background one's).
fs::path sync_lock(const fs::path& repo_root);
// The data path whose sidecar lock the background sync holds from its start, while it waits for
// the sync lock too: what tells a session start that the cache is being refreshed.
fs::path background_lock(const fs::path& repo_root);

// The program the background sync is started as: the host names the one this run was started
// as. Without it, the running binary.
void set_program(fs::path program);

// Whether the background sync runs now, or waits for the sync lock.
bool background_running(const fs::path& repo_root);

// The background sync made ready before a hook answers and started once it has: what the answer
// says of it holds, since what keeps it from starting (one running already, a sync log that
// cannot be opened) is known before.
class PreparedStart {
  public:
    // Starts `<program> sync --background`; whether it started. Never raises: a start that fails
    // leaves the answers to the next sync.
    bool start();

  private:
    friend std::optional<PreparedStart> prepare(const fs::path& repo_root);
    PreparedStart(fs::path repo_root, unique_fd::UniqueFd log)
        : repo_root_(std::move(repo_root)), log_(std::move(log)) {}

    fs::path repo_root_;
    unique_fd::UniqueFd log_;
};

// The background sync of `repo_root` ready to start; none when it runs already or its log cannot
// be opened. Never raises.
std::optional<PreparedStart> prepare(const fs::path& repo_root);

// Starts `<program> sync --background` in `repo_root` unless the background sync runs already;
// whether it started. Never raises.
bool start(const fs::path& repo_root);

}  // namespace tavrin::detached_sync
