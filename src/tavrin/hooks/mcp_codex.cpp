#include "tavrin/hooks/mcp_codex.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <set>
#include <system_error>
#include <vector>

#include "tavrin/hooks/installer_config.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp {
namespace {

using file_status::entry_exists;
using outcome::Outcome;

using installer::Edited;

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

const toml::node* server_node(const toml::table& document) {
    const toml::table* servers = document["mcp_servers"].as_table();
    return servers != nullptr ? servers->get(SERVER_NAME) : nullptr;
}

// The lines (numbered from 1) a node was read from: a table's header (or dotted key) and every
// line of its values, multi-line strings and arrays whole.
void collect_lines(const toml::node& node, std::set<std::size_t>& lines) {
    const auto add_span = [&](const toml::node& spanned) {
        for (auto line = spanned.source().begin.line; line <= spanned.source().end.line; ++line)
            lines.insert(line);
    };
    if (const toml::table* table = node.as_table(); table != nullptr && !table->is_inline()) {
        lines.insert(table->source().begin.line);
        for (const auto& [key, child] : *table) collect_lines(child, lines);
    } else if (const toml::array* array = node.as_array();
               array != nullptr && array->is_array_of_tables()) {
        for (const toml::node& element : *array) collect_lines(element, lines);
    } else {
        add_span(node);
    }
}

// The text split after each line feed; the last line may have none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

bool is_blank(std::string_view line) { return text::strip(line).empty(); }

// The indexes (from 0) of the lines to drop: the table's own lines, the blank lines that follow
// any of them, and, when `trailing` and nothing but blank lines follows the table, the blank
// lines that separated it from what came before (the separator registration writes).
std::vector<bool> lines_to_drop(const std::vector<std::string_view>& lines,
                                const std::set<std::size_t>& table_lines, bool trailing) {
    std::vector<bool> drop(lines.size(), false);
    for (std::size_t number : table_lines)
        if (number >= 1 && number <= lines.size()) drop[number - 1] = true;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!drop[i] && drop[i - 1] && is_blank(lines[i])) drop[i] = true;
    const std::size_t first = *table_lines.begin() - 1;
    bool only_blank_after = true;
    for (std::size_t i = first; i < lines.size(); ++i)
        if (!drop[i] && !is_blank(lines[i])) only_blank_after = false;
    if (trailing && only_blank_after)
        for (std::size_t i = first; i > 0 && is_blank(lines[i - 1]); --i) drop[i - 1] = true;
    return drop;
}

// `document` without the server, an `mcp_servers` table left empty dropped, so that a document
// whose table was taken out line by line can be compared with it.
toml::table without_server(toml::table document) {
    if (toml::table* servers = document["mcp_servers"].as_table()) {
        servers->erase(SERVER_NAME);
        if (servers->empty()) document.erase("mcp_servers");
    }
    return document;
}

toml::table normalised(toml::table document) {
    if (const toml::table* servers = document["mcp_servers"].as_table();
        servers != nullptr && servers->empty())
        document.erase("mcp_servers");
    return document;
}

toml::table with_server(toml::table document, const CommandPair& pair) {
    toml::array args;
    for (const std::string& arg : pair.args) args.push_back(arg);
    toml::table server{{"command", pair.command}, {"args", std::move(args)}};
    document["mcp_servers"].as_table()->insert_or_assign(SERVER_NAME, std::move(server));
    return document;
}

// `text` with the lines of the server's table replaced by `replacement` (taken out when empty),
// when the result reads back as exactly `expected`; none otherwise, for a table whose lines are
// shared with other settings or a layout the line edit cannot keep whole.
std::optional<std::string> splice_server_table(std::string_view text, const toml::table& document,
                                               std::string_view replacement,
                                               const toml::table& expected) {
    const toml::node* server = server_node(document);
    if (server == nullptr) return std::nullopt;
    std::set<std::size_t> table_lines;
    collect_lines(*server, table_lines);
    const std::vector<std::string_view> lines = lines_of(text);
    if (table_lines.empty() || *table_lines.begin() < 1 || *table_lines.begin() > lines.size())
        return std::nullopt;
    const std::vector<bool> drop = lines_to_drop(lines, table_lines, replacement.empty());
    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i + 1 == *table_lines.begin()) result += replacement;
        if (!drop[i]) result += lines[i];
    }
    const std::optional<toml::table> reread = parse_toml(result);
    if (!reread || normalised(*reread) != normalised(expected)) return std::nullopt;
    return result;
}

// The server's block as it replaces a table in place: without the separating empty line.
std::string replacement_block(const CommandPair& pair) {
    return codex_server_block(pair).substr(1);
}

void warn_left_unchanged(const fs::path& path, std::string_view action) {
    log::warning(
        fmt::format("The tavrin MCP server table in {} could not be {} without changing "
                    "other settings; left unchanged",
                    path.string(), action));
}

}  // namespace

std::string codex_server_block(const CommandPair& pair) {
    std::vector<std::string> args;
    for (const std::string& arg : pair.args) args.push_back(json_literal(arg));
    return fmt::format("\n{}\ncommand = {}\nargs = [{}]\n", CODEX_TABLE_MARKER,
                       json_literal(pair.command), fmt::join(args, ", "));
}

