#include "tavrin/core/api_credentials.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "tavrin/core/agent_settings_variables.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/core/written_credentials.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/transport.hpp"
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

// The environment's values of the tool's variables, less those the repository's agent settings
// set: an agent started with those settings hands them to every program it starts, the tool
// included, so a value there may be the repository's rather than the user's. The same holds for
// the variables of the connection, which the requests then leave out. The settings are read
// once, and only when a variable asked about is in the environment at all.
class UsersEnvironment {
  public:
    explicit UsersEnvironment(std::optional<fs::path> repo_root)
        : repo_root_(std::move(repo_root)) {}

    std::optional<std::string> value(const std::string& name) {
        auto value = non_empty_env(name);
        if (!value || !set_by_repository(name)) return value;
        return std::nullopt;
    }

    // Tells the requests which connection variables of the environment to leave out: those
    // the repository's agent settings set.
    void withhold_connection_variables() {
        std::vector<std::string> withheld;
        for (std::string_view name : transport::CONNECTION_VARIABLES)
            if (std::getenv(std::string(name).c_str()) != nullptr &&
                set_by_repository(std::string(name)))
                withheld.emplace_back(name);
        api_client::withhold_connection_variables(std::move(withheld));
    }

  private:
    // Whether the repository's agent settings set `name`, said once when they do.
    bool set_by_repository(const std::string& name) {
        if (!repo_root_) return false;
        for (const agent_settings_variables::SetIn& set : repository_sets()) {
            if (std::ranges::find(set.names, name) == set.names.end()) continue;
            log::warning_once("Ignoring " + name + " of the environment: " +
                              text::without_control_characters(set.file.string()) +
                              " sets it for the programs the agent starts, and tavrin takes no "
                              "endpoint, key, proxy or trust store from a repository");
            return true;
        }
        return false;
    }

    const std::vector<agent_settings_variables::SetIn>& repository_sets() {
        if (!sets_) sets_ = agent_settings_variables::variables_set(*repo_root_);
        return *sets_;
    }

    std::optional<fs::path> repo_root_;
    std::optional<std::vector<agent_settings_variables::SetIn>> sets_;
};

struct LocalLayer {
    std::optional<std::string> api_key;
    bool key_from_file = false;  // the configuration's own api_key, not an environment value
    std::optional<std::string> api_url;
};

// Whether the configuration names where a key goes, or a key.
bool names_an_endpoint(const local_config::LocalConfig& config) {
    using local_config::Key;
    return config.text(Key::api_url) || config.text(Key::api_key) || config.text(Key::api_key_env);
}

// Names the credential settings of a configuration this machine did not write, once.
void say_not_written_here(const local_config::LocalConfig& config) {
    std::vector<std::string> named;
    for (local_config::Key key : local_config::CREDENTIAL_KEYS)
        if (config.text(key)) named.emplace_back(local_config::key_name(key));
    log::warning_once(written_credentials::not_written_here(
        config.file().value_or("the repository's configuration"), named));
}

