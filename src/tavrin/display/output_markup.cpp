/*
 * Reads inline markup into styled segments and writes segments out as terminal bytes. The parser
 * collects plain text and a stack of open tags, and turns the text into a segment whenever that
 * stack is about to change. Segments built here go through `append`, which cleans the text and
 * merges equal neighbours; `split_lines` then cuts them into lines for the box and document
 * renderers. Styles stay data until `rendered`, so one layout can serve both terminals and plain
 * output.
 */
#include "tavrin/display/output_markup.hpp"

#include <algorithm>
#include <utility>

#include "tavrin/utils/text.hpp"

namespace tavrin::output {

namespace {

std::optional<std::string> colour_code(std::string_view name, bool background) {
    static constexpr std::string_view basic[] = {"black", "red",     "green", "yellow",
                                                 "blue",  "magenta", "cyan",  "white"};
    constexpr std::string_view bright = "bright_";
    const bool is_bright = name.starts_with(bright);
    const std::string_view base = is_bright ? name.substr(bright.size()) : name;
    for (int i = 0; i < 8; ++i) {
        // The position in `basic` is the SGR colour offset: red is 1, so it gives 31, 41 as
        // background, 91 for bright_red and 101 for bright_red as background.
        if (basic[i] == base)
            return std::to_string((background ? 40 : 30) + (is_bright ? 60 : 0) + i);
    }
    if (name == "purple") return background ? "48;5;129" : "38;5;129";
    // A real code rather than an empty string, because `layered` takes empty as "not set"; this
    // way an inner "default" replaces an outer colour.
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
        // Without a further space `find` returns npos, and `min` turns that into the end of the
        // text.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// Reads inline markup into styled segments laid over `base`.
class MarkupParser {
  public:
    explicit MarkupParser(Style base) : base_(std::move(base)) {}

    // For one use only: the segments are moved out at the end and open tags are not reset. Tags
    // left open simply last to the end of the text. Going byte by byte does not disturb UTF-8,
    // since the bytes of a multi-byte character never equal a bracket or backslash.
    std::vector<Segment> parse(std::string_view markup) {
        for (std::size_t i = 0; i < markup.size();) {
            const char c = markup[i];
            // A backslash escapes only "[" and itself; before any other character, or at the end,
            // it is ordinary text. So "\[bold]" shows the bracket, as the scan resumes after it.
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
        // Text after the last tag is still pending here.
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
        // Another "[" or a newline before the "]" means this bracket opens no tag. In "[a [bold]"
        // the first bracket becomes text and the scan reaches "[bold]" on its own.
        if (content.empty() || content.find_first_of("[\n") != std::string_view::npos) return false;
        if (!(content.front() == '/' ? close_tag(content.substr(1)) : open_tag(content)))
            return false;
        i = close + 1;
        return true;
    }

    bool open_tag(std::string_view content) {
        constexpr std::string_view link = "link=";
        Style style;
        // The text is kept as written for `close_tag` to match: "[bold red]" is closed by "[/bold
        // red]" or "[/]", not by "[/bold]". Links are stored as "link", so "[/link]" closes them
        // whatever the target.
        std::string name(content);
        if (content.starts_with(link)) {
            style.link = sanitized(content.substr(link.size()));
            name = "link";
        } else if (auto parsed = parse_style(content)) {
            style = *parsed;
        } else {
            return false;
        }
        // Must come before the push, or the text ahead of the tag would take the new style.
        // `close_tag` likewise flushes before it erases.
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
        // Checked before `std::next` below, which must not step past `rend`. A closing tag with
        // nothing to close is printed as text.
        if (match == open_.rend()) return false;
        flush();
        // `base()` of a reverse iterator points one element later, so stepping once more first
        // gives the matched tag itself. It may sit in the middle: after "[bold][red]a[/bold]b" the
        // b is still red but not bold.
        open_.erase(std::next(match).base());
        return true;
    }

    void flush() {
        // Rebuilt from the base each time, since a layered style cannot be undone when a tag
        // closes. Tags apply in opening order, so the innermost colour wins.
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
    // Bold, underlined and blue gives "1;4;34"; a style with nothing set gives an empty string,
    // which tells `render_segment` to write no SGR sequence.
    for (const auto& code : codes) joined += (joined.empty() ? "" : ";") + code;
    return joined;
}

void render_segment(std::string& out, const Segment& segment, bool styled) {
    if (!styled) {
        out += segment.text;
        return;
    }
    const std::string codes = sgr_parameters(segment.style);
    // The hyperlink encloses the styled text and is closed after it. Each segment opens and resets
    // its own sequences, so segments can be written one after another without carrying state over.
    if (!segment.style.link.empty()) out += "\x1b]8;;" + segment.style.link + "\x1b\\";
    out += codes.empty() ? segment.text : "\x1b[" + codes + "m" + segment.text + "\x1b[0m";
    if (!segment.style.link.empty()) out += "\x1b]8;;\x1b\\";
}

}  // namespace

Style layered(Style under, const Style& over) {
    // A layer can switch attributes on but not off, and an empty colour or link leaves the one
    // below in place.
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

std::optional<Style> parse_style(std::string_view text) {
    const auto words = words_of(text);
    if (words.empty()) return std::nullopt;
    Style style;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // "on" takes the next word as background, so "bold green on black" gives bold, 32 and 40.
        // As the last word it falls through to the colour and attribute lookups, which do not know
        // it, and the whole style is refused.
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

std::string sanitized(std::string_view text) {
    return text::without_control_characters(text, true);
}

void append(std::vector<Segment>& segments, std::string_view text, const Style& style) {
    std::string clean = sanitized(text);
    // Tested after cleaning, so text made up only of dropped characters adds no empty segment.
    if (clean.empty()) return;
    if (!segments.empty() && segments.back().style == style) {
        segments.back().text += clean;
    } else {
        segments.push_back({std::move(clean), style});
    }
}

std::vector<Segment> parse_markup(std::string_view markup, const Style& base) {
    return MarkupParser(base).parse(markup);
}

std::vector<Segment> literal(std::string_view text, const Style& style) {
    std::vector<Segment> segments;
    append(segments, text, style);
    return segments;
}

std::vector<Line> split_lines(const std::vector<Segment>& segments) {
    // There is at least one line even for no segments, and a final newline leaves an empty last
    // line. "a\n\nb" gives three lines, the middle one empty.
    std::vector<Line> lines(1);
    for (const auto& segment : segments) {
        std::size_t start = 0;
        while (true) {
            const std::size_t newline = segment.text.find('\n', start);
            // With no newline left the length is larger than the rest, and `substr` stops at the
            // end of the text.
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

Line plain_line(std::string_view text) {
    Line line;
    append(line, text);
    return line;
}

Line concatenated(std::initializer_list<Line> parts) {
    Line out;
    for (const auto& part : parts) {
        for (const auto& segment : part) append(out, segment.text, segment.style);
    }
    return out;
}

std::string rendered(const std::vector<Segment>& segments, bool styled) {
    std::string out;
    for (const auto& segment : segments) render_segment(out, segment, styled);
    return out;
}

std::string rendered(const std::vector<Line>& lines, bool styled) {
    std::string out;
    // The newline is added outside the segments, after their styles have been reset.
    for (const auto& line : lines) out += rendered(line, styled) + "\n";
    return out;
}

}  // namespace tavrin::output
