#pragma once
// Which API key goes to which base URL: the layers a key and a URL come from, and the policy
// that keeps a repository from sending the user's key to a host of its choosing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"

namespace tavrin::api_credentials {

namespace fs = std::filesystem;

// The hosted service's base URL when nothing else is configured.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.tavrin.dev";

// The repository-local layer alone: `api_key` when non-empty, else the non-empty value of the
// variable named by `api_key_env` (only a variable whose name begins with "TAVRIN_"); and
// `api_url` when set. Both none for an empty configuration, and for one whose credential
// settings this machine did not write (written_credentials), which is then named in one warning.
struct LocalApiKey {
    std::optional<std::string> api_key;
    std::optional<std::string> api_url;
};
LocalApiKey resolve_local_api_key(const fs::path& repo_root,
                                  const local_config::LocalConfig& config);

// Whether an address may carry the API key, or open in the person's browser: "https://", or
// plain "http://" only to localhost, 127.0.0.1 or ::1, where the traffic never leaves the
// machine. The prefix tests are literal.
bool api_url_is_permitted(std::string_view url);

// The API key and base URL, each falling through on its own: TAVRIN_API_KEY / TAVRIN_API_URL
// when non-empty, then the local layer (only in a repository), then the global configuration (a
// present key taken even when empty), then no key and DEFAULT_API_URL; each URL as the rule
// below lets it. `repo_root` and `repository_config` are the repository the command runs in and
// its configuration as the caller read it; the overload without them is for outside any
// repository.
//
// A key is bound to its origin: neither a repository nor the environment it starts an agent
// with can send the user's stored key to a host of its choosing. The local layer counts only as
// this machine wrote it: `api_key`, `api_key_env` and `api_url` of a local configuration are
// used only when they match the record of what this machine wrote there
// (written_credentials::recorded); otherwise, whatever git says of the file, they came with the
// repository, an archive or a template and are ignored, with one warning naming the file and
// `tavrin setup` (the project id and the other keys still count). A URL the user chose is the
// global `api_url`, or the default when there is none; loopback ones are no exception:
// TAVRIN_API_URL naming another is used only together with TAVRIN_API_KEY, or when no key is
// stored at all, and is otherwise ignored with one warning naming it; a local `api_url` naming
// another is used only with the local configuration's own `api_key` (and no TAVRIN_API_KEY),
// and is otherwise ignored with one warning naming it. A variable the
// repository's agent settings set (agent_settings_variables) is the repository's, whatever the
// environment holds: TAVRIN_API_KEY, TAVRIN_API_URL or the variable `api_key_env` names is then
// not read, with one warning. Those settings are read only when such a variable is in the
// environment.
//
// The final URL must start "https://", or "http://" with host localhost, 127.0.0.1 or ::1;
// otherwise errors::CommandError "API URL must use HTTPS: " followed by the URL.
api_client::Endpoint resolve_api_context(const fs::path& repo_root,
                                         const local_config::LocalConfig& repository_config);
api_client::Endpoint resolve_api_context();

// The key resolve_api_context takes outside any repository (TAVRIN_API_KEY, else the stored
// one, else empty), without choosing a URL for it: nothing is said.
std::string key_in_use();

// The base URL for a key the person gives, or signs in for, now rather than the stored one: as
// with a key of the environment, TAVRIN_API_URL when set, else the URL the user chose; never one
// a repository names, in its configuration or in the agent settings of the repository the
// working directory is in. Refuses a URL that may not carry a key as resolve_api_context does.
std::string url_for_new_key();

}  // namespace tavrin::api_credentials
