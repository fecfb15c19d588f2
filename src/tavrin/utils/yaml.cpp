#include "tavrin/utils/yaml.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <map>
#include <memory>

#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml_emitter.hpp"
#include "tavrin/utils/yaml_resolver.hpp"

namespace tavrin::yaml {

namespace {

using detail::ScalarKind;

// Deeper documents are refused: every later walk over a value recurses, and a hostile file
// must not be able to exhaust the stack.
constexpr std::size_t MAX_DEPTH = 1000;
// Aliases copy their anchor's value; a few nested anchors can otherwise ask for billions of
// copies from a file of a few lines.
constexpr std::size_t MAX_ALIASED_NODES = 100'000;
// Counting nodes is not enough: one large scalar aliased many times costs memory by its size.
// What aliases copy in is measured in bytes of text plus a value's own size per node. Keeping
// an anchor's value for its aliases is a copy too, counted against the same bound: nested
// anchors without a single alias would otherwise copy each level's whole subtree again.
constexpr std::size_t MAX_ALIASED_BYTES = 16 * 1024 * 1024;
constexpr std::size_t NODE_BYTES = sizeof(Value);

constexpr std::string_view CORE_TAG_PREFIX = "tag:yaml.org,2002:";

// How many colons before a flow indicator one document may need read again for (each costs one
// more pass over the text up to that colon).
constexpr int MAX_FLOW_COLON_REPAIRS = 32;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// libyaml refuses a colon right before a flow indicator inside a flow collection ("{b:}",
// "[a:]", "{a:, b: 1}"), where YAML 1.1 readers take the colon as the value indicator of a key
// without a value. Its scanner stops exactly at that colon; the loader then puts a blank after
// it and reads the text again.
class ColonBeforeFlowIndicator : public ParseError {
  public:
    ColonBeforeFlowIndicator(const std::string& message, std::size_t offset)
        : ParseError(message), offset_(offset) {}
    std::size_t offset() const { return offset_; }

