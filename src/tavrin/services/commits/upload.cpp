// The upload of the attestation log in batches.

#include "tavrin/services/commits/upload.hpp"

#include <chrono>
#include <cstdlib>
#include <set>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/tracked_files.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/commits.hpp"
#include "tavrin/services/commits/project_resolution.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

constexpr std::string_view SESSION_HEADER = "X-Agent-Session-Id";
constexpr std::string_view UPLOAD_BUSY =
    "another sync is still uploading the commit records; what it leaves waits for the next sync";

// The data path whose sidecar lock the upload of the repository's records holds.
fs::path upload_lock(const fs::path& repo_root) {
    return paths::platform_dir(repo_root) / "upload";
}

UploadResult nothing_to_send(std::int64_t skipped = 0) {
    return {.skipped_invalid = skipped, .already_synced = true};
}

UploadResult failed(std::string error) { return {.ok = false, .error = std::move(error)}; }

// The service took the batch but its answer has a shape this client does not know.
struct UnexpectedAnswer : std::runtime_error {
    explicit UnexpectedAnswer(const std::string& what)
        : std::runtime_error("The service answered something unexpected uploading attestations: " +
                             what) {}
};

// Any configuration at all: a current or legacy file, or the oldest layout's plain file.
bool configured(const fs::path& repo_root) {
    if (local_config::local_config_exists(repo_root)) return true;
    std::error_code error;
    return fs::is_regular_file(paths::legacy_dir(repo_root), error);
}

// The archived attestation of the commit in its JSON normal form, none when there is no file or
// it is a link (said once, never uploaded); the error's text when it cannot be read or parsed.
Expected<std::optional<Value>, std::string> archived_attestation(
    const repository_files::RepositoryFiles& files, const fs::path& file) {
    const auto content = files.read(file, bounded_file::CONFIG_MAX_BYTES);
    if (!content && repository_files::is_refused(content.error().code)) return std::nullopt;
    if (!content) return Unexpected(content.error().message);
    if (!*content) return std::nullopt;
    if (!text::is_valid_utf8(**content)) return Unexpected("the file is not UTF-8 text");
    try {
        const std::vector<Value> documents = yaml::load_all(**content);
        return json_normal_form(documents.empty() ? Value(Map{}) : documents.front());
    } catch (const yaml::ParseError& error) {
        return Unexpected(error.what());
    }
}

