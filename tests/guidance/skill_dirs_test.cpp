/*
 * Checks how skill records are written into agents' skill folders, one tavrin- entry per record,
 * and how stale entries are pruned. The general writer fills one existing folder, as subfolders or
 * flat files, and prunes only once the platform package is installed in the repository. The
 * wrappers for the shared, Cursor and Windsurf trees start from the repository root instead. Much
 * of the coverage concerns links: which are replaced, followed, refused or left in place.
 * Unchanged files must keep their modification time.
 */
#include "tavrin/guidance/skill_dirs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "guidance/guidance_test_support.hpp"
#include "support/temp.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::guidance {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using test_support::age;
using test_support::copy_recorded_npx_install;
using test_support::install_platform_skill;
using test_support::skill_record;

// Lists direct children only, with links, files and folders alike. The set makes comparisons
// independent of directory order, and a missing directory throws.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Gives each test an empty .claude/skills in its own repository. repo must stay declared before
// claude_skills, whose initializer uses it. The folder is created up front because the general
// writer throws when its target's parent is missing too, as a later test shows.
class SkillDirs : public ::testing::Test {
  protected:
    TempDir repo;
    fs::path claude_skills = repo / ".claude/skills";
    void SetUp() override { fs::create_directories(claude_skills); }
};

TEST_F(SkillDirs, WritesOneEntryPerSkillAndNothingWhenUnchanged) {
    const List skills{skill_record("a"), skill_record("b", "B.\n", "Bee")};
    write_skill_files_to_dir(claude_skills, skills);
    EXPECT_EQ(names_in(claude_skills), (std::set<std::string>{"tavrin-a", "tavrin-b"}));
    EXPECT_EQ(read_file(claude_skills / "tavrin-b/SKILL.md"), build_skill_file(skills[1]));

    // The returned time is compared after the second write; a rewrite with identical content would
    // still move the timestamp and fail the check.
    const auto old = age(claude_skills / "tavrin-a/SKILL.md");
    // Turns b's file into CRLF, which differs in bytes from what the writer would produce but must
    // not trigger a rewrite.
    write_file(claude_skills / "tavrin-b/SKILL.md",
               std::regex_replace(build_skill_file(skills[1]), std::regex("\n"), "\r\n"));
    const auto old_crlf = age(claude_skills / "tavrin-b/SKILL.md");
    write_skill_files_to_dir(claude_skills, skills);
    EXPECT_EQ(fs::last_write_time(claude_skills / "tavrin-a/SKILL.md"), old);
    EXPECT_EQ(fs::last_write_time(claude_skills / "tavrin-b/SKILL.md"), old_crlf)
        << "a file differing only in line endings is the same skill";

    write_skill_files_to_dir(claude_skills, {skill_record("a", "Changed.\n")});
    EXPECT_EQ(read_file(claude_skills / "tavrin-a/SKILL.md"),
              build_skill_file(skill_record("a", "Changed.\n")));
}

TEST_F(SkillDirs, FlatModeWritesOneFilePerSkill) {
    // With use_subdirs off, the slug and extension form the file name directly, so a becomes
    // tavrin-a.mdc, and fmt selects how its content is built.
    write_skill_files_to_dir(claude_skills, {skill_record("a"), skill_record("b")},
                             {.fmt = "cursor_mdc", .use_subdirs = false, .file_ext = "mdc"});
    EXPECT_EQ(names_in(claude_skills), (std::set<std::string>{"tavrin-a.mdc", "tavrin-b.mdc"}));
    EXPECT_EQ(read_file(claude_skills / "tavrin-a.mdc"),
              build_skill_file(skill_record("a"), "cursor_mdc"));
}

