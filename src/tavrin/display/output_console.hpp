#pragma once
// The console: one output stream and the form a person there gets. At a terminal the decorated
// form; there colours and styles too unless the terminal is "dumb" or NO_COLOR asks for none.
// Piped output is lean plain text.

#include <cstdio>
#include <optional>
#include <string_view>

namespace tavrin::output {

class Table;

struct ConsoleOptions {
    // Overrides terminal detection (for tests and for callers that know better); colours and
    // styles still follow TERM and NO_COLOR.
    std::optional<bool> force_terminal;
    // Overrides the detected width.
    std::optional<int> width;
};

// A console on one stream. Lines are never broken at the console's width (the terminal wraps
// them); only panels, tables and rules use the width. Every print except `print_inline` ends
// with a newline; every one ends with a flush.
class Console {
  public:
    explicit Console(std::FILE* stream, ConsoleOptions options = {})
        : stream_(stream), options_(options) {}

    // Prints `markup` rendered, then a newline; with no argument, an empty line.
    void print(std::string_view markup = {}) const;
    // Prints `markup` rendered and leaves the line open (a question waiting for its answer).
    void print_inline(std::string_view markup) const;
    // Prints `text` exactly as given (no markup interpretation), then a newline.
    void print_literal(std::string_view text) const;
    void print(const Table& table) const;
    // `content` inside a rounded box as wide as the console, `title` in its top border.
    void print_panel(std::string_view content, std::optional<std::string_view> title = {}) const;
    // `content` rendered as Markdown.
    void print_markdown(std::string_view content) const;
    // A horizontal rule across the width in `style`, with the markup `title` at its left end.
    void rule(std::string_view title = {}, std::string_view style = {}) const;

    // True at a terminal (or when forced): the decorated form, with the command header and the
    // section frames. Asked afresh at every call.
    bool is_terminal() const;
    // True when colours and styles are written too: at a terminal, with TERM not "dumb" and
    // NO_COLOR unset or empty. Asked afresh at every call.
    bool is_styled() const;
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

// Points the shared console at standard error. Every hook-facing command and `mcp serve` calls
// it before it starts work, so that the only thing on their standard output is the document
// their caller parses, whatever a service prints on the way (the cache writer's warnings).
void use_standard_error_for_console();

}  // namespace tavrin::output
