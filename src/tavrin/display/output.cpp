#include "tavrin/display/output.hpp"

#include <cmark.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>

#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::output {

extern const std::string_view BRIDGE_ART =
    "[bold] ▄█▄       ▄█▄[/bold]\n"
    "[bold] ███[/bold][purple]╲     ╱[/purple][bold]███[/bold]\n"
    "[bold] ███[/bold] [purple]╲___╱[/purple] [bold]███[/bold]\n"
    "[bold]▄███▄▄▄▄▄▄▄███▄[/bold]\n"
    "[bold] ███[/bold] [blue]~ ~ ~[/blue] [bold]███[/bold]\n"
    "[bold] ███[/bold][blue]~ ~ ~ ~[/blue][bold]███[/bold]\n"
    "[bold] ▀▀▀[/bold]       [bold]▀▀▀[/bold]";

namespace {

constexpr std::string_view TAGLINE = "records and context for code written with AI agents";

// ---- Styles ----------------------------------------------------------------------------------

struct Style {
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    bool reverse = false;
    std::string foreground;  // SGR parameters, e.g. "32" or "38;5;129"
    std::string background;
    std::string link;  // hyperlink target
    friend bool operator==(const Style&, const Style&) = default;
};

// `over` laid on top of `under`: attributes add up, later colours and links win.
Style layered(Style under, const Style& over) {
    under.bold |= over.bold;
    under.dim |= over.dim;
    under.italic |= over.italic;
    under.underline |= over.underline;
    under.strike |= over.strike;
    under.reverse |= over.reverse;
    if (!over.foreground.empty()) under.foreground = over.foreground;
    if (!over.background.empty()) under.background = over.background;
    if (!over.link.empty()) under.link = over.link;
    return under;
}

std::optional<std::string> colour_code(std::string_view name, bool background) {
    static constexpr std::string_view basic[] = {"black", "red",     "green", "yellow",
                                                 "blue",  "magenta", "cyan",  "white"};
    constexpr std::string_view bright = "bright_";
    const bool is_bright = name.starts_with(bright);
    const std::string_view base = is_bright ? name.substr(bright.size()) : name;
    for (int i = 0; i < 8; ++i) {
        if (basic[i] == base)
            return std::to_string((background ? 40 : 30) + (is_bright ? 60 : 0) + i);
    }
    if (name == "purple") return background ? "48;5;129" : "38;5;129";
    if (name == "default") return background ? "49" : "39";
    return std::nullopt;
}

bool set_attribute(Style& style, std::string_view word) {
    static constexpr std::pair<std::string_view, bool Style::*> attributes[] = {
        {"bold", &Style::bold},
        {"b", &Style::bold},
        {"dim", &Style::dim},
        {"d", &Style::dim},
        {"italic", &Style::italic},
        {"i", &Style::italic},
        {"underline", &Style::underline},
        {"u", &Style::underline},
        {"strike", &Style::strike},
        {"s", &Style::strike},
        {"reverse", &Style::reverse},
        {"r", &Style::reverse},
    };
    for (const auto& [name, member] : attributes) {
        if (name == word) {
            style.*member = true;
            return true;
        }
    }
    return false;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// "bold green on black"; none when the text names no style or any word is unknown.
std::optional<Style> parse_style(std::string_view text) {
    const auto words = words_of(text);
    if (words.empty()) return std::nullopt;
    Style style;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "on" && i + 1 < words.size()) {
            auto code = colour_code(words[++i], true);
            if (!code) return std::nullopt;
            style.background = *code;
        } else if (auto code = colour_code(words[i], false)) {
            style.foreground = *code;
        } else if (!set_attribute(style, words[i])) {
            return std::nullopt;
        }
    }
    return style;
}

Style style_named(std::string_view text) { return parse_style(text).value_or(Style{}); }

// ---- Styled text -----------------------------------------------------------------------------

struct Segment {
    std::string text;
    Style style;
};
// One line of styled text (no newline inside).
using Line = std::vector<Segment>;

