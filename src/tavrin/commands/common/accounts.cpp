/*
 * Finds the hosted project a repository belongs to and stores the link. Selection fetches the
 * account's projects, may suggest the one whose GitHub repository is the checkout's origin, asks
 * the person and converts the chosen id to an integer. One entry point returns a small record with
 * the id, the other only the id. Linking is a separate step that the caller runs with the chosen
 * id; it writes both the repository's configuration and the settings' map of projects.
 */
#include "tavrin/commands/common/accounts.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/repo_identity.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/display/prompt.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::accounts {
namespace {

namespace fs = std::filesystem;

// A description longer than this is cut to its first 57 characters and "...".
constexpr std::size_t DESCRIPTION_CELL = 60;
constexpr std::string_view WEB_URL = "https://tavrin.dev";
constexpr std::string_view WEB_HOST = "tavrin.dev";

// Cut on code points, so a multi-byte character is never split.
std::string description_cell(const std::string& description) {
    // Exactly 60 code points stay whole; 61 become the first 57 plus three dots, which is 60
    // again.
    if (text::code_point_count(description) <= DESCRIPTION_CELL) return description;
    return std::string(text::first_code_points(description, DESCRIPTION_CELL - 3)) + "...";
}

// The account's projects, or none after saying that they could not be fetched or that there
// are none.
std::optional<List> listed_projects(const api_client::Endpoint& endpoint) {
    const std::optional<Value> answer = api_client::list_projects(endpoint);
    // A failed request and an answer of the wrong shape end the same way, so callers can rely on a
    // list that has at least one project.
    if (!answer || !answer->is_list()) {
        output::error("Could not fetch projects — check your API key and network");
        output::console().print(
            "  [dim]Or link directly: [bold]tavrin setup project <pid>[/bold][/dim]");
        return std::nullopt;
    }
    if (answer->as_list().empty()) {
        output::error("No projects found for this API key.");
        output::console().print(std::string("  [dim]Create one at [link=") + std::string(WEB_URL) +
                                "]" + std::string(WEB_HOST) + "[/link] first.[/dim]");
        return std::nullopt;
    }
    return answer->as_list();
}

// The id of the project whose GitHub repository is the checkout's origin, if one is listed.
std::optional<std::string> discovered_id(const std::optional<fs::path>& root,
                                         const List& projects) {
    if (!root) return std::nullopt;
    const std::optional<repo_identity::RepoRef> origin =
        repo_identity::parse_remote(repo_identity::origin_remote(root));
    if (!origin) return std::nullopt;
    // The first match wins. Only the listed names are lowered here, so a match needs parse_remote
    // to give the owner and name in lower case already.
    for (const Value& project : projects)
        if (text::lower(project_text(project, "githubRepoOwner")) == origin->owner &&
            text::lower(project_text(project, "githubRepoName")) == origin->name)
            return str(project["id"]);
    return std::nullopt;
}

// The chosen project record, or none after saying why. `suggested` is the default answer.
std::optional<Value> choose(const List& projects, bool allow_skip,
                            const std::optional<std::string>& suggested) {
    // A sole project is linked without a question, which also works without a terminal. With
    // `allow_skip` the question is still asked, since the person may want no project at all.
    if (projects.size() == 1 && !allow_skip) {
        const Value& only = projects.front();
        const Value* title = only.get("title");
        output::info("Linking the only project on this account: [bold]" +
                     output::escape(str(title ? *title : only["id"])) + "[/bold]");
        return only;
    }
    output::console().print(projects_table(projects, "Your Projects"));
    // The table is printed before this test, so a run without a terminal still shows the ids that
    // the suggested command needs.
    if (!prompt::stdin_is_tty()) {
        output::error(
            "Not an interactive terminal — pass the id: [bold]tavrin setup project <pid>[/bold]");
        return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const Value& project : projects) ids.push_back(str(project["id"]));
    if (allow_skip) ids.emplace_back();  // an empty answer skips
    const std::string answer =
        prompt::choice(allow_skip ? "[bold]Which project?[/bold] (id, Enter to skip)"
                                  : "[bold]Which project?[/bold] (id)",
                       ids, suggested);
    if (answer.empty()) return std::nullopt;
    // Ids are compared as text, because the service may give them as numbers or strings: the
    // answer "42" finds both forms.
    for (const Value& project : projects)
        if (str(project["id"]) == answer) return project;
    return std::nullopt;
}

// The chosen project's id as an integer, or none after saying that it is not one.
std::optional<std::int64_t> chosen_id(const Value& project) {
    const Value& id = project["id"];
    const std::optional<std::int64_t> number = numeric_project_id(id);
    if (!number)
        output::error("The service listed a project whose id is not a number: " +
                      output::escape(str(id)));
    return number;
}

}  // namespace

