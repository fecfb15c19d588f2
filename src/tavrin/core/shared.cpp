#include "tavrin/core/shared.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "tavrin/core/tool_folder.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/url.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::shared {
namespace {

// ---- small file helpers -----------------------------------------------------------------------

bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool regular_file_at(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool directory_at(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Repeating the same warning in one process (several resolutions per command) says nothing new.
void warn_once(const std::string& message) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::scoped_lock lock(mutex);
    if (said.insert(message).second) log::warning(message);
}

// The document of a configuration file when it can be read, is UTF-8 and parses. A
// repository's configuration files come with the clone: one that is no regular file or is far
// too large is refused with a warning, then treated as any unreadable file.
std::optional<Value> read_config_document(const fs::path& path, document_file::Format format) {
    auto document = document_file::read(path, format, bounded_file::CONFIG_MAX_BYTES);
    if (document) return std::move(*document);
    const auto& refused = document.error().read_error;
    if (refused && refused->code.category() == bounded_file::refusal_category())
        warn_once("Ignoring " + path.string() + ": " + refused->message);
    return std::nullopt;
}

// A file of one YAML or JSON document whose top level is a map; an empty map for anything else.
Map read_map(const fs::path& path, document_file::Format format) {
    auto parsed = read_config_document(path, format);
    if (!parsed || !parsed->is_map()) return {};
    return std::move(parsed->as_map());
}

std::string dump_config(const Value& config) { return yaml::dump(config); }

// A configuration file may hold an API key: only its owner may read it.
constexpr fs::perms CONFIG_FILE_MODE = fs::perms::owner_read | fs::perms::owner_write;

void write_or_throw(const fs::path& path, std::string_view content, bool create_parents,
                    std::optional<fs::perms> mode = std::nullopt) {
    auto written =
        atomic_file::write(path, content, {.mode = mode, .create_parents = create_parents});
    if (!written)
        throw fs::filesystem_error("Cannot write " + path.string(), path, written.error());
}

// ---- legacy configuration ---------------------------------------------------------------------

// The legacy config.json becomes config.yaml beside it, once. Any failure stops silently;
// the JSON file goes only after the YAML file was written.
void migrate_local_config_json_to_yaml(const fs::path& repo_root) {
    const fs::path legacy = paths::legacy_dir(repo_root);
    const fs::path json_file = legacy / "config.json";
    const fs::path yaml_file = legacy / "config.yaml";
    if (!entry_exists(json_file) || entry_exists(yaml_file)) return;
    auto parsed = read_config_document(json_file, document_file::Format::json);
    if (!parsed) return;
    if (!atomic_file::write(yaml_file, dump_config(*parsed),
                            {.mode = CONFIG_FILE_MODE, .create_parents = false}))
        return;
    std::error_code ignored;
    fs::remove(json_file, ignored);
}

// A moved entry keeps its name in the trash unless that is taken: then "<name>.<pid>".
bool move_to_trash(const fs::path& source, const fs::path& trash, const std::string& name) {
    std::error_code error;
    fs::create_directories(trash, error);
    if (error) return false;
    fs::path destination = trash / name;
    if (entry_exists(destination)) destination = trash / (name + "." + std::to_string(::getpid()));
    fs::rename(source, destination, error);
    return !error;
}

// The top-level .tavrin/config.yaml parsed as a map (an empty or false document counts as an
// empty map); none when it cannot be read or holds another value.
std::optional<Map> read_top_level_config(const fs::path& file) {
    auto parsed = read_config_document(file, document_file::Format::yaml);
    if (!parsed) return std::nullopt;
    if (parsed->is_map()) return std::move(parsed->as_map());
    if (!parsed->truthy()) return Map{};
    return std::nullopt;
}

// Merges the top-level configuration into the canonical one and deletes it; it may hold a raw
// API key, so it is never parked in the trash.
bool merge_top_level_config(const fs::path& repo_root) {
    const fs::path legacy_file = paths::repo_dir(repo_root) / "config.yaml";
    if (!regular_file_at(legacy_file)) return false;
    auto merged = read_top_level_config(legacy_file);
    if (!merged) return false;
    try {
        if (entry_exists(paths::config_yaml(repo_root)))
            for (auto& [key, value] : load_local_config(repo_root)) merged->set(key, value);
        save_local_config(repo_root, *merged);
        fs::remove(legacy_file);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// ---- credentials ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "::1"};

// Only the tool's own variables may be named by a repository's api_key_env: any other name
// would let a cloned repository send an arbitrary secret of the environment as the API key.
constexpr std::string_view API_KEY_ENV_PREFIX = "TAVRIN_";

std::optional<std::string> non_empty_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> non_empty_text(const Map& config, std::string_view key) {
    const Value* value = config.find(key);
    if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
    return value->as_string();
}

struct LocalLayer {
    std::optional<std::string> api_key;
    bool key_from_file = false;  // the configuration's own api_key, not an environment value
    std::optional<std::string> api_url;
};

LocalLayer read_local_layer(const fs::path& repo_root) {
    const Map config = load_local_config(repo_root);
    LocalLayer layer{.api_url = non_empty_text(config, "api_url")};
    if (auto key = non_empty_text(config, "api_key")) {
        layer.api_key = std::move(key);
        layer.key_from_file = true;
    } else if (auto variable = non_empty_text(config, "api_key_env")) {
        if (variable->starts_with(API_KEY_ENV_PREFIX))
            layer.api_key = non_empty_env(*variable);
        else
            warn_once("Ignoring api_key_env " + *variable +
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

// ---- repository root and local configuration --------------------------------------------------

std::optional<fs::path> find_repo_root() { return find_repo_root(fs::current_path()); }

std::optional<fs::path> find_repo_root(const fs::path& start) {
    for (fs::path directory = start;; directory = directory.parent_path()) {
        if (entry_exists(directory / ".git")) return directory;
        if (directory == directory.parent_path()) return std::nullopt;
    }
}

fs::path get_repo_root() {
    auto root = find_repo_root();
    if (!root) throw errors::CommandError("Not in a git repository");
    return *root;
}

Map read_local_config(const fs::path& repo_root) {
    const fs::path canonical = paths::config_yaml(repo_root);
    if (entry_exists(canonical)) return read_map(canonical, document_file::Format::yaml);
    const fs::path legacy = paths::legacy_dir(repo_root);
    if (entry_exists(legacy / "config.yaml"))
        return read_map(legacy / "config.yaml", document_file::Format::yaml);
    if (entry_exists(legacy / "config.json"))
        return read_map(legacy / "config.json", document_file::Format::json);
    if (regular_file_at(legacy)) return read_map(legacy, document_file::Format::json);
    return {};
}

Map load_local_config(const fs::path& repo_root) {
    if (!entry_exists(paths::config_yaml(repo_root))) migrate_local_config_json_to_yaml(repo_root);
    return read_local_config(repo_root);
}

void save_local_config(const fs::path& repo_root, Map& config) {
    if (!config.contains("installed_at")) config.set("installed_at", time::utc_stamp_now());
    tool_folder::require_safe(repo_root, paths::platform_dir(repo_root));
    write_or_throw(paths::config_yaml(repo_root), dump_config(Value(config)), true,
                   CONFIG_FILE_MODE);
}

Map update_local_config(const fs::path& repo_root,
                        const std::function<Map(const Map& stored)>& updates) {
    // Checked before the lock too: its sidecar file lands beside the configuration.
    tool_folder::require_safe(repo_root, paths::platform_dir(repo_root));
    const fs::path canonical = paths::config_yaml(repo_root);
    return sidecar_lock::locked(canonical, [&](bool) {
        const Map stored = load_local_config(repo_root);
        Map config = stored;
        for (auto& [key, value] : updates(config)) config.set(key, std::move(value));
        // An unchanged file keeps its bytes (comments included), its inode and its time.
        if (config == stored && stored.contains("installed_at") && regular_file_at(canonical))
            return config;
        save_local_config(repo_root, config);
        return config;
    });
}

Map update_local_config(const fs::path& repo_root, const Map& updates) {
    return update_local_config(repo_root, [&](const Map&) { return updates; });
}

bool local_config_exists(const fs::path& repo_root) {
    const fs::path legacy = paths::legacy_dir(repo_root);
    return entry_exists(paths::config_yaml(repo_root)) || entry_exists(legacy / "config.yaml") ||
           entry_exists(legacy / "config.json");
}

std::vector<std::string> configured_agents(const Value& config) {
    const Value& listed = config["agents"];
    std::vector<std::string> names;
    if (!listed.is_list()) return names;
    for (const Value& agent : listed.as_list())
        if (agent.truthy()) names.push_back(str(agent));
    return names;
}

// ---- legacy layouts ---------------------------------------------------------------------------

std::vector<std::string> cleanup_legacy_repo_residue(const fs::path& repo_root) {
    const fs::path repo_dir = paths::repo_dir(repo_root);
    const fs::path platform_dir = paths::platform_dir(repo_root);
    if (!directory_at(repo_dir) || !directory_at(platform_dir)) return {};

    std::vector<std::string> handled;
    const fs::path trash = platform_dir / ".trash" / time::format_utc(time::now(), "%Y%m%d");
    for (const char* name : {"attestations", "cache", "log.jsonl"}) {
        const fs::path source = repo_dir / name;
        if (entry_exists(source) && move_to_trash(source, trash, name)) handled.emplace_back(name);
    }
    if (merge_top_level_config(repo_root)) handled.emplace_back("config.yaml");
    return handled;
}

void migrate_tavrin_file_to_dir(const fs::path& repo_root) {
    const fs::path entry = paths::repo_dir(repo_root);
    if (!regular_file_at(entry)) return;
    auto parsed = read_config_document(entry, document_file::Format::json);
    if (!parsed || !parsed->is_map()) return;

    // The old file stays, renamed, until the new configuration is saved: a failure on the way
    // puts it back instead of losing the configuration.
    fs::path kept = entry;
    kept += ".migrating." + std::to_string(::getpid());
    fs::rename(entry, kept);
    try {
        fs::create_directories(entry);
        save_local_config(repo_root, parsed->as_map());
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(entry, ignored);
        fs::rename(kept, entry, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove(kept, ignored);
}

// ---- .gitignore -------------------------------------------------------------------------------

const std::vector<std::string> TAVRIN_GITIGNORE_ENTRIES = {
    ".tavrin/.platform/",      // configuration, caches, attestation archive and log
    ".tavrin/changes/",        // change specs
    ".tavrin/.loop-override",  // the loop override file
    // Anchored: the tool's own folders sit at the root, and an unanchored "agent/" would
    // silently ignore every new file of a source folder such as src/agent/.
    "/tavrin/",
    ".entire/",  // the retired outside tool Entire
    ".agents/",  // skills placed by the skills installer and by us
    "/agent/",
    "skills-lock.json",  // the skills installer's lock manifest
};

std::vector<std::string> ensure_gitignore(const fs::path& repo_root,
                                          const std::vector<std::string>& entries) {
    const fs::path file = repo_root / ".gitignore";
    std::string current;
    if (entry_exists(file)) {
        auto content = bounded_file::read(file, bounded_file::CONFIG_MAX_BYTES);
        if (!content)
            throw bounded_file::to_exception("Cannot read .gitignore", file, content.error());
        if (!text::is_valid_utf8(*content))
            throw std::runtime_error("Cannot read " + file.string() + ": not valid UTF-8");
        current = std::move(*content);
    }
    std::vector<std::string> lines;
    for (std::string_view line : text::splitlines(current)) lines.emplace_back(line);
    std::vector<std::string> added;
    for (const std::string& entry : entries) {
        if (std::find(lines.begin(), lines.end(), entry) != lines.end()) continue;
        lines.push_back(entry);
        added.push_back(entry);
    }
    if (added.empty()) return added;

    std::string rewritten;
    for (const std::string& line : lines) rewritten += line + "\n";
    write_or_throw(file, rewritten, false);
    return added;
}

// ---- credentials and context mode -------------------------------------------------------------

LocalApiKey resolve_local_api_key(const fs::path& repo_root) {
    LocalLayer layer = read_local_layer(repo_root);
    return {std::move(layer.api_key), std::move(layer.api_url)};
}

ApiContext resolve_api_context(const std::optional<fs::path>& repo_root) {
    const Map global = settings::load_config();
    const Value* global_key = global.find("api_key");
    const Value* global_url_value = global.find("api_url");
    std::optional<std::string> global_url;
    if (global_url_value != nullptr && global_url_value->is_string())
        global_url = global_url_value->as_string();
    // The URL the user chose, before any repository has a say.
    const std::string user_url = global_url.value_or(std::string(DEFAULT_API_URL));

    ApiContext context{global_key ? global_key->string_or("") : "", user_url};
    bool key_from_local_file = false;
    bool url_from_local = false;
    if (repo_root) {
        LocalLayer local = read_local_layer(*repo_root);
        if (local.api_key) {
            context.api_key = std::move(*local.api_key);
            key_from_local_file = local.key_from_file;
        }
        if (local.api_url) {
            context.api_url = std::move(*local.api_url);
            url_from_local = true;
        }
    }
    if (auto key = non_empty_env("TAVRIN_API_KEY")) {
        context.api_key = std::move(*key);
        key_from_local_file = false;
    }
    if (auto url = non_empty_env("TAVRIN_API_URL")) {
        context.api_url = std::move(*url);
        url_from_local = false;
    }

    // A loopback address is no exception: on a shared machine any local user may listen there.
    const bool user_chose_url = context.api_url == user_url || context.api_url == DEFAULT_API_URL;
    if (url_from_local && !user_chose_url && !key_from_local_file) {
        warn_once("Ignoring api_url " + context.api_url +
                  " in the repository configuration: your API key is sent only to a base URL "
                  "you configured (TAVRIN_API_URL or api_url in " +
                  settings::get_config_file().string() + ")");
        context.api_url = user_url;
    }
    if (!api_url_is_permitted(context.api_url))
        throw errors::CommandError("API URL must use HTTPS: " + context.api_url);
    return context;
}

ContextMode resolve_context_mode(bool force_local) {
    const invocation_context::SessionContext session =
        invocation_context::resolve_session(force_local);
    if (session.connected())
        return {session.mode(), session.repo_root(), session.project_id(), session.api_key(),
                session.api_url()};
    return {invocation_context::SessionMode::local, session.repo_root(), Value(), std::nullopt,
            session.api_url()};
}

}  // namespace tavrin::shared
