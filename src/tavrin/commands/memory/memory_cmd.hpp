#pragma once
// The `memory` group: durable, non-obvious facts shared across agents. Personal memories stay in
// the personal tree on this machine; project, team and system memories are held by the hosted
// service, and a repository keeps a cache of its project's. `memory show` gathers the rows of
// every scope that applies and prints a compact index, one memory in full, or one contract line.
// Every notice of the group goes to standard error, so that standard output carries only the
// view or the contract line an agent or the desktop app parses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/commands/common/context_scope.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::memory_cmd {

// The most rows the compact index lists; a longer list gets a notice pointing at the filters.
inline constexpr std::size_t BROWSE_CAP = 50;

// The markers of where a read's project rows came from, all shown as the scope "project".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> JSON_SCOPE_ALIASES{
    {{"cache", "project"}, {"api", "project"}, {"merged", "project"}}};

struct ShowOptions {
    std::optional<std::string> key;
    std::optional<std::string> search;
    std::optional<std::string> category;
    std::optional<std::string> source_agent;
    std::optional<std::string> tag;
    std::string scope = "auto";
    std::optional<std::int64_t> team_id;
    std::optional<std::int64_t> system_id;
    std::string status = "active";
    bool local = false;
    bool owned = false;
    bool as_json = false;
};

// The body of `memory show`. Usage errors (errors::UsageError) for option combinations that make
// no sense; a hosted read that fails, or a failed project load under `as_json`, ends the run with
// errors::Exit(1) after its notice. Every other outcome is exit status 0.
void show(const ShowOptions& options);

struct AddOptions : context_scope::ScopeOptions {
    std::string content;
    std::string name;
    std::string category = "project";
    std::optional<std::string> description;
    std::vector<std::string> tags;  // in the order given
    std::optional<std::string> key;
    bool force = false;
    // The surface saving it, for its provenance: the command line, or the MCP server, which runs
    // this command for its save tool.
    std::string source_tool{memories::CLI_SOURCE_TOOL};
};

// The body of `memory add` (and `memory save`): one memory written to the personal tree or upserted
// on a hosted scope, with its provenance stamped here. The personal path tests whether the key
// is taken and writes under one lock on the personal memory folder, so two concurrent adds of a
// key never both create it. A refusal or failure ends the run with errors::Exit(1) after its
// message; the target's refusals are usage errors.
void add(const AddOptions& options);

struct ArchiveOptions {
    std::string key;
    std::string scope = "auto";
    std::optional<std::int64_t> team_id;
    std::optional<std::int64_t> system_id;
    bool as_json = false;
};

// The body of `memory archive` (`archived` true) and `memory restore` (false): the personal
// memory moves between the active and archive folders, a hosted one is archived or restored by
// the service, which alone decides whether the caller may. A failure ends the run with
// errors::Exit(1) after its message.
void change_archive_state(const ArchiveOptions& options, bool archived);

// One notice line on standard error, as plain text (markup is not interpreted).
void diag(std::string_view message);

// The public label of a read's source marker: "project" for the markers of JSON_SCOPE_ALIASES,
// any other marker unchanged.
std::string display_scope(std::string_view source);

// The contract item of any memory row (cache, hosted, personal, or a minimal row of a write):
// the row's own `id` when it has one, else "<scope>:memory:<key>"; `owningScope` and `scopeId`
// from the row's public record, falling back to the given scope and, for that scope only, its
// id. Raises what the public record and the model raise for a row that is not a memory.
json_contract::Model contract_memory(const Value& memory, std::string_view default_scope,
                                     const Value& default_scope_id);

// One memory in full on the shared console: the title (scope, name, key), the category, tags
// and source agent, the description, an empty line and the body exactly as stored.
void print_full(const Value& memory, std::string_view scope);

// A facet list for the filter hints: the values joined by ", ", or "—" when that is empty.
std::string fmt(const std::vector<std::string>& values);

// Adds the `memory` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::memory_cmd
