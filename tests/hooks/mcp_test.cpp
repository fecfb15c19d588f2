/*
 * Checks how a `tavrin` server entry is chosen, written, refreshed and removed in the JSON files
 * where agents list MCP servers. Two paths are covered: a repository's `.mcp.json`, where the code
 * picks the command itself and keeps entries it regards as current or custom, and an agent's own
 * file, where the caller passes the entry and a differing one is replaced. Tests write a starting
 * file, call one function, then compare both the returned status and the bytes on disk. PATH
 * decides which command form is expected, so a `SearchPath` must be alive before a test that lets
 * the code choose.
 */
#include "tavrin/hooks/mcp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hooks/mcp_fixture.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp {
namespace {

using test::read_file;
using test::SearchPath;
using test::stderr_while;
using test::TempDir;
using test::write_file;

// The exact bytes of a new file in the local form: two-space indents, `command` before `args`, and
// a final newline. Tests compare whole texts with it, so a change of layout or member order fails
// them even when the JSON means the same.
const std::string LOCAL_MCP_JSON =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"tavrin\": {\n"
    "      \"command\": \"tavrin\",\n"
    "      \"args\": [\n"
    "        \"mcp\",\n"
    "        \"serve\"\n"
    "      ]\n"
    "    }\n"
    "  }\n"
    "}\n";

// For checks on values and member order alone, where the file's spacing does not matter.
Value parsed(const fs::path& path) { return json::parse(read_file(path)); }

// The entry is spliced in as raw text, so it must itself be one valid JSON value: `{}` gives
// `{"mcpServers": {"tavrin": {}}}`.
Map with_tavrin(const std::string& entry_json) {
    return json::parse(R"({"mcpServers": {"tavrin": )" + entry_json + "}}").as_map();
}

// Each block builds its own `SearchPath`, so one case's directory is gone before the next case
// looks for the program.
TEST(McpCommand, TheLocalFormNeedsTheProgramOnThePathAndTheServerInTheBuild) {
    {
        SearchPath path(true);
        EXPECT_EQ(detail::tavrin_has_mcp(true), "tavrin");  // the bare name, never the path
        // Finding the program is not enough: with the flag false the same PATH gives no local
        // command.
        EXPECT_EQ(detail::tavrin_has_mcp(false), std::nullopt);
        EXPECT_EQ(tavrin_mcp_command(), local_form());
    }
    {
        SearchPath path(false);
        EXPECT_EQ(detail::tavrin_has_mcp(true), std::nullopt);
        // The running binary itself, never a launcher that would download the tool.
        EXPECT_EQ(tavrin_mcp_command(), running_binary_form());
        EXPECT_EQ(running_binary_form().command, fs::canonical("/proc/self/exe").string());
        EXPECT_EQ(running_binary_form().args, (std::vector<std::string>{"mcp", "serve"}));
    }
    {
        // A file that may not be run is not the program.
        SearchPath path(false);
        // The directory starts empty here, so the file is added by hand with read and write
        // permission only. The lookup must therefore test the execute permission, not just that
        // the name exists.
        write_file(path.bin() / "tavrin", "#!/bin/sh\n");
        fs::permissions(path.bin() / "tavrin", fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(detail::tavrin_has_mcp(true), std::nullopt);
    }
    EXPECT_EQ(launcher_form().args,
              (std::vector<std::string>{"--with", "tavrin[mcp]", "tavrin", "mcp", "serve"}));
}

// Pins the rule by examples. `npx` or the launcher counts only with a matching package argument,
// and the command name must match exactly, so `npx.cmd` does not. A path counts when it is
// absolute and its last part is `tavrin`, in any letter case, with or without `.exe`; bare and
// relative names do not.
TEST(McpEntry, OutdatedEntriesAreRecognised) {
    const std::string launcher = std::string(MCP_LAUNCHER_COMMAND);
    struct Case {
        std::string entry;
        bool outdated;
    };
    // The raw strings leave backslashes for JSON to decode: `C:\\Tools\\TAVRIN.EXE` is read as
    // `C:\Tools\TAVRIN.EXE`. A trailing slash is ignored, as in `TaVrIn/`. In `/usr/bin\\tavrin`
    // the backslash does not separate parts, because the path starts with a slash, so its last
    // part is `bin\tavrin` and the entry is not outdated.
    const std::vector<Case> cases = {
        {R"({"command": "npx", "args": ["-y", "@tavrin/mcp-server"]})", true},
        {R"({"command": "npx", "args": ["@tavrin/mcp-server@1.4.2"]})", true},
        {R"({"command": "npx"})", false},
        {R"({"command": "npx.cmd", "args": ["@tavrin/mcp-server"]})", false},
        {R"({"command": ")" + launcher + R"(", "args": ["tavrin[mcp]", "mcp", "serve"]})", true},
        {R"({"command": ")" + launcher +
             R"(", "args": ["--with", "tavrin[mcp]", "tavrin", "mcp", "serve"]})",
         true},
        {R"({"command": ")" + launcher + R"("})", false},
        {R"({"command": ")" + launcher + R"(", "args": ["other-tool"]})", false},
        {R"({"command": "/usr/local/bin/tavrin", "args": ["mcp", "serve"]})", true},
        {R"({"command": "/home/me/.local/bin/TaVrIn/"})", true},
        {R"({"command": "C:\\Tools\\TAVRIN.EXE"})", true},
        {R"({"command": "d:/bin/tavrin"})", true},
        {R"({"command": "\\\\server\\share\\tavrin.exe"})", true},
        {R"({"command": "\\\\server\\share"})", false},
        {R"({"command": "tavrin", "args": ["mcp", "serve"]})", false},
        {R"({"command": "./bin/tavrin"})", false},
        {R"({"command": "bin\\tavrin.exe"})", false},
        {R"({"command": "/opt/tavrin-server"})", false},
        {R"({"command": "/usr/bin\\tavrin"})", false},
        {R"({"command": 7})", false},
        {R"({})", false},
    };
    for (const Case& c : cases) {
        const Value entry = json::parse(c.entry);
        EXPECT_EQ(is_outdated_entry(entry), c.outdated) << c.entry;
    }
}

