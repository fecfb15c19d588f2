#include "tavrin/utils/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/utils/process_status.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::atomic_file {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Makes the rename itself durable; the error when that fails.
std::error_code sync_directory(int folder) {
    if (::fsync(folder) != 0) return last_error();
    return {};
}

// Creates the temporary file, never through a link and never sharing one that exists: its
// name is predictable, so anyone able to write the directory could have put something there.
// What is found there (a link, or the leftover of a crashed run with our process id) is
// removed once, never written through.
int create_exclusively(int folder, const std::string& temp_name, mode_t mode) {
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folder, temp_name.c_str(), FLAGS, mode);
    if (fd < 0 && errno == EEXIST && ::unlinkat(folder, temp_name.c_str(), 0) == 0)
        fd = ::openat(folder, temp_name.c_str(), FLAGS, mode);
    return fd;
}

// This process's temporary file of the target `name`.
std::string own_temp_name(std::string_view name, const TempName& naming) {
    return std::string(name) + std::string(naming.before_pid) + std::to_string(::getpid()) +
           std::string(naming.after_pid);
}

struct TempOf {
    std::string_view target;  // the name of the file it was to replace
    pid_t owner = 0;          // the process that wrote it
};

// Whose temporary file the directory entry `entry` is: its name is exactly what `naming` gives for
// a non-empty target name and a process id written as the writer writes it (decimal, no sign, no
// leading zero), the id being the last run of digits. None for any other name.
std::optional<TempOf> temp_of(std::string_view entry, const TempName& naming) {
    if (!entry.ends_with(naming.after_pid)) return std::nullopt;
    entry.remove_suffix(naming.after_pid.size());
    const std::size_t last_non_digit = entry.find_last_not_of("0123456789");
    const std::size_t digits_at = last_non_digit == std::string_view::npos ? 0 : last_non_digit + 1;
    const std::string_view digits = entry.substr(digits_at);
    entry.remove_suffix(digits.size());
    if (digits.empty() || digits.front() == '0' || !entry.ends_with(naming.before_pid))
        return std::nullopt;
    entry.remove_suffix(naming.before_pid.size());
    pid_t owner = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
    if (entry.empty() || error != std::errc() || end != digits.data() + digits.size() || owner <= 0)
        return std::nullopt;
    return TempOf{entry, owner};
}

// Removes the temporary files that killed runs left in the open folder `folder`: those of the
// target `name`, or with none those of any target. The entries are examined and removed
// relative to the folder and never followed; a failure leaves the entry for a later write.
void remove_abandoned_temporaries(int folder, std::optional<std::string_view> name,
                                  const TempName& naming) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
    if (!listing) {
        ::close(listed);
        return;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::optional<TempOf> temp = temp_of(entry->d_name, naming);
        if (!temp || (name && temp->target != *name) || temp->owner == ::getpid() ||
            process_status::process_running(temp->owner))
            continue;
        struct stat status {};
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            ::unlinkat(folder, entry->d_name, 0);
    }
}

Unexpected<std::error_code> fail_and_remove(int folder, const std::string& temp_name) {
    auto failure = last_error();
    ::unlinkat(folder, temp_name.c_str(), 0);
    return Unexpected(failure);
}

}  // namespace

Expected<void, std::error_code> write(const fs::path& path, std::string_view content,
                                      const WriteOptions& options) {
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code error;
    if (options.create_parents) fs::create_directories(directory, error);
    if (error) return Unexpected(error);
    const unique_fd::UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Unexpected(last_error());
    return write_at(folder.get(), path.filename().string(), content, options);
}

