/*
 * Supplies the default behaviour of agent adapters, the tolerant value conversions and the search
 * of transcripts for commit ids. The public getters route through debug_guarded to a lookup or
 * collect step, which calls the matching function pointer in readers_ or returns an empty result
 * when that pointer is null. ShaMatcher indexes the wanted ids once in its constructor;
 * scan_transcript then reads a file line by line and passes each line to found_in. It reports
 * sessions that mention an id apart from those whose calls fall near the commit time, and
 * merge_scan joins the two with the producers first.
 */
#include "tavrin/agents/adapter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::adapter {
namespace {

// An unset optional becomes a default-constructed Value, so to_dict can write its key either way.
template <class T>
Value optional_value(const std::optional<T>& value) {
    return value ? Value(*value) : Value();
}

// Byte classes of the mention scan, looked up once per byte of a transcript: letters, digits,
// '_' and non-ASCII bytes (a non-ASCII letter) join a token; hex digits can spell a commit id.
enum ByteClass : std::uint8_t { WORD = 1, HEX = 2 };

// Built at compile time. 'a' gets 3 (WORD and HEX), 'g' gets 1 and '-' gets 0. Every hex digit is
// also a word byte, so a run of hex digits always lies whole inside one token.
constexpr std::array<std::uint8_t, 256> BYTE_CLASSES = [] {
    std::array<std::uint8_t, 256> classes{};
    for (unsigned c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        classes[c] = static_cast<std::uint8_t>(
            (digit || lower || upper || c == '_' || c >= 0x80 ? WORD : 0) | (hex ? HEX : 0));
    }
    return classes;
}();

// The cast matters where char is signed: a non-ASCII byte would otherwise be a negative index.
std::uint8_t byte_class(char c) { return BYTE_CLASSES[static_cast<unsigned char>(c)]; }
bool is_hex(char c) { return (byte_class(c) & HEX) != 0; }

// The value of a hex digit, for either case.
unsigned hex_value(char c) {
    // Valid for hex digits only, which callers check first. Setting bit 0x20 lowers a letter: 'B'
    // (0x42) becomes 'b' (0x62), giving 11.
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The first SHA_PREFIX_LENGTH hex digits of `hex` as one number: the key ids are grouped by,
// the same for either case.
std::uint32_t prefix_key(std::string_view hex) {
    // The text must hold at least SHA_PREFIX_LENGTH hex digits, since the loop doesn't check its
    // size. Each digit takes four bits, so the 32-bit key has room for eight; a longer prefix
    // would push the first digits out.
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < ShaMatcher::SHA_PREFIX_LENGTH; ++i)
        key = key << 4 | hex_value(hex[i]);
    return key;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// Whether the hex digits of `token` begin the lower-cased id, ignoring the token's case.
bool begins_id(std::string_view token, std::string_view lowered_id) {
    // The token may abbreviate the id but not extend it: a full id in the text doesn't match a
    // wanted id that was given in short form.
    if (token.size() > lowered_id.size()) return false;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if ((token[i] | 0x20) != lowered_id[i]) return false;  // hex digits and their lower case
    }
    return true;
}

// Keeps the order of first appearance. The search is linear, which suits short lists.
void append_unique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

// ---- AgentTelemetry ------------------------------------------------------------------------

Map AgentTelemetry::to_dict() const {
    // Every key is written even when its value is unset, so a reader can't take a missing key as
    // the sign of missing data.
    return Map{
        {"tokens", optional_value(tokens)},
        {"model", optional_value(model)},
        {"api_call_count", optional_value(api_call_count)},
        {"completeness", completeness},
        {"session_id_match", optional_value(session_id_match)},
        {"tool_breakdown", optional_value(tool_breakdown)},
        {"tavrin_tool_usage", optional_value(tavrin_tool_usage)},
        {"skill_calls", optional_value(skill_calls)},
        {"memory_reads", optional_value(memory_reads)},
        {"skills_used", optional_value(skills_used)},
        {"subagent_tokens", optional_value(subagent_tokens)},
        {session_facts::CONTEXT_MAKEUP_KEY, optional_value(context_makeup)},
    };
}

Map AdapterTraits::default_capabilities() {
    return Map{{"tokens", false},
               {"trace", false},
               {"writes", false},
               {"steps", false},
               {"makeup", false}};
}

// ---- AgentAdapter defaults -----------------------------------------------------------------

std::optional<std::string> AgentAdapter::get_session_id(const fs::path& repo_root) const {
    // The lookup runs inside the lambda, so its work happens under debug_guarded; the message and
    // the empty result are passed alongside. The three getters below follow the same pattern.
    return debug_guarded("Adapter " + name() + " failed to detect a session id", std::nullopt,
                         [&] { return lookup_session_id(repo_root); });
}

std::optional<AgentTelemetry> AgentAdapter::get_telemetry_for_session(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
    return debug_guarded(name() + " telemetry extraction failed", std::nullopt,
                         [&] { return collect_telemetry(repo_root, session_id); });
}

std::optional<session_facts::SessionFacts> AgentAdapter::get_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
    return debug_guarded(name() + " session facts extraction failed", std::nullopt,
                         [&] { return collect_session_facts(repo_root, session_id); });
}

