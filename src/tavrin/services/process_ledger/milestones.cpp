// Milestones: validation at write time, and the one rule of which recorded milestones count.

#include <algorithm>
#include <cmath>

#include "tavrin/agents/tool_histogram.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/tools/tool_files.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::process_ledger {

// Consulted at write time only: mark_milestone refuses other kinds, while the reading functions do
// not look here, so an unlisted kind in a hand-edited ledger can still be credited. A new kind
// must be added to this set before mark_milestone can record it.
const NameSet MILESTONE_KINDS{
    "spec-approved",   "wave-verified", "review-round", "review-clean",     "tests-run",
    "dod-checked",     "sealed",        "released",     "bypassed-control", "human-approved",
    "rules-evaluated", "scope-changed", "gate-yield",
};

namespace {

// Texts longer than this are not parsed as an exit status.
constexpr std::size_t MAX_EXIT_TEXT = 32;

std::string joined_kinds() {
    std::string joined;
    for (const auto& kind : MILESTONE_KINDS) joined += (joined.empty() ? "" : ", ") + kind;
    return joined;
}

// A null pointer or a non-string value is simply unequal, so results of find and get can be passed
// in unchecked.
bool is_string(const Value* value, std::string_view expected) {
    return value && value->is_string() && value->as_string() == expected;
}

// The highest integer round of the review rounds already recorded, 0 without any.
std::int64_t last_review_round(const fs::path& repo_root, std::string_view slug) {
    // Starting from 0 makes 1 the lowest round a first review can record. Taking the maximum
    // rather than the last entry means rounds 1, 3, 2 on file still require 4 or more.
    std::int64_t last = 0;
    for (const LedgerRecord& record : read(repo_root, slug)) {
        const Value* data = record.find("data");
        if (!data || !data->is_map() || !is_string(data->get("kind"), KIND_REVIEW_ROUND)) continue;
        const Value* round = data->get("round");
        if (round && round->is_int()) last = std::max(last, round->as_int());
    }
    return last;
}

// The hash is taken from the resolved path, but the ref is stored as given. A directory passes the
// existence check and then fails in file_sha256, which raises an I/O error instead of a validation
// error.
void add_reference(const fs::path& repo_root, const std::string& ref, Map& data) {
    const auto resolved = tool_files::resolve_safe_path(ref, repo_root);
    if (!resolved) throw LedgerValidationError("invalid ref: " + resolved.error());
    if (!fs::exists(*resolved)) throw LedgerValidationError("ref does not exist: " + ref);
    data.set("ref", ref);
    data.set("ref_hash", file_sha256(*resolved));
}

// Works on its own copy, so the caller's options keep the unmasked command. Only a string cmd is
// masked; other members pass unchanged.
Map reduced_evidence(Map evidence) {
    if (Value* cmd = evidence.find("cmd"); cmd && cmd->is_string())
        *cmd = tool_histogram::mask_leading_assignments(cmd->as_string());
    return evidence;
}

// The record's seq as a log line shows it.
std::string seq_text(const LedgerRecord& record) {
    const Value* seq = record.find("seq");
    if (!seq) return "None";
    return seq->is_string() ? seq->as_string() : repr(*seq);
}

// An optionally signed base-10 integer with surrounding blanks (digits may be grouped by single
// underscores): none when the text is not one, else whether it is zero. Never overflows.
std::optional<bool> integer_text_is_zero(std::string_view raw) {
    std::string_view digits = text::strip(raw);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    // Refusing an underscore at either end also keeps digits[i - 1] below in range, since the
    // first character is then never an underscore.
    if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
    // Tracks whether every digit is 0 and builds no value: "-0_0" gives true, "+10" false, and
    // "1__0" or "1.5" none.
    bool zero = true;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c == '_' && digits[i - 1] != '_') continue;
        if (c < '0' || c > '9') return std::nullopt;
        zero = zero && c == '0';
    }
    return zero;
}

std::string exit_text(const Value& exit) {
    if (exit.is_string()) return exit.as_string();
    return repr(exit);
}

}  // namespace

LedgerRecord mark_milestone(const fs::path& repo_root, std::string_view slug, std::string_view kind,
                            const MarkOptions& options) {
    if (!MILESTONE_KINDS.contains(kind))
        throw LedgerValidationError("unknown milestone kind " + repr(Value(kind)) +
                                    " (valid: " + joined_kinds() + ")");
    Map data{{"kind", Value(kind)}};
    if (options.ref) add_reference(repo_root, *options.ref, data);
    if (options.round) {
        // An invalid slug reads as no records, so last is 0 here and the slug itself is refused
        // later by append.
        const std::int64_t last = last_review_round(repo_root, slug);
        if (kind == KIND_REVIEW_ROUND && *options.round <= last)
            throw LedgerValidationError("review round must be monotonic: got " +
                                        std::to_string(*options.round) + ", last was " +
                                        std::to_string(last));
        data.set("round", *options.round);
    }
    if (options.evidence && !options.evidence->empty())
        data.set("evidence", reduced_evidence(*options.evidence));
    return append(repo_root, slug, MILESTONE_EVENT, data,
                  {.agent = options.agent,
                   .session_id = options.session_id,
                   .provenance = options.provenance});
}