Expected<void, std::error_code> write_at(int folder, const std::string& name,
                                         std::string_view content, const WriteOptions& options) {
    remove_abandoned_temporaries(
        folder, options.sweep_folder ? std::nullopt : std::optional<std::string_view>(name),
        options.temp_name);
    const std::string temp_name = own_temp_name(name, options.temp_name);

    mode_t mode = 0666;
    struct stat existing {};
    const bool exists = ::fstatat(folder, name.c_str(), &existing, 0) == 0;
    if (options.mode) {
        mode = static_cast<mode_t>(*options.mode);
    } else if (exists) {
        mode = existing.st_mode & 07777;
    }
    unique_fd::UniqueFd fd(create_exclusively(folder, temp_name, mode));
    if (!fd) return Unexpected(last_error());
    // open() applies the umask; an explicit mode is meant exactly (0600 stays 0600).
    if ((options.mode || exists) && ::fchmod(fd.get(), mode) != 0)
        return fail_and_remove(folder, temp_name);
    if (!write_all(fd.get(), content) || (options.durable && ::fsync(fd.get()) != 0))
        return fail_and_remove(folder, temp_name);
    if (!fd.close() || ::renameat(folder, temp_name.c_str(), folder, name.c_str()) != 0)
        return fail_and_remove(folder, temp_name);
    // The new content is in place; a rename that may not survive a crash is still a failure.
    if (!options.durable) return {};
    if (const std::error_code failure = sync_directory(folder)) return Unexpected(failure);
    return {};
}

void write_or_throw(const fs::path& path, std::string_view content, const WriteOptions& options,
                    std::string_view what) {
    if (auto written = write(path, content, options); !written)
        throw fs::filesystem_error(
            what.empty() ? "Cannot write " + path.string() : std::string(what), path,
            written.error());
}

Expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    return rename_no_replace_at(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

Expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::string& from_name,
                                                     int to_folder, const std::string& to_name) {
    const char* from = from_name.c_str();
    const char* to = to_name.c_str();
    if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Unexpected(last_error());
    struct stat source {};
    if (::fstatat(from_folder, from, &source, AT_SYMLINK_NOFOLLOW) != 0)
        return Unexpected(last_error());
    if (S_ISDIR(source.st_mode)) {
        // The new name is ours once the empty directory is made; renaming a directory onto an
        // empty one replaces it, and anything put into it meanwhile makes the rename fail.
        if (::mkdirat(to_folder, to, 0700) != 0) return Unexpected(last_error());
        if (::renameat(from_folder, from, to_folder, to) == 0) return {};
        const auto failure = last_error();
        ::unlinkat(to_folder, to, AT_REMOVEDIR);
        return Unexpected(failure);
    }
    if (::linkat(from_folder, from, to_folder, to, 0) != 0) return Unexpected(last_error());
    if (::unlinkat(from_folder, from, 0) != 0) {
        const auto failure = last_error();
        ::unlinkat(to_folder, to, 0);
        return Unexpected(failure);
    }
    return {};
}

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Expected<void, std::error_code> append_whole(int fd, std::string_view bytes) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) return Unexpected(last_error());
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written > 0) {
            rest.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        const std::error_code error =
            written < 0 ? last_error() : std::make_error_code(std::errc::no_space_on_device);
        if (rest.size() != bytes.size()) {
            // Give back what this append wrote; a cut that fails leaves nothing better to do.
            [[maybe_unused]] const int ignored = ::ftruncate(fd, before.st_size);
        }
        return Unexpected(error);
    }
    return {};
}

Expected<unique_fd::UniqueFd, std::error_code> open_for_append(const fs::path& path,
                                                               fs::perms mode) {
    return open_for_append_at(AT_FDCWD, path.string(), mode);
}

Expected<unique_fd::UniqueFd, std::error_code> open_for_append_at(int folder,
                                                                  const std::string& name,
                                                                  fs::perms mode) {
    int opened;
    do {
        opened = ::openat(folder, name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    } while (opened < 0 && errno == EINTR);
    unique_fd::UniqueFd fd(opened);
    if (!fd) return Unexpected(last_error());
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Unexpected(last_error());
    if (!S_ISREG(status.st_mode))
        return Unexpected(std::make_error_code(std::errc::invalid_argument));
    return fd;
}

Expected<void, std::error_code> append_to_file(const fs::path& path, std::string_view bytes,
                                               fs::perms mode) {
    auto fd = open_for_append(path, mode);
    if (!fd) return Unexpected(fd.error());
    if (auto appended = append_whole(fd->get(), bytes); !appended) return appended;
    if (!fd->close() && errno != EINTR) return Unexpected(last_error());
    return {};
}

}  // namespace tavrin::atomic_file
