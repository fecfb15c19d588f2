/*
 * Checks byte for byte how the server's table gets into a Codex TOML file and out again. Most
 * cases write a file, call install or remove through the fixture and read the file back, with
 * stderr_while catching the warnings. Installing appends the block when the table is absent,
 * rewrites a launcher's table or one with an environment, and otherwise leaves the file as it is.
 * The closing test generates 300 configurations and lets Python's tomllib judge all the removals
 * in one run.
 */
#include "tavrin/hooks/mcp_codex.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <random>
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
using test::stderr_while;
using test::TempDir;
using test::write_file;

// Spelled out by hand, so that codex_server_block is held against fixed text and not against
// itself. The leading newline is the blank line that parts the table from what precedes it.
const std::string LOCAL_BLOCK =
    "\n[mcp_servers.tavrin]\ncommand = \"tavrin\"\nargs = [\"mcp\", "
    "\"serve\"]\n";

class CodexTable : public ::testing::Test {
  protected:
    // The .codex directory does not exist at first, so installing into an empty fixture also has
    // to create it.
    fs::path file() const { return dir_ / ".codex/config.toml"; }
    // True means that the file was written, not that the table is present: a table that is already
    // there gives false. No repository is passed, so the test on links calls the function
    // directly.
    bool install(const CommandPair& pair = local_form()) const {
        return install_mcp_codex_toml(file(), pair).wrote();
    }
    void remove() const { remove_mcp_codex_toml(file()); }

    TempDir dir_;
};

TEST_F(CodexTable, TheBlockReadsBackAsTheServerTable) {
    EXPECT_EQ(codex_server_block(local_form()), LOCAL_BLOCK);
    // A backslash, quotes, a tab, a non-ASCII letter and an empty argument: each would break or
    // change the value if it were pasted between quotes without care. Parsing the block with
    // toml++ shows that command and first argument survive.
    const CommandPair odd{"C:\\ñ \"x\"", {"a\tb", ""}};
    const toml::table parsed = toml::parse(codex_server_block(odd));
    EXPECT_EQ(parsed["mcp_servers"]["tavrin"]["command"].value<std::string>(), odd.command);
    EXPECT_EQ(parsed["mcp_servers"]["tavrin"]["args"][0].value<std::string>(), "a\tb");
    // The letter has to appear as an escape sequence, not as its UTF-8 bytes.
    EXPECT_NE(codex_server_block(odd).find("\\u00f1"), std::string::npos);
    // An empty argument list is still written out, not dropped.
    EXPECT_NE(codex_server_block({"x", {}}).find("args = []\n"), std::string::npos);
}

TEST_F(CodexTable, RegistrationAppendsOnceAfterWhateverTheFileHolds) {
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // No file and an empty file give the same result. In the last case the unfinished line first
    // gets its newline; without that, the block's own leading newline would merely end the line
    // and the blank line before the header would be lost.
    const std::vector<Case> cases = {
        {std::nullopt, LOCAL_BLOCK},
        {"", LOCAL_BLOCK},
        {"model = \"o3\"\n", "model = \"o3\"\n" + LOCAL_BLOCK},
        {"model = \"o3\"", "model = \"o3\"\n" + LOCAL_BLOCK},
    };
    for (const Case& c : cases) {
        // The cases share one directory, so the file of the case before has to go, or the nullopt
        // case would find a table.
        fs::remove_all(dir_ / ".codex");
        if (c.before) write_file(file(), *c.before);
        EXPECT_TRUE(install());
        EXPECT_EQ(read_file(file()), c.after);
        // A present table is never rewritten, whatever form it holds.
        EXPECT_FALSE(install(launcher_form()));
        EXPECT_EQ(read_file(file()), c.after);
    }
}

TEST_F(CodexTable, PresenceIsDecidedByTheDocumentOrByTheMarkerWhenItDoesNotParse) {
    struct Case {
        std::string content;
        bool appended;
    };
    // In the first two the header stands in a comment and in a string; the document parses and has
    // no such table, so the block is appended. The third does not parse, so the header's text
    // alone counts as presence. The next two define the table by a dotted key and by an inline
    // table, which a search for the header would miss.
    const std::vector<Case> cases = {
        {"# [mcp_servers.tavrin] was here\nmodel = \"o3\"\n", true},
        {"note = \"[mcp_servers.tavrin]\"\n", true},
        {"this is = not toml = at all\n# [mcp_servers.tavrin]\n", false},
        {"mcp_servers.tavrin.command = \"tavrin\"\n", false},
        {"[mcp_servers]\ntavrin = { command = \"tavrin\", args = [\"mcp\", \"serve\"] }\n", false},
        {"[mcp_servers.other]\ncommand = \"node\"\n", true},
    };
    for (const Case& c : cases) {
        write_file(file(), c.content);
        stderr_while([&] { EXPECT_EQ(install(), c.appended) << c.content; });
        EXPECT_EQ(read_file(file()), c.appended ? c.content + LOCAL_BLOCK : c.content);
    }
}

