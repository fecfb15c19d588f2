#pragma once
// The files of one repository, reached only from its root: every read, write, append, removal,
// listing and new folder starts from the root's own descriptor and opens the way one component
// at a time, never through a link (O_NOFOLLOW); a file is used only when it is a regular file,
// opened without blocking, and a write is a temporary file renamed inside its folder's
// descriptor. A cloned repository can carry any file, or a folder on the way to it, as a
// committed link to a file of the user (a key, a shell start-up file, a git hook, another
// checkout's caches): reading through it would show, file or upload that file, writing through
// it would change it; and a folder swapped for a link after a check leads nowhere else either,
// since nothing is opened by name from the root again. What is refused is named in one
// wording, "<file> is left alone: <why>", said once per process.
//
// The agents' own files (instruction files, hook, MCP and rules configurations, skill folders)
// are often kept as links to other files of the same repository (CLAUDE.md -> AGENTS.md). Files
// made `following_links_inside` follow such a link, at the file or at a folder on the way, when
// it resolves without leaving the root to a regular file or folder outside the folders and files
// they are told are closed (git's folder, the tool's own, git's hooks folder, the tool's scripts)
// and outside any `.git` at any depth (a submodule's pointer file, a nested checkout's folder):
// the target is what is read and written, and the link stays a link. The closed test runs at
// every folder a write would make on the way, so a refused way leaves nothing behind. Any other
// link is refused as above.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::repository_files {

namespace fs = std::filesystem;

// The error of a file left alone (a link on the way, the file a link, not a regular file, not
// inside the repository), as a step that fails open tells it from a failed read or write.
std::error_code refused_error();
bool is_refused(const std::error_code& code);

// The one wording of a refusal: "<file> is left alone: <reason>".
std::string left_alone(const fs::path& file, std::string_view reason);

// Says `message` as a warning, once per process however many steps meet it, stripped of
// control characters: a repository's file and link names reach the terminal only so.
void say_refusal(const std::string& message);
// While one lives, refusals are said at DEBUG only: for a step whose every stream is a contract
// (a hook that must print nothing).
class QuietRefusals {
  public:
    QuietRefusals();
    ~QuietRefusals();
    QuietRefusals(const QuietRefusals&) = delete;
    QuietRefusals& operator=(const QuietRefusals&) = delete;

  private:
    bool was_quiet_;
};

// While one lives, every refusal said in the process (say_refusal, through any files) is also
// kept here, once each in the order said, a refusal said before and not repeated included: a
// step over many files names and counts what it left alone from this one list.
class HeardRefusals {
  public:
    HeardRefusals();
    ~HeardRefusals();
    HeardRefusals(const HeardRefusals&) = delete;
    HeardRefusals& operator=(const HeardRefusals&) = delete;

    std::vector<std::string> heard() const;
    void hear(const std::string& message);

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> heard_;
    std::set<std::string> seen_;
};

// A file or folder left alone, raised once its refusal has been said: what() is only "<file>:
// left alone", so that whoever reports the failed step does not repeat the refusal, and the
// code is refused_error(). The command-line root ends a command that meets it with exit status
// 1 and nothing more.
class LeftAlone : public std::system_error {
  public:
    explicit LeftAlone(const fs::path& file);
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// One entry of a listed folder; its type is the entry's own, links not followed.
struct Entry {
    std::string name;
    fs::file_type type = fs::file_type::unknown;
};

// The folders and files, relative to the root, that no followed link may lead into; asked once,
// the first time a link is met.
using ClosedFolders = std::function<std::vector<fs::path>()>;

class RepositoryFiles {
  public:
    // Files under `root` that follow no link at all. The root itself is opened as it is named.
    explicit RepositoryFiles(const fs::path& root);
    // Files under `root` that follow a link kept inside the repository, as the header says.
    static RepositoryFiles following_links_inside(const fs::path& root, ClosedFolders closed);

    // The root, absolute and normal. Every path below is the root's own (absolute, below it)
    // or relative to it; a path elsewhere is refused ("it is not a file inside the
    // repository").
    const fs::path& root() const { return root_; }

    // Why `file` must not be read, written or removed, as one message naming it ("<file> is
    // left alone: .tavrin is a link to ../.."), or none when it may: a link that is not
    // followed, or an existing `file` that is not a regular file. A missing file (or folder on
    // the way) may be created. Nothing is said.
    std::optional<std::string> refusal(const fs::path& file) const;
    // The same for a folder to write into or delete from: only the links on the way count.
    std::optional<std::string> folder_refusal(const fs::path& folder) const;
    // Throws LeftAlone (said) when folder_refusal gives a reason.
    void require_folder(const fs::path& folder) const;
    // Whether `folder` may be written into; a refused folder is said and the answer is false.
    bool usable_folder(const fs::path& folder) const;

    // Where `path` leads as the steps below reach it: itself when no link is followed on the way,
    // else the target inside the repository the followed links lead to. A refused way is said
    // and gives refused_error().
    Expected<fs::path, std::error_code> resolved(const fs::path& path) const;
    // What stands at `path` as the steps below reach it: not_found when nothing is there (a
    // folder on the way missing included). A refused way is said and gives refused_error().
    Expected<fs::file_type, std::error_code> type_of(const fs::path& path) const;

