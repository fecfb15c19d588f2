/*
 * Locates the repository's cache and turns its state document and code map into console markup. A
 * state document runs through format_declarative_state to append_category, which appends to one
 * shared vector of lines that are joined only at the end, so the spacing between blocks depends on
 * what the vector already holds. render_dict and render_list call each other to lay out nested
 * values at a growing indent. An entry finds its evidence files through a dot path built from
 * category name and slug, so both documents have to spell these alike.
 */
#include "tavrin/commands/common/cached_views_state.hpp"

#include <string_view>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/model/state_sections.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::cached_views {

SyncedCache require_synced_cache() {
    // Only the root and the configuration are used, so no credential is resolved.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.resolve_credential = false});
    std::filesystem::path root = context.require_root();
    // Derived before the return statement moves root away; after the move the path could no longer
    // be relied on.
    std::filesystem::path cache_dir = paths::platform_dir(root);
    return {std::move(root), std::move(cache_dir), context.config()};
}

void check_cache(const SyncedCache& cache) {
    std::error_code error;
    // The error_code overload does not throw on a filesystem failure; such a failure counts as no
    // cache and ends the check quietly.
    if (!std::filesystem::is_directory(cache.cache_dir, error)) return;
    try {
        if (context_cache::is_cache_stale(cache.config).value_or(false))
            output::warning("The local cache is stale. Run [bold]tavrin sync[/bold] to refresh.");
    } catch (const std::invalid_argument& error) {
        // A cache section the sync never wrote: its age is unknown, and the view goes on.
        best_effort::report("Telling whether the cache is stale", error, {.audible = false});
    }
}

namespace {

// indent must not be negative: the cast would turn -1 into a huge length and the string
// constructor would throw.
std::string pad(int indent) { return std::string(static_cast<std::size_t>(indent), ' '); }

// A value a person reads inline, escaped for markup.
std::string inline_text(const Value& value) { return output::escape(str(value)); }

void render_list(const List& items, std::vector<std::string>& lines, int indent) {
    for (const Value& item : items) {
        // At indent 2 the item {"a": 1} gives a lone bullet after two spaces, then its field a
        // four spaces in.
        if (item.is_map() && !item.as_map().empty()) {
            lines.push_back(pad(indent) + "\u2022");
            render_dict(item.as_map(), lines, indent + 2);
        } else {
            // A nested list also lands here and is written on one line in its str form, as is an
            // empty map.
            lines.push_back(pad(indent) + "\u2022 " + inline_text(item));
        }
    }
}

// The text under `key` of an entry, or "" when it holds none.
std::string field_text(const Value& entry, std::string_view key) {
    const Value* value = entry.get(key);
    // A falsy value gives the same empty text as a missing key, so callers test only for
    // emptiness.
    return value != nullptr && value->truthy() ? str(*value) : std::string();
}

// "  ✦ slug (type) — description"
std::string entry_heading(const std::string& slug, const Value& entry) {
    std::string line = "  [cyan]" + std::string(output::SPARK) + "[/cyan] [bold]" +
                       output::escape(slug) + "[/bold]";
    if (!entry.is_map()) {
        // A plain value takes the place of the description, while null leaves the slug alone.
        if (!entry.is_null()) line += " [dim]\u2014[/dim] " + inline_text(entry);
        return line;
    }
    if (const std::string type = field_text(entry, "type"); !type.empty())
        line += " [dim](" + output::escape(type) + ")[/dim]";
    if (const std::string description = field_text(entry, "description"); !description.empty())
        line += " [dim]\u2014[/dim] " + output::escape(description);
    return line;
}

void append_evidence(const Map* map_data, const std::string& dot_path,
                     std::vector<std::string>& lines) {
    if (map_data == nullptr) return;
    const Value* items = map_data->find(dot_path);
    // Checked before the heading goes out, so that a files heading never stands without an item
    // below it.
    if (items == nullptr || !items->is_list() || items->as_list().empty()) return;
    lines.push_back("    [bold]files:[/bold]");
    for (const Value& item : items->as_list()) lines.push_back("      " + format_file_entry(item));
}

// Every field of an entry but the two its heading shows, then its files.
void append_entry_details(const Value& entry, const std::string& dot_path, const Map* map_data,
                          std::vector<std::string>& lines) {
    // A plain entry was shown whole in its heading, but it can still have evidence files.
    if (entry.is_map()) {
        Map rest;
        for (const auto& [key, value] : entry.as_map())
            if (key != "type" && key != "description") rest.set(key, value);
        render_dict(rest, lines, 4);
    }
    append_evidence(map_data, dot_path, lines);
}

void append_entries(const Map& entries, const std::string& prefix, const Map* map_data,
                    bool compact, std::vector<std::string>& lines) {
    for (const auto& [slug, entry] : entries) {
        lines.push_back(entry_heading(slug, entry));
        // With prefix "services." and slug "api" the evidence is looked up under "services.api";
        // compact output does not consult the map.
        if (!compact) append_entry_details(entry, prefix + slug, map_data, lines);
    }
}

std::string count_label(std::size_t count) { return "[dim](" + std::to_string(count) + ")[/dim]"; }

void append_category(const std::string& name, const Value& value, const Map* map_data, bool compact,
                     std::vector<std::string>& lines) {
    const std::string heading = "[bold]" + output::escape(name) + "[/bold]";
    // This category keeps its entries one level down, under entities, so the count and the dot
    // paths are taken from there.
    if (name == state_sections::DATA_MODEL && value.is_map()) {
        const Value* entities = value.get("entities");
        const bool has_entities = entities != nullptr && entities->is_map();
        lines.push_back(heading + " " + count_label(has_entities ? entities->as_map().size() : 0));
        if (has_entities)
            append_entries(entities->as_map(), name + ".entities.", map_data, compact, lines);
        return;
    }
    if (value.is_map()) {
        lines.push_back(heading + " " + count_label(value.as_map().size()));
        append_entries(value.as_map(), name + ".", map_data, compact, lines);
    } else if (value.is_list()) {
        lines.push_back(heading + " " + count_label(value.as_list().size()));
        // List items have no slug, so neither compact nor the map has any effect here.
        render_list(value.as_list(), lines, 2);
    } else {
        lines.push_back(heading + ": " + inline_text(value));
    }
}

std::string metadata_line(const Value& metadata) {
    std::string line;
    for (const std::string_view key : {"version", "serial", "commit_sha"}) {
        const Value* value = metadata.get(key);
        // Only a missing or null value is dropped, so a serial of 0 is still shown.
        if (value == nullptr || value->is_null()) continue;
        std::string shown = str(*value);
        // A shorter value is kept whole, as substr stops at its end.
        if (key == "commit_sha") shown = shown.substr(0, 8);
        if (!line.empty()) line += "  ";
        line += "[dim]" + std::string(key) + ":[/dim] " + output::escape(shown);
    }
    return line;
}

}  // namespace

