// The record writer, the ledger segment archive and the deterministic commit record.

#include "tavrin/services/commits/record_writer.hpp"

#include <unistd.h>

#include <utility>

#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/tracked_files.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

// The stem archive_name builds on when the commit text it gets is not a valid hash.
constexpr std::string_view UNKNOWN_COMMIT = "unknown";

// Lower-case conventional-commit prefixes and the task type each stands for.
constexpr std::pair<std::string_view, std::string_view> TASK_TYPE_PREFIXES[] = {
    {"feat", "feature"},   {"feature", "feature"},   {"fix", "bug-fix"}, {"bugfix", "bug-fix"},
    {"hotfix", "bug-fix"}, {"refactor", "refactor"}, {"docs", "docs"},   {"doc", "docs"},
    {"test", "test"},      {"tests", "test"},        {"chore", "chore"}, {"perf", "chore"},
    {"build", "chore"},    {"ci", "chore"},
};

// The colon is required and the scope and "!" are optional: "feat(x)!: add" captures "feat",
// "docs: typo" captures "docs", and "Fix login" matches nothing. The pattern is compiled on the
// first call and shared afterwards.
const regex::Regex& subject_prefix_re() {
    static const regex::Regex re =
        regex::Regex::compile(R"(^\s*([A-Za-z]+)(?:\([^)]*\))?!?:)").value();
    return re;
}

// Only letters may stand before the first slash: "fix/login" captures "fix", while "main" and
// "fix-2/login" match nothing.
const regex::Regex& branch_prefix_re() {
    static const regex::Regex re = regex::Regex::compile(R"(^([A-Za-z]+)/)").value();
    return re;
}

// Works for both patterns above because each has a first group that takes part in every match, so
// dereferencing it is valid. A matching error counts as no match.
std::optional<std::string> task_type_of_prefix(const regex::Regex& re, std::string_view text) {
    const auto match = re.match(text).value_or(std::nullopt);
    if (!match) return std::nullopt;
    // The table holds lower-case keys and is compared by equality, so "FEAT: x" gives "feature"
    // while "features: x" gives none.
    const std::string prefix = text::lower(*match->group(1));
    for (const auto& [key, task_type] : TASK_TYPE_PREFIXES)
        if (prefix == key) return std::string(task_type);
    return std::nullopt;
}

// The change a record closes: its process section's slug, else its first change spec.
std::optional<std::string> closed_change(const Map& parsed) {
    const Value* process = parsed.find("process");
    const Value* slug = process && process->is_map() ? process->get("slug") : nullptr;
    // The slug goes on to select a ledger path, so one that is not a string or fails validation is
    // passed over and the change specs are tried instead.
    if (slug && slug->is_string() && process_ledger::is_valid_slug(slug->as_string()))
        return slug->as_string();
    const auto specs = attestation_fields::extract_change_spec_slugs(Value(parsed));
    if (specs.empty()) return std::nullopt;
    return specs.front();
}

// A ledger that cannot be sealed is still archived: the segment is kept, only its closing
// milestone is missing, and the user is told so.
void seal(const fs::path& repo_root, const std::string& slug, std::string_view commit) {
    best_effort::run("the sealed milestone of change " + slug, [&] {
        // The check keeps a change that is already sealed from getting a second closing milestone.
        if (!process_ledger::is_sealed(repo_root, slug))
            process_ledger::mark_milestone(repo_root, slug, process_ledger::KIND_SEALED,
                                           {.evidence = Map{{"commit", Value(commit)}}});
    });
}

// Each key only when the record's value is set.
constexpr std::string_view OPTIONAL_LINE_KEYS[] = {"agent_provider", "agent_id", "agent_session_id",
                                                   "developer", "telemetry"};

// A missing key becomes an empty string, so the log line still carries the field; a value that is
// present is copied whatever its type.
Value record_text(const Map& record, std::string_view key) {
    const Value* value = record.find(key);
    return value ? *value : Value("");
}

// Without sorting, the file lists keys in the order they were set, so the order of the set calls
// in write_commit_record is the order a reader sees.
std::string dumped_record(const Map& record) { return yaml::dump(record, {.sort_keys = false}); }

// Absent and empty are treated alike: the key is left out rather than written empty.
void set_if(Map& record, std::string_view key, const std::optional<std::string>& value) {
    if (value && !value->empty()) record.set(std::string(key), *value);
}

}  // namespace

