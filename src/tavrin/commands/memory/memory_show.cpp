// `memory show`: where the command reads, the rows of every scope that applies (personal rows
// from the personal tree, project rows cache-first, owned, archived, team and system rows from the
// hosted service), merged and counted into facets before the filters; then the KEY lookup and the
// output: one contract line, one memory in full, or the compact index with its filter hints.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/commands/memory/memory_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/services/memory_reads.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::memory_cmd {

namespace fs = std::filesystem;

namespace {

// Where one run reads: the effective scope ("auto" through the context mode, else the resolved
// target's) with its repository, project, credential and the scope id of the contract.
struct Reading {
    std::string scope;
    std::optional<fs::path> repo_root;
    Value project_id;
    api_client::Endpoint endpoint;  // an empty key: not signed in
    Value target_scope_id;

    bool signed_in() const { return !endpoint.key.empty(); }
};

// What the output half works on.
struct Gathered {
    List memories;
    Value facets;
    std::string source = "personal";
    std::optional<std::string> key;  // cleared once a hosted read has applied it
};

Reading resolve_reading(const ShowOptions& options) {
    if (options.scope == "auto" && !options.local) {
        // Outside a connected repository "auto" reads the personal tree: no project, no key.
        const memory_reads::Where where =
            memory_reads::automatic(invocation_context::resolve_session({}));
        return {"auto", where.repo_root, where.project_id, where.endpoint, where.project_id};
    }
    context_target::ContextTarget target = context_target::resolve_context_target(
        options.scope,
        {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    return {target.scope, target.repo_root, target.scope_id, target.endpoint(), target.scope_id};
}

// The combinations refused before anything is read. `--owned` at "auto" means the connected
// project's owned rows, as `--scope project --owned` reads them; outside a connected
// repository there is no project to own them, so it is refused like any scope but a project.
void check_combinations(Reading& reading, const ShowOptions& options) {
    if (reading.scope == "auto" && options.status == "archived")
        throw errors::UsageError("--status archived requires an explicit --scope");
    if (!options.owned) return;
    if (reading.scope == "auto" && !reading.project_id.is_null()) reading.scope = "project";
    if (reading.scope != "project")
        throw errors::UsageError("--owned is only valid for project scope");
}

List personal_rows(const Reading& reading, const ShowOptions& options) {
    if (reading.scope != "auto" && reading.scope != "personal") return {};
    // The contract of a connected repository carries the project's rows only.
    if (options.as_json && reading.scope == "auto" && !reading.project_id.is_null()) return {};
    return personal_tree::load_personal_memories(options.status == "archived");
}

Value facets_or_empty(const Value& facets) {
    if (facets.is_map()) return facets;
    return Map{{"categories", List{}}, {"sourceAgents", List{}}, {"tags", List{}}};
}

[[noreturn]] void fail_read(std::string_view scope, const std::exception& error) {
    diag(std::string(scope) + " memories unavailable (" + error.what() + ")");
    throw errors::Exit(1);
}

// One hosted read: the service filters and counts the facets itself.
void read_hosted(Gathered& gathered, std::string_view scope, const Value& scope_id,
                 const Reading& reading, const ShowOptions& options,
                 std::optional<bool> resolved = std::nullopt) {
    api_client::ScopedMemoriesFilter filter{.category = options.category,
                                            .source_agent = options.source_agent,
                                            .tag = options.tag,
                                            .key = options.key,
                                            .search = options.search,
                                            .resolved = resolved,
                                            .status = options.status};
    Value answer;
    try {
        answer = api_client::fetch_scoped_memories_with_facets(
            scope, api_client::to_optional_id(scope_id), reading.endpoint, filter);
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        fail_read(scope, error);
    } catch (const std::invalid_argument& error) {
        fail_read(scope, error);
    }
    gathered.memories = memory_reads::memory_rows(answer["memories"]);
    gathered.facets = facets_or_empty(answer["facets"]);
    gathered.source = std::string(scope);
    gathered.key.reset();
}

void read_team_or_system(Gathered& gathered, const Reading& reading, const ShowOptions& options) {
    if (!reading.signed_in())
        throw errors::UsageError("--scope " + reading.scope +
                                 " requires a signed-in, user-scoped credential");
    // A team read without an id goes to the credential's own team.
    const std::optional<std::int64_t> id =
        reading.scope == "team" ? options.team_id : options.system_id;
    read_hosted(gathered, reading.scope, id ? Value(*id) : Value(), reading, options);
}

// The project's rows are missing: for a linked project a notice, and under --json the end of the
// run.
void report_project_failure(const std::string& failure, bool as_json) {
    const std::string notice = "project memories unavailable (" + failure;
    if (as_json) {
        diag(notice + ")");
        throw errors::Exit(1);
    }
    diag(notice + "); showing personal scope");
}

// Personal and repository rows merged (the repository's win a key), facets of them all, then the
// filters.
void merge_and_filter(Gathered& gathered, const List& personal, const Reading& reading,
                      const ShowOptions& options) {
    const memory_reads::Where where =
        reading.scope == "personal"
            ? memory_reads::Where{}
            : memory_reads::Where{reading.repo_root, reading.project_id, reading.endpoint};
    memory_reads::Read read =
        memory_reads::read(where, personal, /*project_scope=*/reading.scope == "project");
    if (read.project_failure) report_project_failure(*read.project_failure, options.as_json);
    gathered.memories = std::move(read.memories);
    gathered.source = std::move(read.source);
    gathered.facets = memories::compute_facets(gathered.memories);
    gathered.memories =
        memories::filter_memories(gathered.memories, {.search = options.search,
                                                      .category = options.category,
                                                      .source_agent = options.source_agent,
                                                      .tag = options.tag});
}

Gathered gather(Reading& reading, const ShowOptions& options) {
    check_combinations(reading, options);
    const List personal = personal_rows(reading, options);
    Gathered gathered{.key = options.key};
    if (reading.scope == "team" || reading.scope == "system") {
        read_team_or_system(gathered, reading, options);
        return gathered;
    }
    const bool project = reading.scope == "project";
    if (project && reading.project_id.is_null() && !reading.repo_root)
        throw errors::UsageError("--scope project requires a connected project");
    if (project && (options.status == "archived" || options.owned)) {
        if (reading.project_id.is_null() || !reading.signed_in())
            throw errors::UsageError(
                "owned or archived project memory requires a signed-in credential");
        read_hosted(gathered, "project", reading.project_id, reading, options, false);
        return gathered;
    }
    merge_and_filter(gathered, personal, reading, options);
    return gathered;
}

// ---- Output ---------------------------------------------------------------------------------

void narrow_to_key(Gathered& gathered) {
    if (!gathered.key || gathered.key->empty()) return;
    const std::string& key = *gathered.key;
    memories::KeyMatch match = memories::resolve_key(gathered.memories, key);
    gathered.memories = std::move(match.memories);
    if (match.kind == "fuzzy")
        diag("no exact key '" + key + "'; showing '" +
             memories::memory_key(gathered.memories.front()) + "'");
    else if (match.kind == "candidates")
        diag("no exact key '" + key + "'; " + std::to_string(gathered.memories.size()) +
             " partial matches:");
    else if (match.kind == "none")
        diag("no memory matching key '" + key + "'");
}

void emit_contract(const Gathered& gathered, const std::string& default_scope,
                   const Value& target_scope_id) {
    List items;
    items.reserve(gathered.memories.size());
    for (const Value& row : gathered.memories)
        items.push_back(contract_memory(row, default_scope, target_scope_id));
    json_contract::emit(
        json_contract::build(json_contract::ModelId::MemoriesData,
                             Map{{"memories", std::move(items)}, {"facets", gathered.facets}}));
}

// The row's own scope when it names one, else the read's.
std::string scope_label(const Value& row, const std::string& default_scope) {
    const Value* scope = row.get("scope");
    return scope && scope->truthy() ? str(*scope) : default_scope;
}

std::string index_line(const Value& row, const std::string& default_scope) {
    const std::string key = memories::memory_key(row);
    const Value& metadata = row["metadata"];
    const Value& name = metadata["name"];
    const Value& description = metadata["description"];
    std::string line = "[dim]\\[" + output::escape(scope_label(row, default_scope)) +
                       "][/dim] [bold]" + output::escape(key) + "[/bold]";
    if (name.truthy() && str(name) != key) line += "  " + output::escape(str(name));
    if (description.truthy()) line += "  [dim]— " + output::escape(str(description)) + "[/dim]";
    return line;
}

void print_index(const List& rows, const std::string& default_scope) {
    const std::size_t shown = std::min(rows.size(), BROWSE_CAP);
    for (std::size_t i = 0; i < shown; ++i)
        output::console().print(index_line(rows[i], default_scope));
    if (rows.size() > BROWSE_CAP)
        diag("showing " + std::to_string(BROWSE_CAP) + " of " + std::to_string(rows.size()) +
             " — narrow with a key, -q, or --category");
}

// One facet list, each value escaped so that it prints literally.
std::string facet_text(const Value& facets, std::string_view name) {
    std::vector<std::string> values;
    if (const Value* list = facets.get(name); list && list->is_list())
        for (const Value& value : list->as_list()) values.push_back(output::escape(str(value)));
    return fmt(values);
}

void print_footer(const Value& facets) {
    const std::string categories = facet_text(facets, "categories");
    const std::string tags = facet_text(facets, "tags");
    const std::string sources = facet_text(facets, "sourceAgents");
    output::Console& console = output::console();
    if (output::is_decorated()) {
        console.print("\n[dim]Filter by:[/dim]");
        console.print("  [dim]category[/dim] " + categories);
        console.print("  [dim]tag[/dim]      " + tags);
        console.print("  [dim]source[/dim]   " + sources);
        return;
    }
    console.print("filters: category=" + categories + " | tag=" + tags + " | source=" + sources);
}

void print_outcome(Gathered& gathered, const Value& target_scope_id, bool as_json) {
    narrow_to_key(gathered);
    const std::string default_scope = display_scope(gathered.source);
    if (as_json) {
        emit_contract(gathered, default_scope, target_scope_id);
        return;
    }
    if (gathered.key && !gathered.key->empty() && gathered.memories.size() == 1) {
        const Value& row = gathered.memories.front();
        print_full(row, scope_label(row, default_scope));
        return;
    }
    if (gathered.memories.empty())
        diag("No memories found for the current filters.");
    else
        print_index(gathered.memories, default_scope);
    print_footer(gathered.facets);
}

}  // namespace

void show(const ShowOptions& options) {
    Reading reading = resolve_reading(options);
    Gathered gathered = gather(reading, options);
    print_outcome(gathered, reading.target_scope_id, options.as_json);
}

}  // namespace tavrin::memory_cmd
