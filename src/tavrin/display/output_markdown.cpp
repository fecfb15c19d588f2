/*
 * Parses CommonMark with cmark and walks the resulting tree into styled lines. Block nodes yield
 * whole lines, to which quotes and lists add prefixes on the way back up; inline nodes append to
 * the last line of a list handed down through the recursion, with styles layered as emphasis
 * nests. Both walks share one depth counter, so block and inline nesting count together towards
 * the same limit. Document text enters through `literal`, which keeps brackets as text.
 */
#include "tavrin/display/output_markdown.hpp"

#include <cmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "tavrin/display/output_layout.hpp"

namespace tavrin::output {

namespace {

// Lays out a CommonMark document as styled lines. Text from the document is never read as
// markup. Lines are not wrapped: the terminal wraps them.
class MarkdownRenderer {
  public:
    MarkdownRenderer(bool styled, int width) : styled_(styled), width_(width) {}

    std::vector<Line> render(std::string_view content) {
        // Owns the whole tree. The walk uses bare node pointers into it, so the lines must be
        // built, with their text copied, before this goes out of scope.
        std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
            cmark_parse_document(content.data(), content.size(), CMARK_OPT_DEFAULT),
            cmark_node_free);
        if (!document) return {};
        return blocks(document.get(), false);
    }

  private:
    // Documents come from outside; nesting deeper than this is left out rather than
    // recursed into.
    static constexpr int MAX_DEPTH = 64;

    // Counts one level for as long as it lives, so early returns in the walks still restore the
    // counter. The root takes level 1; children are visited up to level 64, and a node at level 65
    // contributes nothing from its children.
    class Descent {
      public:
        explicit Descent(int& depth) : depth_(depth) { ++depth_; }
        ~Descent() { --depth_; }
        bool too_deep() const { return depth_ > MAX_DEPTH; }

      private:
        int& depth_;
    };

    std::vector<Line> blocks(cmark_node* parent, bool tight) {
        const Descent descent(depth_);
        std::vector<Line> out;
        if (descent.too_deep()) return out;
        for (cmark_node* node = cmark_node_first_child(parent); node;
             node = cmark_node_next(node)) {
            // The blank line goes between blocks, not before the first or after the last. In a
            // tight list item, paragraphs and nested lists follow each other directly.
            if (!out.empty() && !tight) out.emplace_back();
            for (auto& line : block(node)) out.push_back(std::move(line));
        }
        return out;
    }

    std::vector<Line> block(cmark_node* node) {
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_PARAGRAPH:
                return inline_lines(node, Style{});
            case CMARK_NODE_HEADING:
                return inline_lines(node, heading_style(cmark_node_get_heading_level(node)));
            case CMARK_NODE_CODE_BLOCK:
                return literal_lines(node, "    ");
            case CMARK_NODE_HTML_BLOCK:
                return literal_lines(node, "");
            case CMARK_NODE_THEMATIC_BREAK:
                return {Line{{repeated("─", width_), style_named("dim")}}};
            case CMARK_NODE_BLOCK_QUOTE:
                // Starts loose again even inside a tight list: tightness belongs to the list, not
                // to what its items contain.
                return prefixed(blocks(node, false), Line{{"▌ ", style_named("dim")}},
                                Line{{"▌ ", style_named("dim")}});
            case CMARK_NODE_LIST:
                return list(node);
            default:
                // Other block types add no layout of their own, but their children are still
                // shown.
                return blocks(node, false);
        }
    }

    static Style heading_style(int level) {
        if (level == 1) return style_named("bold underline");
        if (level == 2) return style_named("bold");
        return style_named("bold italic");
    }

    std::vector<Line> literal_lines(cmark_node* node, std::string_view indent) {
        std::string_view text = cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "";
        // The literal of a code block ends with a newline, which `split_lines` would turn into an
        // extra empty line. Only one is removed, so blank lines that belong to the code remain.
        if (text.ends_with('\n')) text.remove_suffix(1);
        std::vector<Line> out;
        for (auto& line : split_lines(literal(text)))
            out.push_back(concatenated({plain_line(indent), line}));
        return out;
    }

