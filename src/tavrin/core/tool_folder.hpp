#pragma once
// The one check before the tool writes into, or deletes from, one of its own folders under a
// repository (`.tavrin`, `.tavrin/.platform` and the cache folders below them). A cloned
// repository can carry any of them as a committed link to a folder of the user; writing or
// pruning through it would change files far outside the repository. So a folder is used only
// when no step from the repository root down to it is a link: its real location then lies
// inside the repository, whatever the links were meant to say.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/utils/errors.hpp"

namespace tavrin::tool_folder {

namespace fs = std::filesystem;

// A folder refused for writing; the message, from `refusal`, names it and says why. A command
// that meets it ends with that message alone.
class LinkedFolderError : public errors::CommandError {
  public:
    explicit LinkedFolderError(const std::string& message) : errors::CommandError(message) {}
};

// Why `folder` (under `repo_root`) must not be written into, as one message naming it
// ("<folder> is left alone: .tavrin is a link to ../.."), or none when it may. A folder, or
// a step towards it, that does not exist yet is fine: the caller creates it as a real folder.
// A `folder` that is not under `repo_root` is refused.
std::optional<std::string> refusal(const fs::path& repo_root, const fs::path& folder);

// Throws LinkedFolderError when `refusal` gives a reason.
void require_safe(const fs::path& repo_root, const fs::path& folder);

// Whether `folder` may be written into or deleted from. A refused folder is named in one
// warning, once per process however many steps ask about it, and the caller leaves it alone.
bool usable(const fs::path& repo_root, const fs::path& folder);

// The tool's two top folders, `.tavrin` and `.tavrin/.platform`, that every record and cache
// file lies in: why they must not be written into, or none.
std::optional<std::string> top_folders_refusal(const fs::path& repo_root);

}  // namespace tavrin::tool_folder
