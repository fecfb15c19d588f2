/*
 * Brings an agent's skill folder in line with a list of skill records. The per-agent writers first
 * make sure the folder exists, then hand it to write_skill_files_to_dir, which resolves it, writes
 * one entry per usable record and finally prunes. The slugs gathered while writing decide what the
 * prune spares, so it has to come last. Disk access here goes through a RepositoryFiles built for
 * the repository root, and refused links surface as LeftAlone while other failures surface as
 * filesystem errors.
 */
#include "tavrin/guidance/skill_dirs.hpp"

#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tavrin/core/agent_files.hpp"
#include "tavrin/guidance/guidance_files.hpp"
#include "tavrin/guidance/npx_skills.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::guidance {
namespace {

using repository_files::RepositoryFiles;

// Shared by writing, legacy cleanup and pruning: with another prefix, entries already on disk
// would no longer be found or removed.
constexpr std::string_view ENTRY_PREFIX = "tavrin-";

// A path that ends in a separator has no filename, and parent_path then strips only the separator.
// Without this step, "/r/.cursor/skills/" would yield "/r/.cursor" as its parent's parent instead
// of "/r".
fs::path without_trailing_separator(const fs::path& path) {
    return path.has_filename() ? path : path.parent_path();
}

// Never returns, so callers may dereference their result right after the check that leads here.
[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       const std::error_code& error) {
    throw fs::filesystem_error(what, path, error);
}

// Makes `folder`, its missing parents included, a real folder each (a link the repository keeps
// inside itself is followed); a refused way throws repository_files::LeftAlone.
void make_folder(const RepositoryFiles& files, const fs::path& folder) {
    auto made = files.make_folder(folder);
    if (made) return;
    if (repository_files::is_refused(made.error())) throw repository_files::LeftAlone(folder);
    fail("cannot create the skill folder", folder, made.error());
}

// The existing folder `folder`, reached as `files` reach it: a refused way throws
// repository_files::LeftAlone, a missing folder or one that is no folder a filesystem error.
void require_folder(const RepositoryFiles& files, const fs::path& folder) {
    const auto type = files.type_of(folder);
    // Refusal is tested before the general error, so callers can tell a link left alone from a
    // folder that failed. A missing folder arrives as the type not_found, not as an error, and
    // needs its own test below.
    if (!type && repository_files::is_refused(type.error()))
        throw repository_files::LeftAlone(folder);
    if (!type) fail("cannot use the skill folder", folder, type.error());
    if (*type == fs::file_type::not_found)
        fail("cannot use the skill folder", folder,
             std::make_error_code(std::errc::no_such_file_or_directory));
    if (*type != fs::file_type::directory)
        fail("cannot use the skill folder", folder,
             std::make_error_code(std::errc::not_a_directory));
}

// A link at `path`, wherever it leads, is removed as a link: a skill's entry is the tool's own,
// never written through a link into another folder (git's own files included).
void remove_link(const RepositoryFiles& files, const fs::path& path) {
    if (auto removed = files.remove_link(path); !removed)
        fail("cannot remove the link", path, removed.error());
}

// Where the record's file goes; a link in place of the entry or the file is removed first.
fs::path prepared_skill_file(const RepositoryFiles& files, const fs::path& target_dir,
                             const std::string& slug, const SkillDirOptions& options) {
    // Slug "lint" with extension "md" gives "tavrin-lint/SKILL.md" with subfolders and
    // "tavrin-lint.md" without.
    const std::string entry_name = std::string(ENTRY_PREFIX) + slug;
    fs::path file;
    if (options.use_subdirs) {
        const fs::path entry = target_dir / entry_name;
        // Must precede make_folder, which follows links inside the repository and would otherwise
        // accept the link's target as the entry.
        remove_link(files, entry);
        make_folder(files, entry);
        file = entry / ("SKILL." + options.file_ext);
    } else {
        file = target_dir / (entry_name + "." + options.file_ext);
    }
    // With subfolders this catches a linked file inside a real entry folder; in the flat layout
    // the file is the entry itself.
    remove_link(files, file);
    return file;
}

void write_if_changed(const RepositoryFiles& files, const fs::path& file,
                      const std::string& content) {
    // Line breaks are normalized before comparing, so a copy on disk that differs from `content`
    // only by CRLF endings is not rewritten.
    const std::optional<std::string> current = detail::read_utf8(files, file);
    if (current && text::normalize_newlines(*current) == content) return;
    detail::write_whole_file(files, file, content, /*create_parents=*/false);
}

// Deletes the regular files `tavrin-*.<file_ext>` directly in `legacy_dir` (links and other
// names stay); deletion errors are ignored.
void cleanup_legacy_tavrin_skill_files(const RepositoryFiles& files, const fs::path& legacy_dir,
                                       std::string_view file_ext) {
    const auto entries = files.list(legacy_dir);
    if (!entries || !*entries) return;
    const std::string extension = "." + std::string(file_ext);
    for (const repository_files::Entry& entry : **entries) {
        if (entry.type != fs::file_type::regular) continue;
        // extension() includes the dot, hence the "." put before `file_ext`: for "mdc",
        // "tavrin-lint.mdc" goes and "tavrin-lint.md" stays.
        if (entry.name.starts_with(ENTRY_PREFIX) && fs::path(entry.name).extension() == extension)
            (void)files.remove(legacy_dir / entry.name);
    }
}

// The slug an entry of the directory stands for, or none when it is not a pruneable entry.
std::optional<std::string> entry_slug(const repository_files::Entry& entry, bool use_subdirs) {
    if (!entry.name.starts_with(ENTRY_PREFIX)) return std::nullopt;
    // The entry's kind must fit the layout, so a flat file is no candidate when subfolders are in
    // use, nor a folder in the flat layout.
    if (use_subdirs && entry.type == fs::file_type::directory)
        return entry.name.substr(ENTRY_PREFIX.size());
    // "tavrin-lint.md" has the stem "tavrin-lint" and so the slug "lint". The prefix holds no dot,
    // so the stem is never shorter than it and substr cannot throw.
    if (!use_subdirs && entry.type == fs::file_type::regular)
        return fs::path(entry.name).stem().string().substr(ENTRY_PREFIX.size());
    return std::nullopt;
}

void prune_stale_entries(const RepositoryFiles& files, const fs::path& target_dir,
                         const std::set<std::string>& incoming_slugs, bool use_subdirs) {
    const auto entries = files.list(target_dir);
    if (!entries) fail("cannot list the skill folder", target_dir, entries.error());
    if (!*entries) return;
    for (const repository_files::Entry& entry : **entries) {
        const auto slug = entry_slug(entry, use_subdirs);
        if (!slug || incoming_slugs.contains(*slug)) continue;
        // The first failed removal ends the prune; entries removed before it stay removed.
        if (auto removed = files.remove_tree(target_dir / entry.name); !removed)
            fail("cannot remove the stale skill", target_dir / entry.name, removed.error());
    }
}

// Whether `leads_to` (resolved) is the shared `.agents/skills/` or a folder below it.
bool inside_shared_skills(const RepositoryFiles& files, const fs::path& repo_root,
                          const fs::path& leads_to) {
    const auto shared = files.resolved(shared_skills_folder(repo_root));
    if (!shared) return false;
    // Compares whole path components: the shared folder itself gives "." and a folder below it
    // "x", both inside, while a sibling "skills-old" gives "../skills-old" and is outside. An
    // empty result means no relative path exists.
    const fs::path relative = leads_to.lexically_relative(*shared);
    return !relative.empty() && *relative.begin() != "..";
}

void write_agent_skill_tree(const fs::path& repo_root, std::string_view agent_dir_name,
                            std::string_view legacy_ext, const List& skills) {
    const RepositoryFiles files = agent_files::of(repo_root);
    const fs::path agent_dir = repo_root / agent_dir_name;
    const auto type = files.type_of(agent_dir);
    if (!type) {
        if (repository_files::is_refused(type.error()))
            throw repository_files::LeftAlone(agent_dir);
        return;
    }
    if (*type != fs::file_type::directory) return;
    const fs::path legacy_dir = agent_dir / "rules";
    // A refused `rules` folder only skips the cleanup; the skills are still written.
    if (!files.folder_refusal(legacy_dir))
        cleanup_legacy_tavrin_skill_files(files, legacy_dir, legacy_ext);
    const fs::path skill_dir = ensure_skill_dir(repo_root, fs::path(agent_dir_name) / "skills");
    write_skill_files_to_dir(skill_dir, skills);
}

}  // namespace