ShaSessions AgentAdapter::sessions_mentioning(
    const fs::path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<CommitTimes>& commit_times) const {
    return debug_guarded(name() + " session scan failed", ShaSessions{},
                         [&] { return scan_for_commits(repo_root, shas, since, commit_times); });
}

// A null entry in readers_ means the agent has no such reader, and the result is then the same as
// when nothing was found. The collect and scan steps below share this rule.
std::optional<std::string> AgentAdapter::lookup_session_id(const fs::path& repo_root) const {
    if (readers_.lookup_session_id == nullptr) return std::nullopt;
    return readers_.lookup_session_id(repo_root);
}

std::optional<AgentTelemetry> AgentAdapter::collect_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
    if (readers_.collect_telemetry == nullptr) return std::nullopt;
    return readers_.collect_telemetry(repo_root, session_id);
}

std::optional<session_facts::SessionFacts> AgentAdapter::collect_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
    if (readers_.collect_session_facts == nullptr) return std::nullopt;
    return readers_.collect_session_facts(repo_root, session_id);
}

ShaSessions AgentAdapter::scan_for_commits(const fs::path& repo_root,
                                           const std::vector<std::string>& shas,
                                           std::optional<double> since,
                                           const std::optional<CommitTimes>& commit_times) const {
    if (readers_.scan_for_commits == nullptr) return {};
    return readers_.scan_for_commits(repo_root, shas, since, commit_times);
}

std::string AgentAdapter::session_facts_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
    // Without a reader of its own for the reason, the adapter answers with this fixed word instead
    // of an empty text.
    if (readers_.session_facts_failure_reason == nullptr) return "unsupported";
    return readers_.session_facts_failure_reason(repo_root, session_id);
}

