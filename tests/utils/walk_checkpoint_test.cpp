// A checkpoint is used only for the file it was taken of: not for a file written anew in its
// place, whatever bytes and inode it has, and not when it was written in another layout.

#include "tavrin/utils/walk_checkpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/same_inode.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::walk_checkpoint {
namespace {

constexpr std::string_view KIND = "test walker";

std::optional<Checkpoint> load_for(const fs::path& store, const fs::path& path) {
    const auto file = bounded_file::RegularFile::open(path);
    if (!file) return std::nullopt;
    return load(store, path, *file, KIND);
}

// A file of many lines, so that its first bytes and those before the offset lie apart.
std::string lines(char filler) {
    std::string text;
    for (int n = 0; n < 400; ++n) text += std::string(40, filler) + "\n";
    return text;
}

class WalkCheckpoint : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_file(path_, lines('a'));
        const auto file = bounded_file::RegularFile::open(path_);
        ASSERT_TRUE(file);
        save(store_, path_, *file, KIND, {.offset = file->size(), .state = Map{{"sum", 7}}});
        ASSERT_TRUE(load_for(store_, path_));
    }

    test::TempDir dir_;
    const fs::path path_ = dir_ / "session.jsonl";
    const fs::path store_ = dir_ / "store";
};

TEST_F(WalkCheckpoint, IsUsedForTheFileItWasTakenOfAfterAnAppend) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << "more\n";
    const auto checkpoint = load_for(store_, path_);
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->offset, lines('a').size());
    EXPECT_EQ(checkpoint->state, Value(Map{{"sum", 7}}));
}

TEST_F(WalkCheckpoint, IsNotUsedForAFileWrittenAnewOnTheSameInode) {
    // The bytes at the start and before the offset are the same, only the middle differs, as in
    // a transcript written anew whose counts changed.
    std::string text = lines('a');
    text.replace(text.size() / 2, 10, std::string(10, 'b'));
    const bool reused = test::write_anew_on_its_inode(path_, text + "more\n");
    SCOPED_TRACE(reused ? "on the same inode" : "on another inode");
    EXPECT_FALSE(load_for(store_, path_));
}

TEST_F(WalkCheckpoint, OfThePreviousLayoutReadsAsNone) {
    // The previous layout knew the file by device and inode alone, under format 1.
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    for (const auto& entry : fs::directory_iterator(store_)) {
        auto saved = json::try_parse(test::read_file(entry.path()));
        ASSERT_TRUE(saved && saved->is_map());
        saved->as_map().set("format", 1);
        saved->as_map().set("identity",
                            std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
        test::write_file(entry.path(), json::dump(*saved, {.layout = json::Layout::compact}));
    }
    EXPECT_FALSE(load_for(store_, path_));
}

}  // namespace
}  // namespace tavrin::walk_checkpoint
