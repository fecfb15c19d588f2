#include "tavrin/tools/file_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ordinary_user.hpp"
#include "support/debug_log.hpp"
#include "support/temp.hpp"

namespace tavrin::file_tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempRepo;
using test::write_file;
using Paths = std::vector<std::string>;

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

std::string text_of(const ToolResult& result) { return std::get<std::string>(result.data); }
Paths paths_of(const ToolResult& result) { return std::get<Paths>(result.data); }

void expect_failure(const ToolResult& result, const std::string& message) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, message);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result.data));
}

class FileTools : public ::testing::Test {
  protected:
    TempRepo repo;
    TempDir outside;
    fs::path root = repo.path();
};

TEST_F(FileTools, ReadCapsLinesAndKeepsTerminators) {
    struct Case {
        std::string content;
        std::int64_t max_lines;
        std::string data;
        std::optional<std::string> notice;
    };
    const std::string five_hundred = numbered_lines(500);
    const std::vector<Case> cases = {
        {five_hundred, 500, five_hundred, std::nullopt},
        {five_hundred + "line 501", 500, five_hundred, "Truncated at 500 lines"},
        {"", 500, "", std::nullopt},
        {"a\nb", 500, "a\nb", std::nullopt},
        {"a\r\nb\rc\r\n", 500, "a\nb\nc\n", std::nullopt},
        {"a\fb\xE2\x80\xA8"
         "c\n",
         2, "a\fb\xE2\x80\xA8", "Truncated at 2 lines"},
        {"a\x1c"
         "b\xC2\x85"
         "c",
         1, "a\x1c", "Truncated at 1 lines"},
        {"a\nb\n", 0, "", "Truncated at 0 lines"},
    };
    for (const auto& c : cases) {
        repo.write("f.txt", c.content);
        auto result = read_file("f.txt", root, c.max_lines);
        ASSERT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(text_of(result), c.data) << testing::PrintToString(c.content.substr(0, 40));
        EXPECT_EQ(result.error, c.notice);
    }
}

TEST_F(FileTools, ReadCapsCharactersNotBytes) {
    const std::string e_acute = "\xC3\xA9";
    std::string exact;
    for (std::size_t i = 0; i < MAX_CHARS; ++i) exact += e_acute;
    repo.write("exact.txt", exact);
    auto whole = read_file("exact.txt", root);
    EXPECT_EQ(text_of(whole), exact);
    EXPECT_EQ(whole.error, std::nullopt);

    repo.write("long.txt", exact + "x");
    auto cut = read_file("long.txt", root);
    EXPECT_EQ(text_of(cut), exact);
    EXPECT_EQ(cut.error, "Truncated at 100000 characters");

    // Both caps: the line notice replaces the character notice.
    repo.write("both.txt", numbered_lines(30000));
    auto both = read_file("both.txt", root);
    EXPECT_EQ(text_of(both), numbered_lines(500));
    EXPECT_EQ(both.error, "Truncated at 500 lines");
}

TEST_F(FileTools, ReadFallsBackToLatin1ForTheWholeFileEvenWhenLarge) {
    // Several megabytes of valid UTF-8 and one invalid byte at the very end: the choice of
    // encoding depends on the whole file, although only the first characters are kept.
    std::string content;
    while (content.size() < 3'000'000) content += "caf\xC3\xA9\n";
    content += "\xFF";
    repo.write("big.txt", content);
    auto result = read_file("big.txt", root, 2);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(text_of(result), "caf\xC3\x83\xC2\xA9\ncaf\xC3\x83\xC2\xA9\n");
    EXPECT_EQ(result.error, "Truncated at 2 lines");

    repo.write("utf8.txt", "caf\xC3\xA9\n");
    EXPECT_EQ(text_of(read_file("utf8.txt", root, 500, "latin-1")), "caf\xC3\x83\xC2\xA9\n");
    EXPECT_EQ(text_of(read_file("utf8.txt", root, 500, "UTF8")), "caf\xC3\xA9\n");
    EXPECT_THROW(read_file("utf8.txt", root, 500, "no-such-encoding"), std::invalid_argument);
}

