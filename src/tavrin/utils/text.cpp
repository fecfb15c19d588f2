/*
 * Works on UTF-8 held in byte strings: checks and converts encodings, cleans and splits text,
 * changes case, trims, and parses a few small formats. Where characters matter, the code steps
 * with codepoint::next, which decodes one code point and moves the position past it; elsewhere
 * plain byte searches do. Functions that only cut text return views into the caller's bytes and
 * are good only while those live, whereas those that change text build a new string. The rules of
 * strict UTF-8 sit in one table of lead bytes, shared by the validator and the replacing decoder.
 * The validator and the newline normalizer keep state between calls, so input can come in chunks.
 */
#include "tavrin/utils/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "tavrin/utils/codepoint.hpp"

namespace tavrin::text {
namespace {

// Continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80, while 'A' (0x41) gives 0x40.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Number of bytes a sequence starting with `lead` has when `lead` is a valid lead byte of
// strict UTF-8, with the allowed range of the second byte; 0 for an invalid lead byte.
struct LeadInfo {
    int length = 0;
    // The default is the full continuation range. A lead can narrow it for the second byte only;
    // later bytes take the full range.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
};

// The tests go upward, so each sees only what the earlier ones let through: 0xE5 passes those for
// 0xE0 and 0xED and gets length 3 with the full range.
LeadInfo lead_info(unsigned char lead) {
    if (lead < 0x80) return {1};
    if (lead < 0xC2) return {};  // continuation byte or overlong 2-byte form
    if (lead < 0xE0) return {2};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong 3-byte forms
    if (lead == 0xED) return {3, 0x80, 0x9F};  // no encoded surrogates
    if (lead < 0xF0) return {3};
    if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlong 4-byte forms
    if (lead < 0xF4) return {4};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {};
}

bool contains_code_point(std::string_view chars, char32_t wanted) {
    for (std::size_t pos = 0; pos < chars.size();)
        if (codepoint::next(chars, pos) == wanted) return true;
    return false;
}

// Offset just past the leading code points that satisfy `pred`.
template <typename Pred>
std::size_t skip_leading(std::string_view text, Pred pred) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves a copy, so the first code point that fails the test stays outside the
        // skipped part.
        std::size_t next = pos;
        if (!pred(codepoint::next(text, next))) break;
        pos = next;
    }
    return pos;
}

// Offset of the end of `text` once the trailing code points that satisfy `pred` are removed.
template <typename Pred>
std::size_t skip_trailing(std::string_view text, Pred pred) {
    std::size_t end = text.size();
    while (end > 0) {
        // Backs up over continuation bytes to a possible lead, then decodes forward to see whether
        // that lands exactly on `end`. In "a" E3 80 80, `start` goes from 3 to 1 and the decode
        // ends at 4: one whole U+3000. In "a" 80, it backs up to the "a", whose decode ends at 1
        // and not 2, so the last byte stands alone.
        std::size_t start = end - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        std::size_t probe = start;
        char32_t code_point = codepoint::next(text, probe);
        if (probe != end) {  // the tail was not one whole sequence: take its last byte alone
            start = end - 1;
            code_point = codepoint::REPLACEMENT;
        }
        if (!pred(code_point)) break;
        end = start;
    }
    return end;
}

// `is_space` is overloaded and cannot be passed to a template by its bare name; this settles on
// the code point version.
bool space_code_point(char32_t c) { return is_space(c); }

// Offset of the first byte at or after `pos` that is not ASCII, checked eight bytes at a time.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
    // An ASCII byte has its top bit clear, so one AND tests eight bytes. The mask is the same for
    // each byte, which makes byte order irrelevant.
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    while (pos + 8 <= bytes.size()) {
        std::uint64_t word = 0;
        // memcpy because the address need not be aligned for a 64-bit read.
        std::memcpy(&word, bytes.data() + pos, sizeof word);
        // Some byte in this word is not ASCII; the loop below finds which.
        if (word & HIGH_BITS) break;
        pos += 8;
    }
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    return pos;
}

}  // namespace

