#pragma once
// YAML reading with the typing of a YAML 1.1 safe loader, and YAML writing in block style
// whose output reads back as exactly the value written.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::yaml {

class ParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Loads the one document of `text`; an empty text is null. Throws ParseError for text that
// does not parse, a stream of more than one document, a tag outside the safe set (str, int,
// float, bool, null, timestamp, seq, map), a mapping or sequence used as a key, or a document
// nested deeper than 1000 levels or whose aliases copy in over 100000 nodes or 16 MiB. Plain
// scalars are typed as YAML 1.1 does (yes/no/on/off in three casings, 0x, legacy 0-octal, 0b and
// sexagesimal integers of any size, .inf/.nan, dates and timestamps; "0o17" stays a string);
// quoted scalars are strings; "!!int" and "!!float" read their text as a number, blanks
// around and a "0o" octal prefix allowed ("!!int 0o17" is 15); a colon right before a flow
// indicator ends a key without a value ("{b:}"); "<<" merges mappings. A key that reads as another
// type becomes its JSON text
// ("1", "true", "null", "1.5"), a date key "2024-01-02", a date-time key "2024-01-02 10:00:00".
Value load(std::string_view text);
// Whether a YAML timestamp can hold `date`: a day of the calendar in the years 1 to 9999.
bool holds_timestamp(const Date& date);
// Whether a YAML timestamp can hold `moment`: its date as above, a time of day to the
// microsecond and, when it has one, an offset from UTC of less than a day either way.
bool holds_timestamp(const DateTime& moment);
// The same, with none for text that does not parse.
std::optional<Value> try_load(std::string_view text);
// Every document of a stream of documents separated by "---" (an empty text has none).
std::vector<Value> load_all(std::string_view text);

struct DumpOptions {
    bool sort_keys = true;       // as a safe dumper does by default
    bool allow_unicode = false;  // false: non-ASCII text is written as escapes
    bool default_flow_style = false;
    int indent = 2;
    int width = 80;
    bool explicit_start = false;  // begin with "---"
};

// Block style (flow style only for "{}" and "[]", or everywhere with default_flow_style), laid
// out byte for byte as the files earlier versions wrote: strings that would read back as
// another type are quoted, long scalars fold at `width`, a plain scalar alone ends with "...".
// Floats as "1.0", "1.0e+16", ".inf", ".nan"; null as "null"; dates in ISO form, a date-time
// with a space before the time.
std::string dump(const Value& value, const DumpOptions& options = {});

}  // namespace tavrin::yaml
