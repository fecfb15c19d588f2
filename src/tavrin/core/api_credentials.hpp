#pragma once
// Which API key goes to which base URL: the layers a key and a URL come from, and the policy
// that keeps a repository from sending the user's key to a host of its choosing.

#include <optional>
#include <string>
#include <string_view>

#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"

namespace tavrin::api_credentials {

// The hosted service's base URL when nothing else is configured.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.tavrin.dev";

// The repository-local layer alone: `api_key` when non-empty, else the non-empty value of the
// variable named by `api_key_env` (only a variable whose name begins with "TAVRIN_"); and
// `api_url` when set. Both none for an empty configuration.
struct LocalApiKey {
    std::optional<std::string> api_key;
    std::optional<std::string> api_url;
};
LocalApiKey resolve_local_api_key(const local_config::LocalConfig& config);

// Whether an address may carry the API key, or open in the person's browser: "https://", or
// plain "http://" only to localhost, 127.0.0.1 or ::1, where the traffic never leaves the
// machine. The prefix tests are literal.
bool api_url_is_permitted(std::string_view url);

// The API key and base URL, each falling through on its own: TAVRIN_API_KEY / TAVRIN_API_URL
// when non-empty, then the local layer (only with a repository root), then the global
// configuration (a present key taken even when empty), then no key and DEFAULT_API_URL.
// `repository_config` is the repository's configuration as the caller read it; null outside a
// repository.
//
// A key is bound to its origin: a repository cannot send the user's key (from the environment
// or the global configuration) to a host of its choosing. A local `api_url` that is none of
// the URLs the user chose (TAVRIN_API_URL, the global `api_url`, the default), loopback ones
// included, is used only together with a key from that same local configuration's `api_key`;
// otherwise it is ignored, with one warning naming it.
//
// The final URL must start "https://", or "http://" with host localhost, 127.0.0.1 or ::1;
// otherwise errors::CommandError "API URL must use HTTPS: " followed by the URL.
api_client::Endpoint resolve_api_context(
    const local_config::LocalConfig* repository_config = nullptr);

}  // namespace tavrin::api_credentials
