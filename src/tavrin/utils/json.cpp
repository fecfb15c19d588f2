#include "tavrin/utils/json.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::json {

namespace {

// Deeper documents are refused: every later walk over a value recurses, and a hostile file
// must not be able to exhaust the stack.
constexpr std::size_t MAX_DEPTH = 1000;

// Builds a Value from the parser's events, keeping object members in document order; a key
// given twice keeps its first position and its last value.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    Value take() { return std::move(root_); }

    bool null() override { return place(Value()) != nullptr; }
    bool boolean(bool b) override { return place(Value(b)) != nullptr; }
    bool number_integer(number_integer_t i) override {
        return place(Value(static_cast<std::int64_t>(i))) != nullptr;
    }
    bool number_unsigned(number_unsigned_t u) override {
        return place(Value::integer(std::to_string(u))) != nullptr;
    }
    // The parser hands integers beyond 64 bits over as floats; their text keeps every digit.
    bool number_float(number_float_t d, const string_t& text) override {
        const bool integer = text.find_first_of(".eE") == string_t::npos;
        return place(integer ? Value::integer(text) : Value(d)) != nullptr;
    }
    bool string(string_t& s) override { return place(Value(std::move(s))) != nullptr; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value(Map{})); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value(List{})); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        throw ParseError(error.what());
    }

  private:
    Value* place(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value& parent = *open_.back();
        if (parent.is_list()) {
            parent.as_list().push_back(std::move(value));
            return &parent.as_list().back();
        }
        return &parent.as_map().set(std::move(key_), std::move(value));
    }
    bool open(Value container) {
        if (open_.size() >= MAX_DEPTH)
            throw ParseError("JSON nesting is deeper than " + std::to_string(MAX_DEPTH));
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Value*> open_;
    std::string key_;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the document starting at `start` ends: after its closing bracket or quote, or at the
// first character that cannot continue a bare literal. A document left open runs to the end
// of the text, where the strict parse then reports it.
std::size_t document_end(std::string_view text, std::size_t start) {
    const char first = text[start];
    if (first == '{' || first == '[' || first == '"') {
        std::size_t depth = 0;
        bool in_string = false;
        for (std::size_t i = start; i < text.size(); ++i) {
            const char c = text[i];
            if (in_string) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            }
            if (!in_string && depth == 0) return i + 1;
        }
        return text.size();
    }
    // A bare literal is a word (true, false, null) or a number, whichever its first character
    // starts.
    const bool word = std::isalpha(static_cast<unsigned char>(first)) != 0;
    std::size_t i = start;
    while (i < text.size() &&
           (word ? std::isalpha(static_cast<unsigned char>(text[i])) != 0
                 : std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos))
        ++i;
    return std::max(i, start + 1);
}

// ---- Values read where they start, in damaged text ---------------------------------------------

// Reads JSON values that begin exactly at a position, by the rules of the lenient decoders of
// scripting runtimes: NaN, Infinity and -Infinity, exact big integers, the last of duplicate keys
// (in the first one's place), control characters refused inside strings, an unpaired surrogate
// escape as U+FFFD. Each start an attempt passes through keeps its outcome, so that stepping
// through damaged text never decodes text twice from the same start: a container that fails
// leaves what completed inside it, by where it started.
class Salvager {
  public:
    explicit Salvager(std::string_view text) : text_(text) {}

    // The value that begins at `pos`, `pos` moved past it; false on a syntax error, `pos`
    // unchanged. Starts are asked for in increasing order: what was learnt of earlier ones
    // is let go.
    bool decode_at(std::size_t& pos, Value& out) {
        known_.erase(known_.begin(), known_.lower_bound(pos));
        // Failed strings never overlap: one that starts inside another fails at its quote.
        while (!failed_strings_.empty() && failed_strings_.begin()->second < pos)
            failed_strings_.erase(failed_strings_.begin());
        std::size_t end = pos;
        if (!value_at(end, out, 0)) return false;
        pos = end;
        return true;
    }

  private:
    static constexpr std::size_t FAILED = std::string_view::npos;

    // What an earlier attempt learnt of a start: where its value ended (FAILED when it failed
    // there), and the value when it is an object. Only objects are kept: stepping through
    // damaged text passes every other value over, and a container read later never holds a
    // start inside a failed one (it begins after it, or inside one of its failed strings).
    struct Known {
        std::size_t end = FAILED;
        std::optional<Value> object;
    };

    // A member or element read while its container is still open.
    struct Part {
        std::size_t start;
        std::size_t end;
        Value value;
    };

