#pragma once
// Which directory is the personal content home for this call. On the way it moves the legacy
// per-user tree `~/.tavrin/context/` into `~/.tavrin/user/` once (backup, staging directory,
// content manifests compared, one rename), and later drains into the new tree any legacy tree
// that an older client re-created. Nothing is cached between calls.
//
// Problems become warnings on standard error that begin with "tavrin: ", and the call gets the
// legacy path back; only the personal tree module calls this.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::personal_home {

namespace fs = std::filesystem;

inline constexpr std::string_view LEGACY_DIRNAME = "context";
inline constexpr std::string_view USER_DIRNAME = "user";
inline constexpr std::string_view STAGING_DIRNAME = "user.migrating";
inline constexpr std::string_view LOCK_DIRNAME = "user.migrating.lock";

// The personal content home: `~/.tavrin/user` normally, the legacy tree when a migration could
// not run or failed (with a warning, except when another process holds the migration lock).
// The directory may not exist. Only a failure to find the configuration directory itself
// escapes; interrupts and exit requests pass through.
fs::path resolve_user_dir();

// ---- The steps of the resolution, exposed for tests; nothing else should call them. ----

// The three cases (new tree, legacy only, neither); raises whatever its steps raise.
fs::path resolve_user_dir_unguarded();
// The migration under the lock directory; `user` on success, `legacy` otherwise. A lock
// directory older than an hour was left by a process that died and is taken over. Raises only
// when the lock's path cannot be computed.
fs::path migrate(const fs::path& legacy, const fs::path& user);
// The staged migration proper, run while the lock is held; raises on any failing step.
fs::path migrate_locked(const fs::path& legacy, const fs::path& user);
// Moves the files of a re-created legacy tree into the existing new tree; a file whose target
// exists stays where it is, with a warning.
void drain_legacy(const fs::path& legacy, const fs::path& user);

// ---- Migration safety tools: they do one job or raise the file-system error. ----

fs::path legacy_dir();
fs::path user_dir_path();
// "%Y%m%d-%H%M%S" and "%Y%m%d" of the current UTC time.
std::string timestamp();
std::string date_str();

// A dead cache file of the legacy root: digits, then "_tree.txt" or ".json", nothing else.
bool is_residue(std::string_view name);
// SHA-256 of a file's bytes (links followed), streamed; raises when it cannot be read.
std::string sha256_file(const fs::path& path);
// `rel` with its first component renamed when it changed between layouts ("memories" became
// "memory").
fs::path remap_first_segment(const fs::path& rel);

// Relative path (with "/") to SHA-256 digest of every file below a root.
using Manifest = std::map<std::string, std::string>;
struct ManifestOptions {
    bool remap;            // rename the first component as the move does
    bool exclude_residue;  // leave out residue directly in the root
};
Manifest manifest(const fs::path& root, const ManifestOptions& options);

struct MoveableEntry {
    fs::path path;  // as found under the legacy root
    fs::path rel;   // relative to the legacy root, not remapped
    bool is_residue;
};
// Visits every file of the legacy tree in sorted path order. The list is taken before the
// first visit, so the visitor may move files out of the tree.
void for_each_moveable(const fs::path& legacy,
                       const std::function<void(const MoveableEntry&)>& visit);

// Copies the whole legacy tree (links followed, permissions and times kept) into a new
// `.backup/context-<timestamp>` directory and returns it; none when `legacy` is not a
// directory. Every entry is attempted; if any failed, the partial copy is removed and the
// failure raised.
std::optional<fs::path> backup(const fs::path& legacy);
// Moves one residue file into `.trash/<date>/`, never over a file already there (not even one
// that appears meanwhile).
void trash_residue(const fs::path& path, const fs::path& rel);
// Moves the files of a crashed migration's stage back into the legacy tree under their legacy
// names; a file the legacy tree already has stays in the stage.
void salvage_staging(const fs::path& staging, const fs::path& legacy);
// Removes every directory below `root` that holds nothing, bottom-up, and `root` last.
void remove_empty_dirs(const fs::path& root);

}  // namespace tavrin::personal_home
