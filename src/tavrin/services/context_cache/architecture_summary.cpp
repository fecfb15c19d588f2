// The architecture summary that the cache keeps as architecture.txt and the deprecated
// architecture view shows: service values go in as they are, markup included.

#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/services/context_cache/cache_writer.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::context_cache::detail {
namespace {

// Hands back a reference, so the empty case needs a static list that outlives the call. A value
// that is not truthy counts as no entries, and a truthy value of another kind is an error.
const List& section(const Value& architecture, std::string_view name) {
    static const List none;
    const Value& value = architecture[name];
    if (!value.truthy()) return none;
    if (!value.is_list())
        throw std::invalid_argument("architecture " + std::string(name) + " must be a list, not " +
                                    std::string(value.type_name()));
    return value.as_list();
}

// Runs before each line formatter, since those look up members by key and rely on getting a map.
// `what` only fills in the message.
const Value& item(const Value& value, std::string_view what) {
    if (!value.is_map())
        throw std::invalid_argument("an architecture " + std::string(what) +
                                    " must be a map, not " + std::string(value.type_name()));
    return value;
}

// The member's text when the key is there (a null reads "None"), else `fallback`.
std::string shown_or(const Value& map, std::string_view key, std::string_view fallback) {
    // Presence decides, not content: a name set to an empty string prints as empty and does not
    // become `fallback`.
    const Value* member = map.get(key);
    return member != nullptr ? str(*member) : std::string(fallback);
}

// For type "service", name "API" and description "Edge" the line is `  [dim]\[service][/dim] API —
// Edge`; without type and description it is just the indented name.
std::string element_line(const Value& element) {
    const Value& type = element["type"];
    // The backslash keeps the type's bracket literal; the type itself is the service's text.
    std::string line = type.truthy() ? "  [dim]\\[" + str(type) + "][/dim] " : "  ";
    line += shown_or(element, "name", "unnamed");
    if (const Value& description = element["description"]; description.truthy())
        line += " — " + str(description);
    return line;
}

// The label wins over the description, and the two are not shown together. A connection with
// source "a" and nothing else reads `  a -> ?`.
std::string connection_line(const Value& connection) {
    std::string line =
        "  " + shown_or(connection, "source", "?") + " -> " + shown_or(connection, "target", "?");
    const Value& label = connection["label"];
    const Value& description = connection["description"];
    if (label.truthy())
        line += " (" + str(label) + ")";
    else if (description.truthy())
        line += " (" + str(description) + ")";
    return line;
}

// An empty title falls through to the name because it is tested for truth, while the name is
// tested only for presence.
std::string decision_line(const Value& decision) {
    const Value& title = decision["title"];
    std::string line =
        "  - " + (title.truthy() ? str(title) : shown_or(decision, "name", "unnamed"));
    if (const Value& status = decision["status"]; status.truthy()) line += " [" + str(status) + "]";
    return line;
}

struct Section {
    std::string_view name;
    std::string_view heading;
    std::string (*line)(const Value&);
    std::string_view item;
};

// The order here is the order of the output. A new section needs a row and a line formatter; the
// loop below stays as it is.
constexpr Section SECTIONS[] = {
    {"elements", "[bold]Elements:[/bold]", element_line, "element"},
    {"connections", "[bold]Connections:[/bold]", connection_line, "connection"},
    {"decisions", "[bold]Decisions:[/bold]", decision_line, "decision"},
};

// A bare list is the list of elements.
Value as_sections(const Value& architecture) {
    // Wrapping lets one loop serve both shapes: a list of two elements becomes a map with only
    // "elements", and the other two sections then read as empty.
    if (architecture.is_list()) return Map{{"elements", architecture}};
    if (architecture.is_map()) return architecture;
    throw std::invalid_argument("architecture must be a list or a map, not " +
                                std::string(architecture.type_name()));
}

}  // namespace

std::string format_architecture_rich(const Value& architecture) {
    // Has to live as long as the loop, because `items` refers into it.
    const Value sections = as_sections(architecture);
    std::vector<std::string> lines{"Architecture Overview", ""};
    bool any = false;
    for (const Section& each : SECTIONS) {
        const List& items = section(sections, each.name);
        if (items.empty()) continue;
        any = true;
        lines.emplace_back(each.heading);
        for (const Value& value : items) lines.push_back(each.line(item(value, each.item)));
        lines.emplace_back();
    }
    if (!any) lines.insert(lines.end(), {"No architecture data available.", ""});
    std::string text;
    // Newlines go only between entries, so the closing empty entry gives the text one final
    // newline: without data it is "Architecture Overview\n\nNo architecture data available.\n".
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    return text;
}

}  // namespace tavrin::context_cache::detail