    char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }
    void skip_whitespace(std::size_t& pos) const {
        while (pos < text_.size() && is_json_whitespace(text_[pos])) ++pos;
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // The outcome an earlier attempt left for `pos`, taken over; none when it left none, or
    // left no value that a container being read would need.
    std::optional<bool> known_outcome(std::size_t& pos, Value& out, std::size_t depth) {
        if (const auto found = known_.find(pos); found != known_.end()) {
            if (found->second.end == FAILED) return false;
            if (!found->second.object && depth > 0) return std::nullopt;
            out = found->second.object ? std::move(*found->second.object) : Value();
            pos = found->second.end;
            known_.erase(found);
            return true;
        }
        // A quote inside a string that failed is one of its escaped quotes: a string read from
        // there runs into the same failure.
        if (at(pos) == '"' && !failed_strings_.empty()) {
            const auto after = failed_strings_.upper_bound(pos);
            if (after != failed_strings_.begin() && pos <= std::prev(after)->second) return false;
        }
        return std::nullopt;
    }

    bool value_at(std::size_t& pos, Value& out, std::size_t depth) {
        if ((!known_.empty() && pos >= known_.begin()->first) || !failed_strings_.empty())
            if (const auto known = known_outcome(pos, out, depth)) return *known;
        constexpr double INF = std::numeric_limits<double>::infinity();
        switch (at(pos)) {
            case '"': {
                std::string text;
                if (!string_at(pos, text)) return false;
                out = Value(std::move(text));
                return true;
            }
            case '{':
                return container_at(pos, out, depth, true);
            case '[':
                return container_at(pos, out, depth, false);
            case 'n':
                return word_at(pos, "null", Value(), out);
            case 't':
                return word_at(pos, "true", Value(true), out);
            case 'f':
                return word_at(pos, "false", Value(false), out);
            case 'N':
                return word_at(pos, "NaN", Value(std::numeric_limits<double>::quiet_NaN()), out);
            case 'I':
                return word_at(pos, "Infinity", Value(INF), out);
            case '-':
                if (text_.substr(pos, 9) == "-Infinity")
                    return word_at(pos, "-Infinity", Value(-INF), out);
                return number_at(pos, out);
            default:
                return number_at(pos, out);
        }
    }

    bool word_at(std::size_t& pos, std::string_view word, Value value, Value& out) const {
        if (text_.substr(pos, word.size()) != word) return false;
        pos += word.size();
        out = std::move(value);
        return true;
    }

    // The longest prefix of the form -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?; an
    // integer keeps every digit, anything with a fraction or an exponent is a float.
    bool number_at(std::size_t& pos, Value& out) const {
        std::size_t end = pos;
        if (at(end) == '-') ++end;
        if (at(end) == '0') {
            ++end;
        } else if (is_digit(at(end))) {
            while (is_digit(at(end))) ++end;
        } else {
            return false;
        }
        bool integer = true;
        if (at(end) == '.' && is_digit(at(end + 1))) {
            integer = false;
            for (++end; is_digit(at(end));) ++end;
        }
        if (at(end) == 'e' || at(end) == 'E') {
            std::size_t exponent = end + 1;
            if (at(exponent) == '-' || at(exponent) == '+') ++exponent;
            if (is_digit(at(exponent))) {
                integer = false;
                while (is_digit(at(exponent))) ++exponent;
                end = exponent;
            }
        }
        const std::string number(text_.substr(pos, end - pos));
        out = integer ? Value::integer(number) : Value(std::strtod(number.c_str(), nullptr));
        pos = end;
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The code unit of the "\uXXXX" escape whose "u" is at `pos`, or none.
    std::optional<char32_t> escape_unit(std::size_t pos) const {
        if (at(pos) != 'u' || pos + 5 > text_.size()) return std::nullopt;
        char32_t unit = 0;
        for (std::size_t i = pos + 1; i < pos + 5; ++i) {
            const int digit = hex_digit(text_[i]);
            if (digit < 0) return std::nullopt;
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        return unit;
    }

    bool string_at(std::size_t& pos, std::string& out) {
        static constexpr std::string_view ESCAPES = "\"\\/bfnrt";
        static constexpr std::string_view MEANINGS = "\"\\/\b\f\n\r\t";
        const std::size_t start = pos;
        std::size_t i = pos + 1;
        auto fail = [&] {
            failed_strings_[start] = i;
            return false;
        };
        while (true) {
            const std::size_t plain = i;
            while (i < text_.size() && text_[i] != '"' && text_[i] != '\\' &&
                   static_cast<unsigned char>(text_[i]) >= 0x20)
                ++i;
            out.append(text_.substr(plain, i - plain));
            if (i >= text_.size() || static_cast<unsigned char>(text_[i]) < 0x20) return fail();
            if (text_[i] == '"') {
                pos = i + 1;
                return true;
            }
            if (++i >= text_.size()) return fail();  // past the backslash
            if (const std::size_t simple = ESCAPES.find(text_[i]);
                simple != std::string_view::npos) {
                out += MEANINGS[simple];
                ++i;
                continue;
            }
            const auto unit = escape_unit(i);
            if (!unit) return fail();
            i += 5;
            char32_t code = *unit;
            if (code >= 0xD800 && code <= 0xDBFF && at(i) == '\\') {
                const auto low = escape_unit(i + 1);
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    i += 6;
                }
            }
            codepoint::append_utf8(out, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
        }
    }

    bool container_at(std::size_t& pos, Value& out, std::size_t depth, bool object) {
        const std::size_t start = pos;
        std::vector<Part> keys;
        std::vector<Part> parts;
        auto fail = [&] {
            known_[start] = Known{};
            for (const Part& key : keys) known_[key.start] = Known{key.end, std::nullopt};
            for (Part& part : parts)
                known_[part.start] =
                    Known{part.end, part.value.is_map() ? std::optional(std::move(part.value))
                                                        : std::nullopt};
            return false;
        };
        if (depth >= MAX_DEPTH) return fail();
        const char close = object ? '}' : ']';
        ++pos;
        skip_whitespace(pos);
        if (at(pos) != close) {
            while (true) {
                if (object) {
                    const std::size_t key_start = pos;
                    std::string key;
                    if (at(pos) != '"' || !string_at(pos, key)) return fail();
                    keys.push_back(Part{key_start, pos, Value(std::move(key))});
                    skip_whitespace(pos);
                    if (at(pos) != ':') return fail();
                    ++pos;
                    skip_whitespace(pos);
                }
                Part part{pos, pos, Value()};
                if (!value_at(pos, part.value, depth + 1)) return fail();
                part.end = pos;
                parts.push_back(std::move(part));
                skip_whitespace(pos);
                if (at(pos) == close) break;
                if (at(pos) != ',') return fail();
                ++pos;
                skip_whitespace(pos);
            }
        }
        ++pos;
        if (object) {
            Map map;
            for (std::size_t i = 0; i < parts.size(); ++i)
                map.set(std::move(keys[i].value.as_string()), std::move(parts[i].value));
            out = std::move(map);
        } else {
            List list;
            list.reserve(parts.size());
            for (Part& part : parts) list.push_back(std::move(part.value));
            out = std::move(list);
        }
        return true;
    }

    std::string_view text_;
    std::map<std::size_t, Known> known_;
    std::map<std::size_t, std::size_t> failed_strings_;  // start -> where it failed
};

// The one document that fills `text` (white space around it allowed), read by the lenient
// rules; none when the text holds anything else or is not UTF-8, which the strict parser
// refuses too.
std::optional<Value> parse_whole_leniently(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::nullopt;
    std::size_t pos = 0;
    while (pos < text.size() && is_json_whitespace(text[pos])) ++pos;
    Value value;
    if (!Salvager(text).decode_at(pos, value)) return std::nullopt;
    while (pos < text.size() && is_json_whitespace(text[pos])) ++pos;
    if (pos != text.size()) return std::nullopt;
    return value;
}

class Writer {
  public:
    explicit Writer(const DumpOptions& options) : options_(options) {}

    std::string take() { return std::move(out_); }

    void value(const Value& v, int depth) {
        std::visit([&](const auto& x) { write(x, depth); }, v.storage());
    }

  private:
    void write(std::monostate, int) { out_ += "null"; }
    void write(bool b, int) { out_ += b ? "true" : "false"; }
    void write(std::int64_t i, int) { out_ += std::to_string(i); }
    void write(const BigInt& big, int) { out_ += big.digits; }
    void write(double d, int) {
        if (std::isnan(d))
            out_ += "NaN";
        else if (std::isinf(d))
            out_ += d > 0 ? "Infinity" : "-Infinity";
        else
            out_ += float_repr(d);
    }
    void write(const std::string& s, int) { string(s); }
    void write(const Date& d, int) { string(iso_format(d)); }
    void write(const DateTime& dt, int) { string(iso_format(dt)); }

    void write(const List& list, int depth) {
        container(
            '[', list.size(), depth, [&](std::size_t i) { value(list[i], depth + 1); }, ']');
    }

    void write(const Map& map, int depth) {
        const auto entries = member_order(map, options_.sort_keys);
        container(
            '{', entries.size(), depth,
            [&](std::size_t i) {
                string(entries[i]->first);
                out_ += options_.layout == Layout::compact ? ":" : ": ";
                value(entries[i]->second, depth + 1);
            },
            '}');
    }

    template <typename Each>
    void container(char open, std::size_t count, int depth, Each each, char close) {
        out_ += open;
        if (count == 0) {
            out_ += close;
            return;
        }
        const char* separator = options_.layout == Layout::spaced ? ", " : ",";
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) out_ += separator;
            newline(depth + 1);
            each(i);
        }
        newline(depth);
        out_ += close;
    }

    void newline(int depth) {
        if (options_.layout != Layout::indented) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(std::max(options_.indent, 0) * depth), ' ');
    }

    // Printable ASCII other than the quote and the backslash is written as it is.
    static bool is_verbatim(char byte) {
        const auto code = static_cast<unsigned char>(byte);
        return code >= 0x20 && code < 0x7F && byte != '"' && byte != '\\';
    }

    void string(std::string_view text) {
        out_ += '"';
        for (std::size_t pos = 0; pos < text.size();) {
            // Whole runs of verbatim bytes at once: most of what is written is plain ASCII.
            std::size_t run_end = pos;
            while (run_end < text.size() && is_verbatim(text[run_end])) ++run_end;
            out_.append(text.substr(pos, run_end - pos));
            pos = run_end;
            if (pos < text.size()) character(codepoint::next(text, pos));
        }
        out_ += '"';
    }

    void character(char32_t cp) {
        switch (cp) {
            case U'"':
                out_ += "\\\"";
                return;
            case U'\\':
                out_ += "\\\\";
                return;
            case U'\n':
                out_ += "\\n";
                return;
            case U'\r':
                out_ += "\\r";
                return;
            case U'\t':
                out_ += "\\t";
                return;
            case U'\b':
                out_ += "\\b";
                return;
            case U'\f':
                out_ += "\\f";
                return;
            default:
                break;
        }
        if (cp < 0x20 || (options_.ensure_ascii && cp >= 0x7F)) {
            unicode_escape(cp);
        } else {
            codepoint::append_utf8(out_, cp);
        }
    }

    void unicode_escape(char32_t cp) {
        if (cp >= 0x10000) {
            const char32_t offset = cp - 0x10000;
            unicode_escape(0xD800 + (offset >> 10));
            unicode_escape(0xDC00 + (offset & 0x3FF));
            return;
        }
        out_ += "\\u" + codepoint::hex(cp, 4);
    }

    const DumpOptions& options_;
    std::string out_;
};

}  // namespace

