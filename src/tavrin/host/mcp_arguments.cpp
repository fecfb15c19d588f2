#include "tavrin/host/mcp_arguments.hpp"

#include <fmt/format.h>

#include <string>

namespace tavrin::mcp_arguments {
namespace {

bool has_type(const Value& value, const Map& property) {
    const Value& type = property["type"];
    if (type == Value("string")) return value.is_string();
    if (type == Value("integer")) return value.is_int();
    if (type == Value("boolean")) return value.is_bool();
    if (type == Value("object")) return value.is_map();
    if (type == Value("array")) {
        if (!value.is_list()) return false;
        const Map* items = property["items"].is_map() ? &property["items"].as_map() : nullptr;
        for (const Value& item : value.as_list())
            if (items != nullptr && !has_type(item, *items)) return false;
        return true;
    }
    return true;
}

std::string type_wanted(const Map& property) {
    const Value& type = property["type"];
    if (type == Value("array")) return "a list of texts";
    if (type == Value("integer")) return "an integer";
    if (type == Value("boolean")) return "a boolean";
    if (type == Value("object")) return "an object";
    return "a text";
}

// A text, or a text of a list, that holds a NUL: no command argument can carry one.
bool holds_nul(const Value& value) {
    if (value.is_string()) return value.as_string().find('\0') != std::string::npos;
    if (value.is_list())
        for (const Value& item : value.as_list())
            if (holds_nul(item)) return true;
    return false;
}

}  // namespace

std::optional<std::string> fault(const Map& schema, const Map& arguments) {
    const Map empty;
    const Map& properties = schema["properties"].is_map() ? schema["properties"].as_map() : empty;
    for (const auto& [name, value] : arguments) {
        const Value* declared = properties.find(name);
        if (declared == nullptr || !declared->is_map())
            return fmt::format("unexpected argument '{}'", name);
        if (value.is_null()) continue;
        if (!has_type(value, declared->as_map()))
            return fmt::format("argument '{}' must be {}, not {}", name,
                               type_wanted(declared->as_map()), value.type_name());
        if (holds_nul(value)) return fmt::format("argument '{}' holds a NUL character", name);
    }
    if (const Value& required = schema["required"]; required.is_list())
        for (const Value& name : required.as_list()) {
            const Value* given = name.is_string() ? arguments.find(name.as_string()) : nullptr;
            if (given == nullptr || given->is_null())
                return fmt::format("missing argument '{}'", name.as_string());
        }
    return std::nullopt;
}

}  // namespace tavrin::mcp_arguments