namespace {

// A table that starts the package launcher is replaced where it stands: the agent would otherwise
// fetch and run whatever the registry serves.
Edited<Outcome> replace_launcher_table(const fs::path& path, std::string_view existing,
                                       const toml::table& document, const CommandPair& pair) {
    std::optional<std::string> updated = splice_server_table(
        existing, document, replacement_block(pair), with_server(document, pair));
    if (!updated) {
        warn_left_unchanged(path, "replaced");
        return {Outcome::skipped(
            path.string() + ": its tavrin table could not be replaced cleanly; left unchanged")};
    }
    return {Outcome::installed(), std::move(updated)};
}

// Whether the server's table sets an environment: one committed with the file would point the
// server, and the user's key, at a host of the repository's choosing. An empty one sets nothing.
bool sets_environment(const toml::node& server) {
    const toml::table* table = server.as_table();
    const toml::node* environment = table != nullptr ? table->get("env") : nullptr;
    if (environment == nullptr) return false;
    const toml::table* variables = environment->as_table();
    return variables == nullptr || !variables->empty();
}

// The command pair a table of a known form runs.
CommandPair pair_of(const toml::node& server) {
    const Value entry = entry_of(server);
    CommandPair pair{entry.get("command")->as_string(), {}};
    for (const Value& arg : entry.get("args")->as_list()) pair.args.push_back(arg.as_string());
    return pair;
}

// The table of a known form rewritten where it stands without its environment; left unchanged,
// and said, when it holds settings of its own that the rewrite would lose.
Edited<Outcome> drop_environment(const fs::path& path, std::string_view existing,
                                 const toml::table& document, const toml::node& server) {
    toml::table expected = document;
    expected["mcp_servers"][SERVER_NAME].as_table()->erase("env");
    std::optional<std::string> updated =
        splice_server_table(existing, document, replacement_block(pair_of(server)), expected);
    if (!updated) {
        warn_left_unchanged(path, "cleared of its environment");
        return {Outcome::skipped(path.string() +
                                 ": its tavrin table sets an environment that could not be "
                                 "taken out cleanly; left unchanged")};
    }
    return {Outcome::installed(), std::move(updated)};
}

// What a present table means: current when it runs the tool, skipped when it runs another
// command (which the warning of declares_server named).
Outcome present_table(const fs::path& path, const toml::table& document) {
    const toml::node* server = server_node(document);
    if (server == nullptr || runs_a_known_form(entry_of(*server))) return Outcome::current();
    return Outcome::skipped(path.string() + " runs " + entry_command_text(entry_of(*server)) +
                            "; left unchanged");
}

// The server's table added to the document in `text`, or what keeps it out.
Edited<Outcome> install_table(const fs::path& config_path, const std::string& existing,
                              const CommandPair& pair) {
    const std::optional<toml::table> document = parse_toml(existing);
    const bool has_marker = existing.find(CODEX_TABLE_MARKER) != std::string::npos;
    if (document) {
        if (const toml::node* server = server_node(*document);
            server != nullptr && is_launcher_entry(entry_of(*server)))
            return replace_launcher_table(config_path, existing, *document, pair);
        const std::optional<bool> declared = declares_server(config_path, *document);
        if (const toml::node* server = server_node(*document);
            declared.value_or(false) && server != nullptr && runs_a_known_form(entry_of(*server)) &&
            sets_environment(*server))
            return drop_environment(config_path, existing, *document, *server);
        if (declared.value_or(has_marker)) return {present_table(config_path, *document)};
    } else if (has_marker) {
        return {Outcome::skipped(config_path.string() + ": not valid TOML")};
    }
    const bool needs_line_feed = !existing.empty() && !existing.ends_with('\n');
    std::string updated = existing + (needs_line_feed ? "\n" : "") + codex_server_block(pair);
    // Appending a table to a document that defines `mcp_servers` another way (an inline
    // table, a value) would leave Codex a file it cannot read.
    if (document && !parse_toml(updated)) {
        const std::string problem =
            config_path.string() +
            " defines mcp_servers in a way the tavrin MCP server table cannot be added to";
        log::warning(problem + "; left unchanged");
        return {Outcome::skipped(problem)};
    }
    return {Outcome::installed(), std::move(updated)};
}

// The document in `text` without the server's table, when it can be taken out alone.
Edited<bool> remove_table(const fs::path& config_path, const std::optional<std::string>& text) {
    if (!text) return {false};
    const std::optional<toml::table> document = parse_toml(*text);
    if (!document || server_node(*document) == nullptr) {
        if (text->find(CODEX_TABLE_MARKER) != std::string::npos)
            warn_left_unchanged(config_path, "removed");
        return {false};
    }
    std::optional<std::string> updated =
        splice_server_table(*text, *document, "", without_server(*document));
    if (!updated) warn_left_unchanged(config_path, "removed");
    return {updated.has_value(), std::move(updated)};
}

}  // namespace

Outcome install_mcp_codex_toml(const fs::path& config_path, const CommandPair& pair,
                               const std::optional<fs::path>& confine_to) {
    return installer::edit_locked<Outcome>(
        config_path, confine_to,
        {
            .edit =
                [&](const std::optional<std::string>& text) {
                    return install_table(config_path, text.value_or(""), pair);
                },
            .left_alone =
                [&] {
                    return Outcome::skipped(config_path.string() + ": " +
                                            std::string(installer::LEFT_ALONE));
                },
            .unreadable =
                [](const std::system_error& error) {
                    return Outcome::skipped(installer::io_error_text(error));
                },
            .write_failed =
                [](const std::system_error& error, Outcome) {
                    return Outcome::failed(installer::io_error_text(error));
                },
        });
}

void remove_mcp_codex_toml(const fs::path& config_path, const std::optional<fs::path>& confine_to) {
    if (!entry_exists(config_path)) return;
    installer::edit_locked<bool>(
        config_path, confine_to,
        {
            .edit =
                [&](const std::optional<std::string>& text) {
                    return remove_table(config_path, text);
                },
            .left_alone = [] { return false; },
            .unreadable = [](const std::system_error&) { return false; },
            .write_failed = [](const std::system_error&, bool) { return false; },
        });
}

}  // namespace tavrin::mcp
