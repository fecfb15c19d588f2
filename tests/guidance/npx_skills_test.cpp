/*
 * Checks how skills installed under .agents/skills are found and turned into records for other
 * agents. Each test builds a throwaway repository from skill folders and a skills-lock.json, then
 * queries it. A slug is the folder name without its tavrin- prefix, and it counts only when a real
 * directory and a key in the lock agree. Reading records is stricter than listing slugs, because
 * the folder's SKILL.md must be usable as well.
 */
#include "tavrin/guidance/npx_skills.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "guidance/guidance_test_support.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::guidance {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using test_support::copy_recorded_npx_install;
using test_support::install_platform_skill;
using Slugs = std::set<std::string>;

TEST(NpxBridge, ReadsWhatTheRealInstallerLaidOut) {
    TempDir repo;
    copy_recorded_npx_install(repo.path());
    EXPECT_EQ(installed_platform_slugs(repo.path()), (Slugs{"review", "spec"}));
    EXPECT_TRUE(npx_covers_agents_skills(repo.path()));
    const List records = read_platform_skills_from_npx(repo.path());
    ASSERT_EQ(records.size(), 2u);
    // The whole record is compared, so an extra or missing key fails too. The content is the full
    // SKILL.md, and the slug in contextType has lost the prefix that the metadata name keeps.
    EXPECT_EQ(records[0],
              Value(Map{
                  {"contextType", "skill:review"},
                  {"content", test::read_file(repo / ".agents/skills/tavrin-review/SKILL.md")},
                  {"source", "platform"},
                  {"metadata", Map{{"name", "tavrin-review"},
                                   {"description", "Reviews changes"},
                                   {"category", "skill"}}},
              }));
    EXPECT_EQ(records[1]["contextType"], Value("skill:spec"));
}

// A skill's content is copied into every agent's skill folder, so a SKILL.md or a lock that is a
// link (aimed at the user's key, say) is never read.
TEST(NpxBridge, LinkedSkillFilesAreNeverRead) {
    TempDir repo;
    TempDir home;
    // The link's target has front matter and the lock lists the skill, so the link is the only
    // thing that can keep the record out.
    write_file(home / "config.yaml", "---\nname: api_key sk-secret\n---\n");
    write_file(home / "lock.json", R"({"skills":{"tavrin-spec":{}}})");
    fs::create_directories(repo / ".agents/skills/tavrin-spec");
    fs::create_symlink(home / "config.yaml", repo / ".agents/skills/tavrin-spec/SKILL.md");
    write_file(repo / "skills-lock.json", R"({"skills":{"tavrin-spec":{}}})");
    EXPECT_TRUE(read_platform_skills_from_npx(repo.path()).empty());

    // Now the roles swap: SKILL.md becomes a real file and the lock becomes the link. fs::remove
    // deletes the link itself, not the file in home.
    fs::remove(repo / ".agents/skills/tavrin-spec/SKILL.md");
    write_file(repo / ".agents/skills/tavrin-spec/SKILL.md", "body\n");
    // The real lock has to go first, since create_symlink throws when the name is already taken.
    fs::remove(repo / "skills-lock.json");
    fs::create_symlink(home / "lock.json", repo / "skills-lock.json");
    EXPECT_TRUE(read_platform_skills_from_npx(repo.path()).empty());
}

