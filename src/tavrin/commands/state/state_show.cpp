// `state show`: the cached state document as an overview of its categories, one category, one
// entry by dot path with the map's file evidence, the cross-project system context, or one
// category as the contract line the desktop app polls.

#include <algorithm>
#include <string>
#include <vector>

#include "tavrin/commands/common/cached_views_state.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_cache/hydrate.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::state_cmd {
namespace {

namespace fs = std::filesystem;

// Markup is on because the bodies built here carry tags such as [bold]. Text taken from the cache
// therefore goes through output::escape before it joins a body, or a bracket in it could be read
// as a tag.
const output::SectionOptions STATE_SECTION{.color = "green", .is_markdown = false, .markup = true};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const std::string& part : parts) {
        // Addresses are compared, not contents, so a later part that happens to equal the first
        // still gets its separator. An empty list never enters the loop, so front() is not called
        // on it.
        if (&part != &parts.front()) joined += separator;
        joined += part;
    }
    return joined;
}

// A cache file's text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    auto content = repository_files::RepositoryFiles(paths::repository_root_of(path))
                       .read(path, bounded_file::CACHE_MAX_BYTES);
    // The result wraps an optional, so both levels must hold a value before the text is reached.
    // Callers get the same empty answer for a failed read and for bad UTF-8, and choose the
    // message themselves.
    if (!content || !*content || !text::is_valid_utf8(**content)) return std::nullopt;
    return text::normalize_newlines(**content);
}

// ---- The contract view ----------------------------------------------------------------------

context_cache::StateCategory read_category(const fs::path& root, const std::string& category) {
    const repository_files::RepositoryFiles files(root);
    context_cache::StateCategory found = context_cache::read_state_category(files, category);
    // A cache that is present settles the answer even when it lacks the category, so a wrong name
    // in it starts no fetch.
    if (found.cache_present) return found;
    bool hydrated = false;
    try {
        hydrated = context_cache::hydrate_declarative_cache(
            files, invocation_context::repository_config(root), "tavrinstate");
    } catch (const std::exception& error) {
        // The app polls this line: a fetch that cannot run leaves the answer "no analysis".
        log::debug(std::string("State hydration failed: ") + error.what());
    }
    // The first result predates the fetch, so a successful hydration needs a second read.
    // Otherwise the first result stands with cache_present false, which show_category_json reports
    // as no_analysis.
    return hydrated ? context_cache::read_state_category(files, category) : found;
}

// Emits one object in one of three shapes: no cache gives reason no_analysis, a value that is
// neither map nor list gives unknown_category, and the rest carries the value under "data". The
// two reasons let the reader tell a project without analysis from a name the state does not hold.
void show_category_json(const std::string& category) {
    const fs::path root = invocation_context::require_repository_root();
    const context_cache::StateCategory found = read_category(root, category);
    Map values{{"category", category}};
    if (!found.cache_present) {
        values.set("available", false);
        values.set("reason", "no_analysis");
    } else if (!found.value.is_map() && !found.value.is_list()) {
        // Null, absent and a bare scalar alike: the contract carries only mappings and lists.
        values.set("available", false);
        values.set("reason", "unknown_category");
    } else {
        values.set("available", true);
        values.set("data", found.value);
    }
    json_contract::emit(json_contract::build(json_contract::ModelId::StateCategoryData, values));
}

// ---- The overview ---------------------------------------------------------------------------

std::optional<std::string> extract_system_name(const fs::path& cache_dir) {
    const fs::path file = cache_dir / "system-context.md";
    if (!file_status::entry_exists(file)) return std::nullopt;
    const std::optional<std::string> content = read_text(file);
    if (!content) return std::nullopt;
    // The first line with the exact prefix wins: "# System: Billing " yields "Billing", while "##
    // System: Billing" is passed over. A heading with nothing after the prefix yields an empty
    // string rather than none, so show_overview tests for both.
    for (std::string_view line : text::split(*content, "\n"))
        if (line.starts_with("# System: "))
            return std::string(text::strip(line.substr(std::string_view("# System: ").size())));
    return std::nullopt;
}

