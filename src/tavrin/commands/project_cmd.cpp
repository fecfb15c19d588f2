// The `project` group: `create` (a hosted project, and by default this repository linked to it),
// `list` (the projects the key can see), `show` (the linked project, from the local
// configuration alone) and `metadata` (the linked project's hosted metadata). Every line,
// errors included, goes to standard output; with --json, `list` and `metadata` always end with
// one contract line.

#include "tavrin/commands/project_cmd.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/commands/common/accounts.hpp"
#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/repo_identity.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::project_cmd {
namespace {

namespace fs = std::filesystem;

using json_contract::ModelId;

// Ends without punctuation because the callers finish the sentence themselves, with " first." in
// create and "." in list and metadata.
constexpr const char* NO_KEY =
    "No API key found. Set TAVRIN_API_KEY or run [bold]tavrin setup auth <key>[/bold]";
constexpr const char* JSON_HELP = "Emit the {v,data} JSON contract for tooling.";

// ---- create --------------------------------------------------------------------------------

struct CreateArguments {
    std::string title;
    std::string description;
    // Stays true unless --no-connect is given, so a plain create also links the repository.
    bool connect = true;
};

// Sends the create request and rewords a runtime error as a command failure. The root may be
// empty, which create allows when no link is wanted.
Value create_on_service(const api_client::Endpoint& api, const CreateArguments& args,
                        const std::optional<fs::path>& root) {
    try {
        // The origin remote is passed along whatever args.connect says, so --no-connect skips the
        // local link but not this field.
        return api_client::create_project(
            api, args.title,
            {.description = args.description,
             .repository_remote = repo_identity::origin_remote(root)});
    } catch (const std::runtime_error& error) {
        // The service's text is escaped because the line is printed as console markup, where
        // square brackets would otherwise be read as styling.
        throw errors::CommandError(errors::FailureLine::console,
                                   "Failed to create project: " + output::escape(error.what()));
    }
}

// The success lines follow the save, so an exception from it leaves neither of them printed.
void link_repository(const fs::path& root, const Value& project_id, const std::string& api_url) {
    accounts::link_repository(root, project_id, api_url);
    output::success("Updated .tavrin/.platform/config.yaml");
    output::success("Saved project mapping to global config");
}

void create(const CreateArguments& args) {
    // Connected, it saves the link: a configuration that must be left as it is ends it first.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.refuse_unreadable_config = args.connect});
    const std::optional<fs::path>& root = context.repo_root();
    const api_client::Endpoint& api = context.endpoint();
    // The key is checked before the repository, so a user who lacks both hears about the key
    // first.
    if (api.key.empty())
        throw errors::CommandError(errors::FailureLine::console, std::string(NO_KEY) + " first.");
    // Checked before anything is created: a project made for a link that cannot happen would
    // be left behind, and the re-run from a repository would make a second one.
    if (args.connect && !root)
        throw errors::CommandError(
            errors::FailureLine::console,
            "Not in a git repository — cannot connect. Run from a git repo or use --no-connect.");
    output::info("Creating project: " + output::escape(args.title));
    const Value created = create_on_service(api, args, root);
    // The value as answered goes to the link step; the escaped strings below are for display and
    // must not be stored.
    const Value& project_id = created["projectId"];
    const std::string id = output::escape(str(project_id));
    const std::string title = output::escape(str(created["title"]));
    output::success("Created project: " + title + " (ID: " + id + ")");
    // The dereference relies on the earlier check that refuses connect without a root. The project
    // already exists by now, and its id has been printed, so if linking fails the user can still
    // link it by hand.
    if (args.connect) link_repository(*root, project_id, api.url);
    output::console().print();
    // The closing hint depends on the link: connected, it suggests a sync; otherwise it gives the
    // command to link later, which for id 42 reads "tavrin setup project 42".
    output::panel(
        "[green]Project created: " + title + " (ID: " + id + ")[/green]\n\n" +
            (args.connect ? "This repo is now connected. Run [bold]tavrin sync[/bold] "
                            "to refresh context."
                          : "To connect this repo: [bold]tavrin setup project " + id + "[/bold]"),
        "Done!");
}

// ---- list ----------------------------------------------------------------------------------

// One project of the answer as its contract record; none for an item that does not fit it (no
// integer id, say), which the JSON line leaves out rather than failing the whole list.
std::optional<json_contract::Model> summary_of(const Value& item) {
    try {
        // Missing titles and descriptions become empty strings, and an item without an "active"
        // member counts as active. The repository fields are passed as answered, so the model
        // decides whether they fit.
        return json_contract::build(ModelId::ProjectSummary,
                                    Map{{"id", item["id"]},
                                        {"title", item["title"].or_if_falsy("")},
                                        {"description", item["description"].or_if_falsy("")},
                                        {"active", item.members().value_or("active", true)},
                                        {"github_owner", item["githubRepoOwner"]},
                                        {"github_repo", item["githubRepoName"]},
                                        {"github_branch", item["githubBranch"]}});
    } catch (const json_contract::ValidationError& error) {
        // Just the validation error is absorbed; another kind of exception still ends the command.
        log::debug(std::string("Project left out of the list: ") + error.what());
        return std::nullopt;
    }
}

// Of three items where one has no integer id, two records are emitted. With no items the line is
// still written, holding an empty list.
void emit_projects(const List& items) {
    List projects;
    for (const Value& item : items)
        if (auto summary = summary_of(item)) projects.emplace_back(*summary);
    json_contract::emit(
        json_contract::build(ModelId::ProjectListData, Map{{"projects", std::move(projects)}}));
}

void print_projects(const List& items) {
    if (items.empty()) {
        output::info("No projects found for this API key.");
        return;
    }
    // The table gets the raw items, not the contract records, so an item that the JSON form drops
    // is still handed to it.
    output::console().print(accounts::projects_table(items, "Projects"));
}

// The two output forms treat trouble differently: JSON reports a missing key or a failed fetch as
// an empty list, while the plain form ends with an error for each.
void list(bool as_json) {
    const invocation_context::SessionContext context = invocation_context::resolve_session({});
    const api_client::Endpoint& api = context.endpoint();
    std::optional<Value> answer;
    // Without a key no request is made, and the answer stays empty just as it does after a failed
    // fetch.
    if (!api.key.empty()) answer = api_client::list_projects(api);
    // An answer that is not a list is read as an empty one, so the plain form then says that no
    // projects were found.
    const List items = answer && answer->is_list() ? answer->as_list() : List{};
    // Has to stay ahead of the two error checks, or a JSON caller would get an error in place of
    // its contract line.
    if (as_json) return emit_projects(items);
    // Tested before the answer, since a missing key also leaves the answer empty and would
    // otherwise be blamed on the network.
    if (api.key.empty())
        throw errors::CommandError(errors::FailureLine::console, std::string(NO_KEY) + ".");
    if (!answer)
        throw errors::CommandError(errors::FailureLine::console,
                                   "Could not fetch projects. Check your API key and network.");
    print_projects(items);
}

// ---- show ----------------------------------------------------------------------------------

void show(bool as_json) {
    // What the repository's configuration says, as it says it: no credential is resolved.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.resolve_credential = false});
    const std::optional<fs::path>& root = context.repo_root();
    if (!root) throw errors::CommandError(errors::FailureLine::console, "Not in a git repository.");
    // The checks move from the file's presence to its content, so a repository never set up gets a
    // different message from one whose configuration is empty.
    if (!local_config::local_config_exists(*root))
        throw errors::CommandError(errors::FailureLine::console,
                                   "No project config found. Run [bold]tavrin setup[/bold] first.");
    using local_config::Key;
    const local_config::LocalConfig& config = context.config();
    cached_views::require_readable_config(config);
    if (config.empty())
        throw errors::CommandError(
            errors::FailureLine::console,
            "Invalid project config. Run [bold]tavrin setup[/bold] to recreate.");
    // A stored URL is shown as written, and the built-in default fills in when there is none.
    const Value* stored_url = config.find(Key::api_url);
    const std::string api_url =
        stored_url ? str(*stored_url) : std::string(api_credentials::DEFAULT_API_URL);
    if (as_json) {
        // A missing id becomes null in the JSON form instead of an error, and an empty name
        // becomes null too. The plain form below asks for a project first and prints no panel
        // without one.
        const std::optional<std::int64_t> id = cached_views::local_project_id(config);
        const Value* name = config.find(Key::project_name);
        json_contract::emit(json_contract::build(
            ModelId::ProjectShowData,
            Map{{"project_id", id ? Value(*id) : Value()},
                {"project_name", name && name->truthy() ? Value(str(*name)) : Value()},
                {"api_url", api_url}}));
        return;
    }
    if (!cached_views::require_project(config)) return;
    std::string lines = "  [bold]Project ID[/bold]: " + output::escape(str(config.project_id()));
    // The URL row appears just when it differs from the default, whereas the JSON form above
    // always carries the URL.
    if (api_url != api_credentials::DEFAULT_API_URL)
        lines += "\n  [bold]API URL[/bold]: " + output::escape(api_url);
    output::panel(lines, "tavrin Project Config");
}

// ---- metadata ------------------------------------------------------------------------------

Value map_or_null(const Value& value) { return value.is_map() ? value : Value(); }

// Prefers an integer in the answer, then a value linked_project_number can convert, then the local
// id. With local id 7, an answer holding 12 gives 12, and one that fits neither form gives 7.
std::int64_t answered_project_id(const Value& answer, std::int64_t local_id) {
    const Value& id = answer["project_id"];
    if (id.is_int()) return id.as_int();
    if (const auto parsed = cached_views::linked_project_number(id)) return *parsed;
    return local_id;
}

json_contract::Model metadata_record(const Value& answer, std::int64_t local_id) {
    // An absent or null flag means active, a boolean is kept, and any other type is judged by its
    // truthiness.
    const Value& active = answer["active"];
    // Reduced to a map or null once, because both the connection flag and the automations field
    // below are taken from it.
    const Value automations = map_or_null(answer["automations"]);
    return json_contract::build(ModelId::ProjectMetadataData,
                                Map{{"project_id", answered_project_id(answer, local_id)},
                                    {"title", accounts::project_text(answer, "title")},
                                    {"active", active.is_null()   ? true
                                               : active.is_bool() ? active.as_bool()
                                                                  : active.truthy()},
                                    {"github_connected", automations["github_connected"].truthy()},
                                    {"team", map_or_null(answer["team"])},
                                    {"subscription", map_or_null(answer["subscription"])},
                                    {"automations", automations}});
}

// Reads the finished record instead of the raw answer, so the defaults set there show up here too.
// Tier and team rows are left out when their part of the record is null.
void print_metadata(const json_contract::Model& record) {
    std::string lines = "  [bold]Project[/bold]: " + output::escape(str(record["title"])) +
                        " (ID: " + str(record["project_id"]) + ")\n  [bold]GitHub " +
                        "connected[/bold]: " + (record["github_connected"].truthy() ? "yes" : "no");
    if (const Value& subscription = record["subscription"]; subscription.truthy()) {
        // A subscription that names no tier still gets a row, reading "unknown".
        const Value& tier = subscription["effective_tier"];
        lines += "\n  [bold]Tier[/bold]: " + output::escape(tier.is_null() ? "unknown" : str(tier));
    }
    if (const Value& team = record["team"]; team.truthy())
        lines += "\n  [bold]Team[/bold]: " + output::escape(accounts::project_text(team, "name"));
    output::panel(lines, "tavrin Project Metadata");
}

// Looks for the local id, the key and the answer in that order. At each gap the JSON form emits a
// record with the id alone and stops, while the plain form reports the problem.
void metadata(bool as_json) {
    const invocation_context::SessionContext context = invocation_context::resolve_session({});
    const local_config::LocalConfig& config = context.config();
    const std::optional<std::int64_t> id = cached_views::local_project_id(config);
    // Sets nothing but the id; what the other fields hold is left to the model.
    const auto only_id = [](std::int64_t project_id) {
        return json_contract::build(ModelId::ProjectMetadataData, Map{{"project_id", project_id}});
    };
    // With no local id the JSON record carries 0 in its place, so tooling must not take 0 for a
    // linked project.
    if (!id) {
        if (as_json) return json_contract::emit(only_id(0));
        cached_views::require_project(config, /*fatal=*/true);
    }
    const api_client::Endpoint& api = context.endpoint();
    // Checked before the request, so nothing is sent without a key. The JSON record still names
    // the locally linked project.
    if (api.key.empty()) {
        if (as_json) return json_contract::emit(only_id(*id));
        throw errors::CommandError(errors::FailureLine::console, std::string(NO_KEY) + ".");
    }
    const std::optional<Value> answer = api_client::get_project_metadata(api, *id);
    if (!answer || !answer->is_map()) {
        if (as_json) return json_contract::emit(only_id(*id));
        throw errors::CommandError(
            errors::FailureLine::console,
            "Could not fetch project metadata. Check your API key and network.");
    }
    // Built before the output form is chosen, so both forms show the same values.
    const json_contract::Model record = metadata_record(*answer, *id);
    if (as_json)
        json_contract::emit(record);
    else
        print_metadata(record);
}

// ---- Registration --------------------------------------------------------------------------

constexpr const char* CREATE_FOOTER = R"(Examples:
    tavrin project create -t "My Service"
    tavrin project create -t "My Service" -d "Backend API" --no-connect
)";
constexpr const char* LIST_FOOTER = R"(Examples:
    tavrin project list
    tavrin project list --json
)";
constexpr const char* SHOW_FOOTER =
    "Displays the project ID and API URL from .tavrin/.platform/config.yaml.\n";
