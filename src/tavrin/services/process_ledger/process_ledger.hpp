#pragma once
// The process ledger: one append-only JSON Lines file per in-flight change slug, each line a
// record chained to its predecessor by a SHA-256 hash; the milestones written into it and the
// rule that says which of them count; the process section an attestation derives from it; and
// the pointer files that bind agent sessions to the change they work on.
//
// The chain is tamper evidence against casual edits, not a proof: a local actor can rewrite a
// whole ledger consistently. Readers report it as `chain_verified` and claim no more.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::process_ledger {

namespace fs = std::filesystem;

using NameSet = std::set<std::string, std::less<>>;

// ---- Ledger file and hash chain ------------------------------------------------------------

// The `prev_hash` of the first record of a chain.
inline constexpr std::string_view GENESIS = "genesis";

// Who witnessed an event: a hand-typed claim, the system from a tool event it observed, or the
// hosted platform.
inline constexpr std::string_view PROVENANCE_SELF = "self";
inline constexpr std::string_view PROVENANCE_HARNESS = "harness";
inline constexpr std::string_view PROVENANCE_PLATFORM = "platform";
inline const NameSet PROVENANCE_LEVELS{"harness", "platform", "self"};
// Also what readers assume for a record written before records carried a provenance.
inline constexpr std::string_view DEFAULT_PROVENANCE = PROVENANCE_SELF;

// A write that fails validation; the message is shown to the user unchanged.
class LedgerValidationError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Whether `slug` is a change slug as a whole: a lower-case ASCII letter or digit, then
// lower-case ASCII letters, digits, "_" and "-".
bool is_valid_slug(std::string_view slug);

// One record as stored: seq, ts, session_id, agent, event, data, provenance, prev_hash, hash.
using LedgerRecord = Map;

struct AppendOptions {
    std::optional<std::string> agent;       // empty or none: the detected agent, else null
    std::optional<std::string> session_id;  // stored as given (null when none)
    std::string provenance = std::string(DEFAULT_PROVENANCE);
};

// Appends one record to the slug's ledger under the ledger's sidecar lock (fail-open: after 5
// seconds the append goes ahead without it) and returns the record written. Raises
// LedgerValidationError for a bad slug or provenance before touching any file; an I/O error,
// or a ledger that is not UTF-8, reaches the caller and nothing is written.
LedgerRecord append(const fs::path& repo_root, std::string_view slug, std::string_view event,
                    const Map& data, const AppendOptions& options = {});

// The slug's records in file order; lines that are blank, not JSON or not objects are skipped.
// Empty for an invalid slug or a missing ledger. A ledger that cannot be read or is not UTF-8
// raises.
std::vector<LedgerRecord> read(const fs::path& repo_root, std::string_view slug);

struct ChainCheck {
    bool ok = true;
    // The seq of the first record that breaks the chain (the expected seq when the record has
    // no integer seq); none when the chain holds.
    std::optional<std::int64_t> first_bad_seq;
    friend bool operator==(const ChainCheck&, const ChainCheck&) = default;
};

// Checks sequence continuity from 1, linkage to the previous hash from "genesis" and each
// recomputed hash. Member order inside a line does not matter. An empty list verifies.
ChainCheck verify_chain(const std::vector<LedgerRecord>& records);

// SHA-256 over the record's canonical form (its `hash` member left out): compact JSON, every
// object's keys sorted by code point at every depth, everything outside printable ASCII
// escaped.
std::string record_hash(const Map& record);

// The record as one ledger line (without the line feed): compact, ASCII-escaped, members in
// their stored order.
std::string record_line(const Map& record);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now();

// SHA-256 of a file's full contents; raises std::filesystem::filesystem_error for a missing,
// unreadable or non-regular file.
std::string file_sha256(const fs::path& path);

// The name of the agent this process runs under, or none; never fails for an ordinary error.
std::optional<std::string> detect_agent();

// ---- Milestone marking ---------------------------------------------------------------------

inline constexpr std::string_view MILESTONE_EVENT = "milestone";

inline constexpr std::string_view KIND_SPEC_APPROVED = "spec-approved";
inline constexpr std::string_view KIND_REVIEW_ROUND = "review-round";
inline constexpr std::string_view KIND_TESTS_RUN = "tests-run";
inline constexpr std::string_view KIND_SEALED = "sealed";
// Every accepted kind; iteration gives the alphabetical order messages list them in.
extern const NameSet MILESTONE_KINDS;

struct MarkOptions {
    // A file inside the repository (relative to the root, or absolute): stored as given, with
    // the SHA-256 of its contents, so later drift of the file shows.
    std::optional<std::string> ref;
    // Stored for any kind; a "review-round" round must exceed every earlier one.
    std::optional<std::int64_t> round;
    // Stored when not empty. A leading NAME=value assignment of its `cmd` is kept only as
    // "NAME=…": ledgers leave the machine with the commit, raw commands must not.
    std::optional<Map> evidence;
    std::optional<std::string> agent;
    std::optional<std::string> session_id;
    std::string provenance = std::string(DEFAULT_PROVENANCE);
};

// Validates a milestone (kind, reference, review round, then slug and provenance) and appends
// it as a "milestone" record. Raises LedgerValidationError for the first failing check, and
// nothing is written; an unhashable reference or an unreadable ledger raises its I/O error.
LedgerRecord mark_milestone(const fs::path& repo_root, std::string_view slug, std::string_view kind,
                            const MarkOptions& options = {});

