#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/checkout.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/bootstrap/checkout_tools.hpp"
#include "tavrin/utils/fnmatch.hpp"
#include "tavrin/utils/text.hpp"
#include "tools/ordinary_user.hpp"

namespace tavrin::checkout_tools {
namespace {

namespace fs = std::filesystem;
using test::Checkout;
using test::read_file;
using test::write_file;

std::string numbered_lines(int count, bool final_newline) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += "line " + std::to_string(i);
        if (i < count || final_newline) text += "\n";
    }
    return text;
}

// ---- Cache writes --------------------------------------------------------------------------

TEST(BootstrapWriteTools, WritesEachDocumentWholeAndReportsCharacters) {
    Checkout checkout;
    const auto executor = checkout.executor();
    const fs::path platform = executor.cache_dir();
    write_file(platform / "tavrinstate.yaml", std::string(1000, 'x'));
    EXPECT_EQ(executor.write_state(Value("state: 1\n")),
              "Wrote 9 chars to .tavrin/.platform/tavrinstate.yaml");
    EXPECT_EQ(read_file(platform / "tavrinstate.yaml"), "state: 1\n");
    EXPECT_EQ(executor.write_map(Value("")), "Wrote 0 chars to .tavrin/.platform/tavrinmap.yaml");
    EXPECT_EQ(executor.write_rules(Value("\xC3\xA9: [")),
              "Wrote 4 chars to .tavrin/.platform/tavrinrules.yaml");
    EXPECT_EQ(read_file(platform / "tavrinstate.yaml"), "state: 1\n");
    // No temporary file is left beside the documents.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(platform))
        names.insert(entry.path().filename().native());
    EXPECT_EQ(names,
              (std::set<std::string>{"tavrinmap.yaml", "tavrinrules.yaml", "tavrinstate.yaml"}));
}

TEST(BootstrapWriteTools, TheSizeCapCountsBytes) {
    Checkout checkout;
    const auto executor = checkout.executor();
    const fs::path rules = executor.cache_dir() / "tavrinrules.yaml";
    write_file(rules, "old");
    EXPECT_EQ(executor.write_rules(Value(std::string(MAX_WRITE_BYTES + 1, 'a'))),
              "Error: Content too large (10000001 bytes, max 10000000). Reduce output size.");
    // Three bytes a character: refused on bytes although below the cap in characters.
    std::string wide;
    for (int i = 0; i < 3'400'000; ++i) wide += "\xE2\x82\xAC";
    EXPECT_EQ(executor.write_rules(Value(wide)),
              "Error: Content too large (10200000 bytes, max 10000000). Reduce output size.");
    EXPECT_EQ(read_file(rules), "old");
    EXPECT_EQ(executor.write_rules(Value(std::string(MAX_WRITE_BYTES, 'a'))),
              "Wrote 10000000 chars to .tavrin/.platform/tavrinrules.yaml");
}

TEST(BootstrapWriteTools, WritesOnlyInsideTheRootAndNeverThroughALink) {
    Checkout checkout;
    const auto executor = checkout.executor();
    write_file(checkout.dir / "victim", "keep");
    fs::create_symlink(checkout.dir / "victim", executor.cache_dir() / "tavrinmap.yaml");
    EXPECT_TRUE(executor.write_map(Value("x")).starts_with("Error writing tavrinmap.yaml: "));
    EXPECT_NE(executor.write_map(Value("x"))
                  .find("tavrinmap.yaml is left alone: .tavrin/.platform/tavrinmap.yaml is a link"),
              std::string::npos)
        << "the refusal in its one wording, naming why";
    EXPECT_EQ(read_file(checkout.dir / "victim"), "keep");
    // The platform directory swapped for a link elsewhere after construction.
    fs::remove_all(checkout.root / ".tavrin");
    fs::create_directories(checkout.dir / "elsewhere" / ".platform");
    fs::create_directory_symlink(checkout.dir / "elsewhere", checkout.root / ".tavrin");
    EXPECT_TRUE(executor.write_state(Value("x")).starts_with("Error writing tavrinstate.yaml: "));
    EXPECT_FALSE(fs::exists(checkout.dir / "elsewhere" / ".platform" / "tavrinstate.yaml"));
    // A removed platform directory is not created again.
    fs::remove(checkout.root / ".tavrin");
    EXPECT_TRUE(executor.write_state(Value("x")).starts_with("Error writing tavrinstate.yaml: "));
    EXPECT_FALSE(fs::exists(checkout.root / ".tavrin"));
}