std::string format_declarative_state(const Map& state, const Map* map_data, bool compact) {
    std::vector<std::string> lines;
    if (const Value* metadata = state.find("metadata"); metadata != nullptr && metadata->is_map())
        if (std::string line = metadata_line(*metadata); !line.empty()) lines.push_back(line);
    bool any_category = false;
    for (const auto& [name, value] : state) {
        if (name == "metadata") continue;
        // Puts a blank line between blocks but none before the first.
        if (!lines.empty()) lines.emplace_back();
        append_category(name, value, map_data, compact, lines);
        any_category = true;
    }
    // A flag is needed because lines may already hold the metadata line.
    if (!any_category) lines.emplace_back("No state entries.");
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

void render_dict(const Map& data, std::vector<std::string>& lines, int indent) {
    for (const auto& [key, value] : data) {
        const std::string label = pad(indent) + "[bold]" + output::escape(key) + "[/bold]:";
        // Only a filled map or list gets lines of its own; an empty one is written beside its
        // label.
        if (value.is_map() && !value.as_map().empty()) {
            lines.push_back(label);
            render_dict(value.as_map(), lines, indent + 2);
        } else if (value.is_list() && !value.as_list().empty()) {
            lines.push_back(label);
            render_list(value.as_list(), lines, indent + 2);
        } else {
            lines.push_back(label + " " + inline_text(value));
        }
    }
}

std::string format_declarative_map(const Map& map_data) {
    std::string text;
    for (const auto& [dot_path, evidence] : map_data) {
        if (dot_path == "metadata") continue;
        text += "[bold]" + output::escape(dot_path) + "[/bold]\n";
        // Without a list the path still stands as a heading, which also keeps the text from
        // counting as empty.
        if (!evidence.is_list()) continue;
        for (const Value& item : evidence.as_list()) text += "  " + format_file_entry(item) + "\n";
    }
    if (text.empty()) return "No map entries.";
    text.pop_back();  // the section adds its own line end
    return text;
}

std::string format_file_entry(const Value& item) {
    if (!item.is_map()) return "[cyan]" + inline_text(item) + "[/cyan]";
    std::string line = "[cyan]" + output::escape(field_text(item, "file")) + "[/cyan]";
    if (const Value* methods = item.get("methods"); methods && methods->is_list()) {
        std::string names;
        for (const Value& method : methods->as_list())
            names += (names.empty() ? "" : ", ") + str(method);
        if (!names.empty()) line += " [dim](" + output::escape(names) + ")[/dim]";
    }
    if (const std::string role = field_text(item, "role"); !role.empty())
        line += " [dim]\u2014[/dim] " + output::escape(role);
    return line;
}

}  // namespace tavrin::cached_views
