#pragma once
// What a test reads in a command's output about the files it left alone.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "tavrin/utils/text.hpp"

namespace tavrin::test {

// How often `part` stands in `text`.
inline std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// Each refusal ("<file> is left alone: <why>") a run says, it says once.
inline void expect_each_refusal_once(const std::string& said) {
    std::set<std::string> lines;
    for (std::string_view line : text::split(said, "\n")) {
        if (!text::contains(line, " is left alone: ")) continue;
        EXPECT_TRUE(lines.insert(std::string(line)).second) << "said twice: " << line;
    }
}

}  // namespace tavrin::test