// ---- Reading -------------------------------------------------------------------------------

TEST(BootstrapReadTools, ChecksInOrderWithTheirTexts) {
    Checkout checkout;
    const auto& root = checkout.root;
    write_file(root / ".gitignore", "*.bin\n");
    write_file(root / "ignored.bin", std::string("\0\0", 2));
    write_file(root / "nul.dat", std::string("a\0b", 3));
    std::string late_nul(BINARY_SAMPLE_SIZE, 'a');
    late_nul += '\0';
    write_file(root / "late-nul.txt", late_nul);
    write_file(root / "crlf.txt", "a\r\nb\rc\xFF\xE2\x82z\n");
    write_file(root / "exact.txt", std::string(MAX_FILE_BYTES, 'a'));
    write_file(root / "over.txt", std::string(MAX_FILE_BYTES + 1, 'a'));
    write_file(root / "empty.txt", "");
    write_file(root / ".git" / "config", "[remote] url = https://user:token@host/x\n");
    fs::create_symlink(".git/config", root / "gitconfig-link");
    write_file(checkout.dir / "outside.txt", "secret");
    fs::create_symlink(checkout.dir / "outside.txt", root / "out-link");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"missing.txt", "Error: File 'missing.txt' does not exist"},
        {"src", "Error: File 'src' does not exist"},
        {".", "Error: '.' is not a file"},
        {".git", "Error: '.git' is not a file"},
        {"pipe", "Error: 'pipe' is not a file"},
        {"ignored.bin",
         "Error: File 'ignored.bin' is excluded by .gitignore/.tavrinignore or exclude patterns"},
        {".git/config",
         "Error: File '.git/config' is excluded by .gitignore/.tavrinignore or exclude patterns"},
        {"gitconfig-link",
         "Error: File 'gitconfig-link' is excluded by .gitignore/.tavrinignore or exclude "
         "patterns"},
        {"nul.dat", "Error: File 'nul.dat' is a binary file and cannot be read as text"},
        {"out-link", "Error: Path traversal rejected: out-link"},
        {"../outside.txt", "Error: Path traversal rejected: ../outside.txt"},
        {"over.txt",
         "Error: File 'over.txt' is too large (5000001 bytes, max: 5000000). Use "
         "read_file_chunked instead."},
        {"empty.txt", ""},
        {"crlf.txt", "a\nb\nc\xEF\xBF\xBD\xEF\xBF\xBDz\n"},
        {"late-nul.txt", late_nul},
    };
    const auto executor = checkout.executor();
    for (const auto& c : cases) EXPECT_EQ(executor.read_file(Value(c.path)), c.expected) << c.path;
    EXPECT_EQ(executor.read_file(Value("exact.txt")),
              "Warning: File 'exact.txt' is large (~1250000 tokens). Consider using "
              "read_file_chunked.\n\n" +
                  std::string(MAX_FILE_BYTES, 'a'));
    EXPECT_TRUE(executor.read_file_chunked(Value("over.txt"), 1, 1).starts_with("File: over.txt"));
    EXPECT_EQ(executor.read_file(Value(3)),
              "Error reading file '3': expected a text path, not int");
}