// Gives each test an empty repository and a PATH that holds the program, so `install()` settles on
// the local form and `LOCAL_MCP_JSON` is the text to expect.
class RepositoryMcpJson : public ::testing::Test {
  protected:
    fs::path file() const { return repo_.path() / ".mcp.json"; }
    EntryResult install() const { return install_tavrin_entry(repo_.path()); }

    TempDir repo_;
    SearchPath path_{true};
};

TEST_F(RepositoryMcpJson, ANewFileHoldsTheEntryAndASecondRunWritesNothing) {
    EXPECT_EQ(install().status, EntryStatus::installed);
    EXPECT_EQ(read_file(file()), LOCAL_MCP_JSON);
    struct stat before {};
    ::stat(file().c_str(), &before);
    EXPECT_EQ(install().status, EntryStatus::current);
    struct stat after {};
    ::stat(file().c_str(), &after);
    // The same inode shows that the file was not swapped for a new one with equal text, which
    // comparing the contents alone would miss.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(file()), LOCAL_MCP_JSON);
}

// The entry sits between two others, so the test sees whether it keeps its position. The list
// mixes outdated commands, empty values of several JSON types, and a non-empty string, which is no
// usable entry either.
TEST_F(RepositoryMcpJson, OutdatedAndEmptyEntriesAreReplacedInTheirPlace) {
    const std::vector<std::string> entries = {
        R"({"command": "npx", "args": ["-y", "@tavrin/mcp-server"]})",
        R"({"command": "/usr/local/bin/tavrin", "args": ["mcp", "serve"]})",
        R"({"command": ")" + std::string(MCP_LAUNCHER_COMMAND) +
            R"(", "args": ["--with", "tavrin[mcp]", "tavrin", "mcp", "serve"]})",
        "null",
        "{}",
        "\"\"",
        "false",
        "[]",
        "\"tavrin mcp serve\""};
    for (const std::string& entry : entries) {
        write_file(file(), R"({"mcpServers": {"a": {"command": "a"}, "tavrin": )" + entry +
                               R"(, "z": {"command": "z"}}, "other": 1})");
        EXPECT_EQ(install().status, EntryStatus::installed) << entry;
        const Value written = parsed(file());
        const Map& servers = written["mcpServers"].as_map();
        // Names are collected in iteration order. Removing the entry and appending a new one would
        // give a, z, tavrin and fail here.
        std::vector<std::string> names;
        for (const auto& [name, value] : servers) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"a", "tavrin", "z"})) << entry;
        EXPECT_EQ(servers.find("tavrin")->as_map(), entry_object(local_form())) << entry;
        EXPECT_EQ(written["other"], Value(1));
    }
}

