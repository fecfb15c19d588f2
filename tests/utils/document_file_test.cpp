/*
 * Checks that a JSON or YAML file inside a repository folder becomes the expected Value, or else a
 * failure that tells which step refused it. A document passes through reading, decoding and
 * parsing in that order, and each bad file here is built to get as far as one of these steps and
 * no further.
 */
#include "tavrin/utils/document_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp.hpp"

namespace tavrin::document_file {
namespace {

using test::TempDir;
using test::write_file;

TEST(DocumentFile, ReadsJsonAndYamlWhateverTheLineEnds) {
    TempDir dir;
    write_file(dir / "a.json", "{\"k\": [1, 2]}");
    EXPECT_EQ(
        read(repository_files::RepositoryFiles(dir.path()), dir / "a.json", Format::json, 100),
        Value(Map{{"k", List{1, 2}}}));
    for (const std::string end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(end.size());
        // The block text under "b" must come out with plain LF ends and without its indent,
        // whichever line end the file used, so one expected value serves all three rounds.
        write_file(dir / "a.yaml",
                   "a: 1" + end + "b: |" + end + "  two lines" + end + "  here" + end);
        const auto document =
            read(repository_files::RepositoryFiles(dir.path()), dir / "a.yaml", Format::yaml, 100);
        ASSERT_TRUE(document) << document.error().message;
        EXPECT_EQ(*document, Value(Map{{"a", 1}, {"b", "two lines\nhere\n"}}));
    }
    // An empty YAML file is a success that holds the null Value, not a parse failure.
    write_file(dir / "empty.yaml", "");
    EXPECT_EQ(
        read(repository_files::RepositoryFiles(dir.path()), dir / "empty.yaml", Format::yaml, 100),
        Value());
}

// Each step that refuses says so, with the file's name, and a refused read keeps its reason.
TEST(DocumentFile, NamesTheStepThatRefusedTheFile) {
    TempDir dir;
    // Nine bytes, read below with a limit of 4, so the read refuses it although it is valid JSON.
    write_file(dir / "big.json", "[1, 2, 3]");
    // The byte FF never occurs in UTF-8, so this file is read without trouble and fails at
    // decoding.
    write_file(dir / "latin1.yaml", "k: \xff\n");
    write_file(dir / "broken.json", "{\"k\": ");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    struct Case {
        std::string name;
        Format format;
        Failure::Step step;
        std::string message_part;
        std::size_t max_bytes = 100;
    };
    for (const Case& c : {Case{"missing", Format::json, Failure::Step::read, "cannot read"},
                          Case{"fifo", Format::yaml, Failure::Step::read, "fifo"},
                          Case{"big.json", Format::json, Failure::Step::read, "limit", 4},
                          Case{"latin1.yaml", Format::yaml, Failure::Step::decode,
                               "latin1.yaml is not valid UTF-8 text"},
                          Case{"broken.json", Format::json, Failure::Step::parse, ""}}) {
        SCOPED_TRACE(c.name);
        const auto document = read(repository_files::RepositoryFiles(dir.path()), dir / c.name,
                                   c.format, c.max_bytes);
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().step, c.step);
        // The underlying read error is present exactly when reading was the step that failed;
        // callers must not expect one after a decode or parse failure.
        EXPECT_EQ(document.error().read_error.has_value(), c.step == Failure::Step::read);
        EXPECT_NE(document.error().message.find(c.message_part), std::string::npos)
            << document.error().message;
    }
}

}  // namespace
}  // namespace tavrin::document_file
