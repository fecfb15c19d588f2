/*
 * Works through three clean-up passes that fail independently: agent configurations, git hooks,
 * then the executable. The configuration pass hands is_entire_command to the document helpers,
 * which take the matching hooks inside a configuration transaction. The git pass locates the hooks
 * folder, takes the hook writers' lock and sends each hook's lines through EntireStrip, which
 * relies on the line and condition tests in `detail`; the result is written back, or the file is
 * removed when no command is left. Nested `silently` calls keep a failure in one file from
 * stopping the next.
 */
#include "tavrin/hooks/installer_entire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "tavrin/hooks/installer_config.hpp"
#include "tavrin/hooks/installer_documents.hpp"
#include "tavrin/hooks/installer_git.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::installer {
namespace {

// Matched as a substring, so it is found behind any spelling of the home folder: `~/`, `$HOME/` or
// an absolute path.
constexpr std::string_view MANAGED_EXECUTABLE_PATH = ".tavrin/bin/entire";
// How Entire's own entries in agent configurations begin: exactly this, blank included.
constexpr std::string_view ENTIRE_COMMAND_PREFIX = "entire hooks ";
// Commands that look an executable up by name, and tests that look at a file by path.
constexpr std::array<std::string_view, 4> LOOKUPS{"command", "which", "type", "hash"};
constexpr std::array<std::string_view, 3> FILE_TESTS{"[", "[[", "test"};
// Last words that leave a compound command's body open, first words that close one.
constexpr std::array<std::string_view, 4> BODY_OPENERS{"then", "else", "do", "{"};
constexpr std::array<std::string_view, 5> BODY_CLOSERS{"fi", "else", "elif", "done", "}"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, word) != words.end();
}

std::string_view unquoted(std::string_view word) { return text::strip(word, "'\""); }

// True for `entire`, `"entire"` and `/opt/bin/entire`, but not for `entirely` or `my-entire`: the
// whole word or its last path part must match.
bool names_entire(std::string_view word) {
    const std::string_view name = unquoted(word);
    return name == "entire" || name.ends_with("/entire");
}

// The words are views into `line`, so the text behind it must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
    return text::split_whitespace(text::strip(line));
}

bool closes_if(const std::vector<std::string_view>& words) {
    return !words.empty() && (words[0] == "fi" || words[0].starts_with("fi;"));
}

// An `if` whose `fi` comes on a later line.
bool opens_if(const std::vector<std::string_view>& words) {
    // A one-line `if ...; then ...; fi` must not count: it has no later `fi`, and the search for
    // one would run on into the lines that follow.
    return !words.empty() && words[0] == "if" && words.back() != "fi" &&
           !words.back().ends_with(";fi");
}

// Index of the `fi` that closes the `if` at `if_line`, or none when the lines run out first.
// Nested blocks are counted: for `if`, `if`, `fi`, `fi` the depth goes 1, 2, 1, 0 and the last
// line is returned.
std::optional<std::size_t> matching_fi(const std::vector<std::string_view>& lines,
                                       std::size_t if_line) {
    int depth = 1;
    for (std::size_t at = if_line + 1; at < lines.size(); ++at) {
        const auto words = words_of(lines[at]);
        if (opens_if(words)) ++depth;
        if (closes_if(words) && --depth == 0) return at;
    }
    return std::nullopt;
}

// Looks at the last word because the opener ends the line: `if x; then` ends in the word `then`,
// while `if x;then` ends in `x;then` and needs the suffix test.
bool opens_body(const std::vector<std::string_view>& words) {
    if (words.empty()) return false;
    const std::string_view last = words.back();
    return one_of(last, BODY_OPENERS) || last.ends_with(";then") || last.ends_with(";do");
}

bool closes_body(const std::vector<std::string_view>& words) {
    return !words.empty() && (one_of(words[0], BODY_CLOSERS) || words[0].starts_with("fi;") ||
                              words[0].starts_with("done;"));
}

// The leading white space, found as the difference in length between the line and its
// left-stripped form.
std::string_view indentation(std::string_view line) {
    return line.substr(0, line.size() - text::lstrip(line).size());
}

