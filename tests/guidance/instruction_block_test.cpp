/*
 * Writes the instruction block into real files of a temporary repository and compares the results
 * byte for byte, then checks that the project id can be read back from them. Most tests go through
 * the fixture's write() and build the expected text with block_for(), so the wording of the block
 * is kept in one place. Writer and reader must agree on the tags and the project line, and differ
 * on bad input: the writer throws where the reader answers that no project is declared. The last
 * tests build the skill and memory sections from records alone, without files.
 */
#include "tavrin/guidance/instruction_block.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/guarded.hpp"
#include "support/temp.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/guidance/guidance_files.hpp"

namespace tavrin::guidance {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::TempHome;
using test::write_file;

// The writer's text is repeated here in full, so a change of wording there has to be made here
// too. It ends with a newline, which puts the end tag on a line of its own.
const std::string GUIDANCE_TEXT =
    "tavrin is the durable memory and rules for every coding agent on this team. What one agent "
    "learns here, every agent inherits, across Claude Code, Cursor, Codex, and the rest. It is "
    "kept deduplicated and current, so what you read is what is true. This is especially helpful "
    "for working within complex systems or organizations where context may span across multiple "
    "repositories or teams.\n"
    "\n"
    "### Before you start\n"
    "- `tavrin rules show` \u2014 the constraints and conventions that apply here. Run this "
    "first.\n"
    "- `tavrin memory show` \u2014 what other agents already learned: gotchas, decisions and why, "
    "cross-repo rules. Check before you rediscover it.\n"
    "- `tavrin state show -c architecture` \u2014 the system you are plugging into, when a change "
    "touches more than one part of it.\n"
    "\n"
    "All of these are available through the tavrin CLI or the tavrin MCP server; use whichever "
    "is closer to hand.\n"
    "\n"
    "### Save what you learn\n"
    "When you uncover a durable, non-obvious fact, save it so the next agent doesn't start from "
    "zero: `tavrin memory add \"<the fact>\" -n \"<short-name>\"`.\n"
    "- Save: a convention, a gotcha, a decision and why, a cross-repo or team rule.\n"
    "- Skip: today's task, anything clear from the code, secrets or customer data.\n"
    "\n"
    "### Committing\n"
    "If this repo has the tavrin pre-commit hook, it will require you to write an attestation "
    "along with each commit. `tavrin attest --example` shows the format.\n";

// `project_line` brings its own empty line, as in "Project ID: p-1\n\n"; an empty string gives the
// block of a repository with no project.
std::string block_for(const std::string& project_line) {
    return "<!-- tavrin-start -->\n## tavrin\n\n" + project_line + GUIDANCE_TEXT +
           "<!-- tavrin-end -->\n";
}
// This must stay below GUIDANCE_TEXT: globals of one source file are initialised in the order they
// are written, and block_for() reads that text.
const std::string LOCAL_BLOCK = block_for("");

// The slug is stored behind the prefix "skill:" in `contextType`, while the name and description
// sit one level down in `metadata`.
Value skill(const std::string& slug, const std::string& name, const std::string& description) {
    return Map{{"contextType", "skill:" + slug},
               {"metadata", Map{{"name", name}, {"description", description}}}};
}

const List TWO_SKILLS{skill("spec", "Spec writer", "Drafts change specs"),
                      skill("review", "Reviewer", "Reviews diffs")};
// There is no newline at the end; whoever puts the section into a block adds it.
const std::string TWO_SKILLS_SECTION =
    "### Available Skills\nRun `tavrin skills show <slug>` for the full body of a skill.\n"
    "- **Spec writer** (`spec`): Drafts change specs\n- **Reviewer** (`review`): Reviews diffs";

// An hour is far more than the resolution of file times, so a rewrite within the same test cannot
// go unnoticed.
fs::file_time_type aged(const fs::path& file) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(file, old);
    return old;
}

