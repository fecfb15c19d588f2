#pragma once
// Recording commits after the fact: the session-start catch-up of the commits no trigger saw,
// the backfill of a past commit from the agent session that made it, the late attach of a
// pending attestation to a recorded commit, and the telemetry a backfill adds to a record that
// was written without any.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/core/local_config.hpp"
#include "tavrin/services/commits/commits.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::commits {

namespace fs = std::filesystem;

// ---- Catch-up ------------------------------------------------------------------------------

inline constexpr int CATCH_UP_LIMIT = 50;
// How long the catch-up waits for the log's lock; without it, it records nothing.
inline constexpr std::chrono::seconds CATCH_UP_LOCK_TIMEOUT{30};

struct CatchUpOptions {
    int limit = CATCH_UP_LIMIT;  // the most commits looked at
};

// Records, newest first, the unrecorded commits among the newest `limit`, walking past the
// recorded ones, each attributed to the one agent session that an adapter names for it, else to
// agent "unknown" with its own author. Holds the log's lock for the whole walk; never consumes
// the pending attestation, never asks the running agent. Commits older than the set-up of this
// repository are skipped, so that its history from before the tool is never recorded. A walk
// cut short leaves its rest to the next one, which finds it wherever it stands. Does nothing
// (and creates nothing) in a repository without a local configuration. Each commit's capture
// carries its own outcome, so one commit that cannot be recorded never stops the others; an
// error of the walk itself (the log or git unreadable) raises, and the hook that runs the
// catch-up decides to go on. `config` is the repository's configuration as the caller read it
// (its set-up stamp is the floor).
std::vector<BackfillResult> catch_up_commits(const repository_files::RepositoryFiles& files,
                                             const local_config::LocalConfig& config,
                                             const CatchUpOptions& options = {});

// ---- Backfill and late attach --------------------------------------------------------------

// Files the pending attestation for a recorded or unrecorded commit: the commit's one log line
// is upgraded in place (or added), unsynced again. Results: "no such commit in this repo",
// "no pending attestation file", the filer's error, or written and attested. Other failures
// reach the caller.
BackfillResult attach_pending_attestation(const repository_files::RepositoryFiles& files,
                                          std::string_view commit);

struct BackfillRequest {
    std::string commit;      // any revision git resolves to a commit
    std::string session_id;  // the agent session the caller says made it
    std::string task_type;
};

// Records a past commit from the session that made it: the adapter that knows the session
// names the agent, its transcript gives model and tokens. A commit already recorded without
// telemetry gains it instead. Refuses ("no agent transcript found for session …", "transcript
// for session … names no model", "already recorded", "no such commit in this repo") rather than
// record an unproven session. Write failures reach the caller.
BackfillResult record_backfill(const repository_files::RepositoryFiles& files,
                               const BackfillRequest& request);

namespace detail {

// The floor of the walk: the set-up stamp `installed_at` of a configuration in whole seconds,
// and the set-up time the floor uses (the stamp, else the configuration file's modification
// time: a file without the stamp has never been saved by a version that writes it, and the first
// save stamps it).
std::optional<double> installed_at(const local_config::LocalConfig& config);
std::optional<double> config_anchor(const fs::path& repo_root,
                                    const local_config::LocalConfig& config);
// The earliest time of a record of the repository's log (its "timestamp"), in whole seconds;
// none when no record carries a time.
std::optional<double> oldest_record(const repository_files::RepositoryFiles& files);
// The floor the catch-up walks to: when the git hooks were first installed here (the stamp of
// the repository's git configuration), so that every commit since is caught up however late the
// configuration was first saved; without that stamp (hooks installed by an earlier version),
// the earlier of the oldest record of the log (none for a log git tracks) and the set-up time
// (config_anchor; for a configuration git tracks, only when it was checked out).
std::optional<double> catch_up_floor(const repository_files::RepositoryFiles& files,
                                     const local_config::LocalConfig& config);

// A recorded commit that can take telemetry: its archived record (a mapping without
// telemetry) and its log line. None otherwise; writes nothing.
std::optional<std::pair<Map, Map>> enrichable_record(const repository_files::RepositoryFiles& files,
                                                     std::string_view commit);

struct SessionTelemetry {
    std::string agent_name;
    std::optional<std::string> agent_provider;
    std::string session_id;
    Map telemetry;  // upload-shaped
    std::optional<std::string> task_type;
};

// Fills what the record left blank (never what it answered) from the session, and rewrites the
// archived record and the commit's log line in place, unsynced, keeping the line's branch and
// event. Write failures reach the caller.
BackfillResult attach_session_telemetry(const repository_files::RepositoryFiles& files,
                                        std::string_view commit, Map record, const Map& logged,
                                        SessionTelemetry session);

}  // namespace detail

}  // namespace tavrin::commits
