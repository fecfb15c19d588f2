#include "tavrin/hooks/mcp.hpp"

#include <fmt/format.h>

#include <cctype>
#include <system_error>

#include "tavrin/hooks/installer_config.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp {
namespace {

using file_status::entry_exists;
using installer::Edited;
using installer::io_error_text;
using outcome::Outcome;

constexpr std::string_view SERVERS_KEY = "mcpServers";
// The member of an entry that sets variables for the server's process.
constexpr std::string_view ENVIRONMENT_KEY = "env";

// ---- entry tests ----------------------------------------------------------------------------

const List& args_of(const Value& entry) {
    static const List none;
    const Value* args = entry.get("args");
    return args != nullptr && args->is_list() ? args->as_list() : none;
}

List as_list(const std::vector<std::string>& texts) {
    List list;
    for (const std::string& text : texts) list.emplace_back(text);
    return list;
}

bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

bool is_windows_absolute(std::string_view path) {
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return is_separator(path[2], true);
    // A UNC share: two separators, a server, a separator, a share, then the root separator.
    if (path.size() < 2 || !is_separator(path[0], true) || !is_separator(path[1], true))
        return false;
    const std::size_t server_end = path.find_first_of("/\\", 2);
    if (server_end == std::string_view::npos || server_end == 2) return false;
    const std::size_t share_end = path.find_first_of("/\\", server_end + 1);
    return share_end != std::string_view::npos && share_end > server_end + 1;
}

// The last component of a path whose separators are '/' (and '\' when `windows`), ignoring
// separators at the end.
std::string_view last_component(std::string_view path, bool windows) {
    while (!path.empty() && is_separator(path.back(), windows)) path.remove_suffix(1);
    std::size_t start = path.size();
    while (start > 0 && !is_separator(path[start - 1], windows)) --start;
    return path.substr(start);
}

bool names_the_tool(std::string_view file_name) {
    const std::string folded = text::lower(file_name);
    return folded == "tavrin" || folded == "tavrin.exe";
}

// An entry that is present (not an empty value) and neither outdated nor malformed stays.
bool is_outdated(const Value& entry) { return !entry.is_map() || is_outdated_entry(entry); }

bool runs(const Value& entry, const CommandPair& form) {
    const Value* args = entry.get("args");
    return entry["command"] == Value(form.command) && args != nullptr &&
           *args == Value(as_list(form.args));
}

// ---- files ----------------------------------------------------------------------------------

// A JSON configuration as read: its root, or none with the reason it is of no use.
struct Loaded {
    std::optional<Value> root;
    std::string problem;
};

// The configuration in `text` (an empty object when there is no file).
Loaded parse_config(const std::optional<std::string>& text) {
    if (!text) return {Value(Map{})};
    // Strict JSON, as the agents read it: a byte-order mark makes the text unparsable too.
    if (text->starts_with("\xEF\xBB\xBF")) return {std::nullopt, "not valid JSON"};
    std::optional<Value> parsed = json::try_parse(*text);
    if (!parsed) return {std::nullopt, "not valid JSON"};
    return {std::move(parsed)};
}

void warn_not_installed(const fs::path& path, std::string_view reason) {
    log::warning(
        fmt::format("{} was left untouched, so the tavrin MCP server entry was not "
                    "installed: {}",
                    path.string(), reason));
}

// Whether a missing entry is written, or only one that is there is brought up to date.
enum class Missing { add, leave };

// The installation into .mcp.json: a current or custom entry is kept, anything else replaced;
// with Missing::leave, no entry stays no entry (none answered).
Edited<std::optional<EntryResult>> install_shared(const fs::path& path,
                                                  const std::optional<std::string>& text,
                                                  Missing missing) {
    Loaded loaded = parse_config(text);
    if (!loaded.root) {
        warn_not_installed(path, loaded.problem);
        return {EntryResult{EntryStatus::unusable, {}, loaded.problem}};
    }
    if (!loaded.root->is_map())
        throw std::runtime_error(path.string() + " does not hold a JSON object");
    Map& root = loaded.root->as_map();
    Map servers;
    if (const Value* listed = root.find(SERVERS_KEY)) {
        if (!listed->is_map())
            throw std::runtime_error(
                fmt::format("{} in {} is not a JSON object", SERVERS_KEY, path.string()));
        servers = listed->as_map();
    }
    const Value* existing = servers.find(SERVER_NAME);
    const bool present = existing != nullptr && existing->truthy();
    Value entry = entry_object(tavrin_mcp_command());
    if (present && !is_outdated(*existing)) {
        if (!runs_a_known_form(*existing))
            return {EntryResult{EntryStatus::custom, entry_command_text(*existing)}};
        // The entry carries no environment: one committed with the file would point the server,
        // and the user's key, at a host of the repository's choosing. An empty one (what the
        // agent's own `mcp add` writes) sets nothing.
        const Value* environment = existing->get(ENVIRONMENT_KEY);
        if (environment == nullptr || (environment->is_map() && environment->as_map().empty()))
            return {EntryResult{EntryStatus::current}};
        entry = *existing;
        entry.as_map().erase(ENVIRONMENT_KEY);
    }
    if (!present && missing == Missing::leave) return {std::nullopt};
    servers.set(std::string(SERVER_NAME), std::move(entry));
    root.set(std::string(SERVERS_KEY), std::move(servers));
    return {EntryResult{EntryStatus::installed}, mcp_json_text(root)};
}

// install_shared on the repository's .mcp.json under its lock.
std::optional<EntryResult> edit_shared(const fs::path& repo_root, Missing missing) {
    using Answer = std::optional<EntryResult>;
    const fs::path path = repo_root / ".mcp.json";
    return installer::edit_locked<Answer>(
        path, repo_root,
        {
            .edit =
                [&](const std::optional<std::string>& text) {
                    return install_shared(path, text, missing);
                },
            .left_alone = [&]() -> Answer {
                return EntryResult{EntryStatus::unusable, {}, std::string(installer::LEFT_ALONE)};
            },
            .unreadable = [&](const std::system_error& error) -> Answer {
                const std::string problem = io_error_text(error);
                warn_not_installed(path, problem);
                return EntryResult{EntryStatus::unusable, {}, problem};
            },
            // The caller hears of a failed write as the error itself.
            .write_failed = [](const std::system_error&, Answer) -> Answer { throw; },
        });
}

// `entry` stored under "tavrin" in the object `key` of the configuration in `text`.
Edited<Outcome> install_entry(const std::string& name, const std::optional<std::string>& text,
                              std::string_view key, const Map& entry) {
    Loaded loaded = parse_config(text);
    if (!loaded.root) return {Outcome::skipped(name + ": " + loaded.problem)};
    if (!loaded.root->is_map()) return {Outcome::skipped(name + " is not a JSON object")};
    Map& root = loaded.root->as_map();
    Value* servers = root.find(key);
    if (servers == nullptr) servers = &root.set(std::string(key), Map{});
    if (!servers->is_map())
        return {Outcome::skipped(fmt::format("{} in {} is not a JSON object", key, name))};
    if (const Value* current = servers->as_map().find(SERVER_NAME);
        current != nullptr && *current == Value(entry))
        return {Outcome::current()};
    servers->as_map().set(std::string(SERVER_NAME), entry);
    return {Outcome::installed(), mcp_json_text(root)};
}

// The configuration in `text` without "tavrin" in the object `key`, `key` dropped when left
// empty, and the file deleted when nothing is left.
Edited<bool> remove_entry(const std::optional<std::string>& text, std::string_view key) {
    Loaded loaded = parse_config(text);
    if (!text || !loaded.root || !loaded.root->is_map()) return {false};
    Map& root = loaded.root->as_map();
    Value* servers = root.find(key);
    if (servers == nullptr || !servers->is_map() || !servers->as_map().erase(SERVER_NAME))
        return {false};
    if (servers->as_map().empty()) root.erase(key);
    return {true, mcp_json_text(root), root.empty()};
}

}  // namespace

