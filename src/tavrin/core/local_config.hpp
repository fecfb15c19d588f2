#pragma once
// The repository-local configuration (LocalConfig): the one table of its keys' names, the typed
// configuration a read gives, where it lies (with the layouts older versions left behind), how
// it is read and how its keys are changed while other processes may change others.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::local_config {

namespace fs = std::filesystem;

// The keys of the configuration that this tool reads or writes. Their names in the file stand
// once, in the table behind `key_name`; every other module names a key by this enumeration.
enum class Key {
    project_id,       // the linked hosted project: an integer, or text in older files
    project_name,     // that project's display name
    team_id,          // the team the project resolution asked under, stored unchanged
    api_key,          // a key kept in the repository by older versions
    api_key_env,      // the name of the variable that holds the key
    api_url,          // the hosted service's base URL for this repository
    agents,           // the agents chosen for the repository, in the order chosen
    installed_at,     // when the tool was first configured here, stamped by the first save
    cache,            // the cache's metadata: sync time, entity tags, fetch statuses
    state_bootstrap,  // the last state bootstrap: method, time, serial
    harness,          // settings edited by hand: `enforcement` false turns command gates off
};

// The key as the file spells it.
std::string_view key_name(Key key);

// The settings that say where the API key goes and which key: they count only when this
// machine wrote them (written_credentials), and a configuration moved from a legacy place
// leaves them behind.
inline constexpr Key CREDENTIAL_KEYS[] = {Key::api_key, Key::api_key_env, Key::api_url};

// The configuration as one read found it: every key exactly as parsed, the keys no row of the
// table names included (a writer saves them back unchanged), with reads by key. A missing key
// reads as null, as it reads as not set.
class LocalConfig {
  public:
    LocalConfig() = default;
    // Any map reads as a configuration: the keys it holds are the ones set.
    LocalConfig(Map stored) : stored_(std::move(stored)) {}  // NOLINT(google-explicit-constructor)
    // What a read of a file that holds no mapping gives: nothing set, and that file named, so
    // that no writer replaces it.
    static LocalConfig unreadable(fs::path file);

    // The file this configuration was read from when it could not be read as a mapping (a
    // syntax error, text that is not UTF-8, a list or a scalar): it is left as it is, and every
    // update refuses it. None when there is nothing to lose by a save.
    const std::optional<fs::path>& unreadable_file() const { return unreadable_file_; }
    // The file this configuration was read from; none when no file was read.
    const std::optional<fs::path>& file() const { return file_; }

    const Value& operator[](Key key) const { return stored_[key_name(key)]; }
    const Value* find(Key key) const { return stored_.find(key_name(key)); }
    bool contains(Key key) const { return stored_.contains(key_name(key)); }
    // Nothing read: no file, or one that holds no map.
    bool empty() const { return stored_.empty(); }

    // The linked project's id exactly as stored (integer, text or null).
    const Value& project_id() const { return (*this)[Key::project_id]; }
    // The configuration names a project (by truth: an id 0 or "" links none).
    bool linked() const { return project_id().truthy(); }
    // The configured agents: the set entries of `agents` as text, in order. Unset entries
    // (null, false, 0, empty) name no agent; anything but a list names none.
    std::vector<std::string> agents() const;
    // The key's value when it is non-empty text.
    std::optional<std::string> text(Key key) const;
    // The hand-set switch of the command gates, `harness.enforcement`, when it is a boolean;
    // none otherwise (a `harness` that is no map included).
    std::optional<bool> enforcement_switch() const;
    // The credential settings present, exactly as stored (CREDENTIAL_KEYS).
    Map credentials() const;

    // Two configurations are equal when they hold the same keys, whatever file they came from.
    friend bool operator==(const LocalConfig& left, const LocalConfig& right) {
        return left.stored_ == right.stored_ && left.unreadable_file_ == right.unreadable_file_;
    }

  private:
    friend LocalConfig read_local_config(const fs::path& repo_root, bool name_unreadable);

    Map stored_;
    std::optional<fs::path> unreadable_file_;
    std::optional<fs::path> file_;
};

// A writer met a configuration file that does not hold a mapping and left it as it is. Its
// message is the writer's one line: "<file> cannot be read as YAML: stopped. Mend it or remove
// it, then run the command again." ("as JSON" for a legacy JSON file).
class UnreadableConfigError : public std::runtime_error {
  public:
    explicit UnreadableConfigError(const fs::path& file);
    const fs::path& file() const { return file_; }

  private:
    fs::path file_;
};

// What to do about a configuration file that must be left as it is, for a command that needs
// what it would hold: "<file> cannot be read as YAML: mend it, or remove it and run tavrin setup".
std::string unreadable_remedy(const fs::path& file);

