/*
 * Decides which YAML 1.1 type a plain scalar text has and builds the value for a given type. The
 * two halves are separate: resolve_plain runs whole-text matchers built on a small cursor and
 * yields a kind, while construct takes a kind and a text and parses again from scratch. The
 * constructors accept some texts the matchers do not, so they check their input themselves and
 * throw std::invalid_argument through one helper. Integers are accumulated in a big-number type
 * and handed on as decimal text. The calendar and clock checks used for timestamps also back the
 * two public holds_timestamp functions.
 */
#include "tavrin/utils/yaml_resolver.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::yaml::detail {

namespace {

// A small cursor for hand-written matchers of the resolver's patterns.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return pos_ == text_.size(); }
    // The '\0' returned at the end cannot be told from a real NUL in the text, so callers that
    // care must also ask done().
    char peek() const { return done() ? '\0' : text_[pos_]; }
    bool accept(char c) {
        // The done() test matters when c is '\0': at the end peek() returns that same character,
        // and without the test pos_ would move past the text.
        if (peek() != c || done()) return false;
        ++pos_;
        return true;
    }
    bool accept_any(std::string_view set) {
        if (done() || set.find(text_[pos_]) == std::string_view::npos) return false;
        ++pos_;
        return true;
    }
    bool accept_word(std::string_view word) {
        // Near the end substr gives a shorter piece, which compares unequal, so no separate length
        // check is needed. It does need pos_ <= size, which holds because each advance follows a
        // successful comparison.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    // Consumes characters of `set`, at least `minimum` and at most `maximum` of them.
    bool accept_run(std::string_view set, std::size_t minimum,
                    std::size_t maximum = std::string_view::npos) {
        // The run is greedy and is not undone on failure: with too few characters it returns false
        // but leaves those it read consumed. A caller that wants to go on after a failure must
        // restore a saved copy, as accept_exponent does.
        std::size_t count = 0;
        while (count < maximum && accept_any(set)) ++count;
        return count >= minimum;
    }
    void accept_sign() { accept_any("+-"); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

constexpr std::string_view DIGITS = "0123456789";
// Underscores may separate digits in YAML 1.1 numbers. The matchers let them through after the
// first digit, and without_underscores drops them before parsing.
constexpr std::string_view DIGITS_ = "0123456789_";

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// An empty plain scalar counts as null, so an empty string written without quotes would not read
// back as a string.
bool is_null(std::string_view text) { return one_of(text, {"", "~", "null", "Null", "NULL"}); }

bool is_bool(std::string_view text) {
    // Only these spellings match: "tRUE" and "y" stay strings. construct_bool is wider, since it
    // ignores case altogether.
    return one_of(text, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false",
                         "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

// (":" [0-5]?[0-9])+
bool accept_sexagesimal_tail(Cursor& c) {
    std::size_t groups = 0;
    // Each colon needs at least one digit after it. A second digit is taken whatever the first one
    // was, so "1:75" passes here and is turned down later by valid_sexagesimal_groups.
    while (c.accept(':')) {
        const bool first = c.accept_any(DIGITS);
        if (!first) return false;
        // A second digit is allowed only after a leading 0-5.
        (void)c.accept_any(DIGITS);
        ++groups;
    }
    return groups > 0;
}

bool matches(std::string_view text, bool (*pattern)(Cursor&)) {
    Cursor c(text);
    // Requiring done() makes a pattern cover the whole text; a pattern by itself may succeed after
    // reading just a prefix.
    return pattern(c) && c.done();
}

bool valid_sexagesimal_groups(std::string_view text) {
    // Each group after a colon is one digit or two digits with the first in 0-5.
    std::size_t pos = 0;
    while ((pos = text.find(':', pos)) != std::string_view::npos) {
        ++pos;
        std::size_t digits = 0;
        // Counting stops at the next colon, at a fraction's dot or at the end, so "1:30.5" is
        // judged on "30". In "1:75" the first of two digits is 7, and the text is refused.
        while (pos + digits < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[pos + digits])))
            ++digits;
        if (digits == 2 && text[pos] > '5') return false;
    }
    return true;
}

bool is_int(std::string_view text) {
    auto binary = [](Cursor& c) { return c.accept_word("0b") && c.accept_run("01_", 1); };
    // At least one character must follow the 0, so "0" itself is left to the decimal pattern. "08"
    // fits neither pattern and ends up a string.
    auto octal = [](Cursor& c) { return c.accept('0') && c.accept_run("01234567_", 1); };
    auto decimal = [](Cursor& c) {
        return c.accept('0') || (c.accept_any("123456789") && c.accept_run(DIGITS_, 0));
    };
    auto hexadecimal = [](Cursor& c) {
        return c.accept_word("0x") && c.accept_run("0123456789abcdefABCDEF_", 1);
    };
    auto sexagesimal = [](Cursor& c) {
        // The first digit must be 1-9, so "0:30" is not an integer, while "190:20:30" is.
        return c.accept_any("123456789") && c.accept_run(DIGITS_, 0) && accept_sexagesimal_tail(c);
    };
    // The unary plus turns each captureless lambda into a plain function pointer. That gives them
    // one common type for the list and lets the loop compare them by address.
    for (auto pattern : {+binary, +octal, +decimal, +hexadecimal, +sexagesimal}) {
        // Each pattern starts on a fresh cursor, because a failed attempt leaves its cursor
        // part-way through the text.
        Cursor c(text);
        c.accept_sign();
        if (pattern(c) && c.done()) {
            return pattern != +sexagesimal || valid_sexagesimal_groups(text);
        }
    }
    return false;
}

bool accept_exponent(Cursor& c) {
    // ([eE][-+][0-9]+)?, all or nothing
    Cursor saved = c;
    if (c.accept_any("eE") && c.accept_any("-+") && c.accept_run(DIGITS, 1)) return true;
    // Rewinding keeps a half-read exponent from being swallowed. For "1.5e3", which lacks the
    // required sign, the cursor goes back to the 'e', matches() then finds text left over, and the
    // scalar is not a float.
    c = saved;
    return true;
}

bool is_float(std::string_view text) {
    auto fixed = [](Cursor& c) {
        c.accept_sign();
        // The dot is required, so "1e+3" is not a float here, while "1.e+3" and "1.5" are.
        return c.accept_any(DIGITS) && c.accept_run(DIGITS_, 0) && c.accept('.') &&
               c.accept_run(DIGITS_, 0) && accept_exponent(c);
    };
    auto fraction_only = [](Cursor& c) {
        // No sign is accepted in this form: ".5" is a float, but "-.5" stays a string.
        return c.accept('.') && c.accept_any(DIGITS) && c.accept_run(DIGITS_, 0) &&
               accept_exponent(c);
    };
    auto sexagesimal = [](Cursor& c) {
        c.accept_sign();
        return c.accept_any(DIGITS) && c.accept_run(DIGITS_, 0) && accept_sexagesimal_tail(c) &&
               c.accept('.') && c.accept_run(DIGITS_, 0);
    };
    auto infinity = [](Cursor& c) {
        c.accept_sign();
        return c.accept('.') &&
               (c.accept_word("inf") || c.accept_word("Inf") || c.accept_word("INF"));
    };
    auto not_a_number = [](Cursor& c) {
        return c.accept('.') &&
               (c.accept_word("nan") || c.accept_word("NaN") || c.accept_word("NAN"));
    };
    for (auto pattern : {+fixed, +fraction_only, +sexagesimal, +infinity, +not_a_number}) {
        if (matches(text, pattern))
            return pattern != +sexagesimal || valid_sexagesimal_groups(text);
    }
    return false;
}

// The resolver's timestamp pattern: a date of 4-2-2 digits alone, or a date of 4-1/2-1/2 digits
// followed by a time, an optional fraction and an optional zone.
bool is_timestamp(std::string_view text) {
    auto date_only = [](Cursor& c) {
        // Exact widths matter when there is no time part: "2024-01-05" is a timestamp and
        // "2024-1-5" is a string.
        return c.accept_run(DIGITS, 4, 4) && c.accept('-') && c.accept_run(DIGITS, 2, 2) &&
               c.accept('-') && c.accept_run(DIGITS, 2, 2);
    };
    auto date_time = [](Cursor& c) {
        if (!(c.accept_run(DIGITS, 4, 4) && c.accept('-') && c.accept_run(DIGITS, 1, 2) &&
              c.accept('-') && c.accept_run(DIGITS, 1, 2)))
            return false;
        // Either a single T or t, or a run of blanks, separates date and time; mixing the two, as
        // in "T 10", fails at the hour.
        if (!c.accept_any("Tt") && !c.accept_run(" \t", 1)) return false;
        if (!(c.accept_run(DIGITS, 1, 2) && c.accept(':') && c.accept_run(DIGITS, 2, 2) &&
              c.accept(':') && c.accept_run(DIGITS, 2, 2)))
            return false;
        if (c.accept('.')) c.accept_run(DIGITS, 0);
        // Without a zone the text must end right here. Trailing blanks with nothing after them
        // fall through to the zone checks below and fail.
        if (c.done()) return true;
        c.accept_run(" \t", 0);
        if (c.accept('Z')) return true;
        // The zone's minutes need a colon: "+05:30" and "+5" match, "+0530" does not.
        return c.accept_any("+-") && c.accept_run(DIGITS, 1, 2) &&
               (c.done() || (c.accept(':') && c.accept_run(DIGITS, 2, 2)));
    };
    return matches(text, date_only) || matches(text, date_time);
}

std::string without_underscores(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '_') out += c;
    return out;
}

// Being noreturn, this lets callers with a return value end on a call to it without a dummy
// return.
[[noreturn]] void invalid(std::string_view what, std::string_view text) {
    throw std::invalid_argument("invalid " + std::string(what) + " '" + std::string(text) + "'");
}

// A whole number of any size, as base-10^9 limbs, least significant first.
class Magnitude {
  public:
    // Replaces the number by number * factor + addend, working from the lowest limb up. With limbs
    // {999999999}, factor 10 and addend 5 the product is 9999999995, which leaves {999999995, 9}.
    // The final carry is stored as one limb, so factor and addend must stay small; callers pass at
    // most 60 and 15.
    void multiply_add(std::uint32_t factor, std::uint32_t addend) {
        std::uint64_t carry = addend;
        for (std::uint32_t& limb : limbs_) {
            const std::uint64_t product = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(product % LIMB);
            carry = product / LIMB;
        }
        // A zero carry is not stored, so zero is the empty vector and the top limb is never zero.
        // decimal() relies on both.
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    }
    void add(const Magnitude& other) {
        std::uint64_t carry = 0;
        // The loop runs on past the other number while a carry remains, growing this one as
        // needed.
        for (std::size_t i = 0; i < other.limbs_.size() || carry != 0; ++i) {
            if (i == limbs_.size()) limbs_.push_back(0);
            const std::uint64_t sum =
                limbs_[i] + carry + (i < other.limbs_.size() ? other.limbs_[i] : 0);
            limbs_[i] = static_cast<std::uint32_t>(sum % LIMB);
            carry = sum / LIMB;
        }
    }
    std::string decimal() const {
        if (limbs_.empty()) return "0";
        // The top limb is printed without padding and the lower ones are filled to nine digits, or
        // inner zeros would be lost: limbs {5, 1} give "1" and "000000005", that is 1000000005.
        std::string text = std::to_string(limbs_.back());
        for (auto limb = limbs_.rbegin() + 1; limb != limbs_.rend(); ++limb) {
            const std::string digits = std::to_string(*limb);
            text += std::string(9 - digits.size(), '0') + digits;
        }
        return text;
    }

  private:
    static constexpr std::uint64_t LIMB = 1'000'000'000;
    std::vector<std::uint32_t> limbs_;
};

struct SignedMagnitude {
    bool negative = false;
    Magnitude magnitude;
};

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 is above any base used here, so a non-digit fails the same digit >= base test as a digit
    // too large for the base.
    return 99;
}

// An integer text in `base` once underscores are gone: blanks around, one sign, the base's own
// prefix ("0b", "0o", "0x" in either case), then at least one digit of the base.
SignedMagnitude integer_in_base(std::string_view text, int base, std::string_view original) {
    text = text::strip(text);
    SignedMagnitude result;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        result.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const char prefix = base == 2 ? 'b' : base == 8 ? 'o' : base == 16 ? 'x' : '\0';
    // The prefix goes only if something follows it. A bare "0x" keeps its 'x', whose digit value
    // of 33 is then refused in base 16.
    if (prefix != '\0' && text.size() > 2 && text[0] == '0' &&
        std::tolower(static_cast<unsigned char>(text[1])) == prefix)
        text.remove_prefix(2);
    if (text.empty()) invalid("integer", original);
    for (char c : text) {
        const int digit = digit_value(c);
        if (digit >= base) invalid("integer", original);
        // Horner's scheme from the left: "17" in base 8 goes 0, 1, 1 * 8 + 7 = 15.
        result.magnitude.multiply_add(static_cast<std::uint32_t>(base),
                                      static_cast<std::uint32_t>(digit));
    }
    return result;
}

// YAML 1.1 sexagesimal "1:30:05": base-60 places, each a decimal integer text.
Magnitude sexagesimal(std::string_view text, std::string_view original) {
    Magnitude total;
    // Places are always decimal, so the "05" in "1:30:05" is 5 and not an octal text. The total
    // runs 1, 1 * 60 + 30 = 90, 90 * 60 + 5 = 5405.
    for (std::string_view place : text::split(text, ":")) {
        const SignedMagnitude value = integer_in_base(place, 10, original);
        // A sign inside a place has no sensible meaning; refused rather than guessed.
        if (value.negative) invalid("integer", original);
        total.multiply_add(60, 0);
        total.add(value.magnitude);
    }
    return total;
}

int take_sign(std::string& text) {
    int sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        text.erase(0, 1);
    }
    return sign;
}

