/*
 * Checks that ensure_gitignore brings a folder's .gitignore up to a list of entries: it creates a
 * missing file, appends what is absent after the existing lines, and returns the entries it added.
 * An empty vector means nothing was missing, and nullopt means .gitignore is not a regular file.
 * One test lets git judge whether the patterns match the right paths, while the others compare
 * returned lists and file contents.
 */
#include "tavrin/core/gitignore_entries.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::gitignore_entries {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::TempRepo;
using test::write_file;

// ---- .gitignore upkeep --------------------------------------------------------------------------

std::string joined_entries() {
    // Gives the text that a file holding none of the entries gains: each entry in list order,
    // ended by LF.
    std::string text;
    for (const auto& entry : TAVRIN_GITIGNORE_ENTRIES) text += entry + "\n";
    return text;
}

TEST(Gitignore, AMissingFileIsCreatedWithEveryEntryInOrder) {
    TempDir root;
    EXPECT_EQ(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), TAVRIN_GITIGNORE_ENTRIES);
    // Spelled out on purpose: joined_entries() would follow a changed list, whereas this literal
    // fails when an entry or its place changes.
    EXPECT_EQ(read_file(root / ".gitignore"),
              ".tavrin/.platform/\n.tavrin/changes/\n.tavrin/.loop-override\n/tavrin/\n.entire/\n"
              ".agents/\n/agent/\nskills-lock.json\n.tavrin/.commit-attestation.yaml\n"
              ".tavrin/.skip-marker\n.tavrin/.gate-verified\n.tavrin/state/\n");
    EXPECT_EQ(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), std::vector<std::string>{});
}

// git itself decides: the tool's folders at the root are ignored, a source folder that happens
// to share a name deeper down is not; an unanchored line of an earlier version stays as it was.
TEST(Gitignore, TheToolsOwnFilesAreIgnoredButNotSourceFoldersOfTheSameName) {
    TempRepo repo(false);
    repo.write(".gitignore", "agent/\n");
    ensure_gitignore(repo.path(), TAVRIN_GITIGNORE_ENTRIES);
    EXPECT_TRUE(read_file(repo / ".gitignore").starts_with("agent/\n"));
    // "agent/\n" is 7 characters, so substr(7) drops just that first line. Left in, it would match
    // src/agent/ too and spoil the check on source folders below.
    write_file(repo / ".gitignore", read_file(repo / ".gitignore").substr(7));
    // git check-ignore -q exits with 0 for an ignored path and 1 for one that is not. It judges
    // the path by the patterns, so the files need not exist.
    const auto ignored = [&](const std::string& path) {
        const auto result =
            subprocess::run({"git", "check-ignore", "-q", path}, {.cwd = repo.path()});
        return result && result->exit_code == 0;
    };
    EXPECT_TRUE(ignored("agent/notes.md"));
    EXPECT_TRUE(ignored("tavrin/x"));
    EXPECT_TRUE(ignored(".agents/skills/x/SKILL.md"));
    // The leading slash in /agent/ and /tavrin/ ties them to the root; without it they would match
    // a folder of that name at any depth.
    EXPECT_FALSE(ignored("src/agent/loop.py"));
    EXPECT_FALSE(ignored("src/tavrin/main.cpp"));
    // tavrin's own working files, which a `git add .` must not pick up.
    EXPECT_TRUE(ignored(".tavrin/.commit-attestation.yaml"));
    EXPECT_TRUE(ignored(".tavrin/.skip-marker"));
    EXPECT_TRUE(ignored(".tavrin/state/attention.jsonl"));
    // Covered by the folder entry .tavrin/state/, so the lock file needs no line of its own.
    EXPECT_TRUE(ignored(".tavrin/state/attention.jsonl.lock"));
    EXPECT_FALSE(ignored(".tavrin/example-attestation.yaml"));
}

