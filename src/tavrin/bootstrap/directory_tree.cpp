/*
 * Draws a folder tree as text, after filtering entry names with regular expressions and paths with
 * ignore rules. The data runs one way: patterns are compiled, the root is resolved, the ignore
 * rules are loaded from it, and a writer then walks down the folders collecting lines that are
 * joined at the end. The walk alternates between two methods, one that lists and filters a folder
 * and one that draws an entry and goes back into the first for a subfolder. The writer only
 * borrows the patterns and rules, so both must outlive it. Depth is the one bound on the
 * recursion.
 */
#include "tavrin/bootstrap/directory_tree.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "tavrin/tools/tool_files.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::directory_tree {

// Both anchors matter: with the closing "$", "^build$" hides "build" but leaves "build.sh" shown.
// "^\.env\..+$" needs a second dot and at least one character after it, so it hides ".env.local"
// but not ".envrc". The patterns see one bare name at a time, so they apply to files and folders
// alike and at each depth.
const std::vector<std::string> DEFAULT_IGNORE_PATTERNS = {
    R"(^node_modules$)",
    R"(^__pycache__$)",
    R"(^venv$)",
    R"(^env$)",
    R"(^dist$)",
    R"(^build$)",
    R"(^target$)",
    R"(^out$)",
    R"(^output$)",
    R"(^coverage$)",
    R"(^bower_components$)",
    R"(^vendor$)",
    R"(^tmp$)",
    R"(^temp$)",
    R"(^logs$)",
    R"(^log$)",
    R"(^\.git$)",
    R"(^\.svn$)",
    R"(^\.hg$)",
    R"(^\.DS_Store$)",
    R"(^\.env$)",
    R"(^\.env\..+$)",
    R"(^\.venv$)",
    R"(^\.idea$)",
    R"(^\.vscode$)",
    R"(^\.next$)",
    R"(^\.nuxt$)",
    R"(^\.cache$)",
    R"(^\.coverage$)",
    R"(^\.pytest_cache$)",
    R"(^\.mypy_cache$)",
    R"(^\.ruff_cache$)",
    R"(^\.tox$)",
    R"(^\.eggs$)",
    R"(^\.yarn$)",
    R"(^\.pnp$)",
};

namespace {

// Stands in for a folder's entries after any listing error, whatever its cause. It carries the
// last-entry connector itself because it is the only line drawn under that folder.
constexpr std::string_view PERMISSION_DENIED = "+-- [Permission denied]";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::vector<regex::Regex> compile_patterns(const std::vector<std::string>& patterns) {
    std::vector<regex::Regex> compiled;
    compiled.reserve(patterns.size());
    for (const auto& pattern : patterns) {
        auto regex = regex::Regex::compile(pattern);
        // The first bad pattern ends the whole run, so a mistyped pattern can't quietly let names
        // through.
        if (!regex)
            throw std::invalid_argument("invalid ignore pattern '" + pattern +
                                        "': " + regex.error().message);
        compiled.push_back(std::move(*regex));
    }
    return compiled;
}

// The names in `directory`, sorted by code point ("Z" before "_" before "a").
Expected<std::vector<std::string>, std::error_code> sorted_names(const fs::path& directory) {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    std::vector<std::string> names;
    // The error is tested before the iterator, because a failed open or increment also leaves the
    // iterator at the end and would otherwise look like a complete listing. After a failure the
    // names gathered so far are dropped.
    for (; !error && it != fs::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().native());
    if (error) return Unexpected(error);
    std::sort(names.begin(), names.end());
    return names;
}

// Collects the outline line by line; the constructor adds the root line and walk adds the rest.
// The patterns and the ignore rules are held by reference, so the caller keeps them alive for as
// long as the writer is used.
class TreeWriter {
  public:
    TreeWriter(const fs::path& root_path, int max_depth, const std::vector<regex::Regex>& compiled,
               const std::optional<gitignore::IgnoreSpec>& ignore_spec)
        : root_prefix_(root_path.native() + "/"),
          max_depth_(max_depth),
          compiled_(compiled),
          ignore_spec_(ignore_spec) {
        lines_.push_back(root_path.filename().native() + "/");
    }

    // Adds the lines of `folder`'s entries; `relative` is its path below the root ("" for the
    // root) and `folder_rule` the ignore verdict that its own path and the folders above carry.
    void walk(const fs::path& folder, const std::string& prefix, int depth,
              const std::string& relative, int folder_rule) {
        // Depth counts from 0 for the root's entries. With a max_depth of 2, the root's entries
        // and those of its folders are drawn; a folder found at the second level still gets its
        // own line, but the call for its contents returns here.
        if (depth >= max_depth_) return;
        auto names = sorted_names(folder);
        if (!names) {
            lines_.push_back(prefix + std::string(PERMISSION_DENIED));
            return;
        }
        // Filtering finishes before drawing starts, because the connector of the last entry
        // differs and which entry is last is known only once the hidden ones are gone.
        std::vector<Shown> shown;
        for (auto& name : *names) {
            const fs::path path = folder / name;
            const bool folder_entry = file_status::directory_at(path);
            std::string entry_relative = relative.empty() ? name : relative + "/" + name;
            int rule = folder_rule;
            // An excluded folder never reaches the shown list, so it is not walked and no later
            // rule can bring back something inside it.
            if (should_ignore(name, compiled_) || is_excluded(entry_relative, folder_entry, rule))
                continue;
            // The name is moved only here, after the path and the relative path have been built
            // from it.
            shown.push_back({std::move(name), path, std::move(entry_relative), folder_entry, rule});
        }
        for (std::size_t i = 0; i < shown.size(); ++i)
            add_entry(shown[i], prefix, depth, i + 1 == shown.size());
    }

