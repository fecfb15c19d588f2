/*
 * Turns a value tree into YAML text by walking it recursively and appending UTF-8 to one output
 * string. Each scalar is decoded to code points, scanned for the styles its characters permit,
 * given a style, and then written. Lists and maps go out in block or flow form and call back into
 * the walk for their members. The writers share a column, an indentation stack and a few flags
 * about what was written last, and they decide on spaces and line breaks from those alone, so the
 * order of writer calls determines the layout.
 */
#include "tavrin/utils/yaml_emitter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml_resolver.hpp"

namespace tavrin::yaml::detail {

namespace {

using namespace std::string_view_literals;

// A carriage return is missing here although it counts as whitespace below. The scan in analyze
// then treats it as a special character, so text holding one is double-quoted and the character is
// escaped.
constexpr std::u32string_view LINE_BREAKS = U"\n\x85\u2028\u2029"sv;
// Holds the NUL character, so the length must come from the literal, not from a terminator.
constexpr std::u32string_view WHITESPACE = U"\0 \t\r\n\x85\u2028\u2029"sv;

bool in(char32_t ch, std::u32string_view set) { return set.find(ch) != std::u32string_view::npos; }
bool is_break(char32_t ch) { return in(ch, LINE_BREAKS); }

// Scalars are handled as code points, so lengths, columns and look-ahead count characters, not
// UTF-8 bytes. The loop has no increment of its own: codepoint::next moves pos forward.
std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) out += codepoint::next(text, pos);
    return out;
}

// A scalar as the emitter receives it: its text and whether it may be written plain or quoted
// without a tag (a plain string that would read back as another type may not be written plain).
struct Scalar {
    std::u32string text;
    // False only for a string that would resolve to another type, such as "true". choose_style
    // then has to quote it.
    bool plain_implicit = true;
    // True only for strings. Another type that ends up quoted needs its tag in front, or it would
    // read back as a string.
    bool quoted_implicit = false;
    // Written before a scalar that cannot go plain and would read back as a string when quoted.
    std::u32string_view tag;
};

// NaN and the infinities are handled first because they have spellings of their own in YAML. Text
// that already has a point, or has no exponent, is returned unchanged.
std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string text = float_repr(d);
    // "1e+16" is not a YAML 1.1 float; "1.0e+16" is.
    if (text.find('.') == std::string::npos) {
        const auto e = text.find('e');
        if (e != std::string::npos) text.insert(e, ".0");
    }
    return text;
}

// Returns nullopt for lists and maps, which is how node tells collections from scalars.
std::optional<Scalar> represent_scalar(const Value& value) {
    struct Visitor {
        std::optional<Scalar> operator()(std::monostate) const { return typed("null", U"!!null"); }
        std::optional<Scalar> operator()(bool b) const {
            return typed(b ? "true" : "false", U"!!bool");
        }
        std::optional<Scalar> operator()(std::int64_t i) const {
            return typed(std::to_string(i), U"!!int");
        }
        std::optional<Scalar> operator()(const BigInt& big) const {
            return typed(big.digits, U"!!int");
        }
        std::optional<Scalar> operator()(double d) const {
            return typed(float_text(d), U"!!float");
        }
        std::optional<Scalar> operator()(const std::string& s) const {
            // The tag is never written for a string: plain is chosen only when plain_implicit
            // holds, and quoted_implicit covers both quoted styles.
            return Scalar{decode(s), resolve_plain(s) == ScalarKind::string, true, U"!!str"};
        }
        std::optional<Scalar> operator()(const Date& d) const {
            return typed(iso_format(d), U"!!timestamp");
        }
        std::optional<Scalar> operator()(const DateTime& dt) const {
            return typed(iso_format(dt, ' '), U"!!timestamp");
        }
        std::optional<Scalar> operator()(const List&) const { return std::nullopt; }
        std::optional<Scalar> operator()(const Map&) const { return std::nullopt; }
        // The tag shows up only when the text cannot go plain. A date-time has colons, which rule
        // out plain text in flow context, so inside "[...]" it becomes !!timestamp '2024-01-02
        // 10:00:00', while in block context it stays plain.
        static Scalar typed(const std::string& text, std::u32string_view tag) {
            return Scalar{decode(text), true, false, tag};
        }
    };
    return std::visit(Visitor{}, value.storage());
}

