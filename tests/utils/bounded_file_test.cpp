/*
 * Checks bounded reading against real files in a temporary folder, from whole reads in one call,
 * through a file that is already open, to reading line by line. The whole read and the opened file
 * hand back a refusal as an error value, while the line reader just stops giving lines and must be
 * asked with failed() whether an error was the cause. Many sizes sit right at a limit or at the
 * one MiB first read, the edges where data could be lost or split.
 */
#include "tavrin/utils/bounded_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/guarded.hpp"
#include "support/temp.hpp"

namespace tavrin::bounded_file {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(BoundedFile, ReadsARegularFileUpToItsLimit) {
    TempDir dir;
    write_file(dir / "four", "abcd");
    // The limit is inclusive: four bytes pass a limit of 4, and further down an empty file passes
    // a limit of 0.
    EXPECT_EQ(read(dir / "four", 4), "abcd");
    EXPECT_EQ(read(dir / "four", 100), "abcd");
    write_file(dir / "empty", "");
    EXPECT_EQ(read(dir / "empty", 0), "");
    fs::create_symlink(dir / "four", dir / "link");
    EXPECT_EQ(read(dir / "link", 4), "abcd");

    const auto missing = read(dir / "missing", 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(BoundedFile, AFileOverTheLimitIsRefusedAndTheErrorSaysTheLimit) {
    TempDir dir;
    write_file(dir / "big", std::string(4 * 1024 + 1, 'x'));
    const auto refused = read(dir / "big", 4 * 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, make_error_code(Refusal::too_large));
    EXPECT_EQ(refused.error().message, "larger than the 4 KiB limit");
    EXPECT_EQ(too_large(CONFIG_MAX_BYTES).message, "larger than the 4 MiB limit");
    EXPECT_EQ(too_large(10).message, "larger than the 10 bytes limit");
    const std::string what = to_exception("cannot read file", dir / "big", refused.error()).what();
    EXPECT_NE(what.find("cannot read file (larger than the 4 KiB limit)"), std::string::npos)
        << what;
}

TEST(BoundedFile, WhatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
    for (const test::HostileEntry& entry : test::hostile_entries()) {
        TempDir dir;
        const fs::path path = dir / "config.yaml";
        entry.make(path);
        const std::error_code expected =
            make_error_code(entry.is_regular_file ? Refusal::too_large : Refusal::not_regular_file);
        const std::string outcome = test::run_guarded([&] {
            const auto whole = read(path, CONFIG_MAX_BYTES);
            if (whole || whole.error().code != expected) return false;
            if (entry.is_regular_file) return true;
            // The constructor hands back no error, so the refusal shows only once next() yields
            // nothing and failed() is true.
            LineReader lines(path, 1024);
            return whole.error().message == "not a regular file" && !lines.next() && lines.failed();
        });
        EXPECT_EQ(outcome, "passed") << entry.kind;
    }
}

TEST(BoundedFile, AnOpenFileSniffsAndReadsFromTheStartWhateverWasReadBefore) {
    TempDir dir;
    write_file(dir / "text", "plain text");
    // The length is given because a string built from the bare literal would end at the NUL, after
    // "ab".
    write_file(dir / "binary", std::string("ab\0cd", 5));
    auto text = RegularFile::open(dir / "text");
    ASSERT_TRUE(text);
    char first[5];
    // This raw read moves the descriptor's own offset to 5. If the calls below went on from there,
    // read_up_to(5) would give " text" instead of "plain".
    ASSERT_EQ(::read(text->descriptor(), first, sizeof first), 5);
    EXPECT_FALSE(text->sniffs_binary(8192));
    EXPECT_EQ(text->read_up_to(5), "plain");
    EXPECT_EQ(text->read_up_to(1000), "plain text");
    EXPECT_EQ(text->read_up_to(0), "");

    auto binary = RegularFile::open(dir / "binary");
    ASSERT_TRUE(binary);
    // The NUL has index 2, so a sample of three bytes takes it in.
    EXPECT_TRUE(binary->sniffs_binary(3));
    EXPECT_FALSE(binary->sniffs_binary(2));  // the NUL lies past the sample
}

TEST(BoundedFile, AReadFollowsAFileThatGrewSinceItWasOpened) {
    TempDir dir;
    write_file(dir / "log", "one\n");
    auto file = RegularFile::open(dir / "log");
    ASSERT_TRUE(file);
    const std::string more(3 * MIB, 'x');
    std::ofstream(dir / "log", std::ios::app) << more;
    // size() keeps the four bytes seen at opening and is no measure of what a read returns; the
    // argument of read_up_to is what bounds that.
    EXPECT_EQ(file->size(), 4u);
    EXPECT_EQ(file->read_up_to(10 * MIB)->size(), 4 + more.size());
    EXPECT_EQ(file->read_up_to(MIB)->size(), MIB);
}

TEST(BoundedFile, AnAdoptedDescriptorIsJudgedAsAnOpenedPathIs) {
    TempDir dir;
    write_file(dir / "file", "abc");
    auto file = RegularFile::adopt(unique_fd::UniqueFd(::open((dir / "file").c_str(), O_RDONLY)));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->read_up_to(10), "abc");
    // Opening a folder read-only succeeds on POSIX, so the refusal comes from adopt() and not from
    // a bad descriptor.
    auto folder = RegularFile::adopt(unique_fd::UniqueFd(::open(dir.path().c_str(), O_RDONLY)));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, make_error_code(Refusal::not_regular_file));
}

TEST(BoundedFileLines, LinesEndAtLfCrLfAndLoneCrAcrossChunkBoundaries) {
    TempDir dir;
    const fs::path path = dir / "lines.txt";
    // A CR LF pair split by the first read (one MiB), and a line longer than several reads.
    const std::string before_split(MIB - 1, 'y');
    const std::string long_line(3 * MIB + 5, 'x');
    // Besides the split pair, the text holds a lone CR between b and c and an empty line between
    // two LFs. It stops without a line end, and "last" must still come out.
    write_file(path, before_split + "\r\na\r\nb\rc\n\n" + long_line + "\nlast");

    LineReader lines(path, 4 * MIB);
    std::vector<std::string> seen;
    while (const auto line = lines.next()) seen.emplace_back(*line);

    EXPECT_FALSE(lines.failed());
    EXPECT_EQ(seen, (std::vector<std::string>{before_split, "a", "b", "c", "", long_line, "last"}));
    EXPECT_EQ(lines.skipped(), 0u);
    // A CR that ends both the first read and the file, after a line already handed out.
    const std::string before_cr(MIB - 4, 'z');
    // 3 + (MIB - 4) + 1 bytes make exactly one MiB. The final CR must end its line without adding
    // an empty one after it.
    write_file(path, "ab\n" + before_cr + "\r");
    LineReader ending(path, 4 * MIB);
    seen.clear();
    while (const auto line = ending.next()) seen.emplace_back(*line);
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", before_cr}));

    LineReader missing(dir / "missing", 4 * MIB);
    EXPECT_FALSE(missing.next());
    EXPECT_TRUE(missing.failed());
}

TEST(BoundedFileLines, ALineOverTheLimitIsSkippedWherePrefixAndTailLie) {
    TempDir dir;
    const fs::path path = dir / "lines";
    const std::string long_line(3 * MIB, 'x');  // spans several chunks
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"in the middle", "one\n" + long_line + "\r\ntwo\n", {"one", "two"}},
        {"at the end without a line end", "one\n" + long_line, {"one"}},
        {"at the start", long_line + "\rtwo", {"two"}},
        {"just over the limit", "one\n" + std::string(11, 'y') + "\ntwo", {"one", "two"}},
    };
    for (const Case& c : cases) {
        write_file(path, c.text);
        // Eleven bytes meet a limit of 10 in the last case; in the others a 3 MiB line meets a
        // limit of 1 MiB. Wrapping the name in std::string compares the text and not two pointers.
        LineReader lines(path, c.name == std::string("just over the limit") ? 10 : MIB);
        std::vector<std::string> seen;
        while (const auto line = lines.next()) seen.emplace_back(*line);
        EXPECT_EQ(seen, c.expected) << c.name;
        // This counts lines, not chunks: the 3 MiB line adds one, however many reads it took.
        EXPECT_EQ(lines.skipped(), 1u) << c.name;
        EXPECT_FALSE(lines.failed()) << c.name;
    }
}

TEST(BoundedFileLines, AnOverlongLineIsNeverHeldWhole) {
    TempDir dir;
    const fs::path path = dir / "sparse";
    // 256 MiB of NUL bytes without a line end cost no disk; then one short line.
    write_file(path, "");
    fs::resize_file(path, 256 * MIB);
    std::ofstream(path, std::ios::app) << "\nafter\n";
    // The 64 MiB of extra memory are a quarter of the overlong line, so a reader that gathered the
    // whole line before dropping it would not pass.
    const std::string outcome = test::run_guarded(
        [&] {
            LineReader lines(path, MIB);
            const auto line = lines.next();
            return line == "after" && lines.skipped() == 1 && !lines.next();
        },
        {.extra_memory = 64 * MIB});
    EXPECT_EQ(outcome, "passed");
}

}  // namespace
}  // namespace tavrin::bounded_file
