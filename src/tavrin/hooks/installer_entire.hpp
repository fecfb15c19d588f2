#pragma once
// Removal of what the retired outside tool Entire left behind: its entries in the repository's
// Claude Code and Cursor hook configurations, its lines in the repository's git hooks and its
// managed executable ~/.tavrin/bin/entire. Only what runs Entire goes; every other line and entry
// stays. Nothing here prints, logs above DEBUG or lets an ordinary error out: callers run it on
// every sync.

#include <filesystem>
#include <string_view>

namespace tavrin::installer {

namespace fs = std::filesystem;

// Runs the three removals in this order: the configuration entries, the git hook lines, and only
// then the executable, since a hook line that runs Entire with "|| exit 1" would block every
// commit once the executable was gone.
void cleanup_entire(const fs::path& repo_root);

// Removes hook entries whose command starts with "entire hooks " from the repository's
// .claude/settings.json and .cursor/hooks.json, through the configuration transaction.
void strip_entire_hooks(const fs::path& repo_root);

// Strips Entire's lines from the git hooks Entire wrote to (and the tool's own pre-commit), in
// the hooks directory git uses; a hook left without a command is deleted.
void strip_entire_git_hooks(const fs::path& repo_root);

namespace detail {

// The hook names swept, in order.
inline constexpr std::string_view ENTIRE_MANAGED_GIT_HOOK_NAMES[] = {
    "pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite", "pre-push"};

// Whether one hook line runs the Entire executable: the managed path, its "hooks" or "enable"
// subcommands, or "entire" (bare, quoted or by a path) as the line's first word.
bool line_invokes_entire(std::string_view line);

// Whether the condition of an `if` line runs Entire or looks the executable up ("command -v
// entire", "[ -x .../entire ]"), so that the whole if-block is Entire's.
bool condition_invokes_entire(std::string_view if_line);

// Strips Entire's entries from one configuration file, claude-shaped when `entries_are_wrapped`.
// Throws DecodeError for a file that is not UTF-8.
void strip_entire_hooks_from_file(const fs::path& repo_root, const fs::path& hooks_path,
                                  bool entries_are_wrapped);

// Strips one hook file; a missing or unreadable file is left alone. Throws DecodeError for
// a hook that is not UTF-8.
void strip_entire_git_hook_file(const fs::path& repo_root, const fs::path& hook_path);

}  // namespace detail

}  // namespace tavrin::installer