    std::string text() const {
        std::string out;
        for (const auto& line : lines_) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        return out;
    }

  private:
    // An entry that passed both filters, with what add_entry needs to draw it and to walk on below
    // it.
    struct Shown {
        std::string name;
        fs::path path;
        std::string relative;
        bool is_folder;
        int rule;  // the ignore verdict of this entry, handed down to a folder's entries
    };

    // Whether the ignore files exclude the entry; `rule` becomes the entry's verdict.
    bool is_excluded(const std::string& relative, bool is_folder, int& rule) const {
        if (!ignore_spec_) return false;
        // The verdict inherited from the folder goes in and the entry's own comes out, so a
        // folder's verdict carries down to its entries. Without an ignore spec the verdict stays
        // as it was handed in.
        rule = ignore_spec_->last_rule(relative, is_folder, rule);
        return ignore_spec_->excludes(rule);
    }

    void add_entry(const Shown& entry, const std::string& prefix, int depth, bool last) {
        const std::string head = prefix + (last ? "+-- " : "|-- ") + entry.name;
        if (!entry.is_folder) {
            lines_.push_back(head);
            return;
        }
        // Only links to folders get this far, since other entries were drawn above. A link whose
        // target lies below the root is walked like a plain folder, under the link's own name; a
        // link back to a folder above it therefore repeats until the depth limit stops it.
        if (file_status::link_at(entry.path)) {
            auto target = tool_files::resolve(entry.path);
            if (!target) return;  // a link that cannot be resolved is left out
            // The prefix ends in a slash, so for a root of /work/app a target in /work/app-old
            // counts as outside. A link to the root itself also fails the test and is drawn
            // without being followed.
            if (!target->native().starts_with(root_prefix_)) {
                lines_.push_back(head + "/ -> [symlink]");
                return;
            }
        }
        lines_.push_back(head + "/");
        // Children of a last entry get blanks and children of others get a bar, so the bar runs
        // down exactly as far as the next sibling. Below a last folder "src" at the top, a single
        // file is drawn as "    +-- main.cpp".
        walk(entry.path, prefix + (last ? "    " : "|   "), depth + 1, entry.relative, entry.rule);
    }

    std::string root_prefix_;
    int max_depth_;
    const std::vector<regex::Regex>& compiled_;
    const std::optional<gitignore::IgnoreSpec>& ignore_spec_;
    std::vector<std::string> lines_;
};

}  // namespace

bool should_ignore(std::string_view name, const std::vector<regex::Regex>& compiled_patterns) {
    return std::any_of(compiled_patterns.begin(), compiled_patterns.end(),
                       [name](const regex::Regex& pattern) {
                           // The result has two layers: the match may fail to run, or run and find
                           // nothing. Both count as no match, so the entry is not ignored by that
                           // pattern.
                           auto found = pattern.match(name);
                           return found && found->has_value();
                       });
}

std::optional<gitignore::IgnoreSpec> load_ignore_spec(const fs::path& root_path) {
    // The lines gathered below are views into these strings, so the strings must stay in place
    // until the spec has been built from them.
    std::array<std::string, 2> texts;
    std::vector<std::string_view> lines;
    const std::array<std::string_view, 2> names = {".gitignore", ".tavrinignore"};
    const repository_files::RepositoryFiles files(root_path);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto bytes = files.read(names[i], bounded_file::DOCUMENT_MAX_BYTES);
        if (!bytes || !*bytes) continue;
        texts[i] = text::decode_replacing(**bytes);
        std::string_view content = texts[i];
        // A leading byte order mark would otherwise become part of the first line's pattern and
        // keep it from matching.
        if (content.starts_with(BYTE_ORDER_MARK)) content.remove_prefix(BYTE_ORDER_MARK.size());
        for (auto line : text::splitlines(content)) lines.push_back(line);
    }
    gitignore::IgnoreSpec spec(lines);
    if (spec.empty()) return std::nullopt;
    return spec;
}

std::string generate_directory_tree(
    const fs::path& root_dir, int max_depth,
    const std::optional<std::vector<std::string>>& ignore_patterns) {
    // An empty list given by the caller is still a list: it turns name filtering off instead of
    // bringing the defaults back.
    const auto compiled = compile_patterns(ignore_patterns.value_or(DEFAULT_IGNORE_PATTERNS));
    auto root_path = tool_files::resolve(root_dir);
    if (!root_path)
        throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                                root_dir.native() + ": " + root_path.error());
    // The loader needs the resolved root, so this can't move above the resolve step.
    const auto ignore_spec = load_ignore_spec(*root_path);
    TreeWriter writer(*root_path, max_depth, compiled, ignore_spec);
    writer.walk(*root_path, "", 0, "", gitignore::IgnoreSpec::NO_RULE);
    return writer.text();
}

}  // namespace tavrin::directory_tree