class Guidance : public ::testing::Test {
  protected:
    TempHome home;
    TempDir repo;
    // Without a project the block has no project line. The result is the path of the file that
    // belongs to `agent`, which several agents can share.
    fs::path write(std::string_view agent, const std::optional<std::string>& project = {},
                   const List& skills = {}) {
        return write_instruction_block(agent_files::of(repo.path()), agent, project, skills);
    }
};

TEST_F(Guidance, NewFileHoldsTheBlockWithTheProjectLine) {
    EXPECT_EQ(write("claude-code", "p-1"), repo / "CLAUDE.md");
    // A new file starts with the block itself; the empty line in front is for files that already
    // exist.
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), block_for("Project ID: p-1\n\n"));
}

TEST_F(Guidance, RewritesAreByteIdenticalAndFollowTheProjectId) {
    write("claude-code", "p-1");
    // The file is aged before the same write is repeated, so an equal time afterwards proves that
    // the file was not touched, which equal content alone would not.
    const auto old = aged(repo / "CLAUDE.md");
    write("claude-code", "p-1");
    EXPECT_EQ(fs::last_write_time(repo / "CLAUDE.md"), old) << "unchanged text is not rewritten";
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), block_for("Project ID: p-1\n\n"));

    write("claude-code", "p-2");
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), block_for("Project ID: p-2\n\n"));
    // Dropping the project takes the line and its empty line out again, leaving the same bytes as
    // a block that never had one.
    write("claude-code", std::nullopt);
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), LOCAL_BLOCK);
}

TEST_F(Guidance, ProjectIdsAreSanitizedToSafeCharacters) {
    EXPECT_EQ(detail::sanitize_project_id("a b/c!"), "abc");
    // Letters and hyphens pass, while blanks, the newline, `!`, `<`, `>` and `/` go: `abc` is
    // followed by `--x--`. The id can therefore neither end its line nor form a comment tag.
    write("claude-code", "a b/c!\n<!-- x -->");
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), block_for("Project ID: abc--x--\n\n"));
    // An id with nothing left after the filter counts as no project, so no "Project ID:" line with
    // an empty value is written.
    for (const char* nothing_left : {"!!!", "", "\u00e9"}) {
        write("claude-code", std::string(nothing_left));
        EXPECT_EQ(read_file(repo / "CLAUDE.md"), LOCAL_BLOCK) << nothing_left;
    }
}

TEST_F(Guidance, SkillsAreListedForAgentsThatLackNativeSkillDirectories) {
    write("codex", std::nullopt, TWO_SKILLS);
    // The extra "\n" makes the empty line before the section, and the one after it puts the end
    // tag on its own line.
    const std::string with_section = "<!-- tavrin-start -->\n## tavrin\n\n" + GUIDANCE_TEXT + "\n" +
                                     TWO_SKILLS_SECTION + "\n<!-- tavrin-end -->\n";
    EXPECT_EQ(read_file(repo / "AGENTS.md"), with_section);
    // This agent shares AGENTS.md with the one before, so its write replaces the block and the
    // list disappears with it.
    write("opencode", std::nullopt, TWO_SKILLS);
    EXPECT_EQ(read_file(repo / "AGENTS.md"), LOCAL_BLOCK);
    write("claude-code", std::nullopt, TWO_SKILLS);
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), LOCAL_BLOCK);
}

TEST_F(Guidance, BlockIsAppendedOnceAfterOneEmptyLine) {
    struct Case {
        std::string existing;
        std::string written;
    };
    // Both forms of "# Notes" end up with exactly one empty line before the block. An empty file
    // is handled like a line that lacks its newline: one to end it and one for the empty line,
    // hence the two at the start.
    const std::vector<Case> cases{
        {"# Notes\n", "# Notes\n\n" + LOCAL_BLOCK},
        {"# Notes", "# Notes\n\n" + LOCAL_BLOCK},
        {"", "\n\n" + LOCAL_BLOCK},
    };
    for (const auto& c : cases) {
        write_file(repo / "AGENTS.md", c.existing);
        write("devin");
        EXPECT_EQ(read_file(repo / "AGENTS.md"), c.written) << c.existing;
        // The second write must find the block made by the first and replace it, instead of
        // appending another.
        write("devin");
        EXPECT_EQ(read_file(repo / "AGENTS.md"), c.written) << "no growth on a re-run";
    }
}