// An absent key shows as "?", while a key that is present is shown through str whatever its type.
std::string metadata_text(const Value& metadata, std::string_view key) {
    const Value* value = metadata.get(key);
    if (value == nullptr) return "?";
    std::string shown = str(*value);
    // The cut comes before the escaping, so that added escape characters neither count towards the
    // eight nor get split: "0123456789ab" becomes "01234567".
    if (key == "commit_sha") shown = std::string(text::first_code_points(shown, 8));
    return output::escape(shown);
}

// Builds one overview row, such as "rules (1 entry)" or "rules (3 entries)" with the key in bold.
// Only maps and lists have a size to show; a scalar or null category is listed by name alone.
std::string count_line(const std::string& key, const Value& value) {
    const std::string name = "  [bold]" + output::escape(key) + "[/bold]";
    std::size_t count = 0;
    bool entity = false;
    // The size of data_model is that of its "entities" member, not its own key count: with two
    // entities and a "notes" key beside them it reads "(2 entities)". Absent or scalar entities
    // count as 0. A data_model that is a list falls through to the plain entry count.
    if (key == "data_model" && value.is_map()) {
        const Value* entities = value.get("entities");
        count = entities == nullptr   ? 0
                : entities->is_map()  ? entities->as_map().size()
                : entities->is_list() ? entities->as_list().size()
                                      : 0;
        entity = true;
    } else if (value.is_map()) {
        count = value.as_map().size();
    } else if (value.is_list()) {
        count = value.as_list().size();
    } else {
        return name;
    }
    const std::string noun =
        entity ? (count == 1 ? "entity" : "entities") : (count == 1 ? "entry" : "entries");
    return name + " (" + std::to_string(count) + " " + noun + ")";
}

void show_overview(const Map& data, const fs::path& cache_dir) {
    const Value* metadata = data.find("metadata");
    // A named local, because `meta` below is a reference and may be bound to it until the end of
    // the function. It stands in when the metadata is absent or not a map.
    const Value empty;
    const Value& meta = metadata != nullptr && metadata->is_map() ? *metadata : empty;
    std::vector<std::string> lines{
        "[bold]Version[/bold]: " + metadata_text(meta, "version") +
            "  [bold]Serial[/bold]: " + metadata_text(meta, "serial") +
            "  [bold]Commit[/bold]: " + metadata_text(meta, "commit_sha"),
        ""};
    // Categories keep the order in which the document's map yields them; metadata is skipped
    // because the first line already shows it.
    for (const auto& [key, value] : data)
        if (key != "metadata") lines.push_back(count_line(key, value));
    if (const auto system = extract_system_name(cache_dir); system && !system->empty()) {
        lines.emplace_back();
        lines.push_back("[dim]Part of system:[/dim] [bold]" + output::escape(*system) + "[/bold]");
        lines.emplace_back(
            "[dim]Run [bold]tavrin state show --system[/bold] for cross-project context.[/dim]");
    }
    output::section_display("Project State", join(lines, "\n"), STATE_SECTION);
}

// ---- The category and entry views ------------------------------------------------------------

void show_category(const Map& data, const std::string& category, bool verbose,
                   const fs::path& cache_dir) {
    const Value* value = data.find(category);
    // A category stored as null is treated like an absent one. Unlike the contract view, a scalar
    // is accepted here and passed on to the formatter.
    if (value == nullptr || value->is_null()) {
        output::error("Unknown category: " + output::escape(category));
        std::vector<std::string> keys;
        for (const auto& [key, member] : data)
            if (key != "metadata") keys.push_back(output::escape(key));
        output::info("Available categories: " + join(keys, ", "));
        // The messages are already printed, so this only carries the exit status out of the
        // command.
        throw errors::Exit(1);
    }
    // The map is read only for a verbose view, and load_map_data may still return none. The
    // formatter then gets a null pointer and shows the state without it. The optional must outlive
    // that call, which receives a pointer into it.
    const std::optional<Map> map_data = verbose ? load_map_data(cache_dir) : std::nullopt;
    Map subset;
    const Value* metadata = data.find("metadata");
    // The formatter is handed a small document of the same form as the full one: metadata plus the
    // chosen category. An empty map takes the place of absent metadata, so the key is present
    // either way.
    subset.set("metadata", metadata != nullptr ? *metadata : Value(Map{}));
    subset.set(category, *value);
    output::section_display(
        "State: " + category,
        cached_views::format_declarative_state(subset, map_data ? &*map_data : nullptr, !verbose),
        STATE_SECTION);
}

