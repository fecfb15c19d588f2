#pragma once
// Everything a person reads at a terminal is printed here: the one shared console on standard
// output, the one-line message helpers, panels, tables, rules, the command header, the banner,
// section bodies and Markdown.
//
// Printed strings are inline style markup: "[bold]", "[dim]", "[italic]", "[underline]", colour
// names ("[green]", "[purple]" ...), "on <colour>" backgrounds, several styles in one tag
// ("[bold green]"), "[link=URL]", each closed by "[/same text]" or "[/]". A tag that names no
// known style, and a closing tag that matches no open tag, are printed as written. A backslash
// before "[" or before another backslash makes that character literal ("\\[" prints "["). Pass
// every text that comes from outside (names, paths, remote text) through `escape` first.
//
// Decoration (colours, styles, the command header) appears only for a person at a terminal:
// standard output a terminal, TERM not "dumb", NO_COLOR unset. Piped output is lean plain text.
// Control characters other than newline and tab are never written, and invalid UTF-8 is
// written as U+FFFD.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::output {

// Marks used by the views of other modules.
inline constexpr std::string_view SPARK = "✦";
// The mark of command headers and of the banner's tagline.
inline constexpr std::string_view SPARKLE = "✧";
// A dim list mark and separator.
inline constexpr std::string_view GLINT = "·";
// The banner drawing: seven lines of markup, no trailing newline.
extern const std::string_view BRIDGE_ART;

enum class Justify { left, center, right };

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

struct ConsoleOptions {
    // Overrides terminal detection (for tests and for callers that know better).
    std::optional<bool> force_terminal;
    // Overrides the detected width.
    std::optional<int> width;
};

// A console on one stream. Lines are never broken at the console's width (the terminal wraps
// them); only panels, tables and rules use the width. Every print ends with a newline and a
// flush.
class Console {
  public:
    explicit Console(std::FILE* stream, ConsoleOptions options = {})
        : stream_(stream), options_(options) {}

    // Prints `markup` rendered, then a newline; with no argument, an empty line.
    void print(std::string_view markup = {}) const;
    // Prints `text` exactly as given (no markup interpretation), then a newline.
    void print_literal(std::string_view text) const;
    void print(const Table& table) const;
    // `content` inside a rounded box as wide as the console, `title` in its top border.
    void print_panel(std::string_view content, std::optional<std::string_view> title = {}) const;
    // `content` rendered as Markdown.
    void print_markdown(std::string_view content) const;
    // A horizontal rule across the width in `style`, with the markup `title` at its left end.
    void rule(std::string_view title = {}, std::string_view style = {}) const;

    // True for the decorated form: a terminal, TERM not "dumb", NO_COLOR unset. Asked afresh
    // at every call.
    bool is_terminal() const;
    // The terminal's width; for other streams COLUMNS, else 80.
    int width() const;
    std::FILE* stream() const { return stream_; }

  private:
    std::FILE* stream_;
    ConsoleOptions options_;
};

enum class Stream { standard_output, standard_error };

// A new console on standard output or standard error.
Console make_console(Stream stream = Stream::standard_output);

// The shared console, created on first use on standard output. Assigning another console to
// it redirects all printing of this module.
Console& console();

// `text` with every "[" and every backslash escaped, so that it prints literally inside markup,
// whatever markup surrounds it.
std::string escape(std::string_view text);

// `markup` with its tags removed and its escapes resolved: the text a pipe receives.
std::string strip_markup(std::string_view markup);

// One message line on the shared console: a styled glyph ("✓" green, "✘" red, "⚠" yellow,
// "⋮" dim), a space, then `message` read as markup. `error` only prints; it never exits.
void success(std::string_view message);
void error(std::string_view message);
void warning(std::string_view message);
void info(std::string_view message);

// `content` in a box on the shared console, in both forms.
void panel(std::string_view content, std::optional<std::string_view> title = {});

// Whether `target` (the shared console when none) shows the decorated form.
bool is_decorated(const Console* target = nullptr);

// At a terminal: a dim rule titled in bold " ✧ tavrin <command> ", then an empty line.
// Piped: nothing.
void command_header(std::string_view command, const Console* target = nullptr);

// Empty line, drawing, empty line, tagline, empty line; in both forms.
void bridge_banner(const Console* target = nullptr);

// `content` without leading white space and without a first "# " heading line (and the
// newlines after it) at its very start.
std::string strip_first_heading(std::string_view content);

struct SectionOptions {
    std::string color = "purple";  // accepted for callers' sake; it changes nothing
    bool is_markdown = true;
    bool markup = false;  // only when not Markdown: read the body as markup, else literally
};

// A titled body on the shared console. At a terminal: empty line, the command header of the
// lower-cased title, the body, empty line. Piped: the body alone.
void section_display(std::string_view title, std::string_view content,
                     const SectionOptions& options = {});

// `content` rendered as Markdown on the shared console.
void markdown(std::string_view content);

}  // namespace tavrin::output
