#pragma once
// Small readers of the world outside the process: the hash that ties a pending attestation to
// the staged diff it describes, the committer's identity, and the JSON payload an agent hands
// to a hook command on standard input.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::git_identity {

// Raised when the git program cannot be started at all, or does not finish within its limit.
class GitUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The hash that ties an attestation to a diff: SHA-256 (lower-case hex) of the diff's raw bytes
// with every CR LF pair read as LF.
std::string diff_hash(std::string_view diff);

// SHA-256 (lower-case hex) of `git diff --staged` run in the current directory, with each CR LF
// turned into LF and every other byte kept. Git's exit status is ignored, so outside a
// repository this is the digest of empty input. Raises GitUnavailable, also when git takes
// longer than 30 seconds (a digest of part of the diff would be wrong).
std::string get_staged_diff_hash();

// `git config user.name` in the current directory, trimmed; "unknown" when empty. Raises
// GitUnavailable, also when git takes longer than 30 seconds.
std::string get_git_user_name();

// {git_author_name, git_author_email} from git's configuration in `repo_root`, each falling
// back on its own to GIT_AUTHOR_NAME / GIT_AUTHOR_EMAIL, each key present only when non-empty;
// none when neither is known. Each git query may take 5 seconds; a git that cannot start, a
// missing directory or a query that runs out of time gives none without the fallback.
std::optional<Map> detect_git_author(const std::filesystem::path& repo_root);

// The JSON object on standard input, or none: when standard input is a terminal (nothing is
// read), empty, not UTF-8 text, not JSON, or JSON of another kind. Blocks until the writer
// closes standard input, so it belongs in hook invocations only. Never raises.
std::optional<Map> read_hook_payload();

}  // namespace tavrin::git_identity
