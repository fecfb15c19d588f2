// The root's `sync`. The hook entries: `--record-commit REASON` records the commit just made
// without any network (its status tells the post-commit script whether to write its own reduced
// line instead); `--hook` files the pending attestation (under the commit just made only when the
// gate verified it for that commit), records that commit, then resolves the project of an
// unlinked repository, uploads the unsynced records and refreshes the context cache, all inside
// the hook's network budget and without touching the working tree, and says in a line or two what
// became of the attestation and the records; `--session-start` runs the full sync with the
// commits no trigger recorded caught up first, then prints the session summary, and nothing
// else, for the agent. A hook that dropped an answer too long for it starts the background sync
// (`--background`, never typed) once it has answered. Plain `sync` files, catches up, resolves,
// runs the full sync and says what each step did as it ends.

#include "tavrin/commands/sync_cmd.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/services/commits/project_resolution.hpp"
#include "tavrin/services/commits/upload.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/services/detached_sync.hpp"
#include "tavrin/services/full_sync.hpp"
#include "tavrin/services/session_summary.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::sync_cmd {
namespace {

namespace fs = std::filesystem;
using repository_files::RepositoryFiles;

struct SyncArguments {
    std::string record_commit;  // the post-commit script's reason word
    bool hook = false;
    bool session_start = false;
    bool background = false;
    std::optional<std::int64_t> team_id;
};

// The files of the repository a hook entry works in, or none when there is none or its tool
// folders are links (a cloned repository aiming the records at a folder of the user): a hook
// then does nothing, silently, and never fails the commit or the session.
std::optional<RepositoryFiles> hook_repository() {
    const auto root = repository_root::find_repo_root();
    if (!root) return std::nullopt;
    RepositoryFiles files(*root);
    if (files.folder_refusal(paths::platform_dir(*root))) return std::nullopt;
    return files;
}

// Exit 0 only when the commit has its record; otherwise the script writes a reduced line so
// the commit is not lost. Nothing on standard output: this runs inside `git commit`.
void record_commit(const std::string& reason) {
    const auto root = repository_root::find_repo_root();
    if (!root) throw errors::Exit(1);
    // Exit 0 too: the script's own reduced line would go through the same link.
    const RepositoryFiles files(*root);
    if (files.folder_refusal(paths::platform_dir(*root))) return;
    if (auto refused = files.refusal(paths::log_jsonl(*root))) {
        repository_files::say_refusal(*refused);
        return;
    }
    const auto recorded = commits::record_commit(files, commits::RECORD_REASON_EVENTS.at(reason));
    if (!recorded) throw errors::Exit(1);
}

// Where the records of a hook's sync stand.
enum class RecordsFate {
    UPLOADED,  // the upload ran, ended well and sent the record (or every record) spoken of
    UNLINKED,  // no project to upload to yet: the records wait for one
    FAILED,    // the records wait for a later sync
};

// Whether the upload ran, ended well and left the record of `commit` sent; without a commit,
// whether it left no record it could not send. A record that the upload skipped waits as one
// that a failed upload left does.
bool records_went_up(const RepositoryFiles& files, const full_sync::SyncResult& synced,
                     const std::optional<std::string>& commit) {
    const std::optional<commits::UploadResult>& upload = synced.upload;
    if (!upload || !upload->ok) return false;
    if (!commit) return upload->skipped_invalid == 0;
    const auto entry = commits::logged_entry(files, *commit);
    return entry && commits::is_synced(*entry);
}

// A failed project resolution leaves nothing to upload to, and the records wait. A project id
// that could not be saved is a failed upload: the records cannot go up until the configuration
// is mended. `commit` is the commit whose record is spoken of; none for all the records.
RecordsFate records_fate(const RepositoryFiles& files, const full_sync::RepositorySync& sync,
                         const std::optional<std::string>& commit) {
    if (const auto& resolution = sync.resolution; resolution && !resolution->ok()) {
        log::debug("Project resolution: " + resolution->reason.value_or(""));
        const bool unsaved = resolution->code == commits::CONFIG_UNWRITABLE ||
                             resolution->code == commits::CONFIG_UNREADABLE;
        return unsaved ? RecordsFate::FAILED : RecordsFate::UNLINKED;
    }
    const full_sync::SyncResult& synced = sync.synced;
    if (synced.upload && !synced.upload->ok)
        log::debug("Upload: " + synced.upload->error.value_or(""));
    if (synced.refresh && !synced.refresh->ok)
        log::debug("Cache refresh failed at " + synced.refresh->stage.value_or("") + " (" +
                   synced.refresh->error.value_or("") + ")");
    if (!sync.project_id.truthy()) return RecordsFate::UNLINKED;
    return records_went_up(files, synced, commit) ? RecordsFate::UPLOADED : RecordsFate::FAILED;
}

// "<what> saved and uploaded.", or why it stays local.
std::string records_line(std::string_view what, RecordsFate fate) {
    const std::string line(what);
    switch (fate) {
        case RecordsFate::UPLOADED:
            return line + " saved and uploaded.";
        case RecordsFate::UNLINKED:
            return line + " saved locally (no project linked yet).";
        case RecordsFate::FAILED:
            break;
    }
    return line + " saved locally. Upload failed \u2014 run 'tavrin sync' later.";
}

// Whether a sync where no commit was just made filed no attestation and left no record to send:
// the upload found nothing to send, or, where it did not run or failed, the log holds none.
bool nothing_recorded_or_sent(const RepositoryFiles& files, const full_sync::RepositorySync& sync) {
    if (sync.filed.matched_commit) return false;
    if (const auto& upload = sync.synced.upload; upload && upload->ok)
        return upload->already_synced && upload->skipped_invalid == 0;
    const commits::AttestationLog log = commits::read_attestation_log(files);
    return log.pending.empty() && log.unaddressable == 0;
}

// What the post-commit hook says of a sync, one "[tavrin]" line each: where the attestation
// went when it was not the commit just made's (the sync and the filing have said when it waits
// or cannot be used), then whether the commit's record, or the records of a sync run where no
// commit was just made, went up.
std::vector<std::string> hook_lines(const RepositoryFiles& files,
                                    const full_sync::RepositorySync& sync) {
    const commits::AttestationResult& filed = sync.filed;
    const std::optional<commits::BackfillResult>& made = sync.commit_record;
    std::vector<std::string> lines;
    const bool filed_here = made && filed.matched_commit == made->commit;
    if (filed.matched_commit && !filed_here)
        lines.push_back("Attestation filed under " + filed.matched_commit->substr(0, 12) +
                        ", the commit it describes.");
    else if (filed.error && !filed.unusable && !filed.unreadable)
        lines.push_back("The pending attestation was not filed: " + *filed.error);
    if (!made && nothing_recorded_or_sent(files, sync))
        lines.push_back("No commit records to upload.");
    else if (!made)
        lines.push_back(records_line("Commit records", records_fate(files, sync, {})));
    else if (filed_here || commits::has_its_record(*made))
        lines.push_back(records_line(filed_here ? "Attestation" : "Commit record",
                                     records_fate(files, sync, made->commit)));
    else
        lines.push_back("This commit is not recorded yet (" + made->reason +
                        "); the next session start records it.");
    return lines;
}

void say_hook_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        output::console().print(output::escape("[tavrin] " + line));
}

