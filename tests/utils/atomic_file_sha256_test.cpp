/*
 * Checks that a file is replaced as a whole or left as it was, and that two-part SHA-256 input
 * gives the known digest. The write tests work out the temporary name from the target's name and
 * this process's own number, then place links, folders or leftovers there before writing. Others
 * cover the removal of temporaries left by ended processes, a rename that refuses an occupied
 * name, and appending without following links. Each test works in its own temporary directory, and
 * the results are read back from disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/process_ids.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/sha256.hpp"

namespace tavrin {
namespace {

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    // The folder "nested" does not exist yet; by default the write creates missing parents.
    auto target = dir / "nested" / "config.yaml";
    ASSERT_TRUE(atomic_file::write(target, "one\n"));
    ASSERT_TRUE(atomic_file::write(target, "two\n"));
    EXPECT_EQ(test::read_file(target), "two\n");
    int entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
        (void)entry;
        ++entries;
    }
    // Only the target may remain, so a temporary left by either write would raise the count.
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, ExplicitModeIsExactAndExistingModeIsKept) {
    test::TempDir dir;
    auto target = dir / "secret";
    ASSERT_TRUE(atomic_file::write(target, "x", {.mode = std::filesystem::perms(0600)}));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No mode is given this time, so the 0600 of the file being replaced has to be carried over;
    // otherwise rewriting a private file could open it to others.
    ASSERT_TRUE(atomic_file::write(target, "y"));
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureLeavesTheOldContent) {
    test::TempDir dir;
    auto target = dir / "file";
    ASSERT_TRUE(atomic_file::write(target, "old"));
    // The temporary name is a directory, so the write cannot start.
    std::filesystem::create_directory(dir / ("file." + std::to_string(::getpid()) + ".tmp"));
    // The failure comes before the target is touched, so the old content is still whole.
    EXPECT_FALSE(atomic_file::write(target, "new"));
    EXPECT_EQ(test::read_file(target), "old");
}

TEST(AtomicFile, WriteOrThrowReportsTheStepErrorUnderTheCallersWords) {
    test::TempDir dir;
    const auto target = dir / "missing" / "file";
    // An empty text selects the default message with the target's path; any other text takes its
    // place.
    for (const std::string what : {"", "cannot write the cache"}) {
        try {
            // Without creation of parents the missing folder makes the write fail, which gives the
            // error code checked below.
            atomic_file::write_or_throw(target, "x", {.create_parents = false}, what);
            ADD_FAILURE() << "no error for a missing folder";
        } catch (const std::filesystem::filesystem_error& error) {
            const std::string expected = what.empty() ? "Cannot write " + target.string() : what;
            // The message is searched and not compared, because filesystem_error adds paths and a
            // reason in a form the library chooses.
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
            // The error names the file the caller asked for, not the temporary one.
            EXPECT_EQ(error.path1(), target);
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        }
    }
}

TEST(AtomicFile, WhatSitsAtTheTemporaryNameIsNeverWrittenThrough) {
    test::TempDir dir;
    const auto target = dir / "config.yaml";
    // The write runs in this same process, so the test can predict the name it will use.
    const std::string temp_name = "config.yaml." + std::to_string(::getpid()) + ".tmp";
    const auto victim = dir / "victim";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link to another file",
         [&] { std::filesystem::create_symlink(victim, dir / temp_name); }},
        {"a dangling link",
         [&] { std::filesystem::create_symlink(dir / "nowhere", dir / temp_name); }},
        {"a leftover of a crashed run", [&] { test::write_file(dir / temp_name, "stale"); }},
    };
    for (const auto& c : cases) {
        // Written anew in each round, so damage from one case cannot show up in the next.
        test::write_file(victim, "precious");
        c.plant();
        ASSERT_TRUE(atomic_file::write(target, "new")) << c.name;
        EXPECT_EQ(test::read_file(target), "new") << c.name;
        EXPECT_EQ(test::read_file(victim), "precious") << c.name;
        // Opening a dangling link for creation would create the file it points to. Its absence
        // shows that the link was not followed.
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << c.name;
        // The name must also be free again for the next case, since create_symlink fails on an
        // existing entry.
        EXPECT_FALSE(std::filesystem::is_symlink(dir / temp_name)) << c.name;
    }
}

// Directory order is unspecified, so the names are sorted to allow a comparison of whole lists.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, TheNextWriteRemovesOnlyTheTemporariesThatEndedRunsLeft) {
    const std::string ended = std::to_string(test::ended_process_id());
    // The parent process is normally alive while the test runs, so a temporary with its number may
    // still be in use and must stay.
    const std::string running = std::to_string(::getppid());
    struct Case {
        const char* target;
        atomic_file::TempName naming;
        // When false, only temporaries of the target itself may go; when true, those of other
        // files in the folder go as well.
        bool sweep_folder;
        std::vector<std::string> abandoned;  // removed by the write
        std::vector<std::string> kept;       // left as they are
    };
    // If the ended process were 4242, rules.yaml.4242.tmp would go, while 04242, -4242, 4242x and
    // an empty number stay, because only the exact form the writer produces counts. In the swept
    // folder b.yaml.7.4242.tmp goes as the temporary of a file called b.yaml.7, but .4242.tmp and
    // 4242.tmp stay, having no file name in front of the number.
    const Case cases[] = {
        {"rules.yaml",
         {},
         false,
         {"rules.yaml." + ended + ".tmp"},
         {"rules.yaml." + running + ".tmp",  // a writer still at work
          "rules.yaml.0" + ended + ".tmp", "rules.yaml.-" + ended + ".tmp", "rules.yaml..tmp",
          "rules.yaml." + ended + ".tmp.bak", "rules.yaml." + ended + "x.tmp",
          "xrules.yaml." + ended + ".tmp", "tavrinrules.yaml." + ended + ".tmp",
          "rules.yaml.tavrin-tmp." + ended}},
        {"settings.json",
         {.before_pid = ".tavrin-tmp.", .after_pid = ""},
         false,
         {"settings.json.tavrin-tmp." + ended},
         {"settings.json.tavrin-tmp." + running, "settings.json." + ended + ".tmp",
          "settings.json.tavrin-tmp." + ended + ".old"}},
        // A folder that is the writer's own: the leftovers of every file in it go.
        {"a.yaml",
         {},
         true,
         {"a.yaml." + ended + ".tmp", "b.yaml." + ended + ".tmp", "b.yaml.7." + ended + ".tmp"},
         {"b.yaml." + running + ".tmp", "." + ended + ".tmp", "b.yaml.0" + ended + ".tmp",
          "b.yaml." + ended + ".tmp.bak", "b.yaml." + ended + "x.tmp", ended + ".tmp", "b.yaml"}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        for (const auto& name : c.abandoned) test::write_file(dir / name, "half");
        for (const auto& name : c.kept) test::write_file(dir / name, "other");
        ASSERT_TRUE(atomic_file::write(dir / c.target, "new",
                                       {.temp_name = c.naming, .sweep_folder = c.sweep_folder}))
            << c.target;
        // The folder must hold exactly the kept files and the target, which catches a leftover as
        // well as a file removed by mistake.
        std::vector<std::string> expected = c.kept;
        expected.emplace_back(c.target);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir.path()), expected) << c.target;
    }
}

TEST(AtomicFile, ALinkOrAFolderUnderAnAbandonedTemporaryNameIsNeitherFollowedNorRemoved) {
    // The name fits the pattern of an abandoned temporary exactly, so only the kind of entry can
    // save it from removal.
    const std::string name = "config.yaml." + std::to_string(test::ended_process_id()) + ".tmp";
    const std::function<void(const std::filesystem::path&)> plants[] = {
        [](const auto& at) { std::filesystem::create_symlink(at.parent_path() / "victim", at); },
        [](const auto& at) { std::filesystem::create_directory(at); },
    };
    for (const auto& plant : plants) {
        test::TempDir dir;
        test::write_file(dir / "victim", "precious");
        plant(dir / name);
        ASSERT_TRUE(atomic_file::write(dir / "config.yaml", "new"));
        // symlink_status looks at the entry itself, so this shows that the link is still there and
        // not merely its target.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / name)));
        EXPECT_EQ(test::read_file(dir / "victim"), "precious");
    }
}

TEST(AtomicFile, NoReplaceRenameMovesOnlyOntoAFreeName) {
    test::TempDir dir;
    test::write_file(dir / "a", "a");
    test::write_file(dir / "taken", "kept");
    std::filesystem::create_directories(dir / "tree" / "inner");
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_symlink("a", dir / "link");

    // An existing entry, even an empty directory a plain rename would replace, stays.
    for (const auto& [from, to] :
         {std::pair{"a", "taken"}, std::pair{"tree", "empty"}, std::pair{"link", "taken"}}) {
        // The pairs cover a file onto a file, a folder onto an empty folder, and a link onto a
        // file.
        auto moved = atomic_file::rename_no_replace(dir / from, dir / to);
        ASSERT_FALSE(moved) << from;
        EXPECT_EQ(moved.error(), std::errc::file_exists);
        // A refused move must leave the source in place; for the link, the link itself is checked.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / from)));
    }
    EXPECT_EQ(test::read_file(dir / "taken"), "kept");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "tree" / "inner"));

    // The successful moves come last because they use up the sources that the refusals above need.
    ASSERT_TRUE(atomic_file::rename_no_replace(dir / "a", dir / "b"));
    ASSERT_TRUE(atomic_file::rename_no_replace(dir / "tree", dir / "moved"));
    EXPECT_EQ(test::read_file(dir / "b"), "a");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "moved" / "inner"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_FALSE(atomic_file::rename_no_replace(dir / "missing", dir / "c"));
}

TEST(AtomicFile, AppendsOnlyToARegularFileReachedWithoutALink) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "status.jsonl";
    const auto owner_only =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    ASSERT_TRUE(atomic_file::append_to_file(file, "one\n", owner_only));
    // The wide permissions have no effect here, because the file already exists and the mode
    // applies only at creation.
    ASSERT_TRUE(atomic_file::append_to_file(file, "two\n", std::filesystem::perms::all));
    EXPECT_EQ(test::read_file(file), "one\ntwo\n");
    EXPECT_EQ(std::filesystem::status(file).permissions(), owner_only);  // set when created

    const std::filesystem::path link = dir / "link.jsonl";
    std::filesystem::create_symlink(file, link);
    // The link leads to an ordinary file that could be appended to, yet it is refused with the
    // code for a link that must not be followed.
    EXPECT_EQ(atomic_file::append_to_file(link, "x\n", owner_only).error(),
              std::make_error_code(std::errc::too_many_symbolic_link_levels));
    const std::filesystem::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no reader: a blocking open would stall
    EXPECT_FALSE(atomic_file::append_to_file(fifo, "x\n", owner_only));
    // Unchanged content shows that the append through the link did not reach its target.
    EXPECT_EQ(test::read_file(file), "one\ntwo\n");
}

TEST(Sha256, KnownDigestsInOneCallAndStreamed) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The digest expected below is the known one for "abc", so input split across calls must give
    // the same result as input passed at once.
    Sha256 streamed;
    streamed.update("ab");
    streamed.update("c");
    EXPECT_EQ(streamed.hex_digest(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavrin
