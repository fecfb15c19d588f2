/*
 * Wraps PCRE2 so that patterns are compiled once and every search returns a match, no match or an
 * error value. Regex::compile builds a Compiled that is not changed afterwards, which lets copies
 * of a Regex share it across threads. All searches pass through Regex::run, which borrows the
 * calling thread's match data and has collect_match copy the offsets out, so that the next search
 * can reuse the data. find_all repeats run along the subject, and replace builds on find_all.
 */
#include "tavrin/utils/regex.hpp"

// Must come before the PCRE2 header, which uses it to map the unsuffixed names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

namespace tavrin::regex {
namespace {

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    // PCRE2 gives a negative length for an unknown code or a message that does not fit, so the
    // bare number is shown instead.
    if (length < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

ErrorKind kind_of(int code) {
    switch (code) {
        case PCRE2_ERROR_MATCHLIMIT:
            return ErrorKind::match_limit;
        case PCRE2_ERROR_DEPTHLIMIT:
            return ErrorKind::depth_limit;
        case PCRE2_ERROR_HEAPLIMIT:
            return ErrorKind::heap_limit;
        // charge_step returns this code when the budget runs out, and pcre2_match passes it on
        // unchanged.
        case PCRE2_ERROR_CALLOUT:
            return ErrorKind::budget;
        default:
            return ErrorKind::other;
    }
}

std::uint32_t compile_flags(const Options& options) {
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.ignore_case) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dot_all) flags |= PCRE2_DOTALL;
    if (options.extended) flags |= PCRE2_EXTENDED;
    // These automatic callouts are what makes the matcher call charge_step before each pattern
    // item, so a budgeted search relies on them.
    if (options.counted) flags |= PCRE2_AUTO_CALLOUT;
    return flags;
}

// PCRE2 rejects a null subject pointer even for an empty subject.
PCRE2_SPTR subject_pointer(std::string_view subject) {
    static const char empty[] = "";
    return reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : empty);
}

// Skips the UTF-8 continuation bytes (10xxxxxx) so that a search does not restart inside a
// character: from the first byte of the two-byte "é", 0 becomes 2.
std::size_t next_character(std::string_view subject, std::size_t pos) {
    ++pos;
    while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

// Where one charged search was at its previous step.
struct ChargedSearch {
    WorkBudget& budget;
    // No real start equals PCRE2_UNSET, so the first step sets the position as for any new start.
    PCRE2_SIZE start = PCRE2_UNSET;
    PCRE2_SIZE position = 0;
};

// Called before every pattern item of a `counted` pattern: one unit for the step, and one for
// each character the matcher moved over since the previous step of the same start, so that an
// item that runs over many characters at once (a possessive or atomic repeat) is counted too.
int charge_step(pcre2_callout_block* block, void* data) {
    auto& search = *static_cast<ChargedSearch*>(data);
    // At a new start the position is reset, so the jump from where the previous attempt ended is
    // not charged.
    if (block->start_match != search.start) {
        search.start = block->start_match;
        search.position = block->start_match;
    }
    // Backtracking moves left, and the offsets are unsigned, so the smaller is taken from the
    // larger. Going from 3 to 10 costs 1 + 7 = 8 units, and back to 4 costs 1 + 6 = 7.
    const PCRE2_SIZE moved = block->current_position > search.position
                                 ? block->current_position - search.position
                                 : search.position - block->current_position;
    search.position = block->current_position;
    return search.budget.charge(1 + moved) ? 0 : PCRE2_ERROR_CALLOUT;
}

struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Match data is reused by every match on a thread, so that searching many short lines does not
// allocate per line.
std::unique_ptr<pcre2_match_data, MatchDataDeleter>& thread_match_data(std::uint32_t pairs_needed) {
    // Grows only: a pattern with 20 groups needs 21 pairs and replaces a block of 16, which then
    // serves smaller patterns too. The holder may be null after a failed allocation, which run
    // checks.
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
    if (!data || pcre2_get_ovector_count(data.get()) < pairs_needed)
        data.reset(pcre2_match_data_create(std::max<std::uint32_t>(pairs_needed, 16), nullptr));
    return data;
}

// The outcome of one pcre2_match call.
Expected<std::optional<Match>, Error> collect_match(std::string_view subject, int rc,
                                                    pcre2_match_data* data, std::uint32_t pairs) {
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) return Unexpected(Error{kind_of(rc), error_text(rc), 0});

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.reserve(pairs);
    for (std::uint32_t i = 0; i < pairs; ++i) {
        // rc is one more than the highest group that was set; lower groups that took no part hold
        // PCRE2_UNSET. For (a)|(b), the subject "a" gives rc 2, so group 2 is cut off by the first
        // test, while "b" gives rc 3 and group 1 is found by the second.
        bool set = i < static_cast<std::uint32_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
        spans.emplace_back(set ? ovector[2 * i] : std::string_view::npos,
                           set ? ovector[2 * i + 1] : std::string_view::npos);
    }
    return Match(subject, std::move(spans));
}

}  // namespace

