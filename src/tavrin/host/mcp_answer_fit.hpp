#pragma once
// A tool's answer made to fit one reply of the MCP server: an answer that, with its note, takes
// more of the reply than the budget the reply leaves it (its line less the JSON-RPC frame, as
// the reply writes both) is cut at a whole item (of a list, or of a map, in order), or at a
// whole line of a text, and a note says what was left out (by key or id, up to a bound) and
// which arguments read less, so that no reply line grows past what clients read in one line
// and the agent knows how to ask for the rest. A JSON answer stays a JSON document of the same
// shape: at the limit an empty object or list, never cut text.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_answer_fit {

// The most a note takes of an answer's budget.
inline constexpr std::size_t NOTE_MAX_BYTES = std::size_t{16} << 10;
// The most members a note names among those left out of one list or map.
inline constexpr std::size_t NAMES_SHOWN = 20;

// An argument of a tool that makes its answer shorter, and the advice that says how.
struct Narrowing {
    std::string_view argument;
    std::string_view advice;  // "Pass `key` to read one memory."
    // It reads one item: a call that passed it is the narrowest the tool takes.
    bool reads_one = false;
};
using Narrowings = std::span<const Narrowing>;

// What a note advises a call with `arguments` that was cut: the advice of each narrowing it did
// not pass; once it passed one that reads one item, or when none is left, that no narrower
// call reads less.
std::string advice(Narrowings narrowings, const Map& arguments);

struct Fitted {
    std::string text;
    // What was left out, in words the agent can act on; none when the answer is whole.
    std::optional<std::string> note;
};

// `text` and its note within `budget` bytes together, as a reply writes them: too long, the
// text is cut at a line end (unless that keeps less than half of what fits), else inside the
// line, never inside a character; the note ends with `advice`.
Fitted fit_text(std::string text, std::string_view advice, std::size_t budget);

// `document` written indented, and its note, within `budget` bytes together, as a reply writes
// them: too long, a list or map keeps its members in order up to the last whole one that fits
// (a member whose key alone is past what is left is left out); one member far larger than the
// rest (a long text, the one big section) is cut inside and the rest kept whole; when nothing
// fits, an empty object or list.
Fitted fit_document(const Value& document, std::string_view advice, std::size_t budget);

// How many bytes `text` takes in a reply: as a JSON string's content, escapes included.
std::size_t written_size(std::string_view text);

}  // namespace tavrin::mcp_answer_fit
