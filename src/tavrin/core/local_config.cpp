#include "tavrin/core/local_config.hpp"

#include <algorithm>
#include <stdexcept>

#include "tavrin/core/tracked_files.hpp"
#include "tavrin/core/written_credentials.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::local_config {
namespace {

using file_status::entry_exists;
using file_status::regular_file_at;

// What a read found of the configuration in effect: its map, and the file when that holds no
// mapping and so must be left as it is.
struct Found {
    Map config;
    std::optional<fs::path> unreadable;
    std::optional<fs::path> file;  // the file read, when there was one
};

// A refusal of the file itself (no regular file, far too large) is named once; any other failure
// to read it says nothing, as a missing file says nothing.
void warn_if_refused(const fs::path& path, const document_file::Failure& failure) {
    const auto& refused = failure.read_error;
    if (refused && refused->code.category() == bounded_file::refusal_category())
        log::warning_once("Ignoring " + path.string() + ": " + refused->message);
}

// "<file> cannot be read as YAML" (or JSON, for a legacy JSON file).
std::string cannot_be_read(const fs::path& file) {
    const std::string_view format = file.extension() == ".yaml" ? "YAML" : "JSON";
    return file.string() + " cannot be read as " + std::string(format);
}

// What a command that reads the configuration says, once, about a file it will not rewrite.
Found left_as_is(const fs::path& path, bool name_it) {
    if (name_it) log::warning_once(cannot_be_read(path) + "; it is left as it is");
    return {.unreadable = path};
}

// A file of one YAML or JSON document whose top level is a map. An empty document holds nothing
// to lose: an empty map. A document that does not parse, or holds anything but a map, is the
// user's to mend: an empty map, the file named.
Found read_map(const fs::path& repo_root, const fs::path& path, document_file::Format format,
               bool name_unreadable) {
    auto document = document_file::read(repository_files::RepositoryFiles(repo_root), path, format,
                                        bounded_file::CONFIG_MAX_BYTES);
    if (!document) {
        if (document.error().step != document_file::Failure::Step::read)
            return left_as_is(path, name_unreadable);
        warn_if_refused(path, document.error());
        return {};
    }
    if (document->is_map()) return {.config = std::move(document->as_map())};
    if (document->is_null()) return {};
    return left_as_is(path, name_unreadable);
}

// The first of the canonical file and the legacy locations that exists, read.
Found read_file(const fs::path& repo_root, const fs::path& path, document_file::Format format,
                bool name_unreadable) {
    Found found = read_map(repo_root, path, format, name_unreadable);
    found.file = path;
    return found;
}

Found find_config(const fs::path& repo_root, bool name_unreadable = true) {
    const auto read = [&](const fs::path& file, document_file::Format format) {
        return read_file(repo_root, file, format, name_unreadable);
    };
    const fs::path canonical = paths::config_yaml(repo_root);
    if (entry_exists(canonical)) return read(canonical, document_file::Format::yaml);
    const fs::path legacy = paths::legacy_dir(repo_root);
    if (entry_exists(legacy / "config.yaml"))
        return read(legacy / "config.yaml", document_file::Format::yaml);
    if (entry_exists(legacy / "config.json"))
        return read(legacy / "config.json", document_file::Format::json);
    if (regular_file_at(legacy)) return read(legacy, document_file::Format::json);
    return {};
}

// The configuration in effect as a writer may change it; a file that must be left as it is
// refuses the writer. One read from a legacy place comes without its credential settings: they
// stay behind, never copied into the canonical file.
Map rewritable_config(const fs::path& repo_root) {
    Found found = find_config(repo_root);
    if (found.unreadable) throw UnreadableConfigError(*found.unreadable);
    if (found.file && *found.file != paths::config_yaml(repo_root))
        leave_credentials_behind(found.config, *found.file);
    return std::move(found.config);
}

bool sets_credentials(const Map& updates) {
    return std::ranges::any_of(CREDENTIAL_KEYS,
                               [&](Key key) { return updates.contains(key_name(key)); });
}

// The configuration as a writer sees it: the credential settings only when this machine wrote
// them, so that a key or a variable name a clone carried never joins those it records. The
// record is looked up only for a configuration that holds such settings.
Map own_view(const fs::path& repo_root, const Map& stored) {
    const Map credentials = LocalConfig(stored).credentials();
    if (credentials.empty() ||
        written_credentials::recorded(settings::load_config(), repo_root, credentials))
        return stored;
    Map own = stored;
    for (Key key : CREDENTIAL_KEYS) own.erase(key_name(key));
    return own;
}

// A configuration file may hold an API key: only its owner may read it.
constexpr fs::perms CONFIG_FILE_MODE = fs::perms::owner_read | fs::perms::owner_write;

// Wire names: other versions of the tool, the git hook scripts and people read these keys.
constexpr std::pair<Key, std::string_view> KEY_NAMES[] = {
    {Key::project_id, "project_id"},
    {Key::project_name, "project_name"},
    {Key::team_id, "team_id"},
    {Key::api_key, "api_key"},
    {Key::api_key_env, "api_key_env"},
    {Key::api_url, "api_url"},
    {Key::agents, "agents"},
    {Key::installed_at, "installed_at"},
    {Key::cache, "cache"},
    {Key::state_bootstrap, "state_bootstrap"},
    {Key::harness, "harness"},
};

// The set entries of an `agents` value as text, in order; anything but a list names none.
std::vector<std::string> agent_names(const Value& listed) {
    std::vector<std::string> names;
    if (!listed.is_list()) return names;
    for (const Value& agent : listed.as_list())
        if (agent.truthy()) names.push_back(str(agent));
    return names;
}

}  // namespace

