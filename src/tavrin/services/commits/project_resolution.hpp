#pragma once
// Project resolution: which hosted project a repository's records belong to, asked of the
// service once (by the origin remote, credentials stripped) and remembered in the repository's
// local configuration. Every known failure comes back as a reason and a short code, never as an
// error: the caller keeps its records and asks again at the next sync.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::commits {

namespace fs = std::filesystem;

// Failure codes of resolution's own; the others are "unreachable", "bad_response" and the
// refusal codes of the API client.
inline constexpr std::string_view NOT_SIGNED_IN = "not_signed_in";
inline constexpr std::string_view NO_ORIGIN = "no_origin";
inline constexpr std::string_view CONFIG_UNWRITABLE = "config_unwritable";
// The local configuration does not parse: it is left as it is, so no id can be saved in it.
inline constexpr std::string_view CONFIG_UNREADABLE = "config_unreadable";
inline constexpr std::string_view UNREACHABLE = "unreachable";
inline constexpr std::string_view BAD_RESPONSE = "bad_response";

struct ProjectResolution {
    std::optional<std::int64_t> project_id;  // set only on full success
    std::optional<std::string> title;
    bool created = false;  // the service created the project for this question
    std::optional<std::string> reason;
    std::optional<std::string> code;
    // The local configuration as the link saved it; set only on full success.
    std::optional<local_config::LocalConfig> saved_config;

    bool ok() const { return project_id.has_value(); }
};

// Asks the service for the repository's project and saves its id (and the team id asked with,
// when there was one) in the local configuration. `team_id` null means the one of `config`, the
// configuration as the caller read it, if any. Never raises for a known failure.
ProjectResolution resolve_project_id(const fs::path& repo_root,
                                     const local_config::LocalConfig& config,
                                     const api_client::Endpoint& endpoint,
                                     const Value& team_id = Value());

// The project a run goes on with, and the configuration beside it.
struct ProjectLink {
    std::optional<ProjectResolution> resolution;  // none when the context was linked already
    Value project_id;                             // null when the repository stays unlinked
    local_config::LocalConfig config;
};

// The context's own project and configuration when it links a project; otherwise a resolution
// (as resolve_project_id, in the context's repository) and what it saved, or the context's
// configuration unchanged when it failed.
ProjectLink link_project(const invocation_context::SessionContext& context,
                         const api_client::Endpoint& endpoint, const Value& team_id = Value());

// What the reader can do about a failure code; the generic "next sync" advice for none, an
// empty code and codes without advice of their own.
std::string remedy(std::optional<std::string_view> code);

}  // namespace tavrin::commits
