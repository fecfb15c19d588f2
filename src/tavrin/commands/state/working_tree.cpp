/*
 * Asks git which files differ from HEAD or are staged, and turns its output into path lists,
 * path-to-status maps and diff text. Path queries go through path_lines, which adds the quoting
 * option, and git_lines, which runs git and splits the output. Their results and
 * normalize_filepath both end in forward slashes, so a path typed by a user can be compared with
 * one from git. A git failure is not reported: lists and maps lack what that call would have
 * added, and diffs come back as none.
 */
#include "tavrin/commands/state/working_tree.hpp"

#include <algorithm>

#include "tavrin/tools/git_tools.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::working_tree {

namespace fs = std::filesystem;

namespace {

// Path lists come back unquoted: with git's default, a non-ASCII name arrives as an escaped,
// quoted text that no map entry ever equals.
const std::vector<std::string> UNQUOTED_PATHS{"-c", "core.quotePath=false"};

std::string with_forward_slashes(std::string_view path) {
    std::string converted(path);
    std::ranges::replace(converted, '\\', '/');
    return converted;
}

std::vector<std::string> path_lines(const fs::path& repo_root, std::vector<std::string> args) {
    // The options go in front because git accepts -c only before the subcommand. `args` is a copy,
    // so the caller's list is unchanged.
    args.insert(args.begin(), UNQUOTED_PATHS.begin(), UNQUOTED_PATHS.end());
    return detail::git_lines(args, repo_root);
}

std::vector<std::string> untracked_files(const fs::path& repo_root) {
    return path_lines(repo_root, {"ls-files", "--others", "--exclude-standard"});
}

// None stands for a failed git call and for an empty diff alike, so callers cannot tell the two
// apart.
std::optional<std::string> diff_text(const fs::path& repo_root, std::string_view ref) {
    auto out = git_tools::git_stdout(repo_root, {"diff", std::string(ref)});
    if (!out) return std::nullopt;
    std::string decoded = text::decode_replacing(*out);
    text::replace_all(decoded, "\r\n", "\n");
    const std::string_view trimmed = text::strip(decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The entry a --name-status line makes: a rename counts as a change of its new path, a copy,
// type change or conflict as a change of its last path.
void add_status_line(StatusMap& statuses, std::string_view line) {
    // Renames and copies have three fields: "R100", the old path and the new one, tab-separated.
    // That status matches no single letter below, so the last field is recorded as "M" and the old
    // path is not recorded. A line without a tab is ignored.
    const auto parts = text::split(line, "\t");
    if (parts.size() < 2) return;
    const std::string_view status = parts.front();
    if (status == "M" || status == "A" || status == "D") {
        statuses.set(with_forward_slashes(parts[1]), status);
        return;
    }
    statuses.set(with_forward_slashes(parts.back()), "M");
}

// The parts of a path as written, without "." and the empty part a trailing "/" leaves; ".."
// stays, since nothing is resolved.
std::vector<fs::path> written_parts(const fs::path& path) {
    // For example, "/repo/./src/" gives "/", "repo" and "src".
    std::vector<fs::path> parts;
    for (const fs::path& part : path)
        if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

// `path` relative to `root` when the root's parts begin it, compared part by part without
// touching the disk; none for a path elsewhere.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
    const auto path_parts = written_parts(path);
    const auto root_parts = written_parts(root);
    // The size test must come first, since std::equal reads as many parts from the path as the
    // root has. Whole parts are compared, so "/repo2/a.cpp" is not below "/repo". A path equal to
    // the root gives an empty result, which normalize_filepath turns into ".".
    if (root_parts.size() > path_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
        return std::nullopt;
    fs::path relative;
    for (auto part = path_parts.begin() + root_parts.size(); part != path_parts.end(); ++part)
        relative /= *part;
    return relative;
}

}  // namespace

namespace detail {

std::vector<std::string> git_lines(const std::vector<std::string>& args, const fs::path& cwd) {
    auto out = git_tools::git_stdout(cwd, args);
    if (!out) return {};
    const std::string decoded = text::normalize_newlines(text::decode_replacing(*out));
    // Trimming first removes the final newline, which would otherwise leave an empty last line.
    const std::string_view trimmed = text::strip(decoded);
    if (trimmed.empty()) return {};
    std::vector<std::string> lines;
    for (std::string_view line : text::split(trimmed, "\n")) lines.emplace_back(line);
    return lines;
}

StatusMap files_with_status(const fs::path& repo_root, const std::vector<std::string>& ref,
                            bool include_untracked) {
    std::vector<std::string> args{"diff", "--name-status"};
    args.insert(args.end(), ref.begin(), ref.end());
    StatusMap statuses;
    for (const std::string& line : path_lines(repo_root, args)) add_status_line(statuses, line);
    if (include_untracked) {
        // Untracked files are added after the diff. A file removed from the index but still on
        // disk is in both lists, so its "A" is set after its "D".
        for (const std::string& path : untracked_files(repo_root))
            if (!path.empty()) statuses.set(with_forward_slashes(path), "A");
    }
    return statuses;
}

}  // namespace detail

std::vector<std::string> get_uncommitted_files(const fs::path& repo_root) {
    std::vector<std::string> files;
    for (auto& line : path_lines(repo_root, {"diff", "--name-only", "HEAD"}))
        files.push_back(std::move(line));
    for (auto& line : untracked_files(repo_root)) files.push_back(std::move(line));
    std::erase_if(files, [](const std::string& path) { return path.empty(); });
    // Slashes are unified before sorting, and std::unique needs the sorted order because it drops
    // only neighbouring duplicates. A path that both git calls report is thus returned once.
    for (auto& path : files) path = with_forward_slashes(path);
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

StatusMap get_uncommitted_files_with_status(const fs::path& repo_root) {
    return detail::files_with_status(repo_root, {"HEAD"}, true);
}

StatusMap get_staged_files_with_status(const fs::path& repo_root) {
    // Untracked files are left out because they are not in the index.
    return detail::files_with_status(repo_root, {"--staged"}, false);
}

std::optional<std::string> get_uncommitted_diff(const fs::path& repo_root) {
    return diff_text(repo_root, "HEAD");
}

std::optional<std::string> get_staged_diff(const fs::path& repo_root) {
    return diff_text(repo_root, "--staged");
}

// Works on the text alone and takes a relative path as already relative to the root, not to the
// current directory. With root "/repo", "/repo/src/" gives "src", "./src/../a.cpp" gives "a.cpp"
// and an empty path gives ".". An absolute path outside the root stays absolute, which callers can
// test for.
std::string normalize_filepath(std::string_view filepath, const fs::path& repo_root) {
    fs::path path{std::string(filepath)};
    if (path.is_absolute()) {
        if (auto relative = relative_below(path, repo_root)) path = std::move(*relative);
    }
    std::string normal = path.lexically_normal().generic_string();
    // Normalising keeps a trailing slash, which would make "src/" differ from "src". The length
    // test spares a lone "/".
    if (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    if (normal.empty()) return std::string(".");
    return with_forward_slashes(normal);
}

}  // namespace tavrin::working_tree
