// Filing the pending attestation: the commit it describes, enrichment, the process section from
// the change's ledger, and the legacy log merge.

#include "tavrin/services/commits/filing.hpp"

#include <functional>
#include <set>
#include <system_error>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/current_session.hpp"
#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/tracked_files.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/commit_search.hpp"
#include "tavrin/services/commits/commits.hpp"
#include "tavrin/services/commits/gate_record.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using adapter::AgentAdapter;
using adapter::debug_guarded;
using repository_files::RepositoryFiles;

// The log file of earlier versions, at the repository root.
constexpr std::string_view LEGACY_LOG = ".tavrinlog";
// Members a legacy line must never carry into the log: a committed file could otherwise inject
// records that are uploaded under the user's key.
constexpr std::string_view LEGACY_FORBIDDEN_KEYS[] = {"attestation", "raw_attestation"};
// Runs one enrichment or filing step; an ordinary error costs only that step (DEBUG line).
void guarded_step(std::string_view message, const std::function<void()>& work) {
    best_effort::guarded(work, [&](const std::exception& error) {
        log::debug(std::string(message) + "\n" + best_effort::error_details(error));
    });
}

bool is_set(const Map& map, std::string_view key) {
    const Value* value = map.find(key);
    return value && value->truthy();
}

// The member when it is set and a string.
std::optional<std::string> set_text(const Map& map, std::string_view key) {
    return is_set(map, key) ? map.text(key) : std::nullopt;
}

