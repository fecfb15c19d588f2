// `state lookup` and `state context`: what the cache knows about one file, for the hooks that
// run before and after an agent edits it, and for a person.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/commands/common/cached_views_impact.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/commands/state/working_tree.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::state_cmd {
namespace {

namespace fs = std::filesystem;

struct FileQuery {
    fs::path cache_dir;
    LoadedCache cache;
    std::string rel;                    // the path as the map's keys write it
    std::vector<std::string> elements;  // sorted by code point
};

// The file's elements from the cache that `load` reads of `cache_dir`.
FileQuery query_file(const std::string& filepath,
                     const std::function<LoadedCache(const fs::path&)>& load) {
    const fs::path root = invocation_context::require_repository_root();
    FileQuery query{paths::platform_dir(root),
                    load(paths::platform_dir(root)),
                    working_tree::normalize_filepath(filepath, root),
                    {}};
    query.elements = architecture_index::lookup_elements(query.rel, query.cache.file_to_elements);
    std::ranges::sort(query.elements);
    return query;
}

std::string element_line(const std::string& dot_path, const Value& state_data) {
    return cached_views::element_markup(dot_path, state_data.is_null() ? nullptr : &state_data);
}

std::string list_text(const Value& methods) {
    if (!methods.is_list()) return str(methods);
    std::string joined;
    for (const Value& method : methods.as_list())
        joined += (joined.empty() ? "" : ", ") + str(method);
    return joined;
}

// The methods and role that the map records for `rel` exactly under one element.
void print_map_details(const output::Console& console, const Map& map_data,
                       const std::string& dot_path, const std::string& rel) {
    const Value* entries = map_data.find(dot_path);
    if (entries == nullptr || !entries->is_list()) return;
    for (const Value& entry : entries->as_list()) {
        if (!entry.is_map()) continue;
        const Value* file = entry.get("file");
        if (file == nullptr || !file->is_string() || file->as_string() != rel) continue;
        if (const Value* methods = entry.get("methods"); methods && methods->truthy())
            console.print("  methods: " + output::escape(list_text(*methods)));
        if (const Value* role = entry.get("role"); role && role->truthy())
            console.print("  role: " + output::escape(str(*role)));
    }
}

void print_facts(const output::Console& console, const Value& state_data,
                 const std::string& dot_path) {
    if (!state_data.is_map() || state_data.as_map().empty()) return;
    const Value* element = architecture_index::resolve_dot_path(&state_data, dot_path);
    if (element == nullptr || !element->is_map()) return;
    const Value* facts = element->get("facts");
    if (facts == nullptr) return;
    if (facts->is_list()) {
        for (const Value& fact : facts->as_list())
            console.print("    [dim]" + output::escape(str(fact)) + "[/dim]");
    } else if (facts->is_map()) {
        for (const auto& [name, value] : facts->as_map())
            console.print("    [dim]" + output::escape(name) + ": " + output::escape(str(value)) +
                          "[/dim]");
    }
}

void print_rules(const output::Console& console, const LoadedCache& cache, const std::string& rel) {
    const architecture_index::FileToRules file_to_rules = rules_for_paths(cache, {rel});
    const std::vector<architecture_index::RuleRef>* found = file_to_rules.find(rel);
    if (found == nullptr || found->empty()) return;
    std::vector<architecture_index::RuleRef> rules = *found;
    std::ranges::stable_sort(rules, {}, &architecture_index::RuleRef::slug);
    console.print();
    console.print("[bold]Rules:[/bold]");
    for (const architecture_index::RuleRef& rule : rules)
        console.print("  " + cached_views::rule_markup(rule));
}

}  // namespace

void lookup(const LookupOptions& options) {
    const bool full = options.format == "full";
    // Display names come from the slug alone: a lookup reads neither the rules nor the state, and
    // of the map only the index and, in full, the members of the file's elements: a large map is
    // never built whole from its derived form.
    FileQuery query = query_file(options.filepath, load_index_or_exit);
    // Paths and keys come from the cache: printed as plain text by the console, which drops
    // control characters, so that none of them can drive the terminal.
    const output::Console console = output::make_console();
    if (query.elements.empty()) {
        console.print_literal(query.rel + ": not tracked in map");
        return;
    }
    if (!full) {
        for (const std::string& dot_path : query.elements) console.print_literal(dot_path);
        return;
    }
    load_map_members(query.cache, query.cache_dir, query.elements);
    for (const std::string& dot_path : query.elements) {
        console.print(element_line(dot_path, query.cache.state_data));
        print_map_details(console, query.cache.map_data, dot_path, query.rel);
    }
}

void context(const std::string& filepath) {
    // The view uses the map's index alone, the rules only for a file the map tracks, and of the
    // state only the entries of that file's elements: a large state is never read in full.
    FileQuery query = query_file(filepath, load_index_or_exit);
    const output::Console console = output::make_console();
    if (query.elements.empty()) {
        console.print("[dim]" + output::escape(query.rel) + ": not tracked in map[/dim]");
        return;
    }
    load_documents(query.cache, query.cache_dir, {.rules = true, .state = false});
    load_state_entries(query.cache, query.cache_dir, query.elements);
    console.print("[bold]" + output::escape(query.rel) + "[/bold]");
    console.print();
    console.print("[bold]Elements:[/bold]");
    for (const std::string& dot_path : query.elements) {
        console.print("  " + element_line(dot_path, query.cache.state_data));
        print_facts(console, query.cache.state_data, dot_path);
    }
    // Only a file that is itself a key of the map gets rules: no suffix or directory fallback.
    print_rules(console, query.cache, query.rel);
}

}  // namespace tavrin::state_cmd
