#include "tavrin/hooks/installer_git.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "tavrin/core/tracked_files.hpp"
#include "tavrin/hooks/git_hook_runner.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer_script_copies.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/path_within.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::installer {
namespace {

// The hooks query runs inside commits and session starts; a git that hangs must not hold them.
constexpr std::chrono::seconds GIT_QUERY_LIMIT{10};
constexpr std::string_view NEW_HOOK_FIRST_LINE = "#!/bin/sh";
constexpr std::string_view EXIT_GUARD = " || exit $?";
constexpr std::string_view NOT_A_REPOSITORY = "Not a git repository (no .git directory)";
constexpr std::string_view NO_COMMAND = "No hook command specified";
constexpr std::string_view HOOKS_DISABLED =
    "core.hooksPath is set and empty, so git runs no hooks and tavrin wrote none: unset it "
    "(git config --unset core.hooksPath) or point it at a hooks folder, then run tavrin setup "
    "hooks";
constexpr std::string_view SHARED_NOTE =
    " — a folder other repositories share: the gate acts only in repositories set up for tavrin "
    "(git config core.hooksPath <folder> sets one for this repository alone)";
constexpr std::string_view SET_UP_MARK = ".tavrin/.platform/config.yaml";
constexpr fs::perms EXECUTABLE_MODE = static_cast<fs::perms>(0755);
// The name whose sidecar lock, inside git's common directory, orders the tool's hook writers.
constexpr std::string_view HOOKS_LOCK_NAME = "tavrin-hooks";
// Interpreters that run a hook as a POSIX shell script, where a block line is a command.
constexpr std::array<std::string_view, 9> SHELLS{"sh",  "bash", "dash", "zsh",    "ksh",
                                                 "ash", "mksh", "yash", "busybox"};

// git's answer for the hooks directory and the common git directory, each relative to
// `repo_path` or absolute; none when git cannot answer for `repo_path` itself in time.
std::optional<std::pair<fs::path, fs::path>> ask_git(const fs::path& repo_path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(repo_path, error).lexically_normal();
    if (error) return std::nullopt;
    // A folder without its own .git inside somebody's repository is not that repository.
    auto result =
        git_runner::run({.root = absolute,
                         .args = {"rev-parse", "--git-path", "hooks", "--git-common-dir"},
                         .limit = GIT_QUERY_LIMIT,
                         .env = {{"GIT_CEILING_DIRECTORIES", absolute.parent_path().string()}}});
    if (!result || !result->ok()) return std::nullopt;
    // Paths may hold blanks at either end: git uses them as they are, and so does the tool.
    const auto lines = text::split(result->out, "\n");
    if (lines.size() < 2 || lines[0].empty() || lines[1].empty()) return std::nullopt;
    return std::pair{absolute / fs::path(lines[0]), absolute / fs::path(lines[1])};
}

// A hook or script of the working tree is written through the tree's files, never through a
// link; one elsewhere (git's own folder, the user's shared hooks) where its link leads.
void replace_file(const fs::path& path, std::string_view content,
                  const std::optional<fs::path>& working_tree,
                  const std::optional<fs::perms>& mode) {
    replace_text(path, content, working_tree, TreeLinks::none, mode);
}

// A command of the installed tool, which a block runs with git's arguments.
bool runs_the_tool(std::string_view command) { return command.starts_with("tavrin "); }

HookInstallResult failed(std::string_view prefix, const std::system_error& error) {
    return {InstallStatus::FAILED, std::string(prefix) + io_error_text(error), std::nullopt};
}

// Each marker line and the line under it.
std::vector<bool> block_lines(const std::vector<std::string>& lines, std::string_view marker) {
    std::vector<bool> in_block(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (text::strip(lines[i]) != marker) continue;
        in_block[i] = true;
        if (i + 1 < lines.size()) in_block[++i] = true;
    }
    return in_block;
}

// The index of the hook's last command when that command ends the script (outside blocks).
std::optional<std::size_t> final_exit(const std::vector<std::string>& lines,
                                      const std::vector<bool>& in_block) {
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (in_block[i] || !detail::is_command_line(lines[i])) continue;
        if (detail::ends_script(lines[i])) return i;
        return std::nullopt;
    }
    return std::nullopt;
}

