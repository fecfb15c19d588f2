/*
 * Checks the parser for durations made of digits and one unit letter, together with the predicate
 * that answers whether a value is such a text. Both get the same inputs so that they cannot drift
 * apart: what one accepts, the other must confirm.
 */
#include "tavrin/utils/duration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavrin/utils/errors.hpp"

namespace tavrin::duration {
namespace {

using std::chrono::seconds;

TEST(ParseDuration, ReadsEachUnit) {
    // Leading zeros and a zero amount are valid. "2w" is 2 * 7 days, thus 14 * 86400 = 1209600
    // seconds.
    const std::pair<const char*, seconds> cases[] = {
        {"7d", seconds(7 * 86400)}, {"24h", seconds(86400)}, {"2w", seconds(14 * 86400)},
        {"30m", seconds(1800)},     {"60s", seconds(60)},    {"007d", seconds(7 * 86400)},
        {"0s", seconds(0)},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_duration(text), expected) << text;
        EXPECT_TRUE(is_duration_string(text)) << text;
    }
}

std::string usage_error_message(const Value& value) {
    try {
        parse_duration(value);
    } catch (const errors::UsageError& error) {
        return error.what();
    }
    // Marks input that raised nothing; it differs from every expected message, so a wrongly
    // accepted text fails the comparison.
    return "(accepted)";
}

TEST(ParseDuration, RejectsAnythingButDigitsAndOneUnitQuotingTheTextUnchanged) {
    // The last text has a valid form, but its number does not fit in 64 bits; it gets the same
    // message as a malformed one.
    const char* rejected[] = {"",     "7",   "d",   "7D",  "7 d", " 7d",  "7d ",
                              "1.5h", "+7d", "-7d", "7dd", "7y",  "7d\n", "99999999999999999999w"};
    for (const char* text : rejected) {
        EXPECT_EQ(usage_error_message(text), std::string("Invalid duration '") + text +
                                                 "'. Use a number followed by s, m, h, d, or w. "
                                                 "Examples: 7d, 24h, 2w, 30m, 60s.")
            << text;
        EXPECT_FALSE(is_duration_string(text)) << text;
    }
}

TEST(ParseDuration, NonTextNamesItsType) {
    EXPECT_EQ(usage_error_message(7), "Invalid duration: expected string, got int.");
    EXPECT_EQ(usage_error_message(Value()), "Invalid duration: expected string, got NoneType.");
    EXPECT_FALSE(is_duration_string(60));
}

}  // namespace
}  // namespace tavrin::duration
