#include "tavrin/services/attention_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::attention_file {
namespace {

using test::read_file;
using test::TempDir;
using test::TempRepo;
using test::write_file;

std::vector<std::string> file_lines(const fs::path& root) {
    const std::string content = read_file(paths::attention_jsonl(root));
    std::vector<std::string> lines;
    for (std::string_view line : text::splitlines(content)) lines.emplace_back(line);
    return lines;
}

TEST(AttentionFile, FirstAppendCreatesTheFileAndSidecarAndWritesOneCompleteRecord) {
    TempRepo repo;
    const AttentionRecord record = append(
        repository_files::RepositoryFiles(repo.path()),
        {.kind = "permission", .text = "Allow Bash?", .agent = "claude-code", .session_id = "s-1"});
    const fs::path file = paths::attention_jsonl(repo.path());
    EXPECT_TRUE(fs::is_regular_file(file.string() + ".lock"));
    const std::string content = read_file(file);
    ASSERT_EQ(content, file_line(record) + "\n");
    std::vector<std::string> keys;
    for (const auto& [key, value] : record) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "agent", "kind", "text",
                                              "created_at"}));
    const std::string& id = record.find("id")->as_string();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;  // a version 4 UUID without its hyphens
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    EXPECT_EQ(record.find("created_at")->as_string().size(), 20u);
    EXPECT_EQ(read(repository_files::RepositoryFiles(repo.path())),
              std::vector<AttentionRecord>{record});
}

TEST(AttentionFile, KindsOutsideTheClosedSetAndLongTextsAreStoredTamed) {
    TempRepo repo;
    const std::string five_hundred_e_acute = [] {
        std::string text;
        for (int i = 0; i < 500; ++i) text += "\u00e9";
        return text;
    }();
    const struct {
        std::string kind;
        std::optional<std::string> text;
        std::string stored_kind;
        std::string stored_text;
    } cases[] = {
        {"review", "r", "review", "r"},
        {"task", "t", "task", "t"},
        {"Permission", "p", "question", "p"},
        {"", "e", "question", "e"},
        {"question", std::nullopt, "question", ""},
        {"question", std::string(501, 'x'), "question", std::string(500, 'x')},
        {"question", std::string(500, 'y'), "question", std::string(500, 'y')},
        {"question", five_hundred_e_acute + "\u00e9", "question", five_hundred_e_acute},
    };
    for (const auto& c : cases) {
        const AttentionRecord record = append(repository_files::RepositoryFiles(repo.path()),
                                              {.kind = c.kind, .text = c.text});
        EXPECT_EQ(record.find("kind")->as_string(), c.stored_kind) << c.kind;
        EXPECT_EQ(record.find("text")->as_string(), c.stored_text) << c.kind;
        EXPECT_TRUE(record.find("session_id")->is_null());
        EXPECT_TRUE(record.find("agent")->is_null());
    }
    const auto records = read(repository_files::RepositoryFiles(repo.path()));
    ASSERT_EQ(records.size(), std::size(cases));
    EXPECT_EQ(records.back().find("text")->as_string(), five_hundred_e_acute);
}

// The desktop app and scripts parse these lines with ordinary JSON readers; the file must hold
// printable ASCII only, one record per line, whatever the text carries.
TEST(AttentionFile, LinesAndTheirDisplayFormMatchPythonsJsonDumps) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    TempRepo repo;
    const std::vector<std::string> texts = {"caf\u00e9",
                                            "smile \U0001F600",
                                            "two\nlines\r\ttab",
                                            "quote \" back \\ slash /",
                                            std::string("del \x7f bell \x07 nul ") + '\0' + " end",
                                            "\u2028 sep \u0085 nel",
                                            "[bold]not markup[/bold]"};
    std::string expected_display;
    for (const auto& text : texts) {
        const AttentionRecord record =
            append(repository_files::RepositoryFiles(repo.path()),
                   {.kind = "question", .text = text, .agent = "d\u00e9vin"});
        expected_display += display_line(record) + "\n";
    }
    const std::string content = read_file(paths::attention_jsonl(repo.path()));
    for (unsigned char byte : content) EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7f));
    const std::string oracle = test::run_python(
        "import json, sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    r = json.loads(line)\n"
        "    assert json.dumps(r, separators=(',', ':')) == line, line\n"
        "    print(json.dumps(r))\n",
        content);
    EXPECT_EQ(oracle, expected_display);
    const auto records = read(repository_files::RepositoryFiles(repo.path()));
    ASSERT_EQ(records.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(records[i].find("text")->as_string(), texts[i]);
}

