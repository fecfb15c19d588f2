#pragma once
// The agents' hook rows: which adapters take part, which of their rows go into the repository's
// configuration files and which into the user's own, grouped so that each file is read once and
// written at most once per install, and their removal. Rows of retired phases are swept from
// every known file on the way. Nothing here reports to its callers: they run it in best-effort
// spans, and each file is guarded on its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::installer {

namespace fs = std::filesystem;
using adapter::HookRow;

// Installs the rows the named agents' adapters declare for the repository (every row but the
// user-level ones), or those of the agent this process runs under when no names are given. The
// files are agent configurations, not git hooks: `repo_path` needs no .git. The files left alone
// (a link, or no regular file), each refusal said once.
std::vector<fs::path> install_session_start_hooks(const fs::path& repo_path,
                                                  const std::vector<std::string>& agents = {});
// Removes those rows again, after sweeping rows of retired phases from every known file.
void remove_session_start_hooks(const fs::path& repo_path,
                                const std::vector<std::string>& agents = {});

// The command of a row's home-directory copy: with " --user" unless it already holds that.
std::string user_level_command(std::string_view command);
// Rows that belong in the user's own files: the session-start emitter, and rows the adapter
// marks user-level (only the boolean true counts).
bool is_user_level_row(const HookRow& config);
// The user-level rows the agent's adapter declares, in order; none for an unknown agent.
std::vector<HookRow> user_level_rows(std::string_view agent);
// Whether the repository's own file for the agent already runs the session-start emitter, so
// the user-level emitter can stand down. Throws DecodeError for a file that is not UTF-8.
bool repo_has_session_start_row(const fs::path& repo_root, std::string_view agent);
// Installs the agents' user-level rows under `home` (the user's home directory when none).
void install_user_session_start_hooks(const std::vector<std::string>& agents,
                                      const std::optional<fs::path>& home = std::nullopt);
void remove_user_level_hooks(const std::vector<std::string>& agents,
                             const std::optional<fs::path>& home = std::nullopt);

namespace detail {

// The adapters of the named agents in order (unknown names skipped), or of the running agent
// when none are named; none when detecting the running agent failed.
std::optional<std::vector<const adapter::AgentAdapter*>> resolve_hook_adapters(
    const std::vector<std::string>& agents);

// The repository install behind install_session_start_hooks, also run by the paired git
// install and the repair at session start; the files it left alone.
std::vector<fs::path> install_session_start_hook(const fs::path& repo_path,
                                                 const std::vector<std::string>& agents = {});

// Applies `rows` (of hook type `htype`) to one configuration file in one transaction, after
// sweeping the file's rows of retired phases; each step guarded on its own. False when the file
// was left alone.
bool apply_rows_to_file(const fs::path& path, std::string_view htype,
                        const std::vector<HookRow>& rows,
                        const std::optional<fs::path>& confine_to = std::nullopt);

// Removes rows of retired phases from every known configuration file under `repo_path`.
void sweep_retired_rows(const fs::path& repo_path);

}  // namespace detail
}  // namespace tavrin::installer