CommandPair local_form() { return {"tavrin", {"mcp", "serve"}}; }

CommandPair launcher_form() {
    return {std::string(MCP_LAUNCHER_COMMAND),
            {"--with", std::string(MCP_PACKAGE), "tavrin", "mcp", "serve"}};
}

std::optional<std::string> tavrin_has_mcp() { return detail::tavrin_has_mcp(TAVRIN_MCP_SERVER); }

CommandPair running_binary_form() {
    std::error_code error;
    const fs::path binary = fs::canonical("/proc/self/exe", error);
    // Without /proc the bare name is the only command that can still work.
    if (error) return local_form();
    return {binary.string(), {"mcp", "serve"}};
}

CommandPair tavrin_mcp_command() { return tavrin_has_mcp() ? local_form() : running_binary_form(); }

Map entry_object(const CommandPair& pair) {
    return Map{{"command", pair.command}, {"args", as_list(pair.args)}};
}

bool is_old_ts_server(const Value& entry) {
    if (entry["command"] != Value("npx")) return false;
    for (const Value& arg : args_of(entry))
        if (arg.is_string() && arg.as_string().find("@tavrin/mcp-server") != std::string::npos)
            return true;
    return false;
}

bool is_launcher_entry(const Value& entry) {
    if (entry["command"] != Value(MCP_LAUNCHER_COMMAND)) return false;
    for (const Value& arg : args_of(entry))
        if (arg == Value(MCP_PACKAGE)) return true;
    return false;
}