void write_skill_files_to_dir(const fs::path& target_dir, const List& skills,
                              const SkillDirOptions& options) {
    const fs::path directory = without_trailing_separator(target_dir);
    // Holds only for a folder exactly two levels below the root, as "/r/.cursor/skills" is below
    // "/r".
    const fs::path repo_root = directory.parent_path().parent_path();
    const RepositoryFiles files = agent_files::of(repo_root);
    require_folder(files, directory);
    const auto leads_to = files.resolved(directory);
    if (!leads_to) fail("cannot use the skill folder", directory, leads_to.error());
    // Decided by the path as given, before links are followed, so write_agents_skills gets through
    // while another agent's folder linked to the same place is stopped below.
    const bool named_shared =
        directory.lexically_normal() == shared_skills_folder(repo_root).lexically_normal();
    if (!named_shared && inside_shared_skills(files, repo_root, *leads_to)) {
        log::debug("The skill folder " + directory.string() +
                   " leads into .agents/skills, which the skills installer and the shared "
                   "writer own: nothing is written or pruned through it");
        return;
    }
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
        // Built and measured before prepared_skill_file runs, so a malformed or oversized record
        // leaves its old entry, even a link, untouched.
        const std::string content = build_skill_file(skill, options.fmt);
        if (text::code_point_count(content) > options.max_size) continue;
        write_if_changed(files, prepared_skill_file(files, *leads_to, slug, options), content);
    }
    // Once the package has landed, an empty `skills` list makes every entry of the layout's kind
    // stale.
    if (!options.prune || installed_platform_slugs(repo_root).empty()) return;
    prune_stale_entries(files, *leads_to, incoming_slugs, options.use_subdirs);
}

