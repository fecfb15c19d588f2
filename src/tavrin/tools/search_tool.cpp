#include "tavrin/tools/search_tool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tavrin/tools/tool_files.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::search_tool {
namespace fs = std::filesystem;
using tool_result::failure;

namespace {

std::optional<std::uintmax_t> size_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(info.st_size);
}

// The names in `directory` in the order the file system lists them; nothing when the
// directory may not be listed. Any other failure (the directory vanished) is thrown.
std::vector<std::string> directory_names(const fs::path& directory) {
    std::vector<std::string> names;
    fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied);
    for (; it != fs::directory_iterator(); ++it) names.push_back(it->path().filename().native());
    return names;
}

// Collects match entries until the cap; a pattern that exceeds the regex limits on a line
// stops the search with a message.
class LineSearch {
  public:
    LineSearch(const regex::Regex& regex, std::int64_t max_results)
        : regex_(regex), max_results_(max_results) {}

    bool full() const { return static_cast<std::int64_t>(entries_.size()) >= max_results_; }
    std::vector<std::string>& entries() { return entries_; }

    // Searches every line of `text`; stops at the cap, tested after each entry.
    std::optional<std::string> search(std::string_view text, const std::string& entry_path) {
        auto lines = text::splitlines(text, {.break_at_cr = false});
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto found = regex_.search(lines[i]);
            if (!found)
                return "Pattern too expensive to match (" + found.error().message +
                       "): " + regex_.pattern();
            if (!*found) continue;
            entries_.push_back(entry_path + ":" + std::to_string(i + 1) + ":" +
                               std::string(lines[i]));
            if (full()) break;
        }
        return std::nullopt;
    }

  private:
    const regex::Regex& regex_;
    std::int64_t max_results_;
    std::vector<std::string> entries_;
};

// One file met by the directory walk: passed over silently unless it is an eligible text file
// inside the repository.
std::optional<std::string> search_walked_file(const fs::path& file, const std::string& entry_path,
                                              const fs::path& root, LineSearch& search) {
    auto kind = tool_files::path_kind(file);
    if (!kind) throw std::system_error(kind.error(), "Cannot test path '" + file.native() + "'");
    if (*kind != tool_files::PathKind::regular_file) return std::nullopt;
    auto resolved = tool_files::resolve(file);
    if (!resolved || !tool_files::is_inside(*resolved, root)) return std::nullopt;
    auto size = size_of(file);
    if (!size || *size > MAX_FILE_SIZE || tool_files::is_binary_file(file)) return std::nullopt;
    auto content = tool_files::read_file_with_fallback(file, MAX_FILE_SIZE);
    if (!content) return std::nullopt;
    return search.search(*content, entry_path);
}

// Every entry of a directory first, then its subdirectories in the same order, depth first;
// links to directories are not entered and skipped directories not visited.
std::optional<std::string> walk(const fs::path& directory, const std::string& entry_prefix,
                                const fs::path& root, LineSearch& search) {
    auto names = directory_names(directory);
    auto entry_path = [&](const std::string& name) {
        return entry_prefix.empty() ? name : entry_prefix + "/" + name;
    };
    for (const auto& name : names) {
        if (search.full()) return std::nullopt;
        if (auto stop = search_walked_file(directory / name, entry_path(name), root, search))
            return stop;
    }
    for (const auto& name : names) {
        if (search.full()) return std::nullopt;
        if (detail::should_skip_dir(name) || !file_status::directory_entry_at(directory / name))
            continue;
        if (auto stop = walk(directory / name, entry_path(name), root, search)) return stop;
    }
    return std::nullopt;
}

ToolResult search_single_file(const fs::path& file, const std::string& shown, const fs::path& root,
                              LineSearch& search) {
    auto size = size_of(file);
    if (!size) return failure("Cannot access file: " + shown);
    if (*size > MAX_FILE_SIZE) return failure("File too large: " + shown);
    if (tool_files::is_binary_file(file))
        return ToolResult{.success = true, .data = std::vector<std::string>{}};
    auto content = tool_files::read_file_with_fallback(file, MAX_FILE_SIZE);
    if (!content) return failure("Cannot read file: " + shown);
    if (auto stop =
            search.search(*content, tool_files::relative_path_text(file, root).value_or("")))
        return failure(std::move(*stop));
    return ToolResult{.success = true, .data = std::move(search.entries())};
}

}  // namespace

bool detail::should_skip_dir(std::string_view dir_name) {
    if (dir_name.starts_with('.') || dir_name.ends_with(".egg-info")) return true;
    return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), dir_name) != SKIP_DIRS.end();
}

ToolResult grep(std::string_view pattern, const fs::path& repo_root, const fs::path& path,
                std::int64_t max_results) {
    auto regex = regex::Regex::compile(pattern);
    if (!regex) return failure("Invalid regex pattern: " + std::string(pattern));
    const std::string shown = path.native();
    auto located = tool_files::locate(path, repo_root);
    if (!located) return failure(std::move(located.error().message));
    const auto& [resolved, kind] = *located;
    if (kind == tool_files::PathKind::missing) return failure("Path not found: " + shown);
    // resolve_safe_path succeeded, so the root resolves as well.
    const fs::path root = *tool_files::resolve(repo_root);
    LineSearch search(*regex, max_results);
    if (kind == tool_files::PathKind::regular_file)
        return search_single_file(resolved, shown, root, search);
    if (kind != tool_files::PathKind::directory) return failure("Invalid path type: " + shown);
    if (auto stop = walk(resolved, tool_files::relative_path_text(resolved, root).value_or(""),
                         root, search))
        return failure(std::move(*stop));
    return ToolResult{.success = true, .data = std::move(search.entries())};
}

}  // namespace tavrin::search_tool
