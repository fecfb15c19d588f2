// What a reader sees of one memory: the public contract item, the scope label of a read, the full
// view at a terminal, and the facet lists of the filter hints.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/commands/memory/memory_cmd.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::memory_cmd {

namespace {

// Returns a reference, either into `memory` or to the shared empty map, so the result must not
// outlive the row it came from. A row whose metadata is missing or not a map reads as one with no
// metadata, which spares the callers a null check.
const Map& metadata_of(const Value& memory) {
    static const Map none;
    const Value* metadata = memory.get("metadata");
    return metadata && metadata->is_map() ? metadata->as_map() : none;
}

// The first of `names` whose value is set (not blank), else null.
Value first_set(const Map& map, std::initializer_list<std::string_view> names) {
    // The order of `names` is the order of preference, and a blank value does not stop the search:
    // with a blank `source_agent` and `sourceAgent` set to "codex", the result is "codex".
    for (std::string_view name : names)
        if (const Value* value = map.find(name); value && value->truthy()) return *value;
    return {};
}

std::string escaped_text(const Value& value) { return output::escape(str(value)); }

// The tags of a memory: a list's entries; a lone text counts as one tag.
List tags_of(const Map& metadata) {
    const Value tags = first_set(metadata, {"tags"});
    if (tags.is_list()) return tags.as_list();
    // Null here covers both an absent and a blank `tags`, since `first_set` skips blank values.
    return tags.is_null() ? List{} : List{tags};
}

std::string title_line(std::string_view scope, const Value& name, std::string_view key) {
    // The escaped bracket makes the scope print as a literal "[project]" instead of being read as
    // a style tag. Scope "project", name "Build" and key "build" show as "[project] Build
    // (build)".
    return "[dim]\\[" + output::escape(scope) + "][/dim] [bold]" + escaped_text(name) +
           "[/bold]  [dim](" + output::escape(key) + ")[/dim]";
}

// Category, "#tag" for each tag, and the dimmed source agent, each only when set.
std::vector<std::string> metadata_parts(const Map& metadata) {
    // The parts come back already escaped and carrying markup, so they must go to `print`;
    // escaping them again would show the tags as text.
    std::vector<std::string> parts;
    if (Value category = first_set(metadata, {"category"}); !category.is_null())
        parts.push_back(escaped_text(category));
    for (const Value& tag : tags_of(metadata)) parts.push_back("#" + escaped_text(tag));
    // Hosted rows spell the source agent in camelCase, personal and cached rows in snake_case.
    if (Value agent = first_set(metadata, {"source_agent", "sourceAgent"}); !agent.is_null())
        parts.push_back("[dim]" + escaped_text(agent) + "[/dim]");
    return parts;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace

void diag(std::string_view message) {
    // Made on the first notice and kept for the later ones.
    static const output::Console standard_error =
        output::make_console(output::Stream::standard_error);
    standard_error.print_literal(message);
}

std::string display_scope(std::string_view source) {
    for (const auto& [marker, label] : JSON_SCOPE_ALIASES)
        if (marker == source) return std::string(label);
    return std::string(source);
}

json_contract::Model contract_memory(const Value& memory, std::string_view default_scope,
                                     const Value& default_scope_id) {
    // The identity fields are taken out of the public record first, then the rest of the record is
    // laid over them, so that scope and id appear under their contract names only.
    Map record = memories::public_memory(memory, {.default_scope = std::string(default_scope),
                                                  .default_scope_id = default_scope_id});
    const Value* scope_value = record.find("scope");
    // Copied into a string because the erasures below remove the entry that `scope_value` points
    // at.
    const std::string owning_scope = scope_value ? str(*scope_value) : std::string(default_scope);
    // Stays null when the row names another scope than the default and carries no id of its own:
    // the default id belongs to the default scope and would mislabel the row.
    Value scope_id;
    if (const Value* id = record.find("scopeId"))
        scope_id = *id;
    else if (owning_scope == default_scope)
        scope_id = default_scope_id;
    record.erase("scope");
    record.erase("scopeId");

    const Value* key = record.find("key");
    const std::string key_text = key && key->truthy() ? str(*key) : "";
    // Read from the raw row, not the public record. Without a usable id, scope "team" and key
    // "build" give "team:memory:build".
    const Value* own_id = memory.get("id");
    Map item{
        {"id", own_id && own_id->truthy() ? str(*own_id) : owning_scope + ":memory:" + key_text},
        {"owningScope", owning_scope},
        {"scopeId", std::move(scope_id)}};
    // Moves the values out of `record`, so neither it nor `key` may be read after this loop.
    for (auto& [name, value] : record) item.set(name, std::move(value));
    return json_contract::build(json_contract::ModelId::MemoryItem, item);
}

void print_full(const Value& memory, std::string_view scope) {
    const Map& metadata = metadata_of(memory);
    const std::string key = memories::memory_key(memory);
    Value name = first_set(metadata, {"name"});
    // An unnamed memory shows its key in both places of the title.
    if (name.is_null()) name = key;

    output::Console& console = output::console();
    console.print(title_line(scope, name, key));
    if (std::vector<std::string> parts = metadata_parts(metadata); !parts.empty())
        console.print("  " + joined(parts, "  "));
    if (Value description = first_set(metadata, {"description"}); !description.is_null())
        console.print("  [dim]" + escaped_text(description) + "[/dim]");
    console.print();
    const Value* content = memory.get("content");
    // Printed literally because a body may contain brackets that markup would swallow; missing or
    // null content prints as empty text.
    console.print_literal(content && !content->is_null() ? str(*content) : "");
}

std::string fmt(const std::vector<std::string>& values) {
    std::string text = joined(values, ", ");
    // Tests the joined text, not the list, so a list holding one empty string also gives the dash.
    return text.empty() ? "—" : text;
}

}  // namespace tavrin::memory_cmd
