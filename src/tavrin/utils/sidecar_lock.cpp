/*
 * Derives the lock file's path, opens that file and polls for an exclusive lock, leaving the
 * outcome in acquired_ instead of throwing when the lock cannot be had.
 */
#include "tavrin/utils/sidecar_lock.hpp"

#include <stdexcept>
#include <thread>

#include "tavrin/utils/advisory_lock.hpp"

namespace tavrin::sidecar_lock {

namespace fs = std::filesystem;

fs::path sidecar_path(const fs::path& path) {
    fs::path data = path;
    // "dir/" names the directory "dir", as the final component of its path.
    if (data.filename().empty() && data.has_relative_path()) data = data.parent_path();
    const fs::path name = data.filename();
    // "/" has no relative part to strip, so its empty name is refused here, as are "." and "..".
    if (name.empty() || name == "." || name == "..") {
        throw std::invalid_argument("cannot lock a path without a file name: " + path.string());
    }
    return data.parent_path() / (name.string() + ".lock");
}

SidecarLock::SidecarLock(const fs::path& path, std::chrono::duration<double> timeout) {
    const fs::path sidecar = sidecar_path(path);
    descriptor_ = advisory_lock::open_lock_file(sidecar);
    if (!descriptor_) return;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (!(acquired_ = advisory_lock::try_lock_exclusive(descriptor_.get()))) {
        // Checked after the attempt, so a zero timeout still tries once.
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

SidecarLock::~SidecarLock() {
    // Members are destroyed after this body, so the descriptor is still open here.
    if (acquired_) advisory_lock::unlock(descriptor_.get());
}

}  // namespace tavrin::sidecar_lock