// Drops control characters other than newline and tab (C0, DEL, C1) and writes invalid UTF-8 as
// U+FFFD, so that no text can drive the terminal.
std::string sanitized(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F) {
            clean += text[pos++];
            continue;
        }
        const char32_t cp = codepoint::next(text, pos);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        if (!control || cp == '\n' || cp == '\t') codepoint::append_utf8(clean, cp);
    }
    return clean;
}

// Appends `text` to `segments`, merged into the last segment when the style is the same.
void append(std::vector<Segment>& segments, std::string_view text, const Style& style = {}) {
    std::string clean = sanitized(text);
    if (clean.empty()) return;
    if (!segments.empty() && segments.back().style == style) {
        segments.back().text += clean;
    } else {
        segments.push_back({std::move(clean), style});
    }
}

// Reads inline markup into styled segments laid over `base`.
class MarkupParser {
  public:
    explicit MarkupParser(Style base) : base_(std::move(base)) {}

    std::vector<Segment> parse(std::string_view markup) {
        for (std::size_t i = 0; i < markup.size();) {
            const char c = markup[i];
            if (c == '\\' && i + 1 < markup.size() &&
                (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
                pending_ += markup[i + 1];
                i += 2;
            } else if (c == '[' && try_tag(markup, i)) {
                continue;
            } else {
                pending_ += c;
                ++i;
            }
        }
        flush();
        return std::move(segments_);
    }

  private:
    struct OpenTag {
        std::string name;
        Style style;
    };

    // Applies the tag at `i` and moves past it; false leaves the bracket to be read as text.
    bool try_tag(std::string_view markup, std::size_t& i) {
        const std::size_t close = markup.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        const std::string_view content = markup.substr(i + 1, close - i - 1);
        if (content.empty() || content.find_first_of("[\n") != std::string_view::npos) return false;
        if (!(content.front() == '/' ? close_tag(content.substr(1)) : open_tag(content)))
            return false;
        i = close + 1;
        return true;
    }

    bool open_tag(std::string_view content) {
        constexpr std::string_view link = "link=";
        Style style;
        std::string name(content);
        if (content.starts_with(link)) {
            style.link = sanitized(content.substr(link.size()));
            name = "link";
        } else if (auto parsed = parse_style(content)) {
            style = *parsed;
        } else {
            return false;
        }
        flush();
        open_.push_back({std::move(name), std::move(style)});
        return true;
    }

    // "[/]" closes the latest tag, "[/name]" the latest tag opened with that text.
    bool close_tag(std::string_view name) {
        auto match = name.empty()
                         ? open_.rbegin()
                         : std::find_if(open_.rbegin(), open_.rend(),
                                        [&](const OpenTag& tag) { return tag.name == name; });
        if (match == open_.rend()) return false;
        flush();
        open_.erase(std::next(match).base());
        return true;
    }

    void flush() {
        Style style = base_;
        for (const auto& tag : open_) style = layered(style, tag.style);
        append(segments_, pending_, style);
        pending_.clear();
    }

    Style base_;
    std::vector<OpenTag> open_;
    std::vector<Segment> segments_;
    std::string pending_;
};

std::vector<Segment> parse_markup(std::string_view markup, const Style& base = {}) {
    return MarkupParser(base).parse(markup);
}

std::vector<Segment> literal(std::string_view text, const Style& style = {}) {
    std::vector<Segment> segments;
    append(segments, text, style);
    return segments;
}

// Splits at newlines; tabs become spaces so that boxes can measure their content.
std::vector<Line> split_lines(const std::vector<Segment>& segments) {
    std::vector<Line> lines(1);
    for (const auto& segment : segments) {
        std::size_t start = 0;
        while (true) {
            const std::size_t newline = segment.text.find('\n', start);
            std::string piece = segment.text.substr(start, newline - start);
            for (std::size_t tab; (tab = piece.find('\t')) != std::string::npos;)
                piece.replace(tab, 1, "    ");
            if (!piece.empty()) lines.back().push_back({std::move(piece), segment.style});
            if (newline == std::string::npos) break;
            lines.emplace_back();
            start = newline + 1;
        }
    }
    return lines;
}

// ---- Measuring and wrapping ------------------------------------------------------------------

int cell_width(char32_t cp) {
    if (cp < 0x7F) return cp < 0x20 ? 0 : 1;
    const auto category = u_charType(static_cast<UChar32>(cp));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR)
        return 0;
    const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
    return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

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

// One character of a line being wrapped, with its style.
struct Glyph {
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

// Word-wraps `line` to `width` cells: breaks at spaces, splits a word only when it is wider
// than a whole line.
std::vector<Line> wrapped(const Line& line, int width) {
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
            if (last_space && *last_space > start) {
                i = *last_space;
                next = *last_space;
            } else if (i == start) {
                next = i = start + 1;  // one glyph wider than the line
            }
        }
        lines.push_back(line_of(glyphs, start, i));
        start = next;
        while (start < glyphs.size() && glyphs[start].is_space()) ++start;
    }
    return lines;
}