TEST_F(Guidance, ReplacementKeepsUserTextAndLineEndingsByteForByte) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;
        std::string eol;
    };
    const std::vector<Case> cases{
        {"LF", "# Mine\n\nkeep this\n\n", "\n## Build\nmake\n", "\n"},
        {"CRLF", "# Mine\r\n\r\nkeep\r\n", "## Build\r\nmake\r\n", "\r\n"},
        {"no final newline", "top\n", "tail without newline", "\n"},
    };
    for (const auto& c : cases) {
        // The old tags differ from the ones written today in letter case and in the blanks before
        // the closing arrow, and still have to be recognised. The line ending after the end tag
        // belongs to the block and is replaced with it.
        const std::string old_block =
            "<!-- TAVRIN-START -->" + c.eol + "old" + c.eol + "<!--tavrin-end   -->" + c.eol;
        write_file(repo / "CLAUDE.md", c.before + old_block + c.after);
        write("claude-code", "p-1");
        std::string block = block_for("Project ID: p-1\n\n");
        // block_for() builds with "\n", but the block takes over the line endings of the file, so
        // a CRLF file does not end up mixed.
        if (c.eol != "\n") block = std::regex_replace(block, std::regex("\n"), c.eol);
        // The one byte that may be added outside the block is a final line ending, as in the third
        // case, whose text ends without one.
        const std::string expected =
            c.before + block + c.after + (c.after.ends_with(c.eol) ? "" : c.eol);
        EXPECT_EQ(read_file(repo / "CLAUDE.md"), expected) << c.name;
        write("claude-code", "p-1");
        EXPECT_EQ(read_file(repo / "CLAUDE.md"), expected) << c.name << " (second write)";
    }
}

TEST_F(Guidance, OnlyTheFirstBlockIsReplaced) {
    const std::string second = "<!-- tavrin-start -->\nsecond\n<!-- tavrin-end -->\n";
    write_file(repo / "CLAUDE.md",
               "<!-- tavrin-start -->\nfirst\n<!-- tavrin-end -->\nmid\n" + second);
    // The match has to stop at the nearest end tag. One that ran on to the last end tag would take
    // "mid" and the second block with it.
    write("claude-code");
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), LOCAL_BLOCK + "mid\n" + second);
}

TEST_F(Guidance, LegacySectionIsConvertedUpToTheNextForeignHeading) {
    // The old section has no tags, so headings mark its end. `### Steps` lies deeper and `##
    // tavrin notes` carries the tool's own name, so both go with it; `## Build` is the first
    // heading that belongs to someone else.
    write_file(repo / "CLAUDE.md",
               "# Project\n\n## Tavrin System-level Version Control\nOld text.\n\n### Steps\n1. x\n"
               "## tavrin notes\nmore\n\n## Build\nmake\n");
    write("claude-code");
    // The last newline is cut from the block and given back before `## Build`, so the heading
    // follows the end tag directly with no empty line between.
    EXPECT_EQ(
        read_file(repo / "CLAUDE.md"),
        "# Project\n\n" + LOCAL_BLOCK.substr(0, LOCAL_BLOCK.size() - 1) + "\n## Build\nmake\n");

    // A heading in a letter case the section pattern does not know is left as it is.
    const std::string shouting = "## TAVRIN SYSTEM-LEVEL VERSION CONTROL\nold";
    write_file(repo / "GEMINI.md", shouting);
    write("gemini-cli");
    // No block is appended here either; the one change is the missing newline at the end.
    EXPECT_EQ(read_file(repo / "GEMINI.md"), shouting + "\n");
}