// The kept lines of a hook, or none when nothing of Entire's was in it. A body that loses every
// command gets ":" in their place, since `then` followed by `fi` is a syntax error that would
// break the hook.
class EntireStrip {
  public:
    std::optional<std::vector<std::string>> run(const std::vector<std::string_view>& lines) {
        for (std::size_t at = 0; at < lines.size(); ++at) {
            const auto words = words_of(lines[at]);
            // The block test comes before the line test, since dropping only the `if` line would
            // leave its `fi` without a partner. The whole block goes, an `else` branch included.
            if (opens_if(words) && detail::condition_invokes_entire(lines[at])) {
                // Without a matching `fi` nothing is skipped; the `if` line is then judged alone
                // by the test below.
                if (auto end = matching_fi(lines, at)) {
                    drop(lines[at]);
                    // Stops on the `fi` itself; the loop's increment steps past it.
                    at = *end;
                    continue;
                }
            }
            if (detail::line_invokes_entire(lines[at])) {
                drop(lines[at]);
                continue;
            }
            keep(lines[at], words);
        }
        // None means no line was dropped, which the caller must tell apart from an empty or
        // comment-only remainder. The kept lines are moved out, so an object serves one run.
        if (!changed_) return std::nullopt;
        return std::move(kept_);
    }

  private:
    void drop(std::string_view line) {
        changed_ = true;
        // Only the first line dropped from an open body sets the filler, which takes over that
        // line's indentation.
        if (body_open_ && !fill_) fill_ = std::string(indentation(line)) + ":";
    }

    void keep(std::string_view line, const std::vector<std::string_view>& words) {
        // Blank and comment lines leave the state alone: to the shell, a body holding only
        // comments is still empty.
        const bool command = !words.empty() && !words[0].starts_with('#');
        if (command) {
            // For `if [ -f x ]; then`, `  entire status`, `fi`, the dropped middle line sets the
            // filler to `  :`, and reaching `fi` writes it first. Any other command arriving
            // before the closer shows that the body is not empty, and the filler is discarded.
            if (fill_ && closes_body(words)) kept_.push_back(*fill_);
            fill_.reset();
            body_open_ = opens_body(words);
        }
        kept_.emplace_back(line);
    }

    std::vector<std::string> kept_;
    bool changed_ = false;
    // Whether the last kept command line opened a body in which no command has been kept yet.
    bool body_open_ = false;
    // The ":" line waiting to be written, should the body close without a command.
    std::optional<std::string> fill_;
};

// The test given to both document shapes. A hook whose "command" is missing or not a string is
// never taken.
bool is_entire_command(const Map& hook) {
    const Value* command = hook.find("command");
    return command != nullptr && command->is_string() &&
           command->as_string().starts_with(ENTIRE_COMMAND_PREFIX);
}

// Runs one step of the clean-up; its failure costs that step only, and every step is repeated
// at the next sync, so it is logged at DEBUG only. Interrupts pass through.
template <class Step>
void silently(Step&& step) {
    best_effort::run("a step of removing the old wiring", [&] { step(); }, {.audible = false});
}

void remove_managed_executable() {
    const fs::path executable = settings::get_config_dir() / "bin" / "entire";
    // One directory entry, a link included but never its target; a directory stays.
    if (file_status::entry_exists(executable) && !file_status::directory_entry_at(executable)) {
        // The error code overload keeps a failed removal from throwing; the code is not looked at.
        std::error_code error;
        fs::remove(executable, error);
    }
}

}  // namespace

void cleanup_entire(const fs::path& repo_root) {
    silently([&] { strip_entire_hooks(repo_root); });
    silently([&] { strip_entire_git_hooks(repo_root); });
    silently(remove_managed_executable);
}

void strip_entire_hooks(const fs::path& repo_root) {
    silently([&] {
        detail::strip_entire_hooks_from_file(repo_root, repo_root / ".claude" / "settings.json",
                                             true);
    });
    silently([&] {
        detail::strip_entire_hooks_from_file(repo_root, repo_root / ".cursor" / "hooks.json",
                                             false);
    });
}

void strip_entire_git_hooks(const fs::path& repo_root) {
    silently([&] {
        const detail::HooksLocation where = detail::locate_hooks(repo_root);
        std::error_code error;
        // A missing folder also gives false here, so the lock is not taken when there is nothing
        // to sweep.
        if (!fs::is_directory(where.dir, error)) return;
        // Reading and rewriting both happen under the lock, so a block that another of the tool's
        // hook writers adds cannot fall between them and be overwritten with older text.
        detail::with_hooks_lock(where, [&] {
            // A hook that cannot be read as text stays as it is; the others are swept.
            for (std::string_view name : detail::ENTIRE_MANAGED_GIT_HOOK_NAMES)
                silently([&] { detail::strip_entire_git_hook_file(repo_root, where.dir / name); });
        });
    });
}

