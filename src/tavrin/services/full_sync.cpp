#include "tavrin/services/full_sync.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/gitignore_entries.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/agent_settings_variables.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer.hpp"
#include "tavrin/hooks/installer_entire.hpp"
#include "tavrin/hooks/mcp_agents.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/backfill.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_cache/cache_writer.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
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
    COMMIT_ALREADY_MADE,  // only under a commit made so far whose diff it describes
    COMMIT_JUST_MADE,     // else under HEAD, the commit the hook runs for, while unrecorded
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
    // Nobody asked for a session start's sync: its failures go to the DEBUG log only.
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

const RoadSteps& steps_of(Road road) {
    static const RoadSteps by_hand{.filing = Filing::COMMIT_ALREADY_MADE,
                                   .attribute_running_agent = true,
                                   .quiet = false,
                                   .catch_up = true,
                                   .link = true,
                                   .repairs = true,
                                   .upload_without_key = false,
                                   .refresh = true,
                                   .mutate_workspace = true,
                                   .install_platform_skills = true,
                                   .limits = std::nullopt};
    static const RoadSteps mcp_tool = [] {
        RoadSteps steps = by_hand;
        steps.catch_up = false;
        steps.install_platform_skills = false;
        return steps;
    }();
    static const RoadSteps session_start = [] {
        RoadSteps steps = by_hand;
        steps.attribute_running_agent = false;
        steps.quiet = true;
        steps.install_platform_skills = false;
        steps.limits =
            NetworkLimits{SESSION_START_NETWORK_BUDGET, api_client::HOOK_ANSWER_MAX_BYTES};
        return steps;
    }();
    static const RoadSteps post_commit_hook = [] {
        RoadSteps steps = by_hand;
        steps.filing = Filing::COMMIT_JUST_MADE;
        steps.catch_up = false;
        steps.repairs = false;
        steps.upload_without_key = true;
        steps.mutate_workspace = false;
        steps.install_platform_skills = false;
        steps.limits =
            NetworkLimits{api_client::HOOK_NETWORK_BUDGET, api_client::HOOK_ANSWER_MAX_BYTES};
        return steps;
    }();
    static const RoadSteps post_tool_hook = [] {
        RoadSteps steps = post_commit_hook;
        steps.filing = Filing::NONE;
        steps.link = false;
        steps.upload_without_key = false;
        steps.refresh = false;
        steps.limits = NetworkLimits{POST_TOOL_UPLOAD_BUDGET, api_client::HOOK_ANSWER_MAX_BYTES};
        return steps;
    }();
    switch (road) {
        case Road::BY_HAND:
            return by_hand;
        case Road::MCP_TOOL:
            return mcp_tool;
        case Road::SESSION_START:
            return session_start;
        case Road::POST_COMMIT_HOOK:
            return post_commit_hook;
        case Road::POST_TOOL_HOOK:
            break;
    }
    return post_tool_hook;
}

// The pending attestation filed as the road files it.
commits::AttestationResult file_on_road(const fs::path& repo_root, const RoadSteps& steps) {
    if (steps.filing == Filing::COMMIT_JUST_MADE)
        if (const auto head = commits::resolve_full_sha(repo_root, "HEAD")) {
            commits::AttestationResult filed = commits::file_for_commit_just_made(repo_root, *head);
            // An attestation that cannot be used (the filing has said why, and it stays), or
            // none found after all (gone meanwhile, or a link left alone that is never filed),
            // leaves the commit the record it gets without one, before the upload takes it.
            if ((filed.unusable || !filed.found) && commits::record_commit(repo_root))
                filed.error.reset();
            return filed;
        }
    return commits::process_pending_attestation(
        repo_root, {.attribute_running_agent = steps.attribute_running_agent});
}

// The filing of the road, once. An error inside costs the filing only: the pending file stays
// for the next sync, the error is warned (quietly at a session start, which the user did not
// ask for) and the sync goes on.
commits::AttestationResult file_pending(const fs::path& repo_root, const RoadSteps& steps) {
    return best_effort::guarded(
        [&] { return file_on_road(repo_root, steps); },
        [&](const std::exception& error) {
            best_effort::report("Filing the pending attestation", error, {.audible = !steps.quiet});
            return commits::AttestationResult{.found = true, .error = error.what()};
        });
}

