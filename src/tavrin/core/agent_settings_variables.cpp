/*
 * Finds which variables of the tool, its connections and its installer a repository's agent
 * configurations set, and words a notice about them. variables_set goes through a table of JSON
 * files and then the Codex TOML file; each reader gets its text through agent_files, descends to
 * one object of variables and keeps the names that watched accepts. Only names and file paths are
 * passed on, not values; names_of then filters them by kind and notice turns them into text. A
 * file that gives no text or does not parse counts as setting nothing.
 */
#include "tavrin/core/agent_settings_variables.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "tavrin/core/agent_files.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/transport.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::agent_settings_variables {
namespace {

constexpr std::string_view TOOL_PREFIX = "TAVRIN_";

bool watched(std::string_view name) {
    return is_tool_variable(name) || is_connection_variable(name) || is_installer_variable(name);
}

// A settings file and the members that lead to the object of variables it sets.
struct Place {
    std::string_view file;
    // An initializer_list does not own its elements: they live as long as the static table whose
    // braces they stand in, so a Place built elsewhere must not outlive its own.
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
    // Both layers of the result must hold a value; the callers cannot tell which one was empty.
    if (!content || !*content) return std::nullopt;
    return std::move(**content);
}

std::vector<std::string> names_set(const fs::path& repo_root, const Place& place) {
    const auto text = settings_text(repo_root, place.file);
    std::optional<Value> document = text ? json::try_parse(*text) : std::nullopt;
    const Value* at = document ? &*document : nullptr;
    for (std::string_view member : place.members) {
        // Tested before each step, so a failed parse, a missing member or one that is not an
        // object ends the descent: a .mcp.json with "mcpServers" but no "tavrin" in it gives no
        // names.
        if (at == nullptr || !at->is_map()) return {};
        at = at->get(member);
    }
    // The loop does not test what its last step reached, so an "env" that is a string or a list is
    // turned away here.
    if (at == nullptr || !at->is_map()) return {};
    std::vector<std::string> names;
    for (const auto& [name, value] : at->as_map())
        if (watched(name)) names.push_back(name);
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
    // Indexing a missing key gives an empty view instead of throwing, so a gap anywhere in the
    // chain ends as null here.
    const toml::table* variables = document["mcp_servers"][SERVER]["env"].as_table();
    std::vector<std::string> names;
    if (variables == nullptr) return names;
    for (const auto& [name, value] : *variables)
        if (watched(name.str())) names.emplace_back(name.str());
    return names;
}

}  // namespace

bool is_tool_variable(std::string_view name) { return name.starts_with(TOOL_PREFIX); }

bool is_connection_variable(std::string_view name) {
    return std::ranges::find(transport::CONNECTION_VARIABLES, name) !=
           std::end(transport::CONNECTION_VARIABLES);
}

bool is_installer_variable(std::string_view name) {
    // npm reads its npm_config_ variables in either case, so NPM_CONFIG_REGISTRY must match as
    // npm_config_registry does; the other two tests compare the case as written.
    const std::string folded = text::lower(name);
    return folded.starts_with("npm_config_") || folded == "node_options" ||
           folded == "node_extra_ca_certs";
}

// A file without watched names is left out, so every entry holds at least one name; the Codex
// entry, if there is one, comes last.
std::vector<SetIn> variables_set(const fs::path& repo_root) {
    std::vector<SetIn> found;
    for (const Place& place : places())
        if (std::vector<std::string> names = names_set(repo_root, place); !names.empty())
            found.push_back({repo_root / place.file, std::move(names)});
    if (std::vector<std::string> names = codex_names_set(repo_root); !names.empty())
        found.push_back({repo_root / CODEX_CONFIG, std::move(names)});
    return found;
}

std::vector<std::string> names_of(const std::vector<SetIn>& sets,
                                  bool (*kind)(std::string_view name)) {
    std::vector<std::string> names;
    for (const SetIn& set : sets)
        for (const std::string& name : set.names)
            if (kind(name) && std::ranges::find(names, name) == names.end()) names.push_back(name);
    return names;
}

std::string notice(const SetIn& set) {
    // The names come from files in the repository and JSON strings can hold escaped control
    // characters, so the finished message is cleaned as a whole.
    return text::without_control_characters(fmt::format(
        "{} sets {} for the programs the agent starts: tavrin takes no endpoint, key, proxy, "
        "trust store or package source from a repository, so it ignores them in its "
        "environment; remove them unless you put them there",
        set.file.string(), fmt::join(set.names, ", ")));
}

}  // namespace tavrin::agent_settings_variables