TEST_F(SkillDirs, UnsafeSlugIsSkippedWithAWarning) {
    // Capture has to start before the write, and fetching the text ends it. The full message is
    // compared, so changing its wording breaks this test.
    testing::internal::CaptureStderr();
    // The capital letter makes Bad unsafe. Its record comes first, which shows that a skip does
    // not stop the ones after it.
    write_skill_files_to_dir(claude_skills, {skill_record("Bad"), skill_record("good")});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Skipping skill with unsafe slug during sync write: skill slug 'Bad' fails "
              "safe-slug pattern; rejected to prevent path traversal in sync write paths\n");
    EXPECT_EQ(names_in(claude_skills), (std::set<std::string>{"tavrin-good"}));
}

TEST_F(SkillDirs, OversizedSkillIsNotWrittenAndKeepsItsOldEntry) {
    // Size of the built file with an empty body, used as the fixed overhead when aiming for an
    // exact total length.
    const std::size_t frame = build_skill_file(skill_record("big", "")).size();
    // Two-byte characters: the limit counts characters, not bytes.
    const auto of_length = [&](std::size_t characters) {
        std::string body;
        // Adds one character for each one still lacking. With a frame of 60, a total of 100000
        // needs 99940 characters, or 199880 bytes, so a byte limit would refuse it.
        for (std::size_t i = frame; i < characters; ++i) body += "\u00e9";
        return skill_record("big", body);
    };
    install_platform_skill(repo.path(), "p");  // the prune runs
    write_file(claude_skills / "tavrin-big/SKILL.md", "old\n");
    // One character over the limit. The record still claims the slug, so the old entry survives
    // the prune as well as the write.
    write_skill_files_to_dir(claude_skills, {of_length(100001)});
    EXPECT_EQ(read_file(claude_skills / "tavrin-big/SKILL.md"), "old\n");
    // Exactly at the limit the file is written and replaces the old text.
    write_skill_files_to_dir(claude_skills, {of_length(100000)});
    EXPECT_EQ(read_file(claude_skills / "tavrin-big/SKILL.md"),
              build_skill_file(of_length(100000)));
    EXPECT_EQ(text::code_point_count(read_file(claude_skills / "tavrin-big/SKILL.md")), 100000u);
}

TEST_F(SkillDirs, StaleEntriesArePrunedOnlyOnceThePlatformPackageLanded) {
    // Sets up one prunable folder with nested content, plus three things the prune must keep: a
    // folder without the prefix, a regular file and a link, the last two carrying the prefix.
    const auto arrange = [&] {
        fs::create_directories(claude_skills / "tavrin-old/assets");
        fs::create_directories(claude_skills / "mine");
        write_file(claude_skills / "tavrin-file", "x");
        fs::create_directory_symlink(repo / ".claude", claude_skills / "tavrin-link");
    };
    arrange();
    write_skill_files_to_dir(claude_skills, {skill_record("a")});
    EXPECT_TRUE(fs::exists(claude_skills / "tavrin-old")) << "package not landed";

    // Installing a platform skill is what enables pruning; the same write without it left
    // tavrin-old in place.
    install_platform_skill(repo.path(), "p");
    write_skill_files_to_dir(claude_skills, {skill_record("a")}, {.prune = false});
    EXPECT_TRUE(fs::exists(claude_skills / "tavrin-old")) << "pruning off";

    write_skill_files_to_dir(claude_skills, {skill_record("a")});
    EXPECT_EQ(names_in(claude_skills),
              (std::set<std::string>{"tavrin-a", "mine", "tavrin-file", "tavrin-link"}));
    // An empty list is a valid request that claims nothing, so even tavrin-a, written just before,
    // is removed.
    write_skill_files_to_dir(claude_skills, {});
    EXPECT_EQ(names_in(claude_skills),
              (std::set<std::string>{"mine", "tavrin-file", "tavrin-link"}));
    // The link points at .claude, an ancestor of the folder being pruned, so deleting through it
    // would take the skills folder along.
    EXPECT_TRUE(fs::exists(repo / ".claude/skills")) << "the link's target is untouched";
}