Line padded(Line line, int width, Justify justify = Justify::left) {
    const int room = std::max(0, width - line_width(line));
    const int left = justify == Justify::right ? room : justify == Justify::center ? room / 2 : 0;
    Line out;
    append(out, std::string(static_cast<std::size_t>(left), ' '));
    for (auto& segment : line) append(out, segment.text, segment.style);
    append(out, std::string(static_cast<std::size_t>(room - left), ' '));
    return out;
}

Line concatenated(std::initializer_list<Line> parts) {
    Line out;
    for (const auto& part : parts) {
        for (const auto& segment : part) append(out, segment.text, segment.style);
    }
    return out;
}

Line plain_line(std::string_view text) {
    Line line;
    append(line, text);
    return line;
}

// ---- Tables ----------------------------------------------------------------------------------

struct TableCell {
    std::vector<Line> lines;
};

TableCell table_cell(std::string_view markup, const Style& base) {
    return {split_lines(parse_markup(markup, base))};
}

// Borders and one space of padding on each side of every cell.
int table_width(const std::vector<int>& widths) {
    return std::accumulate(widths.begin(), widths.end(), 0) + 3 * static_cast<int>(widths.size()) +
           1;
}

// Column widths as the content needs them, shrunk widest-first until the table fits `limit`.
std::vector<int> column_widths(const std::vector<std::vector<TableCell>>& rows, std::size_t columns,
                               int limit) {
    std::vector<int> widths(columns, 1);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < columns; ++c) {
            for (const auto& line : row[c].lines) widths[c] = std::max(widths[c], line_width(line));
        }
    }
    for (int total = table_width(widths); total > limit; --total) {
        auto widest = std::max_element(widths.begin(), widths.end());
        if (*widest <= 1) break;
        --*widest;
    }
    return widths;
}

Line border(const std::vector<int>& widths, std::string_view left, std::string_view fill,
            std::string_view middle, std::string_view right) {
    std::string text(left);
    for (std::size_t c = 0; c < widths.size(); ++c) {
        if (c > 0) text += middle;
        text += repeated(fill, widths[c] + 2);
    }
    text += right;
    return plain_line(text);
}

void add_table_row(std::vector<Line>& out, const std::vector<TableCell>& row,
                   const std::vector<int>& widths, const std::vector<Justify>& justify,
                   std::string_view bar) {
    std::vector<std::vector<Line>> cells;
    std::size_t height = 1;
    for (std::size_t c = 0; c < widths.size(); ++c) {
        std::vector<Line> lines;
        for (const auto& line : row[c].lines) {
            for (auto& piece : wrapped(line, widths[c])) lines.push_back(std::move(piece));
        }
        height = std::max(height, lines.size());
        cells.push_back(std::move(lines));
    }
    for (std::size_t r = 0; r < height; ++r) {
        Line line = plain_line(bar);
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const Line content = r < cells[c].size() ? cells[c][r] : Line{};
            line = concatenated({line, plain_line(" "), padded(content, widths[c], justify[c]),
                                 plain_line(" "), plain_line(bar)});
        }
        out.push_back(std::move(line));
    }
}

