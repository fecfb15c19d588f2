/*
 * Checks how a path given by a caller is resolved and confined to a repository, and how files are
 * classed as binary and decoded to text. The path tests share a directory tree with links, a link
 * loop and a sibling whose name begins like the repository's. They compare either the resolved
 * path or the error text. The file tests write exact bytes around the size limits and check that
 * unreadable input gives a plain answer instead of an exception.
 */
#include "tavrin/tools/tool_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp.hpp"

namespace tavrin::tool_files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A repository directory "repo" beside a sibling "repo-old" and an outside directory.
class SafePath : public ::testing::Test {
  protected:
    // The three path members are ready before this body runs. Creating root / "src" also creates
    // the repository directory itself.
    SafePath() {
        fs::create_directories(root / "src");
        fs::create_directories(base / "repo-old");
        fs::create_directories(base / "outside");
        write_file(root / "README.md", "readme\n");
        write_file(base / "outside" / "a.md", "secret\n");
        fs::create_directories(root / "docs");
        // docs/ext leads out of the repository. The relative target of src-link is read from docs,
        // so it ends at repo/src.
        fs::create_directory_symlink(base / "outside", root / "docs" / "ext");
        fs::create_directory_symlink("../src", root / "docs" / "src-link");
        // Each link names the other, so resolving either of them can never reach a file.
        fs::create_symlink("loop-b", root / "loop-a");
        fs::create_symlink("loop-a", root / "loop-b");
    }

    // The order matters: base is taken from dir, and root from base.
    TempDir dir;
    fs::path base = dir.path();
    fs::path root = base / "repo";
};

TEST_F(SafePath, ResolvesAndConfinesRelativeAndAbsolutePaths) {
    struct Case {
        std::string path;
        std::string expected;  // a path relative to the base, or the exact error text
    };
    // Only the final location counts, so "../repo/src" may leave and come back. A missing
    // component can still be cancelled: src/missing, up to src, up to repo, then new.txt. In
    // "docs/src-link/.." the link becomes repo/src first and its parent is repo, where a purely
    // textual reading would give repo/docs.
    const std::vector<Case> cases = {
        {"src/../README.md", "repo/README.md"},
        {"../repo/src", "repo/src"},
        {"", "repo"},
        {".", "repo"},
        {"src/missing/../../new.txt", "repo/new.txt"},
        {"not/there/yet.txt", "repo/not/there/yet.txt"},
        {"docs/src-link/x.c", "repo/src/x.c"},
        {"docs/src-link/..", "repo"},  // ".." applies to the link's target
        {"../other/x", "Error: Path outside repository: ../other/x"},
        {"../repo-old/a", "Error: Path outside repository: ../repo-old/a"},
        {"docs/ext/a.md", "Error: Path outside repository: docs/ext/a.md"},
        {"/etc/hosts", "Error: Absolute path outside repository: /etc/hosts"},
    };
    for (const auto& c : cases) {
        auto result = resolve_safe_path(c.path, root);
        if (c.expected.starts_with("Error: ")) {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), c.expected);
        } else {
            // The text after << is evaluated only when the assertion fails, so error() is read
            // only from a result that holds one.
            ASSERT_TRUE(result) << c.path << ": " << result.error();
            EXPECT_EQ(*result, base / c.expected) << c.path;
        }
    }
}

TEST_F(SafePath, AbsolutePathsAreTestedComponentWise) {
    EXPECT_EQ(resolve_safe_path(root / "src" / ".." / "README.md", root), root / "README.md");
    // As text this path begins with the root's path, so a string prefix test would accept it;
    // comparing components tells repo-old from repo.
    const fs::path sibling = base / "repo-old" / "a";
    EXPECT_EQ(resolve_safe_path(sibling, root).error(),
              "Error: Absolute path outside repository: " + sibling.string());
    EXPECT_EQ(resolve_safe_path(root, root), root);
    EXPECT_FALSE(is_inside(base / "repo-old", root));
    EXPECT_TRUE(is_inside(root / "a" / "b", root));
    // Containment goes one way: the parent of the root is not inside it.
    EXPECT_FALSE(is_inside(base, root));
}