TEST_F(SkillDirs, FlatPruneComparesStemsNotExtensions) {
    install_platform_skill(repo.path(), "p");
    // Only keep is claimed. tavrin-notes.txt goes despite its other extension, tavrin-a.b.md goes
    // because its stem is tavrin-a.b, and user.md stays for lack of the prefix.
    for (const char* name : {"tavrin-notes.txt", "tavrin-a.b.md", "tavrin-keep.md", "user.md"})
        write_file(claude_skills / name, "x");
    write_skill_files_to_dir(claude_skills, {skill_record("keep")},
                             {.use_subdirs = false, .file_ext = "md"});
    EXPECT_EQ(names_in(claude_skills), (std::set<std::string>{"tavrin-keep.md", "user.md"}));
    // The same .txt file now survives, because a record claims the stem tavrin-notes even though
    // the writer's own file would end in .md.
    write_file(claude_skills / "tavrin-notes.txt", "x");
    write_skill_files_to_dir(claude_skills, {skill_record("keep"), skill_record("notes")},
                             {.use_subdirs = false, .file_ext = "md"});
    EXPECT_TRUE(fs::exists(claude_skills / "tavrin-notes.txt"));
}

TEST_F(SkillDirs, LinksInPlaceOfEntriesAreReplacedNotWrittenThrough) {
    TempDir outside;
    write_file(outside / "x/SKILL.md", "theirs\n");
    write_file(outside / "y.md", "theirs\n");
    // Two places for a link: the entry folder itself for x, and the SKILL.md inside a real folder
    // for y. Each must become a real item while the outside file keeps its text.
    fs::create_directory_symlink(outside / "x", claude_skills / "tavrin-x");
    fs::create_directories(claude_skills / "tavrin-y");
    fs::create_symlink(outside / "y.md", claude_skills / "tavrin-y/SKILL.md");
    write_skill_files_to_dir(claude_skills, {skill_record("x"), skill_record("y")});
    EXPECT_FALSE(fs::is_symlink(claude_skills / "tavrin-x"));
    EXPECT_FALSE(fs::is_symlink(claude_skills / "tavrin-y/SKILL.md"));
    EXPECT_EQ(read_file(claude_skills / "tavrin-x/SKILL.md"), build_skill_file(skill_record("x")));
    EXPECT_EQ(read_file(outside / "x/SKILL.md"), "theirs\n");
    EXPECT_EQ(read_file(outside / "y.md"), "theirs\n");
}

// A skill directory, or a folder on the way to it, linked out of the repository or into git's
// own folder is left alone, the link and what it leads to untouched.
TEST_F(SkillDirs, SkillDirectoryLinkedOutOfTheTreeIsLeftAlone) {
    TempDir outside;
    fs::create_directories(repo / ".git/hooks");
    for (const fs::path& target : {outside.path(), repo / ".git/hooks"}) {
        // On the second pass this removes only the link left by the first, because remove_all does
        // not follow symlinks. On the first pass it removes the real folder from SetUp.
        fs::remove_all(claude_skills);
        fs::create_directory_symlink(target, claude_skills);
        EXPECT_THROW(write_skill_files_to_dir(claude_skills, {skill_record("a")}),
                     repository_files::LeftAlone);
        EXPECT_TRUE(fs::is_symlink(claude_skills));
        // The target started empty, so this catches stray folders or temporary files as well as a
        // finished skill.
        EXPECT_TRUE(fs::is_empty(target));

        fs::remove_all(repo / ".agents");
        // Here the link is a parent of the skill folder, so checking only the last path component
        // would miss it.
        fs::create_directory_symlink(target, repo / ".agents");
        EXPECT_THROW(write_agents_skills(repo.path(), {skill_record("a")}),
                     repository_files::LeftAlone);
        EXPECT_TRUE(fs::is_empty(target));
        fs::remove(repo / ".agents");
    }
}

