/*
 * Reads a loosely shaped answer so that callers need not test for missing or odd members. The
 * readers go through `given`, which turns absent and empty values into a null pointer, and then
 * add their own test of the shape. `count_of` stands apart: it takes a value already picked out
 * and turns it into a bounded number. Lists, mappings and runs are handed back as references or
 * pointers into the answer, so the answer must outlive them and stay unchanged.
 */
#include "tavrin/commands/log/change_answer.hpp"

#include <limits>

#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::log_cmd {

namespace {

// One shared list that lives as long as the program, so `changes` and `runs` can return a
// reference even when the answer holds no list.
const List& empty_list() {
    static const List none;
    return none;
}

// Meant for numbers outside the 64-bit range: only the sign is looked at, and it picks the nearer
// limit.
std::int64_t saturated(const BigInt& big) {
    return big.digits.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
}

// The integer a text holds as a script's int() reads it, or none.
std::optional<std::int64_t> integer_in(std::string_view text) {
    std::string_view digits = text::strip(text);
    bool negative = false;
    // One sign at most is taken off; in "+-5" the second one fails the digit test below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t total = 0;
    // True right after a digit. It makes "1_000" read as 1000, while "_1", "1__0" and "1_" give
    // none.
    bool after_digit = false;
    for (const char c : digits) {
        if (c == '_') {
            if (!after_digit) return std::nullopt;
            after_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        const std::int64_t digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. At exactly
        // 922337203685477580 the product still fits, and the saturating addition catches a last
        // digit of 8 or 9.
        total = saturating::add(total > std::numeric_limits<std::int64_t>::max() / 10
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : total * 10,
                                digit);
        after_digit = true;
    }
    if (!after_digit) return std::nullopt;  // a trailing "_"
    // The total lies between 0 and the maximum, so negating it cannot overflow; a very long
    // negative text ends at one above the minimum.
    return negative ? -total : total;
}

}  // namespace

const Value* given(const Value& record, std::string_view key) {
    const Value* member = record.get(key);
    return member != nullptr && member->truthy() ? member : nullptr;
}

const Map* given_map(const Value& record, std::string_view key) {
    const Value* member = given(record, key);
    return member != nullptr && member->is_map() ? &member->as_map() : nullptr;
}

const List* given_list(const Value& record, std::string_view key) {
    const Value* member = given(record, key);
    return member != nullptr && member->is_list() ? &member->as_list() : nullptr;
}

std::string text_or(const Value& record, std::string_view key, std::string_view fallback) {
    const Value* member = given(record, key);
    return member != nullptr ? str(*member) : std::string(fallback);
}

// A fraction, a list and a text such as "1.5" count 0.
std::int64_t count_of(const Value& value) {
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    if (value.is_int()) return value.as_int();
    if (value.is_big_int()) return saturated(value.as_big_int());
    if (value.is_string()) return integer_in(value.as_string()).value_or(0);
    return 0;
}

const List& changes(const Value& answer) {
    const List* rows = given_list(answer, "changes");
    return rows != nullptr ? *rows : empty_list();
}

const List& runs(const Value& answer) {
    const List* rows = given_list(answer, "runs");
    return rows != nullptr ? *rows : empty_list();
}

bool is_truncated(const Value& answer) { return given(answer, "truncated") != nullptr; }

// Both bounds or none: a window with one end gives no pair.
std::optional<std::pair<std::string, std::string>> window_bounds(const Value& answer) {
    const Value* window = given(answer, "window");
    if (window == nullptr) return std::nullopt;
    const Value* since = given(*window, "since");
    const Value* until = given(*window, "until");
    if (since == nullptr || until == nullptr) return std::nullopt;
    return std::pair{str(*since), str(*until)};
}

// Walks the fixed keys, not the answer's own, so the order does not depend on the service and a
// filter under another key is not shown.
std::vector<std::pair<std::string, std::string>> applied_filters(const Value& answer) {
    static constexpr std::string_view ORDER[] = {"primitive_types", ELEMENT_ID_KEY, "sources",
                                                 "commit_sha",      "categories",   "severity"};
    std::vector<std::pair<std::string, std::string>> shown;
    const Value* filters = given(answer, "filters");
    if (filters == nullptr) return shown;
    for (const std::string_view key : ORDER) {
        const Value* value = given(*filters, key);
        if (value == nullptr) continue;
        if (!value->is_list()) {
            shown.emplace_back(key, str(*value));
            continue;
        }
        std::string joined;
        // Empty for the first item and "," afterwards, so ["a", "b"] becomes "a,b".
        const char* separator = "";
        for (const Value& item : value->as_list()) {
            joined += separator;
            joined += str(item);
            separator = ",";
        }
        shown.emplace_back(key, std::move(joined));
    }
    return shown;
}

std::unordered_map<std::string, const Value*> runs_by_commit(const Value& answer) {
    std::unordered_map<std::string, const Value*> by_commit;
    for (const Value& run : runs(answer)) {
        const Value* commit = given(run, "commit_sha");
        if (commit == nullptr || !run.is_map()) continue;
        // Assigning replaces an earlier run of the same commit, which is how the last one wins;
        // inserting would keep the first.
        by_commit[str(*commit)] = &run;
    }
    return by_commit;
}

}  // namespace tavrin::log_cmd
