// `state diff` end to end: the state document committed at two revisions, compared, printed as
// YAML or JSON byte for byte as python3's yaml and json modules print the same difference.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"

namespace tavrin::test {
namespace {

// Each test gets its own home and its own repository, so the revisions one test commits can't
// become HEAD or HEAD~1 in another.
class StateDiff : public ::testing::Test {
  protected:
    // Puts the two subcommand words in front, so tests pass options alone. An empty cwd stands for
    // the repository's root.
    CliResult run(std::vector<std::string> args, const fs::path& cwd = {}) const {
        args.insert(args.begin(), {"state", "diff"});
        return run_tavrin_in_process(args,
                                     {.cwd = cwd.empty() ? repo_.path() : cwd, .env = home_.env()});
    }
    // Overwrites the whole document and commits it. Every call adds one revision, so after two
    // calls the first text is at HEAD~1 and the second at HEAD.
    void commit_state(const std::string& text, const std::string& path = ".tavrinstate") const {
        repo_.write(path, text);
        repo_.commit("state");
    }

    TempHome home_;
    TempRepo repo_;
};

// The JSON the command prints is also Python's input: Python parses it and prints it again in both
// formats. One comparison thus holds both outputs to Python's formatting and to the same data.
TEST_F(StateDiff, PrintsTheDifferenceAsPythonWouldInBothFormats) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    commit_state(
        "metadata: {version: 1, serial: 1}\n"
        "architecture:\n"
        "  api: {description: Serves, facts: [a, b]}\n"
        "  old: {description: Gone}\n"
        "tech_stack: {go: {version: '1.21'}}\n");
    // Against the first revision, api has changed text, a changed fact and a new weight, old is
    // gone and new has arrived. The tags 'yes' and '123' need quotes in YAML, since bare they
    // would read back as a boolean and a number.
    commit_state(
        "metadata: {version: 2, serial: 1}\n"
        "architecture:\n"
        "  api: {description: \"Serves \\xE9 all\", facts: [a, c], weight: 1.5}\n"
        "  new: {description: Fresh, tags: [x, 'yes', '123']}\n"
        "tech_stack: {go: {version: '1.22'}}\n");
    fs::create_directories(repo_ / "sub");
    // Without --format the output is YAML. Starting in a subfolder shows that the state is found
    // from below the root too.
    const CliResult yaml_out = run({}, repo_ / "sub");
    const CliResult json_out = run({"--format", "json"});
    ASSERT_EQ(json_out.exit_code, 0) << json_out.err << json_out.out;
    ASSERT_EQ(yaml_out.exit_code, 0) << yaml_out.err;
    // safe_dump already ends with a newline and the script adds another, so the command's YAML has
    // to end with an empty line.
    const std::string expected = run_python(
        "import json, sys, yaml\n"
        "d = json.loads(sys.stdin.read())\n"
        "sys.stdout.write(json.dumps(d, indent=2) + '\\n')\n"
        "sys.stdout.write('=====\\n')\n"
        "sys.stdout.write(yaml.safe_dump(d, default_flow_style=False, sort_keys=True) + '\\n')\n",
        json_out.out);
    EXPECT_EQ(json_out.out + "=====\n" + yaml_out.out, expected);
    // Python's json escapes non-ASCII characters by default, so the é of the description must
    // leave as an escape and not as UTF-8 bytes.
    EXPECT_NE(json_out.out.find("\\u00e9"), std::string::npos) << json_out.out;
}

TEST_F(StateDiff, ReportsWhatCannotBeCompared) {
    commit_state("architecture: {api: {}}\n");
    // With one commit, HEAD~1, the default older revision, does not exist.
    const CliResult single = run({});
    EXPECT_EQ(single.exit_code, 1);
    EXPECT_EQ(single.out, "\u2718 No .tavrinstate found at ref 'HEAD~1'\n");
    // Equal revisions are a success, and the notice is the same plain text in both formats: with
    // --format json the output is then not JSON.
    for (const std::string format : {"yaml", "json"}) {
        const CliResult same = run({"--from", "HEAD", "--to", "HEAD", "--format", format});
        EXPECT_EQ(same.exit_code, 0);
        EXPECT_EQ(same.out, "\u22ee No differences found.\n");
    }
    // A ref that looks like a git option must stay a ref. Taken as an option, it would make git
    // write leak.txt.
    const CliResult option_like = run({"--from=--output=leak.txt"});
    EXPECT_EQ(option_like.exit_code, 1);
    EXPECT_EQ(option_like.out, "\u2718 No .tavrinstate found at ref '--output=leak.txt'\n");
    EXPECT_FALSE(fs::exists(repo_ / "leak.txt"));
    // A wrong option value gives status 2, while a comparison that can't be made gives 1.
    EXPECT_EQ(run({"--format", "toml"}).exit_code, 2);
    TempDir elsewhere;
    EXPECT_EQ(run({}, elsewhere.path()).out, "\u2718 No .tavrinstate found at ref 'HEAD~1'\n");
}

TEST_F(StateDiff, NamesTheKindOfADocumentThatIsNoMapping) {
    // The kinds are Python's type names for what the YAML loads as: a lone comment is null, a bare
    // yes is a boolean, and a date becomes a datetime once it has a time.
    const std::pair<const char*, const char*> cases[] = {
        {"# only a comment\n", "NoneType"},
        {"- a\n", "list"},
        {"text\n", "str"},
        {"42\n", "int"},
        {"1.5\n", "float"},
        {"yes\n", "bool"},
        {"2024-01-02\n", "date"},
        {"2024-01-02 10:00:00\n", "datetime"},
    };
    for (const auto& [text, kind] : cases) {
        commit_state(text);
        // HEAD on both sides makes the document just committed the only one read, so the previous
        // case has no influence.
        const CliResult result = run({"--from", "HEAD", "--to", "HEAD"});
        EXPECT_EQ(result.exit_code, 1) << text;
        EXPECT_EQ(result.out, std::string("\u2718 Invalid state at ref 'HEAD': expected YAML "
                                          "mapping, got ") +
                                  kind + "\n")
            << text;
    }
    // YAML that does not parse shares the message's beginning, but must not be reported as a
    // document of the wrong kind.
    commit_state("architecture: [unclosed\n");
    const CliResult broken = run({"--from", "HEAD", "--to", "HEAD"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_TRUE(broken.out.starts_with("\u2718 Invalid state at ref 'HEAD': ")) << broken.out;
    EXPECT_EQ(broken.out.find("expected YAML mapping"), std::string::npos) << broken.out;
}

TEST_F(StateDiff, FallsBackToTheOlderLocationAndIgnoresTheWorkingTree) {
    commit_state("architecture: {api: {built: 2024-01-02}}\n", ".tavrin/cache/state.yaml");
    // This makes the revision that will be HEAD~1: .tavrinstate exists there but is empty, so the
    // state has to come from .tavrin/cache/state.yaml.
    commit_state("", ".tavrinstate");
    commit_state("architecture: {api: {built: 2024-02-03}}\n", ".tavrinstate");
    // Written but not committed, so the year 2030 would show up only if the command read the file
    // on disk instead of HEAD.
    repo_.write(".tavrinstate", "architecture: {api: {built: 2030-01-01}}\n");
    const CliResult result = run({"--from", "HEAD~1", "--format", "json"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("\"2024-01-02\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"2024-02-03\""), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("2030"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace tavrin::test
