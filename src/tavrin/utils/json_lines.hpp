#pragma once
// Decoding single lines of JSON Lines files that come from outside (agents' transcripts and
// rollouts) as a text reader that replaces undecodable bytes, followed by a lenient JSON
// decoder, sees them: a byte that is not valid UTF-8 reads as U+FFFD, and an escaped UTF-16
// surrogate without its pair (written by agents that cut text inside a surrogate pair) reads as
// "\ufffd" instead of failing the line.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::json_lines {

// `json` with every "\u" escape of an unpaired surrogate replaced by "\ufffd"; paired
// surrogates, other escapes and escaped backslashes are kept as they are.
std::string replace_lone_surrogates(std::string_view json);

// Decodes lines one after another with one reused parser, so a long file costs no allocation
// per line.
class Decoder {
  public:
    // Readable bytes a caller of decode_padded must leave after the line.
    static constexpr std::size_t PADDING = 64;

    Decoder();
    ~Decoder();
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The JSON value of `line`, or none when it is not JSON even after the repairs above.
    std::optional<Value> decode(std::string_view line);
    // The same for a line followed by PADDING readable bytes (as bounded_file::LineReader hands
    // them out), which saves copying it.
    std::optional<Value> decode_padded(std::string_view line);
    // Only the named members of the object `line` decodes to, in the order of `names`, each
    // none when missing (a repeated name gives its last value, as decode does); none when the
    // line does not decode to an object. Nothing else of the line is converted.
    std::optional<std::vector<std::optional<Value>>> decode_members(
        std::string_view line, std::span<const std::string_view> names);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::json_lines
