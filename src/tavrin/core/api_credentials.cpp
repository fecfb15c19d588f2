#include "tavrin/core/api_credentials.hpp"

#include <array>
#include <cstdlib>

#include "tavrin/core/local_config.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/url.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::api_credentials {
namespace {

constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "::1"};

// Only the tool's own variables may be named by a repository's api_key_env: any other name
// would let a cloned repository send an arbitrary secret of the environment as the API key.
constexpr std::string_view API_KEY_ENV_PREFIX = "TAVRIN_";

std::optional<std::string> non_empty_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

struct LocalLayer {
    std::optional<std::string> api_key;
    bool key_from_file = false;  // the configuration's own api_key, not an environment value
    std::optional<std::string> api_url;
};

LocalLayer read_local_layer(const local_config::LocalConfig& config) {
    using local_config::Key;
    LocalLayer layer{.api_url = config.text(Key::api_url)};
    if (auto key = config.text(Key::api_key)) {
        layer.api_key = std::move(key);
        layer.key_from_file = true;
    } else if (auto variable = config.text(Key::api_key_env)) {
        if (variable->starts_with(API_KEY_ENV_PREFIX))
            layer.api_key = non_empty_env(*variable);
        else
            log::warning_once("Ignoring api_key_env " +
                              text::without_control_characters(*variable) +
                              " in the repository configuration: only variables named " +
                              std::string(API_KEY_ENV_PREFIX) + "* are read");
    }
    return layer;
}

bool is_loopback_host(const std::optional<std::string>& host) {
    if (!host) return false;
    for (std::string_view loopback : LOOPBACK_HOSTS)
        if (*host == loopback) return true;
    return false;
}

}  // namespace

bool api_url_is_permitted(std::string_view url) {
    if (url.starts_with("https://")) return true;
    if (!url.starts_with("http://")) return false;
    return is_loopback_host(url::host_of(url));
}

LocalApiKey resolve_local_api_key(const local_config::LocalConfig& config) {
    LocalLayer layer = read_local_layer(config);
    return {std::move(layer.api_key), std::move(layer.api_url)};
}

api_client::Endpoint resolve_api_context(const local_config::LocalConfig* repository_config) {
    const Map global = settings::load_config();
    const Value* global_key = global.find("api_key");
    const Value* global_url_value = global.find("api_url");
    std::optional<std::string> global_url;
    if (global_url_value != nullptr && global_url_value->is_string())
        global_url = global_url_value->as_string();
    // The URL the user chose, before any repository has a say.
    const std::string user_url = global_url.value_or(std::string(DEFAULT_API_URL));

    api_client::Endpoint context{global_key ? global_key->string_or("") : "", user_url};
    bool key_from_local_file = false;
    bool url_from_local = false;
    if (repository_config) {
        LocalLayer local = read_local_layer(*repository_config);
        if (local.api_key) {
            context.key = std::move(*local.api_key);
            key_from_local_file = local.key_from_file;
        }
        if (local.api_url) {
            context.url = std::move(*local.api_url);
            url_from_local = true;
        }
    }
    if (auto key = non_empty_env("TAVRIN_API_KEY")) {
        context.key = std::move(*key);
        key_from_local_file = false;
    }
    if (auto url = non_empty_env("TAVRIN_API_URL")) {
        context.url = std::move(*url);
        url_from_local = false;
    }

    // A loopback address is no exception: on a shared machine any local user may listen there.
    const bool user_chose_url = context.url == user_url || context.url == DEFAULT_API_URL;
    if (url_from_local && !user_chose_url && !key_from_local_file) {
        log::warning_once("Ignoring api_url " + text::without_control_characters(context.url) +
                          " in the repository configuration: your API key is sent only to a "
                          "base URL you configured (TAVRIN_API_URL or api_url in " +
                          settings::get_config_file().string() + ")");
        context.url = user_url;
    }
    if (!api_url_is_permitted(context.url))
        throw errors::CommandError("API URL must use HTTPS: " +
                                   text::without_control_characters(context.url));
    return context;
}

}  // namespace tavrin::api_credentials
