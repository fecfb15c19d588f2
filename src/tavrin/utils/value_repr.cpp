/*
 * Turns values into text: repr in the notation of Python literals, str and iso_format in plainer
 * forms. repr dispatches on the kind held and calls itself for the items of lists and the values
 * of maps, so nested values come out in the same notation. str picks off strings and dates and
 * hands the rest to repr. The functions share no state; each builds and returns its own string.
 */
#include "tavrin/utils/value_repr.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "tavrin/utils/codepoint.hpp"

namespace tavrin {

namespace {

std::string escaped_code_point(char32_t cp) {
    if (cp <= 0xFF) return "\\x" + codepoint::hex(cp, 2);
    if (cp <= 0xFFFF) return "\\u" + codepoint::hex(cp, 4);
    return "\\U" + codepoint::hex(cp, 8);
}

std::string repr_string(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // A text with both quote characters gets single quotes, and the loop below escapes the single
    // quotes inside it.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    // No step in the loop header: codepoint::next moves pos on.
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = codepoint::next(text, pos);
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            // Newline, return and tab are below 0x20 too, so their short forms have to be tested
            // first.
            out += escaped_code_point(cp);
        } else if (cp < 0x7F || codepoint::is_printable(cp)) {
            codepoint::append_utf8(out, cp);
        } else {
            out += escaped_code_point(cp);
        }
    }
    out += quote;
    return out;
}

// A time zone offset is shown as a time difference normalised to days and seconds, reckoned in
// 64 bits: the seconds of an offset in minutes do not fit an int.
std::string repr_timezone(int offset_minutes) {
    if (offset_minutes == 0) return "datetime.timezone.utc";
    const std::int64_t seconds = std::int64_t{offset_minutes} * 60;
    // Rounds days down, not toward zero, so the rest lies between 0 and 86399. An offset of -300
    // minutes is -18000 seconds: (18000 + 86399) / 86400 is 1, giving days=-1, seconds=68400.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t rest = seconds - days * 86400;
    std::string delta = days != 0 ? fmt::format("days={}", days) : "";
    if (rest != 0) delta += fmt::format("{}seconds={}", delta.empty() ? "" : ", ", rest);
    return fmt::format("datetime.timezone(datetime.timedelta({}))", delta);
}

std::string repr_datetime(const DateTime& dt) {
    std::string out = fmt::format("datetime.datetime({}, {}, {}, {}, {}", dt.date.year,
                                  dt.date.month, dt.date.day, dt.hour, dt.minute);
    // The arguments are positional, so a fraction forces the seconds out even when they are 0:
    // 03:04:00.5 ends in 3, 4, 0, 500000, while 03:04:00 ends in 3, 4.
    if (dt.microsecond != 0) {
        out += fmt::format(", {}, {}", dt.second, dt.microsecond);
    } else if (dt.second != 0) {
        out += fmt::format(", {}", dt.second);
    }
    if (dt.utc_offset_minutes) out += ", tzinfo=" + repr_timezone(*dt.utc_offset_minutes);
    return out + ")";
}

template <typename Items, typename Each>
std::string bracketed(char open, const Items& items, Each each, char close) {
    std::string out(1, open);
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += each(item);
    }
    out += close;
    return out;
}

}  // namespace

// Takes the shortest digits from to_chars, splits them from sign and exponent, and lays them out
// again. Infinity and NaN leave first because their text has no exponent to find.
std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, result.ptr);
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits(1, text[0]);
    if (text[1] == '.') digits += text.substr(2, e - 2);
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    // Positional notation is kept while the decimal point sits within 16 digits of the
    // first significant one and no more than four places to its right.
    const int point = exponent + 1;
    // point counts the digits before the decimal point: 0.0001 has point -3 and stays positional,
    // 0.00001 has -4 and becomes 1e-05; 1e15 has 16 and stays, 1e16 has 17 and does not.
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
    } else if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // Pads up to the point and adds .0 so that the text cannot be taken for an integer: 100
        // has digits 1 and point 3, giving 100.0.
        out += digits + std::string(point - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
}

std::string iso_format(const Date& date) {
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string iso_format(const DateTime& dt, char separator) {
    std::string out = fmt::format("{}{}{:02}:{:02}:{:02}", iso_format(dt.date), separator, dt.hour,
                                  dt.minute, dt.second);
    // Six digits with leading zeros, since a fraction is read by place: 500 microseconds is
    // .000500.
    if (dt.microsecond != 0) out += fmt::format(".{:06}", dt.microsecond);
    if (dt.utc_offset_minutes) {
        const int offset = *dt.utc_offset_minutes;
        // In 64 bits: the magnitude of the most negative int does not fit an int.
        const std::int64_t magnitude = std::abs(std::int64_t{offset});
        // The sign is written once and the parts come from the magnitude: -330 gives -05:30, with
        // no second minus on the minutes.
        out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    }
    return out;
}

std::string repr(const Value& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(const BigInt& big) const { return big.digits; }
        std::string operator()(double d) const { return float_repr(d); }
        std::string operator()(const std::string& s) const { return repr_string(s); }
        std::string operator()(const List& list) const {
            return bracketed(
                '[', list, [](const Value& item) { return repr(item); }, ']');
        }
        std::string operator()(const Map& map) const {
            return bracketed(
                '{', map,
                [](const Map::Entry& entry) {
                    return repr_string(entry.first) + ": " + repr(entry.second);
                },
                '}');
        }
        std::string operator()(const Date& d) const {
            return fmt::format("datetime.date({}, {}, {})", d.year, d.month, d.day);
        }
        std::string operator()(const DateTime& dt) const { return repr_datetime(dt); }
    };
    return std::visit(Visitor{}, value.storage());
}

std::string str(const Value& value) {
    if (value.is_string()) return value.as_string();
    if (value.is_date()) return iso_format(value.as_date());
    if (value.is_datetime()) return iso_format(value.as_datetime(), ' ');
    // A string inside a list or map keeps its quotes, since the whole collection goes to repr.
    return repr(value);
}

}  // namespace tavrin
