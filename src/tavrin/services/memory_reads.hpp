#pragma once
// The memories one read sees where personal and project memories meet: the personal rows merged
// under the project's rows, which come cache first with the hosted service as fallback. `memory
// show` and the MCP server's get_memories read through here, so an agent finds what a person
// finds, the memory it has just saved included.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::memory_reads {

namespace fs = std::filesystem;

// Where a read looks for project rows: the repository's cache, and the hosted project when an id
// and a key are given.
struct Where {
    std::optional<fs::path> repo_root;
    Value project_id;
    api_client::Endpoint endpoint;  // an empty key: not signed in
};

// Where an automatic read looks: a connected repository's project with its usable key; anywhere
// else the repository alone (its cache), with no project and no key.
Where automatic(const invocation_context::SessionContext& session);

// The elements of an answer's `rows` that are maps, in order: only maps are memories, and
// anything else is left out rather than failing the read.
List memory_rows(const Value& rows);

// One read: the rows, its source marker and why the project's rows are missing.
struct Read {
    List memories;  // the project's rows, then the personal rows whose key none of them has
    // "personal" when no project rows were loaded, the load's marker ("cache", "api"), "merged"
    // when both sides gave rows; a project-scope read with no rows is "project".
    std::string source = "personal";
    // Why the rows of a linked project could not be loaded; none when they were, or when there is
    // no project to load (a repository without one simply has no project rows).
    std::optional<std::string> project_failure;
};

// `personal` merged with the project rows found at `where` (none when it names neither a
// repository nor a project). Rows that are not maps are left out. Interrupts propagate.
Read read(const Where& where, const List& personal, bool project_scope = false);

}  // namespace tavrin::memory_reads