void drop_trailing_blank_lines(std::vector<std::string>& lines) {
    while (!lines.empty() && text::strip(lines.back()).empty()) lines.pop_back();
}

// `lines` with `block` put right before line `at` (the hook's final exit), one empty line on
// either side of it.
std::vector<std::string> insert_before(std::vector<std::string> head, std::vector<std::string> tail,
                                       const std::vector<std::string>& block) {
    drop_trailing_blank_lines(head);
    if (!head.empty()) head.emplace_back();
    head.insert(head.end(), block.begin(), block.end());
    head.emplace_back();
    head.insert(head.end(), std::make_move_iterator(tail.begin()),
                std::make_move_iterator(tail.end()));
    return head;
}

// Blocks left behind the hook's final exit never run: move them in front of it.
std::vector<std::string> blocks_before_final_exit(std::vector<std::string> lines,
                                                  std::string_view marker) {
    const std::vector<bool> in_block = block_lines(lines, marker);
    const auto exit_at = final_exit(lines, in_block);
    if (!exit_at) return lines;
    std::vector<std::string> head(lines.begin(), lines.begin() + *exit_at);
    std::vector<std::string> blocks;
    std::vector<std::string> tail;
    for (std::size_t i = *exit_at; i < lines.size(); ++i)
        (in_block[i] ? blocks : tail).push_back(std::move(lines[i]));
    if (blocks.empty()) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    drop_trailing_blank_lines(tail);
    tail.emplace_back();
    return insert_before(std::move(head), std::move(tail), blocks);
}

// Every marker line (white space trimmed) followed by the command line, in place of the line
// that stood under it. The marker test comes first, so a marker right under a marker is kept.
std::vector<std::string> rewrite_blocks(const std::vector<std::string_view>& lines,
                                        std::string_view marker, std::string_view command_line) {
    std::vector<std::string> rewritten;
    bool drop_next = false;
    for (std::string_view line : lines) {
        if (text::strip(line) == marker) {
            rewritten.emplace_back(marker);
            rewritten.emplace_back(command_line);
            drop_next = true;
        } else if (drop_next) {
            drop_next = false;
        } else {
            rewritten.emplace_back(line);
        }
    }
    return blocks_before_final_exit(std::move(rewritten), marker);
}

