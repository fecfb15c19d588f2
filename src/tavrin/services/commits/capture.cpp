// Commit capture: one operation behind every trigger that sees a commit.

#include "tavrin/services/commits/capture.hpp"

#include <future>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/current_session.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::commits {
namespace {

using adapter::AgentAdapter;
using repository_files::RepositoryFiles;

constexpr std::string_view ALREADY_RECORDED = "already recorded";

struct Attribution {
    const AgentAdapter* adapter = nullptr;
    std::optional<std::string> session_id;
    std::optional<Map> telemetry;
};

// The first adapter, the declared one first, that knows the session; else the declared one,
// which still names the record, without telemetry.
Attribution attribute_session(const fs::path& repo_root, const std::string& session_id,
                              const AgentAdapter* preferred, const std::string& source) {
    std::vector<const AgentAdapter*> candidates;
    if (preferred) candidates.push_back(preferred);
    for (const AgentAdapter* adapter : adapter_registry::iter_adapters())
        if (!preferred || adapter->name() != preferred->name()) candidates.push_back(adapter);
    for (const AgentAdapter* candidate : candidates)
        if (auto telemetry = adapter_telemetry(*candidate, repo_root, session_id, source))
            return {candidate, session_id, std::move(telemetry)};
    return {preferred, session_id, std::nullopt};
}

// The running agent and the session this process runs in, when the commit was just made here:
// the id bound into the environment or the agent's own variable before the adapter's guess, so
// with two sessions of one agent in the repository the commit goes to the one that made it.
Attribution attribute_ambient(const fs::path& repo_root, const std::string& source) {
    const AgentAdapter* adapter =
        best_effort::guarded([] { return adapter_registry::detect_active_agent(); },
                             [](const std::exception& error) -> const AgentAdapter* {
                                 best_effort::report("the running agent for the commit record",
                                                     error, {.audible = false});
                                 return nullptr;
                             });
    if (!adapter) return {};
    std::optional<std::string> session = best_effort::guarded(
        [&] { return current_session::resolve_session(adapter, repo_root).session_id; },
        [](const std::exception& error) -> std::optional<std::string> {
            best_effort::report("the agent session for the commit record", error,
                                {.audible = false});
            return std::nullopt;
        });
    auto telemetry = adapter_telemetry(*adapter, repo_root, session, source);
    return {adapter, std::move(session), std::move(telemetry)};
}

using DeveloperLookup = std::future<std::optional<Map>>;

// git is asked for the configured identity while the session is being found (a scan of the
// agent's transcripts), so the commit waits for the longer of the two, not for both. Where no
// thread can be started the lookup runs when its answer is wanted.
DeveloperLookup start_developer_lookup(const fs::path& repo_root) {
    return std::async(std::launch::async | std::launch::deferred,
                      [repo_root] { return git_identity::detect_git_author(repo_root); });
}

std::optional<Map> ambient_developer(DeveloperLookup& lookup) {
    return adapter::debug_guarded("Developer identity detection failed", std::optional<Map>{},
                                  [&] { return lookup.get(); });
}

// A commit whose record was archived but whose log line never got written (a crash between
// the two): the line is written now from the archived record, so the commit uploads later.
std::optional<BackfillResult> restore_log_line(const RepositoryFiles& files,
                                               const std::string& full,
                                               const CaptureOptions& options) {
    const fs::path archived = archive_file(paths::attestations_dir(files.root()), full);
    const auto content = files.read(archived, bounded_file::CONFIG_MAX_BYTES);
    if (!content || !*content) return std::nullopt;
    // An archive that does not parse says nothing of the commit: it gets a record anew.
    const auto record = parse_attestation_yaml(**content);
    if (!record) return std::nullopt;
    // A deterministic record names its trigger; a filed attestation does not.
    const bool attested = !record->contains("source");
    append_log_entry(files, log_entry_for(*record, full, checked_out_branch(files.root()),
                                          attested ? std::nullopt : std::optional(options.event)));
    return BackfillResult{.commit = full, .written = true, .attested = attested};
}

// Records a commit the log does not hold yet; the caller holds the log's lock.
BackfillResult record_unlogged(const RepositoryFiles& files, const CommitDetails& commit,
                               const CaptureOptions& options) {
    const fs::path& repo_root = files.root();
    const std::string& full = commit.full;
    if (auto restored = restore_log_line(files, full, options)) return *restored;

    if (options.consume_pending && fs::exists(paths::commit_attestation(repo_root))) {
        const AttestationResult filed = file_for_commit_just_made(files, full);
        if (filed.error && !filed.error->empty() && !filed.unusable)
            return {.commit = full, .reason = *filed.error};
        if (already_recorded(files, full))
            return {.commit = full, .written = true, .attested = true};
    }

    DeveloperLookup developer;
    if (options.attribute_ambient) developer = start_developer_lookup(repo_root);
    const auto agent = text::if_given(options.agent);
    const AgentAdapter* preferred = agent ? adapter_registry::get_adapter_by_name(*agent) : nullptr;
    Attribution who;
    if (auto session = text::if_given(options.session_id))
        who = attribute_session(repo_root, *session, preferred, options.source);
    else if (options.attribute_ambient)
        who = attribute_ambient(repo_root, options.source);

    // Without the lock (its wait ran out) another trigger may have recorded the commit while
    // this one was attributing it: the log is looked at again right before the write.
    if (already_recorded(files, full))
        return {.commit = full, .reason = std::string(ALREADY_RECORDED)};
    return write_commit_record(
        files, commit,
        {.source = options.source,
         .agent_name = who.adapter ? who.adapter->name() : "unknown",
         .agent_provider = who.adapter ? who.adapter->provider() : std::nullopt,
         .session_id = who.adapter ? who.session_id : std::nullopt,
         .telemetry = std::move(who.telemetry),
         .branch = options.attribute_ambient ? std::optional(checked_out_branch(repo_root))
                                             : std::nullopt,
         .developer = developer.valid() ? ambient_developer(developer) : std::nullopt,
         .developer_from_commit = !options.attribute_ambient,
         .event = options.event,
         .archive_ledger = true});
}

BackfillResult capture(const RepositoryFiles& files, std::string_view sha,
                       const CaptureOptions& options) {
    const fs::path& repo_root = files.root();
    const auto commit = read_commit(repo_root, sha);
    if (!commit) return {.commit = std::string(sha), .reason = "no such commit in this repo"};
    const std::string& full = commit->full;
    files.require_folder(paths::attestations_dir(repo_root));
    const BackfillResult recorded{.commit = full, .reason = std::string(ALREADY_RECORDED)};
    // A hook firing again for a recorded commit is answered without waiting for the lock.
    if (already_recorded(files, full)) return recorded;
    // The check that counts and the write happen under one hold of the log's lock, so captures
    // of one commit at once (the post-commit hook beside a session start's catch-up) log it
    // once; a pending attestation filed here is filed under the same hold. After its wait the
    // capture of an unattested commit goes ahead without the lock, so that a commit is never
    // left unrecorded, and looks at the log again right before it writes: only two captures of
    // one commit that both waited out the lock at the same moment can both write. The filing of
    // an attestation never goes ahead without it (the attestation stays pending instead).
    const fs::path log_folder = paths::log_jsonl(repo_root).parent_path();
    if (auto made = files.make_folder(log_folder); !made)
        throw fs::filesystem_error("Cannot create", log_folder, made.error());
    const LogLockHold hold(files, sidecar_lock::DEFAULT_TIMEOUT);
    if (already_recorded(files, full)) return recorded;
    return record_unlogged(files, *commit, options);
}

}  // namespace

