/*
 * Checks a call's arguments against a JSON schema and words the first fault it meets, then reads
 * whole floats as integers. `fault` takes the arguments in order and asks of each whether it is
 * declared, of the right type, without NUL and within bounds; names that are required but missing
 * come last. `as_declared` expects arguments that `fault` has passed. Both rest on the same test
 * for a whole float, so a value accepted as an integer is also converted as one, if 64 bits can
 * hold it.
 */
#include "tavrin/host/mcp_arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp_arguments {
namespace {

// A float with no fraction: JSON Schema counts 5.0 and 1e1 as integers.
bool is_whole_float(const Value& value) {
    if (!value.is_float()) return false;
    const double number = value.as_float();
    // An infinity equals its own truncation, so without the finite test it would pass as an
    // integer.
    return std::isfinite(number) && std::trunc(number) == number;
}

bool is_integer(const Value& value) {
    return value.is_int() || value.is_big_int() || is_whole_float(value);
}

// Where an integer stands against `bound`: below (-1), at (0) or above it (1). An integer too
// large for 64 bits lies beyond every bound on its side of zero.
int compare(const Value& integer, std::int64_t bound) {
    if (integer.is_big_int()) return integer.as_big_int().digits.starts_with('-') ? -1 : 1;
    if (integer.is_float()) {
        const double number = integer.as_float();
        // The bound is converted rather than the float: casting a float such as 1e300 to 64 bits
        // would be undefined.
        const auto as_double = static_cast<double>(bound);
        return number < as_double ? -1 : (number > as_double ? 1 : 0);
    }
    return integer.as_int() < bound ? -1 : (integer.as_int() > bound ? 1 : 0);
}

bool has_type(const Value& value, const Map& property) {
    const Value& type = property["type"];
    if (type == Value("string")) return value.is_string();
    if (type == Value("integer")) return is_integer(value);
    if (type == Value("boolean")) return value.is_bool();
    if (type == Value("object")) return value.is_map();
    if (type == Value("array")) {
        if (!value.is_list()) return false;
        // Without an "items" schema the elements may be of any type; with one, the recursion also
        // checks lists within lists.
        const Map* items = property["items"].is_map() ? &property["items"].as_map() : nullptr;
        for (const Value& item : value.as_list())
            if (items != nullptr && !has_type(item, *items)) return false;
        return true;
    }
    // A property with no type, or with one not named above, takes any value.
    return true;
}

// The type a JSON Schema names for `value`: a whole float is an integer, as JSON Schema counts it.
std::string_view json_type(const Value& value) {
    if (value.is_null()) return "null";
    if (value.is_bool()) return "boolean";
    // Asked before `is_number`, so that 5.0 is named "integer" while 5.5 goes on to "number".
    if (is_integer(value)) return "integer";
    if (value.is_number()) return "number";
    if (value.is_list()) return "array";
    if (value.is_map()) return "object";
    return "string";
}

// The declared type of `property`, with its article: "a string", "an array of strings".
std::string type_wanted(const Map& property) {
    const std::string type = property.text_or("type", "string");
    if (type == "array") {
        const std::string items = property.map_or_empty("items").text_or("type", "");
        return items.empty() ? "an array" : "an array of " + items + "s";
    }
    // An array has returned above, which leaves these two as the types `has_type` knows that need
    // "an".
    const bool vowel = type == "integer" || type == "object";
    return (vowel ? "an " : "a ") + type;
}

// Why `value` is not of the type `property` declares.
std::string type_fault(std::string_view name, const Value& value, const Map& property) {
    // Expects a value that `has_type` refused. In a list the first bad element is named, counted
    // from zero: ["a", 5] for an array of strings gives "item 1 is integer". A list given where a
    // text is wanted finds no bad element, as no "items" schema is declared, and falls through to
    // "must be a string, not array".
    if (value.is_list()) {
        const List& items = value.as_list();
        for (std::size_t index = 0; index < items.size(); ++index)
            if (!has_type(items[index], property.map_or_empty("items")))
                return fmt::format("argument '{}' must be {}; item {} is {}", name,
                                   type_wanted(property), index, json_type(items[index]));
    }
    return fmt::format("argument '{}' must be {}, not {}", name, type_wanted(property),
                       json_type(value));
}

// A text, or a text of a list, that holds a NUL: no command argument can carry one.
bool holds_nul(const Value& value) {
    if (value.is_string()) return value.as_string().find('\0') != std::string::npos;
    if (value.is_list())
        for (const Value& item : value.as_list())
            if (holds_nul(item)) return true;
    return false;
}

std::string allowed_values(const List& allowed) {
    std::string listed;
    for (const Value& value : allowed) {
        if (!listed.empty()) listed += ", ";
        // Texts are listed bare, without JSON quotes; other values as their JSON.
        listed += value.is_string() ? value.as_string() : json::dump(value);
    }
    return listed;
}

// What is wrong with a value of the declared type under the bounds of its property: outside
// its "enum", an integer beyond "minimum" or "maximum", a text shorter than "minLength".
std::optional<std::string> out_of_bounds(std::string_view name, const Value& value,
                                         const Map& property) {
    if (const Value& allowed = property["enum"];
        allowed.is_list() && std::ranges::find(allowed.as_list(), value) == allowed.as_list().end())
        return fmt::format("argument '{}' must be one of {}, not {}", name,
                           allowed_values(allowed.as_list()), shown_value(value));
    if (is_integer(value)) {
        // A bound counts only when it is itself a 64-bit integer, the kind `compare` takes. Both
        // ends are inclusive: with a minimum of 1, the value 1 compares as 0 and passes, while 0
        // compares as -1 and is refused.
        if (const Value& minimum = property["minimum"];
            minimum.is_int() && compare(value, minimum.as_int()) < 0)
            return fmt::format("argument '{}' must be at least {}", name, minimum.as_int());
        if (const Value& maximum = property["maximum"];
            maximum.is_int() && compare(value, maximum.as_int()) > 0)
            return fmt::format("argument '{}' must be at most {}", name, maximum.as_int());
    }
    // Length is counted in code points, not bytes: "é" takes two bytes in UTF-8 but meets a
    // "minLength" of 1 and not one of 2. Below 1 there is only the empty text, hence the wording
    // of its own.
    if (const Value& shortest = property["minLength"];
        shortest.is_int() && value.is_string() &&
        static_cast<std::int64_t>(text::code_point_count(value.as_string())) < shortest.as_int())
        return shortest.as_int() == 1
                   ? fmt::format("argument '{}' may not be empty", name)
                   : fmt::format("argument '{}' must hold at least {} characters", name,
                                 shortest.as_int());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> fault(const Map& schema, const Map& arguments) {
    // Used when the schema has no map of properties, which makes every argument unexpected. It is
    // a named local because `properties` may refer to it until the function returns.
    const Map empty;
    const Map& properties = schema["properties"].is_map() ? schema["properties"].as_map() : empty;
    for (const auto& [name, value] : arguments) {
        const Value* declared = properties.find(name);
        if (declared == nullptr || !declared->is_map())
            return fmt::format("unexpected argument '{}'", name);
        if (!has_type(value, declared->as_map()))
            return type_fault(name, value, declared->as_map());
        if (holds_nul(value)) return fmt::format("argument '{}' holds a NUL character", name);
        if (auto bound = out_of_bounds(name, value, declared->as_map())) return bound;
    }
    // Checked after the given arguments, so a misspelled name is reported as unexpected rather
    // than its proper name as missing.
    if (const Value& required = schema["required"]; required.is_list())
        for (const Value& name : required.as_list()) {
            const Value* given = name.is_string() ? arguments.find(name.as_string()) : nullptr;
            if (given == nullptr) return fmt::format("missing argument '{}'", name.as_string());
        }
    return std::nullopt;
}

std::string shown(std::string_view text) {
    // Both sizes compared below are in bytes, so they differ exactly when something was cut: a
    // text of 100 characters is shown whole, one of 101 as its first 100 and the ellipsis.
    const std::string_view start = text::first_code_points(text, SHOWN_CHARACTERS);
    return std::string(start) + (start.size() < text.size() ? "\u2026" : "");
}

std::string shown_value(const Value& value) {
    // The quotes of a JSON string count among the characters shown, so a long string is quoted
    // without its closing one.
    return shown(json::dump(value, {.layout = json::Layout::compact}));
}

std::optional<std::int64_t> whole_float_as_int64(const Value& value) {
    if (!is_whole_float(value)) return std::nullopt;
    const double number = value.as_float();
    constexpr double INT64_BOUND = 9223372036854775808.0;  // 2^63
    // The two ends differ on purpose: 2^63 is one more than the largest 64-bit integer, while
    // -2^63 is the smallest and still fits. A cast from outside this range would be undefined.
    if (number >= INT64_BOUND || number < -INT64_BOUND) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

Map as_declared(const Map& schema, Map arguments) {
    // `arguments` is this function's own map, so it is changed in place and returned. A value that
    // is no whole float, or one too large for 64 bits, stays as it was.
    const Map& properties = schema.map_or_empty("properties");
    for (auto& [name, value] : arguments)
        if (properties.map_or_empty(name)["type"] == Value("integer"))
            if (const auto whole = whole_float_as_int64(value)) value = *whole;
    return arguments;
}

}  // namespace tavrin::mcp_arguments