std::string join_lines(const std::vector<std::string>& lines) {
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Where a block goes so that it runs first: after the shebang, leading comments and blank lines.
std::string insert_ahead(const std::vector<std::string_view>& lines,
                         const std::vector<std::string>& block) {
    std::size_t at = 0;
    while (at < lines.size() && (lines[at].starts_with('#') || text::strip(lines[at]).empty()))
        ++at;
    std::vector<std::string> result(lines.begin(), lines.begin() + static_cast<long>(at));
    result.emplace_back();
    result.insert(result.end(), block.begin(), block.end());
    result.emplace_back();
    result.insert(result.end(), lines.begin() + static_cast<long>(at), lines.end());
    return join_lines(result);
}

// After everything the hook does, one empty line above the block; in front of a final exit.
std::string append_after(std::string_view text, const std::vector<std::string>& block) {
    const std::string_view kept = text::rstrip(text);
    std::vector<std::string> lines;
    for (std::string_view line : text::split(kept, "\n")) lines.emplace_back(line);
    const auto exit_at = final_exit(lines, std::vector<bool>(lines.size(), false));
    if (!exit_at) return fmt::format("{}\n\n{}\n", kept, join_lines(block));
    std::vector<std::string> head(lines.begin(), lines.begin() + static_cast<long>(*exit_at));
    std::vector<std::string> tail(lines.begin() + static_cast<long>(*exit_at), lines.end());
    tail.emplace_back();
    return join_lines(insert_before(std::move(head), std::move(tail), block));
}

struct BlockSpec {
    std::string_view hook_name;
    std::string_view marker;
    std::string command_line;
    bool ahead;  // the pre-commit gate runs before the hook's commands, capture after them
    BlockOptions options;
    // The script the block runs when its command is the tool's, from its copy beside the hook
    // where the folder takes copies; none for any other command.
    std::optional<std::string_view> script_path;

    std::string file_name() const {
        return std::string(hook_name) +
               (options.file == HookFile::entire_backup ? ".pre-entire" : "");
    }
};

HookInstallResult not_added(const BlockSpec& spec, const fs::path& hook) {
    return {InstallStatus::SKIPPED,
            fmt::format("No {} block added to {}", spec.hook_name, hook.string()), std::nullopt};
}

// Whether the install must leave `hook` as it is rather than change it: a hook of the working
// tree that git tracks, and an install that may change only this clone's hooks.
bool left_to_setup(const fs::path& repo_path, const fs::path& hook, const BlockSpec& spec,
                   const detail::HooksLocation& where) {
    if (spec.options.tracked != TrackedHook::leave || !where.in_work_tree) return false;
    std::error_code error;
    const fs::path root = fs::absolute(repo_path, error).lexically_normal();
    const fs::path file = fs::absolute(hook, error).lexically_normal();
    return !error && tracked_files::tracked_under(root, {file}).contains(file);
}

HookInstallResult tracked_left_alone(const fs::path& hook) {
    return {InstallStatus::SKIPPED,
            fmt::format("{} is left as it is: git tracks it, so it is the repository's, and only "
                        "tavrin setup hooks changes it",
                        hook.string()),
            std::nullopt};
}

HookInstallResult write_new_hook(const fs::path& repo_path, const fs::path& hook,
                                 const BlockSpec& spec, const fs::path& hooks_dir) {
    try {
        detail::write_hook(
            repo_path, hook, {},
            fmt::format("{}\n{}\n{}\n", NEW_HOOK_FIRST_LINE, spec.marker, spec.command_line));
    } catch (const std::system_error& error) {
        return failed("Failed to create hook: ", error);
    }
    return {InstallStatus::INSTALLED,
            fmt::format("Installed git {} hook ({})", spec.hook_name, hooks_dir.string()), hook};
}

HookInstallResult write_block(const fs::path& repo_path, const fs::path& hook,
                              const BlockSpec& spec, const detail::HooksLocation& where) {
    const fs::path& hooks_dir = where.dir;
    std::optional<std::string> current;
    try {
        current = read_utf8(hook, repo_path, TreeLinks::none);
    } catch (const std::system_error& error) {
        return failed("Failed to modify hook: ", error);
    }
    if (!current) {
        if (spec.options.missing == MissingBlock::leave) return not_added(spec, hook);
        if (left_to_setup(repo_path, hook, spec, where)) return tracked_left_alone(hook);
        return write_new_hook(repo_path, hook, spec, hooks_dir);
    }

    const std::string text = text::normalize_newlines(*current);
    if (auto interpreter = detail::foreign_interpreter(text)) {
        return {InstallStatus::FAILED,
                fmt::format("The {} hook runs under {}, not a shell, so tavrin left it alone; "
                            "add this command to it yourself: {}",
                            spec.hook_name, *interpreter, spec.command_line),
                std::nullopt};
    }
    const std::vector<std::string_view> lines = text::split(text, "\n");
    const std::vector<std::string> block{std::string(spec.marker), spec.command_line};
    const bool update = text.find(spec.marker) != std::string::npos;
    if (!update && spec.options.missing == MissingBlock::leave) return not_added(spec, hook);
    const std::string updated =
        update       ? join_lines(rewrite_blocks(lines, spec.marker, spec.command_line))
        : spec.ahead ? insert_ahead(lines, block)
                     : append_after(text, block);
    if (updated != *current && left_to_setup(repo_path, hook, spec, where))
        return tracked_left_alone(hook);
    try {
        detail::write_hook(repo_path, hook, *current, updated);
    } catch (const std::system_error& error) {
        return failed("Failed to modify hook: ", error);
    }
    if (update)
        return {InstallStatus::UPDATED,
                fmt::format("Updated tavrin {} hook ({})", spec.hook_name, hooks_dir.string()),
                hook};
    return {
        InstallStatus::ADDED_TO_EXISTING,
        fmt::format("Added tavrin to existing {} hook ({})", spec.hook_name, hooks_dir.string()),
        hook};
}

// The working tree `repo_path`, absolute and normal, when the folder `dir` lies in it as named
// (no link followed): anywhere in it with `git_folder_counts`, else outside its .git.
std::optional<fs::path> tree_naming(const fs::path& dir, const fs::path& repo_path,
                                    bool git_folder_counts) {
    std::error_code error;
    const fs::path tree = fs::absolute(repo_path, error).lexically_normal();
    const fs::path named = dir.lexically_normal();
    if (error || !path_within::is_within(named, tree)) return std::nullopt;
    if (!git_folder_counts && path_within::is_within(named, tree / ".git")) return std::nullopt;
    return tree;
}

// Why no folder may be made for the hooks folder `hooks_dir`: a folder of the working tree
// (outside its .git) with a link on the way, which would make the folder wherever the link
// points (a committed `.husky` aimed anywhere). None for a folder outside the tree, which is
// the user's own setting.
std::optional<std::string> link_on_the_way(const fs::path& repo_path, const fs::path& hooks_dir) {
    const auto tree = tree_naming(hooks_dir, repo_path, false);
    if (!tree) return std::nullopt;
    return repository_files::RepositoryFiles(*tree).folder_refusal(hooks_dir.lexically_normal());
}

// Makes the missing hooks folder: one of the working tree (outside its .git) from the tree's
// root without following a link, one elsewhere (the user's own setting) where it is named.
void make_hooks_folder(const fs::path& repo_path, const fs::path& hooks_dir) {
    const auto tree = tree_naming(hooks_dir, repo_path, true);
    if (!tree) {
        fs::create_directories(hooks_dir);
        return;
    }
    if (auto made =
            repository_files::RepositoryFiles(*tree).make_folder(hooks_dir.lexically_normal());
        !made)
        throw fs::filesystem_error("Cannot create the hooks folder", hooks_dir, made.error());
}

// Stamps the first install of a block; an existing stamp stays.
void stamp_first_install(const fs::path& repo_path) {
    if (hooks_installed_at(repo_path)) return;
    const auto stamped = git_runner::run(
        {.root = repo_path,
         .args = {"config", std::string(HOOKS_INSTALLED_AT_SETTING), time::utc_stamp_now()},
         .limit = GIT_QUERY_LIMIT});
    if (!stamped || !stamped->ok())
        log::debug("The hooks' install time could not be stamped in the git configuration");
}

// Whether the block stands in its hook after an install that ended so.
bool placed(InstallStatus status) {
    return status == InstallStatus::INSTALLED || status == InstallStatus::UPDATED ||
           status == InstallStatus::ADDED_TO_EXISTING;
}

// The block runs the tool where the copy cannot be written: only speed is lost.
void put_copy(const fs::path& hooks_dir, std::string_view script_path) {
    best_effort::run("The copy of " + script_copy_name(script_path) + " beside the git hooks",
                     [&] { put_script_copy(hooks_dir, script_path); }, {.audible = false});
}

HookInstallResult install_block(const fs::path& repo_path, std::string_view command,
                                const BlockSpec& spec, const detail::HooksLocation& where) {
    if (where.disabled) return {InstallStatus::FAILED, std::string(HOOKS_DISABLED), std::nullopt};
    if (!file_status::exists_at(where.dir)) {
        if (!file_status::entry_exists(repo_path / ".git"))
            return {InstallStatus::FAILED, std::string(NOT_A_REPOSITORY), std::nullopt};
        if (auto refusal = link_on_the_way(repo_path, where.dir))
            return {InstallStatus::FAILED, std::move(*refusal), std::nullopt};
        make_hooks_folder(repo_path, where.dir);
    }
    if (command.empty()) return {InstallStatus::SKIPPED, std::string(NO_COMMAND), std::nullopt};
    HookInstallResult result{InstallStatus::FAILED, {}, std::nullopt};
    detail::with_hooks_lock(where, [&] {
        result = write_block(repo_path, where.dir / spec.file_name(), spec, where);
        if (spec.script_path && placed(result.status)) put_copy(where.dir, *spec.script_path);
    });
    if (where.shared && result.status != InstallStatus::FAILED) result.message += SHARED_NOTE;
    if (result.status == InstallStatus::INSTALLED ||
        result.status == InstallStatus::ADDED_TO_EXISTING)
        stamp_first_install(repo_path);
    return result;
}

// Whether `path` lies in `tree`, both where their links lead.
bool lies_in(const fs::path& path, const fs::path& tree) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return false;
    const fs::path resolved_tree = fs::weakly_canonical(tree, error);
    return !error && path_within::is_within(resolved, resolved_tree);
}

