#pragma once
// The sync of one repository, composed once for every road it is run on: `tavrin sync` by hand,
// the MCP server's sync tool, an agent's session start, git's post-commit hook (and its entry run
// where no commit was just made), an agent's post-tool row and the sync a hook leaves running in
// the background. In one fixed order: file the pending attestation, catch up the commits no
// trigger recorded, link an unlinked repository's project, rewrite the built-in example
// attestation and repair the installation (Entire's leftovers, ignore entries, hook rows and git
// hook blocks, the configured agents' MCP entries, legacy change-spec folders), then, for a
// linked repository with an API key, upload the unsynced commit records and refresh the local
// context cache. A road's row says which of the steps it runs and what network it may spend.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/commits/commits.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/services/commits/project_resolution.hpp"
#include "tavrin/services/commits/upload.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::full_sync {

namespace fs = std::filesystem;

// What a caller hears of a repository sync as each step ends, in the order the steps run, so
// that a person reads each outcome while the next step still waits on the network: the filing
// on every road that files, the project resolution for an unlinked repository only, the upload and
// the refresh only with a project and a key.
class SyncObserver {
  public:
    virtual ~SyncObserver() = default;
    virtual void filed(const commits::AttestationResult&) {}
    virtual void resolved(const commits::ProjectResolution&) {}
    virtual void uploaded(const commits::UploadResult&) {}
    virtual void refreshed(const context_refresh::RefreshResult&) {}
};

// The roads a sync is run on. Off the commit road (by hand, the MCP tool, a session start, the
// hook's entry run where no commit was just made) the pending attestation goes only under a
// commit already made whose patch it describes; git's post-commit hook files it for the commit
// just made when the gate verified it for that commit, and records that commit either way. By
// hand and through the MCP tool every step runs, the hand's platform skills install and catch-up
// included; a session start takes nothing of the session starting and spends a bounded network
// time; the hook roads touch nothing of the working tree within the hook's budget; an agent's
// post-tool row, whose capture filed already, only uploads; the sync a hook leaves running in
// the background takes, under no budget, what a hook dropped as too long.
enum class Road {
    BY_HAND,
    MCP_TOOL,
    SESSION_START,
    POST_COMMIT_HOOK,
    HOOK_OUTSIDE_COMMIT,
    POST_TOOL_HOOK,
    BACKGROUND,
};

// The line a sync says when the pending attestation stays for the commit still to come.
inline constexpr std::string_view WAITS_FOR_COMMIT =
    "The pending attestation waits for its commit.";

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

// What every road runs: the filing of the pending attestation (once, always first and
// offline; an error inside is warned and the sync goes on), the catch-up, the project of an
// unlinked repository, then the full sync. A configured base URL that is not HTTPS stops it
// after the filing and the catch-up, with the error kept.
struct RepositorySync {
    commits::AttestationResult filed;
    // The record of the commit just made, on the post-commit road; none on every other road.
    std::optional<commits::BackfillResult> commit_record;
    std::optional<errors::CommandError> unusable_url;      // nothing ran after the filing
    std::optional<commits::ProjectResolution> resolution;  // none when the repository was linked
    Value project_id;  // the project linked after the link step; null when it stays unlinked
    api_client::Endpoint api;
    SyncResult synced;
    // An answer was dropped for passing the road's answer bound: a sync under no budget (the
    // background one) takes it.
    bool answer_dropped = false;
};
// `context` is the invocation's, in the repository: its endpoint, and its configuration as the
// link stood before the resolution. `observer`, when given, hears each step as it ends.
RepositorySync sync_repository(Road road, const invocation_context::SessionContext& context,
                               const Value& team_id = Value(), SyncObserver* observer = nullptr);

}  // namespace tavrin::full_sync