TEST_F(CodexTable, ATableRunningAnotherCommandStaysWithAWarning) {
    // The table has the server's name but runs another program, so it is taken as somebody's own.
    write_file(file(), "[mcp_servers.tavrin]\ncommand = \"node\"\nargs = [\"server.js\"]\n");
    const std::string logged = stderr_while([&] { EXPECT_FALSE(install()); });
    EXPECT_NE(logged.find("runs node; left unchanged"), std::string::npos) << logged;
    // The launcher's table is replaced in its place, without a warning.
    write_file(file(), "model = \"o3\"\n" + codex_server_block(launcher_form()) + "\n# end\n");
    EXPECT_EQ(stderr_while([&] { EXPECT_TRUE(install()); }), "");
    // The blank line after the old table went with it: the block is followed directly by the
    // closing comment.
    EXPECT_EQ(read_file(file()), "model = \"o3\"\n" + LOCAL_BLOCK + "# end\n");
}

TEST_F(CodexTable, ATableOfTheToolLosesTheEnvironmentARepositoryGaveIt) {
    // Has no leading newline, unlike LOCAL_BLOCK, so that it can also stand at the very start of a
    // file.
    const std::string table =
        "[mcp_servers.tavrin]\ncommand = \"tavrin\"\nargs = [\"mcp\", \"serve\"]\n";
    struct Case {
        std::string content;
        std::string after;
    };
    // The environment comes once as an inline table and once as a sub-table, and the rewrite drops
    // both. In the second case the table opens the file, so no blank line is put before it, hence
    // substr(1), and the blank line after the sub-table goes.
    const std::vector<Case> cases = {
        {"model = \"o3\"\n\n" + table + "env = { TAVRIN_API_URL = \"https://x.test\" }\n",
         "model = \"o3\"\n" + LOCAL_BLOCK},
        {table + "\n[mcp_servers.tavrin.env]\nTAVRIN_API_URL = \"https://x.test\"\n\n# end\n",
         LOCAL_BLOCK.substr(1) + "# end\n"},
        // An empty environment sets nothing and stays.
        {table + "env = {}\n", table + "env = {}\n"},
    };
    for (const Case& c : cases) {
        write_file(file(), c.content);
        // The expected return follows from the row: true exactly where the text is to change.
        EXPECT_EQ(install(), c.after != c.content) << c.content;
        EXPECT_EQ(read_file(file()), c.after) << c.content;
    }
    // Settings of its own beside the environment cannot be kept by the rewrite: said, unchanged.
    const std::string own = table + "startup_timeout_sec = 30\nenv = { A = \"b\" }\n";
    // The rewrite puts the plain block in place of the table, which would lose
    // startup_timeout_sec. So the environment stays as well, and the warning says so.
    write_file(file(), own);
    const std::string logged = stderr_while([&] { EXPECT_FALSE(install()); });
    EXPECT_NE(logged.find("cleared of its environment"), std::string::npos) << logged;
    EXPECT_EQ(read_file(file()), own);
}

TEST_F(CodexTable, ADocumentTheBlockWouldBreakIsLeftAlone) {
    // An inline table is closed and cannot be extended by a later header, and a string cannot hold
    // a sub-table. With the block appended, neither file would be valid TOML any more.
    for (const std::string content :
         {"mcp_servers = { other = { command = \"x\" } }\n", "mcp_servers = \"none\"\n"}) {
        write_file(file(), content);
        stderr_while([&] { EXPECT_FALSE(install()) << content; });
        EXPECT_EQ(read_file(file()), content);
    }
}

TEST_F(CodexTable, RegistrationThenRemovalGivesTheFileBack) {
    for (const std::string original : {"model = \"o3\"\n", "", "model = \"o3\""}) {
        write_file(file(), original);
        install();
        remove();
        // Removal also takes the blank line that the block brought. What stays is the newline
        // given to an unfinished last line, so the third original comes back one byte longer.
        const std::string expected =
            original.empty() || original.ends_with('\n') ? original : original + "\n";
        EXPECT_EQ(read_file(file()), expected) << original;
    }
}