// Gives the bytes in the break at `pos`, or 0 when none starts there. `pos` must lie inside the
// text.
std::size_t line_break_length(std::string_view text, std::size_t pos, bool break_at_cr) {
    auto byte = static_cast<unsigned char>(text[pos]);
    switch (byte) {
        case '\n':
        case '\v':
        case '\f':
        case 0x1C:
        case 0x1D:
        case 0x1E:
            return 1;
        case '\r':
            // With `break_at_cr` off, a CRLF breaks only at its "\n", and the "\r" stays on the
            // line before it.
            if (!break_at_cr) return 0;
            // A CRLF counts as one break of 2 bytes; as two breaks it would add an empty line.
            return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
        case 0xC2:  // U+0085
            return pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85 ? 2
                                                                                              : 0;
        case 0xE2:  // U+2028, U+2029
            return pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[pos + 2]) == 0xA8 ||
                            static_cast<unsigned char>(text[pos + 2]) == 0xA9)
                       ? 3
                       : 0;
        default:
            return 0;
    }
}

// ---- Encodings -----------------------------------------------------------------------------

void Utf8Validator::feed(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size() && !failed_) {
        // The ASCII shortcut holds only between sequences. Inside one, an ASCII byte is an error
        // and has to reach the range check below.
        if (pending_ == 0) {
            pos = skip_ascii(bytes, pos);
            if (pos == bytes.size()) break;
        }
        auto byte = static_cast<unsigned char>(bytes[pos++]);
        if (pending_ > 0) {
            // The range was set by the byte before: after 0xE0 it is 0xA0 to 0xBF, so E0 80 fails
            // here as overlong.
            failed_ = byte < next_low_ || byte > next_high_;
            --pending_;
            // A narrowed range applies to the second byte alone, so the full one is back for the
            // rest.
            next_low_ = 0x80;
            next_high_ = 0xBF;
            continue;
        }
        LeadInfo info = lead_info(byte);
        failed_ = info.length == 0;
        // Bytes still owed: E2 sets 2, then 82 and AC bring it to 0. The count outlives the call,
        // so a chunk may end after any of them. For an invalid lead it becomes -1, but `failed_`
        // then stops this and each later call.
        pending_ = info.length - 1;
        next_low_ = info.second_low;
        next_high_ = info.second_high;
    }
}

bool is_valid_utf8(std::string_view bytes) {
    Utf8Validator validator;
    validator.feed(bytes);
    return validator.finish();
}

// Each Latin-1 byte is the code point of the same number, so this cannot fail: 0xE9 becomes C3 A9.
// The unsigned cast keeps bytes above 0x7F from turning negative where char is signed.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char ch : bytes) codepoint::append_utf8(out, static_cast<unsigned char>(ch));
    return out;
}

// The choice is made for the text as a whole. In C3 A9 FF the last byte is invalid, so all three
// are read as Latin-1 and give U+00C3, U+00A9 and U+00FF.
std::string decode_utf8_or_latin1(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return latin1_to_utf8(bytes);
}

namespace {

// How many bytes from `pos` form the longest start of a well-formed sequence: the whole
// sequence when it is complete, else the lead byte and the continuation bytes that could still
// belong to it (at least one byte, so every step moves on).
std::size_t well_formed_prefix(std::string_view bytes, std::size_t pos, bool& complete) {
    const LeadInfo info = lead_info(static_cast<unsigned char>(bytes[pos]));
    complete = false;
    if (info.length == 0) return 1;
    std::size_t taken = 1;
    for (; taken < static_cast<std::size_t>(info.length) && pos + taken < bytes.size(); ++taken) {
        const auto byte = static_cast<unsigned char>(bytes[pos + taken]);
        const unsigned char low = taken == 1 ? info.second_low : 0x80;
        const unsigned char high = taken == 1 ? info.second_high : 0xBF;
        // The offending byte is not taken, as it may start a sequence of its own: E2 82 41 yields
        // 2 here, and the 0x41 is then read as "A".
        if (byte < low || byte > high) return taken;
    }
    // The loop also ends when the text runs out, which leaves `taken` short and the sequence
    // incomplete.
    complete = taken == static_cast<std::size_t>(info.length);
    return taken;
}

}  // namespace

