#include "tavrin/utils/value_binary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
