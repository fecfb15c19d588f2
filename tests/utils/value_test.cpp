#include "tavrin/utils/value.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Value, MapKeepsInsertionOrderAndReplacesInPlace) {
    Map map{{"b", 1}, {"a", 2}};
    map.set("b", 3);
    map["c"] = "x";
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(*map.find("b"), Value(3));
}

TEST(Value, TruthinessAndTypeNames) {
    struct Case {
        Value value;
        bool truthy;
        std::string_view type;
    };
    const Case cases[] = {
        {Value(), false, "NoneType"},
        {Value(false), false, "bool"},
        {Value(0), false, "int"},
        {Value(2), true, "int"},
        {Value(0.0), false, "float"},
        {Value(""), false, "str"},
        {Value("x"), true, "str"},
        {Value(List{}), false, "list"},
        {Value(Map{}), false, "dict"},
        {Value(Date{2024, 1, 2}), true, "date"},
        {Value(DateTime{}), true, "datetime"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.truthy(), c.truthy) << c.type;
        EXPECT_EQ(c.value.type_name(), c.type);
    }
}

TEST(Value, EqualityComparesNumbersAcrossKindsButNotBooleans) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
}

}  // namespace
}  // namespace tavrin
