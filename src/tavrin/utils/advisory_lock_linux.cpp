#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tavrin/utils/advisory_lock.hpp"

namespace tavrin::advisory_lock {

namespace fs = std::filesystem;

unique_fd::UniqueFd open_lock_file(const fs::path& file) {
    std::error_code ignored;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ignored);
    // Close-on-exec: a child started while the lock is held must not keep it alive. A lock
    // file that is a link (a clone may carry one aimed at any file of the user) or not a regular
    // file is unusable, never followed, created through or stalled on.
    int opened;
    do {
        opened = ::open(file.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    } while (opened < 0 && errno == EINTR);
    unique_fd::UniqueFd fd(opened);
    struct ::stat status {};
    if (fd && (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) fd.reset();
    return fd;
}

bool try_lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void unlock(int fd) { ::flock(fd, LOCK_UN); }

}  // namespace tavrin::advisory_lock
