// The memory group's write commands: `add` (also `save`) writes one memory to the personal tree
// or a hosted scope, `archive` and `restore` change whether one memory is in circulation. Each
// prints one success line set for a person, or with --json one contract line and nothing else;
// every refusal ends the run with status 1.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/commands/common/context_scope.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/memory/memory_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::memory_cmd {

namespace fs = std::filesystem;

namespace {

context_target::ContextTarget target_of(std::string_view scope, bool local,
                                        const std::optional<std::int64_t>& team_id,
                                        const std::optional<std::int64_t>& system_id) {
    return context_target::resolve_context_target(
        scope, {.local = local, .team_id = team_id, .system_id = system_id});
}

// What one save did: the key, whether it created or updated the memory, the personal file, and
// the row its contract item is built from.
struct Saved {
    std::string key;
    std::string operation;
    std::optional<fs::path> path;
    Value row;
};

Map personal_row(const AddOptions& options, const std::string& key,
                 const std::string& source_agent) {
    return Map{{"key", key},
               {"scope", "personal"},
               {"status", "active"},
               {"content", options.content},
               {"metadata",
                Map{{"name", options.name},
                    {"category", options.category},
                    {"description", options.description ? Value(*options.description) : Value()},
                    {"tags", List(options.tags.begin(), options.tags.end())},
                    {"source_agent", source_agent},
                    {"source_tool", "cli"}}}};
}

Saved save_personal(const AddOptions& options) {
    const std::string source_agent = adapter_registry::detect_source_agent_name();
    personal_tree::Saved saved;
    try {
        saved = personal_tree::save_personal_memory({.name = options.name,
                                                     .content = options.content,
                                                     .source_tool = "cli",
                                                     .category = options.category,
                                                     .description = options.description,
                                                     .tags = options.tags,
                                                     .key = options.key,
                                                     .source_agent = source_agent,
                                                     .only_if_new = !options.force});
    } catch (const personal_tree::PersonalContextError& error) {
        context_scope::fail(options.as_json, error.what());
    }
    return Saved{saved.key, saved.replaced ? "updated" : "created",
                 personal_tree::memory_path(saved.key),
                 personal_row(options, saved.key, source_agent)};
}

Saved save_hosted(const AddOptions& options, const context_target::ContextTarget& target) {
    Value result;
    try {
        result = memories::save_memory(target.scope_id, target.endpoint(),
                                       {.name = options.name,
                                        .content = options.content,
                                        .source_tool = "cli",
                                        .category = options.category,
                                        .description = options.description,
                                        .tags = options.tags,
                                        .key = options.key,
                                        .repo_root = target.repo_root,
                                        .scope = target.scope,
                                        .scope_id = target.scope_id,
                                        .force = options.force});
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::invalid_argument& error) {
        context_scope::fail(options.as_json, error.what());
    } catch (const std::runtime_error& error) {
        context_scope::fail(options.as_json, std::string("Failed to save memory: ") + error.what());
    }
    const Value& memory = result["memory"];
    const Value& operation = result["operation"];
    return Saved{str(memory["key"]), operation.is_string() ? operation.as_string() : "updated",
                 std::nullopt, memory.is_map() ? memory : Value(Map{})};
}

void print_saved(const AddOptions& options, const context_target::ContextTarget& target,
                 const Saved& saved) {
    const std::string key = output::escape(saved.key);
    output::success("Memory saved: " + output::escape(options.name) + " [dim](" + key + ", " +
                    target.scope + ")[/dim]");
    output::Console& console = output::console();
    if (saved.path)
        console.print("  [dim]saved to your personal (local) context — " +
                      output::escape(saved.path->string()) + "[/dim]");
    console.print("  [dim]recall with: tavrin memory show " + key + "[/dim]");
}

}  // namespace

void add(const AddOptions& options) {
    const context_target::ContextTarget target =
        target_of(options.scope, options.local, options.team_id, options.system_id);
    const Saved saved = target.hosted() ? save_hosted(options, target) : save_personal(options);
    if (target.fell_back_to_local())
        context_scope::notice(options.as_json, context_scope::FELL_BACK_NOTICE, output::warning);
    if (options.as_json) {
        context_scope::emit_mutation("memory", saved.operation,
                                     contract_memory(saved.row, target.scope, target.scope_id));
        return;
    }
    print_saved(options, target, saved);
}

void change_archive_state(const ArchiveOptions& options, bool archived) {
    const context_target::ContextTarget target =
        target_of(options.scope, false, options.team_id, options.system_id);
    const auto failed = [&](const std::exception& error) {
        context_scope::fail(options.as_json, std::string("Failed to ") +
                                                 (archived ? "archive" : "restore") +
                                                 " memory: " + error.what());
    };
    try {
        if (target.hosted())
            api_client::set_scoped_memory_archived(target.scope,
                                                   api_client::to_optional_id(target.scope_id),
                                                   options.key, archived, target.endpoint());
        else
            personal_tree::set_personal_memory_archived(options.key, archived);
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        failed(error);
    } catch (const std::invalid_argument& error) {
        failed(error);
    }
    const std::string operation = archived ? "archived" : "restored";
    if (options.as_json) {
        // The item names the memory and its new state only, never what the store holds.
        const Value row = Map{{"key", options.key}, {"status", archived ? "archived" : "active"}};
        context_scope::emit_mutation("memory", operation,
                                     contract_memory(row, target.scope, target.scope_id));
        return;
    }
    output::success("Memory " + operation + ": " + output::escape(options.key) + " [dim](" +
                    target.scope + ")[/dim]");
}

}  // namespace tavrin::memory_cmd