std::string archive_name(const fs::path& attestations_dir, std::string_view commit) {
    // A valid hash is its own name, so recording the same commit again addresses the same file.
    if (is_valid_commit_hash(commit)) return std::string(commit);
    // UTC time to the second plus the process id, such as "unknown-20250102T030405Z-4242", keeps
    // apart records of different seconds and of processes running side by side.
    const std::string base = std::string(UNKNOWN_COMMIT) + "-" +
                             time::format_utc(time::now(), "%Y%m%dT%H%M%SZ") + "-" +
                             std::to_string(::getpid());
    std::string name = base;
    // Covers several records from one process within the same second: the first takes the base
    // name, the next the base with "-2", then "-3".
    for (int n = 2; fs::exists(archive_file(attestations_dir, name)); ++n)
        name = base + "-" + std::to_string(n);
    return name;
}

// The writer, the search for a free name and the upload all build the path here, so they agree on
// where a record lies.
fs::path archive_file(const fs::path& attestations_dir, std::string_view name) {
    return attestations_dir / (std::string(name) + ".yaml");
}

// The steps run as seal, move, remove the sidecar, clear the pointers. A throw in one skips those
// after it and ends in the best-effort wrapper, so the caller goes on to write its log line.
void archive_ledger_segment(const repository_files::RepositoryFiles& files, const Map& parsed,
                            std::string_view commit, std::string_view name) {
    const fs::path& repo_root = files.root();
    const fs::path attestations_dir = paths::attestations_dir(repo_root);
    // The record itself is already written; a segment left unarchived stays live, so the
    // commit keeps its record and the user hears what was not filed beside it.
    best_effort::run("the change's ledger segment for this commit", [&] {
        const auto slug = closed_change(parsed);
        if (!slug) return;
        const fs::path ledger = paths::ledger_jsonl(repo_root, *slug);
        // A ledger git tracks came with the repository: it stays where it is, unarchived.
        if (tracked_files::is_tracked(ledger)) return;
        if (auto made = files.make_folder(attestations_dir); !made)
            throw fs::filesystem_error("Cannot create", attestations_dir, made.error());
        // With no live ledger there is nothing to seal or move, but a leftover sidecar and the
        // session pointers are still cleared.
        if (file_status::entry_exists(ledger)) {
            // Sealing comes before the move so that the closing milestone travels with the segment
            // into the archive.
            seal(repo_root, *slug, commit);
            // A segment already archived under this name gives way to the new one.
            if (auto moved = files.move(ledger, paths::archived_ledger(repo_root, name),
                                        repository_files::RepositoryFiles::AtTarget::replace);
                !moved)
                throw fs::filesystem_error("Cannot archive", ledger, moved.error());
        }
        if (auto removed = files.remove(sidecar_lock::sidecar_path(ledger)); !removed)
            throw fs::filesystem_error("Cannot remove", sidecar_lock::sidecar_path(ledger),
                                       removed.error());
        // Last on purpose: when the move fails, the pointers still name the ledger that stayed
        // live.
        process_ledger::clear_pointers_for_slug(repo_root, *slug);
    });
}

Map log_entry_for(const Map& record, std::string_view commit, std::string_view branch,
                  const std::optional<std::string>& event) {
    Map entry{
        {"commit", Value(commit)},
        {"branch", Value(branch)},
        {"timestamp", record_text(record, "timestamp")},
        {"agent", record_text(record, "agent")},
        {"summary", record_text(record, "summary")},
        {"synced", false},
    };
    if (event && !event->empty()) entry.set("event", *event);
    // Unlike the fields above, which are present even when empty, these are dropped when null or
    // empty.
    for (std::string_view key : OPTIONAL_LINE_KEYS) {
        const Value* value = record.find(key);
        if (value && value->truthy()) entry.set(std::string(key), *value);
    }
    return entry;
}