std::vector<Line> render_table(const Table& table, int limit) {
    const auto& columns = table.columns();
    if (columns.empty()) return {};
    const bool header = table.options().show_header;
    std::vector<std::vector<TableCell>> rows;
    std::vector<Justify> justify;
    if (header) {
        const Style header_style = style_named(table.options().header_style);
        std::vector<TableCell> cells;
        for (const auto& column : columns) cells.push_back(table_cell(column.header, header_style));
        rows.push_back(std::move(cells));
    }
    for (const auto& column : columns) justify.push_back(column.options.justify);
    for (const auto& source : table.rows()) {
        std::vector<TableCell> cells;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string_view text = c < source.size() ? std::string_view(source[c]) : "";
            cells.push_back(table_cell(text, style_named(columns[c].options.style)));
        }
        rows.push_back(std::move(cells));
    }
    const std::vector<int> widths = column_widths(rows, columns.size(), limit);
    const int total = table_width(widths);

    std::vector<Line> out;
    if (!table.options().title.empty()) {
        Style italic;
        italic.italic = true;
        for (const auto& line : split_lines(parse_markup(table.options().title, italic)))
            out.push_back(padded(line, total, Justify::center));
    }
    std::size_t first_body = 0;
    if (header) {
        out.push_back(border(widths, "┏", "━", "┳", "┓"));
        add_table_row(out, rows[0], widths, justify, "┃");
        out.push_back(border(widths, "┡", "━", "╇", "┩"));
        first_body = 1;
    } else {
        out.push_back(border(widths, "┌", "─", "┬", "┐"));
    }
    for (std::size_t r = first_body; r < rows.size(); ++r)
        add_table_row(out, rows[r], widths, justify, "│");
    out.push_back(border(widths, "└", "─", "┴", "┘"));
    return out;
}

// ---- Panels and rules ------------------------------------------------------------------------

std::vector<Line> render_panel(std::string_view content, std::optional<std::string_view> title,
                               int width) {
    width = std::max(width, 6);
    const int inner = width - 4;
    std::vector<Line> out;
    Line top = plain_line("╭");
    const Line heading = title ? split_lines(parse_markup(*title)).front() : Line{};
    const int heading_width = line_width(heading);
    if (heading_width > 0 && heading_width + 2 <= width - 2) {
        const int fill = width - 2 - heading_width - 2;
        top = concatenated({top, plain_line(repeated("─", fill / 2) + " "), heading,
                            plain_line(" " + repeated("─", fill - fill / 2))});
    } else {
        top = concatenated({top, plain_line(repeated("─", width - 2))});
    }
    out.push_back(concatenated({top, plain_line("╮")}));
    for (const auto& line : split_lines(parse_markup(content))) {
        for (auto& piece : wrapped(line, inner)) {
            out.push_back(concatenated({plain_line("│ "), padded(piece, inner), plain_line(" │")}));
        }
    }
    out.push_back(plain_line("╰" + repeated("─", width - 2) + "╯"));
    return out;
}

Line render_rule(std::string_view title, std::string_view style, int width) {
    Line line;
    for (const auto& title_line : split_lines(parse_markup(title))) {
        line = concatenated({line, title_line});
    }
    const int rest = std::max(0, width - line_width(line));
    append(line, repeated("─", rest), style_named(style));
    return line;
}

// ---- Markdown --------------------------------------------------------------------------------

// Lays out a CommonMark document as styled lines. Text from the document is never read as
// markup. Lines are not wrapped: the terminal wraps them.
class MarkdownRenderer {
  public:
    MarkdownRenderer(bool decorated, int width) : decorated_(decorated), width_(width) {}

