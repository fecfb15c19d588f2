// Which agent the registry names for a process in a repository wired for every agent, with the
// files agents leave behind lying around: the agent's own session variables decide, a weak sign
// only when no agent has one, and the files wiring writes never.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/hooks/installer.hpp"
#include "tavrin/hooks/mcp_agents.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> ALL_AGENTS = {"claude-code", "codex-cli", "devin", "opencode",
                                             "gemini-cli",  "aider",     "cursor"};

// Wires the repository for every agent, as setup does: git blocks, agent rows at repository
// and user level, and each agent's MCP entry.
void wire_for_every_agent(const TempRepo& repo, const TempHome& home) {
    installer::install_hooks(repo.path(), installer::PRE_COMMIT_COMMAND,
                             installer::POST_COMMIT_COMMAND, ALL_AGENTS);
    List agents;
    for (const std::string& agent : ALL_AGENTS) agents.emplace_back(agent);
    mcp::install_mcp_for_agents(repo.path(), agents);
    write_file(home.path() / ".codex" / "config.toml", "model = \"gpt-5\"\n");
}

// What agents leave behind: aider's history and OpenCode's folder in the repository, a Codex
// rollout from another day.
void leave_other_agents_files(const TempRepo& repo, const TempHome& home) {
    write_file(repo.path() / ".aider.chat.history.md", "# aider chat\n");
    fs::create_directories(repo.path() / ".opencode");
    write_file(home.path() / ".codex" / "sessions" / "2026" / "01" / "02" /
                   "rollout-2026-01-02T10-00-00-0199a0b0-0000-7000-8000-000000000001.jsonl",
               "{}\n");
}

std::string active_agent_name() {
    const auto* agent = adapter_registry::detect_active_agent();
    return agent != nullptr ? agent->name() : "unknown";
}

TEST(ActiveAgent, APlainTerminalInARepositoryWiredForEveryAgentIsNoAgent) {
    TempHome home;
    TempRepo repo;
    wire_for_every_agent(repo, home);
    ASSERT_TRUE(fs::exists(home.path() / ".gemini" / "settings.json"));
    ASSERT_TRUE(fs::exists(repo.path() / ".gemini" / "settings.json"));
    ASSERT_TRUE(fs::is_directory(repo.path() / ".codex"));
    const ScopedCwd here(repo.path());
    EXPECT_EQ(active_agent_name(), "unknown");
}

TEST(ActiveAgent, AnAgentsOwnEnvironmentOutranksEveryOtherAgentsFiles) {
    const struct {
        std::vector<std::pair<const char*, const char*>> environment;
        const char* expected;
    } cases[] = {
        {{}, "codex-cli"},  // only weak signs: the first in registry order (a rollout)
        {{{"CLAUDECODE", "1"}}, "claude-code"},
        {{{"CLAUDE_CODE_SESSION_ID", "s-1"}}, "claude-code"},
        {{{"CODEX_THREAD_ID", "0199a0b0-0000-7000-8000-000000000002"}}, "codex-cli"},
        {{{"CODEX_CLI_SESSION", "1"}}, "codex-cli"},
        {{{"CHISEL_SESSION_DB", "/tmp/devin/sessions.db"}}, "devin"},
        {{{"GEMINI_CLI", "1"}}, "gemini-cli"},
        {{{"CURSOR_TRACE_ID", "trace-1"}}, "cursor"},
        // An exported key is a weak sign, no match for a session variable.
        {{{"GEMINI_API_KEY", "key"}, {"CURSOR_TRACE_ID", "trace-1"}}, "cursor"},
        {{{"AIDER_MODEL", "gpt-4o"}, {"CLAUDECODE", "1"}}, "claude-code"},
        // Two session signals at once (Claude Code started in Cursor's terminal): the agent
        // first in registry order, every time.
        {{{"CURSOR_TRACE_ID", "trace-1"}, {"CLAUDECODE", "1"}}, "claude-code"},
        {{{"CURSOR_TRACE_ID", "trace-1"}, {"GEMINI_CLI", "1"}}, "gemini-cli"},
    };
    TempHome home;
    TempRepo repo;
    wire_for_every_agent(repo, home);
    leave_other_agents_files(repo, home);
    const ScopedCwd here(repo.path());
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        for (const auto& [name, value] : c.environment)
            environment.push_back(std::make_unique<ScopedEnv>(name, value));
        EXPECT_EQ(active_agent_name(), c.expected) << testing::PrintToString(c.environment);
        EXPECT_EQ(active_agent_name(), c.expected) << "asked again";
    }
}

TEST(ActiveAgent, WithoutASessionSignalTheWeakSignsDecideInRegistryOrder) {
    TempHome home;
    TempRepo repo;
    wire_for_every_agent(repo, home);
    write_file(repo.path() / ".aider.chat.history.md", "# aider chat\n");
    const ScopedCwd here(repo.path());
    EXPECT_EQ(active_agent_name(), "aider");
    const ScopedEnv key("GEMINI_API_KEY", "key");
    EXPECT_EQ(active_agent_name(), "gemini-cli");
}

}  // namespace
}  // namespace tavrin::test
