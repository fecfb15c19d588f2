/*
 * Builds the message lines, headers, banner and sections out of style markup and hands them to a
 * console, which does the actual writing. The functions that accept a target fall back to the
 * shared console when it is null; the others use the shared console directly. Text passed in is
 * mostly read as markup, so callers escape foreign text before it gets here.
 */
#include "tavrin/display/output.hpp"

#include <fmt/format.h>

#include "tavrin/display/output_markup.hpp"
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

void message(std::string_view prefix, std::string_view text) {
    console().print(std::string(prefix) + std::string(text));
}

}  // namespace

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

// For "\n# Title\n\nBody" the leading newline goes, the line end is found at 7 and the text at 9,
// leaving "Body". Only a single "#" followed by a space counts, so "## Title" stays. A heading
// with no newline after it is returned whole, while one followed by nothing but newlines gives
// empty text.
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
        // The title lands inside the header's markup, so brackets in it are read as tags unless
        // the caller escaped them.
        command_header(text::lower(title), &out);
    }
    // Printed outside the decorated branches, so a pipe receives the lead too.
    if (!options.lead.empty()) out.print(options.lead);
    // Markdown is tested first, so `markup` has no effect unless `is_markdown` is switched off.
    if (options.is_markdown) {
        out.print_markdown(options.lead.empty() ? strip_first_heading(content)
                                                : std::string(content));
    } else if (options.markup) {
        out.print(content);
    } else {
        out.print_literal(content);
    }
    if (decorated) out.print();
}

void markdown(std::string_view content) { console().print_markdown(content); }

}  // namespace tavrin::output