// The legacy log's lines that are log entries of commits of this repository, without the
// members that would let a committed file inject records.
std::optional<std::vector<Map>> legacy_entries(const fs::path& repo_root,
                                               const std::string& content) {
    std::vector<Map> entries;
    std::set<std::string> commits;
    for (std::string_view line : text::splitlines(content)) {
        auto parsed = json::try_parse(text::strip(line));
        if (!parsed || !parsed->is_map() || !is_valid_commit_hash((*parsed)["commit"])) continue;
        Map entry = std::move(parsed->as_map());
        for (std::string_view key : LEGACY_FORBIDDEN_KEYS) entry.erase(key);
        commits.insert(entry.find("commit")->as_string());
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return entries;
    const auto known = commits_of_repository(repo_root, commits);
    if (!known) return std::nullopt;
    std::erase_if(entries, [&](const Map& entry) {
        return !known->contains(entry.find("commit")->as_string());
    });
    return entries;
}

void merge_legacy_log(const RepositoryFiles& files) {
    const fs::path& repo_root = files.root();
    const fs::path legacy = repo_root / LEGACY_LOG;
    const auto read_back = files.read(legacy, bounded_file::LOG_MAX_BYTES);
    if (!read_back && repository_files::is_refused(read_back.error().code)) return;
    if (!read_back)
        throw bounded_file::to_exception("cannot read the legacy log", legacy, read_back.error());
    if (!*read_back) return;
    const std::string& content = **read_back;
    if (!text::is_valid_utf8(content))
        throw fs::filesystem_error("the legacy log is not UTF-8 text", legacy,
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    const auto entries = legacy_entries(repo_root, content);
    if (!entries) {
        log::debug("Legacy log left in place: its commits could not be checked against git");
        return;
    }
    append_log_entries(files, *entries);
    (void)files.remove(legacy);
}

std::string diff_hash_of(const Map& parsed) {
    const Value* hash = is_set(parsed, "staged_diff_hash") ? parsed.find("staged_diff_hash")
                                                           : parsed.find("diff_hash");
    if (!hash || hash->is_null()) return "";
    return hash->is_string() ? hash->as_string() : repr(*hash);
}

// Puts the section derived from the change's live ledger in place of the written one. Without
// a live ledger the written section stays only when the commit already archived a segment (a
// second filing of the same commit); otherwise it is removed as unfounded.
void place_process_section(Map& parsed, const RepositoryFiles& files, const std::string& commit) {
    const fs::path& repo_root = files.root();
    const auto specs = attestation_fields::extract_change_spec_slugs(Value(parsed));
    std::optional<std::string> slug;
    if (!specs.empty()) {
        slug = specs.front();
    } else if (const Value* process = parsed.find("process"); process && process->is_map()) {
        const Value* written = process->get("slug");
        if (written && written->is_string()) slug = written->as_string();
    }
    if (!slug || slug->empty()) return;
    // A ledger git tracks came with the repository: its milestones are nobody's here.
    if (const fs::path ledger = paths::ledger_jsonl(repo_root, *slug);
        tracked_files::is_tracked(ledger)) {
        log::warning_once(tracked_files::left_alone_notice(ledger, "it is not filed"));
        parsed.erase("process");
        return;
    }
    if (auto section = process_ledger::derive_process_section(repo_root, *slug)) {
        parsed.set("process", std::move(*section));
        return;
    }
    if (!fs::exists(paths::archived_ledger(repo_root, commit))) parsed.erase("process");
}

// The log line the commit already holds (an unattested capture, or a record being upgraded),
// which the filing rewrites in place: a commit keeps one line. A commit git could not name has
// none to share.
std::optional<Map> held_line(const RepositoryFiles& files, const std::string& commit) {
    if (!is_valid_commit_hash(commit)) return std::nullopt;
    return logged_entry(files, commit);
}

// Whether a commit's log line is that of a filed attestation with the timestamp and summary that
// `parsed` writes: the same attestation filed before (when its pending file could not be deleted,
// or by another filing at the same time).
bool holds_this_attestation(const std::optional<Map>& held, const Map& parsed) {
    if (!held || held->contains("event")) return false;
    // As the log holds it: a YAML date comes back from the line as its text.
    const Value line = json::parse(json::dump(Value(log_entry_for(parsed, "", "", std::nullopt))));
    return (*held)["timestamp"] == line["timestamp"] && (*held)["summary"] == line["summary"];
}

// Whether a commit's log line is that of another filed attestation: a line without an event
// that is not this attestation's. A change made again after its revert hashes like the first
// commit, whose record stays its own.
bool holds_another_attestation(const std::optional<Map>& held, const Map& parsed) {
    return held && !held->contains("event") && !holds_this_attestation(held, parsed);
}

// Which commit of those whose patch it describes the attestation may go under: one that holds
// no other attestation's record.
std::function<bool(const std::string&)> may_take(const RepositoryFiles& files, const Map& parsed) {
    return [&files, &parsed](const std::string& commit) {
        return !holds_another_attestation(held_line(files, commit), parsed);
    };
}

using PendingRead = Expected<std::optional<std::string>, bounded_file::ReadError>;

// The pending file as read; none when there is none or when the filing leaves it alone. One that
// is a link, or lies behind one, would file, archive and upload whatever file of the user it
// names; one that git tracks came with the repository, and filed it would become the record of
// the user's commit.
std::optional<PendingRead> read_pending(const RepositoryFiles& files) {
    const fs::path pending = paths::commit_attestation(files.root());
    PendingRead read_back = files.read(pending, bounded_file::CONFIG_MAX_BYTES);
    if (read_back && !*read_back) return std::nullopt;
    if (!read_back && repository_files::is_refused(read_back.error().code)) return std::nullopt;
    if (tracked_files::is_tracked(pending)) {
        log::warning_once(tracked_files::left_alone_notice(pending, "it is not filed"));
        return std::nullopt;
    }
    return read_back;
}

// Removes the pending file once its attestation is filed, unless it no longer holds that
// attestation: one that `tavrin attest` wrote meanwhile (it takes no lock) stays for its commit.
// A file already gone is no error; one that stays would be filed again by the next trigger.
void remove_filed(const RepositoryFiles& files, const fs::path& pending, const std::string& filed) {
    const auto now = files.read(pending, bounded_file::CONFIG_MAX_BYTES);
    if (!now || !*now || **now != filed) return;
    if (const auto removed = files.remove(pending); !removed)
        throw fs::filesystem_error("cannot delete the filed attestation", pending, removed.error());
}

// The end of a filing, one step under the log's lock: the pending file and the commit's line are
// looked at again, the record is written and the pending file removed, so that filings of one
// attestation at once, or a filing beside a capture or the catch-up, leave the commit one line.
// A filing that finds the pending file gone (another filing took it) or rewritten (it is no
// longer the attestation read) stops, and so does one that finds the commit recorded with this
// very attestation, which only removes the pending file (unless it was asked to rewrite the
// record). Unlike the log's other writers the
// filing never goes ahead without the lock: after the wait the attestation stays pending for the
// next filing, so a lock held too long costs a delay, never a second record.
AttestationResult finish_filing(const RepositoryFiles& files, const std::string& read,
                                const Map& parsed, const std::string& commit,
                                const FilingOptions& options, AttestationResult result) {
    const fs::path pending = paths::commit_attestation(files.root());
    const LogLockHold hold(files, sidecar_lock::DEFAULT_TIMEOUT);
    try {
        if (!hold.acquired()) throw LogBusy(paths::log_jsonl(files.root()));
        const auto now = files.read(pending, bounded_file::CONFIG_MAX_BYTES);
        if (now && !*now) return {};
        if (!now || **now != read) return {.found = true};
        const std::optional<Map> held = held_line(files, commit);
        if (!options.replace_existing && holds_another_attestation(held, parsed))
            return {.found = true};
        if (options.replace_existing || !holds_this_attestation(held, parsed))
            log_attestation(files, parsed,
                            {.commit_override = commit,
                             .replace_existing = options.replace_existing || held.has_value(),
                             .branch = held ? set_text(*held, "branch") : std::nullopt});
    } catch (const std::system_error& error) {
        log::warning(std::string("Could not archive attestation: ") + error.what());
        result.error = error.what();
        return result;
    }
    remove_filed(files, pending, read);
    result.matched_commit = commit;
    return result;
}

// The commit the attestation goes under. The commit the gate verified this very attestation for
// is its commit, before any search of the recent commits; otherwise the commit its hash
// describes (never one holding another attestation's record), else the caller's commit.
std::optional<std::string> choose_commit(const RepositoryFiles& files, const Map& parsed,
                                         const std::string& diff_hash,
                                         const FilingOptions& options) {
    const fs::path& repo_root = files.root();
    const std::optional<std::string>& caller = options.commit_override;
    const auto caller_takes_it = [&] {
        return caller && (!options.override_hash || *options.override_hash == diff_hash) &&
               (options.replace_existing || !held_line(files, *caller));
    };
    if (options.override_hash && caller_takes_it()) return caller;
    if (auto found = find_commit_by_diff_hash(repo_root, diff_hash, may_take(files, parsed),
                                              read_gate_record(repo_root)))
        return found;
    if (caller_takes_it()) return caller;
    return std::nullopt;
}

// ---- Enrichment steps ----------------------------------------------------------------------

void enrich_rules(Map& parsed, const RepositoryFiles& files) {
    guarded_step("rules.available enrichment skipped", [&] {
        const context_refresh::RulesCacheState state =
            context_refresh::read_rules_cache_state(files);
        Value* rules = parsed.find("rules");
        if (!rules || !rules->is_map()) rules = &parsed.set("rules", Map{});
        rules->as_map().set("available", state.trustworthy() ? Value(*state.count) : Value());
    });
}

void enrich_developer(Map& parsed, const fs::path& repo_root) {
    if (is_set(parsed, "developer")) return;
    const auto developer =
        debug_guarded("Developer identity detection failed", std::optional<Map>{},
                      [&] { return git_identity::detect_git_author(repo_root); });
    if (developer && !developer->empty()) parsed.set("developer", *developer);
}

void enrich_agent_name(Map& parsed, const AgentAdapter& adapter) {
    if (is_set(parsed, "agent")) {
        guarded_step("Agent name normalization failed", [&] {
            Value& agent = *parsed.find("agent");
            agent = adapter_registry::normalize_agent_name(agent.as_string());
        });
        return;
    }
    if (adapter.name().empty()) return;
    parsed.set("agent", adapter.name());
    if (adapter.provider() && !adapter.provider()->empty() && !is_set(parsed, "agent_provider"))
        parsed.set("agent_provider", *adapter.provider());
}

// The session that filed the attestation: bound or named by the agent's own variable before the
// adapter's guess, which with two sessions of one agent in the repository may be the other one.
void enrich_session(Map& parsed, const fs::path& repo_root, const AgentAdapter& adapter) {
    if (is_set(parsed, "telemetry") && is_set(parsed, "agent_session_id")) return;
    if (!is_set(parsed, "agent_session_id")) {
        const auto session = debug_guarded(
            "Per-adapter session id lookup failed", std::optional<std::string>{},
            [&] { return current_session::resolve_session(&adapter, repo_root).session_id; });
        if (session && !session->empty()) parsed.set("agent_session_id", *session);
    }
    if (!is_set(parsed, "telemetry")) {
        auto telemetry = adapter_telemetry(adapter, repo_root, set_text(parsed, "agent_session_id"),
                                           "adapter_direct");
        if (telemetry && !telemetry->empty()) parsed.set("telemetry", std::move(*telemetry));
    }
    if (!is_set(parsed, "telemetry")) log::warning("No telemetry source for " + adapter.name());
}

}  // namespace

void enrich_attestation(Map& parsed, const RepositoryFiles& files, bool attribute_running_agent) {
    const fs::path& repo_root = files.root();
    enrich_rules(parsed, files);
    enrich_developer(parsed, repo_root);
    if (!attribute_running_agent) return;
    bool detection_failed = false;
    const AgentAdapter* adapter = best_effort::guarded(
        [] { return adapter_registry::detect_active_agent(); },
        [&](const std::exception& error) -> const AgentAdapter* {
            log::debug("Agent detection failed\n" + best_effort::error_details(error));
            detection_failed = true;
            return nullptr;
        });
    if (detection_failed || !adapter) return;
    enrich_agent_name(parsed, *adapter);
    enrich_session(parsed, repo_root, *adapter);
}

Expected<Map, std::string> parse_attestation_yaml(std::string_view content) {
    const auto loaded = yaml::try_load(attestation_fields::strip_yaml_delimiters(content));
    if (!loaded) return Unexpected(std::string("not valid YAML"));
    if (!loaded->truthy()) return Map{};
    if (!loaded->is_map()) return Unexpected(std::string("not a mapping"));
    return loaded->as_map();
}

AttestationResult process_pending_attestation(const RepositoryFiles& files,
                                              const FilingOptions& options) {
    const fs::path& repo_root = files.root();
    const fs::path pending = paths::commit_attestation(repo_root);
    // A pending attestation the filing leaves alone: the commit is recorded as if none were
    // pending.
    const auto pending_read = read_pending(files);
    if (!pending_read) return {};
    const PendingRead& read_back = *pending_read;
    files.require_folder(paths::attestations_dir(repo_root));
    merge_legacy_log(files);
    if (!read_back) {
        log::warning("Could not read attestation file: " + read_back.error().message);
        return {.found = true, .error = read_back.error().message, .unreadable = true};
    }
    const std::string& content = **read_back;
    if (!text::is_valid_utf8(content)) {
        const std::string message = pending.lexically_relative(repo_root).generic_string() +
                                    " is not UTF-8 text; it stays for you to mend or remove";
        log::warning_once(message);
        return {.found = true, .error = message, .unreadable = true};
    }
    auto document = parse_attestation_yaml(content);
    if (!document) {
        // Filed, it would be an empty record in place of the commit's own: it waits for the
        // user instead, and says so once however many steps of one run meet it.
        const std::string message = pending.lexically_relative(repo_root).generic_string() +
                                    " is " + document.error() +
                                    "; it stays for you to mend or remove";
        log::warning_once(message);
        return {.found = true, .error = message, .unusable = true};
    }
    Map parsed = std::move(*document);
    // The match needs nothing of the enrichment, and a filing that waits for its commit costs
    // no transcript walk.
    const std::string diff_hash = diff_hash_of(parsed);
    const std::optional<std::string> matched = choose_commit(files, parsed, diff_hash, options);
    if (!matched) return {.found = true};
    enrich_attestation(parsed, files, options.attribute_running_agent);

    const std::string commit = *matched;
    guarded_step("Process section derivation skipped (best-effort)",
                 [&] { place_process_section(parsed, files, commit); });
    AttestationResult result = finish_filing(
        files, content, parsed, commit, options,
        {.found = true,
         .change_spec_slugs = attestation_fields::extract_change_spec_slugs(Value(parsed))});
    // A record of the gate's that its commit's hook never took (killed before it ran) has served.
    if (result.matched_commit) forget_gate_record(repo_root, diff_hash);
    return result;
}

std::optional<std::string> commit_the_pending_attestation_describes(const RepositoryFiles& files,
                                                                    int max_commits) {
    const auto read_back = read_pending(files);
    if (!read_back || !*read_back || !text::is_valid_utf8(***read_back)) return std::nullopt;
    const auto parsed = parse_attestation_yaml(***read_back);
    if (!parsed) return std::nullopt;
    return find_commit_by_diff_hash(files.root(), diff_hash_of(*parsed), may_take(files, *parsed),
                                    read_gate_record(files.root()), max_commits);
}

AttestationResult file_for_commit_just_made(const RepositoryFiles& files,
                                            const std::string& commit) {
    const fs::path& repo_root = files.root();
    FilingOptions options;
    if (const auto verified = take_gate_record(repo_root);
        verified && gate_let_through(repo_root, *verified, commit)) {
        options.commit_override = commit;
        options.override_hash = verified->diff_hash;
    }
    return process_pending_attestation(files, options);
}

}  // namespace tavrin::commits