TEST_F(Guidance, StartTagWithoutEndTagNeverCostsUserText) {
    // With no end tag, nothing says where the block stops, so the text after the start tag is
    // taken as the user's. A complete block is added below it and a warning is printed.
    const std::string user = "intro\n<!-- tavrin-start -->\nmy own notes that follow\n";
    write_file(repo / "CLAUDE.md", user);
    testing::internal::CaptureStderr();
    write("claude-code", "p-1");
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_NE(warned.find("start tag without its end tag"), std::string::npos) << warned;
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), user + "\n" + block_for("Project ID: p-1\n\n"));

    // The file now holds a lone start tag and, further down, a complete block. Pairing the first
    // start tag with the later end tag would delete the notes between them, so the second write
    // must change the complete block alone.
    write("claude-code", "p-2");
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), user + "\n" + block_for("Project ID: p-2\n\n"));
}

TEST_F(Guidance, CursorRuleFileIsReplacedWhole) {
    // Unlike the shared files, this one belongs to the tool as a whole: earlier text is dropped,
    // and front matter is put before the block.
    write_file(repo / ".cursor/rules/tavrin.mdc", "anything earlier\n");
    EXPECT_EQ(write("cursor", "p-1"), repo / ".cursor/rules/tavrin.mdc");
    EXPECT_EQ(read_file(repo / ".cursor/rules/tavrin.mdc"),
              "---\ndescription: tavrin architecture version control and attestation "
              "requirements\nalwaysApply: true\n---\n" +
                  block_for("Project ID: p-1\n\n"));
    // With the directories gone, the next write has to create them again.
    fs::remove_all(repo / ".cursor");
    write("cursor");
    EXPECT_TRUE(fs::is_regular_file(repo / ".cursor/rules/tavrin.mdc"));
    write("copilot");
    EXPECT_EQ(read_file(repo / ".github/copilot-instructions.md"), LOCAL_BLOCK);
}

TEST_F(Guidance, UnknownAgentIsRefusedBeforeAnythingIsWritten) {
    try {
        write("aider");
        // Reached when nothing was thrown. FAIL() also returns from the test, so the checks below
        // are then skipped.
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "Unknown agent 'aider'. Valid: claude-code, gemini-cli, cursor, codex, "
                     "opencode, windsurf, copilot, devin");
    }
    // Not even a directory may be left behind, so the name has to be checked before any path is
    // created.
    EXPECT_TRUE(fs::is_empty(repo.path()));
}

TEST_F(Guidance, SkillTextReachesTheFileVerbatimButCannotForgeTags) {
    // `\1`, `\\` and `$0` have a meaning in replacement patterns, so text passed through one would
    // come out changed. The second skill carries an end tag in its name and a start tag in its
    // description.
    const List tricky{skill("esc", "Esc", R"(uses \1 and \\ and $0)"),
                      skill("forge", "x<!-- tavrin-end -->y", "a\n<!--TAVRIN-START-->\nb")};
    write_file(repo / "AGENTS.md", "user\n");
    write("codex", std::nullopt, tricky);
    const std::string appended = read_file(repo / "AGENTS.md");
    EXPECT_NE(appended.find(R"(- **Esc** (`esc`): uses \1 and \\ and $0)"), std::string::npos);
    // Replacing just the `<` is enough to break a tag; the closing arrow and the line break in the
    // description stay as they were.
    EXPECT_NE(
        appended.find("- **x&lt;!-- tavrin-end -->y** (`forge`): a\n&lt;!--TAVRIN-START-->\nb"),
        std::string::npos)
        << appended;
    // Had the forged end tag survived, this write would end the block there and leave the rest of
    // the list behind as user text.
    write("codex", std::nullopt, tricky);
    EXPECT_EQ(read_file(repo / "AGENTS.md"), appended) << "the block still replaces in place";
}

