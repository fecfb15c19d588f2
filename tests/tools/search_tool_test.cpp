/*
 * Runs grep over small repositories built on disk and compares complete results: entries of the
 * form path:line:text on success, the exact error text on failure. The fixture gives each of its
 * tests a fresh repository, which the test fills before it searches. entries_of unwraps a success
 * and expect_failure checks a refusal. The order in which a directory walk meets files is not part
 * of the contract, so results from several files are sorted before they are compared.
 */
#include "tavrin/tools/search_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ordinary_user.hpp"
#include "support/temp.hpp"

namespace tavrin::search_tool {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempRepo;
using test::write_file;
using Entries = std::vector<std::string>;

// A failed result is recorded here and then read as an empty list, because std::get on the wrong
// alternative would throw and hide the error text. A test that expects no entries therefore still
// fails when the search itself failed.
Entries entries_of(const ToolResult& result) {
    EXPECT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.error, std::nullopt);
    return result.success ? std::get<Entries>(result.data) : Entries{};
}

Entries sorted(Entries entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A failure must also leave the data empty, so no partial list of matches can travel with an
// error.
void expect_failure(const ToolResult& result, const std::string& message) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, message);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result.data));
}

class Search : public ::testing::Test {
  protected:
    TempRepo repo;
    // Declared after repo, since members are initialised in declaration order and this one reads
    // repo.
    fs::path root = repo.path();
};

TEST_F(Search, EntriesArePathsFromTheRepositoryRootWithLineNumbers) {
    std::string notes;
    for (int i = 1; i <= 9; ++i) notes += "filler\n";
    notes += "alpha beta\n";
    repo.write("src/app/notes.txt", notes);
    EXPECT_EQ(entries_of(grep("alpha\\s+\\w+", root, "src")),
              Entries{"src/app/notes.txt:10:alpha beta"});
    EXPECT_EQ(entries_of(grep("alpha", root, "src/app/notes.txt")),
              Entries{"src/app/notes.txt:10:alpha beta"});
    // A relative directory, a single file and an absolute path below the root all give the same
    // entry, written from the root and not from the place where the search began.
    EXPECT_EQ(entries_of(grep("alpha", root, root / "src")),
              Entries{"src/app/notes.txt:10:alpha beta"});
    EXPECT_EQ(entries_of(grep("gamma", root)), Entries{});
}

TEST_F(Search, SkippedDirectoriesAreTestedBelowTheSearchDirectoryOnly) {
    for (const char* file :
         {".github/workflows/ci.yml", ".env", "build/out.txt", "a/node_modules/m.js",
          "a/b/pkg.egg-info/PKG", "buildtools/tool.txt", "src/__pycache__/x.pyc", "dist/x"})
        repo.write(file, "needle\n");
    // Two of the eight files remain. A leading dot rules out directories but not files, so .env is
    // searched, and buildtools only begins with a skipped name.
    EXPECT_EQ(sorted(entries_of(grep("needle", root))),
              (Entries{".env:1:needle", "buildtools/tool.txt:1:needle"}));
    // A skipped name given as the starting point is searched, because the skip test applies only
    // to directories met below it.
    EXPECT_EQ(entries_of(grep("needle", root, ".github/workflows")),
              Entries{".github/workflows/ci.yml:1:needle"});
    EXPECT_EQ(entries_of(grep("needle", root, "build")), Entries{"build/out.txt:1:needle"});
}

TEST(SkipDirectories, HiddenNamesAndTheSkipList) {
    for (std::string_view name :
         {".git", ".anything", "node_modules", "venv", "dist", "build", "x.egg-info"})
        EXPECT_TRUE(detail::should_skip_dir(name)) << name;
    // Names are compared whole and with case, and the egg-info rule needs the dot before it.
    for (std::string_view name : {"buildtools", "src", "Build", "egg-info", "nodemodules"})
        EXPECT_FALSE(detail::should_skip_dir(name)) << name;
}

TEST_F(Search, SizeAndBinaryLimits) {
    std::string exact(MAX_FILE_SIZE, 'x');
    // Seven characters replace seven, so the file stays exactly MAX_FILE_SIZE bytes long and is
    // still searched; the next file is one byte longer and is not.
    exact.replace(0, 7, "needle\n");
    repo.write("exact.txt", exact);
    repo.write("big/over.txt", exact + "y");
    // The zero byte sits at offset 7 + 8000 = 8007, early enough for the file to count as binary.
    // The explicit length is needed because a plain "\0" literal would give an empty string.
    repo.write("bin/zero.txt", "needle\n" + std::string(8000, 'a') + std::string("\0", 1));
    // Here the zero byte is at offset 7 + 8185 = 8192, just past the first 8192 bytes, so the file
    // still counts as text.
    std::string late_zero = "needle\n" + std::string(8192 - 7, 'a') + std::string("\0", 1);
    repo.write("late/zero.txt", late_zero);
    EXPECT_EQ(sorted(entries_of(grep("needle", root))),
              (Entries{"exact.txt:1:needle", "late/zero.txt:1:needle"}));
    // The directory search above passed over the large file silently, but naming it is an error. A
    // binary file named directly is a success without entries.
    expect_failure(grep("needle", root, "big/over.txt"), "File too large: big/over.txt");
    EXPECT_EQ(entries_of(grep("needle", root, "bin/zero.txt")), Entries{});
}

