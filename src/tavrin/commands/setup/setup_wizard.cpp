#include "tavrin/commands/setup/setup_wizard.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/bootstrap/bootstrap_session.hpp"
#include "tavrin/commands/common/accounts.hpp"
#include "tavrin/commands/setup/guardrails.hpp"
#include "tavrin/commands/setup/setup_cmd.hpp"
#include "tavrin/commands/setup/setup_signin.hpp"
#include "tavrin/commands/setup/setup_wiring.hpp"
#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/legacy_layout.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/display/prompt.hpp"
#include "tavrin/hooks/mcp.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_refresh/context_refresh.hpp"
#include "tavrin/services/device_sign_in.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::setup_cmd {
namespace {

namespace fs = std::filesystem;

enum class KeySource { none, env, config, prompt, device };

// What the first half of the run decides and the second half acts on.
struct Wizard {
    std::optional<fs::path> repo_path;
    // The repository's files, as the invocation reached them; none outside a repository.
    std::optional<repository_files::RepositoryFiles> files;
    // The repository's local configuration as this run found it, then as its steps saved it.
    local_config::LocalConfig config;
    bool no_hooks = false;
    api_client::Endpoint endpoint;
    KeySource key_source = KeySource::none;
    Value project;  // the linked project: "id", "name", maybe "clone_context"; null when none
    bool upgrade_mode = false;  // the person kept the repository's link: refresh, ask nothing

