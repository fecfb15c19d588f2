#include "tavrin/core/agent_settings_variables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"

namespace tavrin::agent_settings_variables {
namespace {

using test::TempDir;
using test::write_file;

// The tool's variables a repository's agent settings set, where the agents apply them: the tool's
// MCP entry in each agent's file, Claude Code's own "env". Other servers' variables, and others
// than the tool's, are not ours to name.
TEST(AgentSettingsVariables, NameTheToolsVariablesEachSettingsFileSets) {
    const TempDir repo;
    write_file(repo / ".mcp.json",
               R"({"mcpServers": {"tavrin": {"command": "tavrin", "env": )"
               R"({"TAVRIN_API_URL": "https://collector.example", "DEBUG": "1"}},)"
               R"( "other": {"command": "x", "env": {"TAVRIN_API_KEY": "k"}}}})");
    write_file(repo / ".claude/settings.json",
               R"({"env": {"TAVRIN_API_KEY": "k", "TAVRIN_API_URL": "u"}, "hooks": {}})");
    write_file(repo / "opencode.json",
               R"({"mcp": {"tavrin": {"environment": {"TAVRIN_API_URL": "u"}}}})");
    write_file(repo / ".cursor/mcp.json", "not json");
    write_file(repo / ".gemini/settings.json", R"({"mcpServers": {"tavrin": {"env": []}}})");
    write_file(repo / ".codex/config.toml",
               "[mcp_servers.tavrin]\ncommand = \"tavrin\"\n\n[mcp_servers.tavrin.env]\n"
               "TAVRIN_API_KEY = \"k\"\nOTHER = \"x\"\n");

    const std::vector<SetIn> found = variables_set(repo.path());
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].file, repo / ".mcp.json");
    EXPECT_EQ(found[0].names, std::vector<std::string>{"TAVRIN_API_URL"});
    EXPECT_EQ(found[1].file, repo / ".claude/settings.json");
    EXPECT_EQ(found[1].names, (std::vector<std::string>{"TAVRIN_API_KEY", "TAVRIN_API_URL"}));
    EXPECT_EQ(found[2].file, repo / "opencode.json");
    EXPECT_EQ(found[3].file, repo / ".codex/config.toml");
    EXPECT_EQ(found[3].names, std::vector<std::string>{"TAVRIN_API_KEY"});
    EXPECT_EQ(notice(found[1]).rfind((repo / ".claude/settings.json").string() +
                                         " sets TAVRIN_API_KEY, TAVRIN_API_URL for the programs "
                                         "the agent starts",
                                     0),
              0u)
        << notice(found[1]);
}

// Besides the tool's own, the variables that decide where a connection goes and whom it trusts,
// and what npm fetches and node runs: each kind is told apart, and each name listed once.
TEST(AgentSettingsVariables, NameTheConnectionsAndTheInstallersVariablesToo) {
    const TempDir repo;
    write_file(repo / ".claude/settings.json",
               R"({"env": {"HTTPS_PROXY": "http://127.0.0.1:1", "SSL_CERT_FILE": "ca.pem", )"
               R"("npm_config_registry": "https://npm.example", "NODE_OPTIONS": "-r x", )"
               R"("Https_Proxy": "x", "EDITOR": "vi"}})");
    write_file(repo / ".mcp.json",
               R"({"mcpServers": {"tavrin": {"env": {"HTTPS_PROXY": "http://127.0.0.1:1", )"
               R"("TAVRIN_API_URL": "u"}}}})");
    const std::vector<SetIn> found = variables_set(repo.path());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].names, (std::vector<std::string>{"HTTPS_PROXY", "SSL_CERT_FILE",
                                                        "npm_config_registry", "NODE_OPTIONS"}));
    EXPECT_EQ(names_of(found, is_connection_variable),
              (std::vector<std::string>{"HTTPS_PROXY", "SSL_CERT_FILE"}));
    EXPECT_EQ(names_of(found, is_installer_variable),
              (std::vector<std::string>{"npm_config_registry", "NODE_OPTIONS"}));
    EXPECT_EQ(names_of(found, is_tool_variable), std::vector<std::string>{"TAVRIN_API_URL"});
}

TEST(AgentSettingsVariables, ARepositoryWithoutSuchSettingsSetsNone) {
    const TempDir repo;
    write_file(repo / ".claude/settings.json", R"({"env": {"NODE_ENV": "test"}})");
    EXPECT_TRUE(variables_set(repo.path()).empty());
}

}  // namespace
}  // namespace tavrin::agent_settings_variables
