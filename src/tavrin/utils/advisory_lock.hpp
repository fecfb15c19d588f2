#pragma once
// The operating system's advisory lock on one lock file: opening the file without following a
// link, and taking or releasing an exclusive lock without waiting. On Linux this is `flock`; a
// system without it (Windows locks a one-byte region) needs only its own version of this file's
// implementation.

#include <filesystem>

#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::advisory_lock {

// The lock file at `file`, created (with missing parent folders) when absent and opened for
// locking; an empty descriptor when it cannot be had, is a link or is not a regular file.
unique_fd::UniqueFd open_lock_file(const std::filesystem::path& file);

// Takes the exclusive lock on the open lock file if nobody holds it; never waits.
bool try_lock_exclusive(int fd);

// Releases a lock that `try_lock_exclusive` took.
void unlock(int fd);

}  // namespace tavrin::advisory_lock