TEST(Gitignore, AFileHoldingEveryEntryIsNotRewritten) {
    TempDir root;
    std::string text = "node_modules/\r\n";
    // Reverse order and CR LF ends show that neither the position of an entry nor its line ending
    // makes it count as missing.
    for (auto it = TAVRIN_GITIGNORE_ENTRIES.rbegin(); it != TAVRIN_GITIGNORE_ENTRIES.rend(); ++it)
        text += *it + "\r\n";
    text.pop_back();
    text.pop_back();  // and no final line break
    write_file(root / ".gitignore", text);
    EXPECT_EQ(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), std::vector<std::string>{});
    // CR LF survives here because line ends are converted only when there is something to append.
    EXPECT_EQ(read_file(root / ".gitignore"), text);
}

TEST(Gitignore, MissingEntriesAreAppendedAndLineEndsBecomeLf) {
    const struct {
        const char* name;
        // The last case uses vertical tab, form feed and U+2028. Its literal is split because a
        // hex escape takes in each hex digit that follows: "\x0bb" would not be \x0b and then b.
        std::string before;
        // "build/" gains a line break before the first entry, which would otherwise run on as
        // "build/.tavrin/.platform/".
        std::string after;
    } cases[] = {
        {"no final line break", "build/", "build/\n" + joined_entries()},
        {"CR LF line ends", "build/\r\n*.o\r\n", "build/\n*.o\n" + joined_entries()},
        {"lone CR and blank lines kept", "a\r\rb\n", "a\n\nb\n" + joined_entries()},
        {"other line separators",
         "a\x0b"
         "b\x0c"
         "c\xe2\x80\xa8"
         "d\n",
         "a\nb\nc\nd\n" + joined_entries()},
    };
    for (const auto& c : cases) {
        TempDir root;
        write_file(root / ".gitignore", c.before);
        EXPECT_EQ(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), TAVRIN_GITIGNORE_ENTRIES)
            << c.name;
        EXPECT_EQ(read_file(root / ".gitignore"), c.after) << c.name;
    }
}

TEST(Gitignore, OnlyAnExactLineCounts) {
    TempDir root;
    // Each line differs from .tavrin/changes/ in one way: no final slash, a leading slash, a
    // trailing blank, a comment sign, a negation, or letter case.
    const std::string near_misses =
        ".tavrin/changes\n/.tavrin/changes/\n.tavrin/changes/ \n#.tavrin/changes/\n"
        "!.tavrin/changes/\n.TAVRIN/CHANGES/\n";
    write_file(root / ".gitignore", near_misses + ".tavrin/.platform/\n");
    // .tavrin/changes/ is asked for twice but must be added and reported once.
    const std::vector<std::string> entries{".tavrin/.platform/", ".tavrin/changes/",
                                           ".tavrin/changes/"};
    EXPECT_EQ(ensure_gitignore(root.path(), entries), std::vector<std::string>{".tavrin/changes/"});
    EXPECT_EQ(read_file(root / ".gitignore"),
              near_misses + ".tavrin/.platform/\n.tavrin/changes/\n");
}

TEST(Gitignore, AFileThatCannotBeReadFailsTheCallAndStaysUntouched) {
    TempDir root;
    // In UTF-8 \xe9 has to be followed by continuation bytes, and "/" is not one, so the file does
    // not decode.
    write_file(root / ".gitignore", "caf\xe9/\n");
    EXPECT_THROW(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), std::runtime_error);
    EXPECT_EQ(read_file(root / ".gitignore"), "caf\xe9/\n");
}

// A .gitignore that is a folder is no file to add lines to: it is left alone, not an error.
TEST(Gitignore, OneThatIsNoRegularFileIsLeftAlone) {
    TempDir root;
    fs::create_directories(root / ".gitignore");
    EXPECT_EQ(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), std::nullopt);
    EXPECT_TRUE(fs::is_empty(root / ".gitignore"));
}

}  // namespace
}  // namespace tavrin::gitignore_entries