HookRow make_hook_row(std::string_view type, const HookRowSpec& spec) {
    // HookRowSpec holds string views. Each is copied into a string here, so the row stays valid
    // after the spec's text is gone; an absent matcher or condition stays absent rather than
    // turning into an empty string.
    const auto owned = [](std::optional<std::string_view> text) {
        return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    return {.type = std::string(type),
            .event = std::string(spec.event),
            .matcher = owned(spec.matcher),
            .condition = owned(spec.condition),
            .command = std::string(spec.command),
            .phase = std::string(spec.phase),
            .user_level = spec.user_level};
}

std::vector<HookRow> make_hook_rows(std::string_view type, std::span<const HookRowSpec> specs) {
    std::vector<HookRow> rows;
    for (const HookRowSpec& spec : specs) rows.push_back(make_hook_row(type, spec));
    return rows;
}

HookRow session_sync_row(std::string_view type) {
    return make_hook_row(type, {.event = "SessionStart",
                                .command = "tavrin sync --session-start",
                                .phase = "session_sync"});
}

// An empty variable counts as unset, but one holding only spaces counts as set, unlike in
// detect_session, which strips the value first.
bool env_is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool AgentAdapter::detect_session() const {
    // One variable with visible text is enough. A value of only whitespace doesn't count as a
    // session.
    return std::ranges::any_of(session_id_env_vars(), [](const std::string& variable) {
        const char* value = std::getenv(variable.c_str());
        return value != nullptr && !text::strip(value).empty();
    });
}

std::optional<fs::path> nearest_file_upwards(const fs::path& relative) {
    // Starts from the canonical working directory, so the climb follows real parents rather than
    // symbolic links. Both calls here throw if the working directory can't be resolved.
    for (fs::path dir = fs::canonical(fs::current_path());; dir = dir.parent_path()) {
        const fs::path candidate = dir / relative;
        std::error_code error;
        // The error_code overload treats a directory that can't be examined as one without the
        // file, and the climb goes on.
        if (fs::is_regular_file(candidate, error)) return candidate;
        // The root is its own parent. Testing this after the candidate means the root itself is
        // searched too before giving up.
        if (dir == dir.parent_path()) return std::nullopt;
    }
}

void AgentAdapter::write_skills(const fs::path&, const List&) const {}

bool AgentAdapter::npx_covers_skills(const fs::path&) const { return false; }

std::optional<AttentionItem> AgentAdapter::map_attention_event(const Value&) const {
    return std::nullopt;
}

// By default only the current session is known, so the list has one id or none; an empty id counts
// as none. list_sessions builds its rows from this list.
std::vector<std::string> AgentAdapter::list_session_ids(const fs::path& repo_root) const {
    auto current = get_session_id(repo_root);
    if (!current || current->empty()) return {};
    return {*current};
}

List AgentAdapter::list_sessions(const fs::path& repo_root) const {
    List rows;
    for (auto& id : list_session_ids(repo_root)) rows.push_back(Map{{"id", std::move(id)}});
    return rows;
}

SessionFactsResult AgentAdapter::get_session_facts_result(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
    // The reason is worked out only when there are no facts, so a result never carries both. It
    // has a guard of its own, separate from the one around the facts.
    auto facts = get_session_facts(repo_root, session_id);
    if (facts) return {std::move(facts), std::nullopt};
    auto reason = debug_guarded(
        "Session facts failure reason of " + name() + " failed", std::optional<std::string>(),
        [&] { return std::optional(session_facts_failure_reason(repo_root, session_id)); });
    return {std::nullopt, std::move(reason)};
}

// ---- Tolerant conversions ------------------------------------------------------------------

std::int64_t safe_int(const Value& value) {
    // Anything that can't be read as a number gives 0, so callers can't tell a bad value from a
    // real zero. Floats are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
    if (value.is_int()) return value.as_int();
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    if (value.is_float()) {
        const double number = std::trunc(value.as_float());
        // Converting a double outside the integer's range is undefined behaviour, so NaN,
        // infinities and magnitudes from this limit up give 0 instead.
        constexpr double limit = 9.2e18;  // inside the range of std::int64_t
        return std::isfinite(number) && std::fabs(number) < limit
                   ? static_cast<std::int64_t>(number)
                   : 0;
    }
    if (value.is_string()) return parse_decimal_int(value.as_string()).value_or(0);
    return 0;
}

std::optional<std::int64_t> parse_decimal_int(std::string_view text) {
    std::string_view digits = text::strip(text);
    // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand. The
    // check after it refuses "+-5", which would otherwise be read as -5.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return std::nullopt;
    }
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // The whole text must be consumed: " 42 " gives 42 after stripping, while "42x", an empty text
    // and a number too large for 64 bits give nothing.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> resolved_text(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so a path
    // that doesn't exist yet still gets a text.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) return std::nullopt;
    resolved = resolved.lexically_normal();
    // Drops a trailing slash, so "/a/b/" and "/a/b" give the same text. The root has no relative
    // part and stays "/".
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved.string();
}

