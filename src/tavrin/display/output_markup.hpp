#pragma once
// Styled text, the common ground of the console's renderers: inline markup read into styled
// segments, and segments written out either with their styles (SGR codes and OSC 8 hyperlinks)
// or as plain text. For the display/output* files only; callers use output.hpp.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::output {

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
Style layered(Style under, const Style& over);

// "bold green on black"; none when the text names no style or any word is unknown.
std::optional<Style> parse_style(std::string_view text);
// The style `text` names, or no style at all.
Style style_named(std::string_view text);

struct Segment {
    std::string text;
    Style style;
};
// One line of styled text (no newline inside).
using Line = std::vector<Segment>;

// Drops control characters other than newline and tab (C0, DEL, C1) and writes invalid UTF-8 as
// U+FFFD, so that no text can drive the terminal.
std::string sanitized(std::string_view text);

// Appends `text` to `segments`, merged into the last segment when the style is the same.
void append(std::vector<Segment>& segments, std::string_view text, const Style& style = {});

// Reads inline markup into styled segments laid over `base`.
std::vector<Segment> parse_markup(std::string_view markup, const Style& base = {});
// `text` taken literally, in one style.
std::vector<Segment> literal(std::string_view text, const Style& style = {});

// Splits at newlines; tabs become spaces so that boxes can measure their content.
std::vector<Line> split_lines(const std::vector<Segment>& segments);

// One line of unstyled text.
Line plain_line(std::string_view text);
// The parts one after the other.
Line concatenated(std::initializer_list<Line> parts);

// The segments as bytes for the stream: with `styled`, each segment in its SGR style and
// hyperlink; else the text alone.
std::string rendered(const std::vector<Segment>& segments, bool styled);
// Each line rendered and ended with a newline.
std::string rendered(const std::vector<Line>& lines, bool styled);

}  // namespace tavrin::output
