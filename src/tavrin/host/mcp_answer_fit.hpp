#pragma once
// A tool's answer made to fit one reply of the MCP server: an answer longer than the bound, as
// the reply writes it, is cut at a whole item (of a list, or of a map, in order), or at a whole
// line of a text, and a note says what was left out and which arguments read less, so that no
// reply grows past what clients read in one line and the agent knows how to ask for the rest.
// A JSON answer stays a JSON document of the same shape.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_answer_fit {

// The most an answer's text takes in a reply, escaped as the reply writes it.
inline constexpr std::size_t REPLY_TEXT_MAX_BYTES = std::size_t{1} << 20;

struct Fitted {
    std::string text;
    // What was left out, in words the agent can act on; none when the answer is whole.
    std::optional<std::string> note;
};

// `text` within `limit` bytes as a reply writes it: too long, it is cut at a line end (unless
// that keeps less than half of what fits), else inside the line, never inside a character.
// `narrowed_by` names the arguments that read less ("" when none).
Fitted fit_text(std::string text, std::string_view narrowed_by,
                std::size_t limit = REPLY_TEXT_MAX_BYTES);

// `document` written indented within `limit` bytes as a reply writes it: too long, a list or map
// keeps its members in order up to the last whole one that fits; one member far larger than the
// rest (a long text, the one big section) is cut inside and the rest kept whole.
Fitted fit_document(const Value& document, std::string_view narrowed_by,
                    std::size_t limit = REPLY_TEXT_MAX_BYTES);

// How many bytes `text` takes in a reply: as a JSON string's content, escapes included.
std::size_t written_size(std::string_view text);

}  // namespace tavrin::mcp_answer_fit
