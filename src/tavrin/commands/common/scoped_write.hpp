#pragma once
// One item (a rule, a skill, a memory) written where the scope resolution points: the personal
// tree or a hosted scope. The sequence, the refusals and the report are this module's; a command
// gives what it stores and how it words it. The personal tree tests whether an item exists and
// writes it under one lock, so of two adders of one item only one creates it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/commands/common/context_scope.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/core/context_target.hpp"

namespace tavrin::scoped_write {

namespace fs = std::filesystem;

// The closing line of a hosted write whose item reaches the local cache only with a sync.
inline constexpr std::string_view SYNC_HINT = "  [dim]tavrin sync to update your local cache[/dim]";

// What one write stored, as the report needs it.
struct Written {
    std::string operation;                  // "created" or "updated"
    json_contract::Model item;              // the item of the contract line
    std::string saved_line;                 // the success line a person reads (markup)
    std::optional<fs::path> personal_file;  // where a personal write landed, shown after it
    std::string hint;                       // a last console line (markup); empty for none
};

using Save = std::function<Written(const context_target::ContextTarget&)>;

// What a command writes and how it words it.
struct Item {
    std::string_view primitive;  // the contract line's "primitive"
    // A warning shown once the target stands, before anything is written; empty for none.
    std::string first_notice;
    // An info line before a hosted write, without --json; empty for none.
    std::string hosted_announcement;
    // What the message of a failed hosted write (a runtime error) follows.
    std::string_view hosted_failure;
    // Whether a value error of the hosted save is a refusal shown as it is (the validation of
    // `memory add`), rather than an unexpected error.
    bool hosted_refusals = false;
    // Each stores the item at the target. The personal one raises
    // personal_tree::PersonalContextError for a refusal.
    Save save_personal;
    Save save_hosted;
};

// The "operation" a hosted answer names, as text; `fallback` when it names none.
std::string answered_operation(const Value& answer, std::string_view fallback);

// What a hosted creation wrote, from the service's `answer`, which must be the stored item (a
// std::runtime_error otherwise); "created" unless it names its operation. `public_item` makes
// the contract item of it; the report closes with the sync hint.
Written hosted_creation(const Value& answer, std::string_view primitive, std::string created_line,
                        const std::function<json_contract::Model(const Map&)>& public_item);

// Resolves the target of `scope`, writes `item` there and reports it: with --json one contract
// line {"primitive", "operation", "item"}, else the success line, the personal file and the
// hint; an automatic write that could reach only the personal context says so first. A refusal
// or a failed hosted write ends the command with status 1 after its message; a failed hosted
// write never falls back to the personal tree. The target's refusals are usage errors, and
// errors of no other kind are caught: they reach the root, which reports them.
void write(const context_scope::ScopeOptions& scope, const Item& item);

}  // namespace tavrin::scoped_write
