#pragma once
// Where one rule, memory or skill operation goes: the user's personal tree, or a team, project or
// system on the hosted service. `decide_context_target` is the one decision (pure, shared with
// the MCP server, its value errors name scopes only); `resolve_context_target` is the command
// line's half, which gathers the repository, its project link and the credential first.
// Neither authorizes anything: the hosted service decides whether the user may write there.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::context_target {

namespace fs = std::filesystem;

// The scopes every --scope option accepts, in this order. "auto" means "project" when the
// repository's project is reachable (linked, with a credential) and "personal" otherwise.
inline constexpr std::array<std::string_view, 5> SCOPES{"auto", "personal", "team", "project",
                                                        "system"};

// The effective target of one operation.
struct ContextTarget {
    std::string requested_scope;  // as handed to the decision; a --local request is "personal"
    std::string scope;            // personal, team, project or system; never auto
    Value
        scope_id;  // the connected project, the team (possibly null), the system; null if personal
    std::optional<fs::path> repo_root;   // none outside a git repository
    std::optional<std::string> api_key;  // the hosted write's credential; none for personal
    std::string api_url;  // as resolved; the default for personal, which resolves no credential
    Value project_id;     // the project the repository is linked to, reachable or not; else null

    bool hosted() const { return scope != "personal"; }
    // An automatic choice that meant a hosted write (the repository is linked) but only the
    // personal context was reachable. An explicit personal request is a choice, not a fallback.
    bool fell_back_to_local() const {
        return scope == "personal" && requested_scope == "auto" && !project_id.is_null();
    }

    friend bool operator==(const ContextTarget&, const ContextTarget&) = default;
    // The hosted write's key and base URL (an empty key for personal).
    api_client::Endpoint endpoint() const { return {api_key.value_or(""), api_url}; }
};

struct TargetInputs {
    std::optional<fs::path> repo_root;
    // Set only when the project is really reachable (linked and a credential present); any
    // value that is not null, zero and "" included, makes "auto" mean "project".
    Value connected_project_id;
    std::optional<std::string> api_key;
    std::string api_url;
    std::optional<std::int64_t> team_id;
    std::optional<std::int64_t> system_id;
    Value linked_project_id;
};

// Decides the target of `scope` (already "personal" for a --local request). Raises
// std::invalid_argument: "unknown context scope: <scope>", "scope 'project' requires a connected
// project", "scope 'system' requires a system id", "scope '<effective>' requires a signed-in,
// user-scoped credential" (checked last).
ContextTarget decide_context_target(std::string_view scope, const TargetInputs& inputs);

struct TargetRequest {
    bool local = false;  // --local
    std::optional<std::int64_t> team_id;
    std::optional<std::int64_t> system_id;
};

// The target of `scope` for the working directory's repository: the decision over the
// repository, its project link and the credential the session resolution finds (a --local
// request is "personal"). Raises the decision's std::invalid_argument unchanged, for a caller
// that passes its message on as it stands (the MCP server); the credential lookup's
// errors::CommandError for an insecure base URL passes unchanged.
ContextTarget decide_in_working_directory(std::string_view scope,
                                          const TargetRequest& request = {});

// The target of the command line's --scope, --local, --team-id and --system-id for the working
// directory's repository; a personal request resolves no credential. Raises errors::UsageError for
// an unknown scope, --local with a hosted scope, and every refusal of the decision (same message,
// the decision's error nested); the credential lookup's errors::CommandError for an insecure base
// URL passes unchanged.
ContextTarget resolve_context_target(std::string_view scope, const TargetRequest& request = {});

}  // namespace tavrin::context_target
