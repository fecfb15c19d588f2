#pragma once
// Which Claude Code transcripts belong to a repository. Claude Code keeps one folder per launch
// directory under ~/.claude/projects/, named in an encoding of its own, with one transcript per
// session named by the session's UUID. Folder names are only a pre-filter, compared after
// folding; the proof that a session belongs to a repository is the working directory the
// session recorded. A wrong attribution is worse than none: a session of another repository,
// or of a worktree or submodule inside this one, is never attributed. Nothing under ~/.claude/
// is ever written.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::claude_code {

namespace fs = std::filesystem;

inline constexpr std::string_view UUID_RE =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";  // case-insensitive
// The newest transcripts examined for the current session when no id is given.
inline constexpr std::size_t MAX_SESSIONS_VERIFIED = 25;

// Whether `text` is a session id: UUID_RE, in either letter case.
bool is_session_uuid(std::string_view text);

// ~/.claude/projects. Throws std::runtime_error when there is no home directory.
fs::path projects_root();

// The project folders under the projects root that may hold the repository's sessions: its own
// and every folder whose key extends its key with "-" (subdirectory launches, but equally
// siblings whose names extend the repository's), in listing order; links leading out of the
// projects root are dropped. Empty when the root is missing or cannot be listed; an entry that
// cannot be examined is skipped. Throws when there is no home directory, or when examining the
// projects root fails other than by its absence.
std::vector<fs::path> candidate_project_dirs(const fs::path& repo_root);
// Only the folders whose key is exactly the repository's (Claude Code's folder of a launch in
// the root itself, whichever way its name was encoded); otherwise as candidate_project_dirs.
std::vector<fs::path> own_project_dirs(const fs::path& repo_root);

// When the file was last modified, in seconds since the epoch; none when it cannot be examined.
std::optional<double> modified_seconds(const fs::path& path);

// One transcript and its last modification (seconds since the epoch).
struct SessionFile {
    double modified = 0;
    fs::path path;
};

// The UUID-named transcripts directly inside each folder, newest first; equal times keep folder
// order, then listing order. A transcript modified before `since` is left out without being
// opened. A folder that cannot be listed, an entry that is no regular file (links followed) and
// a transcript whose time cannot be read are skipped.
std::vector<SessionFile> session_files_in(const std::vector<fs::path>& project_dirs,
                                          std::optional<double> since);

// Whether `jsonl` belongs to the repository whose resolved root is `real_repo`. Its recorded
// working directory must be the root, or an existing directory below it that lies in no nested
// checkout; without a recorded directory, whether the name of the transcript's folder has the
// repository's key exactly.
bool transcript_belongs(const fs::path& jsonl, const std::string& real_repo);

// The transcript of `session_id` wherever it lives (an explicit id is trusted, no attribution
// test), or, with no id, the newest of the MAX_SESSIONS_VERIFIED newest transcripts in the
// candidate folders that belongs to the repository. An id that is not a UUID is rejected
// (logged at DEBUG) before anything is read. Throws as candidate_project_dirs does.
std::optional<fs::path> resolve_session_file(const fs::path& repo_root,
                                             const std::optional<std::string>& session_id);

// Exposed for tests only.
namespace detail {

// `text` with every code point other than an ASCII letter or digit replaced by one "-": the
// form in which a repository path and a project folder name are compared.
std::string project_key(std::string_view text);

// Whether a ".git" entry (a clone, worktree or submodule) stands at `real_cwd` or any directory
// between it and `real_repo`, the repository's own ".git" excluded. An error while probing counts
// as a nested checkout.
bool crosses_nested_checkout(const std::string& real_cwd, const std::string& real_repo);

}  // namespace detail

}  // namespace tavrin::claude_code
