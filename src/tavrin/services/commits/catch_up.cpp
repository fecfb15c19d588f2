// The session-start catch-up: the commits that no trigger recorded.

#include <algorithm>
#include <map>
#include <unordered_set>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/tracked_files.hpp"
#include "tavrin/hooks/installer_git.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/backfill.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::commits {
namespace {

using adapter::AgentAdapter;
using repository_files::RepositoryFiles;

// Truncated toward zero: commit times have whole seconds, and a commit in the same second as the
// set-up must not read as older than it.
double whole_seconds(time::TimePoint instant) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count());
}

std::optional<double> modified_at(const fs::path& file) {
    std::error_code error;
    const auto modified = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    return whole_seconds(time::from_file_time(modified));
}

struct Backlog {
    std::vector<std::string> pending;  // newest first
    adapter::CommitTimes commit_times;
    int depth = 0;  // how many of the newest commits reach the oldest pending one
};

// The unrecorded commits among the newest `limit`: the recorded ones are walked past, not
// stopped at, so that a commit no trigger saw below one that a trigger recorded (git run with
// its hooks off, a catch-up killed half-way through its backlog) is found wherever it stands.
// Under a floor, those committed before it are left out while the listing goes on.
Backlog list_backlog(const RepositoryFiles& files, int limit, std::optional<double> floor) {
    Backlog backlog;
    const std::string listing =
        git(files.root(), {"log", "--format=%H %ct", "-n" + std::to_string(limit)});
    const std::unordered_set<std::string> recorded = logged_commits(files);
    int listed = 0;
    for (std::string_view line : text::splitlines(listing)) {
        ++listed;
        const std::size_t space = line.find(' ');
        const std::string commit(line.substr(0, space));
        const std::string_view time_text =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (commit.empty() || recorded.contains(commit)) continue;
        const auto committed = text::whole_number(time_text);
        if (floor && committed && *committed < *floor) continue;
        backlog.pending.push_back(commit);
        backlog.depth = listed;
        if (committed) backlog.commit_times[commit] = *committed;
    }
    return backlog;
}

// The commit the pending attestation describes is its filing's: a filing under way may be about
// to take it, and a record written now would be one its attested record has to replace (and
// upload again). The log's lock held here is the one the filing takes to write and to remove the
// pending file, so a pending file seen now has not been filed yet. A commit left alone is
// recorded by that filing, or by a later walk once nothing pending describes it.
void leave_to_the_filing(const RepositoryFiles& files, Backlog& backlog) {
    if (!fs::exists(paths::commit_attestation(files.root()))) return;
    const auto described = commit_the_pending_attestation_describes(
        files, std::min(backlog.depth, DIFF_HASH_SEARCH_DEPTH));
    if (!described) return;
    std::erase(backlog.pending, *described);
    backlog.commit_times.erase(*described);
}

using Matches = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Every adapter asked once for the whole backlog: commit id -> (agent, session) pairs.
Matches match_sessions(const fs::path& repo_root, const Backlog& backlog) {
    const auto since =
        text::whole_number(git(repo_root, {"log", "-1", "--format=%ct", backlog.pending.back()}));
    Matches matches;
    for (const AgentAdapter* agent : adapter_registry::iter_adapters()) {
        best_effort::guarded(
            [&] {
                const adapter::ShaSessions found = agent->sessions_mentioning(
                    repo_root, backlog.pending, since, backlog.commit_times);
                for (const auto& [commit, sessions] : found)
                    for (const std::string& session : sessions)
                        matches[commit].emplace_back(agent->name(), session);
            },
            [&](const std::exception& error) {
                log::debug(agent->name() + " session scan failed (best-effort)\n" +
                           best_effort::error_details(error));
            });
    }
    return matches;
}

