#pragma once
// The install health checks behind `setup doctor`: seven read-only checks, each looking at one
// aspect of an install in a repository and answering with one row, and the runner that runs
// them in a fixed order. Nothing here writes a file, changes git configuration or reaches the
// network; git is only asked questions, each within a time limit. A normal state of the system
// (no configuration, no linked project, no rules yet) passes with a detail that says so.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::doctor_checks {

namespace fs = std::filesystem;

enum class CheckStatus { PASS, FAIL, WARN };

// "pass", "fail", "warn".
std::string_view status_value(CheckStatus status);

// One result row. `fix` is the remedy for the user, empty when there is none.
struct DoctorCheck {
    std::string id;
    std::string label;
    CheckStatus status;
    std::string detail;
    std::string fix;

    bool operator==(const DoctorCheck&) const = default;
};

// ---- Git helpers ------------------------------------------------------------------------------

// The value git uses for `key` in `repo_root` (every configuration level merged), trimmed;
// none when the key is not set, the value is blank, or git fails, is missing or takes more than
// ten seconds.
std::optional<std::string> git_config(const fs::path& repo_root, std::string_view key);

// Whether `repo_root` holds a ".git" entry (directory or file), or git answers for "core.bare"
// there (a bare repository, or a directory inside a working tree). File-system errors other
// than absence reach the caller.
bool is_git_repo(const fs::path& repo_root);

// ---- The checks -------------------------------------------------------------------------------
// Each takes the repository root, or the repository's files (reached from the root, following
// no link) when it reads them, and returns one row carrying its own id and label. None is meant
// to raise; what one raises all the same becomes its crash row in the runner.

// Whether git runs hooks at all: not bare, and a core.hooksPath that names an existing directory.
DoctorCheck check_git_config(const fs::path& repo_root);
// Whether both git hooks in the directory git uses hold the tool's complete blocks, each in the
// form this version writes (an earlier version's block would run a committed script).
DoctorCheck check_git_hooks(const fs::path& repo_root);
// Whether the repository-local configuration parses as a mapping, and its project link.
DoctorCheck check_project_config(const repository_files::RepositoryFiles& files);
// Whether the rules cache parses, and is there when `config` (the repository's configuration as
// the caller read it) links a project.
DoctorCheck check_rules_cache(const repository_files::RepositoryFiles& files,
                              const local_config::LocalConfig& config);
// Whether every configured agent is known and its declared repository hook rows are installed.
DoctorCheck check_agent_hooks(const repository_files::RepositoryFiles& files);
// Whether simple-git-hooks, when it sets the hooks (on npm install), keeps the post-commit hook
// it does not manage: read from the configuration it would use (the first standalone file that
// loads, else package.json), never by running a script.
DoctorCheck check_hook_manager(const repository_files::RepositoryFiles& files);
// Whether the harness files that exist are tracked by git, so a clone carries them; they are
// reached as the agents' files are (agent_files), from the root of `files`.
DoctorCheck check_shareable_harness(const repository_files::RepositoryFiles& files);

// The harness files a clone should carry: ".mcp.json", then every agent hook file, in the
// hook-type table's order. Tests nothing on disk.
std::vector<fs::path> shareable_harness_paths(const fs::path& repo_root);

// The seven checks, in order, one row each. A check that raises an ordinary error becomes a
// FAIL row "check crashed: <what happened>"; interrupts and exit requests pass through.
std::vector<DoctorCheck> run_doctor_checks(const repository_files::RepositoryFiles& files,
                                           const local_config::LocalConfig& config);

namespace detail {

struct CheckEntry {
    std::string_view id;
    std::string_view label;
    std::function<DoctorCheck(const repository_files::RepositoryFiles&)> check;
};

// The runner over any table of checks.
std::vector<DoctorCheck> run_checks(const repository_files::RepositoryFiles& files,
                                    std::span<const CheckEntry> table);

// The directory a core.hooksPath value names: a leading "~" or "~user" expanded as git does,
// a relative value joined under `repo_root`; "." segments and empty segments dropped, ".."
// kept.
fs::path hooks_path_directory(const fs::path& repo_root, std::string_view raw);

struct ExpectedRow {
    std::string hook_type;
    std::string event;
    std::string command;

    bool operator==(const ExpectedRow&) const = default;
};

// The repository rows an agent's adapter declares (its session-start row first, user-level
// rows left out); an empty list for an agent with an instruction file but no adapter; none for
// a name known to neither.
std::optional<std::vector<ExpectedRow>> expected_agent_hook_rows(std::string_view agent_name);

// The non-empty commands installed at `event` in the hook file of `hook_type`. Throws
// DecodeError for a file that is not UTF-8; every other unreadable or misshapen file has none.
std::set<std::string> commands_at_event(const fs::path& repo_root, std::string_view hook_type,
                                        std::string_view event);

}  // namespace detail

}  // namespace tavrin::doctor_checks
