#include "tavrin/hooks/mcp_codex.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>
#include <vector>

#include "hooks/mcp_fixture.hpp"
#include "support/temp.hpp"
#include "tavrin/hooks/installer_io.hpp"

namespace tavrin::mcp {
namespace {

using test::read_file;
using test::stderr_while;
using test::TempDir;
using test::write_file;

const std::string LOCAL_BLOCK =
    "\n[mcp_servers.tavrin]\ncommand = \"tavrin\"\nargs = [\"mcp\", "
    "\"serve\"]\n";

class CodexTable : public ::testing::Test {
  protected:
    fs::path file() const { return dir_ / ".codex/config.toml"; }
    bool install(const CommandPair& pair = local_form()) const {
        return install_mcp_codex_toml(file(), pair);
    }
    void remove() const { remove_mcp_codex_toml(file()); }

    TempDir dir_;
};

TEST_F(CodexTable, TheBlockReadsBackAsTheServerTable) {
    EXPECT_EQ(codex_server_block(local_form()), LOCAL_BLOCK);
    const CommandPair odd{"C:\\ñ \"x\"", {"a\tb", ""}};
    const toml::table parsed = toml::parse(codex_server_block(odd));
    EXPECT_EQ(parsed["mcp_servers"]["tavrin"]["command"].value<std::string>(), odd.command);
    EXPECT_EQ(parsed["mcp_servers"]["tavrin"]["args"][0].value<std::string>(), "a\tb");
    EXPECT_NE(codex_server_block(odd).find("\\u00f1"), std::string::npos);
    EXPECT_NE(codex_server_block({"x", {}}).find("args = []\n"), std::string::npos);
}

TEST_F(CodexTable, RegistrationAppendsOnceAfterWhateverTheFileHolds) {
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {std::nullopt, LOCAL_BLOCK},
        {"", LOCAL_BLOCK},
        {"model = \"o3\"\n", "model = \"o3\"\n" + LOCAL_BLOCK},
        {"model = \"o3\"", "model = \"o3\"\n" + LOCAL_BLOCK},
    };
    for (const Case& c : cases) {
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
    write_file(file(), "[mcp_servers.tavrin]\ncommand = \"node\"\nargs = [\"server.js\"]\n");
    const std::string logged = stderr_while([&] { EXPECT_FALSE(install()); });
    EXPECT_NE(logged.find("runs node; left unchanged"), std::string::npos) << logged;
    // Either form of the entry is no cause for a warning.
    write_file(file(), codex_server_block(launcher_form()));
    EXPECT_EQ(stderr_while([&] { install(); }), "");
}

TEST_F(CodexTable, ADocumentTheBlockWouldBreakIsLeftAlone) {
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
               "command = \"node\"\n"
               "[mcp_servers.tavrin]\n"
               "command = \"again\"\n");
    remove();
    EXPECT_EQ(read_file(file()),
              "model = \"o3\"\n"
              "\n"
              "# the next server\n"
              "  [mcp_servers.other]\n"
              "command = \"node\"");
}

TEST_F(CodexTable, WhatCodexItselfWroteIsRecognisedAndRemoved) {
    // `codex mcp add tavrin --env A=1 -- <launcher form>` after another server.
    const std::string written = test::mcp_fixture("codex-mcp-add-config.toml");
    write_file(file(), written);
    EXPECT_FALSE(install());
    EXPECT_EQ(read_file(file()), written);
    remove();
    EXPECT_EQ(read_file(file()),
              "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"node\"\nargs = [\"x.js\"]\n");
}

TEST_F(CodexTable, RemovalLeavesOtherFilesAlone) {
    remove();
    EXPECT_FALSE(fs::exists(file()));
    for (const std::string content :
         {"model = \"o3\"\n", "# see [mcp_servers.tavrin] below\n", "[mcp_servers.tavrin]"}) {
        write_file(file(), content);
        remove();
        EXPECT_EQ(read_file(file()), content == "[mcp_servers.tavrin]" ? "" : content);
    }
    EXPECT_TRUE(fs::exists(file()));  // emptied, not deleted
    write_file(file(), "[mcp_servers.tavrin]\n\xff\n");
    EXPECT_THROW(remove(), installer::DecodeError);
}

TEST_F(CodexTable, ARepositoryFileLinkingOutIsNotWrittenThrough) {
    TempDir elsewhere;
    write_file(elsewhere / "config.toml", "model = \"o3\"\n");
    fs::create_directories(file().parent_path());
    fs::create_symlink(elsewhere / "config.toml", file());
    EXPECT_FALSE(install_mcp_codex_toml(file(), local_form(), dir_.path()));
    EXPECT_EQ(read_file(elsewhere / "config.toml"), "model = \"o3\"\n");
}

}  // namespace
}  // namespace tavrin::mcp
