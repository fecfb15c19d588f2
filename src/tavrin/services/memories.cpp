/*
 * Turns loosely shaped memory rows into public records, searches them, and keeps the repository's
 * cache file in step with saves. Rows are maps whose members may appear under camelCase or
 * snake_case names, so lookups go through shared helpers that fix which name wins. Reading prefers
 * the cache file and turns to the API only when there is no usable cache. Saving checks its input,
 * uploads, and then mirrors a project memory into that cache. The cached row carries its key in
 * the form that later lookups take apart again.
 */
#include "tavrin/services/memories.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <utility>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::memories {
namespace {

// Marks a context type that carries a memory's key. Saving puts it in front of the key in the
// cached row and memory_key strips it, so both must use the same text.
constexpr std::string_view MEMORY_PREFIX = "memory:";

using Names = std::initializer_list<std::string_view>;

bool blank(const Value* value) { return value == nullptr || !value->truthy(); }

// The first of `names` whose value is not blank; null when all are.
Value first_filled(const Map& map, Names names) {
    // A blank value does not end the search, so the order of `names` decides only between filled
    // ones. The result is a copy, unlike the pointer first_present returns.
    for (std::string_view name : names)
        if (const Value* value = map.find(name); !blank(value)) return *value;
    return nullptr;
}

// `value` when it is not blank, else `fallback`.
Value or_else(Value value, Value fallback) {
    return value.truthy() ? std::move(value) : std::move(fallback);
}

// The first of `names` present with a value that is not null.
const Value* first_present(const Map& map, Names names) {
    // Only null is passed over: a value such as 0 or false counts as present and ends the search.
    // The pointer leads into `map`, so it must not outlive it.
    for (std::string_view name : names)
        if (const Value* value = map.find(name); value != nullptr && !value->is_null())
            return value;
    return nullptr;
}

const Map& require_row(const Value& row) {
    if (!row.is_map())
        throw std::invalid_argument("a memory row must be a map, not " +
                                    std::string(row.type_name()));
    return row.as_map();
}

// The row's metadata when it is a map, else an empty one.
const Map& metadata_of(const Value& row) {
    // Static, so the reference handed back for a row without a metadata map stays valid after the
    // return.
    static const Map empty;
    const Value& metadata = row["metadata"];
    return metadata.is_map() ? metadata.as_map() : empty;
}

}  // namespace

// A prefixed context type wins over the plain "key" member: "memory:api-style" gives "api-style".
// Any other context type falls back to "key", and a row with neither gives an empty string. Throws
// std::invalid_argument when the row is not a map.
std::string memory_key(const Value& m) {
    const Map& row = require_row(m);
    // The first filled name settles it: a filled contextType without the prefix hides a prefixed
    // context_type.
    const Value ctx = first_filled(row, {"contextType", "context_type"});
    if (ctx.is_string() && ctx.as_string().starts_with(MEMORY_PREFIX))
        return ctx.as_string().substr(MEMORY_PREFIX.size());
    const Value* key = row.find("key");
    return blank(key) ? std::string() : str(*key);
}

namespace {

// The owner id of a row: its `scopeId`, else the older member of its scope, else the caller's
// default when the row lives where the caller read it from.
Value owner_id(const Map& row, const Value& scope, const PublicMemoryDefaults& defaults) {
    // An explicit scopeId wins whatever the scope is.
    if (const Value* id = first_present(row, {"scopeId"})) return *id;
    static constexpr std::pair<std::string_view, std::string_view> older_members[] = {
        {"team", "teamId"}, {"system", "systemId"}, {"project", "projectId"}};
    // An older member is read only for its own scope: a "team" row with a projectId but no teamId
    // does not take the project's id.
    for (const auto& [scope_name, member] : older_members)
        if (scope == Value(scope_name))
            if (const Value* id = first_present(row, {member})) return *id;
    // The caller's id fits only rows of the caller's scope. A row of another scope gets null
    // rather than an owner it does not have.
    return scope == Value(defaults.default_scope) ? defaults.default_scope_id : Value();
}

Map public_metadata(const Value& row) {
    const Map& md = metadata_of(row);
    Map out{
        {"name", or_else(first_filled(md, {"name"}), memory_key(row))},
        {"category", or_else(first_filled(md, {"category"}), "reference")},
        {"sourceAgent", or_else(first_filled(md, {"sourceAgent", "source_agent"}), "unknown")},
    };
    // The camelCase name first: an empty camelCase value hides a filled snake_case one.
    static constexpr std::pair<std::string_view, std::string_view> optional_members[] = {
        {"description", "description"}, {"tags", "tags"},
        {"sourceTool", "source_tool"},  {"actorId", "actor_id"},
        {"actorKind", "actor_kind"},
    };
    for (const auto& [member, snake_case] : optional_members) {
        const Value* value = first_present(md, {member, snake_case});
        // Compared with the empty text and the empty list instead of tested for truth, so a value
        // such as 0 or false is still shown.
        if (value == nullptr || *value == Value("") || *value == Value(List{})) continue;
        out.set(std::string(member), *value);
    }
    return out;
}

}  // namespace

