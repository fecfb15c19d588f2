#pragma once
// How the hook installer changes another program's configuration file (JSON or TOML): one read
// inside the file's lock (kept in the tool's own folders: installer_io), the caller's edit of the
// text, and at most one write, through a temporary file and a rename. A link of the user's own
// files is followed and stays a link; a repository's file is never read or written through one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::installer {

// What an edit makes of the file's text.
template <class Result>
struct Edited {
    Result result;
    // The file's new content; none leaves the file as it was.
    std::optional<std::string> text;
    // Nothing of use is left: the file is deleted, except that a link keeps its place and gets
    // `text`.
    bool remove = false;
};

// The steps of one locked edit, each answering the caller's result.
template <class Result>
struct DocumentEdit {
    // The text read (none when nothing is there) and what it becomes.
    std::function<Edited<Result>(const std::optional<std::string>& text)> edit;
    // A file of the repository left alone (usable_in_tree, which said why): neither read nor
    // written.
    std::function<Result()> left_alone;
    // A file that could not be read; it is left as it was.
    std::function<Result(const std::system_error& error)> unreadable;
    // A write that failed after the edit made `edited`; the file keeps its content.
    std::function<Result(const std::system_error& error, Result edited)> write_failed;
};

// Runs the steps on the file at `path` while holding its lock: a repository file (`confine_to`)
// that usable_in_tree refuses ends at `left_alone` before the lock is taken; a file that is
// not UTF-8 throws DecodeError; an error thrown by `edit` passes through and nothing is written.
// The file is an agent's configuration: a link the repository keeps inside itself is followed.
template <class Result>
Result edit_locked(const fs::path& path, const std::optional<fs::path>& confine_to,
                   const DocumentEdit<Result>& steps) {
    constexpr TreeLinks links = TreeLinks::kept_inside;
    if (!usable_in_tree(path, confine_to, links)) return steps.left_alone();
    return locked_foreign(path, confine_to, [&](bool acquired) -> Result {
        if (!acquired) log::debug("Proceeding without the lock on " + path.string());
        std::optional<std::string> text;
        try {
            text = read_utf8(path, confine_to, links);
        } catch (const repository_files::LeftAlone&) {
            return steps.left_alone();
        } catch (const std::system_error& error) {
            return steps.unreadable(error);
        }
        Edited<Result> edited = steps.edit(text);
        if (!edited.text && !edited.remove) return std::move(edited.result);
        try {
            write_or_remove(path, edited.text.value_or(""), edited.remove, confine_to, links);
        } catch (const std::system_error& error) {
            return steps.write_failed(error, std::move(edited.result));
        }
        return std::move(edited.result);
    });
}

}  // namespace tavrin::installer

namespace tavrin::installer::detail {

namespace fs = std::filesystem;

struct ConfigOptions {
    // The repository root for a repository's files: one reached through a link, or that is no
    // regular file, is left alone. None for the user's own files, whose links (dotfile managers)
    // are followed.
    std::optional<fs::path> confine_to;
    // For a clean-up the user did not ask for: unusable files are passed over without a warning.
    bool quiet = false;
};

// A JSON document through edit_locked: runs `edit` on the document of the configuration file at
// `path` (an empty object when there is no file), and writes the document when its content changed
// (member order alone is no change). A file that cannot be read, does not parse or is not an
// object is left untouched with a warning, and `edit` does not run. A file that is not UTF-8
// throws DecodeError; an error thrown by `edit` passes through and nothing is written. False when
// the file was left alone (usable_in_tree), true otherwise.
bool config_transaction(const fs::path& path, const std::function<void(Map& document)>& edit,
                        const ConfigOptions& options);

// For removals from an existing file: under the file's lock, reads it silently (a missing,
// unreadable or unparseable file, a top level that is not an object or a "hooks" member that is
// not an object end the call), runs `edit` on the document and its "hooks" object, and writes
// the document when `edit` returns true. No lock file is made for a missing file.
void edit_existing_hooks(const fs::path& path,
                         const std::function<bool(Map& document, Map& hooks)>& edit,
                         const std::optional<fs::path>& confine_to);

// Two-space indentation, members in document order, non-ASCII characters as themselves, one
// final newline.
std::string written_form(const Value& data);

}  // namespace tavrin::installer::detail
