#include "tavrin/utils/json.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/pyrepr.hpp"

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

    void string(std::string_view text) {
        out_ += '"';
        for (std::size_t pos = 0; pos < text.size();) {
            const char32_t cp = codepoint::next(text, pos);
            character(cp);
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
