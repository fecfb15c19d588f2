#pragma once
// Reading and writing the tool's files inside a repository. A cloned repository can carry any of
// them, or a folder on the way to them, as a committed link to a file of the user (a shell
// start-up file, a git hook, the global configuration holding the key): writing through it would
// change that file, reading through it would file or upload its content. So a file under a root
// is used only when no step from the root down to it is a link and the file itself, when it
// exists, is a regular file; anything else is left alone, named in one warning per process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::rooted_file {

namespace fs = std::filesystem;

// The error of a file left alone (a link on the way, the file a link, or not a regular file),
// as a step that fails open tells it from a failed read or write.
std::error_code refused_error();
bool is_refused(const std::error_code& code);

// Why the way from `root` down to `path`, `path` included, must not be used: a step that is a
// link ("<step> is a link to <target>", the step named from the root), or a `path` not below
// `root` ("it is not a <kind> inside the repository"). Steps that do not exist yet are fine: the
// caller creates them as real folders. The reason only, without the path it is about.
std::optional<std::string> way_refusal(const fs::path& root, const fs::path& path,
                                       std::string_view kind);

// The one wording of a refusal: "<path> is left alone: <reason>".
std::string left_alone(const fs::path& path, std::string_view reason);

// Why `file` (under `root`) must not be read, appended to or removed, as one message naming it
// ("<file> is left alone: .tavrin is a link to ../.."), or none when it may: the way refused, or
// an existing `file` that is not a regular file. A missing file may be created.
std::optional<std::string> refusal(const fs::path& root, const fs::path& file);

// Says `message` as a warning, once per process however many steps meet it, stripped of
// control characters: a repository's file and link names reach the terminal only so.
void say_refusal(const std::string& message);

// A descriptor of `resolved`, opened with `flags` one component at a time from `root`'s own
// descriptor, each folder on the way with O_DIRECTORY and none through a link (O_NOFOLLOW):
// a folder swapped for a link after the checks fails (ELOOP or ENOTDIR) instead of leading out
// of the root. EACCES for a path not below `root`; `root` itself opens as it is. Both paths
// absolute and normal. The error is the system's errno value.
Expected<unique_fd::UniqueFd, int> open_beneath(const fs::path& root, const fs::path& resolved,
                                                int flags);

// Opens `resolved` as open_beneath does, without blocking, as a regular file. The error is the
// system's or the refusal of what is not a regular file.
Expected<bounded_file::RegularFile, bounded_file::ReadError> open_file_beneath(
    const fs::path& root, const fs::path& resolved);

// `file` open for reading, never through a link on the way or at the end, and only when it is a
// regular file; none when it does not exist. A refused file is said (say_refusal) and gives
// refused_error() with the refusal as the message.
Expected<std::optional<bounded_file::RegularFile>, bounded_file::ReadError> open(
    const fs::path& root, const fs::path& file);

// The whole content of `file`, opened as `open` opens it, at most `max_bytes` of it (a longer
// file is refused as bounded_file::read refuses it); none when it does not exist.
Expected<std::optional<std::string>, bounded_file::ReadError> read(const fs::path& root,
                                                                   const fs::path& file,
                                                                   std::size_t max_bytes);

// `file` open for appending, created with `mode` when missing, as atomic_file::open_for_append
// opens it, once the way is checked: for a writer that looks at the descriptor after its write.
// A refused file is said and gives refused_error(); other errors are the system's.
Expected<unique_fd::UniqueFd, std::error_code> open_for_append(const fs::path& root,
                                                               const fs::path& file,
                                                               fs::perms mode);

// Appends `bytes` whole (atomic_file::append_whole) to `file`, opened as open_for_append does.
Expected<void, std::error_code> append(const fs::path& root, const fs::path& file,
                                       std::string_view bytes, fs::perms mode);

// Replaces `file` as atomic_file::write does, once no step from `root` down to it, `file`
// included, is a link: a link in its place stays, and so does what it leads to. A special file
// in its place is replaced whole (the rename never writes through it). A refused file is said
// and gives refused_error().
Expected<void, std::error_code> write(const fs::path& root, const fs::path& file,
                                      std::string_view content,
                                      const atomic_file::WriteOptions& options = {});

// The same, raising std::filesystem_error as atomic_file::write_or_throw does; a refused file's
// error is refused_error().
void write_or_throw(const fs::path& root, const fs::path& file, std::string_view content,
                    const atomic_file::WriteOptions& options = {}, std::string_view what = {});

// Removes the regular file `file`; true when it was there. A link, on the way or at the end, and
// anything else is said and left alone (refused_error()); nothing is removed through a link.
Expected<bool, std::error_code> remove(const fs::path& root, const fs::path& file);

}  // namespace tavrin::rooted_file
