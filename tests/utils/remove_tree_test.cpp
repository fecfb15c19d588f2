// Deleting a tree never reaches through a link: links anywhere in it go as links.

#include "tavrin/utils/remove_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp.hpp"

namespace tavrin::remove_tree {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(RemoveTree, LinksBelowTheTopGoAsLinksAndTheirTargetsStay) {
    TempDir outside;
    write_file(outside / "dir/keep.txt", "theirs\n");
    write_file(outside / "file.txt", "theirs\n");
    TempDir root;
    const fs::path tree = root / "tree";
    write_file(tree / "a/b/c.txt", "ours\n");
    fs::create_directory_symlink(outside / "dir", tree / "a/linked-dir");
    fs::create_symlink(outside / "file.txt", tree / "a/b/linked-file");
    fs::create_symlink(root / "nowhere", tree / "dangling");

    remove_tree(tree);

    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(read_file(outside / "dir/keep.txt"), "theirs\n");
    EXPECT_EQ(read_file(outside / "file.txt"), "theirs\n");
}

TEST(RemoveTree, ATopLinkAFileAndNothingAtAll) {
    TempDir outside;
    write_file(outside / "keep.txt", "theirs\n");
    TempDir root;
    fs::create_directory_symlink(outside.path(), root / "link");
    write_file(root / "plain", "x");

    remove_tree(root / "link");
    remove_tree(root / "plain");
    remove_tree(root / "missing");

    EXPECT_TRUE(fs::is_empty(root.path()));
    EXPECT_EQ(read_file(outside / "keep.txt"), "theirs\n");
}

}  // namespace
}  // namespace tavrin::remove_tree
