#pragma once
// Fail-open advisory lock serialising the writers of one shared data file across processes.
// The lock is an exclusive advisory lock (utils/advisory_lock) on the sidecar "<file>.lock"
// (never on the data file). The caller's block always runs and is told whether the lock is
// held: when the lock cannot be had within the timeout, or the sidecar cannot be created or
// opened (a link or anything but a regular file counts as unusable and is never followed), the
// block runs without it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::sidecar_lock {

inline constexpr std::chrono::duration<double> DEFAULT_TIMEOUT{5.0};
// The fixed pause between two lock attempts.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// The data file's path with ".lock" appended to its final component ("log.jsonl" gives
// "log.jsonl.lock"). Throws std::invalid_argument for a path without a final name (a root).
std::filesystem::path sidecar_path(const std::filesystem::path& path);

// One hold of the lock for the lifetime of the object: the constructor prepares the sidecar
// (creating missing parent directories) and polls for the lock until `timeout` has passed (at
// least one attempt is always made); the destructor releases the lock if held and closes the
// sidecar. Lock trouble is never an error; only a path without a final name throws.
class SidecarLock {
  public:
    explicit SidecarLock(const std::filesystem::path& path,
                         std::chrono::duration<double> timeout = DEFAULT_TIMEOUT);
    ~SidecarLock();
    SidecarLock(const SidecarLock&) = delete;
    SidecarLock& operator=(const SidecarLock&) = delete;

    bool acquired() const { return acquired_; }
    // Whether the sidecar could be opened: when not, no wait would have got the lock.
    bool sidecar_usable() const { return static_cast<bool>(descriptor_); }

  private:
    unique_fd::UniqueFd descriptor_;
    bool acquired_ = false;
};

// Runs `block(acquired)` inside one hold of the lock of `path` and returns what the block
// returns. An error thrown by the block reaches the caller after the lock is released.
template <class Block>
decltype(auto) locked(const std::filesystem::path& path, Block&& block,
                      std::chrono::duration<double> timeout = DEFAULT_TIMEOUT) {
    SidecarLock hold(path, timeout);
    return std::invoke(std::forward<Block>(block), hold.acquired());
}

}  // namespace tavrin::sidecar_lock