// Each ill-formed prefix gives one U+FFFD: E2 82 41 becomes U+FFFD and "A", while E0 80 becomes
// two of them, since 80 cannot follow E0. The result can outgrow the input, as one bad byte turns
// into three.
std::string decode_replacing(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        // ASCII runs are copied whole, so only other bytes pay for the sequence check.
        const std::size_t ascii_end = skip_ascii(bytes, pos);
        out.append(bytes.substr(pos, ascii_end - pos));
        pos = ascii_end;
        if (pos == bytes.size()) break;
        bool complete = false;
        const std::size_t length = well_formed_prefix(bytes, pos, complete);
        if (complete)
            out.append(bytes.substr(pos, length));
        else
            codepoint::append_utf8(out, codepoint::REPLACEMENT);
        pos += length;
    }
    return out;
}

// ---- Terminal text -------------------------------------------------------------------------

std::string without_control_characters(std::string_view text, bool keep_newline_and_tab) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        // Printable ASCII needs no decoding. 0x7F is left out because it is a control character.
        if (byte >= 0x20 && byte < 0x7F) {
            clean += text[pos++];
            continue;
        }
        const char32_t cp = codepoint::next(text, pos);
        // The second range holds U+007F to U+009F. Those from U+0080 up are two bytes in UTF-8, so
        // they show only after decoding. Only the control character itself goes: ESC followed by
        // "[31m" leaves "[31m".
        const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        const bool kept = keep_newline_and_tab && (cp == '\n' || cp == '\t');
        if (!control || kept) codepoint::append_utf8(clean, cp);
    }
    return clean;
}

// ---- Line ends -----------------------------------------------------------------------------

void NewlineNormalizer::feed(std::string_view text, std::string& out) {
    std::size_t pos = 0;
    // The "\r" that ended the last chunk has already been written as a newline, so this "\n" is
    // its second half: "a\r" then "\nb" gives "a\n" and "b".
    if (after_cr_ && !text.empty() && text.front() == '\n') pos = 1;
    after_cr_ = false;
    while (pos < text.size()) {
        std::size_t cr = text.find('\r', pos);
        if (cr == std::string_view::npos) {
            out.append(text.substr(pos));
            return;
        }
        out.append(text.substr(pos, cr - pos));
        // Written at once even when the "\r" ends the chunk. Nothing is held back, so no closing
        // call is needed.
        out.push_back('\n');
        pos = cr + 1;
        if (pos == text.size())
            after_cr_ = true;
        else if (text[pos] == '\n')
            ++pos;
    }
}

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    NewlineNormalizer normalizer;
    normalizer.feed(text, out);
    return out;
}

// The lines are views into `text`. A break at the very end starts no further line: "a\nb\n" gives
// two lines, "\n" one empty line and an empty text none.
std::vector<std::string_view> splitlines(std::string_view text, SplitLinesOptions options) {
    std::vector<std::string_view> lines;
    std::size_t line_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t terminator = line_break_length(text, pos, options.break_at_cr);
        if (terminator == 0) {
            // Going byte by byte is enough, because the later bytes of a UTF-8 sequence are 0x80
            // to 0xBF and no break starts with one of those.
            ++pos;
            continue;
        }
        std::size_t line_end = options.keep_ends ? pos + terminator : pos;
        lines.push_back(text.substr(line_start, line_end - line_start));
        pos += terminator;
        line_start = pos;
    }
    if (line_start < text.size()) lines.push_back(text.substr(line_start));
    return lines;
}