std::optional<double> parse_iso_time(const Value& value) {
    if (!value.is_string()) return std::nullopt;
    const auto parsed = time::parse_iso(text::strip(value.as_string()));
    if (!parsed) return std::nullopt;
    // The result is in seconds since the epoch with the fraction kept, the unit that
    // scan_transcript compares with commit times.
    const auto since_epoch = time::to_time_point(*parsed).time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

// ---- ShaMatcher ----------------------------------------------------------------------------

ShaMatcher::ShaMatcher(const std::vector<std::string>& shas) {
    for (const auto& sha : shas) {
        // Ids that are too short or hold other characters are skipped silently. This check is what
        // lets prefix_key read the prefix without testing it.
        if (sha.size() < SHA_PREFIX_LENGTH || !std::all_of(sha.begin(), sha.end(), is_hex))
            continue;
        std::string lowered = ascii_lower(sha);
        // Ids that differ only in case count as one, and the first spelling given is the one
        // reported.
        if (std::find(lowered_.begin(), lowered_.end(), lowered) != lowered_.end()) continue;
        std::string prefix = lowered.substr(0, SHA_PREFIX_LENGTH);
        // The index is taken before the push, so it names the slot this id is about to fill.
        // shas_, lowered_ and prefixes_ must grow together, because one index serves them all.
        by_prefix_[prefix_key(prefix)].push_back(shas_.size());
        shas_.push_back(sha);
        lowered_.push_back(std::move(lowered));
        prefixes_.push_back(std::move(prefix));
    }
}

// Most of a transcript holds no run of SHA_PREFIX_LENGTH hex digits, and only such a run can
// be a mention. The scan looks for those runs first, checking one byte in SHA_PREFIX_LENGTH
// where it can, and tokenizes only around each run: it follows the escapes from a nearby byte
// that no escape can cover, then reads the run's token whole.
std::vector<std::string> ShaMatcher::found_in(std::string_view text) const {
    // May hold the same id more than once when the text repeats it; scan_transcript removes the
    // repeats.
    std::vector<std::string> mentions;
    // Tokenizing resumes here: no escape or token is under way at this byte.
    std::size_t pos = 0;
    for (std::size_t run; (run = next_hex_run(text, pos)) != std::string_view::npos;) {
        std::size_t start = run;  // where the word characters that reach the run begin
        while (start > pos && (byte_class(text[start - 1]) & WORD) != 0) --start;
        // An escape that ends inside those word characters shortens the token or hides the run.
        const std::size_t resumed = skip_escapes(text, escape_free_point(text, pos, start), run);
        // Take the bytes \nabc1234 with a prefix length of 7, for instance. The run starts at 2
        // and the walk back reaches the n at 1, but the escape covers 0 and 1, so resumed is 2 and
        // the token is abc1234 without the n.
        if (resumed > run) {  // the run began inside an escape such as "\u00ab"
            pos = resumed;
            continue;
        }
        start = std::max(start, resumed);
        // The bit survives only if every byte of the token is a hex digit, so a hex run inside a
        // longer word is no mention. The loop also leaves pos at the token's end, past the run,
        // which guarantees progress.
        std::uint8_t all = HEX;
        for (pos = start; pos < text.size() && (byte_class(text[pos]) & WORD) != 0; ++pos)
            all &= byte_class(text[pos]);
        if (all == HEX) match_token(text.substr(start, pos - start), mentions);
    }
    return mentions;
}

std::size_t ShaMatcher::next_hex_run(std::string_view text, std::size_t from) {
    constexpr std::size_t length = SHA_PREFIX_LENGTH;
    std::size_t pos = from;
    while (pos + length <= text.size()) {
        // Every run that starts in [pos, pos + length) covers its last byte.
        const std::size_t last = pos + length - 1;
        // No run of the full length can cross this byte, so the whole stretch up to it is skipped
        // after a single look.
        if (!is_hex(text[last])) {
            pos = last + 1;
            continue;
        }
        std::size_t start = last;
        while (start > pos && is_hex(text[start - 1])) --start;
        std::size_t end = last + 1;
        while (end < start + length && end < text.size() && is_hex(text[end])) ++end;
        // The start returned is the first digit of its run at or after the starting position,
        // because the search resumes just past a byte that is no hex digit.
        if (end == start + length) return start;
        pos = end + 1;  // text[end] is no hex digit, so no run starts at or before it
    }
    return std::string_view::npos;
}

std::size_t ShaMatcher::escape_free_point(std::string_view text, std::size_t floor,
                                          std::size_t at) {
    // The longest escape, "\uXXXX", covers the five bytes after its backslash.
    constexpr std::size_t reach = 5;
    // Each backslash found moves the point back and restarts the five-byte look behind it, so a
    // chain of escapes is followed to its beginning. The search stops at floor, where no escape is
    // under way.
    std::size_t point = at;
    for (std::size_t look = point; look > floor && point - look < reach;) {
        if (text[--look] == '\\') point = look;
    }
    return point;
}

std::size_t ShaMatcher::skip_escapes(std::string_view text, std::size_t from, std::size_t until) {
    // A token ends at a backslash, and an escape begins at each backslash the tokenizer meets:
    // "\n" covers two bytes and "\u0027" six.
    std::size_t pos = from;
    while (pos < until) {
        const std::size_t backslash = text.find('\\', pos);
        if (backslash >= until) break;
        // Stepping over whole escapes keeps pairs right: in \\n the first two bytes are one escape
        // and the n is plain text. The result can lie past until, which tells found_in that the
        // run began inside an escape.
        pos = backslash + (backslash + 1 < text.size() && text[backslash + 1] == 'u' ? 6 : 2);
    }
    return pos;
}

void ShaMatcher::match_token(std::string_view token, std::vector<std::string>& mentions) const {
    // Keeps prefix_key from reading past the end of a short token.
    if (token.size() < SHA_PREFIX_LENGTH) return;
    const auto candidates = by_prefix_.find(prefix_key(token));
    if (candidates == by_prefix_.end()) return;
    // Ids sharing the prefix are all compared, so an abbreviated token that fits several of them
    // reports each one.
    for (std::size_t index : candidates->second) {
        if (begins_id(token, lowered_[index])) mentions.push_back(shas_[index]);
    }
}

std::pair<std::vector<std::string>, std::vector<std::string>> ShaMatcher::scan_transcript(
    const fs::path& path, const std::optional<CommitTimes>& commit_times,
    const CallTimeReader& call_time, std::size_t max_line_bytes,
    const LineFilter& mentions_in) const {
    std::vector<std::string> found;
    std::vector<std::string> produced;
    // Producers are sought only when there are commit times and a way to read a line's call time;
    // otherwise the second list stays empty.
    const bool look_for_producers = commit_times && !commit_times->empty() && call_time;
    bounded_file::LineReader lines(path, max_line_bytes);
    while (const auto line = lines.next()) {
        const std::vector<std::string> mentions = found_in(*line);
        // The filter runs only on lines with a mention, and an empty filter accepts them all. It
        // doesn't affect the producer check below, which needs no mention in the line.
        if (!mentions.empty() && (!mentions_in || mentions_in(*line)))
            for (const auto& sha : mentions) append_unique(found, sha);
        if (!look_for_producers) continue;
        const auto when = call_time(*line);
        if (!when) continue;
        // The window includes its start and excludes its end. For a commit at 100, a call at 100.9
        // counts and one at 101.0 doesn't. Ids without a commit time are passed over.
        for (const auto& sha : shas_) {
            auto commit_time = commit_times->find(sha);
            if (commit_time == commit_times->end()) continue;
            // Commit times have whole seconds: a call in the commit's own second still counts.
            if (*when >= commit_time->second - PRODUCER_WINDOW_SECONDS &&
                *when < commit_time->second + 1.0)
                append_unique(produced, sha);
        }
    }
    return {found, produced};
}

ShaSessions merge_scan(const ShaSessions& mentioned, const ShaSessions& produced) {
    ShaSessions merged;
    // Going through the producers first puts them ahead of sessions that merely mention the id,
    // and a session in both appears once. An id whose session lists are empty gets no entry.
    for (const auto& [sha, sessions] : produced) {
        for (const auto& session : sessions) append_unique(merged[sha], session);
    }
    for (const auto& [sha, sessions] : mentioned) {
        for (const auto& session : sessions) append_unique(merged[sha], session);
    }
    return merged;
}

}  // namespace tavrin::adapter