// A skill directory the repository keeps elsewhere in its own tree is written where the link
// leads, the link staying a link.
TEST_F(SkillDirs, SkillDirectoryLinkedInsideTheTreeIsFollowed) {
    fs::remove_all(repo / ".claude");
    fs::create_directories(repo / "tools/agent-config/skills");
    // A relative target resolves from the folder holding the link, so this leads to
    // tools/agent-config inside the repository.
    fs::create_directory_symlink("tools/agent-config", repo / ".claude");
    // ensure_skill_dir takes the repository root and a relative path, and its result is the
    // directory handed to the writer.
    write_skill_files_to_dir(ensure_skill_dir(repo.path(), ".claude/skills"), {skill_record("a")});
    EXPECT_TRUE(fs::is_symlink(repo / ".claude"));
    EXPECT_EQ(read_file(repo / "tools/agent-config/skills/tavrin-a/SKILL.md"),
              build_skill_file(skill_record("a")));
}

TEST_F(SkillDirs, RecordInstallerLinksGiveWayOnlyToRecordsThatClaimThem) {
    copy_recorded_npx_install(repo.path());
    const std::string installed = read_file(repo / ".agents/skills/tavrin-spec/SKILL.md");
    // Only spec has a record, so its link is replaced by a real folder. review has none and keeps
    // its link, although the installed package means the prune is active.
    write_skill_files_to_dir(claude_skills, {skill_record("spec")});
    EXPECT_FALSE(fs::is_symlink(claude_skills / "tavrin-spec"));
    EXPECT_TRUE(fs::is_symlink(claude_skills / "tavrin-review")) << "the prune never removes links";
    // Writing through the link would have changed the installer's own copy.
    EXPECT_EQ(read_file(repo / ".agents/skills/tavrin-spec/SKILL.md"), installed);
}

TEST_F(SkillDirs, FailuresOtherThanUnsafeSlugsReachTheCaller) {
    // An existing file that is not valid UTF-8 makes the write fail instead of being silently
    // overwritten.
    write_file(claude_skills / "tavrin-b/SKILL.md", "caf\xe9");
    EXPECT_THROW(write_skill_files_to_dir(claude_skills, {skill_record("a"), skill_record("b")}),
                 std::runtime_error);
    // Records are written in order with no rollback, so a stays on disk when b throws.
    EXPECT_TRUE(fs::exists(claude_skills / "tavrin-a/SKILL.md"));
    EXPECT_THROW(write_skill_files_to_dir(repo / "missing/skills", {skill_record("a")}),
                 fs::filesystem_error);
    // contextType must be a string; a number is a malformed record, which throws, unlike an unsafe
    // slug, which is skipped.
    EXPECT_THROW(write_skill_files_to_dir(claude_skills, {Value(Map{{"contextType", 1}})}),
                 MalformedSkillRecord);
}

TEST_F(SkillDirs, SharedAgentsTreeIsAdditiveOnly) {
    copy_recorded_npx_install(repo.path());
    // This folder is neither in the lock nor claimed by a record, so it would be the obvious thing
    // to prune; the shared writer must keep it.
    fs::create_directories(repo / ".agents/skills/tavrin-other");
    write_agents_skills(repo.path(), {skill_record("new")});
    EXPECT_EQ(
        names_in(repo / ".agents/skills"),
        (std::set<std::string>{"tavrin-new", "tavrin-other", "tavrin-review", "tavrin-spec"}));
    TempDir fresh;
    // This repository starts without .agents, so the writer has to create the path itself. The
    // repeated call then must not touch the file.
    write_agents_skills(fresh.path(), {skill_record("a")});
    const auto old = age(fresh / ".agents/skills/tavrin-a/SKILL.md");
    write_agents_skills(fresh.path(), {skill_record("a")});
    EXPECT_EQ(fs::last_write_time(fresh / ".agents/skills/tavrin-a/SKILL.md"), old);
}