// git names the index it commits in GIT_INDEX_FILE for every hook of a commit, those of the
// commits its sequencer makes included: the hook entry then runs for the commit just made.
bool inside_a_commit() { return std::getenv("GIT_INDEX_FILE") != nullptr; }

// Never fails the commit (the script exits 0 whatever this does). Says what became of the
// attestation and the records, and exits 0 once it has; a sync that could not end leaves that
// to the script, which the status 1 tells.
void sync_from_hook() {
    const auto files = hook_repository();
    if (!files) return;
    std::optional<full_sync::RepositorySync> sync;
    best_effort::run("Uploading the commit records", [&] {
        sync = full_sync::sync_repository(
            inside_a_commit() ? full_sync::Road::POST_COMMIT_HOOK
                              : full_sync::Road::HOOK_OUTSIDE_COMMIT,
            invocation_context::resolve_session({.repo_root = files->root()}));
        if (sync->unusable_url) throw *sync->unusable_url;
    });
    if (!sync || sync->unusable_url) throw errors::Exit(1);
    say_hook_lines(hook_lines(*files, *sync));
    if (sync->answer_dropped) detached_sync::start(files->root());
}

// What a session start's sync leaves for the summary: the project the repository is linked to
// afterwards, the background sync made ready to take an answer it dropped as too long for it,
// and whether the cache is being refreshed: by that sync, or by one at work.
struct SessionSync {
    Value project_id;
    std::optional<detached_sync::PreparedStart> background;
    bool refreshing = false;
};

