// The root's `sync`. The hook entries: `--record-commit REASON` records the commit just made
// without any network (its status tells the post-commit script whether to write its own reduced
// line instead); `--hook` files the pending attestation, then resolves the project of an
// unlinked repository and uploads the unsynced records inside the hook's network budget;
// `--session-start` catches up the commits no trigger recorded. Plain `sync` files, resolves
// and uploads, and says what it did.

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/core/shared.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/belquin.hpp"
#include "tavrin/services/orvane_backfill.hpp"
#include "tavrin/services/orvane_capture.hpp"
#include "tavrin/services/orvane_project.hpp"
#include "tavrin/services/orvane_upload.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/tolvane.hpp"

namespace tavrin::host {
namespace {

namespace fs = std::filesystem;

struct SyncArguments {
    std::string record_commit;  // the post-commit script's reason word
    bool hook = false;
    bool session_start = false;
    std::optional<std::int64_t> team_id;
};

Value linked_project_id(const fs::path& root) {
    return shared::load_local_config(root)["project_id"];
}

orvane::UploadResult upload(const fs::path& root, const shared::ApiContext& api,
                            const Value& project_id) {
    return orvane::upload_attestations(api.api_key, api.api_url, root,
                                       paths::attestations_dir(root), project_id);
}

// Exit 0 only when the commit has its record; otherwise the script writes a reduced line so
// the commit is not lost. Nothing on standard output: this runs inside `git commit`.
void record_commit(const std::string& reason) {
    const auto root = shared::find_repo_root();
    if (!root) throw errors::Exit(1);
    const auto recorded = orvane::record_commit(*root, orvane::RECORD_REASON_EVENTS.at(reason));
    if (!recorded) throw errors::Exit(1);
}

// Whether the pending attestation, if any, was filed.
bool file_pending_from_hook(const fs::path& root) {
    bool filed = false;
    tolvane::tolvane("Filing the pending attestation",
                     [&] { filed = !orvane::process_pending_attestation(root).error; });
    return filed;
}

// The project of an unlinked repository, then the upload, all inside one network budget that
// starts only after the offline filing. Whether every record that should go up went up.
bool upload_from_hook(const fs::path& root) {
    const shared::ApiContext api = shared::resolve_api_context(root);
    const belquin::NetworkBudget budget(belquin::HOOK_NETWORK_BUDGET);
    Value project_id = linked_project_id(root);
    if (!project_id.truthy()) {
        const orvane::ProjectResolution resolution =
            orvane::resolve_project_id(root, api.api_key, api.api_url);
        if (!resolution.ok()) {
            // Nothing to upload to: the records wait, and the script says so.
            log::debug("Project resolution: " + resolution.reason.value_or(""));
            return true;
        }
        project_id = *resolution.project_id;
    }
    const orvane::UploadResult result = upload(root, api, project_id);
    if (!result.ok) log::debug("Upload: " + result.error.value_or(""));
    return result.ok;
}

// Never fails the commit (the script exits 0 whatever this does), but the status tells the
// script whether to say the records went up or wait for a later sync.
void sync_from_hook() {
    const auto root = shared::find_repo_root();
    if (!root) return;
    const bool filed = file_pending_from_hook(*root);
    bool uploaded = false;
    tolvane::tolvane("Uploading the commit records", [&] { uploaded = upload_from_hook(*root); });
    if (!filed || !uploaded) throw errors::Exit(1);
}

// The session-start entry: the commits no trigger saw. The pending attestation is left alone:
// it belongs to a commit still to come. Always exits 0 and prints nothing: the agent is
// starting its session.
void sync_at_session_start() {
    if (const auto root = shared::find_repo_root()) orvane::catch_up_commits(*root);
}

void report_filing(const orvane::AttestationResult& result) {
    if (!result.found) {
        output::info("No pending attestation to file.");
    } else if (result.error) {
        output::error("The pending attestation was not filed: " + output::escape(*result.error));
    } else {
        output::success("Attestation filed" +
                        (result.matched_commit ? " under " + result.matched_commit->substr(0, 12)
                                               : std::string()) +
                        ".");
    }
}

void report_resolution(const orvane::ProjectResolution& resolution) {
    if (resolution.ok()) {
        const std::string project = std::to_string(*resolution.project_id);
        const std::string title =
            resolution.title ? output::escape(*resolution.title) + " (" + project + ")" : project;
        output::success((resolution.created ? "Created project " : "Linked to project ") + title +
                        ".");
        return;
    }
    output::warning("Commit records stay local: " + output::escape(resolution.reason.value_or("")));
    output::info(output::escape(orvane::remedy(resolution.code)));
}

void report_upload(const orvane::UploadResult& result) {
    if (result.skipped_invalid > 0)
        output::warning(std::to_string(result.skipped_invalid) +
                        " commit record(s) could not be sent.");
    if (!result.ok)
        throw errors::CommandError("Upload failed: " + result.error.value_or("") +
                                   " — the records stay pending for the next sync.");
    if (result.already_synced)
        output::info("No commit records to upload.");
    else
        output::success("Uploaded " + std::to_string(result.uploaded) + " commit record(s).");
}

// Filing first and offline, whatever the credentials say; then the project and the upload.
void sync_by_hand(const std::optional<std::int64_t>& team_id) {
    const fs::path root = shared::get_repo_root();
    shared::ApiContext api;
    std::optional<errors::CommandError> unusable_url;
    try {
        api = shared::resolve_api_context(root);
    } catch (const errors::CommandError& error) {
        unusable_url = error;
    }
    const auto [filed, resolution] = orvane::resolve_if_unlinked(
        root, api.api_key, api.api_url, team_id ? Value(*team_id) : Value());
    report_filing(filed);
    if (unusable_url) throw *unusable_url;
    if (resolution) report_resolution(*resolution);
    const Value project_id = linked_project_id(root);
    if (project_id.truthy() && !api.api_key.empty()) report_upload(upload(root, api, project_id));
    if (filed.error) throw errors::Exit(1);
}

}  // namespace

void register_sync(CLI::App& root) {
    auto args = std::make_shared<SyncArguments>();
    CLI::App* sync =
        root.add_subcommand("sync", "File the pending attestation and upload the commit records.");
    sync->add_option("--record-commit", args->record_commit,
                     "Record the commit just made, without network (post-commit hook).")
        ->check(CLI::IsMember({"skipped", "unattested"}));
    sync->add_flag("--hook", args->hook, "Run from the post-commit hook: never fail the commit.");
    sync->add_flag("--session-start", args->session_start,
                   "Run from an agent's session start: record the commits no hook saw.");
    sync->add_option("--team-id", args->team_id,
                     "The team to link this repository's project in, when you belong to several.");
    sync->callback([args] {
        // The hook entries print nothing on standard output, whatever a service says on the way.
        if (!args->record_commit.empty() || args->hook || args->session_start)
            output::use_standard_error_for_console();
        if (!args->record_commit.empty())
            record_commit(args->record_commit);
        else if (args->hook)
            sync_from_hook();
        else if (args->session_start)
            sync_at_session_start();
        else
            sync_by_hand(args->team_id);
    });
}

}  // namespace tavrin::host
