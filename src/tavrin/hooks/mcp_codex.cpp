#include "tavrin/hooks/mcp_codex.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <system_error>
#include <vector>

#include "tavrin/hooks/installer_config.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/brennic.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp {
namespace {

using installer::detail::entry_exists;
using installer::detail::outside_target;
using installer::detail::read_utf8;
using installer::detail::replace_text;

constexpr std::string_view SUB_TABLE_PREFIX = "mcp_servers.tavrin.";

std::string json_literal(std::string_view text) { return json::dump(Value(text)); }

std::optional<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

// The command and arguments of the server's table, as an entry object for the form tests.
Value entry_of(const toml::node& server) {
    Map entry;
    const toml::table* table = server.as_table();
    if (table == nullptr) return entry;
    if (auto command = (*table)["command"].value<std::string>()) entry.set("command", *command);
    if (const toml::array* args = (*table)["args"].as_array()) {
        List list;
        for (const toml::node& arg : *args)
            list.push_back(arg.is_string() ? Value(*arg.value<std::string>()) : Value());
        entry.set("args", std::move(list));
    }
    return entry;
}

void warn_if_custom(const fs::path& path, const toml::node& server) {
    const Value entry = entry_of(server);
    if (runs_a_known_form(entry)) return;
    log::warning(fmt::format("tavrin MCP server entry in {} runs {}; left unchanged", path.string(),
                             entry_command_text(entry)));
}

// Whether the document declares the server, in any TOML form; none when `mcp_servers` is no
// table and so cannot be searched for it.
std::optional<bool> declares_server(const fs::path& path, const toml::table& document) {
    const toml::node* servers = document.get("mcp_servers");
    if (servers == nullptr) return false;
    const toml::table* table = servers->as_table();
    if (table == nullptr) return std::nullopt;
    const toml::node* server = table->get(SERVER_NAME);
    if (server == nullptr) return false;
    warn_if_custom(path, *server);
    return true;
}

// Whether a trimmed line opens a table nested in the server's table.
bool opens_sub_table(std::string_view trimmed) {
    return trimmed.starts_with('[') && trimmed.substr(1).starts_with(SUB_TABLE_PREFIX);
}

std::string without_server_table(std::string_view text) {
    std::vector<std::string_view> kept;
    bool inside = false;
    for (std::string_view piece : text::split(text, "\n")) {
        const std::string_view trimmed = text::strip(piece);
        if (trimmed == CODEX_TABLE_MARKER) {
            inside = true;
            continue;
        }
        if (inside && !trimmed.starts_with('[')) {
            if (trimmed.starts_with('#')) kept.push_back(piece);
            continue;
        }
        if (inside && opens_sub_table(trimmed)) continue;
        inside = false;
        kept.push_back(piece);
    }
    return fmt::format("{}", fmt::join(kept, "\n"));
}

}  // namespace

std::string codex_server_block(const CommandPair& pair) {
    std::vector<std::string> args;
    for (const std::string& arg : pair.args) args.push_back(json_literal(arg));
    return fmt::format("\n{}\ncommand = {}\nargs = [{}]\n", CODEX_TABLE_MARKER,
                       json_literal(pair.command), fmt::join(args, ", "));
}

bool install_mcp_codex_toml(const fs::path& config_path, const CommandPair& pair,
                            const std::optional<fs::path>& confine_to) {
    if (confine_to && outside_target(config_path, *confine_to)) return false;
    return brennic::locked(config_path, [&](bool) {
        std::string existing;
        try {
            existing = read_utf8(config_path).value_or("");
        } catch (const std::system_error&) {
            return false;
        }
        const std::optional<toml::table> document = parse_toml(existing);
        if (document) {
            const std::optional<bool> declared = declares_server(config_path, *document);
            if (declared.value_or(existing.find(CODEX_TABLE_MARKER) != std::string::npos))
                return false;
        } else if (existing.find(CODEX_TABLE_MARKER) != std::string::npos) {
            return false;
        }
        const bool needs_line_feed = !existing.empty() && !existing.ends_with('\n');
        const std::string updated =
            existing + (needs_line_feed ? "\n" : "") + codex_server_block(pair);
        // Appending a table to a document that defines `mcp_servers` another way (an inline
        // table, a value) would leave Codex a file it cannot read.
        if (document && !parse_toml(updated)) {
            log::warning(
                fmt::format("{} defines mcp_servers in a way the tavrin MCP server table "
                            "cannot be added to; left unchanged",
                            config_path.string()));
            return false;
        }
        try {
            fs::create_directories(config_path.parent_path());
            replace_text(config_path, updated, confine_to);
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    });
}

void remove_mcp_codex_toml(const fs::path& config_path, const std::optional<fs::path>& confine_to) {
    if (!entry_exists(config_path)) return;
    if (confine_to && outside_target(config_path, *confine_to)) return;
    brennic::locked(config_path, [&](bool) {
        std::optional<std::string> text;
        try {
            text = read_utf8(config_path);
        } catch (const std::system_error&) {
            return;
        }
        if (!text || text->find(CODEX_TABLE_MARKER) == std::string::npos) return;
        const std::string updated = without_server_table(*text);
        if (updated == *text) return;
        try {
            replace_text(config_path, updated, confine_to);
        } catch (const std::system_error&) {
        }
    });
}

}  // namespace tavrin::mcp