// The integer a YAML scalar denotes, as a safe loader constructs it: the sign, then "0b", "0x",
// a leading "0" (octal, also with "0o"), sexagesimal or decimal, each read as an integer text
// (integer_in_base), so "0o17" is 15 and " 12" is 12. Of any size: digits beyond 64 bits are
// kept exactly.
Value construct_int(std::string_view original) {
    const std::string text = without_underscores(original);
    std::string_view rest = text;
    if (rest.empty()) invalid("integer", original);
    bool negative = rest.front() == '-';
    if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
    // Settles "0", "+0" and "-0" before the leading-zero branch and without a sign on the result.
    if (rest == "0") return Value(0);
    SignedMagnitude value;
    // The order of these branches counts: "0b" and "0x" also start with '0', so they must be
    // tested before the octal case.
    if (rest.starts_with("0b")) {
        value = integer_in_base(rest.substr(2), 2, original);
    } else if (rest.starts_with("0x")) {
        value = integer_in_base(rest.substr(2), 16, original);
    } else if (rest.starts_with('0')) {
        value = integer_in_base(rest, 8, original);
    } else if (rest.find(':') != std::string_view::npos) {
        value.magnitude = sexagesimal(rest, original);
    } else {
        value = integer_in_base(rest, 10, original);
    }
    // integer_in_base may find a sign of its own behind the one removed above. Two minus signs
    // cancel, so "--5" gives 5.
    negative = negative != value.negative;
    return Value::integer((negative ? "-" : "") + value.magnitude.decimal());
}