Map public_memory(const Value& memory, const PublicMemoryDefaults& defaults) {
    const Map& row = require_row(memory);
    // The scope is settled before the record is built because owner_id needs the final value,
    // default included.
    const Value scope = or_else(first_filled(row, {"scope", "source"}), defaults.default_scope);
    const Value* enabled = row.find("enabled");
    // Only an explicit false archives the memory; a missing or null `enabled` leaves it active.
    // This matters only without a filled `status`, which wins over it.
    const bool disabled = enabled != nullptr && *enabled == Value(false);
    Map record{
        {"key", memory_key(memory)},
        {"scope", scope},
        {"scopeId", owner_id(row, scope, defaults)},
        {"content", or_else(first_filled(row, {"content"}), "")},
        {"metadata", public_metadata(memory)},
        {"status", or_else(first_filled(row, {"status"}), disabled ? "archived" : "active")},
    };
    // Whatever the row holds about the conflict is reduced to true, and the member is left out
    // when there is none.
    if (!blank(row.find("conflict"))) record.set("conflict", true);
    return record;
}

// Collects the distinct values a caller can filter by. No defaults are filled in: a row without a
// category adds nothing here, though public_metadata shows it as "reference". A row that is not a
// map throws.
Map compute_facets(const List& memories) {
    std::set<std::string> categories, source_agents, tags;
    for (const Value& row : memories) {
        require_row(row);
        const Map& md = metadata_of(row);
        if (Value category = first_filled(md, {"category"}); category.truthy())
            categories.insert(str(category));
        if (Value agent = first_filled(md, {"sourceAgent", "source_agent"}); agent.truthy())
            source_agents.insert(str(agent));
        if (const Value* row_tags = md.find("tags"); row_tags != nullptr && row_tags->is_list())
            for (const Value& tag : row_tags->as_list())
                if (tag.truthy()) tags.insert(str(tag));
    }
    // std::set orders UTF-8 text bytewise, which is code point order.
    auto sorted = [](const std::set<std::string>& values) {
        return Value(List(values.begin(), values.end()));
    };
    return Map{{"categories", sorted(categories)},
               {"sourceAgents", sorted(source_agents)},
               {"tags", sorted(tags)}};
}

// ---- Reads ---------------------------------------------------------------------------------

std::optional<List> detail::read_cache(const fs::path& repo_root) {
    auto text = repository_files::RepositoryFiles(repo_root).read(paths::memories_file(repo_root),
                                                                  bounded_file::CACHE_MAX_BYTES);
    // No value means there is no usable cache, while an empty list means a cache without rows.
    // load_memories depends on the difference: it answers from an empty list but goes on to the
    // API without one.
    if (!text || !*text || !text::is_valid_utf8(**text)) return std::nullopt;
    std::optional<Value> data = json::try_parse(**text);
    if (!data) return std::nullopt;
    // Two layouts are accepted: a bare list of rows, which writethrough_cache writes, and a map
    // with the rows under "memories".
    if (data->is_list()) return std::move(data->as_list());
    if (!data->is_map()) return List{};
    const Value* memories = data->get("memories");
    if (memories == nullptr) return List{};
    // A missing "memories" member reads as no rows, but one of the wrong type makes the whole
    // cache unusable.
    if (!memories->is_list()) return std::nullopt;
    return memories->as_list();
}

Map load_memories(const std::optional<fs::path>& repo_root, const Value& project_id,
                  const api_client::Endpoint& endpoint) {
    if (repo_root)
        if (std::optional<List> cached = detail::read_cache(*repo_root)) {
            // Computed before the rows are moved into the answer on the next statement; afterwards
            // `cached` would no longer hold them.
            Map facets = compute_facets(*cached);
            return Map{
                {"items", std::move(*cached)}, {"facets", std::move(facets)}, {"source", "cache"}};
        }
    // The API needs both a key and a project id; without either one, the call ends in the error
    // below.
    if (!endpoint.key.empty() && !project_id.is_null()) {
        Value fetched =
            api_client::fetch_memories_with_facets(api_client::to_id(project_id), endpoint);
        return Map{
            {"items", fetched["memories"]}, {"facets", fetched["facets"]}, {"source", "api"}};
    }
    throw std::runtime_error("No cached memories and no API key. Run 'tavrin sync' first.");
}

