#pragma once
// The root's `attest` group: `attest` writes the pending attestation an agent makes about the
// commit it is about to create; `attest add` records a commit after the fact (backfill from
// its session, attach of the pending attestation) and, with `--from-hook`, records the commit
// an agent's shell call just made. The hook entry's filters are declared here for the tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::attest_cmd {

namespace fs = std::filesystem;

// How old HEAD may be and still count as the commit the tool call just made.
inline constexpr double FRESH_HEAD_SECONDS = 1800;

// The `--from-hook` entry: reads the post-tool payload on standard input and, for a successful
// `git commit` in a repository set up here whose HEAD is fresh, records HEAD for the payload's
// session, uploads within the hook's network budget when the repository is connected, and prints
// the agent one nudge when the commit went in without an attestation. Prints nothing else on
// standard output and never fails: every ordinary error ends it silently.
void add_from_hook(const std::optional<std::string>& agent);

namespace detail {

// Whether a shell command runs a git commit: "git" and later "commit" as whole words on one
// line. Cheap, so it runs before any file or git work.
bool is_git_commit(std::string_view command);

// Whether the post-tool payload says the shell call did not complete cleanly: `interrupted`
// true, or a non-zero integer `exit_code` / `exitCode` (booleans and texts say nothing).
bool tool_failed(const Map& payload);

// Whether HEAD of `repo_root` was committed within FRESH_HEAD_SECONDS before `now` (seconds
// since the epoch), both bounds included; a HEAD from the future, an unreadable time or no
// commit at all is not fresh.
bool head_is_fresh(const fs::path& repo_root, double now);

}  // namespace detail

// Adds the `attest` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::attest_cmd