// A float text: blanks around, an optional sign, a decimal number.
double parse_double(std::string_view text, std::string_view original) {
    text = text::strip(text);
    // std::from_chars does not take a leading plus, so it is dropped. It stays in front of a minus
    // so that "+-5" is still refused.
    if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
    double value = 0;
    // On a range error from_chars leaves value untouched but still sets end, so the check for
    // leftover text works in that case too, and the result has to be chosen by hand below.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size() ||
        (error != std::errc() && error != std::errc::result_out_of_range))
        invalid("float", original);
    if (error == std::errc::result_out_of_range) {
        // An overflowing literal reads as infinity and an underflowing one as zero.
        const auto e = text.find_first_of("eE");
        // "1e-400" has a minus right after the 'e' and gives 0.0; "1e+400" gives infinity.
        const bool tiny = e != std::string_view::npos && text[e + 1] == '-';
        return tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return value;
}

Value construct_float(std::string_view original) {
    std::string text = without_underscores(original);
    // Lowering the case first lets one comparison each cover ".inf", ".Inf" and ".INF", and
    // likewise the nan spellings.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const int sign = take_sign(text);
    if (text == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
    if (text == ".nan") return Value(std::numeric_limits<double>::quiet_NaN());
    if (text.find(':') != std::string::npos) {
        // Summed from the last place up, as the reference does: the rounding differs from
        // Horner's scheme in the last bit for some values.
        const auto places = text::split(text, ":");
        double total = 0;
        double base = 1;
        // For "1:30.5" this adds 30.5 * 1 and then 1 * 60, giving 90.5. The last place may carry
        // the fraction because each place is parsed as a float.
        for (auto place = places.rbegin(); place != places.rend(); ++place) {
            total += parse_double(*place, original) * base;
            base *= 60;
        }
        return Value(sign * total);
    }
    return Value(sign * parse_double(text, original));
}

Value construct_bool(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "yes" || lower == "true" || lower == "on") return Value(true);
    if (lower == "no" || lower == "false" || lower == "off") return Value(false);
    invalid("boolean", text);
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be known to be 1-12, since it indexes the table.
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

bool is_time_of_day(const DateTime& moment) {
    // Seconds stop at 59, so a leap second written as :60 is refused. The lower bounds matter for
    // a DateTime that was not parsed here.
    return moment.hour >= 0 && moment.hour <= 23 && moment.minute >= 0 && moment.minute <= 59 &&
           moment.second >= 0 && moment.second <= 59 && moment.microsecond >= 0 &&
           moment.microsecond <= 999'999;
}

// Both ends are exclusive: "+23:59" is 1439 minutes and allowed, "+24:00" is 1440 and refused.
bool is_utc_offset(int minutes) { return minutes > -24 * 60 && minutes < 24 * 60; }

// Reads an unsigned run of digits starting at `pos`; returns -1 when there is none.
int read_number(std::string_view text, std::size_t& pos, std::size_t max_digits = 9) {
    // The default limit of nine digits keeps the result within a 32-bit int. A limit that is
    // reached leaves the remaining digits unread for the caller.
    int value = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < max_digits &&
           std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos++] - '0');
        ++count;
    }
    return count == 0 ? -1 : value;
}

