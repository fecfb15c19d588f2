#pragma once
// Mirrors skill records into agents' skill directories, one entry `tavrin-<slug>` per skill.
// Only entries named "tavrin-..." belong to the tool; nothing else in a skill directory is read,
// changed or removed. A file is written only when its text changed, so a sync that brings
// nothing new leaves every file and modification time as it was. Stale entries are pruned only
// once the platform skills package of the `npx skills` installer has landed, and never in the
// installer's own `.agents/skills/`. A link in place of an entry is replaced by a real entry,
// never written through. A skill folder, or a folder on the way to it, that is a link the
// repository keeps inside itself is followed (agent_files); any other link there is refused
// (said once, repository_files::LeftAlone raised) and nothing is written.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::guidance {

namespace fs = std::filesystem;

struct SkillDirOptions {
    std::string fmt = "skill_md";  // the format build_skill_file writes
    bool use_subdirs = true;       // `tavrin-<slug>/SKILL.<ext>`, else `tavrin-<slug>.<ext>`
    std::string file_ext = "md";
    std::size_t max_size = 100000;  // characters; a larger file is not written
    bool prune = true;
};

// Writes every record into the existing directory `target_dir` (whose parent's parent is the
// repository root). A `target_dir` other than the shared `.agents/skills/` that leads into it
// through a link is left as it is: nothing is written or pruned there. A record with an unsafe slug
// is skipped with a warning; a record larger than `max_size` is skipped silently and keeps its old
// entry. With `prune` and the platform package landed, real `tavrin-*` entries that no record names
// are removed afterwards. Any other failure is raised: the records before it stay written and the
// prune does not run.
void write_skill_files_to_dir(const fs::path& target_dir, const List& skills,
                              const SkillDirOptions& options = {});

// The shared `repo_root`/.agents/skills/, which the `npx skills` installer and
// write_agents_skills own.
fs::path shared_skills_folder(const fs::path& repo_root);
// Whether the agent's skill folder `directory` is the shared one, or a folder below it, once the
// links the repository keeps inside itself are followed (.claude/skills -> ../.agents/skills).
bool leads_into_shared_skills(const fs::path& repo_root, const fs::path& directory);

// Creates `repo_root`/`relative` with its missing parents and returns it; a refused link on the
// way raises repository_files::LeftAlone.
fs::path ensure_skill_dir(const fs::path& repo_root, const fs::path& relative);

// `.agents/skills/` (created when missing), additive: the installer owns it, nothing is pruned.
void write_agents_skills(const fs::path& repo_root, const List& skills);

// `.cursor/skills/` and `.windsurf/skills/`, only when `.cursor/` or `.windsurf/` exists: the
// flat files of earlier versions are removed from the agent's `rules` directory, then the
// skills are written with pruning. A `.cursor/` or `.windsurf/` that is a refused link raises
// repository_files::LeftAlone before anything is touched.
void write_cursor_skills(const fs::path& repo_root, const List& skills);
void write_windsurf_skills(const fs::path& repo_root, const List& skills);

}  // namespace tavrin::guidance
