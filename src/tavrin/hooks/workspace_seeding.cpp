#include "tavrin/hooks/workspace_seeding.hpp"

#include <exception>
#include <set>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/core/skill_slug.hpp"
#include "tavrin/guidance/guidance_files.hpp"
#include "tavrin/guidance/instruction_block.hpp"
#include "tavrin/guidance/npx_skills.hpp"
#include "tavrin/guidance/skill_dirs.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::workspace_seeding {
namespace {

// Runs `work`; an ordinary error is logged at DEBUG as "<what> <agent>: <error>" and gives
// false. Interrupts and exit requests pass through.
template <class Work>
bool guarded(std::string_view what, const std::string& agent, Work&& work) {
    return best_effort::guarded(
        [&] {
            work();
            return true;
        },
        [&](const std::exception& error) {
            log::debug(std::string(what) + " " + agent + ": " + error.what());
            return false;
        });
}

// A project id as the instruction block names it; none when the id names no project.
std::optional<std::string> project_text(const Value& project_id) {
    if (!project_id.truthy()) return std::nullopt;
    return guidance::detail::plain_text(project_id);
}

// A declared project survives a fresh clone, where the ignored local configuration does not,
// so it is never replaced by the configured one.
std::optional<std::string> project_for(const fs::path& target_dir, const std::string& agent,
                                       const Value& configured_project_id) {
    if (auto declared = guidance::declared_project_id(target_dir, agent);
        declared && !declared->empty())
        return declared;
    return project_text(configured_project_id);
}

using TreeWriter = void (*)(const fs::path&, const List&);

// The Cursor and Windsurf skill trees, written on every agent's pass. A tree whose folder is a
// refused link is skipped from then on (the refusal said once): one agent's folder never stops
// the seeding of the others.
class SkillTrees {
  public:
    void write(const fs::path& target_dir, const List& skills) {
        write_tree("Cursor", guidance::write_cursor_skills, target_dir, skills);
        write_tree("Windsurf", guidance::write_windsurf_skills, target_dir, skills);
    }

  private:
    void write_tree(const std::string& name, TreeWriter writer, const fs::path& target_dir,
                    const List& skills) {
        if (skipped_.contains(name)) return;
        try {
            writer(target_dir, skills);
        } catch (const repository_files::LeftAlone&) {
            skipped_.insert(name);
        }
    }

    std::set<std::string> skipped_;
};

// Seeds one agent; the refusal of an instruction file left alone, when it was.
std::optional<std::string> seed_one(const fs::path& target_dir, const std::string& agent,
                                    const List& skills, const Value& configured_project_id,
                                    SkillTrees& trees) {
    std::optional<std::string> left_alone;
    try {
        guidance::write_instruction_block(agent_files::of(target_dir), agent,
                                          project_for(target_dir, agent, configured_project_id),
                                          skills);
    } catch (const repository_files::LeftAlone& refused) {
        left_alone = refused.what();
    }
    if (skills.empty()) return left_alone;
    trees.write(target_dir, skills);
    if (const adapter::AgentAdapter* adapter = adapter_registry::get_adapter_by_name(agent))
        guarded("write_skills failed for", agent,
                [&] { adapter->write_skills(target_dir, skills); });
    return left_alone;
}

}  // namespace

SeedResult seed_local_workspace(const fs::path& target_dir, const std::vector<std::string>& agents,
                                const Value& configured_project_id, const List& skills) {
    SeedResult result;
    SkillTrees trees;
    for (const auto& agent : agents) {
        if (!guidance::agent_instruction_file(agent)) continue;
        best_effort::guarded(
            [&] {
                if (auto left_alone =
                        seed_one(target_dir, agent, skills, configured_project_id, trees))
                    result.skipped.emplace_back(agent, std::move(*left_alone));
                else
                    result.seeded.push_back(agent);
            },
            [&](const std::exception& error) {
                log::debug("Local seed failed for " + agent + ": " + error.what());
                result.failures.emplace_back(agent, error.what());
            });
    }
    return result;
}

SeedResult seed_agents(const fs::path& target_dir, const std::vector<std::string>& agents,
                       const Value& configured_project_id) {
    List skills = personal_tree::load_personal_skills();
    std::set<std::string> personal_slugs;
    for (const auto& skill : skills)
        if (auto slug = skill_slug::slug_or_none(skill); slug && !slug->empty())
            personal_slugs.insert(*slug);
    for (auto& platform : guidance::read_platform_skills_from_npx(target_dir)) {
        const auto slug = skill_slug::slug_or_none(platform);
        if (!slug || !personal_slugs.contains(*slug)) skills.push_back(std::move(platform));
    }
    return seed_local_workspace(target_dir, agents, configured_project_id, skills);
}

}  // namespace tavrin::workspace_seeding