// Whether the hooks folder `dir` lies in the working tree `repo_path`, outside its git folder:
// as named (a committed link to git's own folder is still a folder of the tree, one the tool
// never reaches through the link) or where its links lead.
bool in_the_work_tree(const fs::path& dir, const fs::path& repo_path, const fs::path& common_dir) {
    if (tree_naming(dir, repo_path, false)) return true;
    return lies_in(dir, repo_path) && !lies_in(dir, common_dir);
}

bool hooks_path_is_empty(const fs::path& repo_path) {
    const auto result = git_runner::run({.root = repo_path,
                                         .args = {"config", "--get", "core.hooksPath"},
                                         .limit = GIT_QUERY_LIMIT});
    return result && result->ok() && text::strip(result->out).empty();
}

// A shared folder's block runs only in a repository set up for the tool.
std::string only_where_set_up(std::string line) {
    return fmt::format("if [ -f {} ]; then {}; fi", SET_UP_MARK, line);
}

// The script whose copy the block of `command` runs: the tool's command only.
std::optional<std::string_view> copied_script(std::string_view command,
                                              const detail::HooksLocation& where,
                                              std::string_view script_path) {
    if (!runs_the_tool(command) || !takes_script_copies(where)) return std::nullopt;
    return script_path;
}

HookInstallResult install_pre_commit_block(const fs::path& repo_path, std::string_view command,
                                           const BlockOptions& options,
                                           const detail::HooksLocation& where) {
    return install_block(repo_path, command,
                         {"pre-commit", TAVRIN_MARKER, pre_commit_line(command, where), true,
                          options, copied_script(command, where, hook_scripts::GATE_SCRIPT_PATH)},
                         where);
}