  private:
    std::size_t offset_;
};

// The byte offset of the parser's mark: libyaml counts code points, after a byte-order mark.
std::optional<std::size_t> byte_offset(std::string_view text, const yaml_mark_t& mark) {
    std::size_t pos = text.starts_with(UTF8_BOM) ? UTF8_BOM.size() : 0;
    for (std::size_t i = 0; i < mark.index && pos < text.size(); ++i) codepoint::next(text, pos);
    if (pos >= text.size()) return std::nullopt;
    return pos;
}

std::string position(const yaml_mark_t& mark) {
    return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

[[noreturn]] void fail(std::string_view message, const yaml_mark_t& mark) {
    throw ParseError(fmt::format("{}: {}", position(mark), message));
}

// A finished node with what the limits need to know about it.
struct Node {
    Value value;
    std::size_t nodes = 1;
    std::size_t depth = 1;
    std::size_t bytes = NODE_BYTES;  // what a copy of it holds, keys and texts included
};

// A collection being read. A mapping keeps its own members and, apart, the values of its merge
// keys, which go in front of its own members when it closes.
struct Frame {
    bool mapping = false;
    Value collection;
    std::string anchor;
    yaml_mark_t start{};
    std::size_t nodes = 1;
    std::size_t depth = 1;
    std::size_t bytes = NODE_BYTES;
    bool have_key = false;
    bool key_is_merge = false;
    std::string key;
    std::vector<Value> merges;
};

// The text a non-string scalar key stands for, as it would be written in JSON.
std::string key_text(const Value& key) {
    if (key.is_string()) return key.as_string();
    if (key.is_null()) return "null";
    if (key.is_bool()) return key.as_bool() ? "true" : "false";
    if (key.is_int()) return std::to_string(key.as_int());
    if (key.is_big_int()) return key.as_big_int().digits;
    if (key.is_float()) {
        const double d = key.as_float();
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
        return float_repr(d);
    }
    if (key.is_date()) return iso_format(key.as_date());
    return iso_format(key.as_datetime(), ' ');
}

class Loader {
  public:
    explicit Loader(std::string_view text) : text_(text) {
        if (!yaml_parser_initialize(&parser_)) throw ParseError("cannot start the YAML parser");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Loader() { yaml_parser_delete(&parser_); }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Every document of the stream; with `single`, a second document is an error.
    std::vector<Value> documents(bool single) {
        std::vector<Value> documents;
        while (true) {
            Event event(parser_, text_);
            switch (event->type) {
                case YAML_DOCUMENT_START_EVENT:
                    if (single && !documents.empty())
                        fail("expected a single document in the stream, but found another document",
                             event->start_mark);
                    anchors_.clear();
                    aliased_nodes_ = 0;
                    aliased_bytes_ = 0;
                    break;
                case YAML_DOCUMENT_END_EVENT:
                    documents.push_back(std::move(root_.value));
                    break;
                case YAML_STREAM_END_EVENT:
                    return documents;
                case YAML_ALIAS_EVENT:
                    alias(*event);
                    break;
                case YAML_SCALAR_EVENT:
                    scalar(*event);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    open(*event, false);
                    break;
                case YAML_MAPPING_START_EVENT:
                    open(*event, true);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    close();
                    break;
                default:
                    break;
            }
        }
    }

  private:
    // One parser event, released when it goes.
    class Event {
      public:
        Event(yaml_parser_t& parser, std::string_view text) {
            if (!yaml_parser_parse(&parser, &event_)) fail_parse(parser, text);
        }
        ~Event() { yaml_event_delete(&event_); }
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;
        const yaml_event_t* operator->() const { return &event_; }
        const yaml_event_t& operator*() const { return event_; }

      private:
        yaml_event_t event_{};
    };

    [[noreturn]] static void fail_parse(const yaml_parser_t& parser, std::string_view text) {
        const std::string message = parser_message(parser);
        if (parser.error == YAML_SCANNER_ERROR && parser.problem != nullptr &&
            std::string_view(parser.problem) == "found unexpected ':'") {
            const auto colon = byte_offset(text, parser.problem_mark);
            if (colon && text[*colon] == ':' && *colon + 1 < text.size() &&
                std::string_view(",[]{}").find(text[*colon + 1]) != std::string_view::npos)
                throw ColonBeforeFlowIndicator(message, *colon);
        }
        throw ParseError(message);
    }

    static std::string parser_message(const yaml_parser_t& parser) {
        const std::string problem = parser.problem ? parser.problem : "invalid YAML";
        if (parser.error == YAML_READER_ERROR)
            return fmt::format("{} at byte {}", problem, parser.problem_offset);
        std::string message = fmt::format("{}: {}", position(parser.problem_mark), problem);
        if (parser.context)
            message += fmt::format(" ({} at {})", parser.context, position(parser.context_mark));
        return message;
    }

    static std::string text_of(const yaml_char_t* text) {
        return text ? reinterpret_cast<const char*>(text) : "";
    }

    bool expecting_key() const {
        return !open_.empty() && open_.back().mapping && !open_.back().have_key;
    }

    ScalarKind kind_of(const yaml_event_t& event, std::string_view text) const {
        const std::string tag = text_of(event.data.scalar.tag);
        // The non-specific tag "!" asks for the plain typing whatever the quoting.
        if (tag == "!") return detail::resolve_plain(text);
        if (tag.empty()) {
            return event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? detail::resolve_plain(text)
                                                                      : ScalarKind::string;
        }
        static const std::map<std::string, ScalarKind, std::less<>> TAGGED = {
            {"str", ScalarKind::string},     {"null", ScalarKind::null},
            {"bool", ScalarKind::boolean},   {"int", ScalarKind::integer},
            {"float", ScalarKind::floating}, {"timestamp", ScalarKind::timestamp},
            {"merge", ScalarKind::merge},
        };
        const std::string_view name = tag.starts_with(CORE_TAG_PREFIX)
                                          ? std::string_view(tag).substr(CORE_TAG_PREFIX.size())
                                          : std::string_view();
        const auto found = TAGGED.find(name);
        if (found == TAGGED.end())
            fail("could not determine a constructor for the tag '" + tag + "'", event.start_mark);
        return found->second;
    }

    void scalar(const yaml_event_t& event) {
        const std::string text(reinterpret_cast<const char*>(event.data.scalar.value),
                               event.data.scalar.length);
        ScalarKind kind = kind_of(event, text);
        if (kind == ScalarKind::merge || kind == ScalarKind::value) {
            if (!expecting_key()) {
                fail(fmt::format("could not determine a constructor for the tag '{}{}'",
                                 CORE_TAG_PREFIX, kind == ScalarKind::merge ? "merge" : "value"),
                     event.start_mark);
            }
            if (kind == ScalarKind::merge) {
                open_.back().have_key = true;
                open_.back().key_is_merge = true;
                open_.back().key.clear();
                return;
            }
        }
        Node node;
        node.bytes += text.size();
        try {
            node.value = detail::construct(kind, text);
        } catch (const std::invalid_argument& error) {
            fail(error.what(), event.start_mark);
        }
        remember(text_of(event.data.scalar.anchor), node, event.start_mark);
        deliver(std::move(node), event.start_mark);
    }

    void alias(const yaml_event_t& event) {
        const std::string name = text_of(event.data.alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
            const bool recursive = std::any_of(open_.begin(), open_.end(),
                                               [&](const Frame& f) { return f.anchor == name; });
            fail(recursive ? "found a recursive alias '" + name + "', which cannot be represented"
                           : "found undefined alias '" + name + "'",
                 event.start_mark);
        }
        aliased_nodes_ += found->second.nodes;
        aliased_bytes_ += found->second.bytes;
        if (aliased_nodes_ > MAX_ALIASED_NODES)
            fail("aliases expand to too many nodes", event.start_mark);
        if (aliased_bytes_ > MAX_ALIASED_BYTES)
            fail(fmt::format("aliases expand to more than {} MiB", MAX_ALIASED_BYTES >> 20),
                 event.start_mark);
        deliver(found->second, event.start_mark);
    }

    void open(const yaml_event_t& event, bool mapping) {
        if (expecting_key()) fail("found unhashable key", event.start_mark);
        if (open_.size() >= MAX_DEPTH) fail("the document is nested too deeply", event.start_mark);
        const yaml_char_t* tag =
            mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag;
        const std::string tag_text = text_of(tag);
        const std::string expected = std::string(CORE_TAG_PREFIX) + (mapping ? "map" : "seq");
        if (!tag_text.empty() && tag_text != "!" && tag_text != expected)
            fail("could not determine a constructor for the tag '" + tag_text + "'",
                 event.start_mark);
        Frame frame;
        frame.mapping = mapping;
        frame.collection = mapping ? Value(Map{}) : Value(List{});
        frame.anchor =
            text_of(mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
        frame.start = event.start_mark;
        open_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(open_.back());
        open_.pop_back();
        Node node{frame.mapping ? Value(merged(frame)) : std::move(frame.collection), frame.nodes,
                  frame.depth, frame.bytes};
        remember(frame.anchor, node, frame.start);
        deliver(std::move(node), frame.start);
    }

    // The members of a mapping with merge keys: the merged members first (of a list of
    // mappings, the earlier ones winning), then the mapping's own, which win over all.
    static Map merged(Frame& frame) {
        Map& own = frame.collection.as_map();
        if (frame.merges.empty()) return std::move(own);
        Map result;
        auto take = [&](const Map& members) {
            for (const auto& [key, value] : members) result.set(key, value);
        };
        for (const Value& merge : frame.merges) {
            if (merge.is_map()) {
                take(merge.as_map());
            } else {
                const List& list = merge.as_list();
                std::for_each(list.rbegin(), list.rend(),
                              [&](const Value& item) { take(item.as_map()); });
            }
        }
        take(own);
        return result;
    }

    void remember(const std::string& anchor, const Node& node, const yaml_mark_t& mark) {
        if (anchor.empty()) return;
        aliased_bytes_ += node.bytes;
        if (aliased_bytes_ > MAX_ALIASED_BYTES)
            fail(fmt::format("anchors and aliases copy more than {} MiB", MAX_ALIASED_BYTES >> 20),
                 mark);
        anchors_[anchor] = node;
    }

    void deliver(Node node, const yaml_mark_t& mark) {
        if (open_.empty()) {
            root_ = std::move(node);
            return;
        }
        Frame& frame = open_.back();
        if (open_.size() + node.depth > MAX_DEPTH) fail("the document is nested too deeply", mark);
        frame.nodes += node.nodes;
        frame.bytes += node.bytes;
        frame.depth = std::max(frame.depth, node.depth + 1);
        if (!frame.mapping) {
            frame.collection.as_list().push_back(std::move(node.value));
        } else if (!frame.have_key) {
            if (node.value.is_list() || node.value.is_map()) fail("found unhashable key", mark);
            frame.key = key_text(node.value);
            frame.key_is_merge = false;
            frame.have_key = true;
        } else if (frame.key_is_merge) {
            add_merge(frame, std::move(node.value), mark);
            frame.have_key = false;
        } else {
            frame.collection.as_map().set(std::move(frame.key), std::move(node.value));
            frame.have_key = false;
        }
    }

    static void add_merge(Frame& frame, Value value, const yaml_mark_t& mark) {
        const bool all_maps =
            value.is_list() && std::all_of(value.as_list().begin(), value.as_list().end(),
                                           [](const Value& item) { return item.is_map(); });
        if (value.is_list() && !all_maps) fail("expected a mapping for merging", mark);
        if (!value.is_map() && !value.is_list())
            fail("expected a mapping or list of mappings for merging", mark);
        frame.merges.push_back(std::move(value));
    }

    std::string_view text_;
    yaml_parser_t parser_{};
    std::vector<Frame> open_;
    Node root_;
    std::map<std::string, Node> anchors_;
    std::size_t aliased_nodes_ = 0;
    std::size_t aliased_bytes_ = 0;
};

// Every document of `text`, read again with a blank after each colon that libyaml refuses before
// a flow indicator.
std::vector<Value> read_documents(std::string_view text, bool single) {
    std::string repaired;
    for (int repairs = 0;; ++repairs) {
        try {
            return Loader(repairs == 0 ? text : std::string_view(repaired)).documents(single);
        } catch (const ColonBeforeFlowIndicator& colon) {
            if (repairs == MAX_FLOW_COLON_REPAIRS) throw ParseError(colon.what());
            if (repairs == 0) repaired = text;
            repaired.insert(colon.offset() + 1, 1, ' ');
        }
    }
}

}  // namespace

Value load(std::string_view text) {
    auto documents = read_documents(text, true);
    return documents.empty() ? Value() : std::move(documents.front());
}

std::optional<Value> try_load(std::string_view text) {
    try {
        return load(text);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}

std::vector<Value> load_all(std::string_view text) { return read_documents(text, false); }

std::string dump(const Value& value, const DumpOptions& options) {
    return detail::emit(value, options);
}

}  // namespace tavrin::yaml