namespace {

bool member_equals(const Map& md, Names names, const std::string& wanted) {
    // An exact, case-sensitive comparison. A member that is missing or blank comes back as null,
    // which equals no text.
    return first_filled(md, names) == Value(wanted);
}

bool has_tag(const Map& md, const std::string& wanted) {
    const Value* tags = md.find("tags");
    if (tags == nullptr || !tags->is_list()) return false;
    // A tag must match whole: "api" does not find "api-v2".
    return std::ranges::find(tags->as_list(), Value(wanted)) != tags->as_list().end();
}

// Name, description and content, each "" when blank, joined by one space and lower-cased.
std::string search_haystack(const Value& row) {
    const Map& md = metadata_of(row);
    auto part = [](const Value& value) { return value.truthy() ? str(value) : ""; };
    return text::lower(part(first_filled(md, {"name"})) + " " +
                       part(first_filled(md, {"description"})) + " " +
                       part(first_filled(require_row(row), {"content"})));
}

using text::given;

}  // namespace

// Keeps the rows that pass every given filter, in their original order; a filter that is not given
// lets all rows through.
List filter_memories(const List& items, const MemoryFilter& filter) {
    // Checked up front because metadata_of accepts any row and the search text, which does check,
    // is not built for each one. A malformed row thus throws whichever filters are set.
    for (const Value& row : items) require_row(row);
    const std::string needle = given(filter.search) ? text::lower(*filter.search) : "";
    List kept;
    for (const Value& row : items) {
        const Map& md = metadata_of(row);
        // The search text comes last, so it is built only for rows that passed the other filters
        // and only when there is something to search for.
        const bool passes =
            (!given(filter.category) || member_equals(md, {"category"}, *filter.category)) &&
            (!given(filter.source_agent) ||
             member_equals(md, {"sourceAgent", "source_agent"}, *filter.source_agent)) &&
            (!given(filter.tag) || has_tag(md, *filter.tag)) &&
            (needle.empty() || search_haystack(row).find(needle) != std::string::npos);
        if (passes) kept.push_back(row);
    }
    return kept;
}

// Tries an exact match, then a prefix, then any substring, and stops at the first that finds rows.
// With keys "api", "api-style" and "rest-api", "api" is exact, "api-" is fuzzy with one row, "ap"
// gives two candidates, and "rest" is fuzzy.
KeyMatch resolve_key(const List& items, std::string_view key) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    // keys[i] belongs to items[i]; rows_where relies on the two staying parallel.
    for (const Value& row : items) keys.push_back(memory_key(row));
    auto rows_where = [&](auto&& matches) {
        List rows;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (matches(keys[i])) rows.push_back(items[i]);
        return rows;
    };
    // Several rows may share a key, in different scopes for instance, so an exact match can still
    // return more than one row.
    if (List exact = rows_where([&](const std::string& k) { return k == key; }); !exact.empty())
        return {std::move(exact), "exact"};
    List pool = rows_where([&](const std::string& k) { return k.starts_with(key); });
    if (pool.empty())
        pool = rows_where([&](const std::string& k) { return k.find(key) != std::string::npos; });
    if (pool.empty()) return {{}, "none"};
    // Chosen before the pool is moved into the result, since its size is not dependable after
    // that.
    const char* kind = pool.size() == 1 ? "fuzzy" : "candidates";
    return {std::move(pool), kind};
}

// ---- Writes --------------------------------------------------------------------------------

void detail::writethrough_cache(const fs::path& repo_root, const Value& entry) {
    // The new entry replaces every cached row with the same key and goes to the end of the list.
    // An unusable cache counts as empty, so the file then holds this entry alone.
    const std::string key = memory_key(entry);
    List merged;
    // A row that is not a map has no key, so it can never be the one replaced: keep it.
    for (Value& row : detail::read_cache(repo_root).value_or(List{}))
        if (!row.is_map() || memory_key(row) != key) merged.push_back(std::move(row));
    merged.push_back(entry);
    const std::string text =
        json::dump(Value(std::move(merged)),
                   {.layout = json::Layout::indented, .indent = 2, .ensure_ascii = true});
    // A failed write leaves the cache as it was; the next sync brings the memory in anyway.
    if (!repository_files::RepositoryFiles(repo_root).usable_folder(paths::platform_dir(repo_root)))
        return;
    (void)repository_files::RepositoryFiles(repo_root).write(paths::memories_file(repo_root), text,
                                                             {.create_parents = true});
}

