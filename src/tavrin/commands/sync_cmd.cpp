// The root's `sync`. The hook entries: `--record-commit REASON` records the commit just made
// without any network (its status tells the post-commit script whether to write its own reduced
// line instead); `--hook` files the pending attestation of the commit just made, then resolves
// the project of an unlinked repository, uploads the unsynced records and refreshes the context
// cache, all inside the hook's network budget and without touching the working tree;
// `--session-start` runs the full sync with the commits no trigger recorded caught up first, then
// prints the session summary, and nothing else, for the agent. Plain `sync` files, catches up,
// resolves, runs the full sync and says what each step did as it ends.

#include "tavrin/commands/sync_cmd.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/project_resolution.hpp"
#include "tavrin/services/commits/upload.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/services/full_sync.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"

namespace tavrin::sync_cmd {
namespace {

namespace fs = std::filesystem;

struct SyncArguments {
    std::string record_commit;  // the post-commit script's reason word
    bool hook = false;
    bool session_start = false;
    std::optional<std::int64_t> team_id;
};

// The repository a hook entry works in, or none when there is none or its tool folders are
// links (a cloned repository aiming the records at a folder of the user): a hook then does
// nothing, silently, and never fails the commit or the session.
std::optional<fs::path> hook_repository() {
    auto root = repository_root::find_repo_root();
    if (!root ||
        repository_files::RepositoryFiles(*root).folder_refusal(paths::platform_dir(*root)))
        return std::nullopt;
    return root;
}

// Exit 0 only when the commit has its record; otherwise the script writes a reduced line so
// the commit is not lost. Nothing on standard output: this runs inside `git commit`.
void record_commit(const std::string& reason) {
    const auto root = repository_root::find_repo_root();
    if (!root) throw errors::Exit(1);
    // Exit 0 too: the script's own reduced line would go through the same link.
    const repository_files::RepositoryFiles files(*root);
    if (files.folder_refusal(paths::platform_dir(*root))) return;
    if (auto refused = files.refusal(paths::log_jsonl(*root))) {
        repository_files::say_refusal(*refused);
        return;
    }
    const auto recorded = commits::record_commit(*root, commits::RECORD_REASON_EVENTS.at(reason));
    if (!recorded) throw errors::Exit(1);
}

// Whether every record that should go up went up: a failed project resolution leaves nothing
// to upload to, and the records wait, which the script says. A project id that could not be
// saved is a failed upload: the script, which reads the file for a `project_id` line, would
// otherwise find one in a file that does not parse and say the records went up.
bool uploaded_from_hook(const full_sync::RepositorySync& sync) {
    if (sync.unusable_url) throw *sync.unusable_url;
    if (const auto& resolution = sync.resolution; resolution && !resolution->ok()) {
        log::debug("Project resolution: " + resolution->reason.value_or(""));
        return resolution->code != commits::CONFIG_UNWRITABLE &&
               resolution->code != commits::CONFIG_UNREADABLE;
    }
    const full_sync::SyncResult& synced = sync.synced;
    if (synced.upload && !synced.upload->ok)
        log::debug("Upload: " + synced.upload->error.value_or(""));
    if (synced.refresh && !synced.refresh->ok)
        log::debug("Cache refresh failed at " + synced.refresh->stage.value_or("") + " (" +
                   synced.refresh->error.value_or("") + ")");
    return !synced.upload || synced.upload->ok;
}

// Never fails the commit (the script exits 0 whatever this does), but the status tells the
// script whether to say the records went up or wait for a later sync.
void sync_from_hook() {
    const auto root = hook_repository();
    if (!root) return;
    bool filed = false;
    bool uploaded = false;
    best_effort::run("Uploading the commit records", [&] {
        const full_sync::RepositorySync sync =
            full_sync::sync_repository(full_sync::Road::POST_COMMIT_HOOK,
                                       invocation_context::resolve_session({.repo_root = *root}));
        filed = !sync.filed.error;
        uploaded = uploaded_from_hook(sync);
    });
    if (!filed || !uploaded) throw errors::Exit(1);
}

// The sync of a session start, when no other one is running for the repository (several
// agents may open at once, and Devin runs Claude Code's rows too). The project the repository
// is linked to afterwards.
Value sync_for_session(const invocation_context::SessionContext& context) {
    const sidecar_lock::SidecarLock running(paths::platform_dir(context.require_root()) / "sync",
                                            std::chrono::seconds(0));
    if (!running.acquired()) return context.project_id();
    const full_sync::RepositorySync sync =
        full_sync::sync_repository(full_sync::Road::SESSION_START, context);
    if (sync.unusable_url) throw *sync.unusable_url;
    return sync.project_id;
}

std::string active_agent_name() {
    return best_effort::guarded(
        [] {
            const auto* agent = adapter_registry::detect_active_agent();
            return agent != nullptr ? agent->name() : std::string();
        },
        [](const std::exception& error) {
            best_effort::report("the running agent's name", error, {.audible = false});
            return std::string();
        });
}

// The session-start entry. Always exits 0; standard output carries the summary and nothing
// else, whatever the sync did.
void sync_at_session_start() {
    const auto root = hook_repository();
    if (!root) return;
    Value project_id;
    best_effort::run("Syncing at session start",
                     [&] {
                         // The row is user-level, so it fires in every repository an agent opens:
                         // one that was never set up gets no credential resolved, no lock, no
                         // ignore entries and no example files from it.
                         const bool set_up = local_config::local_config_exists(*root);
                         const invocation_context::SessionContext context =
                             invocation_context::resolve_session(
                                 {.repo_root = *root, .resolve_credential = set_up});
                         project_id = set_up ? sync_for_session(context) : context.project_id();
                     },
                     {.audible = false});
    best_effort::run("The session summary",
                     [&] {
                         const std::string summary = full_sync::generate_session_summary(
                             *root, project_id, active_agent_name());
                         std::fwrite(summary.data(), 1, summary.size(), stdout);
                         std::fputc('\n', stdout);
                         std::fflush(stdout);
                     },
                     {.audible = false});
}

void report_filing(const commits::AttestationResult& result) {
    if (!result.found) {
        output::info("No pending attestation to file.");
    } else if (result.waits_for_commit()) {
        return;  // the sync says so itself, on every road
    } else if (result.error) {
        // The filing named an unusable attestation itself, in its one line.
        if (!result.unusable)
            output::error("The pending attestation was not filed: " +
                          output::escape(*result.error));
    } else {
        output::success("Attestation filed" +
                        (result.matched_commit ? " under " + result.matched_commit->substr(0, 12)
                                               : std::string()) +
                        ".");
    }
}

void report_resolution(const commits::ProjectResolution& resolution) {
    if (resolution.ok()) {
        const std::string project = std::to_string(*resolution.project_id);
        const std::string title =
            resolution.title ? output::escape(*resolution.title) + " (" + project + ")" : project;
        output::success((resolution.created ? "Created project " : "Linked to project ") + title +
                        ".");
        return;
    }
    output::warning("Commit records stay local: " + output::escape(resolution.reason.value_or("")));
    output::info(output::escape(commits::remedy(resolution.code)));
}

// A failed upload's line waits: it is the command's error, said last.
void report_upload(const commits::UploadResult& result) {
    if (result.skipped_invalid > 0)
        output::warning(std::to_string(result.skipped_invalid) +
                        " commit record(s) could not be sent.");
    if (!result.ok) return;
    if (result.already_synced)
        output::info("No commit records to upload.");
    else
        output::success("Uploaded " + std::to_string(result.uploaded) + " commit record(s).");
}

std::optional<std::string> upload_failure(const commits::UploadResult& result) {
    if (result.ok) return std::nullopt;
    return "Upload failed: " + result.error.value_or("") +
           " — the records stay pending for the next sync.";
}

// A failure names its stage and the error's type only; the debug log is pointed at only when an
// entry was written there.
void report_refresh(const context_refresh::RefreshResult& result) {
    if (result.ok) {
        output::success("Context cache refreshed.");
        return;
    }
    output::error("Context cache refresh failed at " + result.stage.value_or("") +
                  (result.error ? " (" + *result.error + ")" : std::string()) + ".");
    if (result.log_path)
        output::info("Details: " + output::escape(result.log_path->string()));
    else
        output::info("Run again with TAVRIN_DEBUG=1 to keep the details in the sync log.");
}

// Each step's line as the step ends, so that a person reads what is done while the service is
// still to answer the next one.
class StepLines final : public full_sync::SyncObserver {
  public:
    void filed(const commits::AttestationResult& result) override { report_filing(result); }
    void resolved(const commits::ProjectResolution& resolution) override {
        report_resolution(resolution);
    }
    void uploaded(const commits::UploadResult& result) override { report_upload(result); }
    void refreshed(const context_refresh::RefreshResult& result) override {
        report_refresh(result);
    }
};

void report_unlinked(const api_client::Endpoint& api) {
    if (api.key.empty())
        output::info(
            "No API key: commit records and the context cache stay local. Sign in with "
            "[bold]tavrin auth login[/bold].");
    else
        output::info("No project linked: commit records and the context cache stay local.");
}

// The filing and the catch-up first and offline, whatever the credentials say; then the
// project and the upload. Each step's line is printed as the step ends.
void sync_by_hand(const std::optional<std::int64_t>& team_id) {
    const fs::path root = invocation_context::require_repository_root();
    // Before anything is written: the conversion below writes into the tool's folder.
    if (auto refused =
            repository_files::RepositoryFiles(root).folder_refusal(paths::platform_dir(root))) {
        output::warning(output::escape(*refused));
        throw errors::Exit(1);
    }
    StepLines lines;
    // A sync may write the configuration: a legacy JSON one becomes YAML before it is read.
    // Commits that no hook recorded (Gemini CLI runs git with hooks switched off) are caught up
    // after the filing, so that this sync uploads them too.
    const full_sync::RepositorySync sync = full_sync::sync_repository(
        full_sync::Road::BY_HAND,
        invocation_context::resolve_session({.repo_root = root, .may_write_config = true}),
        team_id ? Value(*team_id) : Value(), &lines);
    if (sync.unusable_url) throw *sync.unusable_url;
    const full_sync::SyncResult& synced = sync.synced;
    if (!synced.upload) report_unlinked(sync.api);
    if (const auto failure = synced.upload ? upload_failure(*synced.upload) : std::nullopt)
        throw errors::CommandError(*failure);
    if (sync.filed.error || (synced.refresh && !synced.refresh->ok)) throw errors::Exit(1);
}

}  // namespace

void register_group(CLI::App& root) {
    auto args = std::make_shared<SyncArguments>();
    CLI::App* sync =
        root.add_subcommand("sync",
                            "File the pending attestation, upload the commit records, refresh "
                            "the context cache and repair the installation.");
    sync->add_option("--record-commit", args->record_commit,
                     "Record the commit just made, without network (post-commit hook).")
        ->check(CLI::IsMember({"skipped", "unattested"}));
    sync->add_flag("--hook", args->hook, "Run from the post-commit hook: never fail the commit.");
    sync->add_flag("--session-start", args->session_start,
                   "Run from an agent's session start: sync, then print the session summary.");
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

}  // namespace tavrin::sync_cmd