TEST_F(FileTools, ReadRefusals) {
    repo.write("src/main.c", "int main;\n");
    repo.write("notes.SVG", "<svg/>");
    repo.write("archive.tar.png", "text");
    repo.write(".png", std::string("\0", 1));
    repo.write("zero-at-8191", std::string(8191, 'a') + std::string("\0", 1));
    write_file(outside / "secret.txt", "secret\n");
    fs::create_symlink(outside / "secret.txt", root / "escape");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const std::string zero_below_outside("outside/a\0b", 11);
    const std::string zero_elsewhere("a\0b", 3);
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"src", "Not a file: src"},
        {"pipe", "Not a file: pipe"},
        {"missing.txt", "File not found: missing.txt"},
        {"../x", "Path outside repository: ../x"},
        {"/etc/hosts", "Absolute path outside repository: /etc/hosts"},
        {"escape", "Path outside repository: escape"},
        {"notes.SVG", "Image file detected (use image handler): notes.SVG"},
        {"archive.tar.png", "Image file detected (use image handler): archive.tar.png"},
        {".png", "Binary file detected: .png"},
        {"zero-at-8191", "Binary file detected: zero-at-8191"},
    };
    for (const auto& c : cases)
        expect_failure(read_file(c.path, root, 500, "utf-8", true), c.message);

    // A zero character or a link loop is an invalid path, told by its kind and never by the
    // words the path holds, and comes back as a result, absolute or not.
    fs::create_directories(root / "outside");
    fs::create_symlink("loop-b", root / "outside" / "loop-a");
    fs::create_symlink("loop-a", root / "outside" / "loop-b");
    const std::string loop_message = ": " + std::string(std::strerror(ELOOP));
    const std::vector<Case> invalid_cases = {
        {zero_elsewhere, "Invalid path '" + zero_elsewhere + "': embedded null byte"},
        {zero_below_outside, "Invalid path '" + zero_below_outside + "': embedded null byte"},
        {(root / zero_elsewhere).native(),
         "Invalid path '" + (root / zero_elsewhere).native() + "': embedded null byte"},
        {"outside/loop-a/x", "Invalid path 'outside/loop-a/x'" + loop_message},
        {(root / "outside/loop-a").native(),
         "Invalid path '" + (root / "outside/loop-a").native() + "'" + loop_message},
    };
    for (const auto& c : invalid_cases) {
        expect_failure(read_file(c.path, root, 500, "utf-8", true), c.message);
        expect_failure(read_file_chunked(c.path, root, 1, 10, "utf-8", true), c.message);
    }

    repo.write("zero-at-8192", std::string(8192, 'a') + std::string("\0", 1));
    EXPECT_TRUE(read_file("zero-at-8192", root).success);
    EXPECT_TRUE(read_file(root / "src" / "main.c", root).success);
}

TEST_F(FileTools, ReadWithoutPermissionIsRefused) {
    test::open_to_others(root);
    repo.write("locked.txt", "x");
    fs::permissions(root / "locked.txt", fs::perms::none);
    EXPECT_TRUE(test::as_ordinary_user([&] {
        auto result = read_file("locked.txt", root, 500, "utf-8", true);
        return !result.success && result.error == "Permission denied: locked.txt";
    }));
}

TEST_F(FileTools, ReadLogsHiddenFilesAndRefusalsUnlessSilent) {
    repo.write(".env", "KEY=1\n");
    repo.write("config/.env", "KEY=2\n");
    repo.write(".github/ci.yml", "on: push\n");
    fs::create_symlink(".env", root / "config-link");
    struct Case {
        std::string path;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {".env", "Reading hidden file: .env\n"},
        {"config/.env", "Reading hidden file: config/.env\n"},
        {"config-link", "Reading hidden file: config-link\n"},
        {".github/ci.yml", ""},
        {"missing", "File not found: missing\n"},
    };
    for (const auto& c : cases) {
        ToolResult loud, quiet;
        EXPECT_EQ(test::debug_log_of([&] { loud = read_file(c.path, root); }), c.logged) << c.path;
        EXPECT_EQ(test::debug_log_of([&] { quiet = read_file(c.path, root, 500, "utf-8", true); }),
                  "");
        EXPECT_EQ(loud.success, quiet.success);
        EXPECT_EQ(loud.data, quiet.data);
        EXPECT_EQ(loud.error, quiet.error);
    }
    repo.write("a.png", "x");
    EXPECT_EQ(test::debug_log_of([&] { read_file("a.png", root); }),
              "Image file detected: a.png\n");
}