    std::vector<Line> render(std::string_view content) {
        std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
            cmark_parse_document(content.data(), content.size(), CMARK_OPT_DEFAULT),
            cmark_node_free);
        if (!document) return {};
        return blocks(document.get(), false);
    }

  private:
    // Documents come from outside; nesting deeper than this is left out rather than
    // recursed into.
    static constexpr int MAX_DEPTH = 64;

    class Descent {
      public:
        explicit Descent(int& depth) : depth_(depth) { ++depth_; }
        ~Descent() { --depth_; }
        bool too_deep() const { return depth_ > MAX_DEPTH; }

      private:
        int& depth_;
    };

    std::vector<Line> blocks(cmark_node* parent, bool tight) {
        const Descent descent(depth_);
        std::vector<Line> out;
        if (descent.too_deep()) return out;
        for (cmark_node* node = cmark_node_first_child(parent); node;
             node = cmark_node_next(node)) {
            if (!out.empty() && !tight) out.emplace_back();
            for (auto& line : block(node)) out.push_back(std::move(line));
        }
        return out;
    }

    std::vector<Line> block(cmark_node* node) {
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_PARAGRAPH:
                return inline_lines(node, Style{});
            case CMARK_NODE_HEADING:
                return inline_lines(node, heading_style(cmark_node_get_heading_level(node)));
            case CMARK_NODE_CODE_BLOCK:
                return literal_lines(node, "    ");
            case CMARK_NODE_HTML_BLOCK:
                return literal_lines(node, "");
            case CMARK_NODE_THEMATIC_BREAK:
                return {Line{{repeated("─", width_), style_named("dim")}}};
            case CMARK_NODE_BLOCK_QUOTE:
                return prefixed(blocks(node, false), Line{{"▌ ", style_named("dim")}},
                                Line{{"▌ ", style_named("dim")}});
            case CMARK_NODE_LIST:
                return list(node);
            default:
                return blocks(node, false);
        }
    }

    static Style heading_style(int level) {
        if (level == 1) return style_named("bold underline");
        if (level == 2) return style_named("bold");
        return style_named("bold italic");
    }

    std::vector<Line> literal_lines(cmark_node* node, std::string_view indent) {
        std::string_view text = cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "";
        if (text.ends_with('\n')) text.remove_suffix(1);
        std::vector<Line> out;
        for (auto& line : split_lines(literal(text)))
            out.push_back(concatenated({plain_line(indent), line}));
        return out;
    }

    static std::vector<Line> prefixed(std::vector<Line> lines, const Line& first,
                                      const Line& rest) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            lines[i] = concatenated({i == 0 ? first : rest, lines[i]});
        if (lines.empty()) lines.push_back(first);
        return lines;
    }

    std::vector<Line> list(cmark_node* node) {
        const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        const bool tight = cmark_node_get_list_tight(node) != 0;
        int number = cmark_node_get_list_start(node);
        std::vector<Line> out;
        for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
            if (!out.empty() && !tight) out.emplace_back();
            const std::string marker = ordered ? fmt::format("{}. ", number++) : "• ";
            const Line first = plain_line(marker);
            const Line rest =
                plain_line(std::string(static_cast<std::size_t>(text_width(marker)), ' '));
            for (auto& line : prefixed(blocks(item, tight), first, rest))
                out.push_back(std::move(line));
        }
        return out;
    }

    std::vector<Line> inline_lines(cmark_node* node, const Style& style) {
        std::vector<Line> lines(1);
        inlines(node, style, lines);
        return lines;
    }

    void inlines(cmark_node* parent, const Style& style, std::vector<Line>& lines) {
        const Descent descent(depth_);
        if (descent.too_deep()) return;
        for (cmark_node* node = cmark_node_first_child(parent); node;
             node = cmark_node_next(node)) {
            const char* text = cmark_node_get_literal(node);
            switch (cmark_node_get_type(node)) {
                case CMARK_NODE_TEXT:
                case CMARK_NODE_HTML_INLINE:
                    append_literal(lines, text, style);
                    break;
                case CMARK_NODE_CODE:
                    append_literal(lines, text, layered(style, style_named("bold cyan")));
                    break;
                case CMARK_NODE_SOFTBREAK:
                    append_literal(lines, " ", style);
                    break;
                case CMARK_NODE_LINEBREAK:
                    lines.emplace_back();
                    break;
                case CMARK_NODE_EMPH:
                    inlines(node, layered(style, style_named("italic")), lines);
                    break;
                case CMARK_NODE_STRONG:
                    inlines(node, layered(style, style_named("bold")), lines);
                    break;
                case CMARK_NODE_LINK:
                case CMARK_NODE_IMAGE:
                    link(node, style, lines);
                    break;
                default:
                    inlines(node, style, lines);
                    break;
            }
        }
    }

    // At a terminal the text is a hyperlink; piped, the target follows the text in parentheses
    // unless the text already shows it.
    void link(cmark_node* node, const Style& style, std::vector<Line>& lines) {
        const std::string url = cmark_node_get_url(node) ? cmark_node_get_url(node) : "";
        Style link_style = layered(style, style_named("underline blue"));
        if (decorated_) link_style.link = sanitized(url);
        std::vector<Line> label(1);
        inlines(node, link_style, label);
        std::string shown;
        for (std::size_t i = 0; i < label.size(); ++i) {
            for (const auto& segment : label[i]) shown += segment.text;
            if (i > 0) lines.emplace_back();
            for (const auto& segment : label[i]) append(lines.back(), segment.text, segment.style);
        }
        if (!decorated_ && !url.empty() && shown != url)
            append_literal(lines, " (" + url + ")", style);
    }

    static void append_literal(std::vector<Line>& lines, std::string_view text,
                               const Style& style) {
        for (auto& segment : literal(text, style))
            append(lines.back(), segment.text, segment.style);
    }

    bool decorated_;
    int width_;
    int depth_ = 0;
};

