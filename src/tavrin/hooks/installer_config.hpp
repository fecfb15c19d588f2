#pragma once
// How the hook installer changes an agent's JSON configuration file: one read inside the file's
// lock (kept in the tool's own folders: installer_io), the caller's changes to the parsed document,
// and at most one write, through a temporary file and a rename, only when the document changed. A
// file that does not parse as a JSON object is never overwritten. A link is followed and stays a
// link, except that a repository's file linking out of the repository is not written through.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::installer::detail {

namespace fs = std::filesystem;

struct ConfigOptions {
    // The repository root for a repository's files: a file in it that links outside is left
    // alone. None for the user's own files, whose links (dotfile managers) are followed.
    std::optional<fs::path> confine_to;
    // For a clean-up the user did not ask for: unusable files are passed over without a warning.
    bool quiet = false;
};

// Runs `edit` on the document of the configuration file at `path` (an empty object when there is
// no file) while holding the file's lock, and writes the document when its content changed
// (member order alone is no change). A file that cannot be read, does not parse or is not an
// object is left untouched with a warning, and `edit` does not run. A file that is not UTF-8
// throws DecodeError; an error thrown by `edit` passes through and nothing is written.
void config_transaction(const fs::path& path, const std::function<void(Map& document)>& edit,
                        const ConfigOptions& options = {});

// For removals from an existing file: under the file's lock, reads it silently (a missing,
// unreadable or unparseable file, a top level that is not an object or a "hooks" member that is
// not an object end the call), runs `edit` on the document and its "hooks" object, and writes
// the document when `edit` returns true. No lock file is made for a missing file.
void edit_existing_hooks(const fs::path& path,
                         const std::function<bool(Map& document, Map& hooks)>& edit,
                         const std::optional<fs::path>& confine_to = std::nullopt);

// replace_text with `data` in the written form; a failure is logged and the file keeps its
// content.
void atomic_replace(const fs::path& path, const Value& data,
                    const std::optional<fs::path>& confine_to = std::nullopt);

// Two-space indentation, members in document order, non-ASCII characters as themselves, one
// final newline.
std::string written_form(const Value& data);

}  // namespace tavrin::installer::detail
