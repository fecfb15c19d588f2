#pragma once
// The outline of a checkout that the remote analysis agent receives first: one line per shown
// folder and file, drawn with "|-- ", "+-- " and "|   " down to a depth limit, leaving out
// names on a fixed list (build, dependency, cache, tool and environment folders, .env files)
// and paths that the repository's .gitignore and .tavrinignore exclude. Also the loader of
// those two ignore files, which the bootstrap's tool executor shares. Nothing here writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/gitignore.hpp"
#include "tavrin/utils/regex.hpp"

namespace tavrin::directory_tree {

namespace fs = std::filesystem;

// Entry names the outline skips unless the caller gives its own patterns; each is a regular
// expression matched from the first character of one name.
extern const std::vector<std::string> DEFAULT_IGNORE_PATTERNS;

// The outline of `root_dir` (relative paths count from the working directory), `max_depth`
// levels of entries deep (0 or less: the root line alone). `ignore_patterns` replaces
// DEFAULT_IGNORE_PATTERNS when given. The lines are joined with "\n", with none after the last.
// Throws std::invalid_argument for a pattern that does not compile, before anything is read,
// and std::system_error when the root cannot be resolved (a loop of links).
std::string generate_directory_tree(
    const fs::path& root_dir, int max_depth = 5,
    const std::optional<std::vector<std::string>>& ignore_patterns = std::nullopt);

// Whether one of `compiled_patterns` matches `name` from its first character on.
bool should_ignore(std::string_view name, const std::vector<regex::Regex>& compiled_patterns);

// The rules of `root_path`'s .gitignore followed by those of its .tavrinignore (so a later
// .tavrinignore line overrides an earlier .gitignore one); none when neither gives a rule.
// Ignore files in subfolders and git's other exclude files play no part. A file that is
// missing, a link (said once), not a regular file or unreadable adds nothing; bytes
// that are not UTF-8 read as U+FFFD, and a line the matcher cannot use is skipped alone, so
// the other rules always apply. `root_path` is absolute with its links resolved.
std::optional<gitignore::IgnoreSpec> load_ignore_spec(const fs::path& root_path);

}  // namespace tavrin::directory_tree