    static std::vector<Line> prefixed(std::vector<Line> lines, const Line& first,
                                      const Line& rest) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            lines[i] = concatenated({i == 0 ? first : rest, lines[i]});
        // An empty list item or quote still shows its marker.
        if (lines.empty()) lines.push_back(first);
        return lines;
    }

    std::vector<Line> list(cmark_node* node) {
        const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        const bool tight = cmark_node_get_list_tight(node) != 0;
        // Only the first number comes from the document; later items count up from it whatever
        // numbers they were written with. A list written 3, 3, 7 is shown as 3, 4, 5.
        int number = cmark_node_get_list_start(node);
        std::vector<Line> out;
        for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
            if (!out.empty() && !tight) out.emplace_back();
            const std::string marker = ordered ? fmt::format("{}. ", number++) : "• ";
            const Line first = plain_line(marker);
            // Continuation lines align with the text after the marker. Cells are measured, not
            // bytes: "• " takes 4 bytes but 2 cells, and "10. " takes 4 cells, so the indent grows
            // when the numbers gain a digit.
            const Line rest =
                plain_line(std::string(static_cast<std::size_t>(text_width(marker)), ' '));
            for (auto& line : prefixed(blocks(item, tight), first, rest))
                out.push_back(std::move(line));
        }
        return out;
    }

    std::vector<Line> inline_lines(cmark_node* node, const Style& style) {
        // Starts with one empty line because the inline walk writes to `lines.back()`. A paragraph
        // or heading with no text therefore gives one empty line, not none.
        std::vector<Line> lines(1);
        inlines(node, style, lines);
        return lines;
    }

    void inlines(cmark_node* parent, const Style& style, std::vector<Line>& lines) {
        const Descent descent(depth_);
        if (descent.too_deep()) return;
        for (cmark_node* node = cmark_node_first_child(parent); node;
             node = cmark_node_next(node)) {
            // Null for nodes that carry no literal, such as emphasis; it is used only in the cases
            // for text, inline HTML and code.
            const char* text = cmark_node_get_literal(node);
            switch (cmark_node_get_type(node)) {
                case CMARK_NODE_TEXT:
                case CMARK_NODE_HTML_INLINE:
                    append_literal(lines, text, style);
                    break;
                case CMARK_NODE_CODE:
                    append_literal(lines, text, layered(style, style_named("bold cyan")));
                    break;
                // A line end in the source is only a space in the output, as the terminal does the
                // wrapping. A hard break below starts a new line instead, and later text lands
                // there.
                case CMARK_NODE_SOFTBREAK:
                    append_literal(lines, " ", style);
                    break;
                case CMARK_NODE_LINEBREAK:
                    lines.emplace_back();
                    break;
                case CMARK_NODE_EMPH:
                    inlines(node, layered(style, style_named("italic")), lines);
                    break;
                case CMARK_NODE_STRONG:
                    inlines(node, layered(style, style_named("bold")), lines);
                    break;
                case CMARK_NODE_LINK:
                case CMARK_NODE_IMAGE:
                    link(node, style, lines);
                    break;
                default:
                    inlines(node, style, lines);
                    break;
            }
        }
    }

    // Where styles are written the text is a hyperlink; elsewhere the target follows the text in
    // parentheses unless the text already shows it.
    void link(cmark_node* node, const Style& style, std::vector<Line>& lines) {
        const std::string url = cmark_node_get_url(node) ? cmark_node_get_url(node) : "";
        Style link_style = layered(style, style_named("underline blue"));
        // The target ends up inside an escape sequence, and `append` cleans only a segment's text,
        // not its style, so it has to be cleaned here.
        if (styled_) link_style.link = sanitized(url);
        // The label is laid out separately so that its plain text can be compared with the target
        // before it joins the surrounding line.
        std::vector<Line> label(1);
        inlines(node, link_style, label);
        std::string shown;
        for (std::size_t i = 0; i < label.size(); ++i) {
            for (const auto& segment : label[i]) shown += segment.text;
            // The first label line continues the caller's current line; each further one, from a
            // hard break in the label, opens a new line.
            if (i > 0) lines.emplace_back();
            for (const auto& segment : label[i]) append(lines.back(), segment.text, segment.style);
        }
        // The text "docs" with the target guide.md becomes "docs (guide.md)", while a link whose
        // text is its own target is not shown twice. The suffix takes the surrounding style, not
        // the link's.
        if (!styled_ && !url.empty() && shown != url)
            append_literal(lines, " (" + url + ")", style);
    }

    static void append_literal(std::vector<Line>& lines, std::string_view text,
                               const Style& style) {
        for (auto& segment : literal(text, style))
            append(lines.back(), segment.text, segment.style);
    }

    bool styled_;
    int width_;
    int depth_ = 0;
};

}  // namespace

std::vector<Line> render_markdown(std::string_view content, bool styled, int width) {
    return MarkdownRenderer(styled, width).render(content);
}

}  // namespace tavrin::output
