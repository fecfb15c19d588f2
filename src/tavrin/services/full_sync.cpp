#include "tavrin/services/full_sync.hpp"

#include <stdexcept>

#include "tavrin/core/agent_settings_variables.hpp"
#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/gitignore_entries.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/hook_script_files.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer.hpp"
#include "tavrin/hooks/installer_entire.hpp"
#include "tavrin/hooks/mcp_agents.hpp"
#include "tavrin/services/commits/backfill.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/context_refresh/context_refresh.hpp"
#include "tavrin/services/spec_folder_migration.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::full_sync {
namespace {

// One repair of the installation: an ordinary error is logged at DEBUG and the sync goes on.
template <class Repair>
void best_effort(std::string_view skipped, Repair&& repair) {
    best_effort::guarded(std::forward<Repair>(repair), [&](const std::exception& error) {
        log::debug(std::string(skipped) + "\n" + best_effort::error_details(error));
    });
}

SyncObserver& observer_of(SyncObserver* observer) {
    static SyncObserver unheard;
    return observer != nullptr ? *observer : unheard;
}

// ---- The roads ----------------------------------------------------------------------------------

enum class Filing {
    NONE,                 // the road's own capture filed it
    COMMIT_ALREADY_MADE,  // only under a commit made so far whose patch it describes
    COMMIT_JUST_MADE,     // or under HEAD, just made, when the gate verified it for HEAD
};

// The network time and the longest answer a road may spend on its link, upload and refresh.
struct NetworkLimits {
    double budget_seconds;
    std::size_t answer_max_bytes;
};

struct RoadSteps {
    Filing filing;
    // The running agent made the commit it files (not at a session start, which did not).
    bool attribute_running_agent;
    // Nobody asked for the sync: its failures go to the DEBUG log only.
    bool quiet;
    bool catch_up;  // the commits no trigger recorded, after the filing
    bool link;      // an unlinked repository's project is resolved
    bool repairs;   // the example attestation and the installation
    // The upload runs without a key too: the hook's status then says the records stayed.
    bool upload_without_key;
    bool refresh;
    // Skill directories and instruction files may be tracked, and a commit must not hand the
    // developer changes they did not make: the hook's refresh writes only the cache.
    bool mutate_workspace;
    // The platform skills install takes minutes of npx: only an interactive sync waits for it.
    bool install_platform_skills;
    std::optional<NetworkLimits> limits;  // none: the network is not bounded
};

// A session start never hangs the agent, nor a hook the commit or the tool call.
constexpr double SESSION_START_NETWORK_BUDGET = 5.0;
constexpr double POST_TOOL_UPLOAD_BUDGET = 5.0;

struct RoadRow {
    Road road;
    RoadSteps steps;
};

constexpr RoadRow ROADS[] = {
    {Road::BY_HAND,
     {.filing = Filing::COMMIT_ALREADY_MADE,
      .attribute_running_agent = true,
      .quiet = false,
      .catch_up = true,
      .link = true,
      .repairs = true,
      .upload_without_key = false,
      .refresh = true,
      .mutate_workspace = true,
      .install_platform_skills = true,
      .limits = std::nullopt}},
    {Road::MCP_TOOL,
     {.filing = Filing::COMMIT_ALREADY_MADE,
      .attribute_running_agent = true,
      .quiet = false,
      .catch_up = false,
      .link = true,
      .repairs = true,
      .upload_without_key = false,
      .refresh = true,
      .mutate_workspace = true,
      .install_platform_skills = false,
      .limits = std::nullopt}},
    {Road::SESSION_START,
     {.filing = Filing::COMMIT_ALREADY_MADE,
      .attribute_running_agent = false,
      .quiet = true,
      .catch_up = true,
      .link = true,
      .repairs = true,
      .upload_without_key = false,
      .refresh = true,
      .mutate_workspace = true,
      .install_platform_skills = false,
      .limits = NetworkLimits{SESSION_START_NETWORK_BUDGET, api_client::HOOK_ANSWER_MAX_BYTES}}},
    {Road::POST_COMMIT_HOOK,
     {.filing = Filing::COMMIT_JUST_MADE,
      .attribute_running_agent = true,
      .quiet = false,
      .catch_up = false,
      .link = true,
      .repairs = false,
      .upload_without_key = true,
      .refresh = true,
      .mutate_workspace = false,
      .install_platform_skills = false,
      .limits = NetworkLimits{api_client::HOOK_NETWORK_BUDGET, api_client::HOOK_ANSWER_MAX_BYTES}}},
    {Road::HOOK_OUTSIDE_COMMIT,
     {.filing = Filing::COMMIT_ALREADY_MADE,
      .attribute_running_agent = true,
      .quiet = false,
      .catch_up = false,
      .link = true,
      .repairs = false,
      .upload_without_key = true,
      .refresh = true,
      .mutate_workspace = false,
      .install_platform_skills = false,
      .limits = NetworkLimits{api_client::HOOK_NETWORK_BUDGET, api_client::HOOK_ANSWER_MAX_BYTES}}},
    {Road::POST_TOOL_HOOK,
     {.filing = Filing::NONE,
      .attribute_running_agent = true,
      .quiet = false,
      .catch_up = false,
      .link = false,
      .repairs = false,
      .upload_without_key = false,
      .refresh = false,
      .mutate_workspace = false,
      .install_platform_skills = false,
      .limits = NetworkLimits{POST_TOOL_UPLOAD_BUDGET, api_client::HOOK_ANSWER_MAX_BYTES}}},
    // Started by a hook that answered without what it dropped: it files nothing (the hook did),
    // writes only the cache and may take as long as the answers need.
    {Road::BACKGROUND,
     {.filing = Filing::NONE,
      .attribute_running_agent = false,
      .quiet = true,
      .catch_up = false,
      .link = false,
      .repairs = false,
      .upload_without_key = false,
      .refresh = true,
      .mutate_workspace = false,
      .install_platform_skills = false,
      .limits = std::nullopt}},
};

const RoadSteps& steps_of(Road road) {
    for (const RoadRow& row : ROADS)
        if (row.road == road) return row.steps;
    throw std::logic_error("a road without its row");
}

// The pending attestation filed as the road files it.
commits::AttestationResult file_on_road(const repository_files::RepositoryFiles& files,
                                        const RoadSteps& steps) {
    if (steps.filing == Filing::COMMIT_JUST_MADE)
        if (const auto head = commits::resolve_full_sha(files.root(), "HEAD"))
            return commits::file_for_commit_just_made(files, *head);
    return commits::process_pending_attestation(
        files, {.attribute_running_agent = steps.attribute_running_agent});
}

// The filing of the road, once. An error inside costs the filing only: the pending file stays
// for the next sync, the error is warned (quietly at a session start, which the user did not
// ask for) and the sync goes on.
commits::AttestationResult file_pending(const repository_files::RepositoryFiles& files,
                                        const RoadSteps& steps) {
    return best_effort::guarded(
        [&] { return file_on_road(files, steps); },
        [&](const std::exception& error) {
            best_effort::report("Filing the pending attestation", error, {.audible = !steps.quiet});
            return commits::AttestationResult{.found = true, .error = error.what()};
        });
}

// The commits no trigger recorded, after this sync's filing: the commit it filed is walked
// past, not recorded a second time. Commits the catch-up cannot reach wait for the next sync.
void catch_up_after(const repository_files::RepositoryFiles& files,
                    const local_config::LocalConfig& config) {
    best_effort::run("The catch-up of commits no hook recorded",
                     [&] { commits::catch_up_commits(files, config); }, {.audible = false});
}

// Rewrites the built-in example attestation on every sync, so it always matches the
// attestation vocabulary of the running build, unless it holds that text already (its lines
// ended by LF or CR LF); file-system failures are logged at DEBUG.
void refresh_local_static_files(const repository_files::RepositoryFiles& files) {
    best_effort::guarded(
        [&] {
            const fs::path example = paths::example_attestation(files.root());
            const std::string text = hook_scripts::example_attestation();
            // A checkout that gave the committed example CR LF line ends holds it already.
            if (hook_script_files::holds_text(files, example, text)) return;
            files.require_folder(paths::repo_dir(files.root()));
            files.write_or_throw(example, text);
        },
        [](const std::exception& error) {
            log::debug("Failed to refresh example-attestation.yaml\n" +
                       best_effort::error_details(error));
        });
}

void repair_installation(const repository_files::RepositoryFiles& files,
                         const local_config::LocalConfig& config) {
    const fs::path& repo_root = files.root();
    refresh_local_static_files(files);
    best_effort("Entire hook strip skipped (best-effort)",
                [&] { installer::cleanup_entire(repo_root); });
    best_effort("Gitignore self-heal skipped (best-effort)", [&] {
        gitignore_entries::ensure_gitignore(repo_root, gitignore_entries::TAVRIN_GITIGNORE_ENTRIES);
    });
    installer::heal_hooks(repo_root, config);
    best_effort("Agent MCP self-heal skipped (best-effort)", [&] {
        const Value& agents = config[local_config::Key::agents];
        if (agents.is_list() && !agents.as_list().empty())
            mcp::install_mcp_for_agents(repo_root, agents.as_list());
        for (const auto& set : agent_settings_variables::variables_set(repo_root))
            log::warning_once(agent_settings_variables::notice(set));
    });
    best_effort("Spec folder migration skipped (best-effort)",
                [&] { spec_folder_migration::auto_migrate_specs_to_deltas(repo_root); });
}

// The full sync after the link, as the road's steps run it. Every step before the upload is
// local and offline, and the repairs are best-effort (DEBUG lines only). It never resolves an
// unlinked repository's project: without a project id or an API key it stops after the repairs.
// `config` is the local configuration as it stands: as the caller read it, or as a project
// resolution of this run saved it (the agents whose hooks and MCP entries are repaired, the
// stored cache tags).
SyncResult run_sync(const repository_files::RepositoryFiles& files,
                    const local_config::LocalConfig& config, const api_client::Endpoint& endpoint,
                    const Value& project_id, const RoadSteps& steps, SyncObserver* observer) {
    const fs::path& repo_root = files.root();
    SyncResult result;
    if (steps.repairs) repair_installation(files, config);
    const bool keyed = !endpoint.key.empty();
    if (!project_id.truthy() || !(keyed || steps.upload_without_key)) return result;

    SyncObserver& heard = observer_of(observer);
    result.upload = commits::upload_attestations(endpoint, files, config,
                                                 paths::attestations_dir(repo_root), project_id);
    result.attestations_uploaded = result.upload->ok;
    heard.uploaded(*result.upload);
    if (!steps.refresh || !keyed) return result;
    result.refresh = context_refresh::refresh_context_cache_detailed(
        endpoint, files, config, project_id,
        {.mutate_workspace = steps.mutate_workspace,
         .install_platform_skills = steps.install_platform_skills});
    result.cache_refreshed = result.refresh->ok;
    heard.refreshed(*result.refresh);
    return result;
}

}  // namespace

