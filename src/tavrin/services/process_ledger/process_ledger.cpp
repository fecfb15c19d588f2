// The ledger file, its line and canonical forms, appending under the lock, reading back and the
// chain check.

#include "tavrin/services/process_ledger/process_ledger.hpp"

#include <system_error>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/json_lines.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::process_ledger {
namespace {

// Whether `line` holds 19 digits in a row: an integer the fast reader could read as a float
// instead of exactly (it reads every integer beyond 64 bits so).
bool holds_long_integer(std::string_view line) {
    std::size_t run = 0;
    for (const char c : line) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run >= 19) return true;
    }
    return false;
}

// One ledger line as its record: listings read hundreds of ledgers of hundreds of lines, so the
// fast reader takes every line it reads exactly, and the exact reader the rest.
std::optional<Value> parse_record_line(json_lines::Decoder& decoder, std::string_view line) {
    if (!holds_long_integer(line))
        if (std::optional<Value> parsed = decoder.decode(line)) return parsed;
    return json::try_parse(line);
}

std::string canonical_json(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .sort_keys = true});
}

std::string join(const NameSet& names) {
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

void validate_append(std::string_view slug, std::string_view provenance) {
    if (!is_valid_slug(slug)) throw LedgerValidationError("invalid slug: " + repr(Value(slug)));
    if (!PROVENANCE_LEVELS.contains(provenance))
        throw LedgerValidationError("unknown provenance " + repr(Value(provenance)) +
                                    " (valid: " + join(PROVENANCE_LEVELS) + ")");
}

// The ledger's text; empty when it is missing. One left alone (a link, or not a regular file)
// has been named and fails as an unreadable one.
std::string read_ledger_text(const fs::path& repo_root, const fs::path& path) {
    auto content =
        repository_files::RepositoryFiles(repo_root).read(path, bounded_file::LOG_MAX_BYTES);
    if (!content) throw bounded_file::to_exception("cannot read the ledger", path, content.error());
    if (!*content) return "";
    if (!text::is_valid_utf8(**content))
        throw fs::filesystem_error("the ledger is not UTF-8 text", path,
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    return std::move(**content);
}

// seq and prev_hash continue the tail; a tail without an integer seq falls back on the count,
// one without a hash restarts the linkage (which the chain check then reports).
Map next_record(const std::vector<LedgerRecord>& existing, std::string_view event, const Map& data,
                const AppendOptions& options, Value agent) {
    const LedgerRecord* tail = existing.empty() ? nullptr : &existing.back();
    const Value* tail_seq = tail ? tail->find("seq") : nullptr;
    const std::int64_t seq = tail_seq && tail_seq->is_int()
                                 ? tail_seq->as_int() + 1
                                 : static_cast<std::int64_t>(existing.size()) + 1;
    const Value* tail_hash = tail ? tail->find("hash") : nullptr;
    const bool links = tail_hash && tail_hash->truthy();

    Map record;
    record.set("seq", seq);
    record.set("ts", utc_now());
    record.set("session_id", options.session_id ? Value(*options.session_id) : Value());
    record.set("agent", std::move(agent));
    record.set("event", event);
    record.set("data", data);
    record.set("provenance", options.provenance);
    record.set("prev_hash", links ? *tail_hash : Value(GENESIS));
    record.set("hash", record_hash(record));
    return record;
}

// The whole line or nothing, and a failure that names its own cause ("No space left on device").
void append_line(const fs::path& repo_root, const fs::path& path, const std::string& line) {
    const repository_files::RepositoryFiles files(repo_root);
    if (auto made = files.make_folder(path.parent_path()); !made)
        throw fs::filesystem_error("cannot create the ledger folder", path.parent_path(),
                                   made.error());
    const auto appended = files.append(path, line + "\n", fs::perms(0666));
    if (!appended)
        throw fs::filesystem_error("cannot append to the ledger", path, appended.error());
}

}  // namespace

bool is_valid_slug(std::string_view slug) { return attestation_fields::is_change_spec_slug(slug); }

std::string record_line(const Map& record) {
    return json::dump(record, {.layout = json::Layout::compact});
}

std::string record_hash(const Map& record) {
    Map body = record;
    body.erase("hash");
    return sha256_hex(canonical_json(body));
}

std::string utc_now() { return time::utc_stamp_now(); }

std::string file_sha256(const fs::path& path) {
    // A FIFO or a device under a reference would block or never end: only regular files hash,
    // judged on the open descriptor.
    auto file = bounded_file::RegularFile::open(path);
    if (!file) throw bounded_file::to_exception("cannot hash", path, file.error());
    constexpr std::size_t CHUNK = std::size_t{1} << 16;
    Sha256 digest;
    for (std::uint64_t at = 0;;) {
        auto chunk = file->read_at(at, CHUNK);
        if (!chunk) throw bounded_file::to_exception("cannot read", path, chunk.error());
        if (chunk->empty()) return digest.hex_digest();
        at += chunk->size();
        digest.update(*chunk);
    }
}

std::optional<std::string> detect_agent() {
    return adapter::debug_guarded("Could not detect the active agent for a ledger record",
                                  std::optional<std::string>{}, []() -> std::optional<std::string> {
                                      const adapter::AgentAdapter* active =
                                          adapter_registry::detect_active_agent();
                                      if (active == nullptr) return std::nullopt;
                                      return active->name();
                                  });
}

LedgerRecord append(const fs::path& repo_root, std::string_view slug, std::string_view event,
                    const Map& data, const AppendOptions& options) {
    validate_append(slug, options.provenance);
    repository_files::RepositoryFiles(repo_root).require_folder(paths::ledger_dir(repo_root));
    const fs::path path = paths::ledger_jsonl(repo_root, slug);
    // The agent is found before the lock: asking every adapter is the slow part, and other
    // appenders wait for as long as the lock is held.
    Value agent;
    if (options.agent && !options.agent->empty())
        agent = *options.agent;
    else if (auto detected = detect_agent())
        agent = std::move(*detected);
    // Fail-open: without the lock in time the append goes ahead, and a rare interleave shows
    // up later as a chain break.
    return sidecar_lock::locked(path, [&](bool) {
        LedgerRecord record =
            next_record(read(repo_root, slug), event, data, options, std::move(agent));
        append_line(repo_root, path, record_line(record));
        return record;
    });
}

std::vector<LedgerRecord> read(const fs::path& repo_root, std::string_view slug) {
    if (!is_valid_slug(slug)) return {};
    const fs::path path = paths::ledger_jsonl(repo_root, slug);
    const std::string content = read_ledger_text(repo_root, path);
    std::vector<LedgerRecord> records;
    json_lines::Decoder decoder;
    for (std::string_view line : text::splitlines(content)) {
        line = text::strip(line);
        if (line.empty()) continue;
        auto parsed = parse_record_line(decoder, line);
        if (parsed && parsed->is_map()) records.push_back(std::move(parsed->as_map()));
    }
    return records;
}

ChainCheck verify_chain(const std::vector<LedgerRecord>& records) {
    std::string previous(GENESIS);
    std::int64_t expected = 1;
    for (const LedgerRecord& record : records) {
        const Value* seq = record.find("seq");
        const Value* prev_hash = record.find("prev_hash");
        const Value* hash = record.find("hash");
        const bool seq_ok = seq && seq->is_int() && seq->as_int() == expected;
        const bool link_ok =
            prev_hash && prev_hash->is_string() && prev_hash->as_string() == previous;
        const bool hash_ok = hash && hash->is_string() && hash->as_string() == record_hash(record);
        if (!seq_ok || !link_ok || !hash_ok)
            return {false, seq && seq->is_int() ? seq->as_int() : expected};
        previous = hash->as_string();
        ++expected;
    }
    return {};
}

}  // namespace tavrin::process_ledger
