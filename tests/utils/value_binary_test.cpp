#include "tavrin/utils/value_binary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::value_binary {
namespace {

TEST(ValueBinary, EveryKindReadsBackExactly) {
    const std::vector<Value> values = {
        Value(),
        Value(true),
        Value(false),
        Value(0),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(-1.5),
        Value(std::numeric_limits<double>::infinity()),
        Value(""),
        Value(std::string("nul \0 inside", 12)),
        Value(std::string(300, 'x')),  // a length of more than one byte
        Value(BigInt{"-123456789012345678901234567890"}),
        Value(Date{2024, 2, 29}),
        Value(DateTime{{1999, 12, 31}, 23, 59, 58, 123456, -330}),
        Value(DateTime{{2001, 1, 1}, 0, 0, 0, 0, std::nullopt}),
        Value(List{}),
        Value(Map{}),
        // Key order is kept, past the size where a map indexes its keys too.
        yaml::load("z: 1\ny: [a, {b: ~}]\nx: {}\nw: 4\nv: 5\nu: 6\nt: 7\ns: 8\nr: 9\nq: 10\n"),
    };
    for (const Value& value : values) {
        const auto decoded = decode(encode(value));
        ASSERT_TRUE(decoded) << value.type_name();
        EXPECT_EQ(*decoded, value) << value.type_name();
    }
    const auto nan = decode(encode(Value(std::nan(""))));
    ASSERT_TRUE(nan && nan->is_float());
    EXPECT_TRUE(std::isnan(nan->as_float()));
    EXPECT_EQ(encode(Map{{"a", 1}}), encode(Value(Map{{"a", 1}})));
}

TEST(ValueBinary, DamagedBytesReadAsNone) {
    const std::string whole = encode(yaml::load("a: [1, two, 3.5, 2024-01-02]\nb: {c: null}\n"));
    // No cut-short form is a value: every proper prefix is refused, and so is a trailing byte.
    for (std::size_t size = 0; size < whole.size(); ++size)
        EXPECT_FALSE(decode(std::string_view(whole).substr(0, size))) << size;
    EXPECT_FALSE(decode(whole + '\0'));
    EXPECT_FALSE(decode("\x7f"));  // an unknown kind
    // A count larger than the bytes could hold is refused before anything is reserved for it.
    EXPECT_FALSE(decode(std::string("\x06\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10)));
    // Nesting deeper than a YAML document may have.
    std::string deep;
    for (int level = 0; level < 1100; ++level) deep += std::string("\x06\x01", 2);
    deep += '\0';
    EXPECT_FALSE(decode(deep));
}

// Dates come only from YAML timestamps: one that no timestamp holds is damage, to the walk
// too, while the extremes a timestamp does hold read back.
TEST(ValueBinary, DatesAndOffsetsNoYamlTimestampHoldsAreRefused) {
    const auto at = [](Date date, int offset) { return DateTime{date, 12, 0, 0, 0, offset}; };
    const int lowest = std::numeric_limits<int>::min();
    const Value held[] = {Value(Date{1, 1, 1}),
                          Value(Date{9999, 12, 31}),
                          Value(Date{2000, 2, 29}),
                          Value(at({2024, 1, 2}, 1439)),
                          Value(at({2024, 1, 2}, -1439)),
                          Value(DateTime{{2024, 1, 2}, 23, 59, 59, 999'999, std::nullopt})};
    for (const Value& value : held) EXPECT_EQ(decode(encode(value)), value) << repr(value);
    const Value refused[] = {
        Value(Date{0, 1, 1}),
        Value(Date{10000, 1, 1}),
        Value(Date{1900, 2, 29}),
        Value(Date{2024, 13, 1}),
        Value(Date{2024, 4, 31}),
        Value(Date{2024, 1, 0}),
        Value(Date{lowest, lowest, lowest}),
        Value(at({2024, 1, 2}, 1440)),
        Value(at({2024, 1, 2}, -1440)),
        Value(at({2024, 1, 2}, lowest)),
        Value(at({2024, 2, 30}, 0)),
        Value(DateTime{{2024, 1, 2}, 24, 0, 0, 0, std::nullopt}),
        Value(DateTime{{2024, 1, 2}, 0, 60, 0, 0, std::nullopt}),
        Value(DateTime{{2024, 1, 2}, 0, 0, 60, 0, std::nullopt}),
        Value(DateTime{{2024, 1, 2}, 0, 0, 0, 1'000'000, std::nullopt}),
        Value(DateTime{{2024, 1, 2}, -1, 0, 0, 0, std::nullopt}),
    };
    for (const Value& value : refused) {
        const std::string bytes = encode(Value(Map{{"when", List{value}}}));
        EXPECT_FALSE(decode(bytes)) << repr(value);
        EXPECT_THROW(Encoded{bytes}, Damaged) << repr(value);
    }
}

// A caller that knows how many values the source of an encoding could hold refuses one holding
// more before reserving or walking the rest.
TEST(ValueBinary, NoMoreValuesThanTheCallerAllows) {
    const std::string three_nulls = encode(Value(List{Value(), Value(), Value()}));  // 4 values
    EXPECT_TRUE(decode(three_nulls, 4));
    EXPECT_FALSE(decode(three_nulls, 3));
    EXPECT_NO_THROW(Encoded(three_nulls, 4));
    EXPECT_THROW(Encoded(three_nulls, 3), Damaged);
    const std::string map = encode(Value(Map{{"a", List{1, 2}}, {"b", Map{{"c", 3}}}}));  // 6
    EXPECT_TRUE(decode(map, 6));
    EXPECT_FALSE(decode(map, 5));
    // A list that claims more items than allowed is refused at its count.
    std::string many("\x06\xe8\x07", 3);  // 1000 items
    many.append(1000, '\0');
    EXPECT_TRUE(decode(many));
    EXPECT_FALSE(decode(many, 1000));
}

TEST(ValueBinaryEncoded, WalksTheEncodingInPlaceAndRefusesDamagedBytes) {
    const Value document = yaml::load("a: [x, {file: f.go}, 2]\nb: text\nc: {}\n");
    const std::string bytes = encode(document);
    const Encoded encoded(bytes);
    ASSERT_TRUE(encoded.is_map());
    EXPECT_EQ(encoded.size(), 3U);
    std::vector<std::string> seen;
    encoded.for_each_member([&](std::string_view key, const Encoded& member) {
        seen.emplace_back(key);
        member.for_each_item([&](const Encoded& item) {
            if (item.is_string()) seen.emplace_back(item.as_string());
            if (const auto file = item.find("file")) seen.emplace_back(file->as_string());
        });
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "x", "f.go", "b", "c"}));
    EXPECT_EQ(encoded.find("b")->as_string(), "text");
    EXPECT_FALSE(encoded.find("z"));
    EXPECT_EQ(encoded.find("c")->size(), 0U);
    EXPECT_THROW((void)encoded.find("a")->as_string(), Damaged);
    // The whole encoding is checked before any walk: a cut-short one never starts.
    for (std::size_t size = 0; size < bytes.size(); ++size)
        EXPECT_THROW(Encoded(std::string_view(bytes).substr(0, size)), Damaged) << size;
}

}  // namespace
}  // namespace tavrin::value_binary
