#pragma once
// An owned file descriptor: closed exactly once, by whoever holds it last, on every path out of
// a function, a thrown error included.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavrin::unique_fd {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes `fd` over; a negative value (a failed open) holds nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Hands the descriptor to a caller that closes it another way (fdopendir, a final close
    // whose error matters).
    int release() { return std::exchange(fd_, -1); }

    // Closes what is held, keeping the caller's errno: a close on the way out of a failure must
    // not replace the error being reported.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd < 0 ? -1 : fd;
    }

    // Closes now and answers whether the close succeeded: a written file's last error may
    // only surface here. Holds nothing afterwards either way.
    bool close() { return ::close(release()) == 0; }

  private:
    int fd_ = -1;
};

}  // namespace tavrin::unique_fd