// A repository can keep an agent's skill folder as a link to the shared one; the shared folder
// is the installer's and the shared writer's, so another agent's writer neither writes nor
// prunes there.
TEST_F(SkillDirs, AnAgentFolderLinkedToTheSharedOneIsLeftToItsOwners) {
    install_platform_skill(repo.path(), "p", "installed\n");
    fs::remove_all(repo / ".claude");
    fs::create_directories(repo / ".claude");
    fs::create_directory_symlink("../.agents/skills", claude_skills);
    // One new record and one that claims the installed p: the first would add a folder and the
    // second would overwrite a file, and neither may happen. The call returns normally, unlike the
    // throw for links out of the tree.
    write_skill_files_to_dir(ensure_skill_dir(repo.path(), ".claude/skills"),
                             {skill_record("new"), skill_record("p", "Claimed.\n")});
    EXPECT_EQ(names_in(repo / ".agents/skills"), (std::set<std::string>{"tavrin-p"}));
    EXPECT_EQ(read_file(repo / ".agents/skills/tavrin-p/SKILL.md"), "installed\n");
    EXPECT_TRUE(fs::is_symlink(claude_skills));
    EXPECT_TRUE(leads_into_shared_skills(repo.path(), claude_skills));
    // A path that does not exist, with no link on the way, does not lead into the shared folder.
    EXPECT_FALSE(leads_into_shared_skills(repo.path(), repo / ".cursor/skills"));

    write_agents_skills(repo.path(), {skill_record("new")});
    EXPECT_EQ(names_in(repo / ".agents/skills"), (std::set<std::string>{"tavrin-new", "tavrin-p"}))
        << "the shared writer still writes its own folder";
}

TEST_F(SkillDirs, CursorAndWindsurfWritersNeedTheAgentDirectory) {
    // Neither agent folder exists yet, so both calls must do nothing, not even create the parent.
    write_cursor_skills(repo.path(), {skill_record("a")});
    write_windsurf_skills(repo.path(), {skill_record("a")});
    EXPECT_FALSE(fs::exists(repo / ".cursor"));
    EXPECT_FALSE(fs::exists(repo / ".windsurf"));

    for (const char* agent : {".cursor", ".windsurf"}) {
        const fs::path rules = repo / agent / "rules";
        // Both agents get the same names so that the differences afterwards come from the writers.
        // tavrin.mdc lacks the dash of the prefix, and style.mdc is also the target of the links.
        for (const char* name : {"tavrin-a.mdc", "tavrin-a.md", "tavrin.mdc", "style.mdc"})
            write_file(rules / name, "x");
        fs::create_directories(rules / "tavrin-dir.md");
        fs::create_symlink(rules / "style.mdc", rules / "tavrin-link.md");
        fs::create_symlink(rules / "style.mdc", rules / "tavrin-link.mdc");
    }
    write_cursor_skills(repo.path(), {skill_record("a")});
    write_windsurf_skills(repo.path(), {skill_record("a")});
    // Cursor loses only tavrin-a.mdc and Windsurf, below, only tavrin-a.md: each writer clears
    // regular files with its own extension and keeps folders and links. This happens with no
    // platform package installed.
    EXPECT_EQ(names_in(repo / ".cursor/rules"),
              (std::set<std::string>{"tavrin-a.md", "tavrin.mdc", "style.mdc", "tavrin-dir.md",
                                     "tavrin-link.md", "tavrin-link.mdc"}));
    EXPECT_EQ(names_in(repo / ".windsurf/rules"),
              (std::set<std::string>{"tavrin-a.mdc", "tavrin.mdc", "style.mdc", "tavrin-dir.md",
                                     "tavrin-link.md", "tavrin-link.mdc"}));
    // The skills themselves go into a skills folder beside rules, which the writers create once
    // the agent's folder exists.
    EXPECT_EQ(read_file(repo / ".cursor/skills/tavrin-a/SKILL.md"),
              build_skill_file(skill_record("a")));
    EXPECT_TRUE(fs::exists(repo / ".windsurf/skills/tavrin-a/SKILL.md"));
}

}  // namespace
}  // namespace tavrin::guidance