std::vector<Milestone> milestones(const std::vector<LedgerRecord>& records) {
    std::vector<Milestone> result;
    for (const LedgerRecord& record : records) {
        if (!is_string(record.find("event"), MILESTONE_EVENT)) continue;
        const Value* data = record.find("data");
        const Value* kind = data && data->is_map() ? data->get("kind") : nullptr;
        // A missing or null kind is let through: the milestone stays in the list and is_credited
        // turns it down.
        if (kind && !kind->is_string() && !kind->is_null()) {
            log::debug("Ledger record seq=" + seq_text(record) + " dropped: non-string kind");
            continue;
        }
        if (data && !data->is_null() && !data->is_map()) {
            log::debug("Ledger record seq=" + seq_text(record) + " dropped: data is not an object");
            continue;
        }
        Milestone milestone = data && data->is_map() ? data->as_map() : Map{};
        milestone.set("evidence", evidence_of(milestone));
        // Set after the data members were copied, so the record's own values replace those of the
        // same name inside data; one absent from the record becomes null.
        for (const char* member : {"ts", "seq", "session_id"}) {
            const Value* value = record.find(member);
            milestone.set(member, value ? *value : Value());
        }
        const Value* provenance = record.find("provenance");
        milestone.set("provenance", provenance ? *provenance : Value(DEFAULT_PROVENANCE));
        result.push_back(std::move(milestone));
    }
    return result;
}

Map evidence_of(const Milestone& milestone) {
    const Value* evidence = milestone.find("evidence");
    return evidence && evidence->is_map() ? evidence->as_map() : Map{};
}

namespace detail {

Value exit_reported(const Milestone& milestone) {
    const Map evidence = evidence_of(milestone);
    const Value* exit = evidence.find("exit");
    return exit ? *exit : Value();
}

bool exit_says_passed(const Milestone& milestone) {
    const Value exit = exit_reported(milestone);
    // A reported true counts as a failure, like exit status 1.
    if (exit.is_bool()) return !exit.as_bool();
    if (exit.is_int()) return exit.as_int() == 0;
    if (exit.is_big_int()) return false;  // beyond 64 bits, so never 0
    if (exit.is_float()) {
        const double number = exit.as_float();
        // The fraction is cut off: 0.5 passes as 0 and 1.5 fails as 1. NaN and infinity name no
        // status, so they pass.
        return !std::isfinite(number) || std::trunc(number) == 0.0;
    }
    if (exit.is_string()) {
        const std::string& text = exit.as_string();
        if (text::code_point_count(text) > MAX_EXIT_TEXT) return true;
        // "0" passes and "2" fails; text that is no integer, such as "ok", passes because it does
        // not report a failure.
        return integer_text_is_zero(text).value_or(true);
    }
    return true;  // absent, null, a list or an object: nothing says the run failed
}

}  // namespace detail

bool is_credited(const Milestone& milestone) {
    const Value* kind = milestone.find("kind");
    if (!kind || !kind->truthy()) return false;
    if (!is_string(kind, KIND_TESTS_RUN)) return true;
    // The harness rule is limited to tests-run: other kinds have returned above whatever their
    // provenance. An exit of 0 does not rescue a harness record.
    if (is_string(milestone.find("provenance"), PROVENANCE_HARNESS)) return false;
    return detail::exit_says_passed(milestone);
}

std::string why_uncredited(const Milestone& milestone) {
    if (is_credited(milestone)) return "";
    // Follows the order of is_credited, so the reason matches the test that failed; this one is
    // left for a missing or empty kind. A further tests-run rule there needs its own reason here,
    // or it would be reported as a failing exit.
    if (!is_string(milestone.find("kind"), KIND_TESTS_RUN))
        return "it did not meet the evidence bar";
    if (is_string(milestone.find("provenance"), PROVENANCE_HARNESS))
        return "it was auto-marked by a hook that guessed from the command text, which tavrin no "
               "longer treats as evidence";
    return "it reported a failing exit (" + exit_text(detail::exit_reported(milestone)) + ")";
}

std::vector<Milestone> uncredited(const std::vector<Milestone>& ms, std::string_view kind) {
    std::vector<Milestone> result;
    for (const Milestone& milestone : ms)
        if (is_string(milestone.find("kind"), kind) && !is_credited(milestone))
            result.push_back(milestone);
    return result;
}

// A credited milestone has a kind, but not necessarily a string one, so the type is checked before
// as_string. Repeated kinds collapse in the set.
NameSet credited_kinds(const std::vector<Milestone>& ms) {
    NameSet kinds;
    for (const Milestone& milestone : ms)
        if (is_credited(milestone) && milestone.find("kind")->is_string())
            kinds.insert(milestone.find("kind")->as_string());
    return kinds;
}

}  // namespace tavrin::process_ledger