void walk_and_record(const RepositoryFiles& files, const local_config::LocalConfig& config,
                     const CatchUpOptions& options, std::vector<BackfillResult>& results) {
    if (!local_config::local_config_exists(files.root())) return;
    Backlog backlog = list_backlog(files, options.limit, detail::catch_up_floor(files, config));
    if (!backlog.pending.empty()) leave_to_the_filing(files, backlog);
    if (backlog.pending.empty()) return;
    const Matches matches = match_sessions(files.root(), backlog);
    for (const std::string& commit : backlog.pending) {
        CaptureOptions options{
            .source = "catch_up", .consume_pending = false, .attribute_ambient = false};
        // Only a session that exactly one adapter names, once, attributes the commit.
        if (const auto found = matches.find(commit);
            found != matches.end() && found->second.size() == 1) {
            options.agent = found->second.front().first;
            options.session_id = found->second.front().second;
        }
        results.push_back(capture_commit(files, commit, options));
    }
}

}  // namespace

std::vector<BackfillResult> catch_up_commits(const RepositoryFiles& files,
                                             const local_config::LocalConfig& config,
                                             const CatchUpOptions& options) {
    std::vector<BackfillResult> results;
    // Before the lock: a repository never set up gets no lock file and no directory.
    if (!local_config::local_config_exists(files.root())) return results;
    const LogLockHold hold(files, CATCH_UP_LOCK_TIMEOUT);
    if (!hold.acquired()) return results;
    walk_and_record(files, config, options, results);
    return results;
}

namespace detail {

std::optional<double> installed_at(const local_config::LocalConfig& config) {
    return best_effort::guarded(
        [&]() -> std::optional<double> {
            const Value& stamp = config[local_config::Key::installed_at];
            std::optional<DateTime> moment;
            if (stamp.is_string())
                moment = time::parse_iso(stamp.as_string());
            else if (stamp.is_datetime())
                moment = stamp.as_datetime();
            if (!moment) return std::nullopt;
            return whole_seconds(time::to_time_point(*moment));
        },
        [](const std::exception& error) -> std::optional<double> {
            best_effort::report("the installation time that bounds the catch-up", error,
                                {.audible = false});
            return std::nullopt;
        });
}

std::optional<double> oldest_record(const RepositoryFiles& files) {
    std::optional<double> oldest;
    for (const std::string& stamp : logged_timestamps(files))
        if (const auto moment = time::parse_iso(stamp)) {
            const double seconds = whole_seconds(time::to_time_point(*moment));
            if (!oldest || seconds < *oldest) oldest = seconds;
        }
    return oldest;
}

std::optional<double> catch_up_floor(const RepositoryFiles& files,
                                     const local_config::LocalConfig& config) {
    const fs::path& repo_root = files.root();
    if (const auto stamp = installer::hooks_installed_at(repo_root))
        if (const auto moment = time::parse_iso(*stamp))
            return whole_seconds(time::to_time_point(*moment));
    // A log or a configuration git tracks came with the clone: the log's records are somebody
    // else's and say nothing of this machine; the configuration's stamp is somebody else's too,
    // and only when it was checked out here says anything. Git is asked once, of the files that
    // are there.
    const fs::path log = paths::log_jsonl(repo_root);
    std::vector<fs::path> asked;
    std::error_code absent;
    if (fs::exists(fs::symlink_status(log, absent))) asked.push_back(log);
    if (config.file()) asked.push_back(*config.file());
    const tracked_files::Tracked tracked =
        asked.empty() ? tracked_files::Tracked() : tracked_files::tracked_under(repo_root, asked);
    std::optional<double> floor = tracked.contains(log) ? std::nullopt : oldest_record(files);
    const bool config_tracked = config.file() && tracked.contains(*config.file());
    const auto anchor =
        config_tracked ? modified_at(*config.file()) : config_anchor(repo_root, config);
    if (anchor && (!floor || *anchor < *floor)) floor = anchor;
    return floor;
}

std::optional<double> config_anchor(const fs::path& repo_root,
                                    const local_config::LocalConfig& config) {
    if (auto stamp = installed_at(config)) return stamp;
    const fs::path legacy = paths::legacy_dir(repo_root);
    for (const fs::path& file :
         {paths::config_yaml(repo_root), legacy / "config.yaml", legacy / "config.json"})
        if (auto modified = modified_at(file)) return modified;
    return std::nullopt;
}

}  // namespace detail

}  // namespace tavrin::commits
