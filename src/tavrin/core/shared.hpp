#pragma once
// The questions nearly every command asks first: which repository am I in, what does its
// local configuration say (with the layouts older versions left behind, and their migration),
// which API key and base URL apply, and does the repository's .gitignore keep the tool's
// machine-managed files out of commits.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::shared {

namespace fs = std::filesystem;

// ---- Repository root and local configuration ----------------------------------------------

// The nearest directory at or above the working directory holding a ".git" entry (a directory,
// or a file as in worktrees and submodules); none outside every repository. Runs no git.
std::optional<fs::path> find_repo_root();
// The same from `start`, taken as given (not made absolute, links not followed).
std::optional<fs::path> find_repo_root(const fs::path& start);
// The same; outside a repository it raises errors::CommandError "Not in a git repository".
fs::path get_repo_root();

// The repository-local configuration (LocalConfig): the canonical .tavrin/.platform/config.yaml
// when it exists (damaged or not), else the legacy .tavrin/config.yaml (after converting a
// legacy config.json into it once), else a .tavrin that is itself a JSON file. Anything
// missing, unreadable, not UTF-8, unparseable or not a map reads as an empty map; never
// raises over file content.
Map load_local_config(const fs::path& repo_root);
// The same, for a reader that must leave the disk as it found it: a legacy config.json is read
// in place, never converted.
Map read_local_config(const fs::path& repo_root);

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

// ---- Legacy layouts -----------------------------------------------------------------------

// Moves the top-level residue "attestations", "cache" and "log.jsonl" of .tavrin/ into the
// dated trash folder .tavrin/.platform/.trash/<UTC %Y%m%d>/ and merges a top-level
// .tavrin/config.yaml into the canonical configuration (canonical values win), deleting it.
// Returns the names handled, in that order; whatever fails is skipped silently and left for
// a later run. Does nothing without both .tavrin/ and .tavrin/.platform/.
std::vector<std::string> cleanup_legacy_repo_residue(const fs::path& repo_root);

// Turns a .tavrin plain file holding a JSON object into the directory layout with that object
// as the canonical configuration. Content that is not a JSON object leaves the file untouched.
// The old file is kept aside until the new configuration is saved; when creating the
// directory or saving fails, the file is put back and the error (std::filesystem_error)
// reaches the caller.
void migrate_tavrin_file_to_dir(const fs::path& repo_root);

// ---- .gitignore upkeep --------------------------------------------------------------------

// The lines the tool keeps in a repository's .gitignore, in this order.
extern const std::vector<std::string> TAVRIN_GITIGNORE_ENTRIES;

// Appends each entry that is not already a line of <repo_root>/.gitignore (exact comparison)
// and returns the entries added, in order. When something was added, the file is rewritten
// with LF line ends and a final LF; otherwise it is not touched (nor created). A file that
// cannot be read or is not UTF-8 raises and is left untouched; a failed write raises.
std::vector<std::string> ensure_gitignore(const fs::path& repo_root,
                                          const std::vector<std::string>& entries);

// ---- API credentials, base URL and context mode -------------------------------------------

// The hosted service's base URL when nothing else is configured.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.tavrin.dev";

// The repository-local layer alone: `api_key` when non-empty, else the non-empty value of the
// variable named by `api_key_env` (only a variable whose name begins with "TAVRIN_"); and
// `api_url` when set. Both none without a configuration.
struct LocalApiKey {
    std::optional<std::string> api_key;
    std::optional<std::string> api_url;
};
LocalApiKey resolve_local_api_key(const fs::path& repo_root);

struct ApiContext {
    std::string api_key;  // empty: no key
    std::string api_url;
};

// Whether an address may carry the API key, or open in the person's browser: "https://", or
// plain "http://" only to localhost, 127.0.0.1 or ::1, where the traffic never leaves the
// machine. The prefix tests are literal.
bool api_url_is_permitted(std::string_view url);

// The API key and base URL, each falling through on its own: TAVRIN_API_KEY / TAVRIN_API_URL
// when non-empty, then the local layer (only with a repository root), then the global
// configuration (a present key taken even when empty), then no key and DEFAULT_API_URL.
//
// A key is bound to its origin: a repository cannot send the user's key (from the environment
// or the global configuration) to a host of its choosing. A local `api_url` that is none of
// the URLs the user chose (TAVRIN_API_URL, the global `api_url`, the default), loopback ones
// included, is used only together with a key from that same local configuration's `api_key`;
// otherwise it is ignored, with one warning naming it.
//
// The final URL must start "https://", or "http://" with host localhost, 127.0.0.1 or ::1;
// otherwise errors::CommandError "API URL must use HTTPS: " followed by the URL.
ApiContext resolve_api_context(const std::optional<fs::path>& repo_root = std::nullopt);

// The session of the working directory's repository as five values. A session that is not
// connected (resolvable included) reports local, with no project id and no key.
struct ContextMode {
    invocation_context::SessionMode mode;  // connected or local
    std::optional<fs::path> repo_root;
    Value project_id;
    std::optional<std::string> api_key;
    std::string api_url;
};
ContextMode resolve_context_mode(bool force_local = false);

}  // namespace tavrin::shared
