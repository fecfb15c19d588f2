// Backfill of a past commit, the late attach of a pending attestation, and the telemetry a
// backfill adds to a recorded commit.

#include "tavrin/services/commits/backfill.hpp"

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using adapter::AgentAdapter;
using repository_files::RepositoryFiles;

// Both entry points answer an unresolvable revision with this text, and in that case the result's
// commit field echoes the caller's revision, since there is no full id to give.
constexpr std::string_view NO_SUCH_COMMIT = "no such commit in this repo";
constexpr std::string_view NO_PENDING_FILE = "no pending attestation file";

// A key that is present with a falsy value counts as unset, the same as a missing key.
bool is_set(const Map& map, std::string_view key) {
    const Value* value = map.find(key);
    return value && value->truthy();
}

// An identity key the record leaves open: missing, null, "" or the placeholder "unknown".
bool identity_is_blank(const Map& record, std::string_view key) {
    // Narrower than a falsy test in one way and wider in another: a non-string value other than
    // null counts as an answer, while the text "unknown" does not, so a record whose agent was
    // never found can still be given one.
    const Value* value = record.find(key);
    return !value || value->is_null() ||
           (value->is_string() && (value->as_string().empty() || value->as_string() == "unknown"));
}

// A commit with a record: its log line, or its archived record. An archive alone is a record
// too: a backfill must never write over it.
bool has_record(const RepositoryFiles& files, const std::string& full) {
    // The log is asked first, so the archive folder is looked at only for a commit without a line.
    return already_recorded(files, full) ||
           fs::exists(archive_file(paths::attestations_dir(files.root()), full));
}

// The adapter pointer is borrowed from the registry and not owned here; the telemetry is this
// struct's own and is moved out by the backfill.
struct KnownSession {
    const AgentAdapter* adapter = nullptr;
    Map telemetry;
};

// The first adapter, in registry order, whose store knows the session.
std::optional<KnownSession> find_session(const fs::path& repo_root, const std::string& session_id) {
    for (const AgentAdapter* candidate : adapter_registry::iter_adapters()) {
        auto telemetry = adapter_telemetry(*candidate, repo_root, session_id, "backfill");
        // An empty map counts as not knowing the session, so the search goes on to the next
        // adapter instead of stopping at one with nothing to tell.
        if (telemetry && !telemetry->empty()) return KnownSession{candidate, std::move(*telemetry)};
    }
    return std::nullopt;
}

}  // namespace

BackfillResult attach_pending_attestation(const RepositoryFiles& files, std::string_view commit) {
    const auto full = resolve_full_sha(files.root(), commit);
    if (!full) return {.commit = std::string(commit), .reason = std::string(NO_SUCH_COMMIT)};
    // Answers the common case before the filer is started. The file can still vanish after this
    // check, which is why the filer's own `found` is tested again below.
    if (!fs::exists(paths::commit_attestation(files.root())))
        return {.commit = *full, .reason = std::string(NO_PENDING_FILE)};
    // The override files the attestation under the resolved id, and `replace_existing` lets a
    // commit that already has a line take it.
    const AttestationResult filed =
        process_pending_attestation(files, {.commit_override = *full, .replace_existing = true});
    // The filer's error is tested first because it is the most specific reason; success is
    // reported only once the file was found and matched to the commit as well.
    if (filed.error && !filed.error->empty()) return {.commit = *full, .reason = *filed.error};
    // Another run took the pending file, or rewrote it, while this one was filing it.
    if (!filed.found) return {.commit = *full, .reason = std::string(NO_PENDING_FILE)};
    if (!filed.matched_commit)
        return {.commit = *full, .reason = "the pending attestation changed while it was filed"};
    return {.commit = *full, .written = true, .attested = true};
}