TEST(FileClassification, HiddenAndImageNames) {
    EXPECT_TRUE(detail::is_hidden_file("dir/.gitignore"));
    EXPECT_FALSE(detail::is_hidden_file(".github/ci.yml"));
    EXPECT_TRUE(is_image_file("screenshot.png"));
    EXPECT_TRUE(is_image_file("photo.JPEG"));
    EXPECT_FALSE(is_image_file("notes.txt"));
    EXPECT_FALSE(is_image_file(".png"));
    EXPECT_FALSE(is_image_file("image."));
    EXPECT_FALSE(is_image_file("png"));
}

TEST_F(FileTools, ChunkShowsNumberedLinesBetweenHeaderAndFooter) {
    repo.write("f.txt", "a\nb\nc\n");
    auto result = read_file_chunked("f.txt", root, 1, 2);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.error, std::nullopt);
    const std::string rule(50, '=');
    EXPECT_EQ(text_of(result), "# File: f.txt\n# Lines 1-2 of 3\n" + rule +
                                   "\n     1| a\n     2| b\n" + rule +
                                   "\nNext chunk: read_file_chunked('f.txt', start_line=3, "
                                   "max_lines=2)\n");
}

TEST_F(FileTools, ChunksPageThroughALongFile) {
    repo.write("long.txt", numbered_lines(250));
    struct Case {
        std::int64_t start_line;
        std::int64_t max_lines;
        std::string lines_header;
        std::optional<std::int64_t> previous_start;
        std::optional<std::int64_t> next_start;
    };
    const std::vector<Case> cases = {
        {1, 100, "# Lines 1-100 of 201", std::nullopt, 101},
        {101, 100, "# Lines 101-200 of 250", 1, 201},
        {201, 100, "# Lines 201-250 of 250", 101, std::nullopt},
        {150, 100, "# Lines 150-249 of 250", 50, 250},
        {50, 100, "# Lines 50-149 of 250", 1, 150},
        {0, 10, "# Lines 1-10 of 111", std::nullopt, 11},
        {-5, 10, "# Lines 1-10 of 111", std::nullopt, 11},
    };
    for (const auto& c : cases) {
        auto result = read_file_chunked("long.txt", root, c.start_line, c.max_lines);
        ASSERT_TRUE(result.success) << c.start_line;
        const std::string chunk = text_of(result);
        EXPECT_NE(chunk.find("\n" + c.lines_header + "\n"), std::string::npos) << chunk;
        auto hint = [&](const std::string& kind, std::int64_t start) {
            return kind +
                   " chunk: read_file_chunked('long.txt', start_line=" + std::to_string(start) +
                   ", max_lines=" + std::to_string(c.max_lines) + ")\n";
        };
        EXPECT_EQ(chunk.find("Previous chunk") != std::string::npos, c.previous_start.has_value());
        EXPECT_EQ(chunk.find("Next chunk") != std::string::npos, c.next_start.has_value());
        if (c.previous_start) {
            EXPECT_NE(chunk.find(hint("Previous", *c.previous_start)), std::string::npos) << chunk;
        }
        if (c.next_start) {
            EXPECT_NE(chunk.find(hint("Next", *c.next_start)), std::string::npos) << chunk;
        }
    }
    auto first = text_of(read_file_chunked("long.txt", root, 0, 10));
    EXPECT_NE(first.find("\n     1| line 1\n"), std::string::npos);
    EXPECT_NE(first.find("\n    10| line 10\n" + std::string(50, '=')), std::string::npos);
}

TEST_F(FileTools, ChunkFailures) {
    repo.write("long.txt", numbered_lines(250));
    expect_failure(read_file_chunked("long.txt", root, 300),
                   "start_line 300 is beyond file length (250 lines)");
    repo.write("empty.txt", "");
    expect_failure(read_file_chunked("empty.txt", root),
                   "start_line 1 is beyond file length (0 lines)");
    repo.write("bin", std::string("\0x", 2));
    expect_failure(read_file_chunked("bin", root), "Binary file detected: bin");
    expect_failure(read_file_chunked("../x", root), "Path outside repository: ../x");
}