TEST(NpxBridge, OnlyRealDirectoriesTheLockVouchesForCount) {
    // One repository layout: arrange builds it under the given root, and slugs is what discovery
    // should report for it.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> arrange;
        Slugs slugs;
    };
    // Takes the full folder name, prefix included, so that a case can also create a folder without
    // the prefix.
    const auto skill_dir = [](const fs::path& root, const std::string& name) {
        write_file(root / ".agents/skills" / name / "SKILL.md", "body\n");
    };
    const auto lock = [](const fs::path& root, const std::string& text) {
        write_file(root / "skills-lock.json", text);
    };
    const std::vector<Case> cases{
        {"no lock", [&](auto& r) { skill_dir(r, "tavrin-spec"); }, {}},
        {"vouched",
         [&](auto& r) {
             // The lock value is a bare 1 here and an empty object elsewhere; the key alone
             // vouches for the folder.
             skill_dir(r, "tavrin-spec");
             lock(r, R"({"skills":{"tavrin-spec":1}})");
         },
         {"spec"}},
        {"listed but missing",
         [&](auto& r) {
             // The lock names a and b but only a has a folder, so the result is the intersection,
             // {a}.
             skill_dir(r, "tavrin-a");
             lock(r, R"({"skills":{"tavrin-a":{},"tavrin-b":{}}})");
         },
         {"a"}},
        {"not listed",
         [&](auto& r) {
             skill_dir(r, "tavrin-other");
             lock(r, R"({"skills":{"tavrin-a":{}}})");
         },
         {}},
        {"case differs",
         [&](auto& r) {
             // Names must match exactly. Merely probing the disk for the lock's spelling would
             // find this folder on a case-insensitive file system.
             skill_dir(r, "tavrin-spec");
             lock(r, R"({"skills":{"tavrin-Spec":{}}})");
         },
         {}},
        {"a link",
         [&](auto& r) {
             // The link leads to a complete skill inside the same repository, and the lock lists
             // it, yet a linked folder still does not count.
             skill_dir(r, "real");
             fs::create_directory_symlink(r / ".agents/skills/real",
                                          r / ".agents/skills/tavrin-spec");
             lock(r, R"({"skills":{"tavrin-spec":{}}})");
         },
         {}},
        {"a file",
         [&](auto& r) {
             write_file(r / ".agents/skills/tavrin-spec", "x");
             lock(r, R"({"skills":{"tavrin-spec":{}}})");
         },
         {}},
        {"skills is an array",
         [&](auto& r) {
             // A lock of the wrong shape yields an empty result rather than an exception, even
             // though the skill's name appears in it.
             skill_dir(r, "tavrin-spec");
             lock(r, R"({"skills":["tavrin-spec"]})");
         },
         {}},
        {"lock is an array",
         [&](auto& r) {
             skill_dir(r, "tavrin-spec");
             lock(r, R"(["tavrin-spec"])");
         },
         {}},
        {"not JSON",
         [&](auto& r) {
             skill_dir(r, "tavrin-spec");
             lock(r, R"({"skills":{"tavrin-spec")");
         },
         {}},
        {"not UTF-8",
         [&](auto& r) {
             skill_dir(r, "tavrin-spec");
             // The bad byte sits in the value while the key is readable; the lock is rejected as a
             // whole, not entry by entry.
             lock(r, "{\"skills\":{\"tavrin-spec\":\"\xff\"}}");
         },
         {}},
        {"lock is a directory",
         [&](auto& r) {
             skill_dir(r, "tavrin-spec");
             fs::create_directory(r / "skills-lock.json");
         },
         {}},
        {"no install root", [&](auto& r) { lock(r, R"({"skills":{"tavrin-spec":{}}})"); }, {}},
        {"unsafe slug shows",
         [&](auto& r) {
             // Discovery reports the slug as it stands, capitals and underscore included, so
             // callers must not take a listed slug as already checked for use in a path.
             skill_dir(r, "tavrin-Big_One");
             lock(r, R"({"skills":{"tavrin-Big_One":{}}})");
         },
         {"Big_One"}},
    };
    for (const auto& c : cases) {
        TempDir repo;
        c.arrange(repo.path());
        EXPECT_EQ(installed_platform_slugs(repo.path()), c.slugs) << c.name;
        // Coverage is expected exactly when at least one slug is found, so the two functions have
        // to agree on every layout.
        EXPECT_EQ(npx_covers_agents_skills(repo.path()), !c.slugs.empty()) << c.name;
        // Every SKILL.md created through skill_dir has a plain non-blank body, so here the record
        // count equals the slug count.
        EXPECT_EQ(read_platform_skills_from_npx(repo.path()).size(), c.slugs.size()) << c.name;
    }
}

TEST(NpxBridge, RecordsComeInNameOrderWithFrontMatterMetadata) {
    TempDir repo;
    // Folder b is created first and listed first in the lock, so getting a first shows that the
    // order comes from the names. The front matter's type ends up as the category.
    write_file(repo / ".agents/skills/tavrin-b/SKILL.md",
               "---\nname: Bee\ndescription: Does b\ntype: workflow\n---\nB body\n");
    // Without front matter the name falls back to the slug, the description to an empty string and
    // the category to skill. The CRLF line endings come back as LF.
    write_file(repo / ".agents/skills/tavrin-a/SKILL.md", "A body\r\nline two\r\n");
    write_file(repo / "skills-lock.json", R"({"skills":{"tavrin-b":{},"tavrin-a":{}}})");
    const List records = read_platform_skills_from_npx(repo.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(
        records[0],
        Value(Map{{"contextType", "skill:a"},
                  {"content", "A body\nline two\n"},
                  {"source", "platform"},
                  {"metadata", Map{{"name", "a"}, {"description", ""}, {"category", "skill"}}}}));
    EXPECT_EQ(records[1]["metadata"],
              Value(Map{{"name", "Bee"}, {"description", "Does b"}, {"category", "workflow"}}));
    // Front matter is parsed for the metadata but stays in the content.
    EXPECT_EQ(records[1]["content"],
              Value("---\nname: Bee\ndescription: Does b\ntype: workflow\n---\nB body\n"));
}

TEST(NpxBridge, UnusableSkillFilesAreNotBridgedButStillCountAsInstalled) {
    // 99998 + 1 + 1 characters, but 100001 bytes in UTF-8 because the accented letter takes two. A
    // limit that counted bytes would wrongly reject this text.
    const std::string at_limit = std::string(99998, 'x') + "\u00e9\n";  // 100000 characters
    struct Case {
        std::string name;
        // nullopt means the folder exists with no SKILL.md in it, which differs from a file that
        // is present but blank.
        std::optional<std::string> skill_md;
        bool bridged;
    };
    const std::vector<Case> cases{
        {"exactly at the limit", at_limit, true},
        {"one over", at_limit + "y", false},
        {"blank", " \n\n\t\n", false},
        {"missing", std::nullopt, false},
        {"not UTF-8", "caf\xe9\n", false},
    };
    for (const auto& c : cases) {
        TempDir repo;
        install_platform_skill(repo.path(), "s", c.skill_md.value_or(""));
        // The helper creates the folder, its file and the lock entry together, so the missing case
        // installs first and then deletes only the file.
        if (!c.skill_md) fs::remove(repo / ".agents/skills/tavrin-s/SKILL.md");
        EXPECT_EQ(read_platform_skills_from_npx(repo.path()).size(), c.bridged ? 1u : 0u) << c.name;
        // The slug is reported whatever state SKILL.md is in; a caller that needs content must
        // look at the records instead.
        EXPECT_EQ(installed_platform_slugs(repo.path()), (Slugs{"s"})) << c.name;
    }
}

}  // namespace
}  // namespace tavrin::guidance