// ---- Code points ---------------------------------------------------------------------------

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) codepoint::next(text, pos);
    return count;
}

// Cuts only where a code point ends, so no sequence is split: for C3 A9 "!x" and a count of 2, the
// first three bytes are returned. A shorter text comes back whole.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken)
        codepoint::next(text, pos);
    return text.substr(0, pos);
}

// ---- Case ----------------------------------------------------------------------------------

std::string lower(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(),
                             [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    // Each ICU step runs twice, first with no buffer to learn the length and then into one of that
    // size. The sizing call leaves a buffer overflow error in `status`, and ICU functions do
    // nothing when handed a failure, so it has to be reset before each call.
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16_length = 0;
    // Malformed bytes are replaced by U+FFFD, so they do not make the conversion fail.
    u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(), static_cast<int32_t>(text.size()),
                         0xFFFD, nullptr, &status);
    std::u16string utf16(static_cast<std::size_t>(utf16_length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), utf16_length, nullptr, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // Full mappings can grow the text (U+0130 becomes two code points): size, then convert.
    status = U_ZERO_ERROR;
    // The text is mapped as a whole, not letter by letter, because the lower case of a capital
    // sigma depends on its neighbours.
    int32_t lowered_length = u_strToLower(nullptr, 0, utf16.data(), utf16_length, "", &status);
    std::u16string lowered(static_cast<std::size_t>(lowered_length), u'\0');
    status = U_ZERO_ERROR;
    // The buffer is filled exactly, leaving ICU no room for a terminator; that gives only a
    // warning, and the string keeps its own terminator.
    u_strToLower(lowered.data(), lowered_length, utf16.data(), utf16_length, "", &status);
    status = U_ZERO_ERROR;
    int32_t utf8_length = 0;
    u_strToUTF8(nullptr, 0, &utf8_length, lowered.data(), lowered_length, &status);
    std::string out(static_cast<std::size_t>(utf8_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), utf8_length, nullptr, lowered.data(), lowered_length, &status);
    return out;
}

namespace {

// One code point through a full ICU case mapping (which may yield several code points).
template <class Mapping>
void append_mapped(std::string& out, char32_t c, Mapping mapping) {
    // Two UTF-16 units hold any code point: U+10400 becomes D801 DC00.
    UChar source[2];
    int32_t source_length = 0;
    UBool failed = false;
    U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), failed);
    // Room for a mapping that grows: U+00DF title-cases to "Ss", two units.
    UChar mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t mapped_length = mapping(mapped, 8, source, source_length, &status);
    // A code point that cannot be mapped is kept as it was instead of being dropped.
    if (failed || U_FAILURE(status)) {
        codepoint::append_utf8(out, c);
        return;
    }
    for (int32_t i = 0; i < mapped_length;) {
        UChar32 unit = 0;
        // Moves `i` by one unit, or by two for a surrogate pair, so pairs are put back together
        // before encoding.
        U16_NEXT(mapped, i, mapped_length, unit);
        codepoint::append_utf8(out, static_cast<char32_t>(unit));
    }
}

// Has the same parameters as `title_one`, so `append_mapped` can take either of them.
int32_t lower_one(UChar* dest, int32_t capacity, const UChar* source, int32_t length,
                  UErrorCode* status) {
    return u_strToLower(dest, capacity, source, length, "", status);
}

int32_t title_one(UChar* dest, int32_t capacity, const UChar* source, int32_t length,
                  UErrorCode* status) {
    return u_strToTitle(dest, capacity, source, length, nullptr, "", status);
}