// The archived ledger segment as one value per record; none when it is missing, a link,
// unreadable or holds a line that is not JSON.
std::optional<List> archived_ledger_records(const repository_files::RepositoryFiles& files,
                                            const fs::path& file) {
    const auto content = files.read(file, bounded_file::LOG_MAX_BYTES);
    if (!content || !*content || !text::is_valid_utf8(**content)) return std::nullopt;
    List records;
    for (std::string_view line : text::splitlines(**content)) {
        if (text::strip(line).empty()) continue;
        auto record = json::try_parse(line);
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

// The archive's files that git tracks: they came with the repository, and none is attached.
struct Foreign {
    tracked_files::Tracked tracked;
    bool said = false;

    // Whether `file` is tracked; the first one met is said, once.
    bool holds(const fs::path& file) {
        if (!tracked.contains(file)) return false;
        if (!said)
            log::warning_once(tracked_files::left_alone_notice(
                file, "it is not uploaded, nor any other archived file git tracks"));
        said = true;
        return true;
    }
};

// The log line with its archived attestation and ledger segment attached, unless git tracks
// them; none (with a warning) when the archived attestation cannot be read or parsed.
std::optional<Map> upload_entry(Map entry, const repository_files::RepositoryFiles& files,
                                const fs::path& attestations_dir, Foreign& foreign) {
    const std::string commit = entry["commit"].string_or("");
    if (!entry.contains("attestation") && !entry.contains("raw_attestation")) {
        const fs::path file = archive_file(attestations_dir, commit);
        if (foreign.holds(file)) return entry;
        auto attestation = archived_attestation(files, file);
        if (!attestation) {
            log::warning("Corrupt attestation file " + file.string() + ": " + attestation.error());
            return std::nullopt;
        }
        if (*attestation) entry.set("attestation", std::move(**attestation));
    }
    const fs::path ledger = attestations_dir / (commit + ".ledger.jsonl");
    if (!entry.contains("ledger") && !foreign.holds(ledger))
        if (auto records = archived_ledger_records(files, ledger))
            entry.set("ledger", std::move(*records));
    return entry;
}

// The pending records whose commit this repository holds: a record of any other commit (planted
// in a committed log, or of a history since rewritten away) stays pending, never uploaded.
// Counts the others into `skipped`; all stay when git cannot answer.
List records_of_held_commits(const fs::path& repo_root, List pending, std::int64_t& skipped) {
    std::set<std::string> commits;
    for (const Value& record : pending) commits.insert(record["commit"].string_or(""));
    const auto held = commits_of_repository(repo_root, commits);
    if (!held) return pending;
    const auto before = static_cast<std::int64_t>(pending.size());
    std::erase_if(pending, [&](const Value& record) {
        return !held->contains(record["commit"].string_or(""));
    });
    skipped += before - static_cast<std::int64_t>(pending.size());
    return pending;
}

// The running agent's session, else AGENT_SESSION_ID; none when neither names one.
std::optional<api_client::HeaderMap> session_header(const fs::path& repo_root) {
    std::optional<std::string> session = best_effort::guarded(
        [&]() -> std::optional<std::string> {
            const adapter::AgentAdapter* agent = adapter_registry::detect_active_agent();
            return agent ? agent->get_session_id(repo_root) : std::nullopt;
        },
        [](const std::exception& error) -> std::optional<std::string> {
            log::debug("Agent detection for session header failed\n" +
                       best_effort::error_details(error));
            return std::nullopt;
        });
    if (!session || session->empty()) {
        const char* variable = std::getenv("AGENT_SESSION_ID");
        session = variable ? std::optional<std::string>(variable) : std::nullopt;
    }
    if (!session || session->empty()) return std::nullopt;
    return api_client::HeaderMap{{std::string(SESSION_HEADER), *session}};
}

// The records an accepted batch counts: the answer's "inserted", or the whole batch when the
// answer names no count. Only a clear answer marks a batch synced: any other shape throws.
std::int64_t inserted_count(const Value& answer, const List& batch) {
    if (!answer.is_map())
        throw UnexpectedAnswer("a " + std::string(answer.type_name()) +
                               " where a JSON object was expected");
    const Value* inserted = answer.get("inserted");
    if (inserted == nullptr) return static_cast<std::int64_t>(batch.size());
    if (!inserted->is_int())
        throw UnexpectedAnswer("\"inserted\" is a " + std::string(inserted->type_name()) +
                               ", not an integer");
    return inserted->as_int();
}

UploadResult upload_pending(const api_client::Endpoint& endpoint,
                            const repository_files::RepositoryFiles& files,
                            const local_config::LocalConfig& config,
                            const fs::path& attestations_dir, const Value& project_id) {
    const fs::path& repo_root = files.root();
    if (!configured(repo_root) || config.empty()) return nothing_to_send();
    if (!project_id.truthy()) return failed("no project id to address the upload to");
    const fs::path log_path = paths::log_jsonl(repo_root);
    if (!fs::exists(log_path)) return nothing_to_send();
    if (endpoint.key.empty()) return failed("No API key configured");
    if (auto refused = files.folder_refusal(attestations_dir)) return failed(*refused);
    // One git run for every file of the tool's folder that git tracks.
    Foreign foreign{tracked_files::tracked_under(repo_root, {paths::platform_dir(repo_root)})};
    if (foreign.tracked.contains(log_path))
        return failed(tracked_files::left_alone_notice(log_path, "its records are not uploaded"));
    // One upload of a repository's records at a time: two syncs that read the same unsynced
    // lines would both send them. Another one's upload is waited for as long as a request of
    // this one could wait (a hook's budget counts the wait); the log is read after it has marked
    // what went up, so only what it left is sent.
    const sidecar_lock::SidecarLock sending(
        upload_lock(repo_root), std::chrono::duration<double>(api_client::request_timeout()));
    if (sending.sidecar_usable() && !sending.acquired()) return failed(std::string(UPLOAD_BUSY));

    AttestationLog log = read_attestation_log(files);
    std::int64_t skipped = log.unaddressable;
    List entries;
    for (Value& pending : records_of_held_commits(repo_root, std::move(log.pending), skipped)) {
        auto entry = upload_entry(std::move(pending.as_map()), files, attestations_dir, foreign);
        if (entry)
            entries.emplace_back(std::move(*entry));
        else
            ++skipped;
    }
    if (entries.empty()) return nothing_to_send(skipped);

    const api_client::UploadAttestationsOptions options{.extra_headers = session_header(repo_root)};
    UploadResult result{.skipped_invalid = skipped};
    for (const List& batch : chunk_attestations(entries)) {
        const auto error = best_effort::guarded(
            [&]() -> std::optional<std::string> {
                const Value answer = api_client::upload_attestations(
                    endpoint, api_client::to_id(project_id), batch, options);
                const std::int64_t inserted = inserted_count(answer, batch);
                mark_synced(files, batch);
                result.uploaded += inserted;
                return std::nullopt;
            },
            [&](const std::exception& failure) -> std::optional<std::string> {
                if (dynamic_cast<const UnexpectedAnswer*>(&failure) != nullptr)
                    result.code = std::string(BAD_RESPONSE);
                return failure.what();
            });
        if (error) {
            result.ok = false;
            result.error = error;
            break;
        }
    }
    return result;
}

}  // namespace

UploadResult upload_attestations(const api_client::Endpoint& endpoint,
                                 const repository_files::RepositoryFiles& files,
                                 const local_config::LocalConfig& config,
                                 const fs::path& attestations_dir, const Value& project_id) {
    // A caller's sync goes on after a failed upload (the context refresh still runs), so no
    // failure of reading the log or the archive may escape as an exception.
    return best_effort::guarded(
        [&] { return upload_pending(endpoint, files, config, attestations_dir, project_id); },
        [](const std::exception& failure) { return failed(failure.what()); });
}

std::vector<List> chunk_attestations(const List& entries, const BatchLimits& limits) {
    std::vector<List> batches;
    List current;
    std::size_t current_size = 0;
    for (const Value& entry : entries) {
        const std::size_t size = measured_size(entry);
        if (!current.empty() &&
            (current.size() >= limits.max_count || current_size + size > limits.max_bytes)) {
            batches.push_back(std::move(current));
            current = List{};
            current_size = 0;
        }
        current.push_back(entry);
        current_size += size;
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
}

std::size_t measured_size(const Value& entry) {
    return json::dump(entry, {.layout = json::Layout::spaced, .ensure_ascii = true}).size();
}

Value json_normal_form(const Value& value) {
    if (value.is_date()) return iso_format(value.as_date());
    if (value.is_datetime()) return iso_format(value.as_datetime(), ' ');
    if (value.is_list()) {
        List items;
        for (const Value& item : value.as_list()) items.push_back(json_normal_form(item));
        return items;
    }
    if (value.is_map()) {
        Map members;
        for (const auto& [key, member] : value.as_map()) members.set(key, json_normal_form(member));
        return members;
    }
    return value;
}

}  // namespace tavrin::commits
