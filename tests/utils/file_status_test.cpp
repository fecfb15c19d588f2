/*
 * Puts the same set of paths to every file status question and compares the answers with a table.
 * Some questions look at the entry itself and others follow links to the target, so a link gives
 * different answers to the two groups. The plain forms answer false for a path that cannot be
 * examined, while the raising forms throw for it.
 */
#include "tavrin/utils/file_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp.hpp"

namespace tavrin::file_status {
namespace {

namespace fs = std::filesystem;

// One entry of each kind, and a path that cannot be examined: its way runs through a link
// that leads to itself, which the system answers with an error, not with "missing".
class FileStatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_file(dir / "file", "x");
        fs::create_directory(dir / "folder");
        // A relative target is resolved from the folder that holds the link, so the bare name is
        // enough.
        fs::create_symlink("file", dir / "link_to_file");
        fs::create_symlink("folder", dir / "link_to_folder");
        fs::create_symlink("gone", dir / "dangling");
        fs::create_symlink("loop", dir / "loop");
    }
    test::TempDir dir;
};

TEST_F(FileStatusTest, EachQuestionAnswersForEveryKindOfEntry) {
    struct Case {
        std::string name;
        fs::file_type type;
        // The first three describe the entry itself without following a link; the last three
        // describe what the path leads to.
        bool entry, link, directory_entry, exists, regular, directory;
    };
    // link_to_folder shows the split: it is no directory entry, yet it is a directory once
    // followed. A path below a regular file counts as missing, while one below the loop has the
    // type none, which keeps an error apart from not_found.
    const Case cases[] = {
        {"file", fs::file_type::regular, true, false, false, true, true, false},
        {"folder", fs::file_type::directory, true, false, true, true, false, true},
        {"link_to_file", fs::file_type::symlink, true, true, false, true, true, false},
        {"link_to_folder", fs::file_type::symlink, true, true, false, true, false, true},
        {"dangling", fs::file_type::symlink, true, true, false, false, false, false},
        {"missing", fs::file_type::not_found, false, false, false, false, false, false},
        {"file/below", fs::file_type::not_found, false, false, false, false, false, false},
        {"loop/below", fs::file_type::none, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        EXPECT_EQ(entry_type(path), c.type);
        EXPECT_EQ(entry_exists(path), c.entry);
        EXPECT_EQ(link_at(path), c.link);
        EXPECT_EQ(directory_entry_at(path), c.directory_entry);
        EXPECT_EQ(exists_at(path), c.exists);
        EXPECT_EQ(regular_file_at(path), c.regular);
        EXPECT_EQ(directory_at(path), c.directory);
    }
}

TEST_F(FileStatusTest, TheRaisingFormTellsAnUnexaminablePathFromAMissingOne) {
    EXPECT_TRUE(entry_exists_or_throw(dir / "dangling"));
    EXPECT_FALSE(entry_exists_or_throw(dir / "missing"));
    EXPECT_FALSE(entry_exists_or_throw(dir / "file" / "below"));
    EXPECT_THROW(entry_exists_or_throw(dir / "loop" / "below"), fs::filesystem_error);
}

TEST_F(FileStatusTest, TheRaisingRegularFileFormFollowsLinksAndRaisesOnlyForAnUnexaminablePath) {
    EXPECT_TRUE(regular_file_at_or_throw(dir / "link_to_file"));
    EXPECT_FALSE(regular_file_at_or_throw(dir / "folder"));
    EXPECT_FALSE(regular_file_at_or_throw(dir / "dangling"));
    EXPECT_FALSE(regular_file_at_or_throw(dir / "file" / "below"));
    // The loop link itself is enough here, because this form must follow it; the entry form above
    // needed a path below the loop to fail.
    EXPECT_THROW(regular_file_at_or_throw(dir / "loop"), fs::filesystem_error);
}

}  // namespace
}  // namespace tavrin::file_status
