/*
 * Parses one line at a time with simdjson and converts the result to a Value, mending the line
 * only when the first parse fails. The decoding methods of Decoder hand their first result to
 * Impl::repaired, which picks a repair by the error code and parses again. A parsed element lives
 * in the parser's own storage and the next parse overwrites it, so it is converted before the
 * method returns. Parser and copy buffer are shared by all calls on one Decoder, so two threads
 * must not use the same one at once.
 */
#include "tavrin/utils/json_lines.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include "tavrin/utils/simdjson_value.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::json_lines {
namespace {

namespace dom = simdjson::dom;

// simdjson reads past the end of its input, and decode_padded lets it do so in the caller's
// buffer, so the padding promised to callers may not be smaller than what the library needs.
static_assert(Decoder::PADDING >= simdjson::SIMDJSON_PADDING);

bool is_hex4(std::string_view text, std::size_t pos) {
    if (pos + 4 > text.size()) return false;
    return std::all_of(text.begin() + pos, text.begin() + pos + 4,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Needs is_hex4 to have held for the same position, as it checks neither bounds nor digits. "d83d"
// gives 13, 216, 3459 and then 55357, which is 0xD83D.
unsigned hex4(std::string_view text, std::size_t pos) {
    unsigned unit = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
        const char c = text[i];
        unit = unit * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : std::tolower(c) - 'a' + 10);
    }
    return unit;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view json) {
    // Takes a position past the end too, since the pair test below looks 6 characters ahead.
    auto surrogate_at = [&](std::size_t pos, unsigned low, unsigned high) {
        if (pos + 1 >= json.size() || json[pos] != '\\' || json[pos + 1] != 'u' ||
            !is_hex4(json, pos + 2))
            return false;
        const unsigned unit = hex4(json, pos + 2);
        return unit >= low && unit <= high;
    };
    std::string out;
    out.reserve(json.size());
    std::size_t pos = 0;
    while (pos < json.size()) {
        if (json[pos] != '\\' || pos + 1 >= json.size()) {
            out += json[pos++];
            continue;
        }
        if (surrogate_at(pos, 0xD800, 0xDBFF) && surrogate_at(pos + 6, 0xDC00, 0xDFFF)) {
            out.append(json.substr(pos, 12));
            pos += 12;
        } else if (surrogate_at(pos, 0xD800, 0xDFFF)) {
            out += "\\ufffd";
            pos += 6;
        } else {
            out.append(json.substr(pos, 2));  // any other escape, an escaped backslash included
            pos += 2;
        }
    }
    return out;
}

struct Decoder::Impl {
    dom::parser parser;
    simdjson::padded_string copy;

    // Lines that fail only for what a replacing text reader would have smoothed over are
    // repaired and parsed again.
    std::optional<dom::element> repaired(std::string_view text,
                                         simdjson::simdjson_result<dom::element> result) {
        // Bad bytes are mended before surrogates because a line can have both faults: the second
        // parse may then report the string error that the next step handles.
        if (result.error() == simdjson::UTF8_ERROR) {
            result = reparse(text::decode_replacing(text));
            // The reparse replaced the buffer that `text` may have been viewing, so the view is
            // set anew before the next repair reads it.
            text = std::string_view(copy.data(), copy.size());
        }
        if (result.error() == simdjson::STRING_ERROR)
            result = reparse(replace_lone_surrogates(text));
        if (result.error() != simdjson::SUCCESS) return std::nullopt;
        return result.value_unsafe();
    }

    std::optional<Value> finish(std::string_view text,
                                simdjson::simdjson_result<dom::element> result) {
        const auto element = repaired(text, result);
        if (!element) return std::nullopt;
        return simdjson_value::to_value(*element);
    }

    // Ends the life of every view into the former copy and of every element from an earlier parse.
    simdjson::simdjson_result<dom::element> reparse(const std::string& text) {
        copy = simdjson::padded_string(text);
        return parser.parse(copy);
    }
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

std::optional<Value> Decoder::decode(std::string_view line) {
    impl_->copy = simdjson::padded_string(line);
    const std::string_view copied(impl_->copy.data(), impl_->copy.size());
    return impl_->finish(copied, impl_->parser.parse(impl_->copy));
}

std::optional<std::vector<std::optional<Value>>> Decoder::decode_members(
    std::string_view line, std::span<const std::string_view> names) {
    impl_->copy = simdjson::padded_string(line);
    const std::string_view copied(impl_->copy.data(), impl_->copy.size());
    const auto element = impl_->repaired(copied, impl_->parser.parse(impl_->copy));
    dom::object object;
    if (!element || element->get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::vector<std::optional<Value>> found(names.size());
    for (dom::key_value_pair field : object) {
        // There is no early exit: a later duplicate key overwrites the earlier value, and a name
        // listed twice fills both of its places.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (field.key == names[i]) found[i] = simdjson_value::to_value(field.value);
        }
    }
    return found;
}

std::optional<Value> Decoder::decode_padded(std::string_view line) {
    // The false tells simdjson not to copy the line for padding; the copy buffer is filled only if
    // a repair is needed.
    return impl_->finish(line, impl_->parser.parse(line.data(), line.size(), false));
}

}  // namespace tavrin::json_lines
