#pragma once
// YAML reading with the typing of a YAML 1.1 safe loader, and YAML writing in block style
// whose output reads back as exactly the value written.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::yaml {

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads the first document; an empty text is null. Throws ParseError.
Value load(std::string_view text);
// The same, with none for text that does not parse.
std::optional<Value> try_load(std::string_view text);

struct DumpOptions {
    bool sort_keys = true;       // as a safe dumper does by default
    bool allow_unicode = false;  // false: non-ASCII text is written as escapes
    bool default_flow_style = false;
    int indent = 2;
    int width = 80;
    bool explicit_start = false;  // begin with "---"
};

std::string dump(const Value& value, const DumpOptions& options = {});

}  // namespace tavrin::yaml
