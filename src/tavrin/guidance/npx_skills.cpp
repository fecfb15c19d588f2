#include "tavrin/guidance/npx_skills.hpp"

#include <algorithm>
#include <system_error>

#include "tavrin/guidance/guidance_files.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::guidance {
namespace {

constexpr std::string_view LOCK_FILE = "skills-lock.json";
constexpr std::string_view DIRECTORY_PREFIX = "tavrin-";
constexpr std::string_view SKILL_FILE = "SKILL.md";
constexpr std::size_t MAX_SKILL_CHARS = 100000;

fs::path install_root(const fs::path& repo_root) { return repo_root / ".agents" / "skills"; }

// The names `tavrin-*` of the real folders directly under the install root, reached from the
// root without following a link, sorted; none when it cannot be listed.
std::vector<std::string> prefixed_folders(const repository_files::RepositoryFiles& files) {
    const auto entries = files.list(install_root(files.root()));
    if (!entries || !*entries) return {};
    std::vector<std::string> names;
    for (const repository_files::Entry& entry : **entries)
        if (entry.type == fs::file_type::directory && entry.name.starts_with(DIRECTORY_PREFIX))
            names.push_back(entry.name);
    std::ranges::sort(names);
    return names;
}

Value front_matter_or(const Map& front_matter, std::string_view key, Value fallback) {
    const Value* value = front_matter.find(key);
    return value ? *value : fallback;
}

// A skill file that is a link is never read: its target could be any file of the user, and the
// record's content is copied into every agent's skill folder.
std::optional<Value> platform_record(const repository_files::RepositoryFiles& files,
                                     const std::string& slug, const fs::path& directory) {
    const auto raw = detail::try_read_utf8(files, directory / SKILL_FILE);
    if (!raw) return std::nullopt;
    std::string content = text::normalize_newlines(*raw);
    if (text::strip(content).empty() || text::code_point_count(content) > MAX_SKILL_CHARS)
        return std::nullopt;
    const Map front_matter = parse_frontmatter(content).first;
    Map metadata{
        {"name", front_matter_or(front_matter, "name", Value(slug))},
        {"description", front_matter_or(front_matter, "description", Value(""))},
        {"category", front_matter_or(front_matter, "type", Value("skill"))},
    };
    return Value(Map{
        {"contextType", "skill:" + slug},
        {"content", std::move(content)},
        {"source", "platform"},
        {"metadata", std::move(metadata)},
    });
}

// The string keys of the lock's "skills" object; empty when the lock is missing, unreadable,
// not JSON or not shaped so.
std::set<std::string> npx_lock_keys(const repository_files::RepositoryFiles& files) {
    const auto text = detail::try_read_utf8(files, files.root() / LOCK_FILE);
    if (!text) return {};
    const auto lock = json::try_parse(*text);
    if (!lock) return {};
    const Value* section = lock->get("skills");
    if (section == nullptr || !section->is_map()) return {};
    std::set<std::string> keys;
    for (const auto& [key, value] : section->as_map()) keys.insert(key);
    return keys;
}

// (slug, directory) of every real directory `.agents/skills/tavrin-*` that the lock lists,
// sorted by path. The slug is the name without "tavrin-", not validated here.
std::vector<std::pair<std::string, fs::path>> npx_skill_dirs(
    const repository_files::RepositoryFiles& files) {
    const auto keys = npx_lock_keys(files);
    if (keys.empty()) return {};
    std::vector<std::pair<std::string, fs::path>> directories;
    for (const std::string& name : prefixed_folders(files))
        if (keys.contains(name))
            directories.emplace_back(name.substr(DIRECTORY_PREFIX.size()),
                                     install_root(files.root()) / name);
    return directories;
}

}  // namespace

std::set<std::string> installed_platform_slugs(const fs::path& repo_root) {
    std::set<std::string> slugs;
    for (const auto& [slug, directory] :
         npx_skill_dirs(repository_files::RepositoryFiles(repo_root)))
        slugs.insert(slug);
    return slugs;
}

bool npx_covers_agents_skills(const fs::path& repo_root) {
    return !installed_platform_slugs(repo_root).empty();
}

List read_platform_skills_from_npx(const fs::path& repo_root) {
    const repository_files::RepositoryFiles files(repo_root);
    List skills;
    for (const auto& [slug, directory] : npx_skill_dirs(files))
        if (auto record = platform_record(files, slug, directory))
            skills.push_back(std::move(*record));
    return skills;
}

}  // namespace tavrin::guidance