// Which styles a scalar's text allows.
struct Analysis {
    bool empty = false;
    bool multiline = false;
    bool allow_flow_plain = true;
    bool allow_block_plain = true;
    bool allow_single_quoted = true;
    bool allow_block = true;
};

// Holds the state of a single dump. emit moves the output away and does not reset the other
// members, so an Emitter serves one call.
class Emitter {
  public:
    // An indent outside 2 to 9 becomes 2, and a width not above twice the indent becomes 80: with
    // indent 4, width 8 is replaced and width 9 is kept. best_indent_ must stay declared before
    // best_width_, whose initializer reads it.
    explicit Emitter(const DumpOptions& options)
        : options_(options),
          best_indent_(options.indent > 1 && options.indent < 10 ? options.indent : 2),
          best_width_(options.width > best_indent_ * 2 ? options.width : 80) {}

    std::string emit(const Value& value) {
        if (options_.explicit_start) {
            // Writes nothing at this point, since the initial state is already column 0 of a fresh
            // line.
            write_indent();
            write_indicator(U"---", true);
        }
        node(value, Context{.root = true});
        // Ends the last line. A plain root scalar leaves open_ended_ set, so the integer 5 comes
        // out as "5", then "..." on its own line; a quoted one clears the flag with its closing
        // quote.
        write_indent();
        if (open_ended_) {
            write_indicator(U"...", true);
            write_indent();
        }
        return std::move(out_);
    }

  private:
    struct Context {
        bool root = false;
        bool sequence = false;
        bool mapping = false;
        bool simple_key = false;
    };

    // Writes one value at the current position. The context says where the value stands, which
    // affects key styles, the indentation of sequences and the end marker of a root scalar.
    void node(const Value& value, Context context) {
        if (auto scalar = represent_scalar(value)) {
            const Analysis analysis = analyze(scalar->text);
            const Style style = choose_style(*scalar, analysis, context);
            const bool implicit =
                style == Style::plain ? scalar->plain_implicit : scalar->quoted_implicit;
            if (!implicit) write_indicator(scalar->tag, true);
            // The extra level applies to the continuation lines of a folded scalar, so they stand
            // deeper than the parent. Under a top-level mapping at indent 0 with the default step
            // they start at column 2.
            increase_indent(true);
            write_scalar(scalar->text, style, !context.simple_key, context.root);
            pop_indent();
        } else if (value.is_list()) {
            const List& list = value.as_list();
            // Once inside a flow collection, everything below must be flow too, because block
            // layout cannot occur within brackets. An empty list has no block form, so it is
            // written as "[]".
            if (flow_level_ > 0 || options_.default_flow_style || list.empty())
                flow_sequence(list);
            else
                block_sequence(list, context);
        } else {
            // The entries are pointers to the map's own members, so the map must stay unchanged
            // while they are being written.
            const auto entries = json::member_order(value.as_map(), options_.sort_keys);
            if (flow_level_ > 0 || options_.default_flow_style || entries.empty())
                flow_mapping(entries);
            else
                block_mapping(entries);
        }
    }