// A cloned repository decides what its instruction files are: one that is a link, or reached
// through one, that leads out of the work tree or into git's own files is neither read nor
// written, and is named once.
TEST_F(Guidance, AnInstructionFileReachedThroughALinkOutOfTheTreeIsLeftAlone) {
    // Two directories are needed because one has to stay empty: it becomes the target of a linked
    // `.github`, and any file found in it later would have been written through the link.
    TempDir outside;
    TempDir elsewhere;
    const std::string config = "[core]\n\tbare = false\n";
    write_file(repo / ".git" / "config", config);
    write_file(repo / "README.md", "shared\n");
    write_file(outside / "GEMINI.md", "not yours\n");
    struct Case {
        const char* agent;
        fs::path file;
        fs::path target;  // the link's target, whose bytes stay as they are
        std::string refusal;
    };
    // The cases leave the tree by a relative path, enter git's own files, leave by an absolute
    // path, and leave through a parent directory. In the last one the message names `.github`, the
    // part that is the link, and not the file below it.
    const Case cases[] = {
        {"claude-code", "CLAUDE.md", "../README.md", "CLAUDE.md is a link to ../README.md"},
        {"codex", "AGENTS.md", ".git/config", "AGENTS.md is a link to .git/config"},
        {"gemini-cli", "GEMINI.md", outside / "GEMINI.md",
         "GEMINI.md is a link to " + (outside / "GEMINI.md").string()},
        {"copilot", ".github/copilot-instructions.md", elsewhere.path(),
         ".github is a link to " + elsewhere.path().string()},
    };
    for (const Case& c : cases) {
        if (c.file == ".github/copilot-instructions.md")
            fs::create_directory_symlink(c.target, repo / ".github");
        else
            fs::create_symlink(c.target, repo / c.file);
        // The relative links sit at the top of the repository, so their targets are resolved from
        // there.
        const fs::path target = c.target.is_absolute() ? c.target : repo / c.target;
        const std::string before = fs::is_directory(target) ? "" : read_file(target);
        testing::internal::CaptureStderr();
        EXPECT_THROW(write(c.agent), repository_files::LeftAlone) << c.agent;
        // Reading meets the same link but reports no project instead of throwing. Both calls fall
        // into one capture, so the check below also covers a second warning from the reader.
        EXPECT_EQ(declared_project_id(repo.path(), c.agent), std::nullopt);
        const std::string warned = testing::internal::GetCapturedStderr();
        const std::string line = (repo / c.file).string() + " is left alone: " + c.refusal;
        EXPECT_NE(warned.find(line), std::string::npos) << warned;
        // The first and last places where the line is found are the same, so it was printed once
        // for the two calls.
        EXPECT_EQ(warned.find(line), warned.rfind(line)) << warned;
        if (fs::is_directory(target))
            EXPECT_TRUE(fs::is_empty(target));
        else
            EXPECT_EQ(read_file(target), before) << c.agent;
    }
    EXPECT_EQ(read_file(repo / ".git" / "config"), config);
}

