#pragma once
// Text helpers that behave the way the tool's files and messages expect: strict UTF-8 with a
// whole-file Latin-1 fallback, outside text without the control characters a terminal acts on,
// line-end translation, line splitting at every Unicode line boundary, code-point counts, full
// Unicode lower-casing and the Unicode whitespace set.
// Text is UTF-8 in std::string throughout; functions returning std::string_view return views
// into their argument, so the argument must outlive them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::text {

// ---- Encodings -----------------------------------------------------------------------------

// Strict UTF-8: rejects truncated sequences, overlong forms, encoded surrogates and code
// points above U+10FFFF anywhere in `bytes`.
bool is_valid_utf8(std::string_view bytes);

// The same check over input that arrives in pieces (a sequence may span two pieces).
class Utf8Validator {
  public:
    void feed(std::string_view bytes);
    // True while nothing invalid has been seen; a sequence cut at the end is still pending.
    bool valid_so_far() const { return !failed_; }
    // True when the whole input was valid, including its end.
    bool finish() const { return !failed_ && pending_ == 0; }

  private:
    bool failed_ = false;
    int pending_ = 0;  // continuation bytes still expected
    unsigned char next_low_ = 0x80;
    unsigned char next_high_ = 0xBF;
};

// Each byte becomes the code point of the same value (never fails).
std::string latin1_to_utf8(std::string_view bytes);

// `bytes` unchanged when it is strict UTF-8, else all of it decoded as Latin-1.
std::string decode_utf8_or_latin1(std::string_view bytes);

// `bytes` read as UTF-8, each maximal ill-formed subsequence (a byte that cannot start a
// sequence, or the start of a sequence cut short) replaced by one U+FFFD: the practice Unicode
// recommends, so "\xE2\x82A" reads as U+FFFD followed by "A".
std::string decode_replacing(std::string_view bytes);

// ---- Terminal text -------------------------------------------------------------------------

// `text` without its control characters (C0, DEL and C1) and with each ill-formed UTF-8 byte
// written as U+FFFD, so that outside text shown at a terminal can neither move the cursor, clear
// the screen nor set a title. Newline and tab stay only with `keep_newline_and_tab`, for text of
// several lines; a value quoted in a one-line message keeps neither.
std::string without_control_characters(std::string_view text, bool keep_newline_and_tab = false);

// ---- Line ends -----------------------------------------------------------------------------

// Each CR LF pair and each lone CR becomes one LF.
std::string normalize_newlines(std::string_view text);

// The same translation over text that arrives in pieces (a CR LF pair may span two pieces).
class NewlineNormalizer {
  public:
    void feed(std::string_view text, std::string& out);

  private:
    bool after_cr_ = false;
};

struct SplitLinesOptions {
    // Keep each line's terminator (CR LF counts as one terminator).
    bool keep_ends = false;
    // False: CR is an ordinary character, for text whose line ends were already translated;
    // lines then end only at LF, VT, FF, 0x1C, 0x1D, 0x1E, U+0085, U+2028 and U+2029.
    bool break_at_cr = true;
};

// The length of the line terminator that starts at `pos` (one of those splitlines breaks at;
// CR only with `break_at_cr`), or 0 when no line ends there or the text ends inside one.
std::size_t line_break_length(std::string_view text, std::size_t pos, bool break_at_cr = true);

// Splits into lines at LF, CR, CR LF, VT, FF, 0x1C, 0x1D, 0x1E, U+0085, U+2028 and U+2029; a
// terminator at the very end opens no empty line; "" has no lines.
std::vector<std::string_view> splitlines(std::string_view text, SplitLinesOptions options = {});

// ---- Code points ---------------------------------------------------------------------------

// Number of code points (an invalid byte counts as one). Stepping through code points one
// by one is utils/codepoint.hpp's `next`.
std::size_t code_point_count(std::string_view text);

// The first `count` code points of `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

// ---- Case ----------------------------------------------------------------------------------

// Full Unicode lower-casing, special casing included (U+0130 -> "i\u0307", final sigma);
// invalid UTF-8 sequences become U+FFFD.
std::string lower(std::string_view text);

// Title case as word-by-word capitalising scripts do it: a cased letter right after another
// cased letter is lower-cased, every other one title-cased ("e2e-tests" gives "E2E-Tests",
// "ß" alone gives "Ss"); other characters stay. Invalid UTF-8 sequences become U+FFFD.
std::string title(std::string_view text);

// ---- Whitespace ----------------------------------------------------------------------------

// The white space code points: TAB, LF, VT, FF, CR, 0x1C-0x1F, SPACE, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t code_point);
// True when `text` is non-empty and every code point is whitespace.
bool is_space(std::string_view text);

// `text` without white space (is_space) at both ends, at its start, or at its end.
// Whether `needle` occurs in `text`; fast on long texts where the needle's first byte is common
// (a quote in a JSON line), since the search skips ahead instead of stopping at each such byte.
bool contains(std::string_view text, std::string_view needle);

std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// With an argument: strips any of the code points in `chars` (an invalid byte of `text` is
// stripped only when `chars` holds U+FFFD).
std::string_view strip(std::string_view text, std::string_view chars);
std::string_view rstrip(std::string_view text, std::string_view chars);

// Replaces every occurrence of `from` (not empty) in `text` by `to`, left to right; a
// replacement is never searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// `text` with every byte but ASCII letters, digits and the ASCII characters of `safe` written
// as "%" and two upper-case hexadecimal digits (UTF-8 bytes one by one).
std::string percent_encode(std::string_view text, std::string_view safe);

// Splits at runs of white space (is_space): no empty parts, at most `maxsplit` splits when it
// is not negative.
std::vector<std::string_view> split_whitespace(std::string_view text, long maxsplit = -1);
// Splits at every occurrence of `separator`: empty parts kept. `separator` must not be empty
// (an empty separator yields `text` whole).
std::vector<std::string_view> split(std::string_view text, std::string_view separator,
                                    long maxsplit = -1);

// ---- Numbers -----------------------------------------------------------------------------

// The whole decimal number `text` holds: white space (is_space) at both ends ignored, an
// optional "+" or "-", then digits only. None for anything else (an empty text, a fraction, a
// number beyond 64 bits).
std::optional<std::int64_t> whole_number(std::string_view text);

// ---- Options -----------------------------------------------------------------------------

// Whether an optional text is there and not empty: an option given as "" counts as not given.
bool given(const std::optional<std::string>& value);
// `value` when it is given, else none.
std::optional<std::string> if_given(std::optional<std::string> value);

// ---- Front matter --------------------------------------------------------------------------

struct FrontMatterSplit {
    std::string_view front_matter;  // the text between the two delimiter lines
    std::string_view rest;          // everything after the closing line's line end
};
// Splits text that opens with a delimiter line at the next delimiter line. A delimiter line is
// exactly "---" ended by LF, CR LF or the end of the text, so dashes inside a value or a line
// never end the front matter. None when the first line is no delimiter or nothing closes it.
std::optional<FrontMatterSplit> split_front_matter(std::string_view text);

}  // namespace tavrin::text