Map SyncResult::flags() const {
    return Map{{"attestations_uploaded", attestations_uploaded},
               {"cache_refreshed", cache_refreshed}};
}

Map SyncResult::answer() const {
    Map answer = flags();
    const bool failed = refresh && !refresh->ok;
    answer.set("stage", failed && refresh->stage ? Value(*refresh->stage) : Value());
    answer.set("error", failed && refresh->error ? Value(*refresh->error) : Value());
    return answer;
}

RepositorySync sync_repository(Road road, const invocation_context::SessionContext& context,
                               const Value& team_id, SyncObserver* observer) {
    const RoadSteps& steps = steps_of(road);
    SyncObserver& heard = observer_of(observer);
    const repository_files::RepositoryFiles& files = context.files();
    RepositorySync sync;
    try {
        sync.api = context.endpoint();
    } catch (const errors::CommandError& error) {
        sync.unusable_url = error;
    }
    // The filing first and offline: nothing that waits on the network comes before it.
    if (steps.filing != Filing::NONE) {
        sync.filed = file_pending(files, steps);
        // The commit just made has its own record whatever became of the attestation: filed
        // under it, under an older commit it describes, or left for its commit still to come.
        if (steps.filing == Filing::COMMIT_JUST_MADE)
            sync.commit_record = commits::record_commit_after_filing(files);
        heard.filed(sync.filed);
        if (sync.filed.waits_for_commit()) output::info(WAITS_FOR_COMMIT);
    }
    if (steps.catch_up) catch_up_after(files, context.config());
    if (sync.unusable_url) return sync;
    // The budget opens only after the offline steps.
    std::optional<api_client::NetworkBudget> budget;
    if (steps.limits) budget.emplace(steps.limits->budget_seconds, steps.limits->answer_max_bytes);
    commits::ProjectLink link =
        steps.link
            ? commits::link_project(context, sync.api, team_id)
            : commits::ProjectLink{.project_id = context.project_id(), .config = context.config()};
    if (link.resolution) heard.resolved(*link.resolution);
    sync.resolution = std::move(link.resolution);
    sync.project_id = link.project_id;
    sync.synced = run_sync(files, link.config, sync.api, link.project_id, steps, observer);
    sync.answer_dropped = budget && budget->dropped_an_answer();
    return sync;
}

}  // namespace tavrin::full_sync