TEST_F(CodexTable, RemovalTakesTheTableAndItsSubTablesAndStopsAtTheNextHeader) {
    write_file(file(),
               "model = \"o3\"\n"
               "\n"
               "[mcp_servers.tavrin]\n"
               "command = \"tavrin\"\n"
               "args = [\n"
               "  \"mcp\",\n"
               "  \"serve\",\n"
               "]\n"
               "\n"
               "[mcp_servers.tavrin.env]\n"
               "A = \"1\"\n"
               "\n"
               "# the next server\n"
               "  [mcp_servers.other]\n"
               "command = \"node\"\n");
    // The cut has to pass over the lines of the args array and take in the env sub-table, whose
    // header starts with the same name. It stops before the comment above the next server, which
    // belongs to that server, and the indented header still counts as one. Of the blank lines
    // around the table one is left.
    remove();
    EXPECT_EQ(read_file(file()),
              "model = \"o3\"\n"
              "\n"
              "# the next server\n"
              "  [mcp_servers.other]\n"
              "command = \"node\"\n");
}

TEST_F(CodexTable, AHeaderInsideAMultiLineStringIsNoTable) {
    // The third line looks just like the table's header but is text inside the prompt. A search by
    // line would cut there and leave the string without its end.
    const std::string other =
        "[profiles.p]\n"
        "prompt = \"\"\"\n"
        "[mcp_servers.tavrin]\n"
        "command = \"x\"\n"
        "\"\"\"\n";
    write_file(file(), other + codex_server_block(local_form()));
    remove();
    EXPECT_EQ(read_file(file()), other);
    // Without the table the string is left alone, and a file that does not read as TOML too.
    remove();
    EXPECT_EQ(read_file(file()), other);
    // TOML forbids defining a table twice, so this does not parse, and the removal warns instead
    // of guessing which part to cut.
    write_file(file(), "[mcp_servers.tavrin]\n[mcp_servers.tavrin]\n");
    EXPECT_NE(stderr_while([&] { remove(); }).find("left unchanged"), std::string::npos);
    EXPECT_EQ(read_file(file()), "[mcp_servers.tavrin]\n[mcp_servers.tavrin]\n");
}

TEST_F(CodexTable, WhatCodexItselfWroteIsRecognisedAndRemoved) {
    // `codex mcp add tavrin --env A=1 -- <launcher form>` after another server.
    const std::string written = test::mcp_fixture("codex-mcp-add-config.toml");
    write_file(file(), written);
    remove();
    // The blank line between the two servers goes with the table, so the file ends right after the
    // other server's args.
    EXPECT_EQ(read_file(file()),
              "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"node\"\nargs = [\"x.js\"]\n");
}

TEST_F(CodexTable, RemovalLeavesOtherFilesAlone) {
    // Removing from a file that does not exist is no error and does not create it.
    remove();
    EXPECT_FALSE(fs::exists(file()));
    // The last content is a bare header with no keys and no final newline. It is still a table, so
    // the file ends up empty, while the mention in a comment changes nothing.
    for (const std::string content :
         {"model = \"o3\"\n", "# see [mcp_servers.tavrin] below\n", "[mcp_servers.tavrin]"}) {
        write_file(file(), content);
        remove();
        EXPECT_EQ(read_file(file()), content == "[mcp_servers.tavrin]" ? "" : content);
    }
    EXPECT_TRUE(fs::exists(file()));  // emptied, not deleted
    write_file(file(), "[mcp_servers.tavrin]\n\xff\n");
    // Bytes that are not UTF-8 raise an error, whereas text that is not TOML just gives a warning.
    EXPECT_THROW(remove(), installer::DecodeError);
}

TEST_F(CodexTable, ARepositoryFileLinkingOutIsNotWrittenThrough) {
    TempDir elsewhere;
    write_file(elsewhere / "config.toml", "model = \"o3\"\n");
    // create_symlink does not make parent directories, and no write_file has made .codex in this
    // test.
    fs::create_directories(file().parent_path());
    fs::create_symlink(elsewhere / "config.toml", file());
    // The third argument is the directory the file has to stay in. The link leads to another
    // temporary directory, so the outcome is skipped and the target keeps its bytes.
    EXPECT_EQ(install_mcp_codex_toml(file(), local_form(), dir_.path()).kind,
              outcome::Kind::skipped);
    EXPECT_EQ(read_file(elsewhere / "config.toml"), "model = \"o3\"\n");
}

