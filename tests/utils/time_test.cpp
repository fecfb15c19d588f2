#include "tavrin/utils/time.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp.hpp"

namespace tavrin {
namespace {

using namespace std::chrono;
using time::TimePoint;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return sys_days{year(y) / mo / d} + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

DateTime datetime(Date date, int h, int mi, int s, int us, std::optional<int> offset) {
    return DateTime{date, h, mi, s, us, offset};
}

TEST(Time, FormsOfATimePoint) {
    const TimePoint fractional = at(2025, 6, 1, 12, 34, 56, 789012);
    const TimePoint whole = at(2025, 6, 1, 12, 34, 56);
    EXPECT_EQ(time::utc_stamp(fractional), "2025-06-01T12:34:56Z");
    EXPECT_EQ(time::iso_utc(fractional), "2025-06-01T12:34:56.789012+00:00");
    EXPECT_EQ(time::iso_utc(whole), "2025-06-01T12:34:56+00:00");
    EXPECT_EQ(time::iso_utc(at(2025, 6, 1, 12, 34, 56, 5)), "2025-06-01T12:34:56.000005+00:00");
    EXPECT_EQ(time::format_utc(fractional, "%Y%m%d"), "20250601");
    // A fraction is dropped, never rounded up, also before the epoch.
    EXPECT_EQ(time::utc_stamp(at(2025, 1, 31, 12, 0, 0, 999999)), "2025-01-31T12:00:00Z");
    EXPECT_EQ(time::utc_stamp(at(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31T23:59:59Z");
}

TEST(Time, NowIsTheCurrentUtcTimeInEachForm) {
    const auto before = floor<seconds>(system_clock::now());
    const std::string stamp = time::utc_stamp_now();
    const std::string iso = time::iso_utc_now();
    const auto after = system_clock::now();
    const TimePoint read = time::to_time_point(*time::parse_iso(stamp));
    EXPECT_GE(read, before);
    EXPECT_LE(read, after);
    // Each text is the canonical form of the instant it names.
    EXPECT_EQ(time::utc_stamp(read), stamp);
    EXPECT_EQ(time::iso_utc(time::to_time_point(*time::parse_iso(iso))), iso);
}

TEST(Time, ParsesIsoDatesAndDateTimes) {
    const Date june{2025, 6, 1};
    struct Case {
        const char* text;
        std::optional<DateTime> expected;
    };
    const Case cases[] = {
        {"2025-06-01", datetime(june, 0, 0, 0, 0, std::nullopt)},
        {"2025-06-01T12", datetime(june, 12, 0, 0, 0, std::nullopt)},
        {"2025-06-01T12:34", datetime(june, 12, 34, 0, 0, std::nullopt)},
        {"2025-06-01 12:34:56", datetime(june, 12, 34, 56, 0, std::nullopt)},
        {"2025-06-01T12:34:56Z", datetime(june, 12, 34, 56, 0, 0)},
        {"2025-06-01T12:34:56+00:00", datetime(june, 12, 34, 56, 0, 0)},
        {"2025-06-01T12:34:56.5-05:30", datetime(june, 12, 34, 56, 500000, -330)},
        {"2025-06-01T12:34:56.789012+02:00", datetime(june, 12, 34, 56, 789012, 120)},
        {"2025-06-01T12:34:56.123456789+00:00:00", datetime(june, 12, 34, 56, 123456, 0)},
        {"2024-02-29T00:00:00Z", datetime({2024, 2, 29}, 0, 0, 0, 0, 0)},
        {"", std::nullopt},
        {"2025-06-01T", std::nullopt},
        {"2025-6-01", std::nullopt},
        {"2025-02-29", std::nullopt},
        {"2025-13-01", std::nullopt},
        {"2025-06-01T24:00:00", std::nullopt},
        {"2025-06-01T12:60", std::nullopt},
        {"2025-06-01T12:34:56.", std::nullopt},
        {"2025-06-01T12:34:56+0200", std::nullopt},
        {"2025-06-01T12:34:56+00:00:30", std::nullopt},
        {"2025-06-01T12:34:56ZZ", std::nullopt},
        {"2025-06-01X12:34:56", std::nullopt},
        {"not a time", std::nullopt},
        {"0000-01-01", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time::parse_iso(c.text), c.expected) << c.text;
    }
}

TEST(Time, OffsetsAndNaiveTimesConvertToInstants) {
    const TimePoint instant = at(2025, 6, 1, 10, 4, 56, 500000);
    EXPECT_EQ(time::to_time_point(*time::parse_iso("2025-06-01T12:34:56.5+02:30")), instant);
    EXPECT_EQ(time::to_time_point(*time::parse_iso("2025-06-01T10:04:56.5")), instant);
    EXPECT_EQ(time::to_datetime(instant), datetime({2025, 6, 1}, 10, 4, 56, 500000, 0));
    EXPECT_EQ(time::to_time_point(time::to_datetime(instant)), instant);
}

TEST(Time, FileModificationTimeInUtc) {
    test::TempDir dir;
    const auto file = dir / "spec.md";
    test::write_file(file, "x");
    const timespec times[2] = {{0, UTIME_OMIT}, {1738324800, 750000000}};  // 2025-01-31 12:00:00.75
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const TimePoint modified = time::from_file_time(std::filesystem::last_write_time(file));
    EXPECT_EQ(time::utc_stamp(modified), "2025-01-31T12:00:00Z");
    EXPECT_EQ(time::iso_utc(modified), "2025-01-31T12:00:00.750000+00:00");
}

}  // namespace
}  // namespace tavrin