TEST(BootstrapReadTools, LargeFileWarningStartsAboveTenThousandTokens) {
    Checkout checkout;
    write_file(checkout.root / "small.txt", std::string(40'003, 'a'));
    write_file(checkout.root / "large.txt", std::string(40'004, 'a'));
    const auto executor = checkout.executor();
    EXPECT_EQ(executor.read_file(Value("small.txt")), std::string(40'003, 'a'));
    EXPECT_EQ(executor.read_file(Value("large.txt")),
              "Warning: File 'large.txt' is large (~10001 tokens). Consider using "
              "read_file_chunked.\n\n" +
                  std::string(40'004, 'a'));
}

TEST(BootstrapReadTools, AFileThatMayNotBeReadIsAnsweredAsBinary) {
    Checkout checkout;
    write_file(checkout.root / "locked.txt", "text");
    fs::permissions(checkout.root / "locked.txt", fs::perms::owner_read);
    test::open_to_others(checkout.dir.path());
    test::open_to_others(checkout.root);
    const auto executor = checkout.executor();
    EXPECT_TRUE(test::as_ordinary_user([&] {
        return executor.read_file(Value("locked.txt")) ==
               "Error: File 'locked.txt' is a binary file and cannot be read as text";
    }));
}

TEST(BootstrapReadTools, ChunksNavigateAFileWithHints) {
    Checkout checkout;
    write_file(checkout.root / "f.txt", numbered_lines(250, false));
    write_file(checkout.root / "ends.txt", numbered_lines(10, true));
    write_file(checkout.root / "empty.txt", "");
    const auto executor = checkout.executor();
    const auto chunk = [&](const char* file, Value start, Value count) {
        return executor.read_file_chunked(Value(file), start, count);
    };
    const std::string rule = "==================================================";
    const auto header = [&](const std::string& lines, const std::string& body) {
        return "File: f.txt\nLines: " + lines + "\nToken estimate: ~" +
               std::to_string(text::code_point_count(body) / 4) + "\n" + rule + "\n" + body + "\n" +
               rule + "\n";
    };
    const auto body = [](int first, int last) {
        std::string text;
        for (int i = first; i <= last; ++i)
            text += "line " + std::to_string(i) + (i < last ? "\n" : "");
        return text;
    };
    EXPECT_EQ(chunk("f.txt", 1, 100), header("1-100 of 250", body(1, 100)) +
                                          "Next chunk: read_file_chunked('f.txt', 101, 100)\n");
    EXPECT_EQ(chunk("f.txt", 101, 100), header("101-200 of 250", body(101, 200)) +
                                            "Previous chunk: read_file_chunked('f.txt', 1, 100)\n"
                                            "Next chunk: read_file_chunked('f.txt', 201, 100)\n");
    EXPECT_EQ(chunk("f.txt", 201, 100),
              header("201-250 of 250", body(201, 250)) +
                  "Previous chunk: read_file_chunked('f.txt', 101, 100)\n");
    EXPECT_EQ(chunk("f.txt", 50, 100), header("50-149 of 250", body(50, 149)) +
                                           "Previous chunk: read_file_chunked('f.txt', 1, 100)\n"
                                           "Next chunk: read_file_chunked('f.txt', 150, 100)\n");
    EXPECT_EQ(chunk("f.txt", -4, 100), chunk("f.txt", 1, 100));
    EXPECT_EQ(chunk("f.txt", 251, 100), "Error: start_line 251 is beyond file length (250 lines)");
    EXPECT_TRUE(chunk("f.txt", 1, 5000).starts_with("File: f.txt\nLines: 1-250 of 250\n"));
    EXPECT_EQ(chunk("f.txt", 1, 0),
              header("1-0 of 250", "") + "Next chunk: read_file_chunked('f.txt', 1, 0)\n");
    EXPECT_EQ(chunk("f.txt", 10, -3), header("10-6 of 250", "") +
                                          "Previous chunk: read_file_chunked('f.txt', 13, -3)\n"
                                          "Next chunk: read_file_chunked('f.txt', 7, -3)\n");
    // A text ending with LF has an empty last line; the empty file has one empty line.
    EXPECT_TRUE(chunk("ends.txt", 11, 100).starts_with("File: ends.txt\nLines: 11-11 of 11\n"));
    EXPECT_EQ(chunk("empty.txt", 1, 100), "File: empty.txt\nLines: 1-1 of 1\nToken estimate: ~0\n" +
                                              rule + "\n\n" + rule + "\n");
    // Wrong kinds are the chunk tool's own error; a boolean is no integer.
    EXPECT_EQ(chunk("f.txt", true, 100),
              "Error reading file chunk 'f.txt': 'start_line' must be an integer, not bool");
    EXPECT_EQ(chunk("f.txt", 1, "5"),
              "Error reading file chunk 'f.txt': 'max_lines' must be an integer, not str");
    // Hints advertise the clamped count.
    std::string big;
    for (int i = 0; i < 1500; ++i) big += "x\n";
    write_file(checkout.root / "big.txt", big);
    EXPECT_TRUE(chunk("big.txt", 1, 5000)
                    .ends_with("Next chunk: read_file_chunked('big.txt', 1001, 1000)\n"));
}

// ---- Listing -------------------------------------------------------------------------------

TEST(BootstrapListTool, ListsSortedEntriesWithSizesAndMarks) {
    Checkout checkout;
    const auto& root = checkout.root;
    write_file(root / ".gitignore", "secrets/\n*.log\n");
    write_file(root / "Zeta", "12345");
    write_file(root / "_under", "");
    write_file(root / "alpha" / "x", "");
    write_file(root / "beta.txt", "ab");
    write_file(root / "app.log", "");
    write_file(root / "secrets" / "key", "");
    write_file(root / "node_modules" / "m.js", "");
    write_file(root / "build", "a file named like a pruned folder");
    write_file(root / ".env", "KEY=1");
    write_file(root / ".git" / "config", "[core]");
    write_file(checkout.dir / "outside" / "big.txt", std::string(321, 'x'));
    fs::create_directory_symlink(checkout.dir / "outside", root / "ext");
    fs::create_directory_symlink(root, root / "self");
    fs::create_directory_symlink(root / "alpha", root / "inner");
    fs::create_symlink(checkout.dir / "outside" / "big.txt", root / "out-file");
    fs::create_symlink(root / "missing", root / "dangling");
    write_file(root / "empty-dir" / ".env.local", "");
    const auto executor = checkout.executor();
    EXPECT_EQ(executor.list_directory(Value(".")),
              "Contents of '.':\n"
              "  .gitignore (15 bytes)\n"
              "  .tavrin/\n"
              "  Zeta (5 bytes)\n"
              "  _under (0 bytes)\n"
              "  alpha/\n"
              "  beta.txt (2 bytes)\n"
              "  build (33 bytes)\n"
              "  dangling (0 bytes)\n"
              "  empty-dir/\n"
              "  ext/ -> [external symlink]\n"
              "  inner/\n"
              "  out-file (0 bytes)\n"
              "  self/ -> [external symlink]");
    EXPECT_EQ(executor.execute_tool("list_directory", Value(Map{})),
              executor.list_directory(Value(".")));
    EXPECT_EQ(executor.list_directory(Value("empty-dir")),
              "Directory 'empty-dir' is empty or all contents excluded");
    EXPECT_EQ(executor.list_directory(Value("secrets")),
              "Directory 'secrets' is empty or all contents excluded");
    EXPECT_EQ(executor.list_directory(Value(".git")),
              "Directory '.git' is empty or all contents excluded");
    EXPECT_EQ(executor.list_directory(Value("node_modules")),
              "Directory 'node_modules' is empty or all contents excluded");
    EXPECT_EQ(executor.list_directory(Value("alpha/")), "Contents of 'alpha/':\n  x (0 bytes)");
    EXPECT_EQ(executor.list_directory(Value("Zeta")), "Error: 'Zeta' is not a directory");
    EXPECT_EQ(executor.list_directory(Value("nope")), "Error: Directory 'nope' does not exist");
    EXPECT_EQ(executor.list_directory(Value("ext")), "Error: Path traversal rejected: ext");
}

TEST(BootstrapListTool, AnUnreadableFolderIsTheCatchAll) {
    Checkout checkout;
    write_file(checkout.root / "locked" / "x", "");
    fs::permissions(checkout.root / "locked", fs::perms::owner_all);
    test::open_to_others(checkout.dir.path());
    test::open_to_others(checkout.root);
    const auto executor = checkout.executor();
    EXPECT_TRUE(test::as_ordinary_user([&] {
        return executor.list_directory(Value("locked")).starts_with("Error listing 'locked': ");
    }));
}

// ---- Searching -----------------------------------------------------------------------------

TEST(BootstrapSearchTools, GlobsMatchAsPythonsFnmatchcase) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"*", "a/b.c"},
        {"*.py", "x.py"},
        {"*.py", "d/x.py"},
        {"src/*.py", "src/a/b.py"},
        {"**/*.py", "x.py"},
        {"**/*.py", "d/x.py"},
        {"?", "/"},
        {"?.c", "ab.c"},
        {"[ab]c", "bc"},
        {"[!ab]c", "bc"},
        {"[!ab]c", "/c"},
        {"[a-c]x", "bx"},
        {"[c-a]x", "bx"},
        {"[!c-a]x", "bx"},
        {"[]]", "]"},
        {"[!]]", "a"},
        {"[a-]", "-"},
        {"[", "["},
        {"a[", "a["},
        {"[a", "[a"},
        {"\\*", "\\x"},
        {".*", ".hidden"},
        {"*", ""},
        {"", ""},
        {"", "a"},
        {"CASE", "case"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf?", "caf\xC3\xA9"},
        {"[^a]", "^"},
        {"[^a]", "b"},
    };
    std::string input;
    for (const auto& [pattern, name] : cases) input += pattern + "\t" + name + "\n";
    const auto expected =
        test::output_lines(test::run_python("import fnmatch, sys\n"
                                            "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                                            "    p, n = line.split('\\t')\n"
                                            "    print(fnmatch.fnmatchcase(n, p))\n",
                                            input));
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(fnmatch::Pattern(cases[i].first).matches(cases[i].second), expected[i] == "True")
            << cases[i].first << " ~ " << cases[i].second;
}

struct SearchTree : Checkout {
    SearchTree() {
        write_file(root / ".gitignore", "generated/\n");
        write_file(root / "src" / "main.c", "int main() {  \n  return MAIN;\r\n}\n");
        write_file(root / "src" / "lib" / "util.py", "def main():\n    pass\n");
        write_file(root / "root.py", "print('main')\n");
        write_file(root / "node_modules" / "m" / "main.js", "main\n");
        write_file(root / "generated" / "gen.c", "main\n");
        write_file(root / "bin.dat", std::string("main\0", 5));
        write_file(root / "bad.txt", "caf\xFF main\n");
        write_file(root / ".env", "MAIN_KEY=secret\n");
        write_file(root / ".git" / "config", "main = token\n");
        write_file(dir / "outside.c", "main\n");
        fs::create_symlink(dir / "outside.c", root / "out-link.c");
        fs::create_symlink(".git/config", root / "config-link");
        fs::create_symlink(root / "missing.c", root / "dangling.c");
        fs::create_directory_symlink(root / "src", root / "src-link");
    }
};

std::set<std::string> lines_of(const std::string& answer) {
    std::set<std::string> lines;
    auto parts = text::split(answer, "\n");
    for (std::size_t i = 1; i < parts.size(); ++i) lines.emplace(parts[i]);
    return lines;
}

TEST(BootstrapSearchTools, GrepFindsCaseInsensitiveLinesInFilesItMayRead) {
    SearchTree tree;
    const auto executor = tree.executor();
    const std::string answer = executor.grep_search(Value("MAIN"), Value("*"), Value(100));
    EXPECT_TRUE(answer.starts_with("Found 5 matches for 'MAIN':\n")) << answer;
    // Not searched: pruned and ignored folders, a binary file, environment files, links out of
    // the root or to what the tools hide, folder links; trailing blanks and CR are trimmed.
    EXPECT_EQ(lines_of(answer),
              (std::set<std::string>{"src/main.c:1: int main() {", "src/main.c:2:   return MAIN;",
                                     "src/lib/util.py:1: def main():", "root.py:1: print('main')",
                                     "bad.txt:1: caf\xEF\xBF\xBD main"}));
    EXPECT_EQ(executor.grep_search(Value("\xC3\x89T\xC3\x89"), Value("*"), Value(100)),
              "No matches for '\xC3\x89T\xC3\x89'");
    write_file(tree.root / "ete.txt", "\xC3\xA9t\xC3\xA9\n");
    EXPECT_EQ(tree.executor().grep_search(Value("\xC3\x89T\xC3\x89"), Value("*"), Value(100)),
              "Found 1 matches for '\xC3\x89T\xC3\x89':\nete.txt:1: \xC3\xA9t\xC3\xA9");
}

TEST(BootstrapSearchTools, GrepRefusalsLimitsAndFilePatterns) {
    SearchTree tree;
    const auto executor = tree.executor();
    const auto grep = [&](Value pattern, Value files, Value limit) {
        return executor.grep_search(pattern, files, limit);
    };
    EXPECT_EQ(grep(std::string(1001, 'a'), "*", 100),
              "Error: Pattern too long (1001 chars, max 1000)");
    EXPECT_EQ(grep(std::string(1000, 'a'), "*", 100),
              "No matches for '" + std::string(1000, 'a') + "'");
    EXPECT_TRUE(grep("(", "*", 100).starts_with("Invalid regex: "));
    // A folder's own files come before its subfolders'.
    EXPECT_EQ(
        grep("main", "*.py", 100),
        "Found 2 matches for 'main':\nroot.py:1: print('main')\nsrc/lib/util.py:1: def main():");
    EXPECT_EQ(lines_of(grep("main", "src/*.py", 100)),
              (std::set<std::string>{"src/lib/util.py:1: def main():"}));
    EXPECT_EQ(lines_of(grep("main", "**/*.py", 100)),
              (std::set<std::string>{"src/lib/util.py:1: def main():"}));
    EXPECT_EQ(grep("main", "", 100), "No matches for 'main'");
    // The limit: one file's lines stop at it, and the note shows whenever it is reached.
    write_file(tree.root / "many.txt", "hit\nhit\nhit\nhit\nhit\n");
    const auto fresh = tree.executor();
    EXPECT_EQ(fresh.grep_search(Value("hit"), Value("many.txt"), Value(3)),
              "Found 3 matches for 'hit':\nmany.txt:1: hit\nmany.txt:2: hit\nmany.txt:3: hit\n"
              "(limited to 3)");
    EXPECT_TRUE(
        fresh.grep_search(Value("hit"), Value("many.txt"), Value(5)).ends_with("(limited to 5)"));
    EXPECT_EQ(fresh.grep_search(Value("hit"), Value("many.txt"), Value(0)),
              "Found 1 matches for 'hit':\nmany.txt:1: hit\n(limited to 0)");
    // The empty pattern matches every line, the empty one after a final line break too.
    EXPECT_EQ(fresh.grep_search(Value(""), Value("root.py"), Value(100)),
              "Found 2 matches for '':\nroot.py:1: print('main')\nroot.py:2: ");
    // Wrong kinds fail at their first use; a boolean is no limit.
    EXPECT_EQ(
        fresh.execute_tool("grep_search", Value(Map{{"pattern", "hit"}, {"max_results", true}})),
        "Tool 'grep_search' failed: '>=' not supported between instances of 'int' and 'bool'");
    EXPECT_EQ(fresh.execute_tool("grep_search", Value(Map{{"pattern", 7}})),
              "Tool 'grep_search' failed: expected a text pattern, not int");
    EXPECT_EQ(
        fresh.execute_tool("grep_search", Value(Map{{"pattern", "hit"}, {"file_pattern", 1}})),
        "Tool 'grep_search' failed: expected a text pattern, not int");
}

TEST(BootstrapSearchTools, ALineThatExhaustsTheMatchLimitCountsAsNotMatching) {
    Checkout checkout;
    write_file(checkout.root / "f.txt", std::string(40, 'a') + "b\naaa\n");
    EXPECT_EQ(checkout.executor().grep_search(Value("^(a+)+$"), Value("*"), Value(10)),
              "Found 1 matches for '^(a+)+$':\nf.txt:2: aaa");
}

// A folder swapped for a link to the outside between the executor's checks and its reads: every
// read, listing and search stays inside the checkout (one thread swaps "race/real" with a link
// in one step while the tools run).
TEST(BootstrapTools, AFolderSwappedForALinkDuringTheToolsIsNeverFollowed) {
    Checkout checkout;
    write_file(checkout.root / "race/real/note.txt", "INSIDE\n");
    const fs::path outside = checkout.dir / "outside";
    write_file(outside / "note.txt", "OUTSIDE\n");
    fs::create_directory_symlink(outside, checkout.root / "race/swap");
    const auto executor = checkout.executor();
    std::atomic<bool> stop = false;
    std::jthread swapper([&] {
        const fs::path real = checkout.root / "race/real";
        const fs::path swap = checkout.root / "race/swap";
        while (!stop) ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    std::string seen;
    for (int call = 0; call < 2000; ++call) {
        seen += executor.read_file(Value("race/real/note.txt"));
        seen += executor.list_directory(Value("race/real"));
        if (call % 20 == 0) seen += executor.grep_search(Value("SIDE"), Value("*"), Value(10));
    }
    stop = true;
    EXPECT_EQ(seen.find("OUTSIDE"), std::string::npos);
    EXPECT_NE(seen.find("INSIDE"), std::string::npos);
}

// As git reads the rules: nothing inside an ignored folder comes back, and a negation naming a
// folder re-includes the folder, not the private keys in it that another rule excludes.
TEST(BootstrapSearchTools, IgnoreRulesHideWhatGitIgnores) {
    Checkout checkout;
    write_file(checkout.root / ".gitignore", "generated/\n!generated/keep.c\n*.pem\n!certs/\n");
    write_file(checkout.root / "generated" / "keep.c", "");
    write_file(checkout.root / "certs" / "key.pem", "PRIVATE KEY");
    write_file(checkout.root / "certs" / "ca.crt", "");
    const auto executor = checkout.executor();
    EXPECT_EQ(executor.search_files(Value("*.c"), Value(10)), "No files matching '*.c'");
    EXPECT_EQ(executor.search_files(Value("*.pem"), Value(10)), "No files matching '*.pem'");
    EXPECT_EQ(executor.search_files(Value("*.crt"), Value(10)),
              "Found 1 files matching '*.crt':\ncerts/ca.crt");
    EXPECT_EQ(executor.grep_search(Value("PRIVATE"), Value("*"), Value(10)),
              "No matches for 'PRIVATE'");
}

TEST(BootstrapSearchTools, GrepReadsFilesUpToTheCapAndNeverBlocksOnAPipe) {
    Checkout checkout;
    write_file(checkout.root / "exact.txt", std::string(MAX_FILE_BYTES - 6, 'a') + "\nneedl");
    write_file(checkout.root / "over.txt", std::string(MAX_FILE_BYTES - 5, 'a') + "\nneedl");
    ASSERT_EQ(::mkfifo((checkout.root / "pipe-needl").c_str(), 0600), 0);
    EXPECT_EQ(checkout.executor().grep_search(Value("needl"), Value("*"), Value(10)),
              "Found 1 matches for 'needl':\nexact.txt:2: needl");
}

TEST(BootstrapSearchTools, APassedDeadlineEndsTheWalkWithWhatWasFound) {
    SearchTree tree;
    auto executor = tree.executor();
    executor.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(executor.grep_search(Value("main"), Value("*"), Value(100)), "No matches for 'main'");
    EXPECT_EQ(executor.search_files(Value("*"), Value(100)), "No files matching '*'");
}

TEST(BootstrapSearchTools, SearchFilesListsPathsOfAnyKind) {
    SearchTree tree;
    const auto executor = tree.executor();
    const std::string answer = executor.search_files(Value("*"), Value(100));
    EXPECT_EQ(
        lines_of(answer),
        (std::set<std::string>{".gitignore", "src/main.c", "src/lib/util.py", "root.py", "bin.dat",
                               "bad.txt", "out-link.c", "config-link", "dangling.c"}));
    EXPECT_TRUE(answer.starts_with("Found 9 files matching '*':\n"));
    EXPECT_EQ(executor.search_files(Value("*.c"), Value(1)).substr(0, 26),
              "Found 1 files matching '*.");
    EXPECT_EQ(executor.search_files(Value("util.py"), Value(50)),
              "Found 1 files matching 'util.py':\nsrc/lib/util.py");
    EXPECT_EQ(executor.search_files(Value("'q'"), Value(50)), "No files matching ''q''");
}

}  // namespace
}  // namespace tavrin::checkout_tools