std::string invalid_category_message(std::string_view category) {
    std::string listed;
    // Read from the same list check_save tests against, so the message cannot drift from the
    // check.
    for (std::string_view valid : VALID_MEMORY_CATEGORIES)
        listed += (listed.empty() ? "" : ", ") + std::string(valid);
    return "Invalid category '" + std::string(category) + "'. Must be one of: " + listed;
}

namespace {

// Runs before the upload and the cache write, so a refused save changes nothing.
void check_save(const MemorySave& memory, const Value& target_id) {
    if (std::ranges::find(VALID_MEMORY_CATEGORIES, memory.category) ==
        VALID_MEMORY_CATEGORIES.end())
        throw std::invalid_argument(invalid_category_message(memory.category));
    if (memory.scope != "project" && memory.scope != "team" && memory.scope != "system")
        throw std::invalid_argument("Invalid hosted memory scope '" + memory.scope + "'");
    // Only the team scope may go without an id; the upload takes an optional one.
    if (target_id.is_null() && memory.scope != "team")
        throw std::invalid_argument(memory.scope + " scope requires an ID");
    if (memory.key == "." || memory.key == "..")
        throw std::invalid_argument("Invalid memory key '" + *memory.key + "'");
}

// The provenance and description of a save, under snake_case names (what is sent) or camelCase
// names (what the built answer shows).
Map save_metadata(const MemorySave& memory, const std::string& source_agent, bool camel_case) {
    Map md{{"name", memory.name},
           {"category", memory.category},
           {camel_case ? "sourceAgent" : "source_agent", source_agent},
           {camel_case ? "sourceTool" : "source_tool", memory.source_tool}};
    // An empty description or tag list is left out rather than sent as an empty value.
    if (memory.description && !memory.description->empty())
        md.set("description", *memory.description);
    if (memory.tags && !memory.tags->empty())
        md.set("tags", List(memory.tags->begin(), memory.tags->end()));
    return md;
}

// An id of digits as an integer; any other id as it is.
Value integer_id(const Value& id) {
    if (!id.is_string()) return id;
    const std::string& text = id.as_string();
    std::int64_t number = 0;
    // The whole text must be a number that fits 64 bits: "42" becomes 42, while "42a", an empty
    // text and an overflowing number keep their text form.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() ? Value(number) : id;
}

}  // namespace

Value save_memory(const Value& project_id, const api_client::Endpoint& endpoint,
                  const MemorySave& memory) {
    const Value target_id = memory.scope_id.is_null() ? project_id : memory.scope_id;
    check_save(memory, target_id);
    // Settled once, so the upload, the cached row and the built answer name the same memory.
    const std::string key =
        memory.key && !memory.key->empty() ? *memory.key : slugify_memory_key(memory.name);
    const std::string source_agent = adapter_registry::detect_source_agent_name();
    Map metadata = save_metadata(memory, source_agent, false);
    const Map payload{
        {"key", key}, {"content", memory.content}, {"metadata", metadata}, {"force", memory.force}};
    Value result = api_client::upload_scoped_memory(
        memory.scope, api_client::to_optional_id(target_id), endpoint, payload);
    // Comes after the upload, so an upload that throws leaves the cache untouched. Only project
    // memories are mirrored.
    if (memory.repo_root && memory.scope == "project")
        detail::writethrough_cache(*memory.repo_root,
                                   Map{{"contextType", std::string(MEMORY_PREFIX) + key},
                                       {"content", memory.content},
                                       {"metadata", std::move(metadata)}});
    // A reply that carries the memory is passed on as it came. Otherwise the answer is built from
    // what was sent, with the metadata made anew under camelCase names.
    if (result["memory"].is_map()) return result;
    return Map{{"memory", Map{{"key", key},
                              {"scope", memory.scope},
                              {"scopeId", integer_id(target_id)},
                              {"content", memory.content},
                              {"metadata", save_metadata(memory, source_agent, true)},
                              {"status", "active"}}},
               {"operation", "updated"}};
}

}  // namespace tavrin::memories
