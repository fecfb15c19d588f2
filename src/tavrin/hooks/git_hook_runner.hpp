#pragma once
// The hidden command `tavrin hook` that a git block runs where no copy of its script lies beside
// the hooks (installer_script_copies): bash runs the installed tool's own text of the pre-commit
// gate or the post-commit capture, with git's arguments, environment and working folder, in
// place of this process. What runs is always this binary's text, whatever scripts a repository
// carries or whichever version wrote them.

#include <span>
#include <string_view>

namespace tavrin::git_hook_runner {

// The root's word for the command, answered before the command tree is built.
inline constexpr std::string_view COMMAND_WORD = "hook";
// `tavrin hook --check` exits 0 at once: whether the installed tool knows the command, which an
// older one answers with its usage status.
inline constexpr std::string_view CHECK_WORD = "--check";

// Runs the hook that `words` name, the words after COMMAND_WORD: git's name of the hook
// ("pre-commit" or "post-commit"), then git's arguments. Returns 0 for CHECK_WORD alone;
// otherwise only when bash could not take this process over: 0 after one line saying what did
// not run (a hook fails open), or 2 after the usage line for words that name no hook.
int run(std::span<char* const> words);

}  // namespace tavrin::git_hook_runner
