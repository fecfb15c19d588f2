#include "tavrin/utils/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

TEST(Value, MapKeepsInsertionOrderAndReplacesInPlace) {
    Map map{{"b", 1}, {"a", 2}};
    map.set("b", 3);
    map.member("c") = "x";
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(*map.find("b"), Value(3));
}

TEST(Value, AMapLookupNeverAddsTheKeyItLooksFor) {
    Map map{{"commit", "abc"}};
    EXPECT_TRUE(map["event"].is_null());
    EXPECT_EQ(map["commit"], Value("abc"));
    EXPECT_THROW((void)map.at("uploaded"), std::out_of_range);
    EXPECT_EQ(map.at("commit"), Value("abc"));
    EXPECT_EQ(map, (Map{{"commit", "abc"}}));
}

// A plain member read refers to the stored member itself; a missing key, and any key of a value
// that is no map, reads as null without adding anything.
TEST(Value, AMemberReadIsTheStoredMemberOrASharedNull) {
    const Map map{{"name", "x"}, {"none", nullptr}};
    const Value value(map);
    EXPECT_EQ(&map["name"], map.find("name"));
    EXPECT_EQ(&value["name"], value.get("name"));
    EXPECT_TRUE(map["none"].is_null());
    EXPECT_TRUE(value["none"].is_null());
    EXPECT_TRUE(map["missing"].is_null());
    EXPECT_TRUE(value["missing"].is_null());
    for (const Value& other : {Value(), Value("name"), Value(List{"name"})})
        EXPECT_TRUE(other["name"].is_null()) << other.type_name();
    EXPECT_EQ(value, Value(map));
}

// Each typed read answers by the member's kind and leaves the map as it was.
TEST(Value, TypedMemberReadsAnswerByKindAndNeverAddAKey) {
    const Map map{{"name", "x"}, {"none", nullptr}, {"items", List{1}}, {"sub", Map{{"a", 1}}}};
    const Map before = map;

    EXPECT_EQ(map.value_or("none", "fallback"), Value());  // a null member is a member
    EXPECT_EQ(map.value_or("missing", "fallback"), Value("fallback"));
    EXPECT_EQ(map.text("name"), "x");
    EXPECT_EQ(map.text("items"), std::nullopt);
    EXPECT_EQ(map.text_or("items", "fallback"), "fallback");
    EXPECT_EQ(map.text_or("missing", "fallback"), "fallback");
    // The view is of the stored member itself, not of a copy.
    ASSERT_TRUE(map.text_view("name"));
    EXPECT_EQ(map.text_view("name")->data(), map.at("name").as_string().data());
    EXPECT_EQ(map.text_view("items"), std::nullopt);
    EXPECT_EQ(map.text_view("missing"), std::nullopt);
    ASSERT_NE(map.find_list("items"), nullptr);
    EXPECT_EQ(*map.find_list("items"), List{1});
    EXPECT_EQ(map.find_list("name"), nullptr);
    EXPECT_EQ(map.find_map("sub")->at("a"), Value(1));
    EXPECT_EQ(map.find_map("items"), nullptr);
    EXPECT_TRUE(map.list_or_empty("sub").empty());
    EXPECT_TRUE(map.map_or_empty("missing").empty());
    EXPECT_EQ(map, before);

    // A value that is no map has no members; the shared empty answers stay empty.
    EXPECT_TRUE(Value(List{1}).members().empty());
    EXPECT_EQ(Value(map).members().text("name"), "x");
    EXPECT_TRUE(Value("text").members().list_or_empty("items").empty());
}

TEST(Value, FallbacksForANullOrAnUnsetValue) {
    EXPECT_EQ(Value().or_if_null("x"), Value("x"));
    EXPECT_EQ(Value("").or_if_null("x"), Value(""));
    EXPECT_EQ(Value("").or_if_falsy("x"), Value("x"));
    EXPECT_EQ(Value(List{}).or_if_falsy(Map{}), Value(Map{}));
    EXPECT_EQ(Value(0).or_if_null(1), Value(0));
    EXPECT_EQ(Value("set").or_if_falsy("x"), Value("set"));
}

// Sizes on both sides of the point where the map starts indexing its keys.
TEST(Value, MapOfAnySizeFindsEveryKeyAndKeepsOrderThroughSetsAndErases) {
    for (int size : {3, 8, 9, 10, 1000}) {
        Map map;
        for (int i = size - 1; i >= 0; --i) map.set("k" + std::to_string(i), i);
        map.set("k0", -1);  // a replaced value keeps its place
        map.member("new") = "x";
        ASSERT_TRUE(map.erase("k" + std::to_string(size / 2)));
        EXPECT_FALSE(map.erase("k" + std::to_string(size / 2)));
        const Map copy = map;
        map.set("only-in-the-original", 1);

        std::vector<std::string> expected_order;
        for (int i = size - 1; i >= 0; --i)
            if (i != size / 2) expected_order.push_back("k" + std::to_string(i));
        expected_order.push_back("new");
        std::vector<std::string> order;
        for (const auto& [key, value] : copy) order.push_back(key);
        EXPECT_EQ(order, expected_order) << size;
        for (int i = 0; i < size; ++i) {
            const Value* found = copy.find("k" + std::to_string(i));
            if (i == size / 2) {
                EXPECT_EQ(found, nullptr) << size << " " << i;
            } else {
                ASSERT_NE(found, nullptr) << size << " " << i;
                EXPECT_EQ(*found, Value(i == 0 ? -1 : i)) << size << " " << i;
            }
        }
        EXPECT_EQ(copy.find("only-in-the-original"), nullptr) << size;
        EXPECT_NE(map.find("only-in-the-original"), nullptr) << size;
        EXPECT_EQ(*map.find("new"), Value("x")) << size;
    }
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

TEST(Value, IntegersOfAnySizeFromTheirDecimalText) {
    const std::pair<std::string_view, Value> cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+17", 17},
        {"007", 7},
        {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", BigInt{"9223372036854775808"}},
        {"-9223372036854775809", BigInt{"-9223372036854775809"}},
        {"-000123456789012345678901234567890", BigInt{"-123456789012345678901234567890"}},
    };
    for (const auto& [text, expected] : cases) {
        const Value value = Value::integer(text);
        EXPECT_EQ(value, expected) << text;
        EXPECT_EQ(value.is_int(), expected.is_int()) << text;
        EXPECT_EQ(value.type_name(), "int") << text;
    }
    for (std::string_view text : {"", "-", "1.5", " 1", "0x1", "1e3"})
        EXPECT_THROW(Value::integer(text), std::invalid_argument) << text;
}

TEST(Value, EqualityComparesNumbersAcrossKindsButNotBooleans) {
    EXPECT_EQ(Value(1), Value(1.0));
    // A big integer equals a float only when the float is exactly that whole number.
    EXPECT_EQ(Value::integer("9223372036854775808"), Value(9223372036854775808.0));
    EXPECT_NE(Value::integer("9223372036854775809"), Value(9223372036854775808.0));
    EXPECT_NE(Value(std::numeric_limits<double>::infinity()),
              Value::integer("9223372036854775809"));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
}

}  // namespace
}  // namespace tavrin