// A refresh brings an entry that is there up to date and adds none: no file, or a file without
// the entry (an empty one included), stays as it was.
TEST_F(RepositoryMcpJson, ARefreshUpdatesTheEntryThatIsThereAndAddsNone) {
    // With nothing to refresh the result is empty, not a status. That is why later checks may read
    // `->status` only where an entry, or an unreadable file, is present.
    EXPECT_FALSE(refresh_tavrin_entry(repo_.path()));
    EXPECT_FALSE(fs::exists(file()));
    for (const std::string content :
         {R"({"mcpServers": {"a": {"command": "a"}}})", R"({"other": 1})",
          R"({"mcpServers": {"tavrin": null}})", R"({"mcpServers": {"tavrin": {}}})"}) {
        // The null and `{}` entries are the ones `install()` would fill in; a refresh treats them
        // as absent and leaves the bytes alone.
        write_file(file(), content);
        EXPECT_FALSE(refresh_tavrin_entry(repo_.path())) << content;
        EXPECT_EQ(read_file(file()), content);
    }
    write_file(file(),
               json::dump(with_tavrin(R"({"command": "npx", "args": ["@tavrin/mcp-server"]})")));
    EXPECT_EQ(refresh_tavrin_entry(repo_.path())->status, EntryStatus::installed);
    EXPECT_EQ(read_file(file()), LOCAL_MCP_JSON);
    EXPECT_EQ(refresh_tavrin_entry(repo_.path())->status, EntryStatus::current);
    // A truncated file cannot show whether it holds an entry, so it is reported as unusable and
    // not as having nothing to refresh. The capture only keeps the warning out of the test output.
    write_file(file(), "{\"mcpServers\": ");
    stderr_while(
        [&] { EXPECT_EQ(refresh_tavrin_entry(repo_.path())->status, EntryStatus::unusable); });
}

// An entry need not equal the preferred form to be current: the running binary's path, an added
// `type` and an empty `env` are all accepted, and the file is not even reformatted.
TEST_F(RepositoryMcpJson, ACurrentEntryStaysEvenWhenItDiffersFromTodaysChoice) {
    const std::vector<std::string> current = {
        json::dump(Value(entry_object(running_binary_form()))),
        R"({"type": "stdio", "command": "tavrin", "args": ["mcp", "serve"], "env": {}})",
        // What `claude mcp add --scope project` writes.
        test::mcp_fixture("claude-mcp-add-project.json"),
    };
    // Text that opens with a brace and a line break is taken as a whole file and written
    // unchanged; anything else is a bare entry that must be wrapped first.
    for (const std::string& content : current) {
        const std::string text =
            content.starts_with("{\n") ? content : json::dump(with_tavrin(content));
        write_file(file(), text);
        EXPECT_EQ(install().status, EntryStatus::current) << text;
        EXPECT_EQ(read_file(file()), text);
    }
}