// `lower_one` sees a single letter and cannot tell whether a word ends there, so `title` picks the
// form of a lower-cased sigma itself.
constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t SMALL_SIGMA = 0x03C3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// Whether no cased letter follows `pos`, case-ignorable characters (apostrophes, combining
// marks) skipped: a capital sigma lower-cased there takes its word-final form.
bool ends_word(std::string_view text, std::size_t pos) {
    // `pos` is already past the sigma. With "'s" behind it, the apostrophe is skipped and the "s"
    // is cased, so the word goes on; with a space, which is neither ignorable nor cased, it ends.
    while (pos < text.size()) {
        const auto c = static_cast<UChar32>(codepoint::next(text, pos));
        if (!u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE))
            return !u_hasBinaryProperty(c, UCHAR_CASED);
    }
    return true;
}

}  // namespace

// A letter is title-cased unless the character just before it is cased, in which case it is
// lowered. Anything uncased starts afresh, so "o'neil" becomes "O'Neil", "don't" becomes "Don'T"
// and "3rd" becomes "3Rd".
std::string title(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool after_cased = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = codepoint::next(text, pos);
        if (c < 0x80) {
            const char ascii = static_cast<char>(c);
            const bool letter = std::isalpha(static_cast<unsigned char>(ascii)) != 0;
            out += !letter
                       ? ascii
                       : static_cast<char>(after_cased ? std::tolower(ascii) : std::toupper(ascii));
            after_cased = letter;
            continue;
        }
        if (after_cased && c == CAPITAL_SIGMA)
            codepoint::append_utf8(out, ends_word(text, pos) ? FINAL_SIGMA : SMALL_SIGMA);
        else if (after_cased)
            append_mapped(out, c, lower_one);
        else
            append_mapped(out, c, title_one);
        // Judged on the original character, not on what it was mapped to.
        after_cased = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
    }
    return out;
}

// ---- Whitespace ----------------------------------------------------------------------------

