/*
 * Measures styled text in terminal cells and uses that measure to wrap and pad lines. Widths come
 * from ICU character properties, one code point at a time, and the sums for texts and lines build
 * on them. Wrapping cuts a line into glyphs that point back into it, chooses break positions by
 * index, and rebuilds each piece with its styles through `append`.
 */
#include "tavrin/display/output_layout.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "tavrin/utils/codepoint.hpp"

namespace tavrin::output {

namespace {

int cell_width(char32_t cp) {
    if (cp < 0x7F) return cp < 0x20 ? 0 : 1;
    const auto category = u_charType(static_cast<UChar32>(cp));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR)
        return 0;
    const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
    return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

// One character of a line being wrapped, with its style.
struct Glyph {
    // `text` and `style` point into the line being wrapped, so that line must outlive its glyphs
    // and stay unchanged.
    std::string_view text;
    int width;
    const Style* style;
    bool is_space() const { return text == " "; }
};

// Zero-width code points (combining marks) stay with the character before them.
std::vector<Glyph> glyphs_of(const Line& line) {
    std::vector<Glyph> glyphs;
    for (const auto& segment : line) {
        const std::string_view text = segment.text;
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t start = pos;
            const int width = cell_width(codepoint::next(text, pos));
            // The view is widened in place, which works only inside one segment's buffer. A mark
            // that opens a segment therefore stays a glyph of its own with width 0, even if a
            // character precedes it in the segment before.
            if (width == 0 && start > 0 && !glyphs.empty() &&
                glyphs.back().style == &segment.style) {
                const char* begin = glyphs.back().text.data();
                glyphs.back().text = std::string_view(begin, text.data() + pos - begin);
                continue;
            }
            glyphs.push_back({text.substr(start, pos - start), width, &segment.style});
        }
    }
    return glyphs;
}

Line line_of(const std::vector<Glyph>& glyphs, std::size_t begin, std::size_t end) {
    while (end > begin && glyphs[end - 1].is_space()) --end;
    Line line;
    for (std::size_t i = begin; i < end; ++i) append(line, glyphs[i].text, *glyphs[i].style);
    return line;
}

}  // namespace

int text_width(std::string_view text) {
    int width = 0;
    for (std::size_t pos = 0; pos < text.size();) width += cell_width(codepoint::next(text, pos));
    return width;
}

int line_width(const Line& line) {
    int width = 0;
    for (const auto& segment : line) width += text_width(segment.text);
    return width;
}

std::string repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

std::vector<Line> wrapped(const Line& line, int width) {
    // A width of zero or less means no wrapping, and a line that fits is returned untouched,
    // trailing spaces included.
    if (width <= 0 || line_width(line) <= width) return {line};
    const std::vector<Glyph> glyphs = glyphs_of(line);
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < glyphs.size()) {
        int used = 0;
        std::size_t i = start;
        std::optional<std::size_t> last_space;
        while (i < glyphs.size() && used + glyphs[i].width <= width) {
            if (glyphs[i].is_space()) last_space = i;
            used += glyphs[i++].width;
        }
        std::size_t next = i;
        if (i < glyphs.size() && !glyphs[i].is_space()) {
            // "hello world" at width 8 fits up to "hello wo"; the last space is at 5, so "hello"
            // is emitted and the next line starts at "world". A space at `start` itself is no use
            // as a break, since it would give an empty line. Without a usable space the word is
            // cut where the cells run out.
            if (last_space && *last_space > start) {
                i = *last_space;
                next = *last_space;
            } else if (i == start) {
                // A two-cell character at width 1 never fits. Taking it anyway moves `start`
                // forward; otherwise the outer loop would not end.
                next = i = start + 1;  // one glyph wider than the line
            }
        }
        lines.push_back(line_of(glyphs, start, i));
        start = next;
        while (start < glyphs.size() && glyphs[start].is_space()) ++start;
    }
    return lines;
}

Line padded(Line line, int width, Justify justify) {
    // A line wider than `width` gets no padding and is not cut. When centred, an odd spare cell
    // goes to the right: 5 cells in 10 leave 2 before and 3 after.
    const int room = std::max(0, width - line_width(line));
    const int left = justify == Justify::right ? room : justify == Justify::center ? room / 2 : 0;
    Line out;
    append(out, std::string(static_cast<std::size_t>(left), ' '));
    for (auto& segment : line) append(out, segment.text, segment.style);
    append(out, std::string(static_cast<std::size_t>(room - left), ' '));
    return out;
}

}  // namespace tavrin::output
