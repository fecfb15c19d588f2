#pragma once
// What the commands over rules, memories and skills at a chosen scope share: the scope options of
// their command lines, and how their write commands report. Beside a contract line (`--json`)
// standard output holds that line alone, so every notice and failure goes to standard error as
// plain text; otherwise it is a console line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/utils/errors.hpp"

namespace CLI {
class App;
}

namespace tavrin::context_scope {

struct ScopeOptions {
    std::string scope = "auto";
    std::optional<std::int64_t> team_id;
    std::optional<std::int64_t> system_id;
    bool local = false;
    bool as_json = false;
};

// Declares --scope (one of the scope names, "auto" by default), --team-id, --system-id and
// --local (with `local_help`) on `command`, bound to `args`.
void add_scope_options(CLI::App& command, ScopeOptions& args, const char* local_help);

// The notice of an automatic write that could reach only the personal context.
inline constexpr std::string_view FELL_BACK_NOTICE =
    "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to "
    "the project.";

using ConsoleLine = void (*)(std::string_view markup);

// `markup` as plain text on standard error beside a contract line, else through `console_line`.
void notice(bool as_json, std::string_view markup, ConsoleLine console_line);

// The failure that ends a write command with `message` (plain text, escaped here) as its error
// line in the way of the output form, and status 1.
errors::CommandError failure(bool as_json, std::string_view message);

// The contract line of one write: {"primitive", "operation", "item"}.
void emit_mutation(std::string_view primitive, std::string_view operation,
                   const json_contract::Model& item);

}  // namespace tavrin::context_scope
