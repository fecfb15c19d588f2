/*
 * Registers the tavrin MCP server for a list of agents in a temporary repository and HOME, then
 * reads the config files back and removes the entries again. The list calls turn one agent's
 * failure into an outcome beside its name, while the single-agent call throws, and both end in the
 * same files. The expected entry depends on the SearchPath in force at the call: local_form()
 * under the fixture's own, running_binary_form() under one built with false.
 */
#include "tavrin/hooks/mcp_agents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "hooks/mcp_fixture.hpp"
#include "support/temp.hpp"
#include "tavrin/hooks/mcp.hpp"
#include "tavrin/hooks/mcp_codex.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp {
namespace {

using test::read_file;
using test::SearchPath;
using test::TempDir;
using test::TempHome;
using test::write_file;

// Windsurf and Zed keep their file under HOME, the other six in the repository, so a test over the
// whole list needs both directories.
const List ALL_AGENTS = {"claude-code", "cursor",   "gemini-cli", "windsurf",
                         "codex",       "opencode", "zed",        "devin"};

// GoogleTest builds a new fixture for each test, so no file carries over from one to the next.
// home_ is never passed to an install call, yet the Windsurf and Zed files are expected under it,
// so it has to exist before the first registration.
class AgentRegistration : public ::testing::Test {
  protected:
    fs::path in_repo(const std::string& relative) const { return repo_ / relative; }
    fs::path in_home(const std::string& relative) const { return home_.path() / relative; }
    Value json_at(const fs::path& path) const { return json::parse(read_file(path)); }
    // The key is the agent's own name for its server map, such as mcp for OpenCode. Stepping past
    // it to the entry means that sibling settings do not take part in the comparison.
    Value server_at(const fs::path& path, const std::string& key) const {
        return json_at(path)[key]["tavrin"];
    }
    // Every file the registration may write, with its modification stamp.
    std::map<std::string, std::string> snapshot() const {
        // Keyed by full path, so a file added or removed makes two snapshots differ, just as
        // changed contents do.
        std::map<std::string, std::string> files;
        for (const fs::path& root : {repo_.path(), home_.path()})
            for (const auto& entry : fs::recursive_directory_iterator(root))
                if (entry.is_regular_file() && !entry.path().string().ends_with(".lock")) {
                    // The inode number stands beside the bytes because a file swapped for a new
                    // one with equal contents would look untouched by its bytes alone.
                    struct stat info {};
                    ::stat(entry.path().c_str(), &info);
                    files[entry.path().string()] =
                        read_file(entry.path()) + "@" + std::to_string(info.st_ino);
                }
        return files;
    }