    bool in_repo() const { return repo_path.has_value(); }
    bool has_api_key() const { return key_source != KeySource::none; }
    bool linked() const { return project.truthy(); }
};

const output::Console& out() { return output::console(); }

// A project id as text: 42 and "42" are the same project.
std::string id_text(const Value& id) { return str(id); }

// A project id as the configuration stores it: the integer it spells, else as given.
Value stored_id(const Value& id) {
    if (auto number = accounts::numeric_project_id(id)) return *number;
    return id;
}

std::string project_label(const Value& project) {
    const Value* name = project.get("name");
    const std::string id = id_text(project["id"]);
    return output::escape((name ? str(*name) : id) + " (" + id + ")");
}

// ---- the key --------------------------------------------------------------------------------

void continue_without_sign_in(std::string_view why) {
    output::warning(why);
    out().print("  [dim]Run[/dim] [bold]tavrin auth login[/bold] [dim]later to connect.[/dim]");
}

void sign_in_through_browser(Wizard& wizard) {
    if (!prompt::confirm("[bold]Sign in via your browser now?[/bold]", true)) {
        continue_without_sign_in("Skipping sign-in.");
        return;
    }
    try {
        wizard.endpoint.key = run_inline_device_flow(wizard.endpoint.url).api_key;
        wizard.key_source = KeySource::device;
    } catch (const device_sign_in::DeviceAuthError& error) {
        output::warning("Browser sign-in failed: " + output::escape(error.what()));
        out().print(
            "  [dim]Continuing without a sign-in. Run[/dim] [bold]tavrin auth login[/bold] "
            "[dim]later to connect.[/dim]");
    }
}

void ask_for_key(Wizard& wizard) {
    const bool use_remote =
        !wizard.in_repo() ||
        prompt::confirm("[bold]Sign in to tavrin so your work syncs?[/bold]", true);
    if (!use_remote) {
        out().print(
            "  [dim]Continuing with your personal rules and memory. Run [bold]tavrin auth "
            "login[/bold] later to connect this repo.[/dim]");
        return;
    }
    // A key the person gives now is theirs: it is signed in for, checked and saved with their own
    // URL, never with one the repository's configuration names.
    wizard.endpoint.url = api_credentials::url_for_new_key();
    out().print();
    out().print(
        "[dim]No API key found. Paste one below, or leave blank to sign in via your "
        "browser.[/dim]");
    out().print();
    wizard.endpoint.key = prompt::hidden_prompt(
        "[bold]Enter your tavrin API key[/bold] (blank to sign in via browser)", "");
    if (!wizard.endpoint.key.empty()) {
        wizard.key_source = KeySource::prompt;
    } else if (!stdin_is_tty()) {
        out().print();
        out().print(
            "[dim]No key entered. Run[/dim] [bold]tavrin auth login[/bold] [dim]to authenticate "
            "via browser, then re-run[/dim] [bold]tavrin setup[/bold][dim].[/dim]");
        throw errors::Exit(0);
    } else {
        sign_in_through_browser(wizard);
    }
}

void find_key(Wizard& wizard, const std::string& resolved_key) {
    if (const char* env = std::getenv("TAVRIN_API_KEY"); env != nullptr && *env != '\0') {
        wizard.endpoint.key = env;
        wizard.key_source = KeySource::env;
    } else if (!resolved_key.empty()) {
        wizard.endpoint.key = resolved_key;
        wizard.key_source = KeySource::config;
    } else {
        ask_for_key(wizard);
    }
}

void show_key_step(KeySource source) {
    switch (source) {
        case KeySource::env:
            step_done("API key", "from TAVRIN_API_KEY");
            break;
        case KeySource::config:
            step_done("API key", "from config");
            break;
        case KeySource::device:
            step_done("API key", "via browser sign-in");
            break;
        case KeySource::prompt:
            step_done("API key");
            break;
        case KeySource::none:
            break;
    }
}

// ---- the project ----------------------------------------------------------------------------

// Whether the stored link still names a listed project; the listed title, when there is one,
// replaces the shown name. A listing that fails, or anything else that goes wrong here, keeps
// the link.
bool link_still_listed(const Wizard& wizard, const Value& stored_pid, std::string& name) {
    return best_effort::guarded(
        [&] {
            const std::optional<Value> listed = api_client::list_projects(wizard.endpoint);
            if (!listed) return true;
            for (const Value& project : listed->as_list()) {
                const Value* id = project.get("id");
                if (id == nullptr) return true;  // a listing this client cannot read
                if (id_text(*id) != id_text(stored_pid)) continue;
                if (const Value* title = project.get("title")) name = str(*title);
                return true;
            }
            output::warning("Project " + output::escape(id_text(stored_pid)) +
                            " not found on platform — running full setup");
            return false;
        },
        [](const std::exception& error) {
            best_effort::report("the check that the linked project still exists", error,
                                {.audible = false});
            return true;
        });
}

// On a re-run in a linked repository: offers to keep the link, which makes this run an upgrade.
void offer_existing_link(Wizard& wizard) {
    const Value stored_pid = wizard.config.project_id();
    if (!stored_pid.truthy()) return;
    const Value& stored_name = wizard.config[local_config::Key::project_name];
    std::string name = stored_name.truthy() ? str(stored_name) : id_text(stored_pid);
    if (!link_still_listed(wizard, stored_pid, name)) return;
    if (!prompt::confirm("  Found existing project: [bold]" + output::escape(name) + "[/bold] (" +
                             output::escape(id_text(stored_pid)) +
                             "). Keep and refresh hooks + MCP?",
                         true))
        return;
    wizard.project = Map{{"id", stored_pid}, {"name", name}};
    wizard.upgrade_mode = true;
}

// The key and URL go into the global configuration only when the person gave the key in this
// run (typed or signed in for), as the pair that was checked, whose URL the user's own settings
// name: a key or a base URL that came from the repository's configuration, which a clone can
// carry, serves this run only.
void save_global_config(const Wizard& wizard) {
    const bool key_from_user =
        wizard.key_source == KeySource::prompt || wizard.key_source == KeySource::device;
    if (!key_from_user && !wizard.in_repo()) return;
    settings::update_config([&](Map& config) {
        if (key_from_user) {
            config.set("api_key", wizard.endpoint.key);
            config.set("api_url", wizard.endpoint.url);
        }
        if (!wizard.in_repo()) return;
        Value* projects = config.find("projects");
        if (projects == nullptr || !projects->is_map()) projects = &config.set("projects", Map{});
        projects->as_map().set(wizard.repo_path->string(), id_text(wizard.project["id"]));
    });
}

void link_project(Wizard& wizard) {
    show_key_step(wizard.key_source);
    const auto [ok, detail] = accounts::verify_api_key(wizard.endpoint);
    if (!ok)
        throw errors::CommandError(errors::FailureLine::console,
                                   "API key verification failed — " + output::escape(detail));
    if (wizard.in_repo()) offer_existing_link(wizard);
    if (!wizard.linked()) {
        std::optional<Value> chosen = accounts::discover_or_select_project(
            wizard.repo_path, wizard.endpoint, !wizard.in_repo());
        if (chosen && chosen->truthy())
            wizard.project = std::move(*chosen);
        else if (wizard.in_repo())
            throw errors::Exit(1);
    }
    if (wizard.linked())
        step_done("Project linked", project_label(wizard.project));
    else
        step_skip("Project", "skipped");
    save_global_config(wizard);
}

// ---- the repository -------------------------------------------------------------------------

void write_repository_config(Wizard& wizard) {
    using local_config::Key;
    const fs::path& root = *wizard.repo_path;
    if (fs::is_regular_file(paths::legacy_dir(root)))
        legacy_layout::migrate_tavrin_file_to_dir(root);
    if (auto made = repository_files::RepositoryFiles(root).make_folder(paths::repo_dir(root));
        !made)
        throw fs::filesystem_error("Cannot create", paths::repo_dir(root), made.error());
    wizard.config =
        local_config::update_credentials(root, [&](const local_config::LocalConfig& own) {
            local_config::Updates updates{{Key::api_url, wizard.endpoint.url},
                                          {Key::api_key_env, "TAVRIN_API_KEY"}};
            if (wizard.upgrade_mode) {
                const Value* name = wizard.project.get("name");
                updates.set(Key::project_name, name ? *name : Value());
            } else if (wizard.linked()) {
                updates.set(Key::project_id, stored_id(wizard.project["id"]));
            } else if (!own.contains(Key::project_id)) {
                updates.set(Key::project_id, Value());
            }
            return updates;
        });
    step_done(wizard.upgrade_mode ? "Config updated" : "Config written");
}

constexpr std::string_view HOOKS_EXPLANATION =
    "  [dim]tavrin collects rich information for you about how your agents are changing your "
    "system, and helps your agents adhere to your rules.\n"
    "  Commit hooks are the mechanism that makes this happen. When enabled, your agent will "
    "naturally be steered to consider system architecture\n"
    "  and rules while implementing, and the system will collect telemetry alongside each "
    "commit.[/dim]";

constexpr std::string_view MCP_EXPLANATION =
    "  [dim]The tavrin MCP server lets agents fetch additional detailed context from the tavrin "
    "cloud.\n"
    "  Without it, your priority repo context is still available locally.\n\n";

bool ask_after(std::string_view explanation, std::string_view question) {
    out().print();
    out().print(explanation);
    out().print();
    return prompt::confirm(question, true);
}

// Answers whether the guardrails were installed, and so the agents chosen for them.
bool install_hooks(Wizard& wizard) {
    const bool do_guardrails = wizard.no_hooks || wizard.upgrade_mode
                                   ? !wizard.no_hooks
                                   : ask_after(HOOKS_EXPLANATION, "  Enable tavrin commit hooks?");
    if (do_guardrails) {
        // The agents' MCP entries wait for the MCP question: a "no" there must leave none.
        guardrails::GuardrailsResult installed = guardrails::install_guardrails(
            *wizard.repo_path, {.hooks = true, .yes = wizard.upgrade_mode, .mcp = false});
        if (installed.saved_config) wizard.config = std::move(*installed.saved_config);
        const outcome::Outcome& hooks = installed.hooks;
        if (hooks.ok())
            step_done(wizard.upgrade_mode ? "Hooks refreshed" : "Hooks installed");
        else
            step_skip("Hooks", output::escape(hooks.reason));
    } else if (wizard.no_hooks) {
        step_skip("Hooks", "--no-hooks — run tavrin setup hooks later");
    } else {
        step_skip("Hooks", "run tavrin setup hooks later");
    }
    return do_guardrails;
}

// The repository's .mcp.json entry as this run leaves it, none when the run writes no MCP entry
// at all. A re-run asks nothing and refreshes the entry only when it is there: without it the
// server was declined (or removed since), and the re-run puts nothing back.
std::optional<mcp::EntryResult> install_repository_entry(const Wizard& wizard) {
    if (wizard.upgrade_mode) return mcp::refresh_tavrin_entry(*wizard.repo_path);
    if (!ask_after(MCP_EXPLANATION, "  Enable tavrin MCP server?")) return std::nullopt;
    return mcp::install_tavrin_entry(*wizard.repo_path);
}

// Every MCP entry of the run is written here, after the answer: the repository's .mcp.json and,
// when the hooks step chose agents, each of theirs.
void install_mcp(const Wizard& wizard, bool agents_chosen) {
    // The step line reports what the repository's entry was before the agents' registration,
    // which for Claude Code writes the same entry.
    const std::optional<mcp::EntryResult> result = install_repository_entry(wizard);
    if (!result) {
        step_skip("MCP server", "run tavrin setup mcp later");
        return;
    }
    const fs::path& root = *wizard.repo_path;
    if (agents_chosen) guardrails::register_mcp(root, wizard.config.agents());
    switch (result->status) {
        case mcp::EntryStatus::installed:
            step_done("MCP server configured");
            break;
        case mcp::EntryStatus::current:
            step_done("MCP server", "already configured");
            break;
        case mcp::EntryStatus::custom:
            step_skip("MCP server",
                      "left unchanged — .mcp.json runs " + output::escape(result->command));
            break;
        case mcp::EntryStatus::unusable:
            // One unusable file is one skipped step: the rest of setup still runs.
            step_skip("MCP server", output::escape(".mcp.json left untouched (" + result->problem +
                                                   ") — fix it, then run tavrin setup mcp"));
            break;
    }
}

context_refresh::RefreshResult sync_context(const Wizard& wizard) {
    if (!wizard.has_api_key() || !wizard.linked() || !wizard.in_repo()) return {};
    context_refresh::RefreshResult synced = context_refresh::refresh_context_cache_detailed(
        wizard.endpoint, *wizard.files, wizard.config, wizard.project["id"]);
    if (synced.ok)
        step_done("Context synced");
    else
        step_skip("Context sync", "failed");
    return synced;
}

// A cloned project's state is reconciled with this checkout by the remote analysis.
void bootstrap_clone(const Wizard& wizard) {
    if (!wizard.has_api_key() || !wizard.linked() || !wizard.in_repo()) return;
    const Value* clone_context = wizard.project.get("clone_context");
    if (clone_context == nullptr || !clone_context->truthy()) return;
    const auto project_id = accounts::numeric_project_id(wizard.project["id"]);
    out().print();
    out().print("  [dim]Running bootstrap to reconcile cloned state with your codebase...[/dim]");
    const bool ok =
        project_id && bootstrap_session::run_bootstrap(*project_id, wizard.endpoint,
                                                       *wizard.repo_path, true, *clone_context);
    if (ok)
        step_done("Bootstrap complete");
    else
        step_skip("Bootstrap", "failed — run tavrin state bootstrap to retry");
}

// The next commands; in a plain folder only those that work there (`tavrin sync` needs a
// repository).
std::string next_commands(const Wizard& wizard, bool sync_ok) {
    const std::string glint(output::GLINT);
    if (!wizard.in_repo())
        return wizard.has_api_key() ? "tavrin project list" : "tavrin auth login";
    if (sync_ok) return "tavrin rules show " + glint + " tavrin state show";
    if (!wizard.has_api_key()) return "tavrin auth login " + glint + " tavrin sync";
    return "tavrin sync to download project context";
}

void show_summary(const Wizard& wizard, bool sync_ok) {
    const std::string glint(output::GLINT);
    const std::string hint = next_commands(wizard, sync_ok);
    out().print();
    out().print("  [green]" + std::string(output::SPARKLE) + "[/green] [bold]Ready[/bold] [dim]" +
                glint + " " + hint + "[/dim]");
    out().print();
    out().print(
        "  [dim]Now what?? Just use your coding agents like normal. They'll automatically get "
        "your tavrin\n"
        "  rules, context, and skills, saving tokens and producing better-aligned outputs.\n"
        "  All changes are tracked, giving you full visibility + control as your system "
        "evolves.[/dim]");
    out().print();
}

void install_workspace(Wizard& wizard) {
    context_refresh::RefreshResult synced;
    if (wizard.in_repo()) {
        write_repository_config(wizard);
        const bool agents_chosen = install_hooks(wizard);
        install_mcp(wizard, agents_chosen);
        synced = sync_context(wizard);
        install_platform_skills(*wizard.repo_path, synced.platform_skills_ensured);
        bootstrap_clone(wizard);
    } else {
        wire_folder(fs::current_path());
    }
    show_summary(wizard, synced.ok);
}

}  // namespace

