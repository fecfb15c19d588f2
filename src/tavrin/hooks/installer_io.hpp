#pragma once
// File access shared by the hook installer's writers of git hooks and agent configurations:
// reading a file that somebody else owns, and the rule that a file of a repository's working
// tree is read or written only when no step from the root down to it is a link and it is a
// regular file (a cloned repository could carry a link to aim the installer at any file of the
// user, or at git's own hooks).

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tavrin/utils/sidecar_lock.hpp"

namespace tavrin::installer {

namespace fs = std::filesystem;

// A file whose bytes are not UTF-8: the installer leaves it as it was and passes this error on,
// since rewriting it would corrupt it.
class DecodeError : public std::runtime_error {
  public:
    explicit DecodeError(const fs::path& path);
};

// How a step names a file of a working tree that it left alone, usable_in_tree having said why.
inline constexpr std::string_view LEFT_ALONE = "left alone";

// A file of a working tree left alone: a link on the way to it or in its place, or not a regular
// file. Why has already been said, once; the error only ends the step ("<path>: left alone").
class RefusedFileError : public std::system_error {
  public:
    explicit RefusedFileError(const fs::path& path);
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// Whether `path` may be read or written: true for a file outside the working tree `confine_to`
// (or its .git) and for one without a link on the way nor anything but a regular file in its
// place; otherwise the refusal is said, once per process, and the answer is false.
bool usable_in_tree(const fs::path& path, const std::optional<fs::path>& confine_to);

// A file's bytes, checked to be UTF-8; none when nothing is there. A file of the working tree
// `confine_to` that usable_in_tree refuses throws RefusedFileError, and one there is opened
// without following a link; anything but a regular file, and I/O failures, throw
// std::filesystem errors; bytes that are not UTF-8 throw DecodeError.
std::optional<std::string> read_utf8(const fs::path& path,
                                     const std::optional<fs::path>& confine_to = std::nullopt);

// The file a write to `path` changes: the target of a link (so the link stays a link), else
// `path` itself. A file of the working tree `confine_to` is `path` itself, and one that
// usable_in_tree refuses throws RefusedFileError.
fs::path write_target(const fs::path& path, const std::optional<fs::path>& confine_to);

// An I/O error as the messages show it: "<reason>: <path>".
std::string io_error_text(const std::system_error& error);

// The path whose sidecar lock serialises the tool's writers of another program's file `path`,
// named from the file's path: under the repository's git directory ("tavrin-locks") for a file
// of the working tree `confine_to`, else under the user's tool directory ("locks"), so that no
// lock file shows up in a working tree, where `git add -A` would commit it, or in another
// tool's folder.
fs::path foreign_lock_key(const fs::path& path, const std::optional<fs::path>& confine_to);

// sidecar_lock::locked on foreign_lock_key.
template <class Block>
decltype(auto) locked_foreign(const fs::path& path, const std::optional<fs::path>& confine_to,
                              Block&& block) {
    return sidecar_lock::locked(foreign_lock_key(path, confine_to), std::forward<Block>(block));
}

// Replaces the file's content with `text` through "<name>.tavrin-tmp.<pid>" beside the
// link-resolved target, so a link stays a link; takes no lock (callers hold it). Throws as
// write_target does, and std::filesystem errors when the write fails; the file then keeps its
// content.
void replace_text(const fs::path& path, std::string_view text,
                  const std::optional<fs::path>& confine_to = std::nullopt);

// An edit's write: `text` in place of the file's content, its folder made when missing; with
// `remove`, the file deleted instead, except a link, which keeps its place and gets `text`.
// Throws as replace_text does, and std::filesystem errors when the deletion fails.
void write_or_remove(const fs::path& path, std::string_view text, bool remove,
                     const std::optional<fs::path>& confine_to);

}  // namespace tavrin::installer