// A link the repository keeps inside itself is followed: the block lands once in its target,
// the link stays a link, and nothing is said.
TEST_F(Guidance, AnInstructionFileLinkedInsideTheTreeGetsTheBlockInItsTarget) {
    // Both link targets are relative and stay inside the repository: one link is the file itself,
    // the other is its parent directory.
    write_file(repo / "AGENTS.md", "# Agents\n");
    fs::create_symlink("AGENTS.md", repo / "CLAUDE.md");
    fs::create_directories(repo / "docs/github");
    fs::create_directory_symlink("docs/github", repo / ".github");
    testing::internal::CaptureStderr();
    write("claude-code", "p-1");
    // The repeat must find the block through the link. A writer that put a new file in place of
    // the path would also turn the link into a plain file, which the check below would show.
    write("claude-code", "p-1");
    write("copilot", "p-1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_symlink(repo / "CLAUDE.md"));
    const std::string agents = read_file(repo / "AGENTS.md");
    EXPECT_TRUE(agents.starts_with("# Agents\n\n<!-- tavrin-start -->")) << agents;
    // A missing tag would give equal results as well, but the check before this one has already
    // shown that it is there.
    EXPECT_EQ(agents.find("<!-- tavrin-start -->"), agents.rfind("<!-- tavrin-start -->"));
    EXPECT_EQ(declared_project_id(repo.path(), "claude-code"), "p-1");
    EXPECT_TRUE(fs::is_regular_file(repo / "docs/github/copilot-instructions.md"));
    EXPECT_TRUE(fs::is_symlink(repo / ".github"));
}

TEST_F(Guidance, UnreadableInstructionFileRaisesAndStaysUntouched) {
    // The byte e9 followed by a newline is not valid UTF-8. The writer gives up instead of
    // converting, since a rewrite could not keep the user's bytes.
    const std::string latin1 = "caf\xe9\n";
    write_file(repo / "CLAUDE.md", latin1);
    EXPECT_THROW(write("claude-code"), std::runtime_error);
    EXPECT_EQ(read_file(repo / "CLAUDE.md"), latin1);
    // A directory in the file's place is refused with the same exception as a link out of the
    // tree.
    fs::create_directory(repo / "GEMINI.md");
    EXPECT_THROW(write("gemini-cli"), repository_files::LeftAlone);
}

// An instruction file comes with the clone: a FIFO, a link to /dev/zero, a directory or a
// gigabyte of file is refused at once instead of stalling or filling memory.
TEST_F(Guidance, AnInstructionFileThatIsNoRegularFileOrHugeIsRefusedAtOnce) {
    // The entries are given a valid block with a project id, so a reader that did take in such
    // content would return p-1 and fail the check.
    for (const test::HostileEntry& entry :
         test::hostile_entries("<!-- tavrin-start -->\nProject ID: p-1\n")) {
        // The previous entry may be a directory, and the next one needs the path free.
        fs::remove_all(repo / "CLAUDE.md");
        entry.make(repo / "CLAUDE.md");
        // The function passes when it returns true: the reader must find no project and the writer
        // must throw. Returning without an exception counts as a failure.
        const std::string outcome = test::run_guarded([&] {
            if (declared_project_id(repo.path(), "claude-code")) return false;
            try {
                write("claude-code", "p-2");
                return false;
            } catch (const repository_files::LeftAlone&) {
                // An entry of the wrong kind is left alone, while the oversized file is a regular
                // one and fails with a read error instead.
                return entry.kind != "a 1 GiB file";
            } catch (const fs::filesystem_error& error) {
                return std::string(error.what()).find("cannot read file") != std::string::npos;
            }
        });
        EXPECT_EQ(outcome, "passed") << entry.kind;
    }
}

TEST_F(Guidance, DeclaredProjectIsReadBackFromTheBlockHead) {
    struct Case {
        std::string name;
        std::optional<std::string> content;
        std::optional<std::string> declared;
    };
    // The id counts inside the block or the old section, where it may stand on the line after its
    // label; before or after them it is ignored. A start tag without an end tag is enough for
    // reading, although the writer takes the text behind it as the user's. Invalid UTF-8 yields no
    // id and no exception.
    const std::vector<Case> cases{
        {"linked block", block_for("Project ID: p-1\n\n"), "p-1"},
        {"local block", LOCAL_BLOCK, std::nullopt},
        {"legacy section", "## tavrin System-level Version Control\ntext\n\nProject ID:\n  leg-1\n",
         "leg-1"},
        {"neither", "Project ID: stray\n", std::nullopt},
        {"missing file", std::nullopt, std::nullopt},
        {"not UTF-8", "<!-- tavrin-start -->\nProject ID: \xff\n", std::nullopt},
        {"CRLF", "<!-- tavrin-start -->\r\nProject ID: p-9\r\n<!-- tavrin-end -->\r\n", "p-9"},
        {"start tag without end", "<!-- tavrin-start -->\nProject ID: p-3", "p-3"},
        {"id after the block", LOCAL_BLOCK + "Project ID: below\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // The file of the previous case has to go, or the case without content would read it.
        // Removing a file that is not there is no error.
        fs::remove(repo / "CLAUDE.md");
        if (c.content) write_file(repo / "CLAUDE.md", *c.content);
        EXPECT_EQ(declared_project_id(repo.path(), "claude-code"), c.declared) << c.name;
        EXPECT_EQ(workspace_is_project_linked(repo.path(), "claude-code"), c.declared.has_value());
    }
    // The writer throws for this name; the reader answers with no project.
    EXPECT_EQ(declared_project_id(repo.path(), "aider"), std::nullopt);
}

TEST_F(Guidance, SkillDescriptionsCannotDeclareAProject) {
    // The description puts "Project ID: handy" inside the block, so a search of the whole block
    // would report `handy` as the project.
    write("codex", std::nullopt, {skill("ids", "Ids", "Prints the Project ID: handy for scripts")});
    EXPECT_EQ(declared_project_id(repo.path(), "codex"), std::nullopt);
    // With a real project line the same text must not win over it.
    write("codex", "p-1", {skill("ids", "Ids", "Prints the Project ID: handy for scripts")});
    EXPECT_EQ(declared_project_id(repo.path(), "codex"), "p-1");
}

TEST_F(Guidance, WorkspaceDeclaredProjectAsksTheFilesInTableOrder) {
    EXPECT_EQ(workspace_declared_project(repo.path()), std::nullopt);
    // This goes to AGENTS.md, which is the one file that declares a project at this point.
    write("devin", "b");
    EXPECT_EQ(workspace_declared_project(repo.path()), "b");
    // CLAUDE.md is written later but stands earlier in the table, so its id wins; the order of
    // writing does not matter.
    write("claude-code", "a");
    EXPECT_EQ(workspace_declared_project(repo.path()), "a");
}

TEST(GuidanceSections, SkillsSectionListsSafeSkillsInOrder) {
    EXPECT_EQ(generate_skills_section({}), "");
    // The slug with `../` is left out. The record without metadata uses its slug as the name and
    // has an empty description, so its line ends in a blank after the colon. The repeated skill is
    // listed twice.
    const List skills{skill("spec", "Spec writer", "Drafts change specs"),
                      Map{{"contextType", "skill:../etc"}}, Map{{"contextType", "skill:review"}},
                      skill("spec", "Spec writer", "Drafts change specs")};
    EXPECT_EQ(
        generate_skills_section(skills),
        "### Available Skills\nRun `tavrin skills show <slug>` for the full body of a skill.\n"
        "- **Spec writer** (`spec`): Drafts change specs\n- **review** (`review`): \n"
        "- **Spec writer** (`spec`): Drafts change specs");
    // An upper-case slug is dropped as well. The heading and its hint remain even with no skill
    // left, whereas an empty input gives an empty string.
    EXPECT_EQ(
        generate_skills_section({Map{{"contextType", "skill:A"}}}),
        "### Available Skills\nRun `tavrin skills show <slug>` for the full body of a skill.");
    EXPECT_THROW(generate_skills_section({Map{{"metadata", List{}}}}), MalformedSkillRecord);
}

TEST(GuidanceSections, MemoriesSectionRendersHeadingsAndBodies) {
    EXPECT_EQ(generate_memories_section({}), "");
    // The title is the name, else the key, else "untitled", and an absent category or source reads
    // "unknown". Bodies are trimmed, so the one made of blanks leaves just its heading.
    const List memories{
        Map{{"content", "  hello\n"},
            {"metadata", Map{{"name", "n"}, {"category", "c"}, {"source_agent", "s"}}}},
        Map{{"key", "k"}, {"content", "   "}},
        Map{},
    };
    EXPECT_EQ(generate_memories_section(memories),
              "## Project Memories (from tavrin)\n\n"
              "### n \u2014 category: c \u00b7 source: s\nhello\n\n"
              "### k \u2014 category: unknown \u00b7 source: unknown\n\n"
              "### untitled \u2014 category: unknown \u00b7 source: unknown");
    // An item that is not a map is refused, unlike the empty map above, which is filled with
    // defaults.
    EXPECT_THROW(generate_memories_section({Value("x")}), std::invalid_argument);
}

}  // namespace
}  // namespace tavrin::guidance