TEST_F(FileTools, ChunksReachEveryLinePastTheCharacterCap) {
    std::string many;
    for (int i = 1; i <= 30000; ++i) many += "line " + std::to_string(i) + "\u2028";
    repo.write("many.txt", many);  // about 330,000 characters
    auto far = text_of(read_file_chunked("many.txt", root, 29999, 10));
    EXPECT_NE(far.find("# Lines 29999-30000 of 30000\n"), std::string::npos) << far;
    EXPECT_NE(far.find(" 30000| line 30000\n"), std::string::npos);

    // A window ends before a line that would pass the cap; that line opens the next window.
    const std::string wide(40000, 'w');
    repo.write("wide.txt", wide + "\n" + wide + "\n" + wide + "\nlast\n");
    auto first = text_of(read_file_chunked("wide.txt", root, 1, 10));
    EXPECT_NE(first.find("# Lines 1-2 of 4\n"), std::string::npos);
    EXPECT_NE(first.find("Next chunk: read_file_chunked('wide.txt', start_line=3, max_lines=10)"),
              std::string::npos);
    auto rest = text_of(read_file_chunked("wide.txt", root, 3, 10));
    EXPECT_NE(rest.find("# Lines 3-4 of 4\n"), std::string::npos);
    EXPECT_NE(rest.find("     4| last\n"), std::string::npos);

    // A single line longer than the cap is shown cut, and the line after it stays reachable.
    repo.write("huge.txt", std::string(MAX_CHARS + 10, 'h') + "\nafter\n");
    auto huge = text_of(read_file_chunked("huge.txt", root, 1, 10));
    EXPECT_NE(huge.find("     1| " + std::string(MAX_CHARS, 'h') + "\n="), std::string::npos);
    EXPECT_NE(huge.find("start_line=2"), std::string::npos);
    EXPECT_NE(text_of(read_file_chunked("huge.txt", root, 2, 10)).find("     2| after\n"),
              std::string::npos);
}

TEST_F(FileTools, ChunkLinesCarryNoCarriageReturn) {
    repo.write("crlf.txt", "one\r\ntwo\r\n");
    auto chunk = text_of(read_file_chunked("crlf.txt", root));
    EXPECT_NE(chunk.find("     1| one\n     2| two\n"), std::string::npos);
    EXPECT_EQ(chunk.find('\r'), std::string::npos);
}

TEST_F(FileTools, ListsFilesOfADirectoryRelativeToTheRoot) {
    repo.write("src/a.txt", "a");
    repo.write("src/b.txt", "b");
    repo.write("src/.hidden", "h");
    repo.write("src/sub/c.txt", "c");
    auto result = list_files("src", root);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(paths_of(result), (Paths{"src/.hidden", "src/a.txt", "src/b.txt"}));
    EXPECT_EQ(paths_of(list_files(root / "src", root, "sub/*")), (Paths{"src/sub/c.txt"}));
}

TEST_F(FileTools, GlobPatterns) {
    repo.write("README.md", "r");
    repo.write("docs/guide.md", "g");
    repo.write("docs/deep/er/notes.md", "n");
    repo.write("a.txt", "a");
    repo.write("b.txt", "b");
    repo.write("ab.txt", "ab");
    repo.write("\xC3\xA9.txt", "e");
    repo.write("[x].txt", "x");
    fs::create_directories(outside / "linked");
    write_file(outside / "linked" / "far.md", "f");
    fs::create_directory_symlink(root / "docs", root / "docs-link");
    struct Case {
        std::string pattern;
        Paths expected;
    };
    const std::vector<Case> cases = {
        {"**/*.md", {"README.md", "docs/deep/er/notes.md", "docs/guide.md"}},
        {"docs/**/*.md", {"docs/deep/er/notes.md", "docs/guide.md"}},
        {"*/*.md", {"docs/guide.md"}},  // a linked directory is never entered
        {"docs-link/*.md", {}},
        {"**/**/**/*.md", {"README.md", "docs/deep/er/notes.md", "docs/guide.md"}},
        {"?.txt", {"a.txt", "b.txt", "\xC3\xA9.txt"}},
        {"[ab].txt", {"a.txt", "b.txt"}},
        {"[!a].txt", {"b.txt", "\xC3\xA9.txt"}},
        {"[a-b]?.txt", {"ab.txt"}},
        {"[x.txt", {}},
        {"[[]x].txt", {"[x].txt"}},
        {"./docs//guide.md", {"docs/guide.md"}},
        {"docs", {}},  // a directory is not a file
        {"**", {}},
    };
    for (const auto& c : cases) {
        auto result = list_files(".", root, c.pattern);
        ASSERT_TRUE(result.success) << c.pattern << ": " << result.error.value_or("");
        EXPECT_EQ(paths_of(result), c.expected) << c.pattern;
    }
}

