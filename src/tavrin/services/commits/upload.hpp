#pragma once
// The upload of the attestation log: every unsynced record goes to the hosted service with its
// archived attestation and ledger segment attached, in batches bounded by count and size. Each
// batch the service accepts is marked synced before the next one goes out, so an upload that
// stops part-way keeps what was accepted and leaves the rest pending for the next upload.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::commits {

namespace fs = std::filesystem;

// At most this many records, and by their measured JSON size at most this many bytes, per
// request; a single record larger than that travels alone.
inline constexpr std::size_t ATTESTATION_BATCH_SIZE = 100;
inline constexpr std::size_t ATTESTATION_BATCH_BYTES = 6 * 1024 * 1024;

struct UploadResult {
    bool ok = true;  // false only when the upload could not be addressed or a request failed
    std::int64_t uploaded = 0;         // records the service reported inserted
    std::int64_t skipped_invalid = 0;  // unaddressable lines and unreadable archive files
    bool already_synced = false;       // nothing needed sending
    std::optional<std::string> error;  // what went wrong when !ok
    // "bad_response" when the service answered a batch in a shape this client does not know.
    std::optional<std::string> code;
};

// Uploads the unsynced records of the repository's log to `project_id` (an integer or its
// text). `config` is the repository's configuration as it stands (as the caller read it, or as
// a project resolution of this run saved it). A repository without any configuration, with
// nothing logged or nothing pending is
// `already_synced`; no project id or no API key gives `ok` false with the reason; the first
// failed request ends the upload with the client's message, its batch and every later one
// left pending; so does an answer that is not a JSON object or whose "inserted" is not an
// integer. Never raises: any other failure is `ok` false with its message. The only change on
// disk is the synced marks. One upload of a repository runs at a time, so no record goes up
// twice: another one's is waited for as long as a request could wait, else this one sends
// nothing and says so.
UploadResult upload_attestations(const api_client::Endpoint& endpoint,
                                 const repository_files::RepositoryFiles& files,
                                 const local_config::LocalConfig& config,
                                 const fs::path& attestations_dir, const Value& project_id);

struct BatchLimits {
    std::size_t max_count = ATTESTATION_BATCH_SIZE;
    std::size_t max_bytes = ATTESTATION_BATCH_BYTES;
};

// Splits `entries` into non-empty batches, in order, none holding more than `max_count`
// entries and none measuring more than `max_bytes` unless it is one entry that does alone.
std::vector<List> chunk_attestations(const List& entries, const BatchLimits& limits = {});

// An entry's size as batching counts it: the byte length of its JSON text with ", " and ": "
// separators and every character outside printable ASCII escaped.
std::size_t measured_size(const Value& entry);

// An archived attestation as plain JSON values: dates and date-times become their text
// ("2024-05-01", "2024-05-01 10:00:00+00:00"); everything else stays as it is.
Value json_normal_form(const Value& value);

}  // namespace tavrin::commits
