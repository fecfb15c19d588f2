#pragma once
// File access shared by the hook installer's writers of git hooks and agent configurations:
// reading a file that somebody else owns, and the rule that a link inside a repository's
// working tree that leads out of it is never written through (a cloned repository could carry
// one to aim the installer at any file of the user).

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

// A write refused because `path` lies in the working tree and resolves outside it.
class OutsideLinkError : public std::system_error {
  public:
    OutsideLinkError(const fs::path& path, const fs::path& target);
};

// A file's bytes, checked to be UTF-8; none when nothing is there. Anything but a regular file,
// and I/O failures, throw std::filesystem errors; bytes that are not UTF-8 throw DecodeError.
std::optional<std::string> read_utf8(const fs::path& path);

// Where `path` leads when it lies in the working tree `tree` (outside its .git) and resolves,
// through links, to somewhere outside it; none otherwise.
std::optional<fs::path> outside_target(const fs::path& path, const fs::path& tree);

// The file a write to `path` changes: the target of a link (so the link stays a link), else
// `path` itself. With `confine_to`, throws OutsideLinkError for a link out of that tree.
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
// link-resolved target, so a link stays a link; takes no lock (callers hold it). Throws
// OutsideLinkError for a file of the tree `confine_to` that links out of it, and
// std::filesystem errors when the write fails; the file then keeps its content.
void replace_text(const fs::path& path, std::string_view text,
                  const std::optional<fs::path>& confine_to = std::nullopt);

// An edit's write: `text` in place of the file's content, its folder made when missing; with
// `remove`, the file deleted instead, except a link, which keeps its place and gets `text`.
// Throws as replace_text does, and std::filesystem errors when the deletion fails.
void write_or_remove(const fs::path& path, std::string_view text, bool remove,
                     const std::optional<fs::path>& confine_to);

}  // namespace tavrin::installer
