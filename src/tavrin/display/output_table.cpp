/*
 * Renders a table as styled lines framed with box-drawing characters. Cell markup is parsed into
 * lines first, then column widths are measured over header and body together and shrunk to the
 * limit, and only then is each cell wrapped and padded to its column. The table object just
 * collects columns and rows; sizes are worked out at rendering time, so one table can be rendered
 * for different limits.
 */
#include "tavrin/display/output_table.hpp"

#include <algorithm>
#include <numeric>

namespace tavrin::output {

namespace {

struct TableCell {
    std::vector<Line> lines;
};

TableCell table_cell(std::string_view markup, const Style& base) {
    return {split_lines(parse_markup(markup, base))};
}

// Borders and one space of padding on each side of every cell.
int table_width(const std::vector<int>& widths) {
    // Each column costs its content plus three, for two spaces and a bar, and one more bar closes
    // the row: widths 10 and 4 make 14 + 6 + 1 = 21.
    return std::accumulate(widths.begin(), widths.end(), 0) + 3 * static_cast<int>(widths.size()) +
           1;
}

// Column widths as the content needs them, shrunk widest-first until the table fits `limit`.
std::vector<int> column_widths(const std::vector<std::vector<TableCell>>& rows, std::size_t columns,
                               int limit) {
    // Starting at 1 keeps a column of empty cells visible and gives wrapping a positive width.
    std::vector<int> widths(columns, 1);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < columns; ++c) {
            for (const auto& line : row[c].lines) widths[c] = std::max(widths[c], line_width(line));
        }
    }
    // Each pass takes one off the widest column, so `total` stays equal to table_width without
    // being recomputed. With widths 10 and 4 and a limit of 17, four passes bring the first column
    // to 6. Among equals the leftmost shrinks first.
    for (int total = table_width(widths); total > limit; --total) {
        auto widest = std::max_element(widths.begin(), widths.end());
        // When the widest column is down to 1 nothing more can be taken, and the table stays wider
        // than `limit`.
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
        // The extra 2 covers the padding spaces, so the junctions line up with the bars of the
        // rows.
        text += repeated(fill, widths[c] + 2);
    }
    text += right;
    return plain_line(text);
}

void add_table_row(std::vector<Line>& out, const std::vector<TableCell>& row,
                   const std::vector<int>& widths, const std::vector<Justify>& justify,
                   std::string_view bar) {
    std::vector<std::vector<Line>> cells;
    // At least one line, so that a row without any text still shows between the borders.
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
            // A cell with fewer lines than the row's tallest is filled with blanks below its text,
            // which keeps the bars unbroken.
            const Line content = r < cells[c].size() ? cells[c][r] : Line{};
            line = concatenated({line, plain_line(" "), padded(content, widths[c], justify[c]),
                                 plain_line(" "), plain_line(bar)});
        }
        out.push_back(std::move(line));
    }
}

}  // namespace

Table& Table::add_column(std::string header, ColumnOptions options) {
    columns_.push_back({std::move(header), std::move(options)});
    return *this;
}

Table& Table::add_row(std::vector<std::string> cells) {
    rows_.push_back(std::move(cells));
    return *this;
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
        // The header goes in as row 0 so that its texts count towards the column widths;
        // `first_body` later skips it.
        rows.push_back(std::move(cells));
    }
    for (const auto& column : columns) justify.push_back(column.options.justify);
    for (const auto& source : table.rows()) {
        std::vector<TableCell> cells;
        // Exactly one cell is made per column, because column_widths and add_table_row index every
        // row by column without checking its length.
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
        // The title is centred over the final width and has no influence on it, so it can only be
        // laid out after the widths are known.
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

}  // namespace tavrin::output
