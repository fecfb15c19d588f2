#include "tavrin/utils/repository_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::repository_files {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A repository with `.tavrin/log.jsonl` laid out by `make`, and a file of the user outside it.
struct Layout {
    TempDir repo;
    TempDir outside;
    fs::path file = repo / ".tavrin/log.jsonl";
    fs::path target = outside / "bashrc";

    explicit Layout(const std::function<void(Layout&)>& make) {
        write_file(target, "the user's own\n");
        write_file(repo / ".git/hooks/post-commit", "#!/bin/sh\n");
        make(*this);
    }
};

struct Case {
    const char* name;
    std::function<void(Layout&)> make;
    // The reason the refusal ends with, or none when the file may be used; OUTSIDE stands for
    // the folder outside the repository.
    std::optional<std::string> refused;
    // Whether a whole-file write is refused too: it replaces a special file, never a link.
    bool write_refused = true;
};

const Case CASES[] = {
    {"nothing there yet", [](Layout& at) { fs::create_directories(at.file.parent_path()); },
     std::nullopt, false},
    {"a regular file", [](Layout& at) { write_file(at.file, "a line\n"); }, std::nullopt, false},
    {"the file links out",
     [](Layout& at) {
         fs::create_directories(at.file.parent_path());
         fs::create_symlink(at.target, at.file);
     },
     ".tavrin/log.jsonl is a link to OUTSIDE/bashrc"},
    {"the file links to a hook inside",
     [](Layout& at) {
         fs::create_directories(at.file.parent_path());
         fs::create_symlink("../.git/hooks/post-commit", at.file);
     },
     ".tavrin/log.jsonl is a link to ../.git/hooks/post-commit"},
    {"the folder on the way links out",
     [](Layout& at) {
         fs::create_directory_symlink(at.outside.path(), at.repo / ".tavrin");
         fs::rename(at.target, at.outside / "log.jsonl");
         at.target = at.outside / "log.jsonl";
     },
     ".tavrin is a link to OUTSIDE"},
    {"a named pipe",
     [](Layout& at) {
         fs::create_directories(at.file.parent_path());
         ASSERT_EQ(::mkfifo(at.file.c_str(), 0600), 0);
     },
     "it is not a regular file", false},
    {"a file outside the root", [](Layout& at) { at.file = at.target; },
     "it is not a file inside the repository"},
};

std::string expected_refusal(const Layout& at, std::string reason) {
    if (const auto found = reason.find("OUTSIDE"); found != std::string::npos)
        reason.replace(found, 7, at.outside.path().string());
    return left_alone(at.file, reason);
}

TEST(RepositoryFiles, EveryWayOfUsingAFileRefusesTheSameFiles) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        Layout at(c.make);
        const RepositoryFiles files(at.repo.path());
        const std::string before = read_file(at.target);
        const auto was = fs::is_regular_file(fs::symlink_status(at.file))
                             ? std::optional(read_file(at.file))
                             : std::nullopt;
        EXPECT_EQ(files.refusal(at.file),
                  c.refused ? std::optional(expected_refusal(at, *c.refused)) : std::nullopt);

        const auto read_back = files.read(at.file, 1024);
        const auto appended = files.append(at.file, "new\n", fs::perms(0600));
        const auto removed = files.remove(at.file);
        if (c.refused) {
            ASSERT_FALSE(read_back);
            EXPECT_TRUE(is_refused(read_back.error().code));
            EXPECT_EQ(read_back.error().message, expected_refusal(at, *c.refused));
            ASSERT_FALSE(appended);
            EXPECT_TRUE(is_refused(appended.error()));
            ASSERT_FALSE(removed);
            EXPECT_TRUE(is_refused(removed.error()));
            EXPECT_TRUE(fs::exists(fs::symlink_status(at.file)));
        } else {
            ASSERT_TRUE(read_back);
            EXPECT_EQ(*read_back, was);
            EXPECT_TRUE(appended);
            ASSERT_TRUE(removed);
            EXPECT_TRUE(*removed);
            EXPECT_FALSE(fs::exists(at.file));
        }
        const auto written = files.write(at.file, "whole\n");
        if (c.write_refused) {
            ASSERT_FALSE(written);
            EXPECT_TRUE(is_refused(written.error()));
            EXPECT_THROW(files.write_or_throw(at.file, "whole\n"), LeftAlone);
        } else {
            EXPECT_TRUE(written);
            EXPECT_EQ(read_file(at.file), "whole\n");
        }
        EXPECT_EQ(read_file(at.target), before);
    }
}

