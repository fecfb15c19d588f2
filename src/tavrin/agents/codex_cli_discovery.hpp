#pragma once
// Which Codex CLI rollouts exist and which session and repository each belongs to. Codex writes
// one rollout per session, filed by date (YYYY/MM/DD) under its sessions directory and named
// "rollout-<time>-<session id>.jsonl", whose first line is the session's identity record:
// {"type": "session_meta", "payload": {"id": ..., "cwd": <launch directory>, ...}}. Only a
// rollout launched in a repository is ever tied to it, and an explicit session id names its own
// rollout or nothing. Nothing under the sessions directory is ever written.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/agents/claude_code_discovery.hpp"
#include "tavrin/utils/host_system.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::codex_cli {

namespace fs = std::filesystem;

// How many of the newest rollouts one search by launch directory or for commits may open.
inline constexpr std::size_t MAX_SCAN_FILES = 300;
inline constexpr std::string_view ROLLOUT_PATTERN = "rollout-*.jsonl";

// A rollout and its last modification, in seconds since the epoch.
using Rollout = claude_code::SessionFile;

// CODEX_HOME/sessions when CODEX_HOME is set and not empty, else ~/.codex/sessions. Neither
// tested nor created. Throws std::runtime_error when there is no home directory to fall back on.
fs::path sessions_dir();

// Calls `visit` with each rollout whose file name matches the fnmatch `pattern`, depth first, a
// folder's own files before its subfolders, in listing order, until `visit` returns false. A
// rollout is a regular file, or a link to one, whose real location lies inside the sessions
// directory; links to folders are not entered, and a folder that may not be listed is skipped.
// Paths are the sessions directory followed by the path inside it. Nothing is visited when the
// directory is missing.
void for_each_rollout(std::string_view pattern, const std::function<bool(const fs::path&)>& visit);

// Every rollout, newest modification first; equal times keep walk order. A rollout whose time
// cannot be read is left out.
std::vector<Rollout> rollouts_newest_first();

// The rollout of `session_id`, the first in walk order whose name carries it, or one found
// earlier in this process that is still there. An id that is not a UUID is rejected (logged at
// DEBUG) before any file name is built from it.
std::optional<fs::path> find_session_file_by_id(std::string_view session_id);

// The launch directory the rollout's first JSON object records when that object is the
// identity record; none otherwise, also when the file cannot be read (logged at DEBUG).
std::optional<std::string> rollout_cwd(const fs::path& path);

// The id of the first identity record in the rollout that carries a true id (a non-string id
// in its quoted form); none when there is none or the file cannot be read.
std::optional<std::string> extract_session_id_from_file(const fs::path& path);

// Whether a rollout whose identity record names `recorded` was launched in the repository at
// `repo_root`: the root as given or with links resolved equals the recorded directory as recorded
// or with links resolved (under Windows rules also regardless of drive-letter case and separator
// kind). A subdirectory of the repository does not count.
class LaunchDirectory {
  public:
    explicit LaunchDirectory(const fs::path& repo_root,
                             host_system::Family family = host_system::family());
    bool matches(const std::string& recorded) const;

  private:
    std::string given_;
    std::optional<std::string> resolved_;
    host_system::Family family_;
};

// The newest of the MAX_SCAN_FILES newest rollouts launched in the repository, or none.
std::optional<fs::path> find_most_recent_session_file(const fs::path& repo_root);

// The rollout of an explicit (non-empty) session id, with no fallback, or else the newest
// rollout launched in the repository.
std::optional<fs::path> resolve_session_file(const fs::path& repo_root,
                                             const std::optional<std::string>& session_id);

// The id of the newest rollout launched in the repository, read from its identity record; the
// rollout is remembered, so a later lookup of that id in this process lists nothing.
std::optional<std::string> current_session_id(const fs::path& repo_root);

// Exposed for tests only.
namespace detail {

// Forgets the rollouts remembered by id.
void forget_remembered_rollouts();

}  // namespace detail

}  // namespace tavrin::codex_cli