void show_entry(const Map& data, const std::string& entry_path, bool verbose,
                const fs::path& cache_dir) {
    // resolve_dot_path works on a Value, so the map is wrapped in one. The pointer it returns
    // leads into this local, which must therefore stay alive until the last use of `value`.
    const Value document(data);
    const Value* value = architecture_index::resolve_dot_path(&document, entry_path);
    if (value == nullptr || value->is_null()) {
        output::error("Entry not found: " + output::escape(entry_path));
        output::info("Use [bold]tavrin state show[/bold] to see available top-level keys.");
        throw errors::Exit(1);
    }
    std::vector<std::string> lines{"[bold]" + output::escape(entry_path) + "[/bold]", ""};
    if (value->is_map()) {
        cached_views::render_dict(value->as_map(), lines, 2);
    } else if (value->is_list()) {
        for (const Value& item : value->as_list())
            lines.push_back("  \u2022 " + output::escape(str(item)));
    } else {
        lines.push_back("  " + output::escape(str(*value)));
    }
    if (verbose) {
        // An absent, unreadable or empty map adds nothing to the view. The line about having no
        // evidence appears only when a map with content has no matching key.
        if (const std::optional<Map> map_data = load_map_data(cache_dir);
            map_data && !map_data->empty())
            append_map_evidence(lines, *map_data, entry_path);
    }
    output::section_display("Entry: " + entry_path, join(lines, "\n"), STATE_SECTION);
}

// ---- The system view ------------------------------------------------------------------------

void show_system_context(const fs::path& cache_dir) {
    const fs::path context_file = cache_dir / "system-context.md";
    // No cached context is a normal state for a project outside a system, so it ends with hints
    // and no error. A file that exists but cannot be read is an error, and a blank one gets a hint
    // again.
    if (!file_status::entry_exists(context_file)) {
        output::info("No system context cached. This project may not be part of a system.");
        output::info("Run [bold]tavrin sync[/bold] to fetch system context.");
        return;
    }
    const std::optional<std::string> context = read_text(context_file);
    if (!context)
        throw errors::CommandError(errors::FailureLine::console,
                                   "Failed to read system context cache.");
    if (text::strip(*context).empty()) {
        output::info("System context cache is empty. Run [bold]tavrin sync[/bold] to refresh.");
        return;
    }
    std::string content = *context;
    const std::optional<std::string> mappings = read_text(cache_dir / "system-mappings.yaml");
    // The mappings are an optional extra: an absent, unreadable or blank file leaves the context
    // as it is. Trimming both texts keeps one blank line before the heading and puts the closing
    // fence directly after the last mapping line.
    if (mappings && !text::strip(*mappings).empty())
        content = std::string(text::rstrip(*context)) +
                  "\n\n## Cross-Project Mappings\n\n```yaml\n" +
                  std::string(text::strip(*mappings)) + "\n```\n";
    output::markdown(content);
}

// The state document of the human views; the command ends with an error line when there is none.
Map load_state_document(const fs::path& cache_dir) {
    const fs::path state_file = cache_dir / paths::STATE_FILE;
    if (!file_status::entry_exists(state_file))
        throw errors::CommandError(
            errors::FailureLine::console,
            "No project state found. Run [bold]tavrin state bootstrap --help[/bold] to get "
            "started.");
    const std::optional<std::string> content = read_text(state_file);
    // Unreadable text and YAML that does not parse end in the same message. A document that parses
    // to something other than a map gets its own below.
    std::optional<Value> document = content ? yaml::try_load(*content) : std::nullopt;
    if (!document)
        throw errors::CommandError(
            errors::FailureLine::console,
            "State cache is corrupt. Run [bold]tavrin sync[/bold] to refresh.");
    if (!document->is_map())
        throw errors::CommandError(
            errors::FailureLine::console,
            "State cache is empty or corrupt. Run [bold]tavrin sync[/bold] to refresh.");
    return std::move(document->as_map());
}