BackfillResult record_backfill(const RepositoryFiles& files, const BackfillRequest& request) {
    const fs::path& repo_root = files.root();
    const auto commit = read_commit(repo_root, request.commit);
    if (!commit) return {.commit = request.commit, .reason = std::string(NO_SUCH_COMMIT)};
    const std::string& full = commit->full;
    // Stays empty for a commit without a record, and that alone later chooses between adding to a
    // record and writing a new one.
    std::optional<std::pair<Map, Map>> enrichable;
    if (has_record(files, full)) {
        // Settled before the adapters are searched, so a commit that cannot take telemetry is
        // refused without reading a transcript. An archive without a log line, for example, counts
        // as a record but is not enrichable, and ends as "already recorded".
        enrichable = detail::enrichable_record(files, full);
        if (!enrichable) return {.commit = full, .reason = "already recorded"};
    }
    auto session = find_session(repo_root, request.session_id);
    if (!session)
        return {.commit = full,
                .reason = "no agent transcript found for session " + request.session_id};
    // Applies to both paths below: neither a new record nor an existing one gets telemetry without
    // a model.
    if (!is_set(session->telemetry, "model"))
        return {.commit = full,
                .reason = "transcript for session " + request.session_id + " names no model"};

    // Refers to the registry's adapter, not to `session`, so it stays usable while the telemetry
    // is moved out in the calls below.
    const AgentAdapter& agent = *session->adapter;
    if (enrichable)
        return detail::attach_session_telemetry(files, full, std::move(enrichable->first),
                                                enrichable->second,
                                                {.agent_name = agent.name(),
                                                 .agent_provider = agent.provider(),
                                                 .session_id = request.session_id,
                                                 .telemetry = std::move(session->telemetry),
                                                 .task_type = request.task_type});
    return write_commit_record(files, *commit,
                               {.source = "backfill",
                                .agent_name = agent.name(),
                                .agent_provider = agent.provider(),
                                .session_id = request.session_id,
                                .telemetry = std::move(session->telemetry),
                                .task_type = request.task_type,
                                .archive_ledger = false});
}

namespace detail {

std::optional<std::pair<Map, Map>> enrichable_record(const RepositoryFiles& files,
                                                     std::string_view commit) {
    const auto content = files.read(archive_file(paths::attestations_dir(files.root()), commit),
                                    bounded_file::CONFIG_MAX_BYTES);
    // A failed read, an absent archive and text that is not UTF-8 all end the same way, before the
    // parser sees the content.
    if (!content || !*content || !text::is_valid_utf8(**content)) return std::nullopt;
    std::vector<Value> documents;
    try {
        documents = yaml::load_all(**content);
    } catch (const yaml::ParseError& error) {
        best_effort::report("Reading the archived attestation of " + std::string(commit), error,
                            {.audible = false});
        return std::nullopt;
    }
    // Only the first YAML document is taken as the record; later ones are ignored.
    if (documents.empty() || !documents.front().is_map()) return std::nullopt;
    Map record = std::move(documents.front().as_map());
    if (is_set(record, "telemetry")) return std::nullopt;
    // The line is required, not just the archive, because the rewrite takes the commit's event and
    // branch from it.
    auto logged = logged_entry(files, commit);
    if (!logged) return std::nullopt;
    return std::pair{std::move(record), std::move(*logged)};
}

BackfillResult attach_session_telemetry(const RepositoryFiles& files, std::string_view commit,
                                        Map record, const Map& logged, SessionTelemetry session) {
    Map& telemetry = session.telemetry;
    // An id the adapter put into the telemetry wins over the one the caller gave.
    if (!telemetry.contains("session_id")) telemetry.set("session_id", session.session_id);
    // Tokens and model are taken out before the map is moved into the record; `telemetry` must not
    // be read after that move.
    const bool tokens = is_set(telemetry, "tokens");
    const Value model = telemetry.contains("model") ? *telemetry.find("model") : Value();
    record.set("telemetry", std::move(telemetry));

    const std::pair<std::string_view, Value> identity[] = {
        {"agent", Value(session.agent_name)},
        {"agent_provider", session.agent_provider ? Value(*session.agent_provider) : Value()},
        {"agent_model", model},
        {"agent_session_id", Value(session.session_id)},
    };
    // Each key is judged on its own: a record with agent "unknown" and a model already named gets
    // the session's agent but keeps its model. A provider the adapter does not give is null here
    // and is passed over, so it never overwrites or adds a key.
    for (const auto& [key, value] : identity)
        if (value.truthy() && identity_is_blank(record, key)) record.set(std::string(key), value);
    // A backfill request always passes a string, so an empty one means no task type. The type and
    // its source are set together or not at all, which keeps the source of an earlier answer
    // intact.
    if (session.task_type && !session.task_type->empty() && !is_set(record, "task_type")) {
        record.set("task_type", *session.task_type);
        record.set("task_type_source", "declared");
    }

    // The line keeps the branch the commit was made on and its event, and goes up again.
    log_attestation(files, record,
                    {.commit_override = std::string(commit),
                     .archive_ledger = false,
                     .event = logged.text("event"),
                     .replace_existing = true,
                     .branch = logged.text("branch")});
    // Reached only when the rewrite did not throw; `tokens` tells the caller whether the session
    // brought token figures, not merely a model.
    return {.commit = std::string(commit), .written = true, .tokens = tokens, .enriched = true};
}

}  // namespace detail

}  // namespace tavrin::commits
