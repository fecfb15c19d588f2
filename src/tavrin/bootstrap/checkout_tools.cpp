/*
 * Carries out the agent's tool calls inside one checkout. The constructor fixes the resolved root,
 * prepares the platform directory and collects the ignore rules and configuration paths that later
 * checks consult. execute_tool finds the tool's row by name, lines up its arguments with defaults
 * and invokes the method, turning errors into answer text. Paths from the agent go through
 * resolve_path, which confines them to the root, while excluded and is_ignored decide what is kept
 * from view.
 */
#include "tavrin/bootstrap/checkout_tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "tavrin/bootstrap/checkout_files.hpp"
#include "tavrin/bootstrap/directory_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/tools/tool_files.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::checkout_tools {
namespace {

constexpr std::string_view TRAVERSAL_REJECTED = "Path traversal rejected: ";

// Being a system_error and not an invalid_argument, this is worded by checkout_files::answer as a
// general failure, not as a rejected path.
std::system_error link_loop(const fs::path& path, const std::string& detail) {
    return std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                             path.native() + ": " + detail);
}

fs::path resolved_or_throw(const fs::path& path) {
    auto resolved = tool_files::resolve(path);
    if (!resolved) throw link_loop(path, resolved.error());
    return *resolved;
}

// Whether something exists at `path`, links followed; none when that cannot be told (no
// permission to look).
std::optional<bool> lookup_exists(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    // These errors mean that no file can be reached under that name; others, such as EACCES, leave
    // the question open.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)
        return false;
    return std::nullopt;
}

// The components of a path as the agent wrote it: repeated "/" and "." parts dropped; an
// absolute path keeps its leading "/" as the first component.
std::vector<std::string_view> path_parts(std::string_view path) {
    // "/a//./b" gives "/", "a", "b"; ".." is kept. The parts are views into the argument, which
    // must outlive them.
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.push_back("/");
    for (auto part : text::split(path, "/"))
        if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

// One row of the dispatch table: the method and its argument keys, each with the default used
// when the key is absent (none for a required key).
struct Argument {
    std::string_view key;
    std::optional<Value> default_value;
};

using Invoke = std::function<std::string(const BootstrapToolExecutor&, const std::vector<Value>&)>;

// The order of `arguments` is the order of the values `invoke` receives, so a[1] in a lambda is
// the row's second key; change both together.
struct ToolRow {
    std::string_view name;
    std::vector<Argument> arguments;
    Invoke invoke;
};

const std::vector<ToolRow>& tool_table() {
    using E = BootstrapToolExecutor;
    using Args = std::vector<Value>;
    static const std::vector<ToolRow> table = {
        {"read_file",
         {{"file_path", {}}},
         [](const E& e, const Args& a) { return e.read_file(a[0]); }},
        {"read_file_chunked",
         {{"file_path", {}}, {"start_line", Value(1)}, {"max_lines", Value(100)}},
         [](const E& e, const Args& a) { return e.read_file_chunked(a[0], a[1], a[2]); }},
        {"list_directory",
         {{"directory_path", Value(".")}},
         [](const E& e, const Args& a) { return e.list_directory(a[0]); }},
        {"grep_search",
         {{"pattern", {}}, {"file_pattern", Value("*")}, {"max_results", Value(100)}},
         [](const E& e, const Args& a) { return e.grep_search(a[0], a[1], a[2]); }},
        {"search_files",
         {{"pattern", {}}, {"max_results", Value(50)}},
         [](const E& e, const Args& a) { return e.search_files(a[0], a[1]); }},
        {"write_state",
         {{"content", {}}},
         [](const E& e, const Args& a) { return e.write_state(a[0]); }},
        {"write_map",
         {{"content", {}}},
         [](const E& e, const Args& a) { return e.write_map(a[0]); }},
        {"write_rules",
         {{"content", {}}},
         [](const E& e, const Args& a) { return e.write_rules(a[0]); }},
    };
    return table;
}

}  // namespace

// The other members are computed from repo_root_, so it must stay declared before them in the
// class.
BootstrapToolExecutor::BootstrapToolExecutor(const fs::path& repo_root)
    : repo_root_(resolved_or_throw(repo_root)),
      files_(repo_root_),
      root_basename_(repo_root_.filename().native()),
      cache_dir_(paths::platform_dir(repo_root_)) {
    // A cloned repository may carry a .tavrin that is a link elsewhere: never create (or later
    // write into) a platform directory through a link.
    files_.require_folder(cache_dir_);
    if (auto made = files_.make_folder(cache_dir_); !made)
        throw std::system_error(made.error(), "Cannot create " + cache_dir_.native());
    ignore_spec_ = directory_tree::load_ignore_spec(repo_root_);
    // The legacy directory must stay last: protected_path treats the final entry differently from
    // those before it.
    for (const fs::path& file :
         {paths::config_yaml(repo_root_), paths::legacy_dir(repo_root_) / "config.yaml",
          paths::legacy_dir(repo_root_) / "config.json", paths::legacy_dir(repo_root_)})
        configuration_files_.push_back(relative_text(file));
}

bool BootstrapToolExecutor::within_root(const fs::path& resolved) const {
    const std::string& root = repo_root_.native();
    const std::string& text = resolved.native();
    // The character after the root must be "/", so that with root /w/app the sibling /w/app2 is
    // not taken for a path inside it.
    return text == root ||
           (text.size() > root.size() && text.starts_with(root) && text[root.size()] == '/');
}

