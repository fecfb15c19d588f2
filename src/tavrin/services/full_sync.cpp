#include "tavrin/services/full_sync.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/gitignore_entries.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/tool_folder.hpp"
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
#include "tavrin/utils/rooted_file.hpp"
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

SyncObserver& observer_of(const SyncOptions& options) {
    static SyncObserver unheard;
    return options.observer != nullptr ? *options.observer : unheard;
}

// The commits no trigger recorded, after this sync's filing: the commit it filed is walked
// past, not recorded a second time. Commits the catch-up cannot reach wait for the next sync.
void catch_up_after(const fs::path& repo_root, const local_config::LocalConfig& config,
                    const commits::AttestationResult& filed) {
    best_effort::run(
        "The catch-up of commits no hook recorded",
        [&] { commits::catch_up_commits(repo_root, config, {.just_filed = filed.filed_under}); },
        {.audible = false});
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

RepositorySync sync_repository(const invocation_context::SessionContext& context,
                               const Value& team_id, const SyncOptions& options) {
    const fs::path& repo_root = context.require_root();
    RepositorySync sync;
    try {
        sync.api = context.endpoint();
    } catch (const errors::CommandError& error) {
        sync.unusable_url = error;
    }
    SyncObserver& observer = observer_of(options);
    // The filing first, always and offline: nothing that waits on the network comes before it.
    sync.filed = commits::process_pending_attestation(repo_root);
    observer.filed(sync.filed);
    if (options.catch_up) catch_up_after(repo_root, context.config(), sync.filed);
    if (sync.unusable_url) return sync;
    commits::ProjectLink link = commits::link_project(context, sync.api, team_id);
    if (link.resolution) observer.resolved(*link.resolution);
    sync.resolution = std::move(link.resolution);
    sync.synced = run_sync(repo_root, link.config, sync.api, link.project_id, options);
    return sync;
}

SyncResult run_sync(const fs::path& repo_root, const local_config::LocalConfig& config,
                    const api_client::Endpoint& endpoint, const Value& project_id,
                    const SyncOptions& options) {
    SyncResult result;
    if (options.file_pending_attestation) commits::process_pending_attestation(repo_root);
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
    });
    best_effort("Spec folder migration skipped (best-effort)",
                [&] { spec_folder_migration::auto_migrate_specs_to_deltas(repo_root); });
    if (!project_id.truthy() || endpoint.key.empty()) return result;

    SyncObserver& observer = observer_of(options);
    result.upload = commits::upload_attestations(endpoint, repo_root, config,
                                                 paths::attestations_dir(repo_root), project_id);
    result.attestations_uploaded = result.upload->ok;
    observer.uploaded(*result.upload);
    result.refresh = context_refresh::refresh_context_cache_detailed(
        endpoint, repo_root, config, project_id,
        {.install_platform_skills = options.install_platform_skills});
    result.cache_refreshed = result.refresh->ok;
    observer.refreshed(*result.refresh);
    return result;
}

void catch_up_at_session_start(const fs::path& repo_root, const local_config::LocalConfig& config) {
    commits::AttestationResult filed;
    best_effort::run("Filing the pending attestation of a commit already made",
                     [&] {
                         filed = commits::process_pending_attestation(
                             repo_root,
                             {.only_when_committed = true, .attribute_running_agent = false});
                     },
                     {.audible = false});
    catch_up_after(repo_root, config, filed);
}

void refresh_local_static_files(const fs::path& repo_root) {
    best_effort::guarded(
        [&] {
            tool_folder::require_safe(repo_root, paths::repo_dir(repo_root));
            rooted_file::write_or_throw(repo_root, paths::example_attestation(repo_root),
                                        hook_scripts::example_attestation());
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
