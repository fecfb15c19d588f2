#pragma once
// The full sync of one repository, behind `tavrin sync`, the agents' session start and the MCP
// server's sync tool: file the pending attestation, rewrite the built-in example attestation,
// repair the installation (Entire's leftovers, ignore entries, hook rows and git hook blocks,
// the configured agents' MCP entries, legacy change-spec folders), then, for a linked repository
// with an API key, upload the unsynced commit records and refresh the local context cache. The
// session-start summary tells an agent what local context it starts with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/commits.hpp"
#include "tavrin/services/commits/project_resolution.hpp"
#include "tavrin/services/commits/upload.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::full_sync {

namespace fs = std::filesystem;

// What a caller hears of a repository sync as each step ends, in the order the steps run, so
// that a person reads each outcome while the next step still waits on the network: the filing
// always, the project resolution for an unlinked repository only, the upload and the refresh
// only with a project and a key.
class SyncObserver {
  public:
    virtual ~SyncObserver() = default;
    virtual void filed(const commits::AttestationResult&) {}
    virtual void resolved(const commits::ProjectResolution&) {}
    virtual void uploaded(const commits::UploadResult&) {}
    virtual void refreshed(const context_refresh::RefreshResult&) {}
};

struct SyncOptions {
    // A session start leaves the platform skills install (minutes of npx) to an interactive
    // sync or the setup; the agents get the service's platform skills meanwhile.
    bool install_platform_skills = true;
    // A session start files the pending attestation itself, and only for a commit already made;
    // filing it here would put an attestation for a commit still to come on the last commit.
    bool file_pending_attestation = true;
    // A sync by hand records the commits no trigger recorded (made with git's hooks switched
    // off) after its filing and before the project resolution, so that it uploads them too.
    bool catch_up = false;
    SyncObserver* observer = nullptr;  // none: nobody hears the steps
};

struct SyncResult {
    // The upload's `ok` (true also when nothing was pending); false when no upload ran.
    bool attestations_uploaded = false;
    // Whether the refresh succeeded; false when none ran.
    bool cache_refreshed = false;
    std::optional<commits::UploadResult> upload;            // none when no upload ran
    std::optional<context_refresh::RefreshResult> refresh;  // none when no refresh ran

    // {"attestations_uploaded": ..., "cache_refreshed": ...}
    Map flags() const;
    // The flags, then the failed refresh's "stage" and "error" (its type name), each null when
    // the refresh succeeded or did not run: what the MCP server's sync tool answers.
    Map answer() const;
};

// What `tavrin sync` runs, and the MCP server's sync tool with it: the filing of the pending
// attestation, the catch-up when asked, the project of an unlinked repository (always after the
// filing), then the full sync. A configured base URL that is not HTTPS stops it after the filing
// and the catch-up, with the error kept.
struct RepositorySync {
    commits::AttestationResult filed;
    std::optional<errors::CommandError> unusable_url;      // nothing ran after the filing
    std::optional<commits::ProjectResolution> resolution;  // none when the repository was linked
    api_client::Endpoint api;
    SyncResult synced;
};
// `context` is the invocation's, in the repository: its endpoint, and its configuration as the
// link stood before the resolution.
RepositorySync sync_repository(const invocation_context::SessionContext& context,
                               const Value& team_id = Value(), const SyncOptions& options = {});

// The full sync. Every step before the upload is local and offline, and the repairs are
// best-effort (DEBUG lines only). It never resolves an unlinked repository's project: without a
// project id or an API key it stops after the repairs. `config` is the local configuration as
// it stands: as the caller read it, or as a project resolution of this run saved it (the agents
// whose hooks and MCP entries are repaired, the stored cache tags).
SyncResult run_sync(const fs::path& repo_root, const local_config::LocalConfig& config,
                    const api_client::Endpoint& endpoint, const Value& project_id,
                    const SyncOptions& options = {});

// The offline start of a session-start sync: the pending attestation is filed only when its
// staged-diff hash names a commit already made (one made with git's hooks switched off), with
// nothing of the session starting, which did not make it; then the commits no trigger recorded
// are caught up, the one just filed walked past. Never raises.
void catch_up_at_session_start(const fs::path& repo_root, const local_config::LocalConfig& config);

// Rewrites the built-in example attestation on every sync, so it always matches the
// attestation vocabulary of the running build; file-system failures are logged at DEBUG.
void refresh_local_static_files(const fs::path& repo_root);

// The session-start text (lines joined by "\n", no final newline): the header, the project and
// agent when given, the counts of cached architecture elements, rules and spec domains, one
// cache freshness line and, when records wait, how many. Local files only; never writes.
std::string generate_session_summary(const fs::path& repo_root, const Value& project_id,
                                     std::string_view agent_name);

}  // namespace tavrin::full_sync
