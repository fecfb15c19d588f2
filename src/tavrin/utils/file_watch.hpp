#pragma once
// Notification of file changes under one folder tree, on a thread of its own: inotify on Linux,
// behind this small interface so that other platforms can be added. Folders are watched one by
// one (inotify is not recursive); a folder created later is added as it appears. Links are
// never followed, and folders the caller excludes are never watched.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tavrin/utils/expected.hpp"

namespace tavrin::file_watch {

namespace fs = std::filesystem;

struct Callbacks {
    // Whether the folder at this absolute path is left unwatched, with everything below it.
    std::function<bool(const fs::path& folder)> excluded;
    // One changed path (absolute), created, written, deleted or moved; called on the watcher's
    // thread.
    std::function<void(const std::string& path)> on_change;
};

class Watcher {
  public:
    // Starts watching `root` and every folder below it. The error names what failed, with the
    // system limit to raise when the kernel's inotify limits were reached.
    static Expected<std::unique_ptr<Watcher>, std::string> start(const fs::path& root,
                                                                 Callbacks callbacks);
    virtual ~Watcher() = default;
    // Asks the thread to end; returns at once.
    virtual void stop() = 0;
    // Waits up to `limit` for the thread to end; false when it is still running.
    virtual bool join(std::chrono::milliseconds limit) = 0;
    // The first error the thread met after the start (a limit reached while adding the watch of
    // a new folder), or "".
    virtual std::string error() const = 0;
};

}  // namespace tavrin::file_watch