void interactive_wizard(bool no_hooks) {
    // Setup writes the configuration: a legacy JSON one becomes YAML first, and one that must be
    // left as it is ends it before any question, since every road through setup saves it.
    const invocation_context::SessionContext session = invocation_context::resolve_session(
        {.may_write_config = true, .refuse_unreadable_config = true});
    Wizard wizard{.repo_path = session.repo_root(),
                  .files = session.in_repo() ? std::optional(session.files()) : std::nullopt,
                  .config = session.config(),
                  .no_hooks = no_hooks};
    if (!stdin_is_tty()) {
        non_interactive_setup(session, no_hooks);
        return;
    }
    output::bridge_banner();
    const api_client::Endpoint& context = session.endpoint();
    wizard.endpoint.url = context.url;
    if (wizard.endpoint.url != api_credentials::DEFAULT_API_URL) {
        out().print("  [dim]API: " + output::escape(wizard.endpoint.url) + "[/dim]");
        out().print();
    }
    find_key(wizard, context.key);

    out().print();
    output::command_header("setup");
    if (wizard.in_repo())
        step_done("Git repository");
    else
        step_skip("Git repository", "not a repo — no commit hooks here");
    if (wizard.has_api_key()) {
        link_project(wizard);
    } else {
        step_skip("API key");
        step_skip("Project");
    }
    install_workspace(wizard);
}

}  // namespace tavrin::setup_cmd