TEST(RepositoryFiles, PathsAreTheRootsOwnOrRelativeToIt) {
    TempDir repo;
    const RepositoryFiles files(repo / "." / "");
    ASSERT_TRUE(files.write(".tavrin/.platform/a.yaml", "a: 1\n"));
    EXPECT_EQ(read_file(repo / ".tavrin/.platform/a.yaml"), "a: 1\n");
    const auto read_back = files.read(repo / ".tavrin/.platform/a.yaml", 100);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, std::optional<std::string>("a: 1\n"));
    EXPECT_EQ(files.refusal("../elsewhere"),
              left_alone(repo / "../elsewhere", "it is not a file inside the repository"));
}

TEST(RepositoryFiles, AppendsCreateAndExtendARegularFile) {
    TempDir repo;
    const RepositoryFiles files(repo.path());
    const fs::path file = repo / ".tavrin/.platform/log.jsonl";
    ASSERT_TRUE(files.make_folder(file.parent_path()));
    ASSERT_TRUE(files.append(file, "one\n", fs::perms(0600)));
    ASSERT_TRUE(files.append(file, "two\n", fs::perms(0600)));
    EXPECT_EQ(read_file(file), "one\ntwo\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
}

TEST(RepositoryFiles, AReadOverTheBoundIsRefusedAsTooLarge) {
    TempDir repo;
    write_file(repo / "big", std::string(2048, 'x'));
    const auto read_back = RepositoryFiles(repo.path()).read(repo / "big", 1024);
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error().code,
              bounded_file::make_error_code(bounded_file::Refusal::too_large));
}

TEST(RepositoryFiles, ARefusalIsSaidOnceAndWithoutControlCharacters) {
    log::detail::forget_said_warnings();
    TempDir repo;
    const fs::path file = repo / ".tavrin/\x1b[2Jlog";
    fs::create_directories(file.parent_path());
    fs::create_symlink("/etc/passwd", file);
    const RepositoryFiles files(repo.path());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(files.read(file, 1024));
    EXPECT_FALSE(files.append(file, "x", fs::perms(0600)));
    EXPECT_FALSE(files.write(file, "x"));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, repo.path().string() +
                        "/.tavrin/[2Jlog is left alone: .tavrin/[2Jlog is a link to /etc/passwd\n");
}

// A step hears every refusal said while it runs, through any files, once each: one said before
// it began, and not repeated on the terminal, is still one it met.
TEST(RepositoryFiles, HeardRefusalsKeepEachRefusalSaidMeanwhileOnce) {
    TempDir repo;
    fs::create_directories(repo / ".tavrin");
    fs::create_symlink("/etc/passwd", repo / ".tavrin/a");
    fs::create_symlink("/etc/passwd", repo / ".tavrin/b");
    fs::create_symlink("/etc/passwd", repo / ".tavrin/c");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RepositoryFiles(repo.path()).read(repo / ".tavrin/a", 1024));
    std::vector<std::string> heard;
    {
        const HeardRefusals listening;
        EXPECT_FALSE(RepositoryFiles(repo.path()).read(repo / ".tavrin/a", 1024));
        const RepositoryFiles files(repo.path());
        EXPECT_FALSE(files.read(repo / ".tavrin/b", 1024));
        EXPECT_FALSE(files.write(repo / ".tavrin/b", "x"));
        heard = listening.heard();
    }
    EXPECT_FALSE(RepositoryFiles(repo.path()).read(repo / ".tavrin/c", 1024));
    (void)testing::internal::GetCapturedStderr();
    const auto refusal = [&](const char* name) {
        return left_alone(repo / ".tavrin" / name,
                          ".tavrin/" + std::string(name) + " is a link to /etc/passwd");
    };
    EXPECT_EQ(heard, (std::vector<std::string>{refusal("a"), refusal("b")}));
}

