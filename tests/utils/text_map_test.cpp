#include "tavrin/utils/text_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

// Enough texts to grow the table several times; texts that are prefixes of each other, the empty
// text and texts with NUL bytes must all stay apart.
TEST(TextIndex, NumbersDistinctTextsInOrderOfFirstInsertionThroughGrowth) {
    TextIndex index;
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.find("a"), std::nullopt);

    std::vector<std::string> texts{"", "a", "ab", std::string("a\0b", 3), "msg_1\nreq_1"};
    for (int i = 0; i < 5000; ++i) texts.push_back("toolu_" + std::to_string(i));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto [number, added] = index.insert(texts[i]);
        EXPECT_TRUE(added) << i;
        EXPECT_EQ(number, i);
    }
    ASSERT_EQ(index.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(index.find(texts[i]), i) << i;
        EXPECT_EQ(index.text(i), texts[i]) << i;
        EXPECT_EQ(index.insert(texts[i]), std::make_pair(i, false)) << i;
    }
    EXPECT_EQ(index.size(), texts.size());
    EXPECT_EQ(index.find("toolu_5000"), std::nullopt);
    EXPECT_EQ(index.find(std::string("a\0", 2)), std::nullopt);
}

TEST(TextIndex, ReservedRoomChangesNothing) {
    TextIndex index;
    index.reserve(1000, 10);
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.insert("x"), std::make_pair(std::size_t{0}, true));
    EXPECT_EQ(index.insert("y"), std::make_pair(std::size_t{1}, true));
    EXPECT_EQ(index.find("x"), 0U);
}

}  // namespace
}  // namespace tavrin
