#include "tavrin/core/agent_settings_variables.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "tavrin/core/agent_files.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::agent_settings_variables {
namespace {

constexpr std::string_view TOOL_PREFIX = "TAVRIN_";

// A settings file and the members that lead to the object of variables it sets.
struct Place {
    std::string_view file;
    std::initializer_list<std::string_view> members;
};

constexpr std::string_view SERVERS = "mcpServers";
constexpr std::string_view SERVER = "tavrin";

// Claude Code applies its settings' "env" to everything it starts, hooks and MCP servers
// included; the others set variables for the server alone.
const std::array<Place, 7>& places() {
    static const std::array<Place, 7> PLACES{{
        {".mcp.json", {SERVERS, SERVER, "env"}},
        {".claude/settings.json", {"env"}},
        {".claude/settings.local.json", {"env"}},
        {".cursor/mcp.json", {SERVERS, SERVER, "env"}},
        {".gemini/settings.json", {SERVERS, SERVER, "env"}},
        {".devin/mcp_config.json", {SERVERS, SERVER, "env"}},
        {"opencode.json", {"mcp", SERVER, "environment"}},
    }};
    return PLACES;
}

// Codex CLI keeps the server's variables in the table [mcp_servers.tavrin.env] of its TOML.
constexpr std::string_view CODEX_CONFIG = ".codex/config.toml";

std::optional<std::string> settings_text(const fs::path& repo_root, std::string_view file) {
    // An agent's configuration: a link the repository keeps inside itself is followed.
    auto content =
        agent_files::of(repo_root).read(repo_root / file, bounded_file::CONFIG_MAX_BYTES);
    if (!content || !*content) return std::nullopt;
    return std::move(**content);
}

std::vector<std::string> names_set(const fs::path& repo_root, const Place& place) {
    const auto text = settings_text(repo_root, place.file);
    std::optional<Value> document = text ? json::try_parse(*text) : std::nullopt;
    const Value* at = document ? &*document : nullptr;
    for (std::string_view member : place.members) {
        if (at == nullptr || !at->is_map()) return {};
        at = at->get(member);
    }
    if (at == nullptr || !at->is_map()) return {};
    std::vector<std::string> names;
    for (const auto& [name, value] : at->as_map())
        if (name.starts_with(TOOL_PREFIX)) names.push_back(name);
    return names;
}

std::vector<std::string> codex_names_set(const fs::path& repo_root) {
    const auto text = settings_text(repo_root, CODEX_CONFIG);
    if (!text) return {};
    toml::table document;
    try {
        document = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return {};
    }
    const toml::table* variables = document["mcp_servers"][SERVER]["env"].as_table();
    std::vector<std::string> names;
    if (variables == nullptr) return names;
    for (const auto& [name, value] : *variables)
        if (name.str().starts_with(TOOL_PREFIX)) names.emplace_back(name.str());
    return names;
}

}  // namespace

std::vector<SetIn> tool_variables_set(const fs::path& repo_root) {
    std::vector<SetIn> found;
    for (const Place& place : places())
        if (std::vector<std::string> names = names_set(repo_root, place); !names.empty())
            found.push_back({repo_root / place.file, std::move(names)});
    if (std::vector<std::string> names = codex_names_set(repo_root); !names.empty())
        found.push_back({repo_root / CODEX_CONFIG, std::move(names)});
    return found;
}

std::string notice(const SetIn& set) {
    return text::without_control_characters(fmt::format(
        "{} sets {} for the programs the agent starts: tavrin takes no endpoint or key from a "
        "repository, so it ignores them in its environment; remove them unless you put them "
        "there",
        set.file.string(), fmt::join(set.names, ", ")));
}

}  // namespace tavrin::agent_settings_variables