TEST_F(Search, StopsAtTheCap) {
    std::string many;
    for (int i = 1; i <= 150; ++i) many += "match " + std::to_string(i) + "\n";
    repo.write("many.txt", many);
    auto entries = entries_of(grep("match", root, ".", 100));
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front(), "many.txt:1:match 1");
    EXPECT_EQ(entries.back(), "many.txt:100:match 100");

    // In a directory search a cap of zero or below yields a success without entries, not an error.
    EXPECT_EQ(entries_of(grep("match", root, ".", 0)), Entries{});
    EXPECT_EQ(entries_of(grep("match", root, ".", -3)), Entries{});
    // A single file tests the cap only after an entry is added.
    EXPECT_EQ(entries_of(grep("match", root, "many.txt", 0)), Entries{"many.txt:1:match 1"});
}

TEST_F(Search, PatternsAndRefusals) {
    repo.write("a.txt", "one\n\ntwo\n");
    expect_failure(grep("(", root), "Invalid regex pattern: (");
    // The empty pattern matches the blank line too, and the final newline does not open a fourth
    // line.
    EXPECT_EQ(entries_of(grep("", root, "a.txt")),
              (Entries{"a.txt:1:one", "a.txt:2:", "a.txt:3:two"}));
    EXPECT_EQ(entries_of(grep("ONE", root, "a.txt")), Entries{});
    expect_failure(grep("x", root, "../x"), "Path outside repository: ../x");
    expect_failure(grep("x", root, "/etc"), "Absolute path outside repository: /etc");
    expect_failure(grep("x", root, "missing"), "Path not found: missing");
    // A FIFO is neither a file nor a directory. Opening one for reading without a writer can
    // block, so its type has to be tested first.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    expect_failure(grep("x", root, "pipe"), "Invalid path type: pipe");
}

TEST_F(Search, LineBoundariesAndEncodings) {
    repo.write("breaks.txt", "a\fb\xE2\x80\xA8target\r\nx\rtarget\n");
    EXPECT_EQ(entries_of(grep("target", root, "breaks.txt")),
              (Entries{"breaks.txt:3:target", "breaks.txt:5:target"}));
    // Latin-1 text: "café" with a byte 0x85, which is a line break once decoded.
    repo.write("latin.txt", "caf\xE9\x85next caf\xE9\n");
    // The byte E9 is not valid UTF-8 here, so the text is read as Latin-1, while the pattern and
    // the reported entries are UTF-8.
    EXPECT_EQ(entries_of(grep("caf\xC3\xA9$", root, "latin.txt")),
              (Entries{"latin.txt:1:caf\xC3\xA9", "latin.txt:2:next caf\xC3\xA9"}));
    EXPECT_EQ(entries_of(grep("^\\w+$", root, "latin.txt")), (Entries{"latin.txt:1:caf\xC3\xA9"}));
}

TEST_F(Search, LinksAreFollowedOnlyInsideTheRepository) {
    TempDir outside;
    write_file(outside / "secret.txt", "needle outside\n");
    write_file(outside / "dir" / "deep.txt", "needle deep\n");
    repo.write("real/inside.txt", "needle inside\n");
    fs::create_symlink(outside / "secret.txt", root / "out-link.txt");
    fs::create_symlink(root / "real" / "inside.txt", root / "in-link.txt");
    fs::create_directory_symlink(outside / "dir", root / "dir-link");
    // The walk reports a link that stays inside under the link's own name and silently passes over
    // both links that lead out. Naming such a link directly is refused.
    EXPECT_EQ(sorted(entries_of(grep("needle", root))),
              (Entries{"in-link.txt:1:needle inside", "real/inside.txt:1:needle inside"}));
    expect_failure(grep("needle", root, "out-link.txt"), "Path outside repository: out-link.txt");
    // Named alone, a link inside the repository is reported under its target.
    EXPECT_EQ(entries_of(grep("needle", root, "in-link.txt")),
              Entries{"real/inside.txt:1:needle inside"});
}

TEST_F(Search, NestedRepositoriesAreSearchedButTheirGitDirectoriesAreNot) {
    // A real git init writes nested/.git/config, which holds the word the second search looks for.
    // Finding nothing shows that .git is skipped below the top level as well.
    test::git(root, {"init", "-q", "nested"});
    repo.write("nested/code.txt", "needle\n");
    EXPECT_EQ(entries_of(grep("needle", root)), Entries{"nested/code.txt:1:needle"});
    EXPECT_EQ(entries_of(grep("repositoryformatversion", root)), Entries{});
}

TEST_F(Search, APathologicalPatternEndsWithAFailure) {
    // A run of 40 letters can be split into groups in 2^39 ways, and the b after it makes each of
    // them fail, so plain backtracking would practically never end.
    repo.write("a.txt", std::string(40, 'a') + "b\n");
    auto start = std::chrono::steady_clock::now();
    auto result = grep("(a+)+$", root);
    // The bound is wide so that a slow machine passes and only a runaway match fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Pattern too expensive to match (match limit exceeded): (a+)+$");
}

TEST_F(Search, UnlistableDirectoriesArePassedOver) {
    test::open_to_others(root);
    repo.write("closed/a.txt", "needle\n");
    repo.write("open/b.txt", "needle\n");
    test::open_to_others(root / "open");
    // Root could still list a directory without permissions, so the search has to run as an
    // ordinary user, who also needs the access granted above to the root and to open.
    fs::permissions(root / "closed", fs::perms::none);
    // The check returns a bool instead of using expectations, because a failure recorded in a
    // forked child would not reach the parent's test report.
    EXPECT_TRUE(test::as_ordinary_user([&] {
        auto result = grep("needle", root);
        return result.success && std::get<Entries>(result.data) == Entries{"open/b.txt:1:needle"};
    }));
}

}  // namespace
}  // namespace tavrin::search_tool