// The commits no trigger recorded, after this sync's filing: the commit it filed is walked
// past, not recorded a second time. Commits the catch-up cannot reach wait for the next sync.
void catch_up_after(const fs::path& repo_root, const local_config::LocalConfig& config) {
    best_effort::run("The catch-up of commits no hook recorded",
                     [&] { commits::catch_up_commits(repo_root, config); }, {.audible = false});
}

void repair_installation(const fs::path& repo_root, const local_config::LocalConfig& config) {
    refresh_local_static_files(repo_root);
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
        for (const auto& set : agent_settings_variables::tool_variables_set(repo_root))
            log::warning_once(agent_settings_variables::notice(set));
    });
    best_effort("Spec folder migration skipped (best-effort)",
                [&] { spec_folder_migration::auto_migrate_specs_to_deltas(repo_root); });
}

// ---- The architecture element count -------------------------------------------------------------

bool starts_top_level_key(std::string_view line, std::string_view key) {
    return line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':' &&
           (line.size() == key.size() + 1 || line[key.size() + 1] == ' ' ||
            line[key.size() + 1] == '\t');
}

// A line at column 0 that opens a top-level member with a plain key ("name:" or "name: ...").
bool plain_key_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : line.substr(0, colon))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' '))
            return false;
    return colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t';
}

// The `architecture` member of a block-style state document, cut out as a document of its own,
// so that a large state is never parsed whole for one count: "" when the document has no such
// member, none when its layout is not plain enough to cut safely (then it is parsed whole).
std::optional<std::string_view> architecture_member(std::string_view text) {
    std::optional<std::size_t> start;
    std::size_t end = text.size();
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = text.find('\n', at);
        next = next == std::string_view::npos ? text.size() : next + 1;
        std::string_view line = text.substr(at, next - at);
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const char first = line.empty() ? ' ' : line.front();
        if (line.starts_with("---") || line.starts_with("...") || first == '%') return std::nullopt;
        if (first != ' ' && first != '\t' && first != '#' && first != '-') {
            if (!plain_key_line(line)) return std::nullopt;
            if (start && end == text.size()) end = at;
            if (starts_top_level_key(line, "architecture")) {
                if (start) return std::nullopt;  // a repeated key: let the parser decide
                start = at;
                end = text.size();
            }
        }
        at = next;
    }
    if (!start) return std::string_view();
    return text.substr(*start, end - *start);
}

std::size_t count_elements(const Value& document) {
    if (document.is_null()) return 0;
    if (!document.is_map()) return 0;
    const Value* architecture = document.get("architecture");
    if (architecture == nullptr || architecture->is_null()) return 0;
    if (!architecture->is_map()) return 0;
    const Value* elements = architecture->get("elements");
    if (elements == nullptr) elements = architecture;
    if (!elements->is_map()) return 0;
    std::size_t count = 0;
    for (const auto& [name, element] : elements->as_map())
        if (element.is_map()) ++count;
    return count;
}

std::size_t architecture_elements(const fs::path& state_file) {
    const auto text = context_cache::read_cache_text(state_file);
    if (!text) return 0;
    if (const auto member = architecture_member(*text)) {
        if (member->empty()) return 0;
        if (const auto parsed = yaml::try_load(*member)) return count_elements(*parsed);
    }
    const auto parsed = yaml::try_load(*text);
    return parsed ? count_elements(*parsed) : 0;
}

// ---- The cache line -----------------------------------------------------------------------------

std::optional<double> age_in_seconds(const fs::path& file, fs::file_time_type now) {
    std::error_code error;
    const auto modified = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    return std::chrono::duration<double>(now - modified).count();
}

