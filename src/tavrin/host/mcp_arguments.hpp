#pragma once
// The arguments of one MCP tool call, checked against the tool's input schema before the tool
// runs: every argument must be a property the schema declares (no schema allows others), of the
// declared type ("string", "integer" as JSON Schema counts it, a whole float included,
// "boolean", "object", or "array" of strings) and within its bounds ("enum", "minimum",
// "maximum", "minLength"), no text may hold a NUL character (a command argument ends there),
// and every required property must be given (a null is a value like any other, of no declared
// type).
// The first fault found is described in a sentence naming the argument, and the types as JSON
// Schema names them ("must be a string, not integer"), for a tool error the agent can act on;
// a value it quotes is shown by its start only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_arguments {

// What is wrong with `arguments` under `schema` (a JSON schema object as the tool table
// declares it), or none when they fit.
std::optional<std::string> fault(const Map& schema, const Map& arguments);

// The most characters of a client's value that a refusal quotes.
inline constexpr std::size_t SHOWN_CHARACTERS = 100;

// `text` as a refusal quotes it: its first SHOWN_CHARACTERS characters, "…" after a cut one.
std::string shown(std::string_view text);

// `value` as a refusal quotes it: its JSON text, shown as `shown` shows a text.
std::string shown_value(const Value& value);

// The 64-bit integer a whole float reads as (5.0, 1e1); none for anything else: a fraction, an
// infinity, or a float beyond 64 bits, where a double no longer holds the integer it was
// written as.
std::optional<std::int64_t> whole_float_as_int64(const Value& value);

// `arguments` that fit `schema` as the tool reads them: a whole float given for an integer
// (5.0, 1e1) becomes that integer. A whole float beyond 64 bits never fits an integer's bounds.
Map as_declared(const Map& schema, Map arguments);

}  // namespace tavrin::mcp_arguments