BackfillResult capture_commit(const RepositoryFiles& files, std::string_view sha,
                              const CaptureOptions& options) {
    return best_effort::guarded(
        [&] { return capture(files, sha, options); },
        [&](const std::exception& error) {
            // The commit stays unrecorded until a later catch-up: the user is told.
            best_effort::report("the record of commit " + std::string(sha), error);
            return BackfillResult{.commit = std::string(sha),
                                  .reason = best_effort::what_happened(error)};
        });
}

std::optional<std::string> record_commit(const RepositoryFiles& files, std::string_view event) {
    // The gate was waived for this commit: the pending attestation describes another change.
    const BackfillResult result = capture_commit(files, "HEAD",
                                                 {.source = "post_commit",
                                                  .event = std::string(event),
                                                  .consume_pending = event != EVENT_SKIPPED});
    if (has_its_record(result)) return result.commit;
    return std::nullopt;
}

bool has_its_record(const BackfillResult& result) {
    return result.written || result.reason == ALREADY_RECORDED;
}

BackfillResult record_commit_after_filing(const RepositoryFiles& files) {
    return capture_commit(files, "HEAD", {.source = "post_commit", .consume_pending = false});
}

std::optional<std::string> resolve_full_sha(const fs::path& repo_root, std::string_view commit) {
    auto details = read_commit(repo_root, commit);
    if (!details) return std::nullopt;
    return std::move(details->full);
}

bool already_recorded(const RepositoryFiles& files, std::string_view full) {
    return commit_already_logged(files, full);
}

}  // namespace tavrin::commits
