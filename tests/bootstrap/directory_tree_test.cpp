/*
 * Compares the text tree drawn for a folder, whole and byte for byte, with what the folders
 * planted on disk should give. Name patterns, ignore files, links and the depth limit each decide
 * which entries appear and whether a folder is entered. The connectors then depend on the entries
 * that are left. The IgnoreLoader test at the end looks at the ignore rules alone, through
 * load_ignore_spec.
 */
#include "tavrin/bootstrap/directory_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tools/ordinary_user.hpp"

namespace tavrin::directory_tree {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The worked example: a checkout /…/demo beside a folder "opt-shared" outside it.
struct Demo {
    // Three entries are there to be left out: app.log through .gitignore, and .env and
    // node_modules through the default name patterns. The link "shared" is shown but not entered,
    // as it leads out of the root. The code relies on write_file to create missing parent folders.
    Demo() : root(dir / "demo") {
        fs::create_directories(dir / "opt-shared");
        write_file(root / ".gitignore", "*.log\n");
        write_file(root / ".env", "KEY=1\n");
        write_file(root / "README.md", "# demo\n");
        write_file(root / "app.log", "log\n");
        write_file(root / "docs" / "guide.md", "guide\n");
        write_file(root / "node_modules" / "pkg" / "index.js", "x\n");
        fs::create_directory_symlink(dir / "opt-shared", root / "shared");
        write_file(root / "src" / "main.c", "int main;\n");
        write_file(root / "src" / "lib" / "util.c", "int util;\n");
    }
    // dir must stay declared before root: members are initialised in this order, and root is
    // computed from dir.
    test::TempDir dir;
    fs::path root;
};

TEST(DirectoryTree, WorkedExampleByteForByte) {
    Demo demo;
    // Files and folders share one order, so "README.md" precedes "docs/" because capitals sort
    // first. Below the last entry the indent is four spaces, elsewhere a bar and three spaces. No
    // newline follows the last line.
    EXPECT_EQ(generate_directory_tree(demo.root, 4),
              "demo/\n"
              "|-- .gitignore\n"
              "|-- README.md\n"
              "|-- docs/\n"
              "|   +-- guide.md\n"
              "|-- shared/ -> [symlink]\n"
              "+-- src/\n"
              "    |-- lib/\n"
              "    |   +-- util.c\n"
              "    +-- main.c");
}

TEST(DirectoryTree, DepthLimitsTheLevelsShown) {
    Demo demo;
    // At depth 1 a folder is named without its contents. Zero and negative depths leave just the
    // root line.
    EXPECT_EQ(generate_directory_tree(demo.root, 1),
              "demo/\n|-- .gitignore\n|-- README.md\n|-- docs/\n|-- shared/ -> [symlink]\n"
              "+-- src/");
    EXPECT_EQ(generate_directory_tree(demo.root, 0), "demo/");
    EXPECT_EQ(generate_directory_tree(demo.root, -3), "demo/");
    // The default depth of 5 shows the same as 4 here, and a relative root counts from the
    // working directory.
    test::ScopedCwd cwd(demo.dir.path());
    EXPECT_EQ(generate_directory_tree("demo"), generate_directory_tree(demo.root, 4));
}

TEST(DirectoryTree, NamePatternsSkipExactNamesInEveryFolder) {
    test::TempDir dir;
    // The first five names are skipped and the other five are near misses that must stay, such as
    // "builds" beside "build" and ".envrc" beside ".env".
    for (const char* name : {"build", "out", ".env", ".env.local", ".env.production", ".envrc",
                             "environment", "logger", "builds", ".editorconfig"})
        write_file(dir / "a" / "b" / name, "");
    // "dist" is skipped with all it holds, so "c/" appears as a folder with nothing below it.
    fs::create_directories(dir / "a" / "b" / "c" / "dist" / "inner");
    fs::create_directories(dir / "a" / ".github");
    const std::string tree = generate_directory_tree(dir.path());
    // The temporary folder's own name heads the tree, so it is read from the path instead of being
    // written into the expected text.
    const std::string base = dir.path().filename().native();
    EXPECT_EQ(tree, base +
                        "/\n"
                        "+-- a/\n"
                        "    |-- .github/\n"
                        "    +-- b/\n"
                        "        |-- .editorconfig\n"
                        "        |-- .envrc\n"
                        "        |-- builds\n"
                        "        |-- c/\n"
                        "        |-- environment\n"
                        "        +-- logger");
}

TEST(DirectoryTree, GivenPatternsReplaceTheDefaults) {
    test::TempDir dir;
    fs::create_directories(dir / ".git");
    fs::create_directories(dir / "node_modules");
    write_file(dir / "keep.txt", "");
    const std::string base = dir.path().filename().native();
    // An empty list is not the same as no list: it switches the defaults off, and .git and
    // node_modules show up.
    EXPECT_EQ(generate_directory_tree(dir.path(), 5, std::vector<std::string>{}),
              base + "/\n|-- .git/\n|-- keep.txt\n+-- node_modules/");
    // A pattern matches from the start of the name, not the whole name.
    EXPECT_EQ(generate_directory_tree(dir.path(), 5, std::vector<std::string>{"kee", "\\.g"}),
              base + "/\n+-- node_modules/");
    // A lone "(" is no valid regular expression, and the caller gets an exception instead of a
    // tree.
    EXPECT_THROW(generate_directory_tree(dir.path(), 5, std::vector<std::string>{"("}),
                 std::invalid_argument);
}

TEST(DirectoryTree, SortsByCodePointAndMarksTheLastShownEntryAfterFiltering) {
    test::TempDir dir;
    for (const char* name : {"apple", "Zebra", "_under", "beta"}) write_file(dir / name, "");
    fs::create_directories(dir / "tmp");  // alphabetically last, and skipped
    const std::string base = dir.path().filename().native();
    // "beta" must carry the closing mark. If the last entry were picked before filtering, the
    // hidden "tmp" would hold it and the four shown lines would all start with "|-- ". The order
    // follows from Z (0x5A), _ (0x5F) and a (0x61).
    EXPECT_EQ(generate_directory_tree(dir.path()),
              base + "/\n|-- Zebra\n|-- _under\n|-- apple\n+-- beta");
}

TEST(DirectoryTree, LinksInsideAreEnteredAndLinksOutOrToTheRootAreMarked) {
    test::TempDir outside;
    test::TempDir dir;
    write_file(dir / "real" / "f.txt", "");
    // This link stays inside the root and is entered like a folder, so f.txt appears twice.
    fs::create_directory_symlink(dir / "real", dir / "inside");
    fs::create_directory_symlink(dir.path(), dir / "self");
    // Nothing creates this target. A link that does not lead to a folder is listed by its bare
    // name, which holds for this one, for "to-file" and for the two loops; the [symlink] mark goes
    // to folder links alone.
    fs::create_symlink(outside / "file.txt", dir / "dangling");
    write_file(outside / "target.txt", "");
    fs::create_symlink(outside / "target.txt", dir / "to-file");
    // loop-b is made before its target exists, which is allowed, as a link merely stores a path.
    fs::create_directory_symlink(dir / "loop-a", dir / "loop-b");
    fs::create_directory_symlink(dir / "loop-b", dir / "loop-a");
    const std::string base = dir.path().filename().native();
    EXPECT_EQ(generate_directory_tree(dir.path(), 3), base +
                                                          "/\n"
                                                          "|-- dangling\n"
                                                          "|-- inside/\n"
                                                          "|   +-- f.txt\n"
                                                          "|-- loop-a\n"
                                                          "|-- loop-b\n"
                                                          "|-- real/\n"
                                                          "|   +-- f.txt\n"
                                                          "|-- self/ -> [symlink]\n"
                                                          "+-- to-file");
}

TEST(DirectoryTree, AChainOfInsideLinksEndsAtTheDepthLimit) {
    test::TempDir dir;
    fs::create_directories(dir / "d");
    // The link points to the folder that contains it, so each level holds "again" once more. Depth
    // 3 gives d, again, again, and the limit alone ends the descent.
    fs::create_directory_symlink(dir / "d", dir / "d" / "again");
    const std::string base = dir.path().filename().native();
    EXPECT_EQ(generate_directory_tree(dir.path(), 3),
              base + "/\n+-- d/\n    +-- again/\n        +-- again/");
}

TEST(DirectoryTree, AnUnlistableFolderOrRootGivesThePermissionLine) {
    test::TempDir dir;
    const fs::path root = dir / "r";
    write_file(root / "a-locked" / "secret", "");
    write_file(root / "z-locked" / "secret", "");
    // Permission bits do not hold back the superuser, so the listing runs through
    // as_ordinary_user, and the folders above the locked ones are opened for that user first.
    test::open_to_others(dir.path());
    test::open_to_others(root);
    fs::permissions(root / "a-locked", fs::perms::none);
    fs::permissions(root / "z-locked", fs::perms::none);
    EXPECT_TRUE(test::as_ordinary_user([&] {
        return generate_directory_tree(root) ==
               "r/\n|-- a-locked/\n|   +-- [Permission denied]\n+-- z-locked/\n"
               "    +-- [Permission denied]";
    }));
    // An ordinary user cannot empty a folder without permissions, so the bits are given back
    // before the clean-up.
    fs::permissions(root / "a-locked", fs::perms::owner_all);
    fs::permissions(root / "z-locked", fs::perms::owner_all);
    // A root that is missing or a file cannot be listed either.
    EXPECT_EQ(generate_directory_tree(dir / "missing"), "missing/\n+-- [Permission denied]");
    write_file(dir / "plain", "");
    // At depth 0 nothing is listed, so even a plain file gets just its name and a slash. The
    // permission line appears once listing is tried.
    EXPECT_EQ(generate_directory_tree(dir / "plain", 0), "plain/");
    EXPECT_EQ(generate_directory_tree(dir / "plain"), "plain/\n+-- [Permission denied]");
}

TEST(DirectoryTree, IgnoreFilesHideFoldersAndFilesAndTavrinignoreComesLast) {
    test::TempDir dir;
    write_file(dir / ".gitignore", "*.log\nsecret/\n");
    // The later rule wins: "*.log" hides both logs, then this line brings keep.log back. In the
    // opposite order it would stay hidden.
    write_file(dir / ".tavrinignore", "!keep.log\n");
    write_file(dir / "a.log", "");
    write_file(dir / "keep.log", "");
    write_file(dir / "secret" / "key", "");
    write_file(dir / "sub" / "secret", "");  // a file: the folder-only rule leaves it
    const std::string base = dir.path().filename().native();
    EXPECT_EQ(generate_directory_tree(dir.path()),
              base +
                  "/\n|-- .gitignore\n|-- .tavrinignore\n|-- keep.log\n+-- sub/\n"
                  "    +-- secret");
}

TEST(IgnoreLoader, ReadsBothFilesInOrderAndSkipsWhatCannotBeRead) {
    test::TempDir dir;
    // No value means that there are no rules at all, whether the files are missing, empty or hold
    // only comments.
    EXPECT_FALSE(load_ignore_spec(dir.path()).has_value());
    write_file(dir / ".gitignore", "");
    write_file(dir / ".tavrinignore", "# only a comment\n\n");
    EXPECT_FALSE(load_ignore_spec(dir.path()).has_value());

    // Not UTF-8: the bad bytes read as U+FFFD and the file's other lines still apply.
    write_file(dir / ".gitignore", "\xEF\xBB\xBF*.log\r\nbad\xFF\rbuild/\xE2\x80\xA8secret.txt\n");
    write_file(dir / ".tavrinignore", "!keep.log\n");
    auto spec = load_ignore_spec(dir.path());
    ASSERT_TRUE(spec.has_value());
    EXPECT_TRUE(spec->matches("a.log"));
    EXPECT_FALSE(spec->matches("keep.log"));
    EXPECT_TRUE(spec->matches("bad\xEF\xBF\xBD"));
    EXPECT_TRUE(spec->matches("build/"));
    EXPECT_TRUE(spec->matches("secret.txt"));

    // A folder where .gitignore should be, and a dangling link, are skipped.
    fs::remove(dir / ".gitignore");
    fs::create_directory(dir / ".gitignore");
    fs::create_symlink(dir / "nowhere", dir / "other");
    spec = load_ignore_spec(dir.path());
    // The spec still has a value because .tavrinignore supplies one rule. That rule only
    // re-includes, so "a.log" is no longer matched.
    ASSERT_TRUE(spec.has_value());
    EXPECT_FALSE(spec->matches("a.log"));
    fs::remove(dir / ".tavrinignore");
    fs::create_symlink(dir / "nowhere", dir / ".tavrinignore");
    EXPECT_FALSE(load_ignore_spec(dir.path()).has_value());
}

}  // namespace
}  // namespace tavrin::directory_tree
