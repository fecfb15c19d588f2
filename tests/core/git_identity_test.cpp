/*
 * Checks git lookups against throwaway repositories: the digest of the staged diff, the configured
 * user name, the author fields, and the JSON object a hook gets on standard input. The lookups
 * take much of their input from the process itself, so a test first sets the working directory,
 * environment or standard input, then calls the function and compares the result. Scoped objects,
 * or the descriptor juggling in payload_from, put that state back afterwards. Since it is shared
 * by the whole process, these tests must not run side by side on threads of one process.
 */
#include "tavrin/core/git_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/sha256.hpp"

namespace tavrin::git_identity {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;

// Runs the test body in `dir` as the process's working directory.
class ScopedWorkingDirectory {
  public:
    // previous_ is initialised before the body runs, so it holds the old directory. If the change
    // throws, nothing has moved and the destructor does not run.
    explicit ScopedWorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~ScopedWorkingDirectory() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

// The staged diff's digest computed by Python, CR LF pairs collapsed: an independent oracle.
std::string python_staged_hash(const fs::path& repo) {
    // The path travels on standard input instead of inside the script, so it needs no quoting. The
    // replacement works on raw bytes, which keeps lone CRs and non-UTF-8 bytes as they are.
    return test::run_python(
        "import hashlib, subprocess, sys\n"
        "out = subprocess.run(['git', 'diff', '--staged'], capture_output=True,\n"
        "                     cwd=sys.stdin.read()).stdout\n"
        "print(hashlib.sha256(out.replace(b'\\r\\n', b'\\n')).hexdigest(), end='')\n",
        repo.string());
}

TEST(StagedDiffHash, IsTheDigestOfEmptyInputWithNothingStagedOrOutsideARepository) {
    TempHome home;
    TempRepo repo;
    TempDir elsewhere;
    {
        ScopedWorkingDirectory cwd(repo.path());
        EXPECT_EQ(get_staged_diff_hash(), sha256_hex(""));
    }
    // Declared last and so destroyed first: the process leaves the temporary folder before that
    // folder's own destructor runs.
    ScopedWorkingDirectory cwd(elsewhere.path());
    EXPECT_EQ(get_staged_diff_hash(), sha256_hex(""));
}

TEST(StagedDiffHash, CollapsesCarriageReturnLineFeedAndKeepsOtherBytes) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    TempHome home;
    // The explicit length keeps the embedded NUL, where the plain const char* constructor would
    // stop. 7 counts the six written bytes plus the literal's closing NUL, so that file ends in a
    // zero byte.
    const std::pair<const char*, std::string> contents[] = {
        {"CR LF line ends", "one\r\ntwo\r\n"},
        {"a lone CR", "one\rtwo\n"},
        {"binary-looking bytes", std::string("a\0b\xff\r\n", 7)},
    };
    for (const auto& [name, content] : contents) {
        // A new repository for each case keeps the earlier case's file out of the staged diff.
        TempRepo repo;
        repo.write("file.txt", content);
        repo.git({"add", "file.txt"});
        ScopedWorkingDirectory cwd(repo.path());
        EXPECT_EQ(get_staged_diff_hash(), python_staged_hash(repo.path())) << name;
    }
}

TEST(GitUserName, ConfiguredNameOrUnknown) {
    TempHome home;
    TempRepo repo;
    ScopedWorkingDirectory cwd(repo.path());
    repo.git({"config", "user.name", "  Ada Lovelace \n"});
    EXPECT_EQ(get_git_user_name(), "Ada Lovelace");
    // A name of blanks only trims to nothing and counts the same as no name.
    repo.git({"config", "user.name", "   "});
    EXPECT_EQ(get_git_user_name(), "unknown");
    // With the repository's own value gone, a global user.name could still answer, so "unknown"
    // relies on TempHome keeping the developer's configuration out.
    repo.git({"config", "--unset", "user.name"});
    EXPECT_EQ(get_git_user_name(), "unknown");
}

TEST(DetectGitAuthor, EachFieldFallsBackToTheEnvironmentOnItsOwn) {
    struct Case {
        const char* name;
        std::optional<std::string> config_name, config_email, env_name, env_email;
        // nullopt means no author at all, while a field that nobody knows is just left out of the
        // map: the third case yields an email and no name key.
        std::optional<Map> expected;
    };
    const Case cases[] = {
        {"both configured", "Ada", "ada@example.com", "Env", "env@example.com",
         Map{{"git_author_name", "Ada"}, {"git_author_email", "ada@example.com"}}},
        {"name from the environment", std::nullopt, "ada@example.com", "Env", std::nullopt,
         Map{{"git_author_name", "Env"}, {"git_author_email", "ada@example.com"}}},
        {"only an email in the environment", std::nullopt, std::nullopt, std::nullopt,
         "env@example.com", Map{{"git_author_email", "env@example.com"}}},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        TempHome home;
        TempRepo repo(false);
        // TempRepo comes with a name and an email configured, so both go first; otherwise they
        // would hide the environment fallback.
        repo.git({"config", "--unset", "user.name"});
        repo.git({"config", "--unset", "user.email"});
        if (c.config_name) repo.git({"config", "user.name", *c.config_name});
        if (c.config_email) repo.git({"config", "user.email", *c.config_email});
        ScopedEnv name("GIT_AUTHOR_NAME", c.env_name);
        ScopedEnv email("GIT_AUTHOR_EMAIL", c.env_email);
        EXPECT_EQ(detect_git_author(repo.path()), c.expected) << c.name;
    }
}

TEST(DetectGitAuthor, AKeySetTwiceGivesItsLastValueAsGitConfigDoes) {
    TempHome home;
    TempRepo repo(false);
    // --add keeps the existing name and appends a second value, where a plain set would replace
    // it.
    repo.git({"config", "--add", "user.name", "  Second Name  "});
    EXPECT_EQ(detect_git_author(repo.path()),
              (Map{{"git_author_name", "Second Name"}, {"git_author_email", "test@example.com"}}));
}

TEST(DetectGitAuthor, NoneWithoutGitOrDirectoryEvenWhenTheEnvironmentKnows) {
    TempHome home;
    ScopedEnv name("GIT_AUTHOR_NAME", "Env");
    ScopedEnv email("GIT_AUTHOR_EMAIL", "env@example.com");
    TempDir dir;
    EXPECT_EQ(detect_git_author(dir / "missing"), std::nullopt);
    // The folder empty-bin is never created, so git cannot be found through PATH. The working
    // folder does exist this time, which leaves the missing git as the only cause.
    ScopedEnv path("PATH", (dir / "empty-bin").string());
    EXPECT_EQ(detect_git_author(dir.path()), std::nullopt);
}

// Calls read_hook_payload with `input` as standard input.
std::optional<Map> payload_from(const std::string& input) {
    TempDir dir;
    test::write_file(dir / "stdin", input);
    const int file = ::open((dir / "stdin").c_str(), O_RDONLY);
    // The duplicate keeps the real standard input open while the file takes its place, so it can
    // be put back after the read.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(file, STDIN_FILENO);
    ::close(file);
    auto payload = read_hook_payload();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return payload;
}

TEST(ReadHookPayload, OnlyAJsonObjectIsAPayload) {
    EXPECT_EQ(payload_from(R"({"tool_name": "Bash", "tool_input": {"command": "git commit"}})"),
              (Map{{"tool_name", "Bash"}, {"tool_input", Map{{"command", "git commit"}}}}));
    // The inputs are blank text, valid JSON that is no object, and broken JSON. The last one has
    // the shape of an object, but the byte \xff never occurs in UTF-8.
    for (const char* input :
         {"", " \n\t", "[1, 2]", "42", "\"text\"", "null", "{not json", "{\"a\": \"\xff\"}"})
        EXPECT_EQ(payload_from(input), std::nullopt) << input;
}

}  // namespace
}  // namespace tavrin::git_identity
