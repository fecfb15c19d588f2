#pragma once
// Whole-file replacement through a temporary file in the same directory: write, fsync, rename,
// fsync the directory. A reader sees the old content or the new, never a half-written file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::atomic_file {

// How a writer names its temporary file beside the target: the target's name, `before_pid`, the
// decimal process id, then `after_pid` ("config.yaml.321.tmp" by default).
struct TempName {
    std::string_view before_pid = ".";
    std::string_view after_pid = ".tmp";
};

struct WriteOptions {
    // Permission bits of the new file (for example 0600 for personal files); none keeps the
    // existing file's bits, or the process default for a new file.
    std::optional<std::filesystem::perms> mode;
    TempName temp_name;
    bool create_parents = true;
    // False skips the flushes to disk: for a cache whose loss after a crash only costs work to
    // redo (a reader then finds the old content, the new, or a file it must reject).
    bool durable = true;
    // The folder is the writer's own: each write also removes what ended runs left of the
    // temporaries of every other file in it, not only of its target (a target that is never
    // written again would otherwise keep its leftover for good).
    bool sweep_folder = false;
};

// The temporary file is created exclusively and never through a link. An error when any step
// fails, the permission change and the directory sync included; before the rename the target
// is untouched and the temporary file removed.
//
// A run killed between creating its temporary file and the rename leaves that file behind; each
// write first removes such leftovers of its target (with `sweep_folder`, of any file in the
// folder): regular files named exactly as `temp_name` names a temporary, whose process no longer
// runs. A link, anything else and the temporary of a process that still runs stay as they are.
Expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view content,
                                      const WriteOptions& options = {});

// The same, raising std::filesystem_error with the failing step's error; its message opens with
// `what` ("cannot write the cache"), or "Cannot write <path>" when `what` is empty.
void write_or_throw(const std::filesystem::path& path, std::string_view content,
                    const WriteOptions& options = {}, std::string_view what = {});

// The same replacement of the entry `name` of the open folder `folder`, every step relative to
// that descriptor (the temporary made, renamed and swept there, the folder synced): for a
// writer that reached the folder without following a link. `create_parents` has no meaning
// here; `name` is one component.
Expected<void, std::error_code> write_at(int folder, const std::string& name,
                                         std::string_view content, const WriteOptions& options);

// Moves `from` to `to` only when nothing is at `to`, in one step that cannot replace an entry
// appearing meanwhile: renameat2 with RENAME_NOREPLACE, or where the file system lacks it, a
// hard link and an unlink of the old name (a directory: claiming the new name with an empty
// directory, then renaming onto that). An entry at `to` gives EEXIST and leaves both as they were.
Expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);
// The same for the entry `from_name` of the open folder `from_folder` and the entry `to_name`
// of the open folder `to_folder`, each one component.
Expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::string& from_name,
                                                     int to_folder, const std::string& to_name);

// Writes every byte of `content` to the open descriptor `fd`, going on after interrupted and
// partial writes; false (errno set) when a write fails. For appends, whose one line must land
// whole or not at all as far as this process can tell.
bool write_all(int fd, std::string_view content);

// Appends `bytes` to the file open for appending at `fd`, whole or not at all: when a write
// fails part-way (a full disk, a file-size limit), the file is cut back to the length it had
// before, so that the next append never lands glued onto half a line. The error is the write's
// own (ENOSPC, EFBIG ...).
Expected<void, std::error_code> append_whole(int fd, std::string_view bytes);

// The regular file `path` open for appending, created with `mode` when missing. Never through a
// symbolic link (ELOOP) and never stalling on a FIFO; an entry that is not a regular file is
// refused (EINVAL) and left as it was.
Expected<unique_fd::UniqueFd, std::error_code> open_for_append(const std::filesystem::path& path,
                                                               std::filesystem::perms mode);

// The same for the entry `name` of the open folder `folder`.
Expected<unique_fd::UniqueFd, std::error_code> open_for_append_at(int folder,
                                                                  const std::string& name,
                                                                  std::filesystem::perms mode);

// Appends `bytes` whole (as append_whole does) to the file open_for_append opens.
Expected<void, std::error_code> append_to_file(const std::filesystem::path& path,
                                               std::string_view bytes, std::filesystem::perms mode);

}  // namespace tavrin::atomic_file
