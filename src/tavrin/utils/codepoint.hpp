#pragma once
// Code point steps over UTF-8 text shared by the quoting writers (repr, JSON, YAML), which
// decide character by character whether to keep or escape.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::codepoint {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point starting at `pos` and moves `pos` past it. A byte that does not
// begin a well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) decodes as
// U+FFFD and consumes that one byte, so every text can be written out as valid UTF-8.
char32_t next(std::string_view text, std::size_t& pos);

// Every code point of `text`, decoded as `next` does.
std::u32string code_points(std::string_view text);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Whether the quoted form (`repr`) shows `cp` as itself: every character except those of the
// control, format, surrogate, private-use, unassigned and separator categories (the plain
// space excepted).
bool is_printable(char32_t cp);

// Whether `cp` counts as alphanumeric: a letter, or a character with a
// numeric value (decimal digits, other digits, numerals).
bool is_alnum(char32_t cp);

// `value` as `digits` lower-case hexadecimal digits, zero-padded.
std::string hex(unsigned long value, int digits);

}  // namespace tavrin::codepoint