// Another program may write the file too; one damaged line never hides the others, and the
// line boundaries are those of Python's str.splitlines.
TEST(AttentionFile, ReadKeepsEveryObjectLineAndSkipsTheRestAsPythonWould) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    TempRepo repo;
    const std::string content =
        "{\"id\":\"a\",\"kind\":\"question\"}\n"
        "\n"
        "oops\n"
        "[1,2]\n"
        "   {\"id\":\"b\",\"extra\":[1,{\"x\":null}]}   \r\n"
        "\"just a string\"\n"
        "{\"id\":\"c\"}\x0b{\"id\":\"d\"}\x0c{\"id\":\"e\"}\x1c{\"id\":\"f\"}\r"
        "{\"id\":\"g\"}\u2028{\"id\":\"h\"}\u0085{\"id\":\"i\"}\u2029{\"id\":\"j\"}\n"
        "{\"id\":\"half\",\"te\n"
        "{}\n"
        "{\"id\":\"\u00e9\"}";
    write_file(paths::attention_jsonl(repo.path()), content);
    std::string ours;
    for (const AttentionRecord& record : read(repository_files::RepositoryFiles(repo.path())))
        ours += json::dump(Value(record), {.layout = json::Layout::compact}) + "\n";
    const std::string expected = test::run_python(
        "import json, sys\n"
        "for line in sys.stdin.buffer.read().decode('utf-8').splitlines():\n"
        "    line = line.strip()\n"
        "    if not line: continue\n"
        "    try: r = json.loads(line)\n"
        "    except ValueError: continue\n"
        "    if isinstance(r, dict): print(json.dumps(r, separators=(',', ':')))\n",
        content);
    EXPECT_EQ(ours, expected);
    EXPECT_NE(ours.find("\"j\""), std::string::npos);
}

TEST(AttentionFile, ReadOfAMissingFileIsEmptyAndCreatesNothing) {
    TempRepo repo;
    EXPECT_TRUE(read(repository_files::RepositoryFiles(repo.path())).empty());
    EXPECT_FALSE(fs::exists(paths::repo_dir(repo.path())));
}

TEST(AttentionFile, ReadRefusesAFileThatIsNotUtf8OrNotRegular) {
    TempRepo repo;
    const fs::path file = paths::attention_jsonl(repo.path());
    write_file(file, "{\"id\":\"a\"}\n\xff\xfe\n");
    EXPECT_THROW(read(repository_files::RepositoryFiles(repo.path())), AttentionFileError);
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_THROW(read(repository_files::RepositoryFiles(repo.path())), AttentionFileError);
}

// `.tavrin/` is not ignored by git: a cloned repository may carry links that would aim every
// notification at a file of the user.
TEST(AttentionFile, AppendNeverWritesThroughALinkOrOutsideTheRepository) {
    const struct {
        const char* name;
        void (*plant)(const fs::path& root, const fs::path& outside);
    } cases[] = {
        {"linked file",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root / ".tavrin/state");
             fs::create_symlink(outside / "victim", paths::attention_jsonl(root));
         }},
        {"dangling linked file",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root / ".tavrin/state");
             fs::create_symlink(outside / "absent", paths::attention_jsonl(root));
         }},
        {"linked state folder",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root / ".tavrin");
             fs::create_symlink(outside, root / ".tavrin/state");
         }},
        {"linked tool folder",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_symlink(outside, root / ".tavrin");
         }},
        {"fifo",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / ".tavrin/state");
             ASSERT_EQ(::mkfifo(paths::attention_jsonl(root).c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        TempRepo repo;
        TempDir outside;
        write_file(outside / "victim", "keep");
        c.plant(repo.path(), outside.path());
        const auto before = test::snapshot_files(outside.path());
        EXPECT_THROW(append(repository_files::RepositoryFiles(repo.path()),
                            {.kind = "question", .text = "x"}),
                     AttentionFileError)
            << c.name;
        EXPECT_EQ(test::snapshot_files(outside.path()), before) << c.name;
        EXPECT_FALSE(fs::exists(outside / "absent")) << c.name;
        EXPECT_FALSE(fs::exists(outside / "state")) << c.name;
    }
}

TEST(AttentionFile, AStateFolderLinkedWithinTheRepositoryIsLeftAlone) {
    TempRepo repo;
    fs::create_directories(repo / "elsewhere");
    fs::create_directories(repo / ".tavrin");
    fs::create_symlink(repo / "elsewhere", repo / ".tavrin/state");
    EXPECT_THROW(
        append(repository_files::RepositoryFiles(repo.path()), {.kind = "task", .text = "inside"}),
        AttentionFileError);
    EXPECT_FALSE(fs::exists(repo / "elsewhere/attention.jsonl"));
}

TEST(AttentionFile, AnAppendWaitsOutALockHeldElsewhereThenWritesAnyway) {
    TempRepo repo;
    const fs::path file = paths::attention_jsonl(repo.path());
    fs::create_directories(file.parent_path());
    // Another open description of the sidecar holds the lock, as another process's would.
    const unique_fd::UniqueFd holder(
        ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    const std::chrono::duration<double> wait{0.05};
    const auto start = std::chrono::steady_clock::now();
    append(repository_files::RepositoryFiles(repo.path()), {.kind = "question", .text = "late"},
           wait);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, wait);
    EXPECT_LT(waited, sidecar_lock::DEFAULT_TIMEOUT);
    EXPECT_EQ(file_lines(repo.path()).size(), 1u);
}

}  // namespace
}  // namespace tavrin::attention_file