std::string BootstrapToolExecutor::relative_text(const fs::path& resolved) const {
    return tool_files::relative_path_text(resolved, repo_root_).value_or(resolved.native());
}

// Agents may prefix paths with the checkout's own name. With root /w/app, "app/src/x.c" becomes
// "src/x.c", provided that /w/app/app/src/x.c does not exist and /w/app/src/x.c does; otherwise
// the path is returned as written.
std::string BootstrapToolExecutor::without_root_basename(const std::string& relative_path) const {
    // A lookup through c_str() would stop at the NUL and test a different name; resolve_path
    // rejects the path later.
    if (relative_path.find('\0') != std::string::npos) return relative_path;
    const auto parts = path_parts(relative_path);
    if (parts.empty() || parts.front() != root_basename_) return relative_path;
    std::string stripped;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!stripped.empty()) stripped += '/';
        stripped += parts[i];
    }
    if (stripped.empty()) stripped = ".";
    const auto full = lookup_exists(repo_root_ / relative_path);
    // A path that exists as written wins over the shortened one, and one that cannot be checked is
    // left alone too.
    if (!full.has_value() || *full) return relative_path;
    const auto shortened = lookup_exists(stripped == "." ? repo_root_ : repo_root_ / stripped);
    return shortened.value_or(false) ? stripped : relative_path;
}

fs::path BootstrapToolExecutor::resolve_path(std::string_view relative_path) const {
    const std::string path = without_root_basename(std::string(relative_path));
    if (path == ".") return repo_root_;
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
    // An absolute argument replaces the root in this join, and links or ".." may lead out of it,
    // so the root check has to come after resolving.
    const fs::path resolved = resolved_or_throw(repo_root_ / path);
    if (!within_root(resolved)) throw std::invalid_argument(std::string(TRAVERSAL_REJECTED) + path);
    return resolved;
}

bool BootstrapToolExecutor::should_prune_dir(std::string_view dirname) {
    return std::find(ALWAYS_PRUNE_DIRS.begin(), ALWAYS_PRUNE_DIRS.end(), dirname) !=
           ALWAYS_PRUNE_DIRS.end();
}

// Takes a path relative to the root without a trailing "/". One protected component is enough:
// "src/.env.local/x" is refused because of its middle part.
bool BootstrapToolExecutor::protected_path(std::string_view relative, bool is_dir) const {
    const auto parts = text::split(relative, "/");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Components before the last are necessarily folders; the last is one only if the caller
        // says so, so a plain file that shares a pruned folder's name passes this test.
        const bool folder = i + 1 < parts.size() || is_dir;
        if ((folder && should_prune_dir(parts[i])) || checkout_files::is_env_name(parts[i]))
            return true;
    }
    const auto config =
        std::find(configuration_files_.begin(), configuration_files_.end(), relative);
    // The oldest layout keeps the configuration in a plain file named .tavrin.
    return config != configuration_files_.end() &&
           (!is_dir || config + 1 != configuration_files_.end());
}

bool BootstrapToolExecutor::excluded(std::string_view relative, bool is_dir) const {
    // Checked ahead of the ignore rules, so the protection holds even when no ignore spec was
    // loaded.
    if (protected_path(relative, is_dir)) return true;
    if (!ignore_spec_) return false;
    // The spec receives folders with a trailing "/", the same convention by which is_ignored
    // recognises them.
    return ignore_spec_->matches(is_dir ? std::string(relative) + "/" : std::string(relative));
}

bool BootstrapToolExecutor::is_ignored(std::string_view rel_path) const {
    const bool is_dir = rel_path.ends_with('/');
    if (is_dir) rel_path.remove_suffix(1);
    return excluded(rel_path, is_dir);
}

bool BootstrapToolExecutor::deadline_passed() const {
    // Without a deadline this is false, so work is not cut short.
    return deadline_ && std::chrono::steady_clock::now() > *deadline_;
}

// The answer is text in failure too: an unknown tool, a missing argument and an error thrown by
// the method each produce a message for the agent.
std::string BootstrapToolExecutor::execute_tool(std::string_view name, const Value& args) const {
    const auto& table = tool_table();
    const auto row = std::find_if(table.begin(), table.end(),
                                  [name](const ToolRow& r) { return r.name == name; });
    if (row == table.end()) return "Unknown tool: " + std::string(name);
    const std::string tool(name);
    return best_effort::guarded(
        [&]() -> std::string {
            if (!args.is_map())
                throw std::invalid_argument("arguments must be an object, not " +
                                            std::string(args.type_name()));
            std::vector<Value> values;
            // Values are collected in row order, not the caller's: read_file_chunked given just a
            // file_path gets that path, 1 and 100. Keys the row does not list are ignored.
            for (const auto& argument : row->arguments) {
                const Value* given = args.get(argument.key);
                if (given) {
                    values.push_back(*given);
                } else if (argument.default_value) {
                    values.push_back(*argument.default_value);
                } else {
                    return "Missing required argument '" + std::string(argument.key) +
                           "' for tool '" + tool + "'";
                }
            }
            return row->invoke(*this, values);
        },
        [&](const std::exception& error) { return "Tool '" + tool + "' failed: " + error.what(); });
}

}  // namespace tavrin::checkout_tools