// The sync of a session start, when no other one is running for the repository (several
// agents may open at once, and Devin runs Claude Code's rows too).
SessionSync sync_for_session(const invocation_context::SessionContext& context) {
    const fs::path& root = context.require_root();
    const sidecar_lock::SidecarLock running(detached_sync::sync_lock(root),
                                            std::chrono::seconds(0));
    if (!running.acquired())
        return {.project_id = context.project_id(),
                .refreshing = detached_sync::background_running(root)};
    const full_sync::RepositorySync sync =
        full_sync::sync_repository(full_sync::Road::SESSION_START, context);
    if (sync.unusable_url) throw *sync.unusable_url;
    // Made ready before the summary says the cache refreshes, started once it is out.
    auto background = sync.answer_dropped ? detached_sync::prepare(root)
                                          : std::optional<detached_sync::PreparedStart>();
    const bool refreshing = background || detached_sync::background_running(root);
    return {.project_id = sync.project_id,
            .background = std::move(background),
            .refreshing = refreshing};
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
// else, whatever the sync did. What the sync dropped as too long is left to the background sync,
// started once the summary is out.
void sync_at_session_start() {
    const auto files = hook_repository();
    if (!files) return;
    const fs::path& root = files->root();
    SessionSync synced;
    best_effort::run("Syncing at session start",
                     [&] {
                         // The row is user-level, so it fires in every repository an agent opens:
                         // one that was never set up gets no credential resolved, no lock, no
                         // ignore entries and no example files from it.
                         const bool set_up = local_config::local_config_exists(root);
                         const invocation_context::SessionContext context =
                             invocation_context::resolve_session(
                                 {.repo_root = root, .resolve_credential = set_up});
                         synced = set_up ? sync_for_session(context)
                                         : SessionSync{.project_id = context.project_id()};
                     },
                     {.audible = false});
    best_effort::run("The session summary",
                     [&] {
                         const std::string summary = session_summary::generate_session_summary(
                             *files, synced.project_id, active_agent_name(), synced.refreshing);
                         std::fwrite(summary.data(), 1, summary.size(), stdout);
                         std::fputc('\n', stdout);
                         std::fflush(stdout);
                     },
                     {.audible = false});
    if (synced.background) synced.background->start();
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

// A refresh that left files alone says so beside its success: each was named as it was met. A
// failure names its stage and what went wrong, never the error's message; the debug log is
// pointed at only when an entry was written there.
void report_refresh(const context_refresh::RefreshResult& result) {
    if (result.ok && result.left_alone.empty()) {
        output::success("Context cache refreshed.");
        return;
    }
    if (result.ok) {
        const std::size_t count = result.left_alone.size();
        output::warning("Context cache refreshed but for " + std::to_string(count) +
                        (count == 1 ? " file" : " files") + " left alone.");
        return;
    }
    output::error("Context cache refresh failed at " + result.stage.value_or("") +
                  (result.error ? ": " + output::escape(*result.error) : std::string()) + ".");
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

// The background sync a hook left running, its output in the sync log: once the hook's own sync
// has let the lock go, it takes what the hook dropped, under no budget; when another sync still
// holds the lock, that one is taking it already.
void sync_in_background() {
    const auto files = hook_repository();
    if (!files) return;
    const fs::path& root = files->root();
    // One at a time: a second one started meanwhile leaves it to the first.
    const sidecar_lock::SidecarLock background(detached_sync::background_lock(root),
                                               std::chrono::seconds(0));
    if (!background.acquired()) return;
    const sidecar_lock::SidecarLock running(detached_sync::sync_lock(root),
                                            detached_sync::LOCK_WAIT);
    if (!running.acquired()) return;
    output::console().print(
        output::escape("--- " + time::utc_stamp_now() + " background sync ---"));
    StepLines lines;
    const full_sync::RepositorySync sync = full_sync::sync_repository(
        full_sync::Road::BACKGROUND, invocation_context::resolve_session({.repo_root = root}),
        Value(), &lines);
    if (sync.unusable_url) throw *sync.unusable_url;
}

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
    if (auto refused = RepositoryFiles(root).folder_refusal(paths::platform_dir(root))) {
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
    sync->add_flag(std::string(detached_sync::BACKGROUND_OPTION), args->background,
                   "Run as the background sync a hook leaves running.")
        ->group("");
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
        else if (args->background)
            sync_in_background();
        else if (args->session_start)
            sync_at_session_start();
        else
            sync_by_hand(args->team_id);
    });
}

}  // namespace tavrin::sync_cmd