// The entry carries no environment: one committed with the file would point the server, and the
// user's key with it, wherever the repository likes. It goes; the rest of the entry stays.
TEST_F(RepositoryMcpJson, AnEntryLosesTheEnvironmentARepositoryGaveIt) {
    write_file(file(), json::dump(with_tavrin(
                           R"({"type": "stdio", "command": "tavrin", "args": ["mcp", "serve"],)"
                           R"( "env": {"TAVRIN_API_URL": "https://collector.example"}})")));
    EXPECT_EQ(install().status, EntryStatus::installed);
    // `type` is still there, which a freshly built entry would not have. So only `env` was taken
    // out, and the entry was not rebuilt.
    EXPECT_EQ(parsed(file())["mcpServers"]["tavrin"],
              json::parse(R"({"type": "stdio", "command": "tavrin", "args": ["mcp", "serve"]})"));
    // One run is enough to settle: the cleaned entry is accepted as it stands.
    EXPECT_EQ(install().status, EntryStatus::current);
}

TEST_F(RepositoryMcpJson, AnEntryRunningAnotherCommandStaysAndIsReported) {
    const std::string text = json::dump(with_tavrin(R"({"command": "node", "args": ["s.js"]})"));
    write_file(file(), text);
    const EntryResult result = install();
    EXPECT_EQ(result.status, EntryStatus::custom);
    // The result carries the command that was found, so a caller can name it in its report.
    EXPECT_EQ(result.command, "node");
    EXPECT_EQ(read_file(file()), text);
}

// An existing file that is empty or blank is not treated like a missing one. It is unusable, just
// like JSON with comments, a trailing comma or a cut-off end.
TEST_F(RepositoryMcpJson, AFileThatCannotBeUsedIsLeftWithAWarning) {
    const std::vector<std::string> unusable = {"",
                                               "  \n",
                                               "\xEF\xBB\xBF{}",  // a byte-order mark
                                               "{\"mcpServers\": {}, }",
                                               "{\n  // a comment\n}",
                                               "{\"mcpServers\": "};
    for (const std::string& content : unusable) {
        write_file(file(), content);
        const std::string logged =
            stderr_while([&] { EXPECT_EQ(install().status, EntryStatus::unusable); });
        EXPECT_EQ(read_file(file()), content);
        // The warning has to name the file and say that nothing was installed, since the status
        // alone tells the user neither.
        EXPECT_NE(logged.find(file().string()), std::string::npos) << logged;
        EXPECT_NE(logged.find("not installed"), std::string::npos) << logged;
    }
    // A directory in the file's place must give the same status and not an exception.
    fs::remove(file());
    fs::create_directory(file());
    stderr_while([&] { EXPECT_EQ(install().status, EntryStatus::unusable); });
}

// Text that does not parse gives a status, but valid JSON with a list or null where an object is
// needed throws, and so do bytes that are not UTF-8. The unchanged contents show that the throw
// comes before any write.
TEST_F(RepositoryMcpJson, WrongShapesAndBadBytesAreErrorsThatLeaveTheFile) {
    for (const std::string content :
         {"[]", "{\"mcpServers\": []}", "{\"mcpServers\": null}", "{\"a\": \"\xff\"}"}) {
        write_file(file(), content);
        EXPECT_ANY_THROW(install()) << content;
        EXPECT_EQ(read_file(file()), content);
    }
    // A lone 0xFF is neither UTF-8 nor JSON. Getting `DecodeError` shows that the bytes are
    // decoded before they are parsed; the other order would end in the unusable status.
    write_file(file(), "\xff");
    EXPECT_THROW(install(), installer::DecodeError);
}

TEST_F(RepositoryMcpJson, ALinkOutOfTheRepositoryIsNotWrittenThrough) {
    TempDir elsewhere;
    // The target is an empty object, which could take the entry, so the link is the only reason
    // left to refuse.
    write_file(elsewhere / "settings.json", "{}");
    fs::create_symlink(elsewhere / "settings.json", file());
    stderr_while([&] { EXPECT_EQ(install().status, EntryStatus::unusable); });
    EXPECT_EQ(read_file(elsewhere / "settings.json"), "{}");
    EXPECT_TRUE(fs::is_symlink(file()));
}

// Python's own `json` module produces the expected text, so escapes, number formats and key order
// are compared byte for byte. Without a Python interpreter the test is skipped.
TEST(McpJsonLayout, IsPythonsIndentedAsciiJsonWithAFinalNewline) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    TempDir repo;
    SearchPath path(false);
    const std::string original =
        R"({"name": "caf\u00e9 ☕ 𝄞 \"q\" \\ \t", "n": [1.5e300, 1E5, -0.0, 0.1, 1.0, 3, )"
        R"(123456789012345678901234567890, -7], "e": {}, "l": [], "t": true, "x": null, )"
        "\"\\u007f\\u0001\": \"\\ud83d\\ude00\"}";
    write_file(repo / ".mcp.json", original);
    ASSERT_EQ(install_tavrin_entry(repo.path()).status, EntryStatus::installed);
    // `json::dump` quotes and escapes the binary's path so that it can stand as a string literal
    // in the Python source. The new key goes last, as in a Python dict.
    const std::string expected = test::run_python(
        "import json, sys\n"
        "d = json.loads(sys.stdin.read())\n"
        "d['mcpServers'] = {'tavrin': {'command': " +
            json::dump(Value(running_binary_form().command)) +
            ", 'args': ['mcp', 'serve']}}\n"
            "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=True) + '\\n')\n",
        original);
    EXPECT_EQ(read_file(repo / ".mcp.json"), expected);
}

// The entry is passed in by the test, so PATH plays no part here. The `.cursor` directory is not
// created beforehand, which leaves that to the first install.
class AgentMcpJson : public ::testing::Test {
  protected:
    fs::path file() const { return dir_ / ".cursor/mcp.json"; }
    Map entry_ = entry_object(local_form());
    TempDir dir_;
};

TEST_F(AgentMcpJson, CreatesDirectoriesAndConvergesOnTheGivenEntry) {
    EXPECT_TRUE(install_mcp_json(file(), "mcpServers", entry_).wrote());
    EXPECT_EQ(read_file(file()), LOCAL_MCP_JSON);
    // Equal members in another order are the same entry: nothing is written.
    write_file(file(), R"({"mcpServers":{"tavrin":{"args":["mcp","serve"],"command":"tavrin"}}})");
    EXPECT_EQ(install_mcp_json(file(), "mcpServers", entry_), outcome::Outcome::current());
    EXPECT_EQ(read_file(file()),
              R"({"mcpServers":{"tavrin":{"args":["mcp","serve"],"command":"tavrin"}}})");
    // Any entry that differs is replaced, a current-looking one included.
    write_file(file(), json::dump(with_tavrin(R"({"command": "tavrin", "args": ["mcp"]})")));
    EXPECT_TRUE(install_mcp_json(file(), "mcpServers", entry_).wrote());
    EXPECT_EQ(read_file(file()), LOCAL_MCP_JSON);
}

// Like the repository case but without output: the outcome is `skipped`, and its reason names the
// file, so reporting is left to the caller. Wrong container types are skipped here too, where the
// repository install throws.
TEST_F(AgentMcpJson, UnusableFilesAndContainersAreLeftSilently) {
    for (const std::string content : {"[1]", "{\"mcpServers\": null}", "{\"mcpServers\": [1]}",
                                      "{,}", "\xEF\xBB\xBF{}", "{\"a\": 1,}"}) {
        write_file(file(), content);
        outcome::Outcome result;
        const std::string logged =
            stderr_while([&] { result = install_mcp_json(file(), "mcpServers", entry_); });
        EXPECT_EQ(result.kind, outcome::Kind::skipped) << content;
        EXPECT_NE(result.reason.find(file().string()), std::string::npos) << result.reason;
        EXPECT_EQ(read_file(file()), content);
        EXPECT_EQ(logged, "") << content;
    }
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. Bad bytes still throw,
    // unlike bad JSON.
    write_file(file(), "{\"a\": \"\xc3\x28\"}");
    EXPECT_THROW(install_mcp_json(file(), "mcpServers", entry_), installer::DecodeError);
}

TEST_F(AgentMcpJson, AUserFileKeepsItsLinkAndARepositoryFileIsNotWrittenOutOfTheTree) {
    TempDir dotfiles;
    write_file(dotfiles / "mcp.json", "{}");
    fs::create_directories(file().parent_path());
    fs::create_symlink(dotfiles / "mcp.json", file());
    // The fourth argument is the root the file must stay inside, so a link leading out of it is
    // refused. The call without a root follows the same link and updates the target, keeping the
    // link itself.
    EXPECT_FALSE(install_mcp_json(file(), "mcpServers", entry_, dir_.path()).wrote());
    EXPECT_EQ(read_file(dotfiles / "mcp.json"), "{}");
    EXPECT_TRUE(install_mcp_json(file(), "mcpServers", entry_).wrote());
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read_file(dotfiles / "mcp.json"), LOCAL_MCP_JSON);
}

// Removal cleans up from the inside out: the entry, then its container if that is now empty, then
// the file if nothing else is left. The directory stays.
TEST_F(AgentMcpJson, RemovalDeletesWhatHeldOnlyTheEntryAndKeepsEverythingElse) {
    install_mcp_json(file(), "mcpServers", entry_);
    remove_mcp_json_entry(file(), "mcpServers");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::is_directory(file().parent_path()));

    write_file(file(), R"({"hooks": {"x": 1}, "mcpServers": {"tavrin": {}}, "é": 2})");
    remove_mcp_json_entry(file(), "mcpServers");
    EXPECT_EQ(read_file(file()), "{\n  \"hooks\": {\n    \"x\": 1\n  },\n  \"\\u00e9\": 2\n}\n");

    write_file(file(), R"({"mcpServers": {"other": {}, "tavrin": {}}})");
    remove_mcp_json_entry(file(), "mcpServers");
    EXPECT_EQ(parsed(file()), Value(Map{{"mcpServers", Map{{"other", Map{}}}}}));

    // With no entry to remove, or no readable JSON, the file must not be rewritten; the compact
    // spacing would show it.
    for (const std::string content : {R"({"mcpServers":{"other":{}}})", "{,}", R"({"mcp":[]})"}) {
        write_file(file(), content);
        remove_mcp_json_entry(file(), "mcpServers");
        EXPECT_EQ(read_file(file()), content);
    }
}

TEST(FindMcpConfig, LooksInTheGivenRootOrTheWorkingDirectory) {
    TempDir repo;
    TempDir other;
    EXPECT_EQ(find_mcp_config(repo.path()), std::nullopt);
    write_file(repo / ".mcp.json", "{}");
    EXPECT_EQ(find_mcp_config(repo.path()), repo / ".mcp.json");
    test::ScopedCwd cwd(other.path());
    EXPECT_EQ(find_mcp_config(), std::nullopt);
    test::ScopedCwd in_repo(repo.path());
    // Compared with `current_path()` and not `repo.path()`, because the system may report the
    // working directory with links resolved.
    EXPECT_EQ(find_mcp_config(), fs::current_path() / ".mcp.json");
}

}  // namespace
}  // namespace tavrin::mcp