std::string_view key_name(Key key) {
    for (const auto& [known, name] : KEY_NAMES)
        if (known == key) return name;
    throw std::invalid_argument("a configuration key without a name");
}

LocalConfig LocalConfig::unreadable(fs::path file) {
    LocalConfig config;
    config.unreadable_file_ = std::move(file);
    return config;
}

UnreadableConfigError::UnreadableConfigError(const fs::path& file)
    : std::runtime_error(cannot_be_read(file) +
                         ": stopped. Mend it or remove it, then run the command again."),
      file_(file) {}

std::string unreadable_remedy(const fs::path& file) {
    return cannot_be_read(file) + ": mend it, or remove it and run tavrin setup";
}

std::vector<std::string> LocalConfig::agents() const { return agent_names((*this)[Key::agents]); }

std::optional<std::string> LocalConfig::text(Key key) const {
    const Value& value = (*this)[key];
    if (!value.is_string() || value.as_string().empty()) return std::nullopt;
    return value.as_string();
}

Map LocalConfig::credentials() const {
    Map settings;
    for (Key key : CREDENTIAL_KEYS)
        if (const Value* value = find(key)) settings.set(std::string(key_name(key)), *value);
    return settings;
}

std::optional<bool> LocalConfig::enforcement_switch() const {
    const Value& harness = (*this)[Key::harness];
    if (!harness.is_map()) return std::nullopt;
    const Value* enforcement = harness.as_map().find("enforcement");
    if (enforcement == nullptr || !enforcement->is_bool()) return std::nullopt;
    return enforcement->as_bool();
}

Updates::Updates(std::initializer_list<std::pair<Key, Value>> entries) {
    for (const auto& [key, value] : entries) set(key, value);
}

Updates& Updates::set(Key key, Value value) {
    entries_.set(std::string(key_name(key)), std::move(value));
    return *this;
}

std::optional<Value> read_config_document(const fs::path& repo_root, const fs::path& path,
                                          document_file::Format format) {
    auto document = document_file::read(repository_files::RepositoryFiles(repo_root), path, format,
                                        bounded_file::CONFIG_MAX_BYTES);
    if (document) return std::move(*document);
    warn_if_refused(path, document.error());
    return std::nullopt;
}

Map load_local_config(const fs::path& repo_root) { return find_config(repo_root).config; }

LocalConfig read_local_config(const fs::path& repo_root, bool name_unreadable) {
    Found found = find_config(repo_root, name_unreadable);
    LocalConfig config = found.unreadable ? LocalConfig::unreadable(std::move(*found.unreadable))
                                          : LocalConfig(std::move(found.config));
    config.file_ = std::move(found.file);
    return config;
}

