#pragma once
// The two hook scripts as files of a repository: this version's text put where a script is
// missing or, on an explicit set-up, where it holds other text, never through a link, and what
// became of each. The scripts are committed with the repository and shared by teammates whose
// tools may be of other versions; the git blocks never run them (they run the installed tool's
// own text, from its copy beside the hooks or through the tool), so only an explicit set-up
// rewrites one, and a checkout that turned its line ends into CR LF holds the same text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/repository_files.hpp"

namespace tavrin::hook_script_files {

namespace fs = std::filesystem;

// What happens to the scripts.
enum class Policy {
    missing_or_changed,  // an explicit set-up: a missing script written, one of other text
                         // rewritten
    missing_only,        // the wiring: a missing script written, one that is there left as it is
};

struct Scripts {
    std::vector<fs::path> written;  // every script written, in the order of the two
    std::vector<fs::path> created;  // those of them that were missing before
    // Refused, the refusal said once: a link on the way to the script or in its place, or no
    // regular file.
    std::vector<fs::path> left_alone;
};

// Whether the file at `path` of the repository of `files` holds `text`, its lines ended by LF or by
// CR LF (a checkout with core.autocrlf): a file of the texts hook_scripts writes that differs only
// so is no difference, and rewriting it would show the team a change. False for a file that is
// missing, refused or too long to be any of them.
bool holds_text(const repository_files::RepositoryFiles& files, const fs::path& path,
                std::string_view text);

// Creates `scripts/` under the root of `files` when a script is to be written there, then writes
// each script as `policy` says, made executable. A script left alone skips itself only; any other
// error ends it and reaches the caller, with what was written so far left in place.
Scripts put_scripts(const repository_files::RepositoryFiles& files, Policy policy);

}  // namespace tavrin::hook_script_files
