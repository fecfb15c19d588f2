#pragma once
// Tables: bordered, as wide as their content needs and shrunk to fit the console.

#include <string>
#include <utility>
#include <vector>

#include "tavrin/display/output_layout.hpp"
#include "tavrin/display/output_markup.hpp"

namespace tavrin::output {

struct ColumnOptions {
    std::string style;  // markup style words for the column's cells, e.g. "bold" or "cyan"
    Justify justify = Justify::left;
};

struct TableOptions {
    std::string title;  // shown centred above the table when not empty
    bool show_header = true;
    std::string header_style = "bold";
};

// A bordered table, as wide as its content needs and shrunk (cells wrapped) to fit the console.
// Header and cell texts are markup.
class Table {
  public:
    struct Column {
        std::string header;
        ColumnOptions options;
    };

    explicit Table(TableOptions options = {}) : options_(std::move(options)) {}
    Table& add_column(std::string header, ColumnOptions options = {});
    // One cell per column; missing cells are empty, extra cells are ignored.
    Table& add_row(std::vector<std::string> cells);

    const TableOptions& options() const { return options_; }
    const std::vector<Column>& columns() const { return columns_; }
    const std::vector<std::vector<std::string>>& rows() const { return rows_; }

  private:
    TableOptions options_;
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// The lines of `table`, at most `limit` columns wide when its cells can wrap to fit.
std::vector<Line> render_table(const Table& table, int limit);

}  // namespace tavrin::output
