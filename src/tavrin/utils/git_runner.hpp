#pragma once
// The one way the tool runs git: an argument vector (never a shell), the repository named by its
// root (its git folder and work tree given to git, so that nothing inside the work tree passes
// for a repository of its own), the variables that would point git at another repository
// removed, a bare repository never found by searching (safe.bareRepository=explicit on every
// run), and a time limit after which git's process group is killed. The outcome says whether git
// ran to an exit (and which), was killed, ran out of time or never started, so each caller
// decides what a failure means for it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::git_runner {

// Variables that would point git at another repository than the one asked about (git sets
// some of them for the hooks it runs); every run about a given root removes them.
inline constexpr std::string_view REPOSITORY_LOCATION_VARIABLES[] = {
    "GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

// What every run tells git first: a folder that merely looks like a git folder (a repository
// can commit `.tavrin/HEAD`, `.tavrin/objects/` and `.tavrin/refs/`) is never taken for a
// repository; only one named explicitly is.
inline constexpr std::string_view SAFE_BARE_REPOSITORY = "safe.bareRepository=explicit";

struct Request {
    // The root of the repository asked about: git starts there (`git -C root`) and is told its
    // git folder (`<root>/.git`, a folder, or the file of a linked worktree or submodule) and its
    // work tree, so the answer is about that repository and no other. None runs git where the
    // caller stands, with the caller's environment as it is: the answer the user's own `git`
    // would give there (the staged diff a pre-commit hook hashes is the one in GIT_INDEX_FILE).
    std::optional<std::filesystem::path> root;
    // For a caller that may name any folder inside a repository (the repository tools): git
    // starts at `root` and searches upwards from it, as the user's git would there; still never
    // into a bare repository.
    bool search_upwards = false;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    // Standard input; none means /dev/null.
    std::optional<std::string> input = std::nullopt;
    // Further variables to set (a value) or remove (none).
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
};

// How git's run ended: `Result::ok()` for an exit status of 0; `timed_out`, `term_signal`
// or `exit_code` otherwise. The error side says git never ran to an end at all.
using Outcome = Expected<subprocess::Result, subprocess::SpawnError>;

Outcome run(const Request& request);

// git's standard output when it exited with status 0; none for any other outcome.
std::optional<std::string> output(const Request& request);

// "git <args>", the way a message names the command (the root is not repeated).
std::string command_line(const std::vector<std::string>& args);

}  // namespace tavrin::git_runner