// Owns both PCRE2 handles, so it cannot be copied, or they would be freed twice. Either may still
// be null when compile returns early, which the free functions accept.
struct Regex::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    std::uint32_t capture_count = 0;
    std::string pattern;

    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

std::optional<std::string_view> Match::group(std::size_t index) const {
    // A group number the pattern does not have throws std::out_of_range; a group that was not set
    // gives none.
    auto [first, last] = spans_.at(index);
    if (first == std::string_view::npos) return std::nullopt;
    return subject_.substr(first, last - first);
}

Expected<Regex, Error> Regex::compile(std::string_view pattern, const Options& options) {
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = std::string(pattern);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    compiled->code = pcre2_compile(subject_pointer(pattern), pattern.size(), compile_flags(options),
                                   &error_code, &error_offset, nullptr);
    if (compiled->code == nullptr)
        return Unexpected(Error{ErrorKind::compile, error_text(error_code), error_offset});
    // The count leaves out group 0, which is why run adds one wherever it needs the number of
    // pairs.
    pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &compiled->capture_count);
    // JIT makes ordinary searches fast; a pattern it cannot handle runs in the interpreter.
    if (options.jit) pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
    compiled->context = pcre2_match_context_create(nullptr);
    if (compiled->context == nullptr)
        return Unexpected(Error{ErrorKind::other, "out of memory", 0});
    pcre2_set_match_limit(compiled->context, options.match_limit);
    pcre2_set_depth_limit(compiled->context, options.depth_limit);
    pcre2_set_heap_limit(compiled->context, options.heap_limit_kib);
    return Regex(std::move(compiled));
}

// An overdraft takes what is left, so remaining plus spent stays the same: with 5 remaining,
// charging 8 adds 5 to spent and returns false. Charging exactly 5 returns true and leaves 0, and
// the next search is refused before it starts.
bool WorkBudget::charge(std::uint64_t units) {
    if (units > remaining) {
        spent += remaining;
        remaining = 0;
        return false;
    }
    remaining -= units;
    spent += units;
    return true;
}

Expected<std::optional<Match>, Error> Regex::run(std::string_view subject, std::size_t start,
                                                 std::uint32_t match_options,
                                                 WorkBudget* budget) const {
    const Compiled& compiled = *compiled_;
    auto& holder = thread_match_data(compiled.capture_count + 1);
    pcre2_match_data* data = holder.get();
    if (!data) return Unexpected(Error{ErrorKind::other, "out of memory", 0});
    // The shared context holds no budget; a charged search gets a copy that counts into its own.
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> charged;
    std::optional<ChargedSearch> charged_search;
    if (budget != nullptr) {
        if (budget->remaining == 0)
            return Unexpected(Error{ErrorKind::budget, "work budget spent", 0});
        // The copy keeps the limits set in compile, while the callout stays out of the context
        // other threads may be using.
        charged.reset(pcre2_match_context_copy(compiled.context));
        if (!charged) return Unexpected(Error{ErrorKind::other, "out of memory", 0});
        // Declared outside this block because the callout holds its address until the last attempt
        // has ended.
        charged_search.emplace(ChargedSearch{.budget = *budget});
        pcre2_set_callout(charged.get(), charge_step, &*charged_search);
    }
    pcre2_match_context* context = charged ? charged.get() : compiled.context;
    auto attempt = [&](std::uint32_t extra) {
        return pcre2_match(compiled.code, subject_pointer(subject), subject.size(), start,
                           match_options | extra, data, context);
    };
    int rc = attempt(0);
    // The JIT's own stack is small; the interpreter keeps its state on the heap instead, in
    // the match data, which is then dropped so that a deep match's memory is not kept.
    bool interpreted = rc == PCRE2_ERROR_JIT_STACKLIMIT;
    // In a charged search the second attempt draws on the same budget, and what the first one used
    // stays spent.
    if (interpreted) rc = attempt(PCRE2_NO_JIT);
    // Must come before the reset below, since it reads the offsets out of the match data.
    auto found = collect_match(subject, rc, data, compiled.capture_count + 1);
    if (interpreted) holder.reset();
    return found;
}

