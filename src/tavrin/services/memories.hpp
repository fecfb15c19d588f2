#pragma once
// The memory domain that the command line and the MCP server share: memory categories, the rule
// that turns a memory's name into its key, the key of a row of any shape, the one public record
// a memory leaves the domain as, its facets; then the cache-first read of a project's memories,
// filtering, the forgiving key match and the save to a hosted scope with its local write-through.
//
// A memory row is a map in the context wire shape, as the hosted service, the repository's
// memories cache, the personal tree and older versions of each hold it: "memory:<key>" under
// `contextType` (or `context_type`, or a bare `key`), `content`, `metadata` and, where known,
// `scope`, `scopeId`, `status`, `enabled` and `conflict`. A value is blank when it is null,
// false, zero or an empty text, list or map.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/config/memory_keys.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::memories {

namespace fs = std::filesystem;

// ---- Records, keys and facets ----------------------------------------------------------------

// The memory categories ("project" the default) and the key a name turns into, shared with the
// personal tree.
using memory_keys::slugify_memory_key;
using memory_keys::VALID_MEMORY_CATEGORIES;

// The key of a row: the text after "memory:" of its `contextType` (else `context_type`), else
// its `key` as text, else "". Raises std::invalid_argument when the row is not a map.
std::string memory_key(const Value& m);

struct PublicMemoryDefaults {
    // Where the caller read the row from: a row that names no owner of its own gets this scope,
    // and this id when the row's scope is this scope.
    std::string default_scope = "project";
    Value default_scope_id;
};

// The stable form of a memory, whatever row it came from: key, scope, scopeId, content,
// metadata {name, category, sourceAgent, then description, tags, sourceTool, actorId, actorKind
// when set}, status, and conflict (true) only for a flagged memory. Values are carried over as
// they stand. Raises std::invalid_argument when the row is not a map.
Map public_memory(const Value& memory, const PublicMemoryDefaults& defaults = {});

// {categories, sourceAgents, tags}: the distinct non-blank values of the whole list, each sorted
// by code point. Raises std::invalid_argument when an element is not a map.
Map compute_facets(const List& memories);

// ---- Reads ---------------------------------------------------------------------------------

// The full memory corpus of a project: {items, facets, source}. From the cache ("cache",
// facets computed here) whenever one exists, even empty; else from the hosted service ("api",
// the service's facets; nothing cached) when a key and a project id are given; else
// std::runtime_error "No cached memories and no API key. Run 'tavrin sync' first.". The API
// client's errors propagate.
Map load_memories(const std::optional<fs::path>& repo_root, const Value& project_id,
                  const api_client::Endpoint& endpoint);

struct MemoryFilter {
    std::optional<std::string> search;  // case-insensitive, over name, description and content
    std::optional<std::string> category;
    std::optional<std::string> source_agent;
    std::optional<std::string> tag;  // a whole tag
};

// The rows that pass every filter that is set and not empty, in their order. Raises
// std::invalid_argument when a row is not a map.
List filter_memories(const List& items, const MemoryFilter& filter = {});

// How a typed key matched: "exact" (every row of that key), "fuzzy" (one row), "candidates"
// (several rows) or "none" (no row).
struct KeyMatch {
    List memories;
    std::string kind;
};

// Exact key matches first; else the rows whose key begins with `key`; only when there is none
// of those, the rows whose key holds it anywhere. Case-sensitive. Raises std::invalid_argument
// when a row is not a map.
KeyMatch resolve_key(const List& items, std::string_view key);

// ---- Writes --------------------------------------------------------------------------------

// The surfaces a memory is saved through, as its provenance names them: the command line and the
// MCP server.
inline constexpr std::string_view CLI_SOURCE_TOOL = "cli";
inline constexpr std::string_view MCP_SOURCE_TOOL = "mcp";

// The refusal of a category outside VALID_MEMORY_CATEGORIES, listing them.
std::string invalid_category_message(std::string_view category);

struct MemorySave {
    std::string name;
    std::string content;
    std::string source_tool;  // the calling surface: CLI_SOURCE_TOOL or MCP_SOURCE_TOOL
    std::string category = "project";
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> key;  // sent unchanged when not empty; else the slug of the name
    std::optional<fs::path> repo_root;
    std::string scope = "project";  // project, team or system
    Value scope_id;                 // the owner's id; the project id when null
    bool force = false;             // may overwrite a memory of the same key
};

// Saves one memory to a hosted scope with provenance stamped here (the detected source agent,
// which no caller can set), then, for a project save with a repository root, writes it through
// to the cache. Returns the service's answer when it holds a `memory` map, else {memory, operation
// "updated"} built from what was sent. Before anything is detected or sent it raises
// std::invalid_argument for a category outside VALID_MEMORY_CATEGORIES, a scope other than
// project, team and system, a missing id for a project or system save, and a key that is "." or
// ".." (such a key would address the collection rather than one memory). The API client's errors
// propagate; nothing is written through then.
Value save_memory(const Value& project_id, const api_client::Endpoint& endpoint,
                  const MemorySave& memory);

// Exposed for tests only.
namespace detail {

// The rows of the repository's memories cache (a JSON array, or a legacy object's `memories`
// array; a JSON value of another kind gives no rows), or none when there is no usable cache: no
// file, an unreadable file, bytes that are not UTF-8, text that is not JSON, or a legacy
// `memories` member that is not a list. Row elements are not validated.
std::optional<List> read_cache(const fs::path& repo_root);

// Upserts `entry` into the repository's memories cache: the rows of another key in their order,
// then `entry`, written as a pretty-printed, ASCII-only JSON array through "<name>.<pid>.tmp"
// and a rename. A cache that cannot be read counts as empty; any file-system failure is
// swallowed (the cache is only a shortcut until the next sync).
void writethrough_cache(const fs::path& repo_root, const Value& entry);

}  // namespace detail

}  // namespace tavrin::memories
