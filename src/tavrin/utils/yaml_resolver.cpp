#include "tavrin/utils/yaml_resolver.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tavrin::yaml::detail {

namespace {

// A small cursor for hand-written matchers of the resolver's patterns.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return pos_ == text_.size(); }
    char peek() const { return done() ? '\0' : text_[pos_]; }
    bool accept(char c) {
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
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    // Consumes characters of `set`, at least `minimum` and at most `maximum` of them.
    bool accept_run(std::string_view set, std::size_t minimum,
                    std::size_t maximum = std::string_view::npos) {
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
constexpr std::string_view DIGITS_ = "0123456789_";

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

bool is_null(std::string_view text) { return one_of(text, {"", "~", "null", "Null", "NULL"}); }

bool is_bool(std::string_view text) {
    return one_of(text, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false",
                         "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

// (":" [0-5]?[0-9])+
bool accept_sexagesimal_tail(Cursor& c) {
    std::size_t groups = 0;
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
    return pattern(c) && c.done();
}

bool valid_sexagesimal_groups(std::string_view text) {
    // Each group after a colon is one digit or two digits with the first in 0-5.
    std::size_t pos = 0;
    while ((pos = text.find(':', pos)) != std::string_view::npos) {
        ++pos;
        std::size_t digits = 0;
        while (pos + digits < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[pos + digits])))
            ++digits;
        if (digits == 2 && text[pos] > '5') return false;
    }
    return true;
}

bool is_int(std::string_view text) {
    auto binary = [](Cursor& c) { return c.accept_word("0b") && c.accept_run("01_", 1); };
    auto octal = [](Cursor& c) { return c.accept('0') && c.accept_run("01234567_", 1); };
    auto decimal = [](Cursor& c) {
        return c.accept('0') || (c.accept_any("123456789") && c.accept_run(DIGITS_, 0));
    };
    auto hexadecimal = [](Cursor& c) {
        return c.accept_word("0x") && c.accept_run("0123456789abcdefABCDEF_", 1);
    };
    auto sexagesimal = [](Cursor& c) {
        return c.accept_any("123456789") && c.accept_run(DIGITS_, 0) && accept_sexagesimal_tail(c);
    };
    for (auto pattern : {+binary, +octal, +decimal, +hexadecimal, +sexagesimal}) {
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
    c = saved;
    return true;
}

bool is_float(std::string_view text) {
    auto fixed = [](Cursor& c) {
        c.accept_sign();
        return c.accept_any(DIGITS) && c.accept_run(DIGITS_, 0) && c.accept('.') &&
               c.accept_run(DIGITS_, 0) && accept_exponent(c);
    };
    auto fraction_only = [](Cursor& c) {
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
        return c.accept_run(DIGITS, 4, 4) && c.accept('-') && c.accept_run(DIGITS, 2, 2) &&
               c.accept('-') && c.accept_run(DIGITS, 2, 2);
    };
    auto date_time = [](Cursor& c) {
        if (!(c.accept_run(DIGITS, 4, 4) && c.accept('-') && c.accept_run(DIGITS, 1, 2) &&
              c.accept('-') && c.accept_run(DIGITS, 1, 2)))
            return false;
        if (!c.accept_any("Tt") && !c.accept_run(" \t", 1)) return false;
        if (!(c.accept_run(DIGITS, 1, 2) && c.accept(':') && c.accept_run(DIGITS, 2, 2) &&
              c.accept(':') && c.accept_run(DIGITS, 2, 2)))
            return false;
        if (c.accept('.')) c.accept_run(DIGITS, 0);
        if (c.done()) return true;
        c.accept_run(" \t", 0);
        if (c.accept('Z')) return true;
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

[[noreturn]] void invalid(std::string_view what, std::string_view text) {
    throw std::invalid_argument("invalid " + std::string(what) + " '" + std::string(text) + "'");
}

// Digits in `base`; a value beyond the integer range becomes the nearest float, as no wider
// integer kind exists here.
Value parse_unsigned(std::string_view digits, int base, int sign, std::string_view original) {
    if (digits.empty()) invalid("integer", original);
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (end != digits.data() + digits.size() && error != std::errc::result_out_of_range)
        invalid("integer", original);
    const bool fits =
        error == std::errc() &&
        magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                         (sign < 0 ? 1 : 0);
    if (!fits) {
        double approximate = 0;
        for (char d : digits)
            approximate = approximate * base + (std::isdigit(static_cast<unsigned char>(d))
                                                    ? d - '0'
                                                    : (std::tolower(d) - 'a' + 10));
        return Value(sign * approximate);
    }
    if (sign < 0) return Value(static_cast<std::int64_t>(0 - magnitude));
    return Value(static_cast<std::int64_t>(magnitude));
}

int take_sign(std::string& text) {
    int sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        text.erase(0, 1);
    }
    return sign;
}

Value construct_int(std::string_view original) {
    std::string text = without_underscores(original);
    const int sign = take_sign(text);
    if (text.empty()) invalid("integer", original);
    if (text == "0") return Value(0);
    if (text.starts_with("0b"))
        return parse_unsigned(std::string_view(text).substr(2), 2, sign, original);
    if (text.starts_with("0x"))
        return parse_unsigned(std::string_view(text).substr(2), 16, sign, original);
    if (text[0] == '0') return parse_unsigned(text, 8, sign, original);
    if (text.find(':') != std::string::npos) {
        std::int64_t total = 0;
        std::size_t start = 0;
        while (true) {
            const auto colon = text.find(':', start);
            const Value part = parse_unsigned(std::string_view(text).substr(start, colon - start),
                                              10, 1, original);
            if (!part.is_int() ||
                total > (std::numeric_limits<std::int64_t>::max() - part.as_int()) / 60)
                invalid("integer", original);
            total = total * 60 + part.as_int();
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return Value(sign * total);
    }
    return parse_unsigned(text, 10, sign, original);
}

double parse_double(std::string_view text, std::string_view original) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size() ||
        (error != std::errc() && error != std::errc::result_out_of_range))
        invalid("float", original);
    if (error == std::errc::result_out_of_range) {
        // Python rounds an overflowing literal to infinity and an underflowing one to zero.
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && text[e + 1] == '-';
        return tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return value;
}

Value construct_float(std::string_view original) {
    std::string text = without_underscores(original);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const int sign = take_sign(text);
    if (text == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
    if (text == ".nan") return Value(std::numeric_limits<double>::quiet_NaN());
    if (text.find(':') != std::string::npos) {
        double total = 0;
        std::size_t start = 0;
        while (true) {
            const auto colon = text.find(':', start);
            total = total * 60 +
                    parse_double(std::string_view(text).substr(start, colon - start), original);
            if (colon == std::string::npos) break;
            start = colon + 1;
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
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Reads an unsigned run of digits starting at `pos`; returns -1 when there is none.
int read_number(std::string_view text, std::size_t& pos, std::size_t max_digits = 9) {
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
    offset = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    return pos == text.size();
}

Value construct_timestamp(std::string_view text) {
    std::size_t pos = 0;
    const int year = read_number(text, pos, 4);
    int month = -1, day = -1;
    if (pos != 4 || !expect_char(text, pos, '-') || (month = read_number(text, pos, 2)) < 0 ||
        !expect_char(text, pos, '-') || (day = read_number(text, pos, 2)) < 0)
        invalid("timestamp", text);
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        invalid("date", text);
    const Date date{year, month, day};
    if (pos == text.size()) return Value(date);

    DateTime dt{date, 0, 0, 0, 0, std::nullopt};
    if (!expect_char(text, pos, 'T') && !expect_char(text, pos, 't')) {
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
        fraction = fraction.substr(0, 6);
        fraction.resize(6, '0');
        dt.microsecond = std::stoi(fraction);
    }
    if (!read_zone(text, pos, dt.utc_offset_minutes)) invalid("timestamp", text);
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) invalid("time", text);
    if (dt.utc_offset_minutes && std::abs(*dt.utc_offset_minutes) >= 24 * 60)
        invalid("time zone offset", text);
    return Value(dt);
}

}  // namespace

ScalarKind resolve_plain(std::string_view text) {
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
        case ScalarKind::merge:
        case ScalarKind::value:
        case ScalarKind::string:
            return Value(std::string(text));
    }
    return Value(std::string(text));
}

}  // namespace tavrin::yaml::detail
