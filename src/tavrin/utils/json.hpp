#pragma once
// JSON reading into `Value` and writing in the layouts the tool's files and outputs use.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::json {

class ParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses one JSON document (objects keep their key order, a key given twice its first place
// and its last value; integers of any size keep their exact value); throws ParseError.
Value parse(std::string_view text);
// The same, with none for text that is not valid JSON.
std::optional<Value> try_parse(std::string_view text);
// Like `parse`, also reading NaN, Infinity and -Infinity as the readers of scripting runtimes
// do (the hosted service's answers are written by one).
Value parse_allowing_non_finite(std::string_view text);
// Reads a text of JSON documents written one after another (with or without whitespace or
// newlines between them); throws ParseError at the first broken document.
std::vector<Value> parse_concatenated(std::string_view text);

// Calls `visit` with each JSON object found by stepping through damaged text, such as a file of
// records that a running program appends to: white space (space, tab, LF, CR) is skipped, a
// value is read where the next one starts and the reading goes on after it, and where no value
// can be read it goes one character forward. Values other than objects are passed over, and an
// object nested in a value that could not be read is found at its own start. The reading
// accepts NaN and Infinity, keeps big integers exact, lets the last of duplicate keys win and
// refuses control characters inside strings. Stops when `visit` returns false; it may take the
// object it is given. No text is read twice from the same start, so damage costs linear time.
void for_each_salvaged_object(std::string_view text, const std::function<bool(Value&)>& visit);

enum class Layout {
    compact,   // "," and ":" with no spaces
    spaced,    // ", " and ": " on one line
    indented,  // one member per line, `indent` spaces per level, "," and ": "
};

struct DumpOptions {
    Layout layout = Layout::spaced;
    int indent = 2;
    bool ensure_ascii = true;  // escape every non-ASCII character as \uXXXX
    bool sort_keys = false;
};

// Floats are written in their shortest round-trip form ("1.0", "1e-05"), non-finite ones as
// NaN, Infinity and -Infinity; dates and date-times as their ISO 8601 strings ("2024-01-02",
// "2024-01-02T03:04:05+00:00"); empty containers as "[]" and "{}" in every layout. Text that is
// not valid UTF-8 is written with U+FFFD in place of each bad byte.
std::string dump(const Value& value, const DumpOptions& options = {});

// The members of `map` in the order a writer puts them: as inserted, or sorted by key in code
// point order.
std::vector<const Map::Entry*> member_order(const Map& map, bool sort_keys);

}  // namespace tavrin::json
