#pragma once
// The JSON-RPC 2.0 rules of the MCP server's messages: the replies and their error codes, the
// id a reply carries, the messages that are neither a request nor a notification, and the id
// read back from the start of a line that is no JSON, so that a client's call is answered even
// when the server cannot read it.

#include <cstddef>
#include <optional>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_messages {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The longest an id may be written, as a text or an integer: past it an id is no usable id, so
// that every reply carrying one stays far within a reply line.
inline constexpr std::size_t ID_MAX_BYTES = std::size_t{16} << 10;

Value error_reply(const Value& id, int code, std::string_view message);
Value result_reply(const Value& id, Value result);
Value notification(std::string_view method, Value params);

// `id` as a reply carries it: a text, or an integer (one written as a whole float, 5.0, reads as
// the integer), within ID_MAX_BYTES; null for anything else (null, a fraction, a boolean, an
// object, a list, an id longer than that).
Value usable_id(const Value& id);

// The refusal (-32600, with the message's usable id or null) of a message that is no request or
// notification: not an object, "jsonrpc" other than "2.0", an "id" that is present but not
// usable, a "method" that is not a text. None for a request, a notification, or the client's
// answer to a request (an object with "result" or "error" and no method).
std::optional<Value> refusal(const Value& message);

// The id of the top-level object at the start of `line`, a line that does not parse: its "id"
// member when it is usable and the members before it can be stepped over (a scalar when it is
// JSON, a nested value, however deep, by its strings and brackets alone); null otherwise.
// Linear in the line, and it never nests.
Value id_from_line_start(std::string_view line);

}  // namespace tavrin::mcp_messages