constexpr const char* METADATA_FOOTER =
    R"(Team, subscription tier, GitHub-connection status, and configured
automations — read-only, sourced from the platform.

Example:
    tavrin project metadata --json
)";

// Declares one subcommand whose sole option is --json. The handler is a plain function pointer,
// which list, show and metadata all match.
void add_report(CLI::App& group, const char* name, const char* help, const char* footer,
                void (*run)(bool)) {
    // CLI11 writes the flag during parsing, after this function has returned, so a local bool
    // would be gone by then. The callback's copy of the shared pointer keeps it alive.
    auto as_json = std::make_shared<bool>(false);
    CLI::App* command = group.add_subcommand(name, help);
    command->footer(footer);
    command->add_flag("--json", *as_json, JSON_HELP);
    command->callback([as_json, run] { run(*as_json); });
}

}  // namespace
}  // namespace tavrin::project_cmd

namespace tavrin::project_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("project", "Manage tavrin projects.");
    // Zero subcommands are allowed so that a bare "tavrin project" reaches the callback below and
    // prints help instead of failing to parse.
    group->require_subcommand(0, 1);
    // This callback also runs when a subcommand was given, hence the test for an empty list before
    // printing.
    group->callback([group, &root] {
        if (group->get_subcommands().empty()) std::cout << group->help(root.get_name());
    });
    // Shared with the callback for the same reason as the flag in add_report: the options write
    // into it after registration ends.
    auto args = std::make_shared<project_cmd::CreateArguments>();
    CLI::App* create = group->add_subcommand("create", "Create a new tavrin project via the API.");
    create->footer(project_cmd::CREATE_FOOTER);
    create->add_option("-t,--title", args->title, "Project title")->required();
    create->add_option("-d,--description", args->description, "Project description (optional)");
    // The "!" makes --no-connect store false in the same field; with neither flag the struct's
    // default of true remains.
    create->add_flag("--connect,!--no-connect", args->connect,
                     "Connect this repo to the new project (default: yes)");
    create->callback([args] { project_cmd::create(*args); });
    project_cmd::add_report(*group, "list", "List all accessible projects.",
                            project_cmd::LIST_FOOTER, project_cmd::list);
    project_cmd::add_report(*group, "show", "Show current project details.",
                            project_cmd::SHOW_FOOTER, project_cmd::show);
    project_cmd::add_report(*group, "metadata",
                            "Show platform metadata for the current repo's project.",
                            project_cmd::METADATA_FOOTER, project_cmd::metadata);
}

}  // namespace tavrin::project_cmd