using text::given;

}  // namespace

// Reads the map as a supplement to the state views, so failure here never ends the command: a map
// that cannot be read or parsed gives a warning and none, and one that parses to another type
// gives none silently.
std::optional<Map> load_map_data(const std::optional<fs::path>& cache_dir) {
    if (!cache_dir) return std::nullopt;
    const fs::path map_file = *cache_dir / paths::MAP_FILE;
    if (!file_status::entry_exists(map_file)) return std::nullopt;
    const std::optional<std::string> content = read_text(map_file);
    std::optional<Value> document = content ? yaml::try_load(*content) : std::nullopt;
    if (!document) {
        output::warning("Map cache is corrupt. Run [bold]tavrin sync[/bold] to refresh.");
        return std::nullopt;
    }
    if (!document->is_map()) return std::nullopt;
    return std::move(document->as_map());
}

// Appends the files recorded for an entry and for the elements below it. The entry's own files
// come directly under the evidence heading, while each descendant gets a subheading with its dot
// path.
void append_map_evidence(std::vector<std::string>& lines, const Map& map_data,
                         const std::string& entry_path) {
    // Pointers into map_data, so the sort below reorders them without copying file lists. They
    // hold only while the map is left unchanged.
    std::vector<const Map::Entry*> matches;
    for (const auto& member : map_data) {
        const std::string& key = member.first;
        if (key == "metadata") continue;
        // The dot in the prefix keeps the match to whole path segments: "api" takes "api" and
        // "api.routes" but not "apiary".
        if (key == entry_path || key.starts_with(entry_path + ".")) matches.push_back(&member);
    }
    lines.emplace_back();
    if (matches.empty()) {
        lines.emplace_back("[dim]No file evidence in map for this entry.[/dim]");
        return;
    }
    lines.emplace_back("[bold]evidence[/bold]");
    // An entry is a prefix of its descendants and so sorts ahead of them, which keeps its files
    // from landing under a descendant's subheading.
    std::ranges::sort(matches, {}, [](const auto* member) { return member->first; });
    for (const auto* member : matches) {
        if (member->first != entry_path)
            lines.push_back("  [bold]" + output::escape(member->first) + "[/bold]");
        if (!member->second.is_list()) continue;
        for (const Value& item : member->second.as_list())
            lines.push_back("    " + cached_views::format_file_entry(item));
    }
}

// Checks the option combinations and picks one view. The JSON form branches off before a synced
// cache is required, because read_category handles an absent cache itself and must still produce
// an answer.
void show(const ShowOptions& options) {
    if (options.as_json) {
        if (!given(options.category) || given(options.entry) || options.verbose || options.system)
            throw errors::UsageError(
                "--json requires -c/--category and is not combinable with -e, -v, or --system.");
        show_category_json(*options.category);
        return;
    }
    const fs::path cache_dir = cached_views::require_synced_cache().cache_dir;
    if (options.system) {
        if (given(options.category) || given(options.entry) || options.verbose)
            throw errors::CommandError(errors::FailureLine::console,
                                       "--system cannot be combined with -c, -e, or -v.");
        show_system_context(cache_dir);
        return;
    }
    const Map data = load_state_document(cache_dir);
    // The entry is tested first, so it wins when a category is given as well.
    if (given(options.entry))
        show_entry(data, *options.entry, options.verbose, cache_dir);
    else if (given(options.category))
        show_category(data, *options.category, options.verbose, cache_dir);
    else
        show_overview(data, cache_dir);
}

}  // namespace tavrin::state_cmd