bool expect_char(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Reads the zone suffix; returns false when the text is not a zone.
bool read_zone(std::string_view text, std::size_t& pos, std::optional<int>& offset) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    // No zone at all is accepted and leaves the offset unset, which keeps "no zone" distinct from
    // the zero offset that 'Z' gives.
    if (pos == text.size()) return true;
    if (expect_char(text, pos, 'Z')) {
        offset = 0;
        return pos == text.size();
    }
    const char sign = text[pos];
    if (sign != '+' && sign != '-') return false;
    ++pos;
    const int hours = read_number(text, pos, 2);
    int minutes = 0;
    if (hours < 0) return false;
    if (expect_char(text, pos, ':') && (minutes = read_number(text, pos, 2)) < 0) return false;
    // The sign covers hours and minutes together: "-05:30" becomes -(5 * 60 + 30) = -330.
    offset = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    return pos == text.size();
}

Value construct_timestamp(std::string_view text) {
    std::size_t pos = 0;
    const int year = read_number(text, pos, 4);
    int month = -1, day = -1;
    // Testing pos against 4 forces a year of exactly four digits, since read_number also accepts
    // fewer. Month and day may have one digit, even without a time.
    if (pos != 4 || !expect_char(text, pos, '-') || (month = read_number(text, pos, 2)) < 0 ||
        !expect_char(text, pos, '-') || (day = read_number(text, pos, 2)) < 0)
        invalid("timestamp", text);
    const Date date{year, month, day};
    // The date is checked before the time is read, so "2025-02-30" is refused whatever follows it.
    if (!holds_timestamp(date)) invalid("date", text);
    if (pos == text.size()) return Value(date);

    DateTime dt{date, 0, 0, 0, 0, std::nullopt};
    if (!expect_char(text, pos, 'T') && !expect_char(text, pos, 't')) {
        // Indexing is in range, because a text that ended after the date has already returned.
        if (!(text[pos] == ' ' || text[pos] == '\t')) invalid("timestamp", text);
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    }
    if ((dt.hour = read_number(text, pos, 2)) < 0 || !expect_char(text, pos, ':') ||
        (dt.minute = read_number(text, pos, 2)) < 0 || !expect_char(text, pos, ':') ||
        (dt.second = read_number(text, pos, 2)) < 0)
        invalid("timestamp", text);
    if (expect_char(text, pos, '.')) {
        // Microseconds: the first six digits of the fraction, padded with zeros.
        std::string fraction;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])))
            fraction += text[pos++];
        // Extra digits are cut off, not rounded: "5" becomes 500000 and "1234567" becomes 123456.
        // A dot with no digits gives 0.
        fraction = fraction.substr(0, 6);
        fraction.resize(6, '0');
        dt.microsecond = std::stoi(fraction);
    }
    if (!read_zone(text, pos, dt.utc_offset_minutes)) invalid("timestamp", text);
    if (!is_time_of_day(dt)) invalid("time", text);
    if (dt.utc_offset_minutes && !is_utc_offset(*dt.utc_offset_minutes))
        invalid("time zone offset", text);
    return Value(dt);
}

}  // namespace