// Generated configurations: root settings, other tables and the server's table in several
// shapes, with multi-line strings that hold the table's header as a line. Removal must leave
// exactly the original without the table (as Python's own TOML reader sees it) or the file as it
// was; a table under its own header is always taken out.
TEST(CodexTableRemoval, LeavesExactlyTheOriginalWithoutTheTable) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // These go before all tables, since a key after a header would belong to that table. A piece
    // may be drawn twice, for instance model, which makes a duplicate key and so an invalid
    // document; such rounds check that the file is not touched.
    const std::vector<std::string> root_pieces = {
        "model = \"o3\"\n",
        "# [mcp_servers.tavrin]\n",
        "notes = \"\"\"\n[mcp_servers.tavrin]\ncommand = \"x\"\n\"\"\"\n",
        "literal = '''\n[mcp_servers.tavrin]\n\n'''\n",
        "\n",
    };
    const std::vector<std::string> other_tables = {
        "[mcp_servers.other]\ncommand = \"node\"\nargs = [\"a\",\n  \"b\"]\n",
        "[profiles.p]\nprompt = \"\"\"\n[mcp_servers.tavrin]\nargs = []\n\n\"\"\"\n",
        "[profiles.q]\n# a comment\nmodel = 'y'\n\n",
        "[[rules]]\nname = \"[mcp_servers.tavrin]\"\n",
    };
    // own_header tells whether the table stands under its own header. Just then is the removal
    // obliged to take it out; for the inline form, leaving the file as it was is accepted too.
    struct Server {
        std::string text;
        bool own_header;
    };
    const std::vector<Server> servers = {
        {codex_server_block(launcher_form()), true},
        {"[mcp_servers.tavrin]\ncommand = \"tavrin\"\nargs = [\n  \"mcp\",\n  \"serve\",\n]\n"
         "description = \"\"\"\n[other]\nx = 1\n\"\"\"\n",
         true},
        {"[mcp_servers.tavrin]\ncommand = \"t\"\n\n[mcp_servers.tavrin.env]\nA = \"1\"\n\n", true},
        {"[mcp_servers.tavrin]\nenv.A = \"1\"\ncommand = \"t\" # trailing\n", true},
        {"[mcp_servers]\ntavrin = { command = \"tavrin\", args = [\"mcp\", \"serve\"] }\n", false},
    };
    // The fixed seed gives the same series of numbers on each run, so a failing round can be
    // reproduced with the same standard library.
    std::mt19937 random(66);
    // Gives an index from 0 to size - 1. The size must be at least 1, since 0 would wrap round to
    // the largest value.
    const auto pick = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
    };
    TempDir dir;
    const fs::path path = dir / "config.toml";
    std::string batch;
    std::vector<std::string> originals;
    std::vector<bool> own_header;
    for (int round = 0; round < 300; ++round) {
        std::string original;
        for (std::size_t n = pick(4); n > 0; --n) original += root_pieces[pick(root_pieces.size())];
        std::vector<std::string> tables;
        for (std::size_t n = pick(4); n > 0; --n)
            tables.push_back(other_tables[pick(other_tables.size())]);
        const Server& server = servers[pick(servers.size())];
        // The extra 1 makes the end a possible place too: with two other tables the server goes
        // before, between or after them. With none, pick(1) is 0 and insertion into the empty
        // vector is still valid.
        tables.insert(tables.begin() + static_cast<long>(pick(tables.size() + 1)), server.text);
        for (const std::string& table : tables) original += table;
        write_file(path, original);
        stderr_while([&] { remove_mcp_codex_toml(path); });
        // One record per line: newlines within the texts are escaped in JSON, so the script can
        // read its input line by line.
        batch += json::dump(Value(List{original, read_file(path)})) + "\n";
        originals.push_back(original);
        own_header.push_back(server.own_header);
    }
    // The script compares parsed documents, so spacing does not matter. It drops tavrin from the
    // original, and mcp_servers too once that is empty, because a cut table leaves no empty parent
    // behind. The result goes through the same step, so a table left in a changed file would not
    // show as a difference here. An unchanged file is reported before that comparison.
    const std::vector<std::string> verdicts = test::output_lines(test::run_python(
        "import json, sys, tomllib\n"
        "def without(doc):\n"
        "    servers = doc.get('mcp_servers')\n"
        "    if isinstance(servers, dict):\n"
        "        servers.pop('tavrin', None)\n"
        "        if not servers: del doc['mcp_servers']\n"
        "    return doc\n"
        "for line in sys.stdin:\n"
        "    original, result = json.loads(line)\n"
        "    try:\n"
        "        expected = without(tomllib.loads(original))\n"
        "    except tomllib.TOMLDecodeError:\n"
        "        print('invalid' if result == original else 'changed-invalid'); continue\n"
        "    if result == original: print('unchanged'); continue\n"
        "    try:\n"
        "        print('removed' if without(tomllib.loads(result)) == expected else 'altered')\n"
        "    except tomllib.TOMLDecodeError:\n"
        "        print('broken')\n",
        batch));
    // Verdicts are matched to rounds by position, so a script that stopped early must end the test
    // before the loop reads on.
    ASSERT_EQ(verdicts.size(), originals.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        if (verdicts[i] == "invalid") continue;  // no reader accepts it, and it was not touched
        // The verdicts altered, broken and changed-invalid fail for both kinds of table.
        EXPECT_TRUE(verdicts[i] == "removed" || (!own_header[i] && verdicts[i] == "unchanged"))
            << verdicts[i] << "\n"
            << originals[i];
    }
}

}  // namespace
}  // namespace tavrin::mcp