void convert_legacy_config(const fs::path& repo_root) {
    if (entry_exists(paths::config_yaml(repo_root))) return;
    const fs::path legacy = paths::legacy_dir(repo_root);
    const fs::path json_file = legacy / "config.json";
    const fs::path yaml_file = legacy / "config.yaml";
    if (!entry_exists(json_file) || entry_exists(yaml_file)) return;
    auto parsed = read_config_document(repo_root, json_file, document_file::Format::json);
    if (!parsed) return;
    if (parsed->is_map()) leave_credentials_behind(parsed->as_map(), json_file);
    // A file git tracks is the team's: it stays, and its conversion goes to the tool's own file,
    // which the repository ignores, so that the work tree gains no file of ours.
    const bool tracked = tracked_files::is_tracked(json_file);
    const fs::path converted = tracked ? paths::config_yaml(repo_root) : yaml_file;
    const repository_files::RepositoryFiles files(repo_root);
    if (tracked && !files.usable_folder(paths::platform_dir(repo_root))) return;
    if (!files.write(converted, yaml::dump(*parsed),
                     {.mode = CONFIG_FILE_MODE, .create_parents = tracked}))
        return;
    if (!tracked) (void)files.remove(json_file);
}

void leave_credentials_behind(Map& config, const fs::path& file) {
    const LocalConfig read(config);
    std::vector<std::string> named;
    for (Key key : CREDENTIAL_KEYS) {
        if (read.text(key)) named.emplace_back(key_name(key));
        config.erase(key_name(key));
    }
    if (!named.empty()) log::warning_once(written_credentials::not_written_here(file, named));
}

void save_local_config(const fs::path& repo_root, Map& config) {
    const std::string stamp(key_name(Key::installed_at));
    if (!config.contains(stamp)) config.set(stamp, time::utc_stamp_now());
    repository_files::RepositoryFiles(repo_root).require_folder(paths::platform_dir(repo_root));
    repository_files::RepositoryFiles(repo_root).write_or_throw(
        paths::config_yaml(repo_root), yaml::dump(Value(config)),
        {.mode = CONFIG_FILE_MODE, .create_parents = true});
}

namespace {

// Whether an update writes the credential settings, and so records them.
enum class Credentials { kept, written };

Map update(const fs::path& repo_root, const std::function<Map(const Map& seen)>& updates,
           Credentials credentials) {
    // Checked before the lock too: its sidecar file lands beside the configuration.
    repository_files::RepositoryFiles(repo_root).require_folder(paths::platform_dir(repo_root));
    const fs::path canonical = paths::config_yaml(repo_root);
    return sidecar_lock::locked(canonical, [&](bool) {
        const Map stored = rewritable_config(repo_root);
        const bool written = credentials == Credentials::written;
        // A writer of the credential settings writes all of them: what it sets, and of the rest
        // only what this machine wrote. Any other writer leaves them as stored.
        Map config = written ? own_view(repo_root, stored) : stored;
        const Map changes = updates(config);
        if (!written && sets_credentials(changes))
            throw std::invalid_argument(
                "the credential settings are written by update_credentials alone");
        for (const auto& [key, value] : changes) config.set(key, value);
        // An unchanged file keeps its bytes (comments included), its inode and its time.
        if (config != stored || !stored.contains(key_name(Key::installed_at)) ||
            !regular_file_at(canonical))
            save_local_config(repo_root, config);
        if (written) written_credentials::record(repo_root, LocalConfig(config).credentials());
        return config;
    });
}

}  // namespace

Map update_local_config(const fs::path& repo_root,
                        const std::function<Map(const Map& stored)>& updates) {
    return update(repo_root, updates, Credentials::kept);
}

Map update_local_config(const fs::path& repo_root, const Map& updates) {
    return update_local_config(repo_root, [&](const Map&) { return updates; });
}

LocalConfig update_local_config(const fs::path& repo_root,
                                const std::function<Updates(const LocalConfig& stored)>& updates) {
    return LocalConfig(update_local_config(
        repo_root, [&](const Map& stored) { return updates(LocalConfig(stored)).entries(); }));
}

LocalConfig update_local_config(const fs::path& repo_root, const Updates& updates) {
    return LocalConfig(update_local_config(repo_root, updates.entries()));
}

LocalConfig update_credentials(const fs::path& repo_root,
                               const std::function<Updates(const LocalConfig& own)>& updates) {
    return LocalConfig(update(
        repo_root, [&](const Map& own) { return updates(LocalConfig(own)).entries(); },
        Credentials::written));
}

bool local_config_exists(const fs::path& repo_root) {
    const fs::path legacy = paths::legacy_dir(repo_root);
    return entry_exists(paths::config_yaml(repo_root)) || entry_exists(legacy / "config.yaml") ||
           entry_exists(legacy / "config.json");
}

}  // namespace tavrin::local_config