namespace detail {

// The managed path and the two subcommands count anywhere in the line, as in `cd x && entire hooks
// y`; the bare name counts only as the first word, so `entire status` matches and `echo entire`
// does not.
bool line_invokes_entire(std::string_view line) {
    const std::string_view trimmed = text::strip(line);
    if (trimmed.empty()) return false;
    if (trimmed.find(MANAGED_EXECUTABLE_PATH) != std::string_view::npos) return true;
    if (trimmed.find("entire hooks") != std::string_view::npos ||
        trimmed.find("entire enable") != std::string_view::npos)
        return true;
    return names_entire(text::split_whitespace(trimmed, 1)[0]);
}

// Reduces the line to its bare condition, then tests that. `if ! command -v entire >/dev/null;
// then` loses `if`, everything from `then`, the `;` and the `! `, leaving `command -v entire
// >/dev/null`; its first word is a lookup and `entire` is among the rest, so it matches.
bool condition_invokes_entire(std::string_view if_line) {
    std::string_view condition = text::strip(if_line);
    condition.remove_prefix(std::min<std::size_t>(2, condition.size()));  // "if"
    if (const std::size_t then = condition.find("then"); then != std::string_view::npos)
        condition = condition.substr(0, then);
    condition = text::strip(text::strip(condition), ";");
    if (condition.starts_with("! ")) condition = text::lstrip(condition.substr(1));
    if (line_invokes_entire(condition)) return true;
    const auto words = text::split_whitespace(condition);
    if (words.empty()) return false;
    const auto rest = std::span(words).subspan(1);
    if (one_of(words[0], LOOKUPS))
        return std::ranges::any_of(rest,
                                   [](std::string_view w) { return unquoted(w) == "entire"; });
    // File tests need a path ending in `/entire`; a lookup above needs the bare name.
    if (one_of(words[0], FILE_TESTS))
        return std::ranges::any_of(
            rest, [](std::string_view w) { return unquoted(w).ends_with("/entire"); });
    return false;
}

void strip_entire_hooks_from_file(const fs::path& repo_root, const fs::path& hooks_path,
                                  bool entries_are_wrapped) {
    if (!file_status::entry_exists(hooks_path)) return;
    config_transaction(hooks_path,
                       [&](Map& document) {
                           Value* hooks = document.find("hooks");
                           // A document without a "hooks" object has nothing to take and is left
                           // unchanged.
                           if (hooks == nullptr || !hooks->is_map()) return;
                           if (entries_are_wrapped)
                               remove_claude_hooks(hooks->as_map(), is_entire_command);
                           else
                               remove_cursor_rows(hooks->as_map(), is_entire_command);
                       },
                       {.confine_to = repo_root, .quiet = true});
}

void strip_entire_git_hook_file(const fs::path& repo_root, const fs::path& hook_path) {
    std::optional<std::string> current;
    try {
        current = read_utf8(hook_path, repo_root, TreeLinks::none);
    } catch (const std::system_error& error) {
        best_effort::report("Reading the git hook " + hook_path.string(), error,
                            {.audible = false});
        return;
    }
    // A cheap first look that ignores case and so lets through more than the line tests accept;
    // those decide what goes.
    if (!current || text::lower(*current).find("entire") == std::string::npos) return;
    auto kept = EntireStrip().run(text::split(*current, "\n"));
    if (!kept) return;
    // A shebang, comments and blank lines do not count as commands, so a hook reduced to them is
    // deleted. A ":" filler does count, and a hook holding one is kept.
    if (std::ranges::none_of(*kept, is_command_line)) {
        silently([&] { remove_file(hook_path, repo_root, TreeLinks::none); });
        return;
    }
    try {
        // Lines are joined with the separator they were split at, so the kept ones retain their
        // exact text. The rewritten hook is given the executable mode by write_hook.
        write_hook(repo_root, hook_path, *current, fmt::format("{}", fmt::join(*kept, "\n")));
    } catch (const std::system_error& error) {
        // The hook keeps its previous content; the next sync tries again.
        best_effort::report("Removing Entire's lines from the git hook " + hook_path.string(),
                            error, {.audible = false});
    }
}

}  // namespace detail

}  // namespace tavrin::installer