// ---- Writing ---------------------------------------------------------------------------------

std::string sgr_parameters(const Style& style) {
    std::vector<std::string> codes;
    if (style.bold) codes.emplace_back("1");
    if (style.dim) codes.emplace_back("2");
    if (style.italic) codes.emplace_back("3");
    if (style.underline) codes.emplace_back("4");
    if (style.reverse) codes.emplace_back("7");
    if (style.strike) codes.emplace_back("9");
    if (!style.foreground.empty()) codes.push_back(style.foreground);
    if (!style.background.empty()) codes.push_back(style.background);
    std::string joined;
    for (const auto& code : codes) joined += (joined.empty() ? "" : ";") + code;
    return joined;
}

void render_segment(std::string& out, const Segment& segment, bool decorated) {
    if (!decorated) {
        out += segment.text;
        return;
    }
    const std::string codes = sgr_parameters(segment.style);
    if (!segment.style.link.empty()) out += "\x1b]8;;" + segment.style.link + "\x1b\\";
    out += codes.empty() ? segment.text : "\x1b[" + codes + "m" + segment.text + "\x1b[0m";
    if (!segment.style.link.empty()) out += "\x1b]8;;\x1b\\";
}

void write_out(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string rendered(const std::vector<Segment>& segments, bool decorated) {
    std::string out;
    for (const auto& segment : segments) render_segment(out, segment, decorated);
    return out;
}

std::string rendered(const std::vector<Line>& lines, bool decorated) {
    std::string out;
    for (const auto& line : lines) out += rendered(line, decorated) + "\n";
    return out;
}

std::optional<int> positive_number(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 10000) return std::nullopt;
    return static_cast<int>(value);
}

bool environment_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

void message(std::string_view prefix, std::string_view text) {
    console().print(std::string(prefix) + std::string(text));
}

}  // namespace

// ---- Table -------------------------------------------------------------------------------------

Table& Table::add_column(std::string header, ColumnOptions options) {
    columns_.push_back({std::move(header), std::move(options)});
    return *this;
}

