#pragma once
// Shared pieces of the guidance tests: the installer layout recorded from a real
// `npx skills add` run, and small builders for skill records and installed skills.

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::guidance::test_support {

namespace fs = std::filesystem;

// Copies the recorded installer layout (skills-lock.json, `.agents/skills/tavrin-review` and
// `tavrin-spec`, and the links the installer put in `.claude/skills/`) into `repo_root`.
inline void copy_recorded_npx_install(const fs::path& repo_root) {
    fs::copy(fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/skills/npx-install", repo_root,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Installs one platform skill the way the installer does: its directory and its lock entry.
inline void install_platform_skill(const fs::path& repo_root, const std::string& slug,
                                   const std::string& skill_md = "---\nname: x\n---\nbody\n") {
    test::write_file(repo_root / ".agents/skills" / ("tavrin-" + slug) / "SKILL.md", skill_md);
    test::write_file(repo_root / "skills-lock.json",
                     "{\"version\": 1, \"skills\": {\"tavrin-" + slug + "\": {}}}");
}

inline Value skill_record(const std::string& slug, const std::string& content = "Body.\n",
                          const std::string& name = "") {
    Map skill{{"contextType", "skill:" + slug}, {"content", content}, {"source", "platform"}};
    if (!name.empty()) skill.set("metadata", Map{{"name", name}});
    return skill;
}

// Sets the file's modification time an hour back and returns it, so a rewrite shows.
inline fs::file_time_type age(const fs::path& file) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(file, old);
    return old;
}

}  // namespace tavrin::guidance::test_support