TEST(RepositoryFiles, RefusesEveryFolderReachedThroughALink) {
    const auto link = [](const char* at, const char* to) {
        return [=](const fs::path& repo, const fs::path& outside) {
            fs::create_directories((repo / at).parent_path());
            fs::create_directory_symlink(std::string(to) == "outside" ? outside : fs::path(to),
                                         repo / at);
        };
    };
    const auto nothing = [](const fs::path&, const fs::path&) {};
    const struct {
        const char* name;
        std::function<void(const fs::path& repo, const fs::path& outside)> make;
        const char* folder;
        // The text the refusal ends with, or none when the folder may be used.
        std::optional<std::string> refused;
    } cases[] = {
        {"nothing there yet", nothing, ".tavrin/.platform/skills", std::nullopt},
        {"real folders",
         [](const fs::path& repo, const fs::path&) {
             fs::create_directories(repo / ".tavrin/.platform/skills");
         },
         ".tavrin/.platform/skills", std::nullopt},
        {"the platform folder links out", link(".tavrin/.platform", "outside"),
         ".tavrin/.platform/skills", ".tavrin/.platform is a link to OUTSIDE"},
        {"the tool folder links out", link(".tavrin", "outside"), ".tavrin/.platform",
         ".tavrin is a link to OUTSIDE"},
        {"the specs folder links up", link(".tavrin/specs", "../.."), ".tavrin/specs",
         ".tavrin/specs is a link to ../.."},
        {"a link to a folder inside the repository", link(".tavrin/docs", "../src"), ".tavrin/docs",
         ".tavrin/docs is a link to ../src"},
        {"a dangling link", link(".tavrin/.platform", "/nowhere/at/all"), ".tavrin/.platform",
         ".tavrin/.platform is a link to /nowhere/at/all"},
        {"a folder outside the repository", nothing, "../elsewhere",
         "it is not a folder inside the repository"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir repo;
        TempDir outside;
        fs::create_directory(repo / "src");
        c.make(repo.path(), outside.path());
        const RepositoryFiles files(repo.path());
        const fs::path folder = (repo / c.folder).lexically_normal();
        const auto message = files.folder_refusal(folder);
        if (!c.refused) {
            EXPECT_EQ(message, std::nullopt);
            EXPECT_TRUE(files.usable_folder(folder));
            EXPECT_NO_THROW(files.require_folder(folder));
            EXPECT_TRUE(files.make_folder(folder));
            continue;
        }
        std::string expected = *c.refused;
        if (const auto at = expected.find("OUTSIDE"); at != std::string::npos)
            expected.replace(at, 7, outside.path().string());
        EXPECT_EQ(message, left_alone(folder, expected));
        EXPECT_FALSE(files.usable_folder(folder));
        EXPECT_THROW(files.require_folder(folder), LeftAlone);
        EXPECT_FALSE(files.make_folder(folder));
        EXPECT_TRUE(fs::is_empty(outside.path()));
    }
}

// Links a repository keeps inside itself for its agents' files, and those it must not follow.
TEST(RepositoryFiles, FilesFollowingLinksInsideFollowOnlyLinksThatStayInTheTree) {
    const struct {
        const char* name;
        const char* link;    // relative to the root
        const char* target;  // as the link holds it; OUTSIDE stands for a folder outside
        const char* file;    // what is written, relative to the root
        // Where the write lands, relative to the root; none when it is refused.
        std::optional<const char*> lands;
    } cases[] = {
        {"a file to a file beside it", "CLAUDE.md", "AGENTS.md", "CLAUDE.md", "AGENTS.md"},
        {"a folder to a folder of the tree", ".claude", "tools/agent-config",
         ".claude/settings.json", "tools/agent-config/settings.json"},
        {"an absolute link into the tree", ".cursor", "ROOT/tools/agent-config",
         ".cursor/rules/a.mdc", "tools/agent-config/rules/a.mdc"},
        {"a chain of links inside", "CLAUDE.md", "docs/CLAUDE.md", "CLAUDE.md", "AGENTS.md"},
        {"out of the tree", "CLAUDE.md", "OUTSIDE/notes.md", "CLAUDE.md", std::nullopt},
        {"out and back in", "CLAUDE.md", "../REPO/AGENTS.md", "CLAUDE.md", std::nullopt},
        {"into git's folder", ".claude", ".git/hooks", ".claude/settings.json", std::nullopt},
        {"into the tool's folder", "CLAUDE.md", ".tavrin/.platform/config.yaml", "CLAUDE.md",
         std::nullopt},
        {"into git's hooks folder", ".claude", ".githooks", ".claude/settings.json", std::nullopt},
        {"into a folder on the way made in git's folder", ".cursor", ".git/hooks",
         ".cursor/rules/a.mdc", std::nullopt},
        {"into a closed file", "CLAUDE.md", "scripts/gate.sh", "CLAUDE.md", std::nullopt},
        {"into a submodule's git pointer", "AGENTS.md", "sub/.git", "AGENTS.md", std::nullopt},
        {"into a nested checkout's git folder", ".claude", "vendor/lib/.git",
         ".claude/settings.json", std::nullopt},
        {"into a folder made below a nested git folder", ".cursor", "vendor/lib/.git",
         ".cursor/rules/a.mdc", std::nullopt},
        {"to nothing", "CLAUDE.md", "MISSING.md", "CLAUDE.md", std::nullopt},
        {"in a loop", "CLAUDE.md", "CLAUDE.md", "CLAUDE.md", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir repo;
        TempDir outside;
        write_file(repo / "AGENTS.md", "agents\n");
        write_file(repo / "tools/agent-config/settings.json", "{}\n");
        write_file(repo / ".git/hooks/pre-commit", "#!/bin/sh\n");
        write_file(repo / ".githooks/pre-commit", "#!/bin/sh\n");
        write_file(repo / ".tavrin/.platform/config.yaml", "project_id: 1\n");
        write_file(repo / "scripts/gate.sh", "#!/bin/sh\n");
        write_file(repo / "sub/.git", "gitdir: ../.git/modules/sub\n");
        write_file(repo / "vendor/lib/.git/HEAD", "ref: refs/heads/main\n");
        write_file(outside / "notes.md", "mine\n");
        fs::create_directories(repo / "docs");
        fs::create_symlink("../AGENTS.md", repo / "docs/CLAUDE.md");
        std::string target = c.target;
        for (const auto& [word, by] : {std::pair<std::string, fs::path>{"OUTSIDE", outside.path()},
                                       {"ROOT", repo.path()},
                                       {"REPO", repo.path().filename()}})
            if (const auto at = target.find(word); at != std::string::npos)
                target.replace(at, word.size(), by.string());
        fs::remove(repo / c.link);
        fs::create_symlink(target, repo / c.link);
        const auto before = test::snapshot_files(outside.path());
        const auto inside_before = test::snapshot_entries(repo.path());
        const RepositoryFiles files = RepositoryFiles::following_links_inside(repo.path(), [] {
            return std::vector<fs::path>{".git", ".tavrin", ".githooks", "scripts/gate.sh"};
        });

        const auto written = files.write(repo / c.file, "new\n");
        EXPECT_TRUE(fs::is_symlink(repo / c.link));
        EXPECT_EQ(test::snapshot_files(outside.path()), before);
        if (!c.lands) {
            ASSERT_FALSE(written);
            EXPECT_TRUE(is_refused(written.error()));
            EXPECT_TRUE(files.refusal(repo / c.file));
            EXPECT_FALSE(files.read(repo / c.file, 100));
            // Nothing changed in the tree either, not even an empty folder made on the way.
            EXPECT_EQ(test::snapshot_entries(repo.path()), inside_before);
            continue;
        }
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(read_file(repo / *c.lands), "new\n");
        EXPECT_EQ(files.refusal(repo / c.file), std::nullopt);
        const auto read_back = files.read(repo / c.file, 100);
        ASSERT_TRUE(read_back);
        EXPECT_EQ(*read_back, std::optional<std::string>("new\n"));
        // Files that follow no link refuse the same link.
        EXPECT_TRUE(RepositoryFiles(repo.path()).refusal(repo / c.file));
    }
}

TEST(RepositoryFiles, ALinkIsRemovedOnlyAsALinkAndNeverThroughOne) {
    TempDir repo;
    TempDir outside;
    write_file(outside / "kept/SKILL.md", "theirs\n");
    fs::create_directories(repo / ".claude/skills");
    fs::create_directory_symlink(outside / "kept", repo / ".claude/skills/tavrin-x");
    const RepositoryFiles files(repo.path());
    EXPECT_FALSE(files.remove_tree(repo / ".claude/skills/tavrin-x"));
    EXPECT_FALSE(files.remove(repo / ".claude/skills/tavrin-x/SKILL.md"));
    const auto removed = files.remove_link(repo / ".claude/skills/tavrin-x");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / ".claude/skills/tavrin-x")));
    EXPECT_EQ(read_file(outside / "kept/SKILL.md"), "theirs\n");
    const auto again = files.remove_link(repo / ".claude/skills/tavrin-x");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST(RepositoryFiles, AMoveNeverReplacesWhatStandsAtTheTarget) {
    TempDir repo;
    write_file(repo / "a/one", "1\n");
    write_file(repo / "b/one", "taken\n");
    const RepositoryFiles files(repo.path());
    const auto refused = files.move(repo / "a", repo / "b");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error() == std::errc::file_exists ||
                refused.error() == std::errc::directory_not_empty);
    ASSERT_TRUE(files.move(repo / "a", repo / "c"));
    EXPECT_EQ(read_file(repo / "c/one"), "1\n");
    EXPECT_FALSE(fs::exists(repo / "a"));
}

TEST(RepositoryFiles, AListingShowsEachEntrysOwnType) {
    TempDir repo;
    write_file(repo / "d/file", "x");
    fs::create_directory(repo / "d/folder");
    fs::create_symlink("file", repo / "d/link");
    const auto listed = RepositoryFiles(repo.path()).list(repo / "d");
    ASSERT_TRUE(listed);
    ASSERT_TRUE(*listed);
    std::map<std::string, fs::file_type> types;
    for (const Entry& entry : **listed) types[entry.name] = entry.type;
    EXPECT_EQ(types, (std::map<std::string, fs::file_type>{{"file", fs::file_type::regular},
                                                           {"folder", fs::file_type::directory},
                                                           {"link", fs::file_type::symlink}}));
    const auto missing = RepositoryFiles(repo.path()).list(repo / "none");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace tavrin::repository_files