// Values for some keys of the configuration, each named by the table.
class Updates {
  public:
    Updates() = default;
    Updates(std::initializer_list<std::pair<Key, Value>> entries);
    Updates& set(Key key, Value value);
    const Map& entries() const { return entries_; }

  private:
    Map entries_;
};

// The canonical .tavrin/.platform/config.yaml when it exists (damaged or not), else the legacy
// .tavrin/config.yaml, else a legacy .tavrin/config.json, else a .tavrin that is itself a JSON
// file. Anything missing, unreadable, not UTF-8, unparseable or not a map reads as an empty map;
// never raises over file content. A read: it leaves the disk as it found it. A file that does
// not parse, or holds a list or a scalar, is named in one warning ("<file> cannot be read as
// YAML; it is left as it is") the first time a process reads it; an empty document holds
// nothing and is an empty map without a word.
Map load_local_config(const fs::path& repo_root);
// The same read as a typed configuration, which names the file when it is one of those that
// must be left as they are.
// `name_unreadable` false leaves an unreadable file unnamed: for a writer that refuses it in a
// line of its own.
LocalConfig read_local_config(const fs::path& repo_root, bool name_unreadable = true);

// The one-time conversion of a legacy config.json into a legacy config.yaml beside it, when
// there is no canonical file and no legacy config.yaml yet, without the credential settings.
// Only a command that may write the configuration (setup, sync, project link, a sign-in that
// saves) calls it, before it reads; any failure leaves the JSON file where it is. The JSON file
// goes only after the YAML file was written, and never when git tracks it (it came with the
// repository, and removing it would change the user's next commit): a tracked one is converted
// into the canonical file instead, which the repository ignores, so the work tree shows nothing
// new.
void convert_legacy_config(const fs::path& repo_root);

// Writes the whole map to the canonical file (sorted keys, block style), through a temporary
// file and a rename so a reader never sees half a file, readable by its owner alone (0600): it
// may hold an API key. Stamps `installed_at` (UTC
// "%Y-%m-%dT%H:%M:%SZ") into the caller's map when it has none. File-system failures raise
// std::filesystem::filesystem_error. It records nothing: a map from elsewhere (a legacy layout)
// is saved without its credential settings (leave_credentials_behind).
void save_local_config(const fs::path& repo_root, Map& config);

// Takes the credential settings out of `config`, read from `file` (a legacy place), naming those
// it held in one warning (written_credentials::not_written_here): no record vouches for them.
void leave_credentials_behind(Map& config, const fs::path& file);

// The one way to change some keys of the configuration while other processes may change others
// (a cache write stamping `cache` while a sync saves `project_id`): inside the sidecar lock of
// the canonical file it re-reads the configuration, sets each key that `updates` returns for
// what it read (every other key stays as stored) and saves it as save_local_config does, unless
// the canonical file already holds exactly that (then it is left untouched). When
// the lock cannot be had within its timeout the update runs without it. Returns the saved map;
// errors of `updates` and of the save reach the caller. A configuration read from a file that
// must be left as it is raises UnreadableConfigError before `updates` runs, and nothing is
// written. A configuration read from a legacy place is moved to the canonical file without its
// credential settings (a clone may have carried it). An update that sets a credential setting
// raises std::invalid_argument before anything is written: those are update_credentials' alone.
Map update_local_config(const fs::path& repo_root,
                        const std::function<Map(const Map& stored)>& updates);
// The same with fixed values for the keys.
Map update_local_config(const fs::path& repo_root, const Map& updates);
// The same for writers that name keys by the table; the saved configuration comes back.
LocalConfig update_local_config(const fs::path& repo_root,
                                const std::function<Updates(const LocalConfig& stored)>& updates);
LocalConfig update_local_config(const fs::path& repo_root, const Updates& updates);

// The one way to write where the key goes (api_url, api_key_env, api_key), as the updates above
// write, but `updates` sees the credential settings only when this machine wrote them
// (written_credentials::recorded); of those it does not set, only such stay; and what is saved
// of the three is recorded as this machine's (also when the file already held exactly that).
LocalConfig update_credentials(const fs::path& repo_root,
                               const std::function<Updates(const LocalConfig& own)>& updates);

// Whether a configuration exists at the canonical path or as a legacy config.yaml or
// config.json; only existence counts.
bool local_config_exists(const fs::path& repo_root);

// The document of a configuration file under `repo_root` when it can be read, is UTF-8 and
// parses. A repository's configuration files come with the clone: one that is a link (or lies
// behind one), no regular file or far too large is refused with a warning, then treated as any
// unreadable file.
std::optional<Value> read_config_document(const fs::path& repo_root, const fs::path& path,
                                          document_file::Format format);

}  // namespace tavrin::local_config