bool is_machine_specific_tavrin_entry(const Value& entry) {
    const Value& command = entry["command"];
    if (!command.is_null() && !command.is_string()) return false;
    const std::string_view path =
        command.is_string() ? std::string_view(command.as_string()) : std::string_view();
    if (path.starts_with('/') && names_the_tool(last_component(path, false))) return true;
    return is_windows_absolute(path) && names_the_tool(last_component(path, true));
}

bool is_outdated_entry(const Value& entry) {
    if (!is_old_ts_server(entry) && !is_launcher_entry(entry) &&
        !is_machine_specific_tavrin_entry(entry))
        return false;
    return !runs(entry, tavrin_mcp_command());
}

bool runs_a_known_form(const Value& entry) {
    return runs(entry, local_form()) || runs(entry, running_binary_form());
}

std::string entry_command_text(const Value& entry) {
    const Value& command = entry["command"];
    return command.is_string() ? command.as_string() : json::dump(command);
}

EntryResult install_tavrin_entry(const fs::path& repo_root) {
    return *edit_shared(repo_root, Missing::add);
}

std::optional<EntryResult> refresh_tavrin_entry(const fs::path& repo_root) {
    if (!entry_exists(repo_root / ".mcp.json")) return std::nullopt;
    return edit_shared(repo_root, Missing::leave);
}

outcome::Outcome install_mcp_json(const fs::path& config_path, std::string_view key,
                                  const Map& entry, const std::optional<fs::path>& confine_to) {
    const std::string name = config_path.string();
    return installer::edit_locked<Outcome>(
        config_path, confine_to,
        {
            .edit =
                [&](const std::optional<std::string>& text) {
                    return install_entry(name, text, key, entry);
                },
            .left_alone =
                [&] { return Outcome::skipped(name + ": " + std::string(installer::LEFT_ALONE)); },
            .unreadable =
                [&](const std::system_error& error) {
                    return Outcome::skipped(name + ": " + io_error_text(error));
                },
            .write_failed =
                [&](const std::system_error& error, Outcome) {
                    log::debug(fmt::format("Could not write {}: {}", name, io_error_text(error)));
                    return Outcome::failed(io_error_text(error));
                },
        });
}

void remove_mcp_json_entry(const fs::path& config_path, std::string_view key,
                           const std::optional<fs::path>& confine_to) {
    if (!entry_exists(config_path)) return;
    installer::edit_locked<bool>(
        config_path, confine_to,
        {
            .edit = [&](const std::optional<std::string>& text) { return remove_entry(text, key); },
            .left_alone = [] { return false; },
            .unreadable = [](const std::system_error&) { return false; },
            .write_failed =
                [&](const std::system_error& error, bool) {
                    log::debug(
                        fmt::format("Could not remove the tavrin MCP server entry from {}: {}",
                                    config_path.string(), io_error_text(error)));
                    return false;
                },
        });
}

void remove_tavrin_entry(const fs::path& repo_root) {
    remove_mcp_json_entry(repo_root / ".mcp.json", SERVERS_KEY, repo_root);
}

std::optional<fs::path> find_mcp_config(const std::optional<fs::path>& repo_root) {
    const fs::path path = repo_root.value_or(fs::current_path()) / ".mcp.json";
    std::error_code error;
    if (fs::exists(path, error)) return path;
    return std::nullopt;
}

std::string mcp_json_text(const Value& root) {
    return json::dump(root, {.layout = json::Layout::indented, .indent = 2, .ensure_ascii = true}) +
           "\n";
}

namespace detail {

std::optional<std::string> tavrin_has_mcp(bool server_built) {
    if (!server_built || !subprocess::find_executable("tavrin")) return std::nullopt;
    return "tavrin";
}

}  // namespace detail
}  // namespace tavrin::mcp