    // `file` open for reading when it is a regular file; none when it does not exist. A
    // refused file is said and gives refused_error() with the refusal as the message.
    Expected<std::optional<bounded_file::RegularFile>, bounded_file::ReadError> open(
        const fs::path& file) const;
    // The whole content of `file`, opened as `open` opens it, at most `max_bytes` of it (a
    // longer file is refused as bounded_file refuses it); none when it does not exist.
    Expected<std::optional<std::string>, bounded_file::ReadError> read(const fs::path& file,
                                                                       std::size_t max_bytes) const;
    // The entries of `folder` in the order the system lists them; none when it does not exist.
    Expected<std::optional<std::vector<Entry>>, std::error_code> list(const fs::path& folder) const;

    // Replaces `file` as atomic_file::write does, in its folder's descriptor: a link that is not
    // followed is refused and stays, and so does what it leads to; a special file in its place
    // is replaced whole (the rename never writes through it). Missing folders on the way are
    // made when `options.create_parents` says so. A refused file is said and gives
    // refused_error().
    Expected<void, std::error_code> write(const fs::path& file, std::string_view content,
                                          const atomic_file::WriteOptions& options = {}) const;
    // The same, raising: LeftAlone for a refused file, else std::filesystem_error whose message
    // opens with `what` ("Cannot write <file>" when empty).
    void write_or_throw(const fs::path& file, std::string_view content,
                        const atomic_file::WriteOptions& options = {},
                        std::string_view what = {}) const;
    // `file` open for appending, created with `mode` when missing, never stalling on a FIFO:
    // for a writer that looks at the descriptor after its write. A refused file is said and
    // gives refused_error(); other errors are the system's.
    Expected<unique_fd::UniqueFd, std::error_code> open_for_append(const fs::path& file,
                                                                   fs::perms mode) const;
    // Appends `bytes` whole (atomic_file::append_whole) to `file`, opened as open_for_append.
    Expected<void, std::error_code> append(const fs::path& file, std::string_view bytes,
                                           fs::perms mode) const;
    // Removes the regular file `file`; true when it was there. A link at its place is never
    // followed for a removal: it is said and left alone, as is anything but a regular file.
    Expected<bool, std::error_code> remove(const fs::path& file) const;
    // Removes the link at `path` itself, wherever it leads (its target is never touched), for a
    // writer that puts a real entry in its place; true when a link was there. Anything else at
    // `path` stays.
    Expected<bool, std::error_code> remove_link(const fs::path& path) const;
    // Removes `folder` with everything below it, never leaving it through a link
    // (remove_tree); a link at its place is said and left alone. A missing folder is no error.
    Expected<void, std::error_code> remove_tree(const fs::path& folder) const;
    // What a move does with an entry that stands at its target.
    enum class AtTarget { keep, replace };
    // Moves the entry `from` (a file or a folder, a link moved as a link) to `to`, in one step,
    // both reached without following a link. With AtTarget::keep it never replaces what stands
    // at `to` (EEXIST); with AtTarget::replace a file there is replaced.
    Expected<void, std::error_code> move(const fs::path& from, const fs::path& to,
                                         AtTarget at_target = AtTarget::keep) const;
    // Makes `folder` and the missing folders on the way, each a real folder.
    Expected<void, std::error_code> make_folder(const fs::path& folder) const;
    // Sets the permission bits of the regular file `file` to exactly `mode`.
    Expected<void, std::error_code> set_mode(const fs::path& file, fs::perms mode) const;

    // A descriptor of `resolved` (absolute and normal), opened with `flags` one component at a
    // time from the root's descriptor, each folder with O_DIRECTORY and none through a link: for
    // readers with ways of their own (the bootstrap's tools), which refuse in their own words.
    // EACCES for a path not below the root; the root itself opens as it is. The error is the
    // system's errno value.
    Expected<unique_fd::UniqueFd, int> open_beneath(const fs::path& resolved, int flags) const;
    // Opens `resolved` as open_beneath does, without blocking, as a regular file.
    Expected<bounded_file::RegularFile, bounded_file::ReadError> open_file_beneath(
        const fs::path& resolved) const;

    friend bool operator==(const RepositoryFiles& left, const RepositoryFiles& right) {
        return left.root_ == right.root_ && left.follows_ == right.follows_;
    }

  private:
    // The root's descriptor and what is asked once, shared by the copies of one object.
    struct Shared;
    // Where a walk ended.
    struct Place;
    // Why a walk ended early: the system's error, or a refusal.
    struct Failure;

    RepositoryFiles(const fs::path& root, bool follows, ClosedFolders closed);

    // The way to `path`, walked as the header says: the open folder holding its last component.
    Expected<Place, Failure> walk(const fs::path& path, bool make_folders, bool follow_last) const;
    // The folder `folder` itself, open, reached as walk reaches it.
    Expected<unique_fd::UniqueFd, Failure> open_folder(const fs::path& folder) const;
    // Says a refusal (say_refusal) and counts it among these files' own.
    void say(const std::string& message) const;
    // The error a step gives for `failure` on `path`: a refusal is said first.
    std::error_code said(const Failure& failure, const fs::path& path) const;
    // A refusal said, as the steps return it.
    Unexpected<std::error_code> refuse(const std::string& message) const;
    bounded_file::ReadError refused_read(const std::string& message) const;
    // `path` made relative to the root, or none when it lies elsewhere.
    std::optional<fs::path> inside(const fs::path& path) const;
    fs::path shown(const fs::path& path) const;

    fs::path root_;
    bool follows_ = false;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin::repository_files