HookInstallResult install_post_commit_block(const fs::path& repo_path, std::string_view command,
                                            const BlockOptions& options,
                                            const detail::HooksLocation& where) {
    return install_block(
        repo_path, command,
        {"post-commit", TAVRIN_POST_COMMIT_MARKER, post_commit_line(command, where), false, options,
         copied_script(command, where, hook_scripts::CAPTURE_SCRIPT_PATH)},
        where);
}

// What follows the tool's run in a block: a run that ended with the usage status 2 is asked
// again with `tavrin hook --check`, and where the installed tool does not know the command (an
// older one), one line says `what` did not run and git goes on; any other failure, the gate's
// own 2 included, keeps its status where `keep_status` (the pre-commit gate).
std::string after_the_tool(std::string_view what, bool keep_status) {
    const std::string probe = fmt::format(
        "tavrin {} {} >/dev/null 2>&1", git_hook_runner::COMMAND_WORD, git_hook_runner::CHECK_WORD);
    if (!keep_status)
        return fmt::format(" || [ $? -ne 2 ] || {} || {}", probe,
                           hook_scripts::tool_too_old_command(
                               what, "so this commit is recorded at the next sync"));
    return fmt::format(
        " || {{ tavrin_status=$?; [ $tavrin_status -eq 2 ] && ! {} || exit $tavrin_status; {}; }}",
        probe, hook_scripts::tool_too_old_command(what, "so this commit goes ahead unchecked"));
}