// The archive file is written first, the ledger segment follows, and the log line comes last, so a
// failed archive write throws before any line announces the record.
void log_attestation(const repository_files::RepositoryFiles& files, const Map& parsed,
                     const RecordOptions& options) {
    const fs::path& repo_root = files.root();
    const fs::path attestations_dir = paths::attestations_dir(repo_root);
    const std::string commit = options.commit_override && !options.commit_override->empty()
                                   ? *options.commit_override
                                   : git_rev_parse(repo_root, {"HEAD"});
    const std::string branch = options.branch && !options.branch->empty()
                                   ? *options.branch
                                   : checked_out_branch(repo_root);
    files.require_folder(attestations_dir);
    if (auto made = files.make_folder(attestations_dir); !made)
        throw fs::filesystem_error("Cannot create", attestations_dir, made.error());
    // For a valid hash, name and commit are equal. Otherwise the record file and the ledger
    // segment share the generated name, while the log line keeps the commit text itself.
    const std::string name = archive_name(attestations_dir, commit);
    // Through a temporary file: a crash must never leave half a record under the commit's name.
    // The archive is ours alone, so each write sweeps what killed runs left of any record there.
    files.write_or_throw(archive_file(attestations_dir, name), dumped_record(parsed),
                         {.sweep_folder = true}, "cannot write the archived record");
    if (options.archive_ledger) archive_ledger_segment(files, parsed, commit, name);
    const Map entry = log_entry_for(parsed, commit, branch, options.event);
    // When no line was replaced, control falls through to the append, so the record still gets its
    // line.
    if (options.replace_existing && replace_log_entry(files, entry)) return;
    append_log_entry(files, entry);
}

// ---- Deterministic commit record -----------------------------------------------------------

std::optional<std::string> infer_task_type(const std::optional<std::string>& subject,
                                           const std::optional<std::string>& branch) {
    // The subject wins when its prefix is known: "docs: x" on branch "fix/login" gives "docs".
    // With "wip: x" the prefix is not in the table, so the branch decides and gives "bug-fix".
    if (auto from_subject = task_type_of_prefix(subject_prefix_re(), subject.value_or("")))
        return from_subject;
    return task_type_of_prefix(branch_prefix_re(), branch.value_or(""));
}

// The facts are taken by value because the developer and telemetry maps are moved out of them into
// the record.
BackfillResult write_commit_record(const repository_files::RepositoryFiles& files,
                                   const CommitDetails& commit, CommitRecordFacts facts) {
    // The names bind by position, so they must follow the field order of CommitDetails.
    const auto& [full, date, author_name, author_email, subject] = commit;

    std::optional<Map> developer = std::move(facts.developer);
    // The commit's author replaces the caller's developer outright: if name and email are both
    // empty, the record has no developer rather than the caller's.
    if (facts.developer_from_commit) {
        Map author;
        if (!author_name.empty()) author.set("git_author_name", author_name);
        if (!author_email.empty()) author.set("git_author_email", author_email);
        developer = author.empty() ? std::nullopt : std::optional<Map>(std::move(author));
    }

    Map record{{"source", facts.source}, {"timestamp", date}, {"agent", facts.agent_name}};
    set_if(record, "agent_provider", facts.agent_provider);
    if (facts.telemetry && !facts.telemetry->empty()) {
        const Value* model = facts.telemetry->find("model");
        if (model && model->truthy()) record.set("agent_model", *model);
    }
    set_if(record, "agent_session_id", facts.session_id);
    if (developer && !developer->empty()) record.set("developer", *developer);
    if (facts.source == "backfill")
        record.set("provenance", Map{{"type", "ad-hoc"}, {"ref", "backfill"}});
    // A declared type beats inference, and task_type_source tells which applied. When neither
    // yields a type, both keys stay absent.
    if (facts.task_type && !facts.task_type->empty()) {
        record.set("task_type", *facts.task_type);
        record.set("task_type_source", "declared");
    } else if (auto inferred = infer_task_type(subject, facts.branch)) {
        record.set("task_type", *inferred);
        record.set("task_type_source", "inferred");
    }
    record.set("summary", subject);
    bool tokens = false;
    if (facts.telemetry && !facts.telemetry->empty()) {
        // A session id already in the telemetry is kept; the caller's only fills the gap.
        if (facts.session_id && !facts.session_id->empty() &&
            !facts.telemetry->contains("session_id"))
            facts.telemetry->set("session_id", *facts.session_id);
        const Value* counted = facts.telemetry->find("tokens");
        // Read before the next line moves the telemetry away, since the pointer looks into that
        // map.
        tokens = counted && counted->truthy();
        record.set("telemetry", std::move(*facts.telemetry));
    }

    // replace_existing keeps its default of false, so the log gets a new line. An absent or empty
    // branch is looked up by the callee.
    log_attestation(files, record,
                    {.commit_override = full,
                     .archive_ledger = facts.archive_ledger,
                     .event = facts.event,
                     // The checked-out branch when the caller already knows it.
                     .branch = facts.branch});
    // Reached only when log_attestation did not throw, which is why written can be set to true
    // outright.
    return BackfillResult{.commit = full, .written = true, .tokens = tokens};
}

}  // namespace tavrin::commits