fs::path shared_skills_folder(const fs::path& repo_root) {
    return repo_root / ".agents" / "skills";
}

// A folder that cannot be resolved counts as not shared.
bool leads_into_shared_skills(const fs::path& repo_root, const fs::path& directory) {
    const RepositoryFiles files = agent_files::of(repo_root);
    const auto leads_to = files.resolved(without_trailing_separator(directory));
    return leads_to && inside_shared_skills(files, repo_root, *leads_to);
}

fs::path ensure_skill_dir(const fs::path& repo_root, const fs::path& relative) {
    make_folder(agent_files::of(repo_root), relative);
    return repo_root / relative;
}

void write_agents_skills(const fs::path& repo_root, const List& skills) {
    write_skill_files_to_dir(ensure_skill_dir(repo_root, fs::path(".agents") / "skills"), skills,
                             {.prune = false});
}

// "mdc" names only the old flat files to clean up; new entries use the default options and are
// SKILL.md files.
void write_cursor_skills(const fs::path& repo_root, const List& skills) {
    write_agent_skill_tree(repo_root, ".cursor", "mdc", skills);
}

void write_windsurf_skills(const fs::path& repo_root, const List& skills) {
    write_agent_skill_tree(repo_root, ".windsurf", "md", skills);
}

}  // namespace tavrin::guidance
