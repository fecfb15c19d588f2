#include "tavrin/core/invocation_context.hpp"

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/repo_identity.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::invocation_context {

std::string_view session_mode_name(SessionMode mode) {
    switch (mode) {
        case SessionMode::connected:
            return "connected";
        case SessionMode::resolvable:
            return "resolvable";
        case SessionMode::local:
            break;
    }
    return "local";
}

SessionContext decide_session(const SessionInputs& inputs) {
    std::optional<std::string> key;
    if (!inputs.force_local && inputs.api_key && !inputs.api_key->empty()) key = inputs.api_key;

    SessionContext context;
    if (key && inputs.project_id.truthy())
        context.mode_ = SessionMode::connected;
    else if (key && inputs.repo_root && inputs.repo_key && !inputs.repo_key->empty())
        context.mode_ = SessionMode::resolvable;
    else
        context.mode_ = SessionMode::local;
    context.repo_root_ = inputs.repo_root;
    context.repo_key_ = inputs.repo_key;
    context.project_id_ = inputs.project_id;
    context.api_key_ = std::move(key);
    context.api_url_ = inputs.api_url;
    return context;
}

SessionContext resolve_session(bool force_local, const std::optional<fs::path>& repo_root) {
    SessionInputs inputs{.repo_root = repo_root ? repo_root : repository_root::find_repo_root(),
                         .force_local = force_local};
    try {
        auto [api_key, api_url] = api_credentials::resolve_api_context(inputs.repo_root);
        inputs.api_key = std::move(api_key);
        inputs.api_url = std::move(api_url);
    } catch (const errors::CommandError& error) {
        // The base URL was refused: no usable credential here. Network callers resolve their
        // own credential and meet the refusal where a key would be sent.
        best_effort::report("Resolving the API credential", error, {.audible = false});
        inputs.api_url = std::string(api_credentials::DEFAULT_API_URL);
    }
    if (inputs.repo_root) {
        const Map config = local_config::load_local_config(*inputs.repo_root);
        if (const Value* project_id = config.find("project_id")) inputs.project_id = *project_id;
        inputs.repo_key = repo_identity::repo_key_for(*inputs.repo_root);
    }
    return decide_session(inputs);
}

ContextMode resolve_context_mode(bool force_local) {
    const SessionContext session = resolve_session(force_local);
    if (session.connected())
        return {session.mode(), session.repo_root(), session.project_id(), session.api_key(),
                session.api_url()};
    return {SessionMode::local, session.repo_root(), Value(), std::nullopt, session.api_url()};
}

}  // namespace tavrin::invocation_context