bool is_space(char32_t c) {
    if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range stops before U+200B, the zero-width space, which does not count as space
            // here.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// An empty text is not space, though there is nothing in it to object to.
bool is_space(std::string_view text) {
    return !text.empty() && skip_leading(text, space_code_point) == text.size();
}

std::string_view lstrip(std::string_view text) {
    return text.substr(skip_leading(text, space_code_point));
}

std::string_view rstrip(std::string_view text) {
    return text.substr(0, skip_trailing(text, space_code_point));
}

// Compares raw bytes, NUL included. In valid UTF-8 lead and continuation bytes never share a
// value, so a match cannot begin in the middle of a character.
bool contains(std::string_view text, std::string_view needle) {
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

std::string_view strip(std::string_view text) {
    // Most texts begin and end with a visible ASCII character: nothing to decode then.
    const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
    // Bytes of longer sequences fail `visible` whichever sign char has: they are negative or above
    // 0x7F. They go on to the full decoding below.
    if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
    return lstrip(rstrip(text));
}

// `chars` is a set of code points, not a prefix or suffix: stripping "xy" from "yxabx" leaves
// "ab".
std::string_view strip(std::string_view text, std::string_view chars) {
    auto in_chars = [chars](char32_t c) { return contains_code_point(chars, c); };
    text = text.substr(0, skip_trailing(text, in_chars));
    return text.substr(skip_leading(text, in_chars));
}

std::string_view rstrip(std::string_view text, std::string_view chars) {
    return text.substr(
        0, skip_trailing(text, [chars](char32_t c) { return contains_code_point(chars, c); }));
}

// Takes space around the number and a single sign, so " +42 " is 42. "+-5" is refused because its
// "+" is kept and from_chars stops at it.
std::optional<std::int64_t> whole_number(std::string_view text) {
    text = strip(text);
    // from_chars takes a "-" but no "+".
    if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
    std::int64_t number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // The number must fill the whole text and fit 64 bits: "4.0" stops at the dot, and
    // 9223372036854775808 is one too large, so both give none.
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return number;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at every position, and the loop might not end.
    if (from.empty()) return;
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again: "a" to "aa" turns "aba" into "aabaa".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Works on bytes, so a character outside ASCII gives several escapes: U+00E9 becomes %C3%A9. Apart
// from letters and digits nothing is kept by default; even "-" and "_" must be listed in `safe`.
std::string percent_encode(std::string_view text, std::string_view safe) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        const bool ascii_alnum = c < 0x80 && (std::isalnum(c) != 0);
        if (ascii_alnum ||
            (c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // The high four bits come first: 0x2F gives "2" and then "F".
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

std::vector<std::string_view> split_whitespace(std::string_view text, long maxsplit) {
    std::vector<std::string_view> parts;
    std::size_t pos = skip_leading(text, space_code_point);
    while (pos < text.size()) {
        // Once `maxsplit` words are out, the rest goes in as one part with its inner and trailing
        // space: "a  b c " with 1 gives "a" and "b c ". A negative value sets no limit.
        if (maxsplit >= 0 && static_cast<long>(parts.size()) == maxsplit) {
            parts.push_back(text.substr(pos));
            break;
        }
        std::size_t word_end = pos;
        while (word_end < text.size()) {
            std::size_t next = word_end;
            if (is_space(codepoint::next(text, next))) break;
            word_end = next;
        }
        parts.push_back(text.substr(pos, word_end - pos));
        // Skipping the whole run of space keeps empty parts out, and trailing space leaves nothing
        // for another round.
        pos = word_end + skip_leading(text.substr(word_end), space_code_point);
    }
    return parts;
}

// Unlike `split_whitespace`, this keeps empty parts: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part. With `maxsplit` 1, "a,b,c" gives "a" and "b,c".
std::vector<std::string_view> split(std::string_view text, std::string_view separator,
                                    long maxsplit) {
    // An empty separator would match without moving `start` on, so the text comes back uncut.
    if (separator.empty()) return {text};
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (maxsplit < 0 || static_cast<long>(parts.size()) < maxsplit) {
        std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) break;
        parts.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

namespace {

// The length of the delimiter line starting at `start` (its line end included), or 0.
std::size_t delimiter_line_length(std::string_view text, std::size_t start) {
    constexpr std::string_view DELIMITER = "---";
    // `start` may not lie beyond the end of the text, or substr throws.
    if (text.substr(start, DELIMITER.size()) != DELIMITER) return 0;
    const std::string_view after = text.substr(start + DELIMITER.size());
    if (after.empty()) return DELIMITER.size();
    if (after.starts_with('\n')) return DELIMITER.size() + 1;
    if (after.starts_with("\r\n")) return DELIMITER.size() + 2;
    // Something else follows the dashes, so "----" or "--- " is an ordinary line.
    return 0;
}

}  // namespace

// For "---\na: 1\n---\nbody", `opening` is 4, the line at 4 is no delimiter, and the one at 9 is,
// with length 4. The parts are then "a: 1\n" and "body", both views into `text`. The opening line
// must be the very first.
std::optional<FrontMatterSplit> split_front_matter(std::string_view text) {
    const std::size_t opening = delimiter_line_length(text, 0);
    if (opening == 0) return std::nullopt;
    // `line` is the start of a line each time round, so dashes in the middle of one are not taken
    // for the closing delimiter.
    for (std::size_t line = opening; line < text.size();) {
        if (const std::size_t closing = delimiter_line_length(text, line))
            return FrontMatterSplit{text.substr(opening, line - opening),
                                    text.substr(line + closing)};
        const std::size_t end = text.find('\n', line);
        // The last line has been tried, and a block that was opened but not closed is no front
        // matter.
        if (end == std::string_view::npos) break;
        line = end + 1;
    }
    return std::nullopt;
}

// ---- Options -----------------------------------------------------------------------------

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// Turns an empty string into none, so that a caller has one case to test. `given` looks at the
// value before it is moved from.
std::optional<std::string> if_given(std::optional<std::string> value) {
    return given(value) ? std::move(value) : std::nullopt;
}

}  // namespace tavrin::text