std::string cache_line(const fs::path& state, const fs::path& rules,
                       const context_refresh::RulesCacheState& rules_state) {
    const auto now = fs::file_time_type::clock::now();
    for (const fs::path& file : {state, rules}) {
        const auto age = age_in_seconds(file, now);
        if (age && *age > static_cast<double>(context_refresh::STALE_THRESHOLD_SECONDS))
            return "  cache: stale \u2014 run 'tavrin sync' to refresh";
    }
    if (rules_state.fetch_failed() || rules_state.unreadable)
        return "  cache: incomplete \u2014 run 'tavrin sync' to refresh";
    std::error_code ignored;
    if (fs::exists(state, ignored) || fs::exists(rules, ignored)) return "  cache: fresh";
    return "  cache: empty \u2014 run 'tavrin sync' to populate";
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
    const fs::path& repo_root = context.require_root();
    RepositorySync sync;
    try {
        sync.api = context.endpoint();
    } catch (const errors::CommandError& error) {
        sync.unusable_url = error;
    }
    // The filing first and offline: nothing that waits on the network comes before it.
    if (steps.filing != Filing::NONE) {
        sync.filed = file_pending(repo_root, steps);
        heard.filed(sync.filed);
        if (sync.filed.waits_for_commit()) output::info(WAITS_FOR_COMMIT);
    }
    if (steps.catch_up) catch_up_after(repo_root, context.config());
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
    sync.synced = run_sync(repo_root, link.config, sync.api, link.project_id, road, observer);
    return sync;
}

SyncResult run_sync(const fs::path& repo_root, const local_config::LocalConfig& config,
                    const api_client::Endpoint& endpoint, const Value& project_id, Road road,
                    SyncObserver* observer) {
    const RoadSteps& steps = steps_of(road);
    SyncResult result;
    if (steps.repairs) repair_installation(repo_root, config);
    const bool keyed = !endpoint.key.empty();
    if (!project_id.truthy() || !(keyed || steps.upload_without_key)) return result;

    SyncObserver& heard = observer_of(observer);
    result.upload = commits::upload_attestations(endpoint, repo_root, config,
                                                 paths::attestations_dir(repo_root), project_id);
    result.attestations_uploaded = result.upload->ok;
    heard.uploaded(*result.upload);
    if (!steps.refresh || !keyed) return result;
    result.refresh = context_refresh::refresh_context_cache_detailed(
        endpoint, repo_root, config, project_id,
        {.mutate_workspace = steps.mutate_workspace,
         .install_platform_skills = steps.install_platform_skills});
    result.cache_refreshed = result.refresh->ok;
    heard.refreshed(*result.refresh);
    return result;
}

void refresh_local_static_files(const fs::path& repo_root) {
    best_effort::guarded(
        [&] {
            repository_files::RepositoryFiles(repo_root).require_folder(paths::repo_dir(repo_root));
            repository_files::RepositoryFiles(repo_root).write_or_throw(
                paths::example_attestation(repo_root), hook_scripts::example_attestation());
        },
        [](const std::exception& error) {
            log::debug("Failed to refresh example-attestation.yaml\n" +
                       best_effort::error_details(error));
        });
}

std::string generate_session_summary(const fs::path& repo_root, const Value& project_id,
                                     std::string_view agent_name) {
    const fs::path cache_dir = paths::platform_dir(repo_root);
    const fs::path state = paths::state_yaml(repo_root);
    const fs::path rules = paths::rules_yaml(repo_root);
    const context_refresh::RulesCacheState rules_state =
        context_refresh::read_rules_cache_state(cache_dir);

    std::vector<std::string> lines{"tavrin session context loaded"};
    if (project_id.truthy())
        lines.push_back("  project: " + text::without_control_characters(str(project_id)));
    if (!agent_name.empty()) lines.push_back("  agent: " + std::string(agent_name));
    lines.push_back("  elements: " + std::to_string(architecture_elements(state)));
    lines.push_back("  rules: " + rules_state.describe());
    lines.push_back("  specs: " +
                    std::to_string(context_cache::list_cached_specs(repo_root).size()));
    lines.push_back(cache_line(state, rules, rules_state));
    const std::size_t pending = commits::read_attestation_log(paths::log_jsonl(repo_root)).size();
    if (pending > 0) {
        lines.push_back("  " + std::to_string(pending) +
                        (project_id.truthy()
                             ? " attestation(s) pending upload \u2014 run 'tavrin sync'"
                             : " attestation(s) recorded locally, waiting for a project"));
    }
    std::string summary;
    for (const std::string& line : lines) summary += (summary.empty() ? "" : "\n") + line;
    return summary;
}

}  // namespace tavrin::full_sync
