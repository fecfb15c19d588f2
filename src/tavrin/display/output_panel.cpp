/*
 * Turns markup into styled terminal lines: a rounded box around wrapped text, and a horizontal
 * rule that starts with its title. Both measure display widths through the layout helpers and
 * return lines without printing them.
 */
#include "tavrin/display/output_panel.hpp"

#include <algorithm>

#include "tavrin/display/output_layout.hpp"

namespace tavrin::output {

std::vector<Line> render_panel(std::string_view content, std::optional<std::string_view> title,
                               int width) {
    // Six columns are the least that leave two for text, since each body line spends four on its
    // borders and spaces.
    width = std::max(width, 6);
    const int inner = width - 4;
    std::vector<Line> out;
    Line top = plain_line("╭");
    const Line heading = title ? split_lines(parse_markup(*title)).front() : Line{};
    const int heading_width = line_width(heading);
    if (heading_width > 0 && heading_width + 2 <= width - 2) {
        // At width 20 a heading of 4 leaves a fill of 12, six dashes on each side of the spaced
        // heading; an odd dash goes to the right.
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
    // A title wider than `width` is kept whole and simply gets no dashes.
    const int rest = std::max(0, width - line_width(line));
    append(line, repeated("─", rest), style_named(style));
    return line;
}

}  // namespace tavrin::output
