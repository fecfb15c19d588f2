#pragma once
// File access shared by the hook installer's writers of git hooks and agent configurations:
// reading a file that somebody else owns, and the rule that a file of a repository's working
// tree is reached only through repository_files (a cloned repository could carry a link to aim
// the installer at any file of the user, or at git's own hooks): an agent's configuration
// follows the links the repository keeps inside itself (agent_files), the tool's scripts and
// git's hooks follow none. A file of the user's own, outside the working tree, is edited where
// its links lead, and its links stay links.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tavrin/utils/repository_files.hpp"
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

// Which links of the working tree lead to the file: for an agent's configuration those the
// repository keeps inside itself; for the tool's scripts and git's hooks none. Every function
// below is told at each call, so that no file follows a link by default.
enum class TreeLinks { kept_inside, none };

// Whether `path` may be read or written: true for a file outside the working tree `confine_to`
// (or its .git) and for one that the tree's files (reached as `links` says) may use; otherwise
// the refusal is said, once per process, and the answer is false.
bool usable_in_tree(const fs::path& path, const std::optional<fs::path>& confine_to,
                    TreeLinks links);

// A file's bytes, checked to be UTF-8; none when nothing is there. A file of the working tree
// `confine_to` is read through the tree's files (reached as `links` says), and one they refuse
// throws repository_files::LeftAlone; anything but a regular file, and I/O failures, throw
// std::filesystem errors; bytes that are not UTF-8 throw DecodeError.
std::optional<std::string> read_utf8(const fs::path& path,
                                     const std::optional<fs::path>& confine_to, TreeLinks links);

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
// link-resolved target, so a link stays a link; takes no lock (callers hold it). A file of the
// working tree `confine_to` is written through the tree's files (reached as `links` says, the
// permission bits `mode` when given): one they refuse throws repository_files::LeftAlone. Throws
// std::filesystem errors when the write fails; the file then keeps its content.
void replace_text(const fs::path& path, std::string_view text,
                  const std::optional<fs::path>& confine_to, TreeLinks links,
                  const std::optional<fs::perms>& mode = std::nullopt);

// Sets the permission bits of the file to exactly `mode`, following a link of the user's own;
// a file of the working tree `confine_to` as replace_text reaches it. Throws as replace_text.
void set_mode(const fs::path& path, fs::perms mode, const std::optional<fs::path>& confine_to,
              TreeLinks links);

// Deletes the regular file `path`, a link of the user's own as a link; a file of the working
// tree `confine_to` as replace_text reaches it, a link there never. True when it was there.
// Throws repository_files::LeftAlone for a refused file, std::filesystem errors when the deletion
// fails.
bool remove_file(const fs::path& path, const std::optional<fs::path>& confine_to, TreeLinks links);

// An edit's write: `text` in place of the file's content, its folder made when missing; with
// `remove`, the file deleted instead, except a link, which keeps its place and gets `text`.
// Throws as replace_text does, and std::filesystem errors when the deletion fails.
void write_or_remove(const fs::path& path, std::string_view text, bool remove,
                     const std::optional<fs::path>& confine_to, TreeLinks links);

}  // namespace tavrin::installer
