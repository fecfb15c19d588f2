/*
 * Decides which context a command addresses and with which key and base URL. Control runs through
 * three layers: the outermost refuses bad scope words and option combinations, the middle one
 * gathers the session's facts for the working directory, and the innermost decides from its inputs
 * alone. The inner layers refuse with std::invalid_argument, which the outermost turns into a
 * usage error.
 */
#include "tavrin/core/context_target.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::context_target {
namespace {

bool known_scope(std::string_view scope) {
    return std::ranges::find(SCOPES, scope) != SCOPES.end();
}

std::string unknown_scope_message(std::string_view scope) {
    return "unknown context scope: " + std::string(scope);
}

Value optional_id(const std::optional<std::int64_t>& id) { return id ? Value(*id) : Value(); }

// The hosted owner of an effective scope.
Value scope_id_for(const std::string& scope, const TargetInputs& inputs) {
    // The refusal is reached only when "project" was asked for by name, since "auto" becomes
    // "project" only if a connected id exists.
    if (scope == "project") {
        if (inputs.connected_project_id.is_null())
            throw std::invalid_argument("scope 'project' requires a connected project");
        return inputs.connected_project_id;
    }
    // A missing team id is no error, unlike a missing system id: the scope id is then null.
    if (scope == "team") return optional_id(inputs.team_id);
    if (scope == "system") {
        if (!inputs.system_id) throw std::invalid_argument("scope 'system' requires a system id");
        return *inputs.system_id;
    }
    return Value();
}

}  // namespace

ContextTarget decide_context_target(std::string_view scope, const TargetInputs& inputs) {
    if (!known_scope(scope)) throw std::invalid_argument(unknown_scope_message(scope));
    std::string effective(scope);
    if (scope == "auto") effective = inputs.connected_project_id.is_null() ? "personal" : "project";
    Value scope_id = scope_id_for(effective, inputs);
    std::optional<std::string> api_key;
    // A personal target carries no key even when the inputs hold one.
    if (effective != "personal") {
        if (!inputs.api_key || inputs.api_key->empty())
            throw std::invalid_argument("scope '" + effective +
                                        "' requires a signed-in, user-scoped credential");
        api_key = inputs.api_key;
    }
    // The requested scope is kept beside the effective one: "auto" without a connected project
    // gives "auto" and "personal".
    return ContextTarget{std::string(scope),      effective,          std::move(scope_id),
                         inputs.repo_root,        std::move(api_key), inputs.api_url,
                         inputs.linked_project_id};
}

ContextTarget decide_in_working_directory(std::string_view scope, const TargetRequest& request) {
    // With `local` set, "auto" is passed on as "personal", so the target also records "personal"
    // as the requested scope.
    const bool personal = request.local || scope == "personal";
    // The personal tree is read and written here: no credential is resolved for it.
    const invocation_context::SessionContext session = invocation_context::resolve_session(
        {.force_local = personal, .resolve_credential = !personal});
    std::optional<std::string> api_key;
    std::string api_url = session.api_url();
    if (session.connected()) {
        api_key = session.api_key();
    } else if (!personal) {
        // Team and system requests need a credential even where no project is connected.
        api_key = session.endpoint().key;
        api_url = session.endpoint().url;
    }
    // Only a connected session supplies the id that decides the scope; the linked id below is
    // handed on regardless.
    const Value connected_project_id = session.connected() ? session.project_id() : Value();
    return decide_context_target(personal ? "personal" : scope,
                                 {.repo_root = session.repo_root(),
                                  .connected_project_id = connected_project_id,
                                  .api_key = api_key,
                                  .api_url = api_url,
                                  .team_id = request.team_id,
                                  .system_id = request.system_id,
                                  .linked_project_id = session.project_id()});
}

ContextTarget resolve_context_target(std::string_view scope, const TargetRequest& request) {
    // Tested before the session is resolved, so a mistyped scope fails without that work.
    if (!known_scope(scope)) throw errors::UsageError(unknown_scope_message(scope));
    if (request.local && scope != "auto" && scope != "personal")
        throw errors::UsageError("--local cannot be combined with a hosted --scope");
    try {
        return decide_in_working_directory(scope, request);
    } catch (const std::invalid_argument& refusal) {
        // The original refusal stays attached as the nested exception; exceptions of unrelated
        // types pass through unchanged.
        std::throw_with_nested(errors::UsageError(refusal.what()));
    }
}

}  // namespace tavrin::context_target
