#pragma once
// The repository-local configuration (LocalConfig): where it lies, with the layouts older
// versions left behind, how it is read and how its keys are changed while other processes may
// change others.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::local_config {

namespace fs = std::filesystem;

// The canonical .tavrin/.platform/config.yaml when it exists (damaged or not), else the legacy
// .tavrin/config.yaml, else a legacy .tavrin/config.json, else a .tavrin that is itself a JSON
// file. Anything missing, unreadable, not UTF-8, unparseable or not a map reads as an empty map;
// never raises over file content. A read: it leaves the disk as it found it.
Map load_local_config(const fs::path& repo_root);

// The one-time conversion of a legacy config.json into a legacy config.yaml beside it, when
// there is no canonical file and no legacy config.yaml yet. Only a command that may write the
// configuration (setup, sync, project link, a sign-in that saves) calls it, before it reads;
// any failure leaves the JSON file where it is. The JSON file goes only after the YAML file was
// written.
void convert_legacy_config(const fs::path& repo_root);

// Writes the whole map to the canonical file (sorted keys, block style), through a temporary
// file and a rename so a reader never sees half a file, readable by its owner alone (0600): it
// may hold an API key. Stamps `installed_at` (UTC
// "%Y-%m-%dT%H:%M:%SZ") into the caller's map when it has none. File-system failures raise
// std::filesystem::filesystem_error.
void save_local_config(const fs::path& repo_root, Map& config);

// The one way to change some keys of the configuration while other processes may change others
// (a cache write stamping `cache` while a sync saves `project_id`): inside the sidecar lock of
// the canonical file it re-reads the configuration, sets each key that `updates` returns for
// what it read (every other key stays as stored) and saves it as save_local_config does, unless
// the canonical file already holds exactly that (then it is left untouched). When
// the lock cannot be had within its timeout the update runs without it. Returns the saved map;
// errors of `updates` and of the save reach the caller.
Map update_local_config(const fs::path& repo_root,
                        const std::function<Map(const Map& stored)>& updates);
// The same with fixed values for the keys.
Map update_local_config(const fs::path& repo_root, const Map& updates);

// Whether a configuration exists at the canonical path or as a legacy config.yaml or
// config.json; only existence counts.
bool local_config_exists(const fs::path& repo_root);

// The agents a configuration lists under "agents": its set entries as text, in order. Unset
// entries (null, false, 0, empty) name no agent and are skipped; anything but a list gives none.
std::vector<std::string> configured_agents(const Value& config);

// The document of a configuration file when it can be read, is UTF-8 and parses. A
// repository's configuration files come with the clone: one that is no regular file or is far
// too large is refused with a warning, then treated as any unreadable file.
std::optional<Value> read_config_document(const fs::path& path, document_file::Format format);

}  // namespace tavrin::local_config
