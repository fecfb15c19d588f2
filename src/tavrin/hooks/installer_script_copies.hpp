#pragma once
// The copies of the two hook scripts that the tool keeps beside this clone's git hooks, which
// the blocks run with plain bash so that no further program starts twice a commit. They are kept
// only where the hooks folder lies outside the working tree (git's own `.git/hooks`, or a folder
// of the user's that core.hooksPath names), a folder no clone carries; only the installed tool
// writes one, with its own text, and git runs hooks by their own names only, never these. Every
// step reaches a copy from the hooks folder without following a link: a link, or anything but a
// regular file, in a copy's place is left alone.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::installer {

namespace fs = std::filesystem;

// What stands where a copy goes.
enum class CopyState {
    current,     // this version's text
    missing,     // nothing
    other_text,  // another version's text, or anything else
    left_alone,  // a link or no regular file, which the tool never writes through
};

// The file name of the copy of the script at `script_path` (GATE_SCRIPT_PATH or
// CAPTURE_SCRIPT_PATH): the script's own name.
std::string script_copy_name(std::string_view script_path);

// What stands in `hooks_dir` where the copy of `script_path` goes. Says nothing.
CopyState script_copy_state(const fs::path& hooks_dir, std::string_view script_path);

// Writes this version's text of `script_path` beside the hooks in `hooks_dir` unless the copy
// already holds it; a copy left alone is said once. Throws std::filesystem errors when the
// write fails.
void put_script_copy(const fs::path& hooks_dir, std::string_view script_path);

// Removes both copies from `hooks_dir`; one left alone is said once and stays. Throws
// std::filesystem errors when a removal fails.
void remove_script_copies(const fs::path& hooks_dir);

}  // namespace tavrin::installer
