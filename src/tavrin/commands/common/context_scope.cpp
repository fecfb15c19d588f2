/*
 * Binds the scope options to a command's argument struct and sends what a write reports to the
 * stream its output form calls for.
 */
#include "tavrin/commands/common/context_scope.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <vector>

#include "tavrin/core/context_target.hpp"
#include "tavrin/display/output.hpp"

namespace tavrin::context_scope {

void add_scope_options(CLI::App& command, ScopeOptions& args, const char* local_help) {
    const std::vector<std::string> scopes(context_target::SCOPES.begin(),
                                          context_target::SCOPES.end());
    // CLI11 writes into the members of args when it parses, so args has to outlive the command's
    // parse; a name outside the list is refused there.
    command.add_option("--scope", args.scope)->check(CLI::IsMember(scopes))->capture_default_str();
    command.add_option("--team-id", args.team_id);
    command.add_option("--system-id", args.system_id);
    command.add_flag("--local", args.local, local_help);
}

void notice(bool as_json, std::string_view markup, ConsoleLine console_line) {
    if (as_json)
        std::cerr << output::strip_markup(markup) << '\n' << std::flush;
    else
        console_line(markup);
}

errors::CommandError failure(bool as_json, std::string_view message) {
    return {as_json ? errors::FailureLine::plain : errors::FailureLine::console,
            output::escape(message)};
}

void emit_mutation(std::string_view primitive, std::string_view operation,
                   const json_contract::Model& item) {
    // The contract checks item only for being a map, so the fields of any item model pass through
    // unchanged.
    json_contract::emit(json_contract::build(
        json_contract::ModelId::ContextMutationData,
        Map{{"primitive", primitive}, {"operation", operation}, {"item", Value(item)}}));
}

}  // namespace tavrin::context_scope
