#include "tavrin/utils/rooted_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::rooted_file {
namespace {

using test::TempDir;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A repository with `.tavrin/log.jsonl` laid out by `make`, and a file of the user outside it.
struct Layout {
    TempDir repo;
    TempDir outside;
    fs::path file = repo / ".tavrin/log.jsonl";
    fs::path target = outside / "bashrc";

    explicit Layout(const std::function<void(Layout&)>& make) {
        put(target, "the user's own\n");
        put(repo / ".git/hooks/post-commit", "#!/bin/sh\n");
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
    {"a regular file", [](Layout& at) { put(at.file, "a line\n"); }, std::nullopt, false},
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

TEST(RootedFile, EveryWayOfUsingAFileRefusesTheSameFiles) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        Layout at(c.make);
        const std::string before = contents(at.target);
        const auto was = fs::is_regular_file(fs::symlink_status(at.file))
                             ? std::optional(contents(at.file))
                             : std::nullopt;
        EXPECT_EQ(refusal(at.repo.path(), at.file),
                  c.refused ? std::optional(expected_refusal(at, *c.refused)) : std::nullopt);

        const auto read_back = read(at.repo.path(), at.file, 1024);
        const auto appended = append(at.repo.path(), at.file, "new\n", fs::perms(0600));
        const auto removed = remove(at.repo.path(), at.file);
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
        const auto written = write(at.repo.path(), at.file, "whole\n");
        if (c.write_refused) {
            ASSERT_FALSE(written);
            EXPECT_TRUE(is_refused(written.error()));
        } else {
            EXPECT_TRUE(written);
            EXPECT_EQ(contents(at.file), "whole\n");
        }
        EXPECT_EQ(contents(at.target), before);
    }
}

TEST(RootedFile, AppendsCreateAndExtendARegularFile) {
    TempDir repo;
    const fs::path file = repo / ".tavrin/.platform/log.jsonl";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(append(repo.path(), file, "one\n", fs::perms(0600)));
    ASSERT_TRUE(append(repo.path(), file, "two\n", fs::perms(0600)));
    EXPECT_EQ(contents(file), "one\ntwo\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
    const auto read_back = read(repo.path(), file, 1024);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, std::optional<std::string>("one\ntwo\n"));
}

TEST(RootedFile, AReadOverTheBoundIsRefusedAsTooLarge) {
    TempDir repo;
    put(repo / "big", std::string(2048, 'x'));
    const auto read_back = read(repo.path(), repo / "big", 1024);
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error().code,
              bounded_file::make_error_code(bounded_file::Refusal::too_large));
}

TEST(RootedFile, ARefusalIsSaidOnceAndWithoutControlCharacters) {
    log::detail::forget_said_warnings();
    TempDir repo;
    const fs::path file = repo / ".tavrin/\x1b[2Jlog";
    fs::create_directories(file.parent_path());
    fs::create_symlink("/etc/passwd", file);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read(repo.path(), file, 1024));
    EXPECT_FALSE(append(repo.path(), file, "x", fs::perms(0600)));
    EXPECT_FALSE(write(repo.path(), file, "x"));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line =
        repo.path().string() +
        "/.tavrin/[2Jlog is left alone: .tavrin/[2Jlog is a link to /etc/passwd";
    EXPECT_EQ(said, line + "\n");
}

}  // namespace
}  // namespace tavrin::rooted_file
