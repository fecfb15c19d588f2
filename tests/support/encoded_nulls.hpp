#pragma once
// A value_binary encoding far larger than a test could build as values: {key: [null x count]},
// whose nulls are `count` zero bytes after the head this gives, so that a test may append them or
// leave them to a sparse file.

#include <cstddef>
#include <string>
#include <string_view>

#include "tavrin/utils/value_binary.hpp"

namespace tavrin::test {

// The encoding of {key: [null x count]} up to its nulls.
inline std::string list_of_nulls_head(std::string_view key, std::size_t count) {
    std::string head = value_binary::encode(Map{{std::string(key), List{}}});
    head.pop_back();  // the empty list's count
    for (; count >= 0x80; count >>= 7) head += static_cast<char>((count & 0x7F) | 0x80);
    head += static_cast<char>(count);
    return head;
}

}  // namespace tavrin::test
