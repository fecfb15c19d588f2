// The `workspace` group: `show` (the ordered union of registered and linked folders, as a table
// or one contract line) and `add` (registers a folder, once). Both read only the global
// configuration: the desktop app polls `show --json`.

#include "tavrin/commands/workspace_cmd.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::workspace_cmd {
namespace {

namespace fs = std::filesystem;

// A null id stays null, so an unlinked folder remains distinct from a linked one; an id stored as
// the number 7 comes out as the text "7".
Value project_id_text(const Value& id) { return id.is_null() || id.is_string() ? id : str(id); }

// Shared by `show` and `add`, so both emit the same shape. Paths go in unescaped, because escaping
// is only for console markup.
json_contract::Model workspace_list(const std::vector<Workspace>& workspaces) {
    List items;
    for (const Workspace& folder : workspaces)
        items.emplace_back(Map{{"path", folder.path}, {"project_id", folder.project_id}});
    return json_contract::build(json_contract::ModelId::WorkspaceListData,
                                Map{{"workspaces", std::move(items)}});
}

void print_table(const std::vector<Workspace>& workspaces) {
    if (workspaces.empty()) {
        output::console().print(
            "No workspaces yet. Add one with [bold]tavrin workspace add <path>[/bold].");
        return;
    }
    output::Table table({.title = "Workspaces"});
    table.add_column("Path", {.style = "bold"});
    table.add_column("Project ID", {.style = "cyan", .justify = output::Justify::right});
    // Both cells are escaped because the console reads square brackets as markup, as in the hint
    // above; a null id becomes an empty cell.
    for (const Workspace& folder : workspaces)
        table.add_row(
            {output::escape(folder.path), output::escape(folder.project_id.string_or(""))});
    output::console().print(table);
}

void show(bool as_json) {
    const std::vector<Workspace> workspaces = workspace_union(settings::load_config());
    if (as_json)
        json_contract::emit(workspace_list(workspaces));
    else
        print_table(workspaces);
}

// Compares exact text, so "/a" and "/a/" count as different folders; `add` passes the output of
// `resolved` to give one folder one spelling.
bool is_registered(const Map& config, const std::string& folder) {
    const List& registered = config.list_or_empty("workspaces");
    return std::find(registered.begin(), registered.end(), Value(folder)) != registered.end();
}

// Appends the folder under the configuration's lock, so a key or a folder another process
// writes meanwhile is kept; a folder already there is not written again.
Map register_folder(const std::string& folder) {
    Map config = settings::load_config();
    // A folder already present returns here, without going through the update at all.
    if (is_registered(config, folder)) return config;
    settings::update_config([&](Map& stored) {
        // Tested again on the stored map, since another process may have registered the folder
        // after the load above; without this it could be listed twice.
        if (!is_registered(stored, folder)) {
            List registered = stored.list_or_empty("workspaces");
            registered.emplace_back(folder);
            stored.set("workspaces", std::move(registered));
        }
        // Copied out even when nothing was appended, so the caller's list shows what is stored now
        // and not the earlier load.
        config = stored;
    });
    return config;
}

void add(const std::string& path, bool as_json) {
    const std::string folder = resolved(path);
    // The configuration is UTF-8 text: such a name could only be stored altered, and the stored
    // path would then name no folder.
    if (!text::is_valid_utf8(folder))
        throw errors::CommandError(
            "Cannot register " + text::decode_replacing(folder) +
            ": its path is not valid UTF-8. Rename the folder and try again.");
    // The union is built from the map the registration returns, so the emitted list already holds
    // the new folder.
    const std::vector<Workspace> workspaces = workspace_union(register_folder(folder));
    if (as_json)
        json_contract::emit(workspace_list(workspaces));
    else
        output::success("Workspace registered: " + output::escape(folder));
}

// An existing, readable folder (or anything but a regular file), as given.
CLI::Validator existing_folder() {
    // CLI11 takes a returned text as the error message and an empty one as acceptance.
    return CLI::Validator(
        [](std::string& path) -> std::string {
            // With an error code passed in, `status` does not throw; a missing path shows in the
            // status itself, so the code is not read.
            std::error_code error;
            const fs::file_status status = fs::status(path, error);
            if (!fs::exists(status)) return "Path '" + path + "' does not exist.";
            if (fs::is_regular_file(status)) return "Path '" + path + "' is a file.";
            if (::access(path.c_str(), R_OK) != 0) return "Path '" + path + "' is not readable.";
            return {};
        },
        "DIR");
}

constexpr const char* SHOW_FOOTER =
    R"(Includes folders with no tavrin project — those show an empty Project ID.

Examples:
    tavrin workspace
    tavrin workspace show --json
)";

