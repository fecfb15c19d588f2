// The memory group's write commands: `add` (also `save`) writes one memory to the personal tree
// or a hosted scope, `archive` and `restore` change whether one memory is in circulation. Each
// prints one success line set for a person, or with --json one contract line and nothing else;
// every refusal ends the run with status 1.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/commands/common/context_scope.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/common/scoped_write.hpp"
#include "tavrin/commands/memory/memory_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::memory_cmd {

namespace {

// The fields both stores of a memory take from the command line.
template <typename Memory>
Memory memory_fields(const AddOptions& options) {
    // Designated initializers must follow the order of declaration, so both memory types have to
    // declare these members in this order. What differs between the stores, such as the target and
    // the handling of `force`, is set by the callers afterwards.
    return Memory{.name = options.name,
                  .content = options.content,
                  .source_tool = options.source_tool,
                  .category = options.category,
                  .description = options.description,
                  .tags = options.tags,
                  .key = options.key};
}

// Rebuilds the saved memory as a row from the options instead of reading the file back, in the
// shape `contract_memory` takes. The key is a parameter because `options.key` may be unset; a
// description that was not given becomes null.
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
                    {"source_tool", options.source_tool}}}};
}

// The report of a memory saved under `key` at the target: the success line names the key and
// the scope, and the last line says how to recall it.
scoped_write::Written saved_memory(const AddOptions& options,
                                   const context_target::ContextTarget& target,
                                   const std::string& key, std::string operation,
                                   const Value& row) {
    // Escaped once for the two terminal lines. The contract item is built from the row itself and
    // must not carry the escapes.
    const std::string shown_key = output::escape(key);
    return {.operation = std::move(operation),
            .item = contract_memory(row, target.scope, target.scope_id),
            .saved_line = "Memory saved: " + output::escape(options.name) + " [dim](" + shown_key +
                          ", " + target.scope + ")[/dim]",
            .personal_file = std::nullopt,
            .hint = "  [dim]recall with: tavrin memory show " + shown_key + "[/dim]"};
}

scoped_write::Written save_personal(const AddOptions& options,
                                    const context_target::ContextTarget& target) {
    auto memory = memory_fields<personal_tree::PersonalMemory>(options);
    memory.source_agent = adapter_registry::detect_source_agent_name();
    // Without `force` the save may only create. The key is not tested here beforehand, because a
    // separate test would fall outside the lock that the save holds, and two concurrent adds could
    // both pass it.
    memory.only_if_new = !options.force;
    const personal_tree::Saved saved = personal_tree::save_personal_memory(memory);
    // Uses the key the save returned, so the report, the row and the file path below all name the
    // same memory even when no key was given.
    scoped_write::Written written =
        saved_memory(options, target, saved.key, saved.replaced ? "updated" : "created",
                     personal_row(options, saved.key, *memory.source_agent));
    // Set only for a personal save; `saved_memory` leaves it empty, and a hosted save keeps it so.
    written.personal_file = personal_tree::memory_path(saved.key);
    return written;
}

scoped_write::Written save_hosted(const AddOptions& options,
                                  const context_target::ContextTarget& target) {
    // The scope id goes into the memory and also into the call as an argument. Both come from the
    // same target and have to agree.
    auto memory = memory_fields<memories::MemorySave>(options);
    memory.repo_root = target.repo_root;
    memory.scope = target.scope;
    memory.scope_id = target.scope_id;
    memory.force = options.force;
    const Value result = memories::save_memory(target.scope_id, target.endpoint(), memory);
    // A reference into `result`, which therefore has to live until the report is built.
    const Value& stored = result["memory"];
    // The report follows the row the service answered with, including its key, not the options
    // sent. An answer whose `memory` is not a map is replaced by an empty one, so
    // `contract_memory` is handed a map either way.
    return saved_memory(options, target, str(stored["key"]),
                        scoped_write::answered_operation(result, "updated"),
                        stored.is_map() ? stored : Value(Map{}));
}

}  // namespace

void add(const AddOptions& options) {
    // Both callbacks hold `options` by reference, so they can be used only while this call is
    // running.
    scoped_write::write(
        options,
        {.primitive = "memory",
         .hosted_failure = "Failed to save memory: ",
         .hosted_refusals = true,
         .save_personal = [&](const auto& target) { return save_personal(options, target); },
         .save_hosted = [&](const auto& target) { return save_hosted(options, target); }});
}

void change_archive_state(const ArchiveOptions& options, bool archived) {
    // Settles on one target before anything changes, so a single run touches either the personal
    // folders or the service, never both.
    const context_target::ContextTarget target = context_target::resolve_context_target(
        options.scope, {.team_id = options.team_id, .system_id = options.system_id});
    // Always throws, so the code after the `try` block runs only once the change has succeeded.
    // With `archived` false the message starts "Failed to restore memory: ".
    const auto failed = [&](const std::exception& error) {
        throw context_scope::failure(options.as_json, std::string("Failed to ") +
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
        // Handlers are tried in order, so this one has to stay ahead of the broader ones; an
        // interruption then passes through unchanged instead of being reported as a failed
        // archive.
        throw;
    } catch (const std::runtime_error& error) {
        failed(error);
    } catch (const std::invalid_argument& error) {
        // `std::invalid_argument` is a logic error, not a runtime error, so the handler above does
        // not catch it. Other exception types leave the function unreported here.
        failed(error);
    }
    // The operation and the status use different words: a restore reports the operation
    // "restored", while the row below carries the status "active".
    const std::string operation = archived ? "archived" : "restored";
    if (options.as_json) {
        // The item names the memory and its new state only, never what the store holds.
        const Value row = Map{{"key", options.key}, {"status", archived ? "archived" : "active"}};
        // The row has no `id`, so the item gets a composed one: key "build" in the personal scope
        // becomes "personal:memory:build".
        context_scope::emit_mutation("memory", operation,
                                     contract_memory(row, target.scope, target.scope_id));
        // Leaves before the success line, which would otherwise join the contract line and break a
        // caller that parses the output.
        return;
    }
    // The key is the caller's own text and is escaped so that brackets in it are not taken for
    // markup.
    output::success("Memory " + operation + ": " + output::escape(options.key) + " [dim](" +
                    target.scope + ")[/dim]");
}

}  // namespace tavrin::memory_cmd
