#pragma once
// The bridge to the public `npx skills` installer. The installer puts each platform skill in
// `.agents/skills/tavrin-<slug>/` and records the directory names under "skills" in
// `skills-lock.json` at the repository root. Only a real directory (not a link) whose name the
// lock lists counts as installed: paths are never built from lock data, the lock only filters
// what a listing finds. Everything is read afresh on every call; nothing is written, logged or
// raised, and emptiness is the only signal of an absent installer or a broken lock.

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::guidance {

namespace fs = std::filesystem;

// The slugs of npx_skill_dirs: empty when the installer never ran.
std::set<std::string> installed_platform_slugs(const fs::path& repo_root);

// True exactly when installed_platform_slugs is non-empty.
bool npx_covers_agents_skills(const fs::path& repo_root);

// One SkillRecord per installed skill whose SKILL.md is readable UTF-8, not blank and at most
// 100000 characters: contextType "skill:<slug>", content (the whole file), source "platform",
// metadata {name (front matter `name`, else the slug), description (else ""), category (the
// front matter's `type`, else "skill")}.
List read_platform_skills_from_npx(const fs::path& repo_root);

}  // namespace tavrin::guidance