Expected<std::optional<Match>, Error> Regex::search(std::string_view subject,
                                                    std::size_t start) const {
    // PCRE2 reports an offset past the end as an error; here it simply means no match.
    if (start > subject.size()) return std::nullopt;
    return run(subject, start, 0);
}

Expected<std::optional<Match>, Error> Regex::search(std::string_view subject,
                                                    WorkBudget& budget) const {
    return run(subject, 0, 0, &budget);
}

Expected<std::optional<Match>, Error> Regex::match(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED);
}

Expected<std::optional<Match>, Error> Regex::full_match(std::string_view subject) const {
    // Anchoring the end inside the matcher makes it backtrack into other alternatives: a|ab
    // matches all of "ab", although a plain match would stop after "a".
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// For x* on "axb" this gives the spans 0-0, 1-2, 2-2 and 3-3. After the empty match at 0 the
// anchored retry fails, so the search moves to 1 and finds "x". An error at any point discards the
// matches collected so far.
Expected<std::vector<Match>, Error> Regex::find_all(std::string_view subject) const {
    std::vector<Match> matches;
    std::size_t pos = 0;
    bool after_empty = false;
    // The end itself is included, so that a pattern can match empty there.
    while (pos <= subject.size()) {
        // After an empty match, first look for a non-empty one at the same place.
        auto found = run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0);
        if (!found) return Unexpected(found.error());
        if (!*found) {
            // A failed ordinary search means nothing is left, but a failed retry only means that
            // this place has no longer match, so the walk goes on one character further.
            if (!after_empty || pos == subject.size()) break;
            pos = next_character(subject, pos);
            after_empty = false;
            continue;
        }
        const Match& match = **found;
        after_empty = match.start() == match.end();
        pos = match.end();
        matches.push_back(match);
    }
    return matches;
}

// Finds every match before it applies `count`, so a small count does not shorten the search, and
// an error late in the subject fails the call.
Expected<std::string, Error> Regex::replace(std::string_view subject, std::string_view replacement,
                                            std::size_t count) const {
    auto matches = find_all(subject);
    if (!matches) return Unexpected(matches.error());
    std::string out;
    // End of the last replaced match: the text between it and the next match is copied unchanged.
    // Replacing \d+ by "#" in "a1b22" gives "a#b#", or "a#b22" with a count of 1.
    std::size_t copied = 0;
    std::size_t replaced = 0;
    for (const Match& match : *matches) {
        if (count != 0 && replaced == count) break;
        out.append(subject.substr(copied, match.start() - copied));
        out.append(replacement);
        copied = match.end();
        ++replaced;
    }
    out.append(subject.substr(copied));
    return out;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
    // PCRE2 expects a name ending in a zero byte, which a string_view does not promise.
    std::string terminated(name);
    int number = pcre2_substring_number_from_name(compiled_->code,
                                                  reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
    // Negative both for an unknown name and for one that several groups share.
    if (number < 0) return std::nullopt;
    return static_cast<std::size_t>(number);
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

}  // namespace tavrin::regex
