#include "tavrin/guidance/skill_dirs.hpp"

#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tavrin/guidance/guidance_files.hpp"
#include "tavrin/guidance/npx_skills.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/rooted_file.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::guidance {
namespace {

constexpr std::string_view ENTRY_PREFIX = "tavrin-";

// A link at `path`, wherever it leads, gives way to a real directory: skills go into the
// repository's own folder, never through a link into another one (git's own files included).
void replace_link(const fs::path& path) {
    if (!file_status::link_at(path)) return;
    fs::remove(path);
    fs::create_directory(path);
}

fs::path without_trailing_separator(const fs::path& path) {
    return path.has_filename() ? path : path.parent_path();
}

// Where the record's file goes; a link in place of the entry or the file is removed first.
fs::path prepared_skill_file(const fs::path& target_dir, const std::string& slug,
                             const SkillDirOptions& options) {
    const std::string entry_name = std::string(ENTRY_PREFIX) + slug;
    fs::path file;
    if (options.use_subdirs) {
        const fs::path entry = target_dir / entry_name;
        if (file_status::link_at(entry)) fs::remove(entry);
        if (file_status::entry_type(entry) == fs::file_type::not_found) fs::create_directory(entry);
        file = entry / ("SKILL." + options.file_ext);
    } else {
        file = target_dir / (entry_name + "." + options.file_ext);
    }
    if (file_status::link_at(file)) fs::remove(file);
    return file;
}

void write_if_changed(const fs::path& file, const std::string& content) {
    if (file_status::entry_type(file) != fs::file_type::not_found &&
        text::normalize_newlines(detail::read_utf8(file)) == content)
        return;
    detail::write_whole_file(file, content, /*create_parents=*/false);
}

// Deletes the regular files `tavrin-*.<file_ext>` directly in `legacy_dir` (links and other
// names stay); deletion errors are ignored.
void cleanup_legacy_tavrin_skill_files(const fs::path& legacy_dir, std::string_view file_ext) {
    std::error_code error;
    if (!fs::is_directory(legacy_dir, error)) return;
    const std::string extension = "." + std::string(file_ext);
    for (const auto& entry : fs::directory_iterator(legacy_dir)) {
        const fs::path& path = entry.path();
        if (file_status::entry_type(path) != fs::file_type::regular) continue;
        const std::string name = path.filename().string();
        if (name.starts_with(ENTRY_PREFIX) && path.extension() == extension)
            fs::remove(path, error);
    }
}

// The slug an entry of the directory stands for, or none when it is not a pruneable entry.
std::optional<std::string> entry_slug(const fs::directory_entry& entry, bool use_subdirs) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(ENTRY_PREFIX)) return std::nullopt;
    const fs::file_type type = file_status::entry_type(entry.path());
    if (use_subdirs && type == fs::file_type::directory) return name.substr(ENTRY_PREFIX.size());
    if (!use_subdirs && type == fs::file_type::regular)
        return entry.path().stem().string().substr(ENTRY_PREFIX.size());
    return std::nullopt;
}

void prune_stale_entries(const fs::path& target_dir, const std::set<std::string>& incoming_slugs,
                         bool use_subdirs) {
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(target_dir)) {
        const auto slug = entry_slug(entry, use_subdirs);
        if (slug && !incoming_slugs.contains(*slug)) stale.push_back(entry.path());
    }
    for (const auto& path : stale) fs::remove_all(path);
}

void write_agent_skill_tree(const fs::path& repo_root, std::string_view agent_dir_name,
                            std::string_view legacy_ext, const List& skills) {
    const fs::path agent_dir = repo_root / agent_dir_name;
    std::error_code error;
    if (!fs::is_directory(agent_dir, error)) return;
    const fs::path legacy_dir = agent_dir / "rules";
    if (!rooted_file::way_refusal(repo_root, legacy_dir, "folder"))
        cleanup_legacy_tavrin_skill_files(legacy_dir, legacy_ext);
    const fs::path skill_dir = ensure_skill_dir(repo_root, fs::path(agent_dir_name) / "skills");
    write_skill_files_to_dir(skill_dir, skills);
}

}  // namespace

void write_skill_files_to_dir(const fs::path& target_dir, const List& skills,
                              const SkillDirOptions& options) {
    const fs::path directory = without_trailing_separator(target_dir);
    const fs::path repo_root = directory.parent_path().parent_path();
    replace_link(directory);
    if (auto refused = rooted_file::way_refusal(repo_root, directory, "folder"))
        throw LeadsOutsideRepository("skill directory " + directory.string() +
                                     " is left alone: " + *refused + "; skills not written");
    std::set<std::string> incoming_slugs;
    for (const auto& skill : skills) {
        std::string slug;
        try {
            slug = extract_slug(skill);
        } catch (const UnsafeSlugError& error) {
            log::warning(std::string("Skipping skill with unsafe slug during sync write: ") +
                         error.what());
            continue;
        }
        // Counted before the size test, so an oversized record still keeps its old entry.
        incoming_slugs.insert(slug);
        const std::string content = build_skill_file(skill, options.fmt);
        if (text::code_point_count(content) > options.max_size) continue;
        write_if_changed(prepared_skill_file(directory, slug, options), content);
    }
    if (!options.prune || installed_platform_slugs(repo_root).empty()) return;
    prune_stale_entries(directory, incoming_slugs, options.use_subdirs);
}

fs::path ensure_skill_dir(const fs::path& repo_root, const fs::path& relative) {
    std::vector<fs::path> parts;
    for (const auto& part : relative)
        if (!part.empty()) parts.push_back(part);
    fs::path current = repo_root;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        current /= parts[index];
        const bool linked = file_status::link_at(current);
        if (linked && index + 1 < parts.size())
            throw LeadsOutsideRepository(current.string() + " is a link; skills not written");
        if (linked)
            replace_link(current);
        else if (file_status::entry_type(current) == fs::file_type::not_found)
            fs::create_directory(current);
    }
    return current;
}

void write_agents_skills(const fs::path& repo_root, const List& skills) {
    write_skill_files_to_dir(ensure_skill_dir(repo_root, fs::path(".agents") / "skills"), skills,
                             {.prune = false});
}

void write_cursor_skills(const fs::path& repo_root, const List& skills) {
    write_agent_skill_tree(repo_root, ".cursor", "mdc", skills);
}

void write_windsurf_skills(const fs::path& repo_root, const List& skills) {
    write_agent_skill_tree(repo_root, ".windsurf", "md", skills);
}

}  // namespace tavrin::guidance