    TempHome home_;
    TempDir repo_;
    // Declared last, so it is destroyed first. A test that needs the other state nests a second
    // SearchPath in a block of its own.
    SearchPath path_{true};
};

TEST_F(AgentRegistration, EveryAgentGetsTheEntryInItsOwnFileAndShape) {
    install_mcp_for_agents(repo_.path(), ALL_AGENTS);
    const Value args = List{"mcp", "serve"};
    // The whole document is compared here, not just the entry, so a stray key beside mcpServers
    // would fail.
    EXPECT_EQ(json_at(in_repo(".mcp.json")),
              Value(Map{{"mcpServers", Map{{"tavrin", entry_object(local_form())}}}}));
    EXPECT_EQ(server_at(in_repo(".cursor/mcp.json"), "mcpServers"),
              Value(Map{{"type", "stdio"}, {"command", "tavrin"}, {"args", args}}));
    EXPECT_EQ(server_at(in_repo(".gemini/settings.json"), "mcpServers"),
              Value(entry_object(local_form())));
    EXPECT_EQ(server_at(in_home(".codeium/windsurf/mcp_config.json"), "mcpServers"),
              Value(entry_object(local_form())));
    // TOML rather than JSON, and compared as text: a new file holds exactly the block, its leading
    // blank line included.
    EXPECT_EQ(read_file(in_repo(".codex/config.toml")), codex_server_block(local_form()));
    // OpenCode takes the program and its arguments as one list, so there is no args member, and it
    // has a switch of its own, enabled.
    EXPECT_EQ(
        server_at(in_repo("opencode.json"), "mcp"),
        Value(Map{
            {"type", "local"}, {"command", List{"tavrin", "mcp", "serve"}}, {"enabled", true}}));
    EXPECT_EQ(server_at(in_home(".config/zed/settings.json"), "context_servers"),
              Value(Map{{"command", "tavrin"}, {"args", args}, {"env", Map{}}}));
    EXPECT_EQ(server_at(in_repo(".devin/mcp_config.json"), "mcpServers"),
              Value(entry_object(local_form())));
    // The cursor file is the MCP layout, member order included.
    EXPECT_EQ(read_file(in_repo(".cursor/mcp.json")),
              "{\n  \"mcpServers\": {\n    \"tavrin\": {\n      \"type\": \"stdio\",\n      "
              "\"command\": \"tavrin\",\n      \"args\": [\n        \"mcp\",\n        "
              "\"serve\"\n      ]\n    }\n  }\n}\n");

    // A repeat finds everything current and writes nothing.
    const auto before = snapshot();
    // The single-agent call is used for the repeat because its outcome tells for one agent whether
    // it wrote.
    for (const Value& agent : ALL_AGENTS)
        EXPECT_FALSE(install_mcp_for_agent(agent.as_string(), repo_.path()).wrote())
            << agent.as_string();
    // wrote() is just what the code reports about itself; the snapshot checks the same claim on
    // the disk.
    EXPECT_EQ(snapshot(), before);

    // Removal deletes the files that held only the entry; .codex/config.toml is emptied.
    remove_mcp_for_agents(repo_.path(), ALL_AGENTS);
    for (const std::string relative : {".mcp.json", ".cursor/mcp.json", ".gemini/settings.json",
                                       "opencode.json", ".devin/mcp_config.json"})
        EXPECT_FALSE(fs::exists(in_repo(relative))) << relative;
    EXPECT_FALSE(fs::exists(in_home(".codeium/windsurf/mcp_config.json")));
    EXPECT_FALSE(fs::exists(in_home(".config/zed/settings.json")));
    EXPECT_EQ(read_file(in_repo(".codex/config.toml")), "");
    // Removal deletes the file but keeps the directory that held it.
    EXPECT_TRUE(fs::is_directory(in_repo(".cursor")));
}

TEST_F(AgentRegistration, TheSavedNamesOfSetupReachTheirFilesAndOthersArePassedOver) {
    // An agent without a file here, copilot, and a null element are both skipped without an error,
    // unlike the number 7 in the last test, which throws.
    install_mcp_for_agents(repo_.path(), List{"claude-code", "codex", "copilot", nullptr});
    EXPECT_TRUE(fs::exists(in_repo(".mcp.json")));
    EXPECT_TRUE(fs::exists(in_repo(".codex/config.toml")));
    // The two files and no lock beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(repo_.path()), fs::directory_iterator()), 2);

    EXPECT_FALSE(install_mcp_for_agent("aider", repo_.path()).wrote());
    remove_mcp_for_agent("aider", repo_.path());
    EXPECT_EQ(std::distance(fs::directory_iterator(repo_.path()), fs::directory_iterator()), 2);
}

TEST_F(AgentRegistration, JsonFilesConvergeOnTodaysFormWhileTheCodexTableStays) {
    {
        // This lives to the end of the block, so the three files are first written with the
        // running binary's form. After it the fixture's search path applies again and local_form()
        // is today's form.
        SearchPath launcher_only(false);
        install_mcp_for_agents(repo_.path(), List{"gemini-cli", "codex-cli", "claude-code"});
    }
    EXPECT_TRUE(install_mcp_for_agent("gemini-cli", repo_.path()).wrote());
    EXPECT_EQ(server_at(in_repo(".gemini/settings.json"), "mcpServers"),
              Value(entry_object(local_form())));
    // codex-cli reaches the same file as codex. Its table already runs the tool, so the older form
    // is kept.
    EXPECT_FALSE(install_mcp_for_agent("codex-cli", repo_.path()).wrote());
    EXPECT_EQ(read_file(in_repo(".codex/config.toml")), codex_server_block(running_binary_form()));
    // The .mcp.json entry stays in the running binary's form too, so of these three it is Gemini's
    // that gets rewritten.
    EXPECT_FALSE(install_mcp_for_agent("claude-code", repo_.path()).wrote());
    EXPECT_EQ(server_at(in_repo(".mcp.json"), "mcpServers"),
              Value(entry_object(running_binary_form())));
}

TEST_F(AgentRegistration, SharedFilesKeepTheirOtherSettings) {
    // Gemini's settings also hold its hook rows; the entry Gemini wrote itself is current.
    write_file(in_repo(".gemini/settings.json"), test::mcp_fixture("gemini-mcp-add-settings.json"));
    // Current means untouched to the byte: the file is not laid out anew either.
    EXPECT_FALSE(install_mcp_for_agent("gemini-cli", repo_.path()).wrote());
    EXPECT_EQ(read_file(in_repo(".gemini/settings.json")),
              test::mcp_fixture("gemini-mcp-add-settings.json"));

    write_file(in_repo(".gemini/settings.json"),
               R"({"hooks": {"SessionStart": []}, "ui": {"theme": "Dracula"}})");
    EXPECT_TRUE(install_mcp_for_agent("gemini-cli", repo_.path()).wrote());
    remove_mcp_for_agent("gemini-cli", repo_.path());
    // The one-line input comes back indented by two spaces because the file was rewritten.
    // mcpServers is gone altogether, not left as an empty object, and the other keys keep their
    // order.
    EXPECT_EQ(read_file(in_repo(".gemini/settings.json")),
              "{\n  \"hooks\": {\n    \"SessionStart\": []\n  },\n  \"ui\": {\n    \"theme\": "
              "\"Dracula\"\n  }\n}\n");

    // A hand-edited Zed file with comments is no JSON: left as it is.
    const std::string zed = "{\n  // my settings\n  \"theme\": \"One\",\n}\n";
    write_file(in_home(".config/zed/settings.json"), zed);
    EXPECT_FALSE(install_mcp_for_agent("zed", repo_.path()).wrote());
    remove_mcp_for_agent("zed", repo_.path());
    EXPECT_EQ(read_file(in_home(".config/zed/settings.json")), zed);
}

TEST_F(AgentRegistration, OneAgentsFailureDoesNotStopTheOthers) {
    // A plain file named .cursor makes it impossible to create .cursor/mcp.json.
    write_file(in_repo(".cursor"), "a file where the directory belongs");
    // The byte 0xff never occurs in UTF-8, so this file fails on decoding, before its JSON
    // matters.
    write_file(in_repo(".gemini/settings.json"), "{\"a\": \"\xff\"}");
    const auto outcomes =
        install_mcp_for_agents(repo_.path(), List{"cursor", "gemini-cli", "devin"});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].second.kind, outcome::Kind::failed) << outcomes[0].second.reason;
    EXPECT_EQ(outcomes[1].second.kind, outcome::Kind::failed);
    EXPECT_NE(outcomes[1].second.reason.find("not valid UTF-8"), std::string::npos);
    // Outcomes come back in the order of the list, so index 2 is devin, the agent after the two
    // failures.
    EXPECT_EQ(outcomes[2],
              (std::pair<std::string, outcome::Outcome>{"devin", outcome::Outcome::installed()}));
    EXPECT_TRUE(fs::exists(in_repo(".devin/mcp_config.json")));
    // Called alone, the same failure reaches the caller as an exception.
    EXPECT_THROW(install_mcp_for_agent("gemini-cli", repo_.path()), std::exception);
}

TEST_F(AgentRegistration, AnElementThatIsNoNameEndsTheLoopWhereItStands) {
    // The elements are handled in turn with no check of the list beforehand: cursor is already
    // written when 7 throws, and devin is never reached.
    EXPECT_THROW(install_mcp_for_agents(repo_.path(), List{"cursor", 7, "devin"}),
                 std::invalid_argument);
    EXPECT_TRUE(fs::exists(in_repo(".cursor/mcp.json")));
    EXPECT_FALSE(fs::exists(in_repo(".devin")));
    install_mcp_for_agents(repo_.path(), List{});
    // The one entry is the .cursor directory from the call that threw; the empty list added
    // nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(repo_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tavrin::mcp
