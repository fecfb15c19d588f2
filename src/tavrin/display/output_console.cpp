/*
 * Turns what callers hand over into bytes on one output stream. Each print method has its input
 * laid out as styled segments or lines, passes them to `rendered`, which writes escape sequences
 * or plain text as `is_styled` decides, and hands the result to `write_out`. Overrides in the
 * options come before detection, and the console keeps no detected result of its own. Most callers
 * can share the one static object behind `console()`.
 */
#include "tavrin/display/output_console.hpp"

#include <cstdlib>
#include <string>

#include "tavrin/display/output_markdown.hpp"
#include "tavrin/display/output_markup.hpp"
#include "tavrin/display/output_panel.hpp"
#include "tavrin/display/output_table.hpp"
#include "tavrin/utils/terminal.hpp"

namespace tavrin::output {

namespace {

void write_out(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::optional<int> positive_number(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number from 1 to 10000. "120x" leaves `end` at the x and is
    // refused; a value too large for `long` comes back as LONG_MAX and fails the upper limit.
    if (*end != '\0' || value <= 0 || value > 10000) return std::nullopt;
    return static_cast<int>(value);
}

bool environment_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

void Console::print(std::string_view markup) const {
    write_out(stream_, rendered(parse_markup(markup), is_styled()) + "\n");
}

void Console::print_inline(std::string_view markup) const {
    write_out(stream_, rendered(parse_markup(markup), is_styled()));
}

void Console::print_literal(std::string_view text) const {
    write_out(stream_, rendered(literal(text), is_styled()) + "\n");
}

void Console::print(const Table& table) const {
    // Adds no newline here: the overload of `rendered` for lines ends each line itself, unlike the
    // one for segments.
    write_out(stream_, rendered(render_table(table, width()), is_styled()));
}

void Console::print_panel(std::string_view content, std::optional<std::string_view> title) const {
    write_out(stream_, rendered(render_panel(content, title, width()), is_styled()));
}

void Console::print_markdown(std::string_view content) const {
    // Asked once, so that the link form the renderer chooses and the escape sequences written
    // agree.
    const bool styled = is_styled();
    write_out(stream_, rendered(render_markdown(content, styled, width()), styled));
}

void Console::rule(std::string_view title, std::string_view style) const {
    write_out(stream_, rendered(render_rule(title, style, width()), is_styled()) + "\n");
}

bool Console::is_terminal() const {
    if (options_.force_terminal) return *options_.force_terminal;
    return terminal::is_terminal(::fileno(stream_));
}

bool Console::is_styled() const {
    if (!is_terminal()) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return !environment_set("NO_COLOR");
}

int Console::width() const {
    if (options_.width) return *options_.width;
    if (const auto columns = terminal::columns(::fileno(stream_))) return *columns;
    return positive_number(std::getenv("COLUMNS")).value_or(80);
}

Console make_console(Stream stream) {
    return Console(stream == Stream::standard_error ? stderr : stdout);
}

Console& console() {
    static Console shared = make_console();
    return shared;
}

// Assigns into the shared object, so references taken from `console()` earlier write to standard
// error too.
void use_standard_error_for_console() { console() = make_console(Stream::standard_error); }

}  // namespace tavrin::output
