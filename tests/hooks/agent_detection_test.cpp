/*
 * Checks how agents are recognised by name, by the instruction files in a workspace, and by the
 * running process together with files in a home directory. Each file case gets a fresh temporary
 * directory, and the machine tests also install their own adapter registry, so results depend on
 * the table and not on the host. Expected lists are compared in order.
 */
#include "tavrin/hooks/agent_detection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"

namespace tavrin::agent_detection {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempHome;
using test::write_file;
using Agents = std::vector<std::string>;

// An adapter that always reports its agent as running, so that putting it alone in the registry
// decides which agent is found.
class RunningAgent : public adapter::AgentAdapter {
  public:
    explicit RunningAgent(std::string name) : AgentAdapter({.name = std::move(name)}) {}
    bool detect() const override { return true; }
};

// Registers one adapter that says the process runs under it (or none with an empty name).
std::unique_ptr<adapter_registry::ScopedAdapterRegistry> running_under(const std::string& name) {
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    if (!name.empty()) adapters.push_back(std::make_unique<RunningAgent>(name));
    // The caller keeps the result in a local while it queries. An empty name still installs a
    // registry, one without adapters.
    return std::make_unique<adapter_registry::ScopedAdapterRegistry>(std::move(adapters));
}

TEST(AgentDetection, NamesResolveThroughTheRegistryToInstructionFileAgents) {
    struct Case {
        std::string raw;
        std::optional<std::string> agent;
    };
    // Case, spaces and underscores do not matter, and aliases lead to one name: "Codex CLI" and
    // "codex-cli" both give "codex". A name with no instruction file agent gives no value, and
    // neither does an empty one.
    const std::vector<Case> cases{
        {"claude-code", "claude-code"}, {"windsurf", "windsurf"},
        {"copilot", "copilot"},         {"codex", "codex"},
        {"codex-cli", "codex"},         {"Codex CLI", "codex"},
        {"Claude_Code", "claude-code"}, {"claude", "claude-code"},
        {"gemini", "gemini-cli"},       {"aider", std::nullopt},
        {"zed", std::nullopt},          {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_file_map_agent(c.raw), c.agent) << c.raw;
}

TEST(AgentDetection, WorkspaceAgentsComeFromExistingInstructionFiles) {
    struct Case {
        std::vector<std::string> files;
        Agents agents;
    };
    // Two files yield five agents here, because one instruction file can stand for several. A
    // trailing slash creates a directory, which counts as present too.
    const std::vector<Case> cases{
        {{"CLAUDE.md", "AGENTS.md"}, {"claude-code", "codex", "opencode", "windsurf", "devin"}},
        {{".cursor/rules/tavrin.mdc"}, {"cursor"}},
        {{".github/copilot-instructions.md"}, {"copilot"}},
        {{"GEMINI.md/"}, {"gemini-cli"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        TempDir repo;
        for (const auto& file : c.files) {
            if (file.ends_with('/'))
                fs::create_directories(repo / file);
            else
                write_file(repo / file, "x");
        }
        EXPECT_EQ(detect_agents(repo.path()), c.agents) << testing::PrintToString(c.files);
    }
    TempDir linked;
    fs::create_symlink("missing.md", linked / "CLAUDE.md");
    EXPECT_EQ(detect_agents(linked.path()), Agents{}) << "a dangling link is no file";
}

TEST(AgentDetection, MachineAgentsAreTheRunningOneAndThoseWithHomeFiles) {
    struct Case {
        std::string name;
        std::string running;
        std::vector<std::string> artifacts;
        Agents agents;
    };
    // The running agent comes first and is not repeated when its home files exist as well. It is
    // reported under its instruction file name, so "codex-cli" becomes "codex", and aider, which
    // has none, is left out. Only particular paths count: another file in `.codex` proves nothing.
    const std::vector<Case> cases{
        {"nothing", "", {}, {}},
        {"projects directory alone", "", {".claude/projects/"}, {"claude-code"}},
        {"running and installed",
         "claude-code",
         {".codex/config.toml", ".gemini/tmp/"},
         {"claude-code", "codex", "gemini-cli"}},
        {"running and installed, once", "claude-code", {".claude.json"}, {"claude-code"}},
        {"running Codex CLI", "codex-cli", {}, {"codex"}},
        {"running Devin only", "devin", {}, {"devin"}},
        {"running agent without a file",
         "aider",
         {".cursor/chats/", ".local/share/opencode/"},
         {"cursor", "opencode"}},
        {"unrelated files", "", {".codex/other.toml", ".cursor/rules/"}, {}},
    };
    for (const auto& c : cases) {
        TempDir home;
        for (const auto& artifact : c.artifacts) {
            if (artifact.ends_with('/'))
                fs::create_directories(home / artifact);
            else
                write_file(home / artifact, "{}");
        }
        // Must stay alive until the detection below has run.
        const auto registry = running_under(c.running);
        EXPECT_EQ(detect_agents_global(home.path()), c.agents) << c.name;
    }
}

TEST(AgentDetection, MachineAgentsDefaultToTheUsersHome) {
    TempHome home;
    // With no adapter registered, only home files can add an agent.
    const auto registry = running_under("");
    EXPECT_EQ(detect_agents_global(), Agents{});
    // An empty file is enough, as existence is what counts.
    write_file(home.path() / ".codex/config.toml", "");
    EXPECT_EQ(detect_agents_global(), Agents{"codex"});
}

}  // namespace
}  // namespace tavrin::agent_detection
