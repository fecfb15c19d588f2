// `setup auth` and `setup project`: the two account steps of setup for scripts and for people
// who know what they want — save an API key the service accepts, and link the repository to a
// project (or list the projects the key reaches).

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/commands/common/accounts.hpp"
#include "tavrin/commands/setup/setup_cmd.hpp"
#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::setup_cmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* FETCH_FAILED = "Could not fetch projects — check your API key and network";

void save_api_key(const std::string& api_key) {
    // The URL the user's own key goes to: a repository's configuration can name a host of its
    // choosing, and the key given here must never be sent or saved there.
    const std::string api_url = api_credentials::url_for_new_key();
    output::command_header("setup auth");
    const auto [ok, reason] = accounts::verify_api_key({api_key, api_url});
    if (!ok)
        throw errors::CommandError(errors::FailureLine::console,
                                   "API key verification failed — " + output::escape(reason));
    // Only these two keys change: a credential scope or a project map stored meanwhile stays.
    settings::update_config([&](Map& config) {
        config.set("api_key", api_key);
        config.set("api_url", api_url);
    });
    output::success("API key verified and saved to global config");
}

void list_accessible_projects(const api_client::Endpoint& api) {
    output::command_header("setup project");
    const std::optional<Value> projects = api_client::list_projects(api);
    if (!projects || !projects->is_list())
        throw errors::CommandError(errors::FailureLine::console, FETCH_FAILED);
    if (projects->as_list().empty()) {
        output::console().print("  [dim]No projects found for this API key.[/dim]");
        return;
    }
    output::console().print(accounts::projects_table(projects->as_list(), "Accessible Projects"));
}

void link_project(std::optional<std::int64_t> project_id, bool check_access) {
    // A link that could not be saved is refused before the key check and the question; listing
    // the projects saves nothing.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.refuse_unreadable_config = !check_access});
    const std::optional<fs::path>& root = context.repo_root();
    const api_client::Endpoint& api = context.endpoint();
    if (api.key.empty()) {
        output::error("No API key found");
        output::console().print("  [dim]tavrin setup auth <key>  or  set TAVRIN_API_KEY[/dim]");
        throw errors::Exit(1);
    }
    if (check_access) return list_accessible_projects(api);
    if (!project_id) project_id = accounts::prompt_for_project(api);
    if (!project_id) throw errors::Exit(1);
    if (!root)
        throw errors::CommandError(errors::FailureLine::console,
                                   "Not in a git repository — linking a project requires a repo");
    accounts::link_repository(*root, *project_id, api.url);
    output::success("Linked to project " + std::to_string(*project_id));
}

}  // namespace

void register_setup_accounts(CLI::App& setup) {
    auto api_key = std::make_shared<std::string>();
    CLI::App* auth = setup.add_subcommand("auth", "Save and verify an API key.");
    auth->footer("Example:\n    tavrin setup auth tvk_0123456789abcdef");
    auth->add_option("API_KEY", *api_key, "The API key to verify and save.")->required();
    auth->fallthrough(false);
    auth->callback([api_key] { save_api_key(*api_key); });

    struct ProjectArguments {
        std::optional<std::int64_t> project_id;
        bool check_access = false;
    };
    auto args = std::make_shared<ProjectArguments>();
    CLI::App* project = setup.add_subcommand(
        "project", "Link this repo to a project, or list accessible projects.");
    project->footer(
        "Examples:\n"
        "    tavrin setup project                 # Pick from your projects\n"
        "    tavrin setup project 42              # Link to project 42 directly\n"
        "    tavrin setup project --check-access  # List projects without linking");
    project->add_option("PROJECT_ID", args->project_id, "The project to link this repo to.");
    project->add_flag("--check-access", args->check_access,
                      "List accessible projects instead of linking");
    project->fallthrough(false);
    project->callback([args] { link_project(args->project_id, args->check_access); });
}

}  // namespace tavrin::setup_cmd
