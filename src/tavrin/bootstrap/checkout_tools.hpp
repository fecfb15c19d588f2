#pragma once
// The tool executor of the remote-analysis bootstrap: it answers the hosted analysis agent's
// tool calls against one checkout. Every path the agent names is resolved under the repository
// root (links, "..", absolute paths) and refused when it leaves it; the reading, listing and
// searching tools honour the root's .gitignore and .tavrinignore and leave out dependency,
// build and cache folders, environment files and the repository-local configuration, which may
// hold secrets. The only writes are the three cache documents of the platform directory. Every
// tool answers with one text, failures included, in the wording the agent's own tools use.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/gitignore.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::checkout_tools {

namespace fs = std::filesystem;

// Largest file `read_file` returns and `grep_search` reads, in bytes on disk.
inline constexpr std::uint64_t MAX_FILE_BYTES = 5'000'000;
// Largest file `read_file_chunked` reads.
inline constexpr std::uint64_t MAX_CHUNKED_FILE_BYTES = 50'000'000;
// Largest document a write tool accepts, in bytes of UTF-8.
inline constexpr std::uint64_t MAX_WRITE_BYTES = 10'000'000;
// Most lines one chunk returns.
inline constexpr std::int64_t MAX_CHUNK_LINES = 1000;
// Longest content-search pattern, in characters.
inline constexpr std::size_t MAX_REGEX_LEN = 1000;
// Bytes from the start of a file that the binary sniff reads.
inline constexpr std::size_t BINARY_SAMPLE_SIZE = 8192;

// Folder names (exact, letter case included) that listing and searching never enter.
inline constexpr std::array<std::string_view, 34> ALWAYS_PRUNE_DIRS = {
    ".git",  ".svn",   ".hg",           "node_modules", "__pycache__",      ".venv",
    "venv",  "env",    ".pytest_cache", ".mypy_cache",  ".ruff_cache",      ".tox",
    ".eggs", ".cache", ".coverage",     ".idea",        ".vscode",          ".next",
    ".nuxt", ".yarn",  ".pnp",          "htmlcov",      "coverage",         "dist",
    "build", "target", "out",           "output",       "bower_components", "vendor",
    "tmp",   "temp",   "logs",          "log",
};

// The token estimate the agent is shown: characters (code points) divided by 4, rounded down.
std::int64_t count_tokens_estimate(std::string_view text);

class BootstrapToolExecutor {
  public:
    // Resolves `repo_root` (made absolute, links followed), creates its platform directory
    // .tavrin/.platform/ when missing and reads the ignore files once. Throws
    // repository_files::LeftAlone when a link stands on the way to the platform directory,
    // and std::system_error when it cannot be created or the root cannot be resolved.
    explicit BootstrapToolExecutor(const fs::path& repo_root);

    const fs::path& repo_root() const { return repo_root_; }
    // The checkout's files, reached from its root's descriptor.
    const repository_files::RepositoryFiles& files() const { return files_; }
    const fs::path& cache_dir() const { return cache_dir_; }

    // Walks give up once this moment has passed and answer with what they found so far, so a
    // session's time limit also bounds a search that would run on.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        deadline_ = deadline;
    }

    // The path a tool uses for `relative_path`: the repository's own directory name in front is
    // taken off when the checkout bears that out, then the path is joined to the root and
    // resolved left to right. Throws std::invalid_argument "Path traversal rejected: <path>"
    // when the result leaves the root (and for a NUL), std::system_error for a loop of links.
    fs::path resolve_path(std::string_view relative_path) const;

    // Whether a path relative to the root ("/"-separated, a trailing "/" marking a folder) is
    // excluded: by the ignore files, or because a folder on it is one that is never entered,
    // because it is or lies in an entry named .env or .env.*, or because it is the
    // repository-local configuration.
    bool is_ignored(std::string_view rel_path) const;

    // Whether a folder of this bare name is never entered.
    static bool should_prune_dir(std::string_view dirname);

    // The tools. Arguments arrive as the agent sent them; each tool deals with wrong kinds.
    std::string read_file(const Value& file_path) const;
    std::string read_file_chunked(const Value& file_path, const Value& start_line,
                                  const Value& max_lines) const;
    std::string list_directory(const Value& directory_path) const;
    std::string grep_search(const Value& pattern, const Value& file_pattern,
                            const Value& max_results) const;
    std::string search_files(const Value& pattern, const Value& max_results) const;
    std::string write_state(const Value& content) const;
    std::string write_map(const Value& content) const;
    std::string write_rules(const Value& content) const;
    std::string write_cache_file(std::string_view filename, const Value& content) const;

    // Runs the tool `name` with the arguments of `args` (an object) and returns its text; never
    // throws an ordinary error: a missing required argument, an unknown tool and a tool's own
    // failure are answered in text.
    std::string execute_tool(std::string_view name, const Value& args) const;

  private:
    // Visits, in walk order, every file below the root that the exclusions leave: a folder's
    // own files first, then its subfolders one after the other; links to folders and pruned
    // folders are never entered, an unlistable folder gives nothing. `visit` gets the file's
    // path in the tree and its relative text, and answers false to end the walk, which also
    // ends once the deadline has passed.
    void walk_files(const std::function<bool(const fs::path&, const std::string&)>& visit) const;
    void walk_folder(const fs::path& folder, const std::string& relative, int folder_rule,
                     const std::function<bool(const fs::path&, const std::string&)>& visit,
                     bool& stopped) const;
    // is_ignored for a path without a trailing "/".
    bool excluded(std::string_view relative, bool is_dir) const;
    // Whether a path is never open to the agent, whatever the ignore files say.
    bool protected_path(std::string_view relative, bool is_dir) const;
    // Whether a resolved absolute path lies inside the root (or is the root).
    bool within_root(const fs::path& resolved) const;
    // `resolved` relative to the root, "/"-separated ("" for the root).
    std::string relative_text(const fs::path& resolved) const;
    // The first step of resolve_path.
    std::string without_root_basename(const std::string& relative_path) const;
    bool deadline_passed() const;

    fs::path repo_root_;
    repository_files::RepositoryFiles files_;
    std::string root_basename_;
    fs::path cache_dir_;
    std::optional<gitignore::IgnoreSpec> ignore_spec_;
    std::vector<std::string> configuration_files_;  // relative to the root
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace tavrin::checkout_tools