// The tool's block line: bash runs the copy of `script_path` beside the hook when the folder
// takes copies and the copy is a regular file there (`${0%/*}`, the folder of the path git runs
// the hook by; Entire runs its backup from the same folder), and bash is there to run it; else
// the installed tool runs its own text (after_the_tool); else the lines that say the tool is
// missing and how to install it, and git goes on. `guard` follows the copy's run.
std::string tool_line(std::string_view command, std::string_view script_path,
                      const HooksFolder& folder, std::string_view guard,
                      std::string_view after_tool) {
    const std::string by_tool =
        fmt::format("command -v tavrin >/dev/null 2>&1; then {} \"$@\"{}", command, after_tool);
    const std::string missing =
        fmt::format("{}", fmt::join(hook_scripts::cli_missing_commands(), "; "));
    if (!takes_script_copies(folder)) return fmt::format("if {}; else {}; fi", by_tool, missing);
    const std::string copy = fmt::format("\"${{0%/*}}/{}\"", script_copy_name(script_path));
    return fmt::format(
        "if [ -f {0} ] && [ ! -L {0} ] && command -v bash >/dev/null 2>&1; then bash {0} "
        "\"$@\"{1}; elif {2}; else {3}; fi",
        copy, guard, by_tool, missing);
}

bool only_blank_or_shebang(const std::vector<std::string>& lines) {
    return std::ranges::all_of(lines, [](const std::string& line) {
        const std::string_view stripped = text::strip(line);
        return stripped.empty() || stripped.starts_with("#!");
    });
}

}  // namespace

bool takes_script_copies(const HooksFolder& folder) {
    return !folder.disabled && !folder.in_work_tree;
}

std::string pre_commit_line(std::string_view command, const HooksFolder& folder) {
    std::string line(command);
    if (runs_the_tool(command))
        line = tool_line(command, hook_scripts::GATE_SCRIPT_PATH, folder, EXIT_GUARD,
                         after_the_tool("the attestation gate", true));
    else if (command.find("exit") == std::string_view::npos)
        line += EXIT_GUARD;
    return folder.shared ? only_where_set_up(std::move(line)) : line;
}

std::string post_commit_line(std::string_view command, const HooksFolder& folder) {
    std::string line(command);
    if (runs_the_tool(command))
        line = tool_line(command, hook_scripts::CAPTURE_SCRIPT_PATH, folder, "",
                         after_the_tool("the post-commit capture", false));
    return folder.shared ? only_where_set_up(std::move(line)) : line;
}

bool blocks_hold(std::string_view text, std::string_view marker, std::string_view line) {
    const std::string normalized = text::normalize_newlines(text);
    const std::vector<std::string_view> lines = text::split(normalized, "\n");
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (text::strip(lines[i]) == marker && (i + 1 == lines.size() || lines[i + 1] != line))
            return false;
    return true;
}

outcome::Outcome git_blocks_outcome(const HooksInstallResult& result) {
    for (const HookInstallResult* block : {&result.pre_commit, &result.post_commit}) {
        if (block->status == InstallStatus::FAILED) return outcome::Outcome::failed(block->message);
        if (block->status == InstallStatus::SKIPPED)
            return outcome::Outcome::skipped(block->message);
    }
    return outcome::Outcome::installed();
}

std::string_view status_value(InstallStatus status) {
    switch (status) {
        case InstallStatus::INSTALLED:
            return "installed";
        case InstallStatus::UPDATED:
            return "updated";
        case InstallStatus::ADDED_TO_EXISTING:
            return "added_to_existing";
        case InstallStatus::FAILED:
            return "failed";
        case InstallStatus::SKIPPED:
            return "skipped";
    }
    return "failed";
}

fs::path resolve_hooks_dir(const fs::path& repo_path) {
    return detail::locate_hooks(repo_path).dir;
}

HooksFolder hooks_folder(const fs::path& repo_path) { return detail::locate_hooks(repo_path); }

void write_shell_script(const fs::path& path, std::string_view content,
                        const std::optional<fs::path>& working_tree) {
    replace_file(path, content, working_tree, std::nullopt);
}