TEST_F(SafePath, LinkLoopsAndZeroCharactersAreInvalidPaths) {
    auto loop = resolve_safe_path("loop-a/file", root);
    ASSERT_FALSE(loop);
    // Only the start is compared; the reason that follows the colon is left open.
    EXPECT_TRUE(loop.error().starts_with("Error: Invalid path 'loop-a/file': ")) << loop.error();

    // The length 7 keeps the zero character and the b after it. A system call would stop at the
    // zero and see "src/a", a different path, so such input is refused, and the error repeats it
    // in full.
    const std::string with_zero("src/a\0b", 7);
    auto zero = resolve_safe_path(with_zero, root);
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().starts_with("Error: Invalid path '" + with_zero + "': "));
}

TEST_F(SafePath, RootGivenThroughALinkOrRelativeToTheCurrentDirectory) {
    fs::create_directory_symlink(root, base / "root-link");
    // Results come back under the real directory, not under the link through which the root was
    // given.
    EXPECT_EQ(resolve_safe_path("src", base / "root-link"), root / "src");
    EXPECT_EQ(resolve_safe_path(root / "src", base / "root-link"), root / "src");

    // The current directory belongs to the whole process. It is put back before any expectation
    // runs, and both results are computed while it is still changed.
    const fs::path previous = fs::current_path();
    fs::current_path(base);
    auto relative = resolve_safe_path("README.md", "repo");
    auto escaping = resolve_safe_path("../outside/a.md", "repo");
    fs::current_path(previous);
    EXPECT_EQ(relative, root / "README.md");
    EXPECT_EQ(escaping.error(), "Error: Path outside repository: ../outside/a.md");
}

TEST(BinaryFile, ZeroByteWithinTheSampleOnly) {
    TempDir dir;
    // Builds a file whose only zero byte is at the given offset, with nine more bytes after it, so
    // the offset and not the end of the file decides.
    auto file_with_zero_at = [&](std::size_t offset) {
        std::string content(offset + 10, 'a');
        content[offset] = '\0';
        fs::path path = dir / ("zero-at-" + std::to_string(offset));
        write_file(path, content);
        return path;
    };
    EXPECT_TRUE(is_binary_file(file_with_zero_at(0)));
    // With a sample of 8192 bytes, offset 8191 is the last one read and 8192 the first one missed.
    // A sample of 8193 reaches it again.
    EXPECT_TRUE(is_binary_file(file_with_zero_at(8191)));
    EXPECT_FALSE(is_binary_file(file_with_zero_at(8192)));
    EXPECT_TRUE(is_binary_file(file_with_zero_at(8192), 8193));
    write_file(dir / "empty", "");
    // An empty file, a missing one, a directory and a FIFO all answer false, so false does not
    // prove that there is text to read.
    EXPECT_FALSE(is_binary_file(dir / "empty"));
    EXPECT_FALSE(is_binary_file(dir / "missing"));
    EXPECT_FALSE(is_binary_file(dir.path()));
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(is_binary_file(dir / "pipe"));  // and does not block
}

TEST(ReadWithFallback, DecodesUtf8OrLatin1AndTranslatesLineEnds) {
    TempDir dir;
    struct Case {
        std::string bytes;
        std::string text;
    };
    // One invalid byte changes the reading of the whole file. In the last row FF is never valid
    // UTF-8, so the earlier pair C3 A9 is also read as two Latin-1 characters and becomes C3 83 C2
    // A9. CRLF and a lone CR each turn into one newline.
    const std::vector<Case> cases = {
        {"caf\xC3\xA9\n", "caf\xC3\xA9\n"},
        {"\xE9", "\xC3\xA9"},
        {"a\r\nb\rc\n", "a\nb\nc\n"},
        {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},  // a byte-order mark stays
        {"ok \xC3\xA9 then \xFF\r\n", "ok \xC3\x83\xC2\xA9 then \xC3\xBF\n"},
    };
    for (const auto& c : cases) {
        write_file(dir / "f", c.bytes);
        EXPECT_EQ(read_file_with_fallback(dir / "f", 64), c.text) << c.bytes;
    }
    EXPECT_EQ(read_file_with_fallback(dir / "missing", 64), std::nullopt);
    EXPECT_EQ(read_file_with_fallback(dir.path(), 64), std::nullopt);
    // One byte over the limit of 64 gives no text at all rather than the first 64 bytes, and the
    // caller cannot tell this from a missing file.
    write_file(dir / "f", std::string(65, 'x'));
    EXPECT_EQ(read_file_with_fallback(dir / "f", 64), std::nullopt);
}

}  // namespace
}  // namespace tavrin::tool_files
