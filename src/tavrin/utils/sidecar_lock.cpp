#include "tavrin/utils/sidecar_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <thread>

namespace tavrin::sidecar_lock {
namespace {

namespace fs = std::filesystem;

unique_fd::UniqueFd open_sidecar(const fs::path& sidecar) {
    std::error_code ignored;
    if (sidecar.has_parent_path()) fs::create_directories(sidecar.parent_path(), ignored);
    // Close-on-exec: a child started while the lock is held must not keep it alive. A sidecar
    // that is a link (a clone may carry one aimed at any file of the user) or not a regular
    // file is unusable, never followed, created through or stalled on.
    int opened;
    do {
        opened = ::open(sidecar.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    } while (opened < 0 && errno == EINTR);
    unique_fd::UniqueFd fd(opened);
    struct ::stat status {};
    if (fd && (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) fd.reset();
    return fd;
}

bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

fs::path sidecar_path(const fs::path& path) {
    fs::path data = path;
    // "dir/" names the directory "dir", as the final component of its path.
    if (data.filename().empty() && data.has_relative_path()) data = data.parent_path();
    const fs::path name = data.filename();
    if (name.empty() || name == "." || name == "..") {
        throw std::invalid_argument("cannot lock a path without a file name: " + path.string());
    }
    return data.parent_path() / (name.string() + ".lock");
}

SidecarLock::SidecarLock(const fs::path& path, std::chrono::duration<double> timeout) {
    const fs::path sidecar = sidecar_path(path);
    descriptor_ = open_sidecar(sidecar);
    if (!descriptor_) return;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (!(acquired_ = try_lock(descriptor_.get()))) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

SidecarLock::~SidecarLock() {
    if (acquired_) ::flock(descriptor_.get(), LOCK_UN);
}

}  // namespace tavrin::sidecar_lock