TEST_F(FileTools, ListingNeverShowsWhatLiesOutsideTheRepository) {
    write_file(outside / "secret.txt", "s");
    write_file(outside / "dir" / "inner.txt", "i");
    repo.write("README.md", "r");
    repo.write("inside.txt", "i");
    fs::create_symlink(root / "inside.txt", root / "link-in");
    fs::create_symlink(outside / "secret.txt", root / "link-out");
    fs::create_directory_symlink(outside / "dir", root / "dir-out");
    EXPECT_EQ(paths_of(list_files(".", root)), (Paths{"README.md", "inside.txt", "link-in"}));
    EXPECT_EQ(paths_of(list_files(".", root, "dir-out/*")), Paths{});
    for (const auto& listed : paths_of(list_files(".", root, "*/*")))
        EXPECT_FALSE(listed.starts_with("dir-out/")) << listed;

    repo.write("src/x.txt", "x");
    auto climbing = list_files("src", root, "../*");
    EXPECT_FALSE(climbing.success);
    EXPECT_TRUE(climbing.error->starts_with("Cannot list directory 'src': ")) << *climbing.error;
    EXPECT_FALSE(list_files("src", root, "x/../../*").success);
}

TEST_F(FileTools, ListingWalksNoLinkAndStopsAtItsBound) {
    fs::create_directory_symlink("/", root / "link");
    repo.write("a/b/c/d.x", "d");
    repo.write("a/b/e.x", "e");
    fs::create_symlink("b/e.x", root / "a" / "e-link.x");
    EXPECT_EQ(paths_of(list_files(".", root, "*/**/*.x")),
              (Paths{"a/b/c/d.x", "a/b/e.x", "a/e-link.x"}));

    // "**" lists the 5 entries below a, "*.x" its 3 directories again: 10 in all, however
    // many "**" run together.
    EXPECT_EQ(paths_of(list_files("a", root, "**/**/**/**/*.x", 10)),
              (Paths{"a/b/c/d.x", "a/b/e.x", "a/e-link.x"}));
    auto bounded = list_files("a", root, "**/*.x", 9);
    EXPECT_FALSE(bounded.success);
    EXPECT_EQ(bounded.error,
              "Cannot list directory 'a': pattern reaches more than 9 entries; "
              "narrow it");

    auto zero = list_files(".", root, std::string("\0/**", 4));
    EXPECT_FALSE(zero.success);
    EXPECT_EQ(zero.error, "Cannot list directory '.': pattern holds a zero character");
}

TEST_F(FileTools, ListingFailures) {
    repo.write("file.txt", "x");
    expect_failure(list_files("file.txt", root), "Not a directory: file.txt");
    expect_failure(list_files("nowhere", root), "Directory not found: nowhere");
    expect_failure(list_files("../x", root), "Path outside repository: ../x");
    expect_failure(list_files("/etc", root), "Absolute path outside repository: /etc");
    for (const std::string& pattern : {std::string(""), std::string("/etc/*"), std::string(".")}) {
        auto result = list_files(".", root, pattern);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.error->starts_with("Cannot list directory '.': ")) << pattern;
    }
}

TEST_F(FileTools, UnlistableDirectoriesContributeNothing) {
    test::open_to_others(root);
    repo.write("closed/a.txt", "a");
    repo.write("open/b.txt", "b");
    test::open_to_others(root / "open");
    fs::permissions(root / "closed", fs::perms::none);
    EXPECT_TRUE(test::as_ordinary_user([&] {
        auto closed = list_files("closed", root);
        auto everything = list_files(".", root, "**/*.txt");
        return closed.success && paths_of(closed).empty() && everything.success &&
               paths_of(everything) == Paths{"open/b.txt"};
    }));
}

}  // namespace
}  // namespace tavrin::file_tools