void make_executable(const fs::path& path, const std::optional<fs::path>& working_tree) {
    set_mode(path, EXECUTABLE_MODE, working_tree, TreeLinks::none);
}

HookInstallResult install_hook(const fs::path& repo_path, std::string_view command,
                               const BlockOptions& options) {
    return install_pre_commit_block(repo_path, command, options, detail::locate_hooks(repo_path));
}

HookInstallResult install_post_commit_hook(const fs::path& repo_path, std::string_view command,
                                           const BlockOptions& options) {
    return install_post_commit_block(repo_path, command, options, detail::locate_hooks(repo_path));
}

HooksInstallResult install_git_blocks(const fs::path& repo_path,
                                      std::string_view pre_commit_command,
                                      std::string_view post_commit_command, TrackedHook tracked) {
    const detail::HooksLocation where = detail::locate_hooks(repo_path);
    const BlockOptions options{.tracked = tracked};
    return {install_pre_commit_block(repo_path, pre_commit_command, options, where),
            install_post_commit_block(repo_path, post_commit_command, options, where)};
}

bool is_tavrin_installed(const fs::path& repo_path) {
    std::optional<std::string> content;
    try {
        content =
            read_utf8(resolve_hooks_dir(repo_path) / "pre-commit", repo_path, TreeLinks::none);
    } catch (const std::system_error& error) {
        best_effort::report("Reading the pre-commit hook", error, {.audible = false});
        return false;
    }
    return content && content->find("tavrin-precommit") != std::string::npos;
}

std::optional<std::string> hooks_installed_at(const fs::path& repo_path) {
    auto stamp =
        git_runner::output({.root = repo_path,
                            .args = {"config", "--get", std::string(HOOKS_INSTALLED_AT_SETTING)},
                            .limit = GIT_QUERY_LIMIT});
    if (!stamp) return std::nullopt;
    std::string text(text::strip(*stamp));
    if (text.empty()) return std::nullopt;
    return text;
}

void remove_hooks(const fs::path& repo_path) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> HOOKS{{
        {"pre-commit", TAVRIN_MARKER},
        {"post-commit", TAVRIN_POST_COMMIT_MARKER},
        {"pre-commit.pre-entire", TAVRIN_MARKER},
        {"post-commit.pre-entire", TAVRIN_POST_COMMIT_MARKER},
    }};
    const detail::HooksLocation where = detail::locate_hooks(repo_path);
    if (hooks_installed_at(repo_path))
        git_runner::run({.root = repo_path,
                         .args = {"config", "--unset", std::string(HOOKS_INSTALLED_AT_SETTING)},
                         .limit = GIT_QUERY_LIMIT});
    if (!file_status::exists_at(where.dir)) return;
    detail::with_hooks_lock(where, [&] {
        for (const auto& [name, marker] : HOOKS)
            detail::remove_marked_block(repo_path, where.dir / name, marker);
        if (takes_script_copies(where))
            best_effort::run("Removing the copies of the hook scripts",
                             [&] { remove_script_copies(where.dir); });
    });
}

