/*
 * Builds the picture of its surroundings that one invocation works from. resolve_session gathers
 * in order the root, the configuration, the credential and, if asked, the repository key, then
 * hands them to decide_session, which does no lookups and fixes the mode once. A refused base URL
 * does not stop the gathering: its message travels in the inputs and surfaces as an error when
 * endpoint() is called. The accessors that need a repository throw in the same way, on use.
 */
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
    SessionContext context;
    context.endpoint_ = {inputs.api_key.value_or(""), inputs.api_url};
    // Must be set, like the endpoint, before api_key() is called below: that accessor reads both,
    // so a forced local session or an empty key counts as no key.
    context.force_local_ = inputs.force_local;
    const bool key = context.api_key().has_value();
    if (key && inputs.project_id.truthy())
        context.mode_ = SessionMode::connected;
    else if (key && inputs.repo_root && inputs.repo_key && !inputs.repo_key->empty())
        context.mode_ = SessionMode::resolvable;
    else
        context.mode_ = SessionMode::local;
    context.repo_root_ = inputs.repo_root;
    // Filled exactly when the root is, so files() and require_root() throw in the same cases.
    if (inputs.repo_root) context.files_.emplace(*inputs.repo_root);
    context.repo_key_ = inputs.repo_key;
    context.project_id_ = inputs.project_id;
    context.config_ = inputs.config;
    context.url_refusal_ = inputs.url_refusal;
    return context;
}

std::optional<std::string> SessionContext::api_key() const {
    if (force_local_ || endpoint_.key.empty()) return std::nullopt;
    return endpoint_.key;
}

const fs::path& SessionContext::require_root() const {
    if (!repo_root_) throw errors::CommandError("Not in a git repository");
    return *repo_root_;
}

const repository_files::RepositoryFiles& SessionContext::files() const {
    if (!files_) throw errors::CommandError("Not in a git repository");
    return *files_;
}

const api_client::Endpoint& SessionContext::endpoint() const {
    // Checked first, since the endpoint then holds an empty key and the default URL, which a
    // caller could mistake for a plain missing key.
    if (url_refusal_) throw errors::CommandError(*url_refusal_);
    return endpoint_;
}

namespace {

// The key and base URL bound together by the credential resolution. A refused base URL leaves
// no usable credential: a command meets the refusal where it asks for the endpoint.
void resolve_credential(SessionInputs& inputs) {
    try {
        api_client::Endpoint endpoint = inputs.repo_root ? api_credentials::resolve_api_context(
                                                               *inputs.repo_root, inputs.config)
                                                         : api_credentials::resolve_api_context();
        // Assigned only once the resolution has returned, so a refusal leaves the key unset and
        // the URL as the caller set it.
        inputs.api_key = std::move(endpoint.key);
        inputs.api_url = std::move(endpoint.url);
    } catch (const errors::CommandError& refusal) {
        best_effort::report("Resolving the API credential", refusal, {.audible = false});
        inputs.url_refusal = refusal.what();
    }
}

}  // namespace

SessionContext resolve_session(const InvocationOptions& options) {
    SessionInputs inputs{
        .repo_root = options.repo_root ? options.repo_root : repository_root::find_repo_root(),
        .force_local = options.force_local};
    if (inputs.repo_root) {
        // Conversion comes before the read, so that the configuration read below is the converted
        // one.
        if (options.may_write_config) local_config::convert_legacy_config(*inputs.repo_root);
        // The warning is turned off when the caller refuses an unreadable file, because the
        // exception below already names it.
        inputs.config =
            local_config::read_local_config(*inputs.repo_root, !options.refuse_unreadable_config);
        if (const auto& file = inputs.config.unreadable_file();
            file && options.refuse_unreadable_config)
            throw local_config::UnreadableConfigError(*file);
    }
    // Set before the credential is resolved: this value stands when resolution is skipped or
    // refused.
    inputs.api_url = std::string(api_credentials::DEFAULT_API_URL);
    if (options.resolve_credential) resolve_credential(inputs);
    if (inputs.repo_root) {
        inputs.project_id = inputs.config.project_id();
        if (options.derive_repo_key)
            inputs.repo_key = repo_identity::repo_key_for(*inputs.repo_root);
    }
    return decide_session(inputs);
}

fs::path require_repository_root() { return repository_root::get_repo_root(); }

local_config::LocalConfig repository_config(const fs::path& repo_root) {
    return local_config::read_local_config(repo_root);
}

SessionContext resolve_session(bool force_local, const std::optional<fs::path>& repo_root) {
    // Writing the configuration stays off here, so a legacy file is read without being converted.
    return resolve_session(InvocationOptions{
        .force_local = force_local, .repo_root = repo_root, .derive_repo_key = true});
}

}  // namespace tavrin::invocation_context
