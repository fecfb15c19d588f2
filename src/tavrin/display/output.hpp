#pragma once
// Everything a person reads at a terminal is printed here: the one shared console on standard
// output, the one-line message helpers, panels, tables, rules, the command header, the banner,
// section bodies and Markdown. The console, the table and the renderers behind them live in the
// output_* files of this folder; this header is the one callers include.
//
// Printed strings are inline style markup: "[bold]", "[dim]", "[italic]", "[underline]", colour
// names ("[green]", "[purple]" ...), "on <colour>" backgrounds, several styles in one tag
// ("[bold green]"), "[link=URL]", each closed by "[/same text]" or "[/]". A tag that names no
// known style, and a closing tag that matches no open tag, are printed as written. A backslash
// before "[" or before another backslash makes that character literal ("\\[" prints "["). Pass
// every text that comes from outside (names, paths, remote text) through `escape` first.
//
// At a terminal the output is decorated (the command header, section frames); there colours
// and styles are written too unless TERM is "dumb" or NO_COLOR is set. Piped output is lean
// plain text.
// Control characters other than newline and tab are never written, and invalid UTF-8 is
// written as U+FFFD.

#include <optional>
#include <string>
#include <string_view>

#include "tavrin/display/output_console.hpp"
#include "tavrin/display/output_table.hpp"

namespace tavrin::output {

// Marks used by the views of other modules.
inline constexpr std::string_view SPARK = "✦";
// The mark of command headers and of the banner's tagline.
inline constexpr std::string_view SPARKLE = "✧";
// A dim list mark and separator.
inline constexpr std::string_view GLINT = "·";
// The banner drawing: seven lines of markup, no trailing newline.
extern const std::string_view BRIDGE_ART;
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
    // Markup printed above the body, such as the header lines of a Markdown document; a Markdown
    // body then keeps its own first heading, since it no longer opens the section.
    std::string lead;
};

// A titled body on the shared console. At a terminal: empty line, the command header of the
// lower-cased title, the body, empty line. Piped: the body alone.
void section_display(std::string_view title, std::string_view content,
                     const SectionOptions& options = {});

// `content` rendered as Markdown on the shared console.
void markdown(std::string_view content);

}  // namespace tavrin::output