    void flow_sequence(const List& list) {
        write_indicator(U"[", true, true);
        // Raised before the items are written, so that nested collections choose flow form and
        // scalars are judged by the stricter flow rules for plain text.
        ++flow_level_;
        increase_indent(true);
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The comma leaves whitespace_ false, so the next item puts a space before itself.
            // After the opening bracket the flag is true, which gives "[1, 2]" with no inner
            // padding.
            if (i > 0) write_indicator(U",", false);
            // Tested before an item, not after measuring it, so a line can run past the width by
            // the item that crosses it.
            if (column_ > best_width_) write_indent();
            node(list[i], Context{.sequence = true});
        }
        pop_indent();
        --flow_level_;
        write_indicator(U"]", false);
    }

    void flow_mapping(const std::vector<const Map::Entry*>& entries) {
        write_indicator(U"{", true, true);
        ++flow_level_;
        increase_indent(true);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) write_indicator(U",", false);
            if (column_ > best_width_) write_indent();
            // Keys go through the string path, so a key "1" is quoted and reads back as a string,
            // not as an integer.
            const Value key(entries[i]->first);
            if (is_simple_key(entries[i]->first)) {
                node(key, Context{.mapping = true, .simple_key = true});
                write_indicator(U":", false);
            } else {
                write_indicator(U"?", true);
                node(key, Context{.mapping = true});
                if (column_ > best_width_) write_indent();
                write_indicator(U":", true);
            }
            node(entries[i]->second, Context{.mapping = true});
        }
        pop_indent();
        --flow_level_;
        write_indicator(U"}", false);
    }

    // The indentless form applies only when the value follows "key:" on the same line. After the
    // ":" of a "? key" entry indention_ is still true, so the sequence is indented and starts on
    // that line as ": - 1".
    void block_sequence(const List& list, Context context) {
        // A sequence that is a mapping's value starts at the key's own indentation.
        increase_indent(false, context.mapping && !indention_);
        for (const Value& item : list) {
            write_indent();
            // Passing indention keeps the line counted as indentation only, so a nested block
            // collection can begin right after the dash. [[1]] becomes "- - 1": the inner level is
            // 2, the column is 1, and write_indent pads one space instead of breaking the line.
            write_indicator(U"-", true, false, true);
            node(item, Context{.sequence = true});
        }
        pop_indent();
    }

    void block_mapping(const std::vector<const Map::Entry*>& entries) {
        // The first block level starts at column 0; deeper ones add best_indent_. Inside a
        // sequence this lines up later keys with the first key after "- ".
        increase_indent(false);
        for (const Map::Entry* entry : entries) {
            write_indent();
            const Value key(entry->first);
            if (is_simple_key(entry->first)) {
                node(key, Context{.mapping = true, .simple_key = true});
                write_indicator(U":", false);
            } else {
                write_indicator(U"?", true, false, true);
                node(key, Context{.mapping = true});
                // The colon of the long form goes on a line of its own at the mapping's
                // indentation, below the "?".
                write_indent();
                write_indicator(U":", true, false, true);
            }
            node(entry->second, Context{.mapping = true});
        }
        pop_indent();
    }

    // A key goes in the "key: value" form when it is short and on one line. Its length counts
    // the string tag as well ("!!str", never written), as the reference emitter counts it, so
    // keys of 123 characters and more take the "? key" form.
    bool is_simple_key(const std::string& key) const {
        constexpr std::u32string_view STRING_TAG = U"!!str";
        const std::u32string text = decode(key);
        const Analysis analysis = analyze(text);
        return STRING_TAG.size() + text.size() < 128 && !analysis.empty && !analysis.multiline;
    }

    void increase_indent(bool flow, bool indentless = false) {
        // The old value is saved even when there is none yet, so every call must be matched by one
        // pop_indent. Without a level, block content starts at 0 and flow content or a scalar at
        // best_indent_.
        indents_.push_back(indent_);
        if (!indent_) {
            indent_ = flow ? best_indent_ : 0;
        } else if (!indentless) {
            *indent_ += best_indent_;
        }
    }

    void pop_indent() {
        indent_ = indents_.back();
        indents_.pop_back();
    }

    // Scans the text once, collecting facts about its characters, and turns them into permitted
    // styles at the end. choose_style picks from the result, and is_simple_key uses only the empty
    // and multiline fields.
    Analysis analyze(const std::u32string& text) const {
        Analysis result;
        if (text.empty()) {
            result.empty = true;
            result.allow_flow_plain = false;
            result.allow_block = false;
            return result;
        }
        bool block_indicators = false, flow_indicators = false, line_breaks = false,
             special_characters = false;
        bool leading_space = false, leading_break = false, trailing_space = false,
             trailing_break = false;
        bool break_space = false, space_break = false;
        // Text starting like a document marker could be taken for one, so it may not go plain in
        // either context.
        if (text.starts_with(U"---") || text.starts_with(U"..."))
            block_indicators = flow_indicators = true;
        bool preceded_by_whitespace = true;
        bool followed_by_whitespace = text.size() == 1 || in(text[1], WHITESPACE);
        bool previous_space = false, previous_break = false;
        for (std::size_t index = 0; index < text.size(); ++index) {
            const char32_t ch = text[index];
            // Most indicators matter only as the first character. Later on, a colon or "#" matters
            // by its neighbours: "a:b" and "a#b" may go plain in block context, "a: b" and "a #b"
            // may not.
            if (index == 0) {
                if (in(ch, U"#,[]{}&*!|>'\"%@`")) flow_indicators = block_indicators = true;
                if (in(ch, U"?:")) {
                    flow_indicators = true;
                    if (followed_by_whitespace) block_indicators = true;
                }
                // A dash starts a sequence entry only before whitespace, so "-1" can stay plain
                // while "- a" cannot.
                if (ch == U'-' && followed_by_whitespace) flow_indicators = block_indicators = true;
            } else {
                if (in(ch, U",?[]{}")) flow_indicators = true;
                if (ch == U':') {
                    flow_indicators = true;
                    if (followed_by_whitespace) block_indicators = true;
                }
                if (ch == U'#' && preceded_by_whitespace) flow_indicators = block_indicators = true;
            }
            if (is_break(ch)) line_breaks = true;
            // Control characters, tabs included, need escapes and so force double quotes.
            // Non-ASCII text does the same unless allow_unicode is set.
            if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) {
                const bool unicode =
                    (ch == 0x85 || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
                     (ch >= 0x10000 && ch < 0x10FFFF)) &&
                    ch != 0xFEFF;
                if (!unicode || !options_.allow_unicode) special_characters = true;
            }
            if (ch == U' ') {
                if (index == 0) leading_space = true;
                if (index == text.size() - 1) trailing_space = true;
                if (previous_break) break_space = true;
                previous_space = true;
                previous_break = false;
            } else if (is_break(ch)) {
                if (index == 0) leading_break = true;
                if (index == text.size() - 1) trailing_break = true;
                if (previous_space) space_break = true;
                previous_space = false;
                previous_break = true;
            } else {
                previous_space = previous_break = false;
            }
            preceded_by_whitespace = in(ch, WHITESPACE);
            // Prepares the look-ahead for the next round, whose character is at index + 1 and its
            // follower at index + 2. The end of the text counts as whitespace, so "a:" is treated
            // like "a: ".
            followed_by_whitespace = index + 2 >= text.size() || in(text[index + 2], WHITESPACE);
        }
        // A reader strips blanks and breaks around plain text, so these would be lost without
        // quotes.
        if (leading_space || leading_break || trailing_space || trailing_break)
            result.allow_flow_plain = result.allow_block_plain = false;
        if (trailing_space) result.allow_block = false;
        // A reader drops the blanks at the start of a continuation line even in single quotes, so
        // a space after a break survives only in double quotes. A space before a break, tested
        // next, has the same problem.
        if (break_space)
            result.allow_flow_plain = result.allow_block_plain = result.allow_single_quoted = false;
        if (space_break || special_characters)
            result.allow_flow_plain = result.allow_block_plain = result.allow_single_quoted =
                result.allow_block = false;
        if (line_breaks) result.allow_flow_plain = result.allow_block_plain = false;
        if (flow_indicators) result.allow_flow_plain = false;
        if (block_indicators) result.allow_block_plain = false;
        result.multiline = line_breaks;
        return result;
    }

    enum class Style { plain, single_quoted, double_quoted };

    // Prefers plain, then single quotes, then double quotes, which can express any text through
    // escapes. "yes" becomes 'yes' because it would read back as a boolean, while text with a tab
    // goes to double quotes.
    Style choose_style(const Scalar& scalar, const Analysis& analysis, Context context) const {
        if (scalar.plain_implicit &&
            !(context.simple_key && (analysis.empty || analysis.multiline)) &&
            ((flow_level_ > 0 && analysis.allow_flow_plain) ||
             (flow_level_ == 0 && analysis.allow_block_plain)))
            return Style::plain;
        if (analysis.allow_single_quoted && !(context.simple_key && analysis.multiline))
            return Style::single_quoted;
        return Style::double_quoted;
    }

    void write_scalar(const std::u32string& text, Style style, bool split, bool root) {
        switch (style) {
            case Style::plain:
                write_plain(text, split, root);
                break;
            case Style::single_quoted:
                write_single_quoted(text, split);
                break;
            case Style::double_quoted:
                write_double_quoted(text, split);
                break;
        }
    }

    // --- Writers: column counts characters, as the layout rules do.

    void write(std::u32string_view data) {
        // Expects text without line breaks, because the column only grows here; write_line_break
        // is what resets it.
        column_ += static_cast<int>(data.size());
        for (char32_t ch : data) codepoint::append_utf8(out_, ch);
    }

    // need_whitespace asks for a separating space, which is left out if whitespace_ says none is
    // needed. The whitespace argument tells the next token whether it may follow directly.
    void write_indicator(std::u32string_view indicator, bool need_whitespace,
                         bool whitespace = false, bool indention = false) {
        if (!whitespace_ && need_whitespace) write(U" ");
        write(indicator);
        whitespace_ = whitespace;
        // Can only keep the flag, never set it: an indicator in the middle of a line stays
        // mid-line whatever the caller passes.
        indention_ = indention_ && indention;
        open_ended_ = false;
    }

    // Moves to the current indentation, breaking the line only if something other than indentation
    // and block indicators is on it or the column is already too far. Otherwise it just pads,
    // which lets nested block collections share a line.
    void write_indent() {
        const int indent = indent_.value_or(0);
        if (!indention_ || column_ > indent || (column_ == indent && !whitespace_))
            write_line_break();
        if (column_ < indent) {
            whitespace_ = true;
            write(std::u32string(static_cast<std::size_t>(indent - column_), U' '));
        }
    }

    void write_line_break(char32_t line_break = U'\n') {
        whitespace_ = true;
        indention_ = true;
        column_ = 0;
        codepoint::append_utf8(out_, line_break);
    }

    void write_breaks(std::u32string_view breaks) {
        for (char32_t br : breaks) write_line_break(br);
    }

    // open_ended_ is set only for a root scalar; any later indicator clears it.
    void write_plain(const std::u32string& text, bool split, bool root) {
        if (root) open_ended_ = true;
        if (text.empty()) return;
        if (!whitespace_) write(U" ");
        whitespace_ = indention_ = false;
        write_folding_text(text, split, false);
    }

    void write_single_quoted(const std::u32string& text, bool split) {
        write_indicator(U"'", true);
        write_folding_text(text, split, true);
        write_indicator(U"'", false);
    }

    // Plain and single-quoted text: words, single spaces where a long line may fold, and line
    // breaks written with an extra blank line; quoted text also doubles its quotes.
    void write_folding_text(const std::u32string& text, bool split, bool quoted) {
        // The flags describe the run that began at start: spaces, breaks, or otherwise words. A
        // run is written when a character of another kind ends it, and the extra round at end ==
        // text.size() flushes the last one.
        bool spaces = false, breaks = false;
        std::size_t start = 0;
        const auto piece = [&](std::size_t end) {
            return std::u32string_view(text).substr(start, end - start);
        };
        for (std::size_t end = 0; end <= text.size(); ++end) {
            const std::optional<char32_t> ch =
                end < text.size() ? std::optional(text[end]) : std::nullopt;
            if (spaces) {
                if (ch != U' ') {
                    // Only a single space may turn into a line break, since the reader gives back
                    // exactly one space for it. In quoted text a space at either end is kept,
                    // because folding there would put it next to a quote.
                    const bool may_fold = !quoted || (start != 0 && end != text.size());
                    if (start + 1 == end && column_ > best_width_ && split && may_fold) {
                        write_indent();
                        if (!quoted) whitespace_ = indention_ = false;
                    } else {
                        write(piece(end));
                    }
                    start = end;
                }
            } else if (breaks) {
                if (!ch || !is_break(*ch)) {
                    // A lone line break reads back as a space, so a run of breaks starting with a
                    // newline gets one more. "a\nb" is written as "a", an empty line, then an
                    // indented "b".
                    if (text[start] == U'\n') write_line_break();
                    write_breaks(piece(end));
                    write_indent();
                    if (!quoted) whitespace_ = indention_ = false;
                    start = end;
                }
            } else if ((!ch || *ch == U' ' || is_break(*ch) || (quoted && *ch == U'\'')) &&
                       start < end) {
                write(piece(end));
                start = end;
            }
            // The text before the quote has been flushed by now, so start can skip past it: "it's"
            // becomes 'it''s'.
            if (quoted && ch == U'\'') {
                write(U"''");
                start = end + 1;
            }
            if (ch) {
                spaces = *ch == U' ';
                breaks = is_break(*ch);
            }
        }
    }

    static std::u32string escape(char32_t ch) {
        static constexpr std::pair<char32_t, char32_t> NAMED[] = {
            {U'\0', U'0'},  {0x07, U'a'}, {0x08, U'b'}, {0x09, U't'},   {0x0A, U'n'},
            {0x0B, U'v'},   {0x0C, U'f'}, {0x0D, U'r'}, {0x1B, U'e'},   {U'"', U'"'},
            {U'\\', U'\\'}, {0x85, U'N'}, {0xA0, U'_'}, {0x2028, U'L'}, {0x2029, U'P'},
        };
        for (const auto& [from, to] : NAMED)
            if (ch == from) return std::u32string{U'\\', to};
        const auto [letter, digits] = ch <= 0xFF     ? std::pair{U'x', 2}
                                      : ch <= 0xFFFF ? std::pair{U'u', 4}
                                                     : std::pair{U'U', 8};
        std::u32string out{U'\\', letter};
        for (char digit : codepoint::hex(ch, digits))
            out += static_cast<char32_t>(std::toupper(static_cast<unsigned char>(digit)));
        return out;
    }

    bool kept_in_double_quotes(char32_t ch) const {
        // Must come before the ASCII test, which would otherwise let the quote and the backslash
        // through unescaped.
        if (in(ch, U"\"\\\x85\u2028\u2029\uFEFF")) return false;
        if (ch >= 0x20 && ch <= 0x7E) return true;
        // Characters above U+FFFF fall outside these ranges, so they are escaped here even with
        // allow_unicode.
        return options_.allow_unicode &&
               ((ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD));
    }

    void write_double_quoted(const std::u32string& text, bool split) {
        write_indicator(U"\"", true);
        std::size_t start = 0;
        for (std::size_t end = 0; end <= text.size(); ++end) {
            const std::optional<char32_t> ch =
                end < text.size() ? std::optional(text[end]) : std::nullopt;
            // Characters that need no escape gather in a run from start. An escape or the end of
            // the text flushes the run, and start then moves past the escaped character.
            if (!ch || !kept_in_double_quotes(*ch)) {
                if (start < end) {
                    write(std::u32string_view(text).substr(start, end - start));
                    start = end;
                }
                if (ch) {
                    write(escape(*ch));
                    start = end + 1;
                }
            }
            // Folds at a space or just after an escape, once the column plus the pending run
            // passes the width, but never at the first or last character.
            if (end > 0 && end + 1 < text.size() && (ch == U' ' || start >= end) &&
                column_ + static_cast<long>(end) - static_cast<long>(start) > best_width_ &&
                split) {
                // The backslash before the line break makes the reader join the lines without
                // adding a space. After an escape start is already past end, so the pending part
                // is empty and only the backslash is written.
                std::u32string data = text.substr(start, end > start ? end - start : 0) + U"\\";
                if (start < end) start = end;
                write(data);
                write_indent();
                whitespace_ = indention_ = false;
                // Leading blanks of a continuation line are skipped by the reader, so a space that
                // belongs to the text is marked with a backslash.
                if (text[start] == U' ') write(U"\\");
            }
        }
        write_indicator(U"\"", false);
    }

    // Held by reference, so the options must outlive the Emitter.
    const DumpOptions& options_;
    const int best_indent_;
    const int best_width_;
    std::string out_;
    // Empty until the first level is opened, which is how increase_indent recognises the outermost
    // one.
    std::optional<int> indent_;
    std::vector<std::optional<int>> indents_;
    int flow_level_ = 0;
    int column_ = 0;
    // True when the next token needs no space before it: at the start of a line, after padding, or
    // after an opening bracket.
    bool whitespace_ = true;
    // True while the current line holds nothing but indentation and block indicators.
    bool indention_ = true;
    bool open_ended_ = false;
};

}  // namespace

std::string emit(const Value& value, const DumpOptions& options) {
    return Emitter(options).emit(value);
}

}  // namespace tavrin::yaml::detail
