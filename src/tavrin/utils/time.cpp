/*
 * Converts between microsecond UTC time points, broken-down date-times and their written forms.
 * Writing goes from the time point through its fields to text; reading moves one cursor over date,
 * clock and offset in turn, each step relying on the one before having consumed its part. Ranges
 * are checked while reading, and an absent offset marks a naive time, which counts as UTC when
 * turned into an instant.
 */
#include "tavrin/utils/time.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <ctime>

namespace tavrin::time {
namespace {

using namespace std::chrono;

// Floors to the day, not toward zero, so the time of day stays non-negative before 1970: one
// microsecond before the epoch gives 1969-12-31 23:59:59.999999.
DateTime fields_of(TimePoint time) {
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    return DateTime{
        .date = {int(date.year()), int(unsigned(date.month())), int(unsigned(date.day()))},
        .hour = int(clock.hours().count()),
        .minute = int(clock.minutes().count()),
        .second = int(clock.seconds().count()),
        .microsecond = int(clock.subseconds().count()),
        .utc_offset_minutes = 0,
    };
}

std::string date_and_clock(const DateTime& t) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.date.year, t.date.month, t.date.day,
                       t.hour, t.minute, t.second);
}

// A cursor over the text being parsed; every reader answers false when the text does not fit.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool at_end() const { return position_ == text_.size(); }
    bool peek(char c) const { return !at_end() && text_[position_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++position_;
        return true;
    }
    bool take_any_of(std::string_view choices, char& taken) {
        if (at_end() || choices.find(text_[position_]) == std::string_view::npos) return false;
        taken = text_[position_++];
        return true;
    }
    // Exactly `count` decimal digits.
    bool number(std::size_t count, int& value) {
        // The subtraction cannot wrap because the position never passes the end; the position
        // moves only when all the digits fit, though value may already have changed.
        if (text_.size() - position_ < count) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[position_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        position_ += count;
        return true;
    }
    // One to nine digits of a fraction of a second, as microseconds (extra digits dropped).
    bool fraction(int& microseconds) {
        std::size_t digits = 0;
        microseconds = 0;
        while (!at_end() && text_[position_] >= '0' && text_[position_] <= '9') {
            // Digits past the sixth are consumed but not added, and a short fraction is scaled up
            // below: "5" gives 500000, "1234567" gives 123456.
            if (digits < 6) microseconds = microseconds * 10 + (text_[position_] - '0');
            ++digits;
            ++position_;
        }
        for (std::size_t i = digits; i < 6; ++i) microseconds *= 10;
        return digits >= 1 && digits <= 9;
    }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
};

bool read_date(Reader& in, Date& date) {
    if (!in.number(4, date.year) || !in.take('-') || !in.number(2, date.month) || !in.take('-') ||
        !in.number(2, date.day)) {
        return false;
    }
    const year_month_day checked{year(date.year), month(unsigned(date.month)),
                                 day(unsigned(date.day))};
    // Year 0 is valid to chrono, hence the separate test; ok() knows month lengths and leap years,
    // so 2025-02-29 fails.
    return date.year >= 1 && checked.ok();
}

// Minutes and seconds may be absent and then keep the values t came with; a fraction is read only
// after seconds, so "12:34.5" leaves ".5" behind and read_offset refuses it.
bool read_clock(Reader& in, DateTime& t) {
    if (!in.number(2, t.hour)) return false;
    if (in.take(':')) {
        if (!in.number(2, t.minute)) return false;
        if (in.take(':')) {
            if (!in.number(2, t.second)) return false;
            if (in.take('.') && !in.fraction(t.microsecond)) return false;
        }
    }
    return t.hour < 24 && t.minute < 60 && t.second < 60;
}

bool read_offset(Reader& in, DateTime& t) {
    if (in.take('Z')) {
        t.utc_offset_minutes = 0;
        return true;
    }
    char sign = 0;
    // No sign and no text left means a naive time: success, with the offset left untouched.
    if (!in.take_any_of("+-", sign)) return in.at_end();
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!in.number(2, hours) || !in.take(':') || !in.number(2, minutes)) return false;
    // Offsets are whole minutes here; a seconds part is read only when it is zero.
    if (in.take(':') && (!in.number(2, seconds) || seconds != 0)) return false;
    if (hours >= 24 || minutes >= 60) return false;
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    t.utc_offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    return true;
}

}  // namespace

TimePoint now() { return floor<microseconds>(system_clock::now()); }

std::string utc_stamp(TimePoint time) {
    return date_and_clock(fields_of(floor<seconds>(time))) + "Z";
}

std::string utc_stamp_now() { return utc_stamp(now()); }

std::string format_utc(TimePoint time, const char* format) {
    const std::time_t seconds_since_epoch = system_clock::to_time_t(floor<seconds>(time));
    std::tm fields{};
    ::gmtime_r(&seconds_since_epoch, &fields);
    // strftime returns 0 when the result and its terminator do not fit in the buffer, which gives
    // an empty string here.
    std::array<char, 256> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), format, &fields);
    return std::string(buffer.data(), length);
}

std::string iso_utc(TimePoint time) {
    const DateTime t = fields_of(time);
    std::string text = date_and_clock(t);
    if (t.microsecond != 0) text += fmt::format(".{:06}", t.microsecond);
    return text + "+00:00";
}

std::string iso_utc_now() { return iso_utc(now()); }

std::optional<DateTime> parse_iso(std::string_view text) {
    Reader in(text);
    DateTime t;
    if (!read_date(in, t.date)) return std::nullopt;
    if (in.at_end()) return t;
    char separator = 0;
    // The end is tested last because read_offset stops after a complete offset and may leave text
    // behind, as in "12:00Zx".
    if (!in.take_any_of("T ", separator) || !read_clock(in, t) || !read_offset(in, t) ||
        !in.at_end()) {
        return std::nullopt;
    }
    return t;
}

TimePoint to_time_point(const DateTime& value) {
    // The qualified std::chrono::day is needed because the variable being declared already hides
    // the name day in its own initializer.
    const sys_days day{year(value.date.year) / month(unsigned(value.date.month)) /
                       std::chrono::day(unsigned(value.date.day))};
    const TimePoint local = day + hours(value.hour) + minutes(value.minute) +
                            seconds(value.second) + microseconds(value.microsecond);
    // Local time runs ahead of UTC by the offset: 12:00 at +02:00 is 12:00 minus 120 minutes,
    // 10:00 UTC.
    return local - minutes(value.utc_offset_minutes.value_or(0));
}

DateTime to_datetime(TimePoint time) { return fields_of(time); }

TimePoint from_file_time(std::filesystem::file_time_type time) {
    // The file clock may count from another epoch and in finer ticks, so it is converted to system
    // time before flooring.
    return floor<microseconds>(file_clock::to_sys(time));
}

}  // namespace tavrin::time