// ---- Milestone crediting -------------------------------------------------------------------
// Ledgers are hand-editable: none of these functions fails on the shapes stored data can take.

// A milestone record's data members, then `evidence` (always an object), `ts`, `seq`,
// `session_id` and `provenance` from the record.
using Milestone = Map;

// The milestones of `records` in order; other events are left out, and milestone records whose
// kind is not a string or whose data is not an object are dropped with a DEBUG line.
std::vector<Milestone> milestones(const std::vector<LedgerRecord>& records);

// The one rule of whether a milestone counts: a kind is needed; a "tests-run" counts unless it
// was auto-marked by the harness or its recorded exit positively reports a failure.
bool is_credited(const Milestone& milestone);

// The milestone's evidence when it is an object; otherwise an empty object.
Map evidence_of(const Milestone& milestone);

// Why a milestone does not count, in lower case for embedding in a sentence; "" when it does.
std::string why_uncredited(const Milestone& milestone);

// The milestones of `kind` that were recorded but do not count, in input order.
std::vector<Milestone> uncredited(const std::vector<Milestone>& ms, std::string_view kind);

// The kinds present among `ms` that count.
NameSet credited_kinds(const std::vector<Milestone>& ms);

namespace detail {
// The `exit` of the milestone's evidence; null when absent.
Value exit_reported(const Milestone& milestone);
// False only when the reported exit positively says the run failed.
bool exit_says_passed(const Milestone& milestone);
}  // namespace detail

// ---- Sealed and in-flight slugs, and the process section ------------------------------------

// Whether the slug's live ledger holds a "sealed" milestone, whatever its provenance.
bool is_sealed(const fs::path& repo_root, std::string_view slug);

// What a listing of changes in flight does with one change: its slug and its ledger's records
// in file order (empty for a change without a ledger).
using InFlightVisitor =
    std::function<void(const std::string& slug, const std::vector<LedgerRecord>& records)>;

// Visits the change directories and live ledgers of the repository whose names are valid slugs
// and which are not sealed, sorted, each once, each ledger read once and held only during its
// visit. A ledger that cannot be read is left out (DEBUG line) and the listing goes on; a
// folder of changes or ledgers that cannot be listed raises std::filesystem::filesystem_error
// before any visit.
void for_each_in_flight(const fs::path& repo_root, const InFlightVisitor& visit);
// The slugs for_each_in_flight visits.
std::vector<std::string> in_flight_slugs(const fs::path& repo_root);

// The `process` section of an attestation, derived from the slug's live ledger: tier, slug,
// ledger {records, head, chain_verified}, milestones, review_rounds, and `tests` and `spec`
// when there is something to say. None when the ledger yields no record.
std::optional<Map> derive_process_section(const fs::path& repo_root, std::string_view slug);

// ---- Session-to-slug pointers --------------------------------------------------------------

// A pointer expires this many seconds after its last write; reading never renews it.
inline constexpr std::int64_t POINTER_TTL_SECONDS = 21600;
// The key shared by every invocation without a session identity.
inline constexpr std::string_view DEFAULT_POINTER_KEY = "default";

struct SessionIdentity {
    std::string provider;  // canonical agent name
    std::string session_id;
    friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

// The caller's identity: the agent from the argument or TAVRIN_AGENT; the session id from
// TAVRIN_LOOP_SESSION_ID, the argument or TAVRIN_SESSION_ID, in that order, else the agent's
// own session variable. None unless both are known.
std::optional<SessionIdentity> session_identity(const std::optional<std::string>& agent,
                                                const std::optional<std::string>& session_id);

// "default" without an identity; otherwise "<provider>-<session id>" with every character that
// is not alphanumeric, "_" or "-" replaced by "-", cut to 128 characters.
std::string resolve_pointer_key(const std::optional<std::string>& session_id,
                                const std::optional<std::string>& agent);

// Removes every pointer file that names `slug` (the "default" one included); a pointer that
// cannot be read or removed is skipped.
void clear_pointers_for_slug(const fs::path& repo_root, std::string_view slug);

struct SlugQuery {
    std::optional<std::string> explicit_slug;
    std::optional<std::string> session_id;
    std::optional<std::string> agent;
};

// The change an interactive command acts on: the explicit slug, the session's pointer, the
// "default" pointer, the sole in-flight slug, and, when `allow_mint`, a fresh ad-hoc slug
// bound to the caller's key. None only when minting is not allowed.
std::optional<std::string> resolve_slug(const fs::path& repo_root, const SlugQuery& query,
                                        bool allow_mint = true);

// The change of exactly this session: the explicit slug or the session's own pointer, never a
// fallback.
std::optional<std::string> resolve_session_slug(const fs::path& repo_root, const SlugQuery& query);

// Binds the caller's session to a freshly minted ad-hoc slug and returns it; none, and nothing
// written, without an identity.
std::optional<std::string> bind_session_slug(const fs::path& repo_root,
                                             const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& agent);

namespace detail {
// The pointer's mapping when it exists, has not expired (an expired one is deleted) and names
// a slug; none otherwise.
std::optional<Map> read_pointer(const fs::path& repo_root, std::string_view key);
void write_pointer(const fs::path& repo_root, std::string_view key, std::string_view slug,
                   const std::optional<std::string>& session_id);
// "adhoc-<UTC %Y%m%d>-<n>" with the first n that is neither in flight nor has a ledger file.
std::string mint_adhoc_slug(const fs::path& repo_root);
}  // namespace detail

}  // namespace tavrin::process_ledger
