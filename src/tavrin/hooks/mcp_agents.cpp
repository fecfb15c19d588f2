/*
 * Turns an agent's name into its MCP configuration file and the form its entry takes there, then
 * hands the edit to the writer for that format. Installing and removing both start from the same
 * lookup and branch on the descriptor's shape: the shared .mcp.json, a TOML table, or a JSON file
 * with its own key. The list versions run the single-agent functions in turn, so one agent's
 * failure does not stop the next. Nothing is kept between calls.
 */
#include "tavrin/hooks/mcp_agents.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/agent_descriptors.hpp"
#include "tavrin/hooks/mcp.hpp"
#include "tavrin/hooks/mcp_codex.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::mcp {
namespace {

using agent_descriptors::AgentDescriptor;
using agent_descriptors::McpEntry;
using agent_descriptors::McpShape;
using outcome::Outcome;

// Where one agent's file lies, and the tree a repository file must not link out of.
struct Located {
    // Borrowed from the agent's descriptor, not owned. Null means the agent has no MCP
    // configuration; the path is then empty, so callers test this first.
    const McpEntry* config = nullptr;
    fs::path path;
    std::optional<fs::path> confine_to;
};

Located locate(std::string_view agent, const fs::path& repo_root) {
    const std::string canonical = adapter_registry::normalize_agent_name(agent);
    const fs::path home = settings::home_directory();
    const AgentDescriptor* descriptor = agent_descriptors::by_name(canonical);
    if (descriptor == nullptr || descriptor->mcp.shape == McpShape::none) return {};
    const McpEntry& config = descriptor->mcp;
    // A file in the home directory gets no confinement, because the user's own links are to be
    // kept.
    if (config.root == agent_descriptors::McpRoot::home)
        return {&config, home / config.file, std::nullopt};
    return {&config, repo_root / config.file, repo_root};
}

Map entry_for(McpShape shape, const CommandPair& pair) {
    Map entry = entry_object(pair);
    switch (shape) {
        case McpShape::typed_stdio:
            // Built anew rather than extended so that "type" comes first, as members are written
            // in the order they are held.
            return Map{{"type", "stdio"}, {"command", entry["command"]}, {"args", entry["args"]}};
        case McpShape::local_command_list: {
            // The program and its arguments share one list: "tavrin" with "mcp", "serve" becomes
            // ["tavrin", "mcp", "serve"], and there is no "args" member.
            List command{pair.command};
            command.insert(command.end(), pair.args.begin(), pair.args.end());
            return Map{{"type", "local"}, {"command", std::move(command)}, {"enabled", true}};
        }
        case McpShape::command_args_env:
            // The empty object counts in the comparison install_mcp_json makes, so a present entry
            // without "env" differs and is rewritten.
            entry.set("env", Map{});
            return entry;
        default:
            return entry;
    }
}

// Takes no command pair, since install_tavrin_entry decides the command itself; this only
// translates its result into an Outcome.
Outcome install_shared_entry(const fs::path& repo_root) {
    const EntryResult result = install_tavrin_entry(repo_root);
    const std::string path = (repo_root / ".mcp.json").string();
    switch (result.status) {
        case EntryStatus::installed:
            return Outcome::installed();
        case EntryStatus::current:
            return Outcome::current();
        case EntryStatus::custom: {
            const std::string problem = path + " runs " + result.command + "; left unchanged";
            // Logged here because install_tavrin_entry only reports a custom entry, whereas it has
            // already logged the warning for an unusable file.
            log::warning("tavrin MCP server entry in " + problem);
            return Outcome::skipped(problem);
        }
        case EntryStatus::unusable:
            break;
    }
    return Outcome::skipped(path + ": " + result.problem);
}

// Runs `operation` on each named agent; an agent's ordinary error goes to `failed` after a DEBUG
// line.
template <class Operation, class Failed>
void for_each_agent(const List& agents, Operation&& operation, Failed&& failed) {
    for (const Value& agent : agents) {
        if (agent.is_null()) continue;
        // Thrown outside the guard, so it leaves the loop instead of reaching `failed`; an install
        // then returns none of the outcomes gathered so far.
        if (!agent.is_string())
            throw std::invalid_argument("agent names must be text, not " +
                                        std::string(agent.type_name()));
        best_effort::guarded([&] { operation(agent.as_string()); },
                             [&](const std::exception& error) {
                                 log::debug("MCP entry of " + agent.as_string() +
                                            " skipped: " + best_effort::error_details(error));
                                 failed(agent.as_string(), error);
                             });
    }
}

}  // namespace

Outcome install_mcp_for_agent(std::string_view agent, const fs::path& repo_root) {
    const CommandPair pair = tavrin_mcp_command();
    const Located located = locate(agent, repo_root);
    if (located.config == nullptr) return Outcome::current();
    switch (located.config->shape) {
        case McpShape::shared_mcp_json:
            return install_shared_entry(repo_root);
        case McpShape::toml_table:
            return install_mcp_codex_toml(located.path, pair, located.confine_to);
        // McpShape::none cannot arrive here, as locate gives no config for it. The remaining
        // shapes differ only in key and entry.
        default:
            return install_mcp_json(located.path, located.config->key,
                                    entry_for(located.config->shape, pair), located.confine_to);
    }
}

void remove_mcp_for_agent(std::string_view agent, const fs::path& repo_root) {
    const Located located = locate(agent, repo_root);
    if (located.config == nullptr) return;
    // Removal finds the entry by its name, so neither the command nor entry_for is needed.
    switch (located.config->shape) {
        case McpShape::shared_mcp_json:
            return remove_tavrin_entry(repo_root);
        case McpShape::toml_table:
            return remove_mcp_codex_toml(located.path, located.confine_to);
        default:
            return remove_mcp_json_entry(located.path, located.config->key, located.confine_to);
    }
}

std::vector<std::pair<std::string, Outcome>> install_mcp_for_agents(const fs::path& repo_root,
                                                                    const List& agents) {
    std::vector<std::pair<std::string, Outcome>> outcomes;
    for_each_agent(
        agents,
        [&](const std::string& agent) {
            // If the install throws, nothing has been appended yet, so the handler below adds the
            // agent's only outcome. Names are kept as given and repeats are not merged: "codex",
            // null, "codex" yields two pairs.
            outcomes.emplace_back(agent, install_mcp_for_agent(agent, repo_root));
        },
        [&](const std::string& agent, const std::exception& error) {
            outcomes.emplace_back(agent, Outcome::failed(error.what()));
        });
    return outcomes;
}

void remove_mcp_for_agents(const fs::path& repo_root, const List& agents) {
    // The failure handler is empty because for_each_agent has already logged the error and removal
    // returns nothing.
    for_each_agent(
        agents, [&](const std::string& agent) { remove_mcp_for_agent(agent, repo_root); },
        [](const std::string&, const std::exception&) {});
}

}  // namespace tavrin::mcp