std::pair<bool, std::string> verify_api_key(const api_client::Endpoint& endpoint) {
    // The address is checked before the request, so the key is not sent to one that the rule
    // refuses; the caller gets false and the reason.
    if (!api_credentials::api_url_is_permitted(endpoint.url))
        return {false, "API URL must use HTTPS: " + endpoint.url};
    return api_client::verify_api_key(endpoint);
}

// A value that is not truthy, such as null, becomes empty text, so it leaves a blank cell in the
// table and cannot match a real repository name.
std::string project_text(const Value& project, std::string_view key) {
    const Value& value = project[key];
    return value.truthy() ? str(value) : "";
}

output::Table projects_table(const List& projects, std::string title) {
    output::Table table({.title = std::move(title)});
    table.add_column("ID", {.style = "cyan", .justify = output::Justify::right});
    table.add_column("Title", {.style = "bold"});
    table.add_column("Description");
    // The description is cut before it is escaped, so escape characters neither count towards the
    // limit nor get split by the cut.
    for (const Value& project : projects)
        table.add_row({output::escape(str(project["id"])),
                       output::escape(project_text(project, "title")),
                       output::escape(description_cell(project_text(project, "description")))});
    return table;
}

// Accepts an id only if it converts to a 64-bit integer without loss: 42, 42.0 and " +42 " all
// give 42, while 42.5, "42a" and empty text give none. Zero and negative numbers pass, so a caller
// that gives them a meaning tests for it.
std::optional<std::int64_t> numeric_project_id(const Value& id) {
    if (id.is_int()) return id.as_int();
    if (id.is_float()) {
        const double value = id.as_float();
        // The bound lies below the largest 64-bit integer, about 9.22e18, so the cast cannot
        // overflow; NaN and infinity are turned away first.
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e18)
            return static_cast<std::int64_t>(value);
        return std::nullopt;
    }
    if (!id.is_string()) return std::nullopt;
    std::string_view digits = text::strip(id.as_string());
    // from_chars reads a minus sign but not a plus, so the plus is removed by hand.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end must be reached as well: for "12a" from_chars reports success with 12 and stops at
    // the "a". A number too large for 64 bits sets the error instead.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<Value> discover_or_select_project(const std::optional<fs::path>& root,
                                                const api_client::Endpoint& endpoint,
                                                bool allow_skip) {
    const std::optional<List> projects = listed_projects(endpoint);
    if (!projects) return std::nullopt;
    const std::optional<Value> project =
        choose(*projects, allow_skip, discovered_id(root, *projects));
    // None covers a skipped question as well as a choice that could not be made, so the caller
    // cannot tell the two apart from the result.
    if (!project) return std::nullopt;
    const std::optional<std::int64_t> id = chosen_id(*project);
    if (!id) return std::nullopt;
    // The record holds the id as an integer whatever form the service used. The name is present
    // only for a truthy title, and the clone context only if the project has that key.
    Map info{{"id", *id}};
    if (const Value& title = (*project)["title"]; title.truthy()) info.set("name", str(title));
    if (const Value* clone_context = project->get("clone_context"))
        info.set("clone_context", *clone_context);
    return Value(std::move(info));
}

void link_repository(const fs::path& root, const Value& project_id, const std::string& api_url) {
    // Linking writes the configuration: a legacy JSON one becomes YAML first.
    local_config::convert_legacy_config(root);
    // A folder that cannot be made throws here, before the credentials or the settings are
    // touched.
    if (auto made = repository_files::RepositoryFiles(root).make_folder(paths::repo_dir(root));
        !made)
        throw fs::filesystem_error("Cannot create", paths::repo_dir(root), made.error());
    using local_config::Key;
    // The project and the address are replaced on each link, but a variable name already set for
    // the key is kept; the default goes in only when the repository has none.
    local_config::update_credentials(root, [&](const local_config::LocalConfig& own) {
        local_config::Updates updates{{Key::project_id, project_id}, {Key::api_url, api_url}};
        if (!own.contains(Key::api_key_env)) updates.set(Key::api_key_env, "TAVRIN_API_KEY");
        return updates;
    });
    settings::update_config([&](Map& config) {
        // The map is copied, changed and put back, so links of other repositories survive; a
        // stored value that is not a map gives way to a new one. Entries are keyed by the root
        // path, so linking the same root again replaces its id.
        const Value* stored = config.find("projects");
        Map projects = stored && stored->is_map() ? stored->as_map() : Map{};
        projects.set(root.string(), str(project_id));
        config.set("projects", std::move(projects));
    });
}

std::optional<std::int64_t> prompt_for_project(const api_client::Endpoint& endpoint) {
    const std::optional<List> projects = listed_projects(endpoint);
    if (!projects) return std::nullopt;
    // Skipping is off and nothing is suggested, so an account with one project gets that one
    // without a prompt.
    const std::optional<Value> project = choose(*projects, false, std::nullopt);
    if (!project) return std::nullopt;
    return chosen_id(*project);
}

}  // namespace tavrin::accounts