Value parse(std::string_view text) {
    ValueBuilder builder;
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

Value parse_allowing_non_finite(std::string_view text) {
    try {
        return parse(text);
    } catch (const ParseError&) {
        // The strict parser stays the fast path; a document it refuses is read again by the
        // lenient reader, and keeps the strict parser's message when that fails too.
        if (auto value = parse_whole_leniently(text)) return std::move(*value);
        throw;
    }
}

std::optional<Value> try_parse(std::string_view text) {
    try {
        return parse(text);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}

std::vector<Value> parse_concatenated(std::string_view text) {
    std::vector<Value> documents;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && is_json_whitespace(text[pos])) ++pos;
        if (pos == text.size()) return documents;
        const std::size_t end = document_end(text, pos);
        try {
            documents.push_back(parse(text.substr(pos, end - pos)));
        } catch (const ParseError& error) {
            throw ParseError("JSON document at byte " + std::to_string(pos) + ": " + error.what());
        }
        pos = end;
    }
}

void for_each_salvaged_object(std::string_view text, const std::function<bool(Value&)>& visit) {
    Salvager salvager(text);
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && is_json_whitespace(text[pos])) ++pos;
        if (pos >= text.size()) return;
        Value value;
        if (!salvager.decode_at(pos, value)) {
            ++pos;
        } else if (value.is_map() && !visit(value)) {
            return;
        }
    }
}

std::vector<const Map::Entry*> member_order(const Map& map, bool sort_keys) {
    std::vector<const Map::Entry*> entries;
    for (const auto& entry : map) entries.push_back(&entry);
    if (sort_keys) {
        // Byte order of UTF-8 text is code point order.
        std::stable_sort(
            entries.begin(), entries.end(),
            [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
    }
    return entries;
}

std::string dump(const Value& value, const DumpOptions& options) {
    Writer writer(options);
    writer.value(value, 0);
    return writer.take();
}

}  // namespace tavrin::json