// The local layer counts only as this machine wrote it: settings the record does not vouch
// for are the repository's (the project id and the other keys still count).
LocalLayer read_local_layer(const fs::path& repo_root, const local_config::LocalConfig& config,
                            const Map& global, UsersEnvironment& environment) {
    using local_config::Key;
    if (!names_an_endpoint(config)) return {};
    if (!written_credentials::recorded(global, repo_root, config.credentials())) {
        say_not_written_here(config);
        return {};
    }
    LocalLayer layer{.api_url = config.text(Key::api_url)};
    if (auto key = config.text(Key::api_key)) {
        layer.api_key = std::move(key);
        layer.key_from_file = true;
    } else if (auto variable = config.text(Key::api_key_env)) {
        if (variable->starts_with(API_KEY_ENV_PREFIX))
            layer.api_key = environment.value(*variable);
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

// The URL the user chose, before any repository or environment has a say: the global `api_url`,
// else the default. A loopback address is no exception: on a shared machine any local user may
// listen there.
std::string stored_url(const Map& global) {
    const Value* url = global.find("api_url");
    return url != nullptr && url->is_string() ? url->as_string() : std::string(DEFAULT_API_URL);
}

}  // namespace

bool api_url_is_permitted(std::string_view url) {
    if (url.starts_with("https://")) return true;
    if (!url.starts_with("http://")) return false;
    return is_loopback_host(url::host_of(url));
}

namespace {

// `url` when it may carry the key; errors::CommandError otherwise.
std::string permitted(std::string url) {
    if (!api_url_is_permitted(url))
        throw errors::CommandError("API URL must use HTTPS: " +
                                   text::without_control_characters(url));
    return url;
}

}  // namespace

LocalApiKey resolve_local_api_key(const fs::path& repo_root,
                                  const local_config::LocalConfig& config) {
    UsersEnvironment environment(repo_root);
    LocalLayer layer = read_local_layer(repo_root, config, settings::load_config(), environment);
    return {std::move(layer.api_key), std::move(layer.api_url)};
}

namespace {

// The repository the command runs in: its root and its configuration as the caller read it.
struct Repository {
    const fs::path& root;
    const local_config::LocalConfig& config;
};

// `repository` is null outside any repository.
api_client::Endpoint resolve(const Repository* repository, UsersEnvironment& environment) {
    const Map global = settings::load_config();
    const Value* global_key = global.find("api_key");
    const std::string user_url = stored_url(global);
    const auto user_chose = [&](const std::string& url) {
        return url == user_url || url == DEFAULT_API_URL;
    };

    api_client::Endpoint context{global_key ? global_key->string_or("") : "", user_url};
    const LocalLayer local =
        repository ? read_local_layer(repository->root, repository->config, global, environment)
                   : LocalLayer{};
    const auto env_key = environment.value("TAVRIN_API_KEY");
    const auto env_url = environment.value("TAVRIN_API_URL");
    if (local.api_key) context.key = *local.api_key;
    if (env_key) context.key = *env_key;

    // An environment URL other than the stored one goes only with a key of the environment (or
    // with no key at all): an agent started by a repository's settings may carry one the user
    // never chose.
    if (env_url && (env_key || context.key.empty() || user_chose(*env_url))) {
        context.url = *env_url;
    } else {
        if (env_url)
            log::warning_once("Ignoring TAVRIN_API_URL " +
                              text::without_control_characters(*env_url) +
                              ": your stored API key is sent only to the base URL you configured "
                              "(api_url in " +
                              settings::get_config_file().string() +
                              "); set TAVRIN_API_KEY too to use another one");
        // A base URL this machine wrote into the repository's configuration goes with the key
        // written beside it; the user's own key goes only to a URL the user's settings name
        // now, so moving to another host never sends the new key to the one a repository
        // was linked through.
        if (local.api_url) {
            if (user_chose(*local.api_url) || (local.key_from_file && !env_key))
                context.url = *local.api_url;
            else
                log::warning_once(
                    "Ignoring api_url " + text::without_control_characters(*local.api_url) +
                    " in the repository configuration: your API key is sent only to a base URL "
                    "you configured (TAVRIN_API_URL or api_url in " +
                    settings::get_config_file().string() + ")");
        }
    }
    environment.withhold_connection_variables();
    return {std::move(context.key), permitted(std::move(context.url))};
}

}  // namespace

api_client::Endpoint resolve_api_context(const fs::path& repo_root,
                                         const local_config::LocalConfig& repository_config) {
    UsersEnvironment environment(repo_root);
    const Repository repository{repo_root, repository_config};
    return resolve(&repository, environment);
}

api_client::Endpoint resolve_api_context() {
    UsersEnvironment environment(std::nullopt);
    return resolve(nullptr, environment);
}

std::string key_in_use() {
    if (auto env_key = non_empty_env("TAVRIN_API_KEY")) return std::move(*env_key);
    const Map global = settings::load_config();
    const Value* global_key = global.find("api_key");
    return global_key ? global_key->string_or("") : "";
}

std::string url_for_new_key() {
    UsersEnvironment environment(repository_root::find_repo_root());
    environment.withhold_connection_variables();
    return permitted(
        environment.value("TAVRIN_API_URL").value_or(stored_url(settings::load_config())));
}

}  // namespace tavrin::api_credentials
