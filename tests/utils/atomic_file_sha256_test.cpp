#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/sha256.hpp"

namespace tavrin {
namespace {

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    auto target = dir / "nested" / "config.yaml";
    ASSERT_TRUE(atomic_file::write(target, "one\n"));
    ASSERT_TRUE(atomic_file::write(target, "two\n"));
    EXPECT_EQ(test::read_file(target), "two\n");
    int entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, ExplicitModeIsExactAndExistingModeIsKept) {
    test::TempDir dir;
    auto target = dir / "secret";
    ASSERT_TRUE(atomic_file::write(target, "x", {.mode = std::filesystem::perms(0600)}));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(atomic_file::write(target, "y"));
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureLeavesTheOldContent) {
    test::TempDir dir;
    auto target = dir / "file";
    ASSERT_TRUE(atomic_file::write(target, "old"));
    // The temporary name is a directory, so the write cannot start.
    std::filesystem::create_directory(dir / "blocked.tmp");
    EXPECT_FALSE(atomic_file::write(target, "new", {.temp_name = "blocked.tmp"}));
    EXPECT_EQ(test::read_file(target), "old");
}

TEST(AtomicFile, WriteOrThrowReportsTheStepErrorUnderTheCallersWords) {
    test::TempDir dir;
    const auto target = dir / "missing" / "file";
    for (const std::string what : {"", "cannot write the cache"}) {
        try {
            atomic_file::write_or_throw(target, "x", {.create_parents = false}, what);
            ADD_FAILURE() << "no error for a missing folder";
        } catch (const std::filesystem::filesystem_error& error) {
            const std::string expected = what.empty() ? "Cannot write " + target.string() : what;
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
            EXPECT_EQ(error.path1(), target);
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        }
    }
}

TEST(AtomicFile, WhatSitsAtTheTemporaryNameIsNeverWrittenThrough) {
    test::TempDir dir;
    const auto target = dir / "config.yaml";
    const std::string temp_name = "config.yaml." + std::to_string(::getpid()) + ".tmp";
    const auto victim = dir / "victim";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link to another file",
         [&] { std::filesystem::create_symlink(victim, dir / temp_name); }},
        {"a dangling link",
         [&] { std::filesystem::create_symlink(dir / "nowhere", dir / temp_name); }},
        {"a leftover of a crashed run", [&] { test::write_file(dir / temp_name, "stale"); }},
    };
    for (const auto& c : cases) {
        test::write_file(victim, "precious");
        c.plant();
        ASSERT_TRUE(atomic_file::write(target, "new")) << c.name;
        EXPECT_EQ(test::read_file(target), "new") << c.name;
        EXPECT_EQ(test::read_file(victim), "precious") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << c.name;
        EXPECT_FALSE(std::filesystem::is_symlink(dir / temp_name)) << c.name;
    }
}

TEST(AtomicFile, NoReplaceRenameMovesOnlyOntoAFreeName) {
    test::TempDir dir;
    test::write_file(dir / "a", "a");
    test::write_file(dir / "taken", "kept");
    std::filesystem::create_directories(dir / "tree" / "inner");
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_symlink("a", dir / "link");

    // An existing entry, even an empty directory a plain rename would replace, stays.
    for (const auto& [from, to] :
         {std::pair{"a", "taken"}, std::pair{"tree", "empty"}, std::pair{"link", "taken"}}) {
        auto moved = atomic_file::rename_no_replace(dir / from, dir / to);
        ASSERT_FALSE(moved) << from;
        EXPECT_EQ(moved.error(), std::errc::file_exists);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / from)));
    }
    EXPECT_EQ(test::read_file(dir / "taken"), "kept");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "tree" / "inner"));

    ASSERT_TRUE(atomic_file::rename_no_replace(dir / "a", dir / "b"));
    ASSERT_TRUE(atomic_file::rename_no_replace(dir / "tree", dir / "moved"));
    EXPECT_EQ(test::read_file(dir / "b"), "a");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "moved" / "inner"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_FALSE(atomic_file::rename_no_replace(dir / "missing", dir / "c"));
}

TEST(AtomicFile, AppendsOnlyToARegularFileReachedWithoutALink) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "status.jsonl";
    const auto owner_only =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    ASSERT_TRUE(atomic_file::append_to_file(file, "one\n", owner_only));
    ASSERT_TRUE(atomic_file::append_to_file(file, "two\n", std::filesystem::perms::all));
    EXPECT_EQ(test::read_file(file), "one\ntwo\n");
    EXPECT_EQ(std::filesystem::status(file).permissions(), owner_only);  // set when created

    const std::filesystem::path link = dir / "link.jsonl";
    std::filesystem::create_symlink(file, link);
    EXPECT_EQ(atomic_file::append_to_file(link, "x\n", owner_only).error(),
              std::make_error_code(std::errc::too_many_symbolic_link_levels));
    const std::filesystem::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no reader: a blocking open would stall
    EXPECT_FALSE(atomic_file::append_to_file(fifo, "x\n", owner_only));
    EXPECT_EQ(test::read_file(file), "one\ntwo\n");
}

TEST(Sha256, KnownDigestsInOneCallAndStreamed) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 streamed;
    streamed.update("ab");
    streamed.update("c");
    EXPECT_EQ(streamed.hex_digest(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavrin
