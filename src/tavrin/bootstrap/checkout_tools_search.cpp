// The search tools: lines matching a regular expression, and paths matching a glob, over the
// whole checkout.
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "tavrin/bootstrap/checkout_files.hpp"
#include "tavrin/bootstrap/checkout_tools.hpp"
#include "tavrin/tools/tool_files.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/fnmatch.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::checkout_tools {
namespace {

std::string_view base_name(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// Whether `count` results reach the limit the agent gave. Only numbers compare with a count
// (a boolean is not one); anything else fails the tool where it is first used.
bool limit_reached(std::size_t count, const Value& max_results) {
    if (max_results.is_int()) return static_cast<std::int64_t>(count) >= max_results.as_int();
    if (max_results.is_float()) return static_cast<double>(count) >= max_results.as_float();
    if (max_results.is_big_int()) return max_results.as_big_int().digits.starts_with('-');
    throw std::invalid_argument("'>=' not supported between instances of 'int' and '" +
                                std::string(max_results.type_name()) + "'");
}

// A glob argument, compiled where it is first used: a value that is not text fails there.
class Glob {
  public:
    explicit Glob(const Value& value) : value_(value) {}

    bool matches(std::string_view name, std::string_view relative) {
        if (!pattern_) {
            if (!value_.is_string())
                throw std::invalid_argument("expected a text pattern, not " +
                                            std::string(value_.type_name()));
            pattern_.emplace(value_.as_string());
        }
        return pattern_->matches(name) || pattern_->matches(relative);
    }

  private:
    const Value& value_;
    std::optional<fnmatch::Pattern> pattern_;
};

}  // namespace

void BootstrapToolExecutor::walk_files(
    const std::function<bool(const fs::path&, const std::string&)>& visit) const {
    bool stopped = false;
    walk_folder(repo_root_, "", gitignore::IgnoreSpec::NO_RULE, visit, stopped);
}

void BootstrapToolExecutor::walk_folder(
    const fs::path& folder, const std::string& relative, int folder_rule,
    const std::function<bool(const fs::path&, const std::string&)>& visit, bool& stopped) const {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // Listed from the folder's own descriptor, opened beneath the root without following a
    // link: a folder swapped for one during the walk is not entered.
    const auto entries = checkout_files::list_beneath(files_, folder);
    if (!entries) return;
    for (const checkout_files::FolderEntry& entry : *entries) {
        // A link to a folder is neither entered nor visited as a file.
        if (!entry.is_folder)
            files.push_back(entry.name);
        else if (!entry.is_link)
            folders.push_back(entry.name);
    }
    const auto join = [&](const std::string& name) {
        return relative.empty() ? name : relative + "/" + name;
    };
    for (const auto& name : files) {
        if (deadline_passed()) {
            stopped = true;
            return;
        }
        const std::string file_relative = join(name);
        if (protected_path(file_relative, false)) continue;
        if (ignore_spec_ &&
            ignore_spec_->excludes(ignore_spec_->last_rule(file_relative, false, folder_rule)))
            continue;
        if (!visit(folder / name, file_relative)) {
            stopped = true;
            return;
        }
    }
    for (const auto& name : folders) {
        if (should_prune_dir(name) || checkout_files::is_env_name(name)) continue;
        const std::string folder_relative = join(name);
        int rule = folder_rule;
        if (ignore_spec_) {
            rule = ignore_spec_->last_rule(folder_relative, true, folder_rule);
            // Nothing below an excluded folder comes back.
            if (ignore_spec_->excludes(rule)) continue;
        }
        walk_folder(folder / name, folder_relative, rule, visit, stopped);
        if (stopped) return;
    }
}

std::string BootstrapToolExecutor::grep_search(const Value& pattern, const Value& file_pattern,
                                               const Value& max_results) const {
    if (!pattern.is_string())
        throw std::invalid_argument("expected a text pattern, not " +
                                    std::string(pattern.type_name()));
    const std::string& expression = pattern.as_string();
    const std::size_t length = text::code_point_count(expression);
    if (length > MAX_REGEX_LEN)
        return "Error: Pattern too long (" + std::to_string(length) + " chars, max " +
               std::to_string(MAX_REGEX_LEN) + ")";
    // Each line is matched under the engine's backtracking limits; a line that hits one
    // counts as not matching, so no pattern can hold the session.
    auto regex = regex::Regex::compile(expression, {.ignore_case = true});
    if (!regex) return "Invalid regex: " + regex.error().message;

    Glob files(file_pattern);
    std::vector<std::string> matches;
    walk_files([&](const fs::path& path, const std::string& relative) {
        if (!files.matches(base_name(relative), relative)) return true;
        // The walk enters no folder link below the resolved root, so only a file that is a
        // link itself needs resolving.
        fs::path resolved = path;
        if (file_status::link_at(path)) {
            auto target = tool_files::resolve(path);
            if (!target || !within_root(*target)) return true;
            // A link inside the tree to a file the tools hide (.git/config, an ignored file).
            if (excluded(relative_text(*target), false)) return true;
            resolved = std::move(*target);
        }
        auto file = files_.open_file_beneath(resolved);
        if (!file || file->sniffs_binary(BINARY_SAMPLE_SIZE)) return true;
        if (file->size() > MAX_FILE_BYTES) return true;
        auto bytes = file->read_up_to(MAX_FILE_BYTES);
        if (!bytes) return true;
        const std::string text = checkout_files::decode_text(*bytes);
        std::size_t number = 0;
        for (auto line : text::split(text, "\n")) {
            ++number;
            auto found = regex->search(line);
            if (!found || !found->has_value()) continue;
            matches.push_back(relative + ":" + std::to_string(number) + ": " +
                              std::string(text::rstrip(line)));
            if (limit_reached(matches.size(), max_results)) return false;
        }
        return true;
    });
    if (matches.empty()) return "No matches for '" + expression + "'";
    std::string out =
        "Found " + std::to_string(matches.size()) + " matches for '" + expression + "':";
    for (const auto& match : matches) out += "\n" + match;
    if (limit_reached(matches.size(), max_results))
        out += "\n(limited to " + str(max_results) + ")";
    return out;
}

std::string BootstrapToolExecutor::search_files(const Value& pattern,
                                                const Value& max_results) const {
    Glob glob(pattern);
    std::vector<std::string> found;
    walk_files([&](const fs::path&, const std::string& relative) {
        if (!glob.matches(base_name(relative), relative)) return true;
        found.push_back(relative);
        return !limit_reached(found.size(), max_results);
    });
    const std::string shown = str(pattern);
    if (found.empty()) return "No files matching '" + shown + "'";
    std::string out = "Found " + std::to_string(found.size()) + " files matching '" + shown + "':";
    for (const auto& path : found) out += "\n" + path;
    return out;
}

}  // namespace tavrin::checkout_tools
