#pragma once
// The staged context refresh: brings the repository's local context cache up to date with the
// hosted service in one call. The project context first, then six fetches at once on a pool of
// worker threads (system context, the declarative artifacts with their entity tags, the specs
// batch, guardrails, skills, custom documents), then the cache writer and the write-out, and,
// unless the workspace must stay untouched (the git-hook path), the platform skills install,
// the skills distribution and the agents' instruction blocks. A file or folder it may not use
// (a link, not a regular file) is skipped, named once, and the rest is written. A failure is
// reported by the stage that was running and a few words on what went wrong, never the error's
// message.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_refresh/platform_skills.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::context_refresh {

namespace fs = std::filesystem;

struct RefreshOptions {
    // False on the git-hook path: every write stays inside the cache and its write-out files.
    bool mutate_workspace = true;
    // False at a session start: the install may take minutes, and the agents get the service's
    // platform skills until an interactive sync installs the package.
    bool install_platform_skills = true;
    InstallOptions install;
};

// The refresh of the repository of `files` (its files, following no link) for `project_id`
// (text or integer; empty or absent gives the stage "missing_project_id" and touches nothing).
// Lets no ordinary error out: a failure is the stage it happened in and short_exc's account of
// the error, with the debug log's path when TAVRIN_DEBUG is on and the entry was written. Both
// successful paths clear the read path's hydrate markers. `config` is the local configuration as
// the caller holds it: the stored cache tags and the configured agents come from it.
RefreshResult refresh_context_cache_detailed(const api_client::Endpoint& endpoint,
                                             const repository_files::RepositoryFiles& files,
                                             const local_config::LocalConfig& config,
                                             const Value& project_id,
                                             const RefreshOptions& options = {});

// refresh_context_cache_detailed's `ok`.
bool refresh_context_cache(const api_client::Endpoint& endpoint,
                           const repository_files::RepositoryFiles& files,
                           const local_config::LocalConfig& config, const Value& project_id,
                           const RefreshOptions& options = {});

// Runs one fetch that may fail without failing the refresh: an ordinary error becomes one DEBUG
// line "<label> fetch failed (non-fatal): <message>" and none.
template <class Fetch>
auto nf(std::string_view label, Fetch&& fetch) -> std::optional<std::invoke_result_t<Fetch&>> {
    using Answer = std::optional<std::invoke_result_t<Fetch&>>;
    return best_effort::guarded(
        [&] { return Answer(fetch()); },
        [&](const std::exception& error) {
            log::debug(std::string(label) + " fetch failed (non-fatal): " + error.what());
            return Answer();
        });
}

// Removes every spec directory of the repository of `files` whose name the service no longer
// serves; files stay.
void prune_spec_dirs(const repository_files::RepositoryFiles& files,
                     const std::set<std::string>& server_domains);

// Removes every canonical doc (a regular ".md" file) whose name the service no longer serves.
void prune_canonical_docs_dir(const repository_files::RepositoryFiles& files,
                              const std::set<std::string>& server_names);

}  // namespace tavrin::context_refresh