constexpr const char* ADD_FOOTER =
    R"(Adding a folder that is already known changes nothing and still returns the
current list. A folder that is already a mapped project is still recorded, so
that it survives the project mapping going away.

Examples:
    tavrin workspace add ~/code/my-app
    tavrin workspace add . --json
)";

constexpr const char* JSON_HELP = "Emit the {v,data} JSON contract for tooling.";

}  // namespace

std::string resolved(std::string_view path) {
    // "~" is expanded first, or it would be taken as a name under the current directory. The path
    // is made absolute before canonicalising, which can leave a relative path relative when its
    // first part does not exist.
    const fs::path absolute = fs::absolute(settings::expand_user(fs::path(path)));
    return fs::weakly_canonical(absolute).string();
}

// With `workspaces` [/b, /a, /b] and `projects` {/a: 7, /c: "x"}, the result is /b with null, /a
// with "7", then /c with "x".
std::vector<Workspace> workspace_union(const Map& config) {
    const Map& projects = config.map_or_empty("projects");
    std::vector<Workspace> result;
    std::set<std::string, std::less<>> seen;
    for (const Value& entry : config.list_or_empty("workspaces")) {
        // The type test must come before `as_string`; the insert then both records the text and
        // reports a repeat.
        if (!entry.is_string() || !seen.insert(entry.as_string()).second) continue;
        const Value* id = projects.find(entry.as_string());
        result.push_back({entry.as_string(), id ? project_id_text(*id) : Value()});
    }
    // `seen` already holds the registered folders, so this pass adds only those known through
    // `projects`.
    for (const auto& [folder, id] : projects)
        if (seen.insert(folder).second) result.push_back({folder, project_id_text(id)});
    return result;
}

}  // namespace tavrin::workspace_cmd

namespace tavrin::workspace_cmd {

void register_group(CLI::App& root) {
    struct Arguments {
        bool show_json = false;
        bool add_json = false;
        std::string path;
    };
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned; the copies of the pointer in the callbacks keep the struct alive until then.
    auto args = std::make_shared<Arguments>();
    CLI::App* group = root.add_subcommand("workspace", "Manage the folders this machine works in.");
    // Zero subcommands are allowed so that a bare `tavrin workspace` parses.
    group->require_subcommand(0, 1);
    CLI::App* show =
        group->add_subcommand("show", "Show every folder tavrin knows about on this machine.");
    show->footer(workspace_cmd::SHOW_FOOTER);
    show->add_flag("--json", args->show_json, workspace_cmd::JSON_HELP);
    // The local `show` hides the function of that name, hence the qualified call; the same goes
    // for `add`.
    show->callback([args] { workspace_cmd::show(args->show_json); });
    CLI::App* add = group->add_subcommand("add", "Register a folder as a workspace.");
    add->footer(workspace_cmd::ADD_FOOTER);
    add->add_option("path", args->path, "The folder to register.")
        ->required()
        ->check(workspace_cmd::existing_folder());
    add->add_flag("--json", args->add_json, workspace_cmd::JSON_HELP);
    add->callback([args] { workspace_cmd::add(args->path, args->add_json); });
    // The group's callback also runs when a subcommand was given, so without the emptiness test
    // `workspace add` would print the table too.
    group->callback([group] {
        if (group->get_subcommands().empty()) workspace_cmd::show(false);
    });
}

}  // namespace tavrin::workspace_cmd
