// Legacy change-spec folders on a real file system: the four states of a change spec, the name
// order, entries that are no change spec, a rename the system refuses and committed links.

#include "tavrin/services/spec_folder_migration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.hpp"
#include "support/temp.hpp"
#include "tavrin/display/output.hpp"
#include "tools/ordinary_user.hpp"

namespace tavrin::test {
namespace {

Map counts(int upgraded, int skipped_already, int skipped_conflict) {
    return Map{{"upgraded", Value(upgraded)},
               {"skipped_already", Value(skipped_already)},
               {"skipped_conflict", Value(skipped_conflict)}};
}

class SpecFolderMigration : public ::testing::Test {
  protected:
    fs::path changes() const { return repo_.path() / ".tavrin" / "changes"; }
    // A change spec with the given folders, each holding one delta file.
    void change_spec(const std::string& name, std::initializer_list<const char*> folders) const {
        fs::create_directories(changes() / name);
        for (const char* folder : folders) write_file(changes() / name / folder / "auth.md", name);
    }
    // The migration's counts, with what it printed.
    std::pair<Map, std::string> migrate() const {
        FileConsole captured;
        SharedConsole shared(captured.console());
        Map result = spec_folder_migration::auto_migrate_specs_to_deltas(repo_.path());
        return {result, captured.text()};
    }

    TempDir repo_;
};

TEST_F(SpecFolderMigration, RenamesLegacyFoldersAndLeavesEveryOtherStateAsItIs) {
    change_spec("b-legacy", {"specs"});
    change_spec("a-legacy", {"specs"});
    change_spec("c-current", {"deltas"});
    change_spec("d-conflict", {"specs", "deltas"});
    change_spec("e-bare", {});
    change_spec(".hidden", {"specs"});
    write_file(changes() / "notes.txt", "not a change spec");
    fs::create_directories(changes() / "f-plain-file");
    write_file(changes() / "f-plain-file" / "specs", "a file named like the folder");

    const auto [result, printed] = migrate();

    EXPECT_EQ(result, counts(3, 1, 1));
    EXPECT_EQ(printed,
              "  auto-migrated a-legacy/specs → deltas\n"
              "  auto-migrated b-legacy/specs → deltas\n"
              "⚠ d-conflict: both specs/ and deltas/ exist — manual merge required (keep the "
              "authoritative content in deltas/ and remove the legacy specs/ folder)\n"
              "  auto-migrated f-plain-file/specs → deltas\n");
    EXPECT_EQ(read_file(changes() / "a-legacy" / "deltas" / "auth.md"), "a-legacy");
    EXPECT_FALSE(fs::exists(changes() / "a-legacy" / "specs"));
    EXPECT_EQ(read_file(changes() / "f-plain-file" / "deltas"), "a file named like the folder");
    EXPECT_EQ(read_file(changes() / "d-conflict" / "specs" / "auth.md"), "d-conflict");
    EXPECT_EQ(read_file(changes() / "d-conflict" / "deltas" / "auth.md"), "d-conflict");
    EXPECT_TRUE(fs::exists(changes() / ".hidden" / "specs"));
    EXPECT_FALSE(fs::exists(changes() / "e-bare" / "deltas"));
}

TEST_F(SpecFolderMigration, ASecondRunCountsTheMovedSpecsAsCurrentAndPrintsNothing) {
    change_spec("auth", {"specs"});
    ASSERT_EQ(migrate().first, counts(1, 0, 0));

    const auto [result, printed] = migrate();

    EXPECT_EQ(result, counts(0, 1, 0));
    EXPECT_EQ(printed, "");
}

TEST_F(SpecFolderMigration, WithoutAChangesDirectoryThereIsNothingToDo) {
    EXPECT_EQ(migrate(), std::make_pair(counts(0, 0, 0), std::string()));
    write_file(changes(), "a plain file where the directory belongs");
    EXPECT_EQ(migrate(), std::make_pair(counts(0, 0, 0), std::string()));
}

TEST_F(SpecFolderMigration, ARefusedRenameIsAConflictAndTheOtherSpecsAreStillVisited) {
    using fs::perms;
    change_spec("a-locked", {"specs"});
    change_spec("b-open", {"specs"});
    for (const fs::path& directory :
         {repo_.path(), repo_.path() / ".tavrin", changes(), changes() / "a-locked"})
        fs::permissions(directory, perms::owner_all | perms::group_read | perms::group_exec |
                                       perms::others_read | perms::others_exec);
    fs::permissions(changes() / "b-open", perms::all);

    // As an ordinary user: root may rename in a folder nobody may write to.
    EXPECT_TRUE(as_ordinary_user([&] {
        const auto [result, printed] = migrate();
        return result == counts(1, 0, 1) && printed ==
                                                "⚠ a-locked: rename failed: Permission denied\n"
                                                "  auto-migrated b-open/specs → deltas\n";
    }));
    EXPECT_TRUE(fs::exists(changes() / "a-locked" / "specs" / "auth.md"));
}

TEST_F(SpecFolderMigration, CommittedLinksNeverGetFoldersOutsideTheRepositoryRenamed) {
    TempDir elsewhere;
    write_file(elsewhere / "legacy" / "specs" / "auth.md", "theirs");
    fs::create_directories(changes());
    fs::create_directory_symlink(elsewhere / "legacy", changes() / "linked");

    EXPECT_EQ(migrate(), std::make_pair(counts(0, 0, 0), std::string()));
    EXPECT_TRUE(fs::exists(elsewhere / "legacy" / "specs"));

    // The changes directory itself leading out of the repository is not walked.
    fs::remove_all(repo_.path() / ".tavrin");
    fs::create_directories(repo_.path() / ".tavrin");
    fs::create_directory_symlink(elsewhere.path(), changes());
    EXPECT_EQ(migrate(), std::make_pair(counts(0, 0, 0), std::string()));
    EXPECT_TRUE(fs::exists(elsewhere / "legacy" / "specs"));
}

// A changes folder that is a link back into the repository would have every `specs` folder of
// the work tree renamed: it is refused like one that leads out.
TEST_F(SpecFolderMigration, AChangesFolderLinkedBackIntoTheRepositoryIsLeftAlone) {
    write_file(repo_.path() / "api" / "specs" / "auth.md", "theirs");
    fs::create_directories(repo_.path() / ".tavrin");
    fs::create_directory_symlink("..", changes());

    EXPECT_EQ(migrate(), std::make_pair(counts(0, 0, 0), std::string()));
    EXPECT_TRUE(fs::exists(repo_.path() / "api" / "specs" / "auth.md"));
    EXPECT_FALSE(fs::exists(repo_.path() / "api" / "deltas"));
}

}  // namespace
}  // namespace tavrin::test
