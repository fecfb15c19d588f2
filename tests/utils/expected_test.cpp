#include "tavrin/utils/expected.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "tavrin/utils/best_effort.hpp"

namespace tavrin {
namespace {

// The value and the error may share a type: which one a result holds is what was returned.
Expected<std::string, std::string> answer(bool succeed) {
    if (succeed) return std::string("the value");
    return Unexpected("the reason");
}

TEST(Expected, ValueAndErrorOfOneTypeStayApart) {
    const auto good = answer(true);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "the value");
    EXPECT_EQ(good.value_or("fallback"), "the value");

    const auto bad = answer(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the reason");
    EXPECT_EQ(bad.value_or("fallback"), "fallback");
    // Compared with a value, only a success holding an equal one is equal: an error equal to the
    // value is not.
    EXPECT_TRUE(good == "the value");
    EXPECT_FALSE(bad == "the reason");
}

TEST(Expected, ValueWithoutOneThrowsAnErrorNamedAsTheStandardOne) {
    const Expected<int, std::string> bad = Unexpected(std::string("no"));
    try {
        (void)bad.value();
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_EQ(best_effort::error_type_name(error), "ValueError");
        EXPECT_STREQ(error.what(), "bad access to std::expected without expected value");
    }
}

TEST(Expected, VoidSucceedsByDefaultAndCarriesOnlyAnError) {
    const Expected<void, std::error_code> done;
    EXPECT_TRUE(done);
    const Expected<void, std::error_code> failed =
        Unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tavrin
