/*
 * Watches a folder tree through inotify and hands changed paths to a callback on a dedicated
 * thread. `start` opens the descriptors and adds the existing folders on the caller's thread, and
 * only then launches the loop, which is why the folder map needs no lock. The loop waits on both
 * inotify and a pipe, and `stop` wakes it by writing to that pipe. Folders that appear later go
 * back through `add_tree`, whose first failure is kept under a mutex for `error`.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tavrin/utils/file_watch.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::file_watch {
namespace {

constexpr std::uint32_t EVENTS =
    IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// With these two flags the kernel refuses a link or a plain file that has taken a folder's place,
// instead of watching it.
constexpr std::uint32_t WATCH_FLAGS = EVENTS | IN_ONLYDIR | IN_DONT_FOLLOW;

// Why the kernel refused, with the limit a person raises for it.
std::string limit_message(int error, const std::string& what) {
    if (error == ENOSPC)
        return what + ": the inotify watch limit is reached (raise fs.inotify.max_user_watches)";
    if (error == EMFILE)
        return what +
               ": the inotify instance limit is reached (raise "
               "fs.inotify.max_user_instances)";
    return what + ": " + std::system_category().message(error);
}

class InotifyWatcher final : public Watcher {
  public:
    InotifyWatcher(unique_fd::UniqueFd fd, unique_fd::UniqueFd stop_read,
                   unique_fd::UniqueFd stop_write, Callbacks callbacks)
        : fd_(std::move(fd)),
          stop_read_(std::move(stop_read)),
          stop_write_(std::move(stop_write)),
          callbacks_(std::move(callbacks)) {}

    ~InotifyWatcher() override {
        // There is no thread to end when `start` failed before `run`, or when `join` has already
        // succeeded.
        if (thread_.joinable()) {
            stop();
            if (ended_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                // A thread still reading keeps its descriptors until the process ends.
                thread_.detach();
                fd_.release();
                stop_read_.release();
                stop_write_.release();
                return;
            }
            thread_.join();
        }
    }

    // Watches `folder` and every folder below it that is not excluded; the first refusal of the
    // kernel is the error. With `report_files` (a folder that appeared while watching) the files
    // already in it are reported: they may have been written before its watch existed.
    std::string add_tree(const fs::path& folder, bool report_files = false) {
        if (callbacks_.excluded && callbacks_.excluded(folder)) return {};
        // The watch comes before the listing: an entry created in between is then listed, raises
        // an event, or both. The other order would leave a gap in which it is missed.
        const int wd = inotify_add_watch(fd_.get(), folder.c_str(), WATCH_FLAGS);
        if (wd < 0) {
            // The folder vanished, was replaced by something else or may not be read: it is
            // skipped, so the rest of the tree is still watched.
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return {};
            return limit_message(errno, "Cannot watch " + folder.string());
        }
        // inotify gives the same descriptor again for a folder it already watches, so adding a
        // folder moved within the tree replaces its old path here.
        folders_[wd] = folder;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code type_error;
            const fs::file_type type = it->symlink_status(type_error).type();
            // A link to a folder has the type of a link, so the walk does not enter it and cannot
            // run in circles.
            if (type != fs::file_type::directory) {
                if (report_files && !type_error) callbacks_.on_change(it->path().string());
                continue;
            }
            if (std::string failed = add_tree(it->path(), report_files); !failed.empty())
                return failed;
        }
        return {};
    }

    void run() {
        // `std::thread` has no timed join, so the promise stands in for one: `join` and the
        // destructor wait on this future with a limit. It must be taken before the thread starts,
        // as they read it without a lock.
        ended_ = finished_.get_future();
        thread_ = std::thread([this] {
            loop();
            finished_.set_value();
        });
    }

    void stop() override {
        const char byte = 1;
        // The pipe does not block. Should it be full, the write fails, but the bytes already in it
        // end the loop just as well.
        [[maybe_unused]] const auto written = ::write(stop_write_.get(), &byte, 1);
    }

    bool join(std::chrono::milliseconds limit) override {
        // Also true on a repeated call, once the thread has been joined.
        if (!thread_.joinable()) return true;
        if (ended_.wait_for(limit) != std::future_status::ready) return false;
        thread_.join();
        return true;
    }

    std::string error() const override {
        std::lock_guard lock(error_mutex_);
        return error_;
    }

  private:
    void loop() {
        // The alignment is needed because the bytes are read in place as `inotify_event` records.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before reading, so events still queued when a stop is asked for are not
            // delivered.
            if (fds[1].revents != 0) return;
            const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
            // The descriptor does not block, so a read with nothing to give returns at once and
            // the loop goes back to waiting.
            if (length <= 0) continue;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                handle(*event);
                // Records vary in size, and `len` counts the name with its padding: a 16-byte
                // header with a `len` of 16 moves the offset by 32.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void handle(const inotify_event& event) {
        const auto folder = folders_.find(event.wd);
        // The kernel sends this when a watch has ended, for instance because its folder was
        // deleted; the entry is dropped as no more events belong to it.
        if (event.mask & IN_IGNORED) {
            if (folder != folders_.end()) folders_.erase(folder);
            return;
        }
        // An event without a name concerns the watched folder itself, not an entry in it.
        if (folder == folders_.end() || event.len == 0) return;
        const fs::path path = folder->second / event.name;
        if ((event.mask & IN_ISDIR) != 0) {
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                // A folder is not reported itself, but files already in it are, through the `true`
                // passed here.
                if (std::string failed = add_tree(path, true); !failed.empty()) record(failed);
            }
            return;
        }
        callbacks_.on_change(path.string());
    }

    void record(const std::string& message) {
        std::lock_guard lock(error_mutex_);
        // Later messages are dropped, so the first cause stays visible.
        if (error_.empty()) error_ = message;
    }

    unique_fd::UniqueFd fd_;
    unique_fd::UniqueFd stop_read_;
    unique_fd::UniqueFd stop_write_;
    Callbacks callbacks_;
    std::map<int, fs::path> folders_;  // only the watcher's thread touches it once running
    std::thread thread_;
    std::promise<void> finished_;
    std::future<void> ended_;
    mutable std::mutex error_mutex_;
    std::string error_;
};

}  // namespace

Expected<std::unique_ptr<Watcher>, std::string> Watcher::start(const fs::path& root,
                                                               Callbacks callbacks) {
    unique_fd::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return Unexpected(limit_message(errno, "Cannot start the file watcher"));
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return Unexpected(limit_message(errno, "Cannot start the file watcher"));
    auto watcher =
        std::make_unique<InotifyWatcher>(std::move(fd), unique_fd::UniqueFd(stop_pipe[0]),
                                         unique_fd::UniqueFd(stop_pipe[1]), std::move(callbacks));
    // `excluded` is called on the caller's thread here, and on the watcher's thread for folders
    // that appear later.
    if (std::string failed = watcher->add_tree(root); !failed.empty())
        return Unexpected(std::move(failed));
    watcher->run();
    return watcher;
}

}  // namespace tavrin::file_watch
