#pragma once
// The one regular-expression engine of the tool: PCRE2 over UTF-8 with Unicode properties
// (\w, \d, \s and \b know non-ASCII letters, digits and spaces). A pattern is compiled once and
// may be shared between threads. Every match runs under a match limit and a depth limit, so a
// pattern that backtracks without end fails with an error instead of hanging. Subjects that are
// not valid UTF-8 are searched as far as they are valid (invalid bytes never match).
// Offsets are byte offsets into the subject.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/expected.hpp"

namespace tavrin::regex {

enum class ErrorKind {
    compile,      // the pattern is not valid
    match_limit,  // too much backtracking
    depth_limit,  // nesting too deep
    heap_limit,   // too much memory for backtracking
    budget,       // the shared work budget of the search is spent
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;     // PCRE2's description
    std::size_t offset = 0;  // for compile errors: where in the pattern
};

// Limits per match attempt. The match limit ends a catastrophic backtrack within a fraction
// of a second; the depth and heap limits bound the memory of deep nesting.
inline constexpr std::uint32_t DEFAULT_MATCH_LIMIT = 10'000'000;
inline constexpr std::uint32_t DEFAULT_DEPTH_LIMIT = 1'000'000;
inline constexpr std::uint32_t DEFAULT_HEAP_LIMIT_KIB = 128 * 1024;

struct Options {
    bool ignore_case = false;
    bool multiline = false;  // ^ and $ also match at line starts and ends
    bool dot_all = false;    // . also matches a line feed
    bool extended = false;   // whitespace and # comments in the pattern are ignored
    std::uint32_t match_limit = DEFAULT_MATCH_LIMIT;
    std::uint32_t depth_limit = DEFAULT_DEPTH_LIMIT;
    std::uint32_t heap_limit_kib = DEFAULT_HEAP_LIMIT_KIB;
    // Compile to machine code: it pays off over many or long searches; a pattern searched once
    // in a short text is cheaper interpreted, where the depth and heap limits apply as well.
    bool jit = true;
    // Compile so that a search can be charged to a WorkBudget: every step of the matcher is
    // counted, across all start positions. Each step then costs a little more.
    bool counted = false;
};

// Work that several searches share. The match limit counts per start position, so a search
// that fails a little at each of many starts is never stopped by it; a budget counts the work of
// a `counted` pattern over the whole search, and over every search charged to it: one unit per
// step (one pattern item tried at one place) and one per character the matcher moves over. A
// search that finds it spent fails with ErrorKind::budget.
struct WorkBudget {
    std::uint64_t remaining = 0;
    std::uint64_t spent = 0;
    // Charges `units` of work done outside a search (compiling a pattern); false when that
    // spends the budget.
    bool charge(std::uint64_t units);
};

// One match: the whole match is group 0. It views the subject, which must outlive it.
class Match {
  public:
    Match(std::string_view subject, std::vector<std::pair<std::size_t, std::size_t>> spans)
        : subject_(subject), spans_(std::move(spans)) {}

    std::size_t start(std::size_t group = 0) const { return spans_.at(group).first; }
    std::size_t end(std::size_t group = 0) const { return spans_.at(group).second; }
    // The text of a group; none when the group took no part in the match.
    std::optional<std::string_view> group(std::size_t index) const;
    std::string_view str() const { return subject_.substr(start(), end() - start()); }
    // Groups counted without group 0.
    std::size_t group_count() const { return spans_.size() - 1; }

  private:
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos for an unset group
};

class Regex {
  public:
    static Expected<Regex, Error> compile(std::string_view pattern, const Options& options = {});

    // The first match at or after `start`.
    Expected<std::optional<Match>, Error> search(std::string_view subject,
                                                 std::size_t start = 0) const;
    // The first match, its work charged to `budget` (a pattern compiled `counted`).
    Expected<std::optional<Match>, Error> search(std::string_view subject,
                                                 WorkBudget& budget) const;
    // A match that begins at the start of the subject.
    Expected<std::optional<Match>, Error> match(std::string_view subject) const;
    // A match of the whole subject.
    Expected<std::optional<Match>, Error> full_match(std::string_view subject) const;
    // Every non-overlapping match, left to right; an empty match next to the previous match
    // is kept.
    Expected<std::vector<Match>, Error> find_all(std::string_view subject) const;
    // The subject with the first `count` matches (all when 0) replaced by `replacement`,
    // taken literally: no group references or escapes are interpreted.
    Expected<std::string, Error> replace(std::string_view subject, std::string_view replacement,
                                         std::size_t count = 0) const;

    // The number of a named group, if the pattern has it.
    std::optional<std::size_t> group_index(std::string_view name) const;
    const std::string& pattern() const;

  private:
    struct Compiled;
    explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    Expected<std::optional<Match>, Error> run(std::string_view subject, std::size_t start,
                                              std::uint32_t match_options,
                                              WorkBudget* budget = nullptr) const;

    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tavrin::regex