Table& Table::add_row(std::vector<std::string> cells) {
    rows_.push_back(std::move(cells));
    return *this;
}

// ---- Console -----------------------------------------------------------------------------------

void Console::print(std::string_view markup) const {
    write_out(stream_, rendered(parse_markup(markup), is_terminal()) + "\n");
}

void Console::print_literal(std::string_view text) const {
    write_out(stream_, rendered(literal(text), is_terminal()) + "\n");
}

void Console::print(const Table& table) const {
    write_out(stream_, rendered(render_table(table, width()), is_terminal()));
}

void Console::print_panel(std::string_view content, std::optional<std::string_view> title) const {
    write_out(stream_, rendered(render_panel(content, title, width()), is_terminal()));
}

void Console::print_markdown(std::string_view content) const {
    const bool decorated = is_terminal();
    write_out(stream_, rendered(MarkdownRenderer(decorated, width()).render(content), decorated));
}

void Console::rule(std::string_view title, std::string_view style) const {
    write_out(stream_, rendered(render_rule(title, style, width()), is_terminal()) + "\n");
}

bool Console::is_terminal() const {
    if (options_.force_terminal) return *options_.force_terminal;
    if (::isatty(::fileno(stream_)) != 1) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return !environment_set("NO_COLOR");
}

int Console::width() const {
    if (options_.width) return *options_.width;
    struct winsize size {};
    if (::ioctl(::fileno(stream_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return positive_number(std::getenv("COLUMNS")).value_or(80);
}

Console make_console(Stream stream) {
    return Console(stream == Stream::standard_error ? stderr : stdout);
}

Console& console() {
    static Console shared = make_console();
    return shared;
}

// ---- Markup text -------------------------------------------------------------------------------

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string strip_markup(std::string_view markup) { return rendered(parse_markup(markup), false); }

// ---- Message helpers ---------------------------------------------------------------------------

void success(std::string_view text) { message("[green]✓[/green] ", text); }
void error(std::string_view text) { message("[red]✘[/red] ", text); }
void warning(std::string_view text) { message("[yellow]⚠[/yellow] ", text); }
void info(std::string_view text) { message("[dim]⋮[/dim] ", text); }

void panel(std::string_view content, std::optional<std::string_view> title) {
    console().print_panel(content, title);
}

bool is_decorated(const Console* target) { return (target ? *target : console()).is_terminal(); }

void command_header(std::string_view command, const Console* target) {
    const Console& out = target ? *target : console();
    if (!is_decorated(&out)) return;
    out.rule(fmt::format("[bold] {} tavrin {} [/bold]", SPARKLE, command), "dim");
    out.print();
}

void bridge_banner(const Console* target) {
    const Console& out = target ? *target : console();
    out.print();
    out.print(BRIDGE_ART);
    out.print();
    out.print(fmt::format("  [bold]tavrin[/bold] [dim]{} {}[/dim]", SPARKLE, TAGLINE));
    out.print();
}

std::string strip_first_heading(std::string_view content) {
    content = text::lstrip(content);
    if (!content.starts_with("# ")) return std::string(content);
    const std::size_t line_end = content.find('\n');
    if (line_end == std::string_view::npos) return std::string(content);
    const std::size_t body = content.find_first_not_of('\n', line_end);
    return body == std::string_view::npos ? std::string() : std::string(content.substr(body));
}

void section_display(std::string_view title, std::string_view content,
                     const SectionOptions& options) {
    const Console& out = console();
    const bool decorated = is_decorated(&out);
    if (decorated) {
        out.print();
        command_header(text::lower(title), &out);
    }
    if (options.is_markdown) {
        out.print_markdown(strip_first_heading(content));
    } else if (options.markup) {
        out.print(content);
    } else {
        out.print_literal(content);
    }
    if (decorated) out.print();
}

void markdown(std::string_view content) { console().print_markdown(content); }

}  // namespace tavrin::output