ScalarKind resolve_plain(std::string_view text) {
    // No text fits two of these tests: a float needs a dot, which no integer form has, and a
    // timestamp has a '-' after four digits. The order therefore does not affect the result, and
    // whatever fits none is a string.
    if (is_bool(text)) return ScalarKind::boolean;
    if (is_float(text)) return ScalarKind::floating;
    if (is_int(text)) return ScalarKind::integer;
    if (text == "<<") return ScalarKind::merge;
    if (is_null(text)) return ScalarKind::null;
    if (is_timestamp(text)) return ScalarKind::timestamp;
    if (text == "=") return ScalarKind::value;
    return ScalarKind::string;
}

Value construct(ScalarKind kind, std::string_view text) {
    switch (kind) {
        case ScalarKind::null:
            return Value();
        case ScalarKind::boolean:
            return construct_bool(text);
        case ScalarKind::integer:
            return construct_int(text);
        case ScalarKind::floating:
            return construct_float(text);
        case ScalarKind::timestamp:
            return construct_timestamp(text);
        // These kinds come back as their own text; "<<" and "=" get no special treatment at this
        // point.
        case ScalarKind::merge:
        case ScalarKind::value:
        case ScalarKind::string:
            return Value(std::string(text));
    }
    // Reached only for a value outside the enumerators; without it such a call would run off the
    // end of the function.
    return Value(std::string(text));
}

}  // namespace tavrin::yaml::detail

namespace tavrin::yaml {

// The helpers called here have internal linkage, so both overloads must be defined in this same
// source file.
bool holds_timestamp(const Date& date) {
    // The month is tested before days_in_month is called, and && stops there if it is out of
    // range, which protects the table lookup.
    return date.year >= 1 && date.year <= 9999 && date.month >= 1 && date.month <= 12 &&
           date.day >= 1 && date.day <= detail::days_in_month(date.year, date.month);
}

bool holds_timestamp(const DateTime& moment) {
    return holds_timestamp(moment.date) && detail::is_time_of_day(moment) &&
           (!moment.utc_offset_minutes || detail::is_utc_offset(*moment.utc_offset_minutes));
}

}  // namespace tavrin::yaml