namespace detail {

HooksLocation locate_hooks(const fs::path& repo_path) {
    auto answer = ask_git(repo_path);
    if (!answer) return {{repo_path / ".git" / "hooks"}, repo_path / ".git" / HOOKS_LOCK_NAME};
    auto& [hooks_dir, common_dir] = *answer;
    HooksLocation where{{hooks_dir}, common_dir / HOOKS_LOCK_NAME};
    // git answers "./" (the top of the working tree) for an empty core.hooksPath.
    if (hooks_dir.filename().empty() && hooks_dir.parent_path().filename() == "." &&
        hooks_path_is_empty(repo_path))
        where.disabled = true;
    where.shared = !lies_in(hooks_dir, repo_path) && !lies_in(hooks_dir, common_dir);
    // husky 9 points git at .husky/_, a folder it rewrites on every `npm install`; its runner
    // there runs the user's own .husky/<hook>, which is where the blocks last.
    if (hooks_dir.filename() == "_" && hooks_dir.parent_path().filename() == ".husky" &&
        !where.shared)
        where.dir = hooks_dir.parent_path();
    where.in_work_tree = in_the_work_tree(where.dir, repo_path, common_dir);
    return where;
}

void with_hooks_lock(const HooksLocation& where, const std::function<void()>& block) {
    std::error_code error;
    if (!fs::is_directory(where.lock_key.parent_path(), error)) {
        block();
        return;
    }
    sidecar_lock::locked(where.lock_key, [&](bool) { block(); });
}

void write_hook(const fs::path& repo_path, const fs::path& hook_path, std::string_view current,
                std::string_view text) {
    if (text != current) {
        replace_file(hook_path, text, repo_path, EXECUTABLE_MODE);
        return;
    }
    make_executable(hook_path, repo_path);
}

bool is_command_line(std::string_view line) {
    const std::string_view stripped = text::strip(line);
    return !stripped.empty() && !stripped.starts_with('#');
}

bool ends_script(std::string_view line) {
    const auto words = text::split_whitespace(text::strip(line));
    if (words.empty()) return false;
    if (words[0] == "exit") return true;
    if (words[0] == "." || words[0] == "source") {
        // `. "$(dirname "$0")/h"` (or `. "${0%/*}/h"`): the runner ends with `exit`.
        std::string_view sourced = words.back();
        while (!sourced.empty() && (sourced.back() == '"' || sourced.back() == '\''))
            sourced.remove_suffix(1);
        return sourced.ends_with("/h");
    }
    if (words[0] != "exec" || words.size() < 2) return false;
    // `exec >log 2>&1` only redirects the shell's own output and the script goes on.
    const std::string_view next = words[1];
    const std::size_t digits = next.find_first_not_of("0123456789");
    return digits == std::string_view::npos ||
           std::string_view("<>&").find(next[digits]) == std::string_view::npos;
}

std::optional<std::string> foreign_interpreter(std::string_view text) {
    if (!text.starts_with("#!")) return std::nullopt;
    const std::string_view first_line = text.substr(2, text.find('\n') - 2);
    const auto words = text::split_whitespace(first_line);
    std::size_t at = 0;
    if (at < words.size() && fs::path(words[at]).filename() == "env") {
        ++at;
        while (at < words.size() &&
               (words[at].starts_with('-') || words[at].find('=') != std::string_view::npos))
            ++at;
    }
    if (at >= words.size()) return std::nullopt;
    const std::string program = fs::path(words[at]).filename().string();
    if (std::ranges::find(SHELLS, program) != SHELLS.end()) return std::nullopt;
    return program;
}

bool remove_marked_block(const fs::path& repo_path, const fs::path& hook_path,
                         std::string_view marker) {
    std::optional<std::string> current;
    try {
        current = read_utf8(hook_path, repo_path, TreeLinks::none);
    } catch (const std::system_error& error) {
        best_effort::report("Reading the git hook " + hook_path.string(), error,
                            {.audible = false});
        return false;
    }
    if (!current) return false;
    const std::string text = text::normalize_newlines(*current);
    if (text.find(marker) == std::string::npos) return false;
    std::vector<std::string> kept;
    bool drop_next = false;
    for (std::string_view line : text::split(text, "\n")) {
        if (drop_next) {
            drop_next = false;
        } else if (text::strip(line) == marker) {
            drop_next = true;
        } else {
            kept.emplace_back(line);
        }
    }
    if (only_blank_or_shebang(kept)) {
        best_effort::run("Removing the emptied git hook " + hook_path.string(),
                         [&] { remove_file(hook_path, repo_path, TreeLinks::none); },
                         {.audible = false});
        return true;
    }
    try {
        write_hook(repo_path, hook_path, *current, join_lines(kept));
    } catch (const std::system_error& error) {
        best_effort::report("Removing our block from the git hook " + hook_path.string(), error,
                            {.audible = false});
        return false;
    }
    return true;
}

}  // namespace detail

}  // namespace tavrin::installer
